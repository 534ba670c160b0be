// The host layer on Windows.
//
// Paths arrive as bytes in the active code page, as the command line and the archive's
// names always were, and are turned into the extended-length form of their absolute path
// ("\\?\C:\..."), so that output paths up to the walk's full 1023 characters work beyond
// the classic 260-character limit.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "host/host.h"
#include "host/host_windows_names.h"
#include "host/host_windows_paths.h"

namespace morvask::host {

namespace {

// The largest piece handed to one ReadFile or WriteFile call, whose counts are 32-bit.
constexpr std::size_t MAX_IO_PIECE = std::size_t{1} << 30;

using windows_paths::widen;

// The absolute, extended-length form of `path`; empty if it cannot be formed.
std::wstring native_path(const std::string& path) { return windows_paths::extended_length(widen(path)); }

// An archive file read with positioned ReadFile calls: the offset travels with each call
// instead of living in the handle, so reads from several threads do not disturb each
// other.
class WindowsFileSource final : public vfs::ByteSource {
public:
    WindowsFileSource(HANDLE file, std::uint64_t size) : file_(file), size_(size) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(file_, &info)) identity_ = identity_of(info);
    }
    ~WindowsFileSource() override { ::CloseHandle(file_); }
    WindowsFileSource(const WindowsFileSource&) = delete;
    WindowsFileSource& operator=(const WindowsFileSource&) = delete;

    std::uint64_t size() const override { return size_; }

    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        auto* out = static_cast<char*>(dest);
        std::size_t total = 0;
        while (total < count) {
            const std::uint64_t at = offset + total;
            OVERLAPPED position{};
            position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
            position.OffsetHigh = static_cast<DWORD>(at >> 32);
            const auto piece = static_cast<DWORD>(std::min(count - total, MAX_IO_PIECE));
            DWORD got = 0;
            if (!::ReadFile(file_, out + total, piece, &got, &position) || got == 0) break;
            total += got;
        }
        return total;
    }

    // Volume serial number and file index: the file, whatever name leads to it.
    struct Identity {
        DWORD volume = 0;
        DWORD index_high = 0;
        DWORD index_low = 0;
        bool known = false;
        bool operator==(const Identity& other) const {
            return known && other.known && volume == other.volume && index_high == other.index_high &&
                   index_low == other.index_low;
        }
    };
    static Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
        return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
    }
    bool is(const BY_HANDLE_FILE_INFORMATION& info) const { return identity_ == identity_of(info); }

private:
    HANDLE file_;
    std::uint64_t size_;
    Identity identity_;
};

class WindowsOutputFile final : public OutputFile {
public:
    explicit WindowsOutputFile(HANDLE file) : file_(file) {}
    ~WindowsOutputFile() override {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }
    WindowsOutputFile(const WindowsOutputFile&) = delete;
    WindowsOutputFile& operator=(const WindowsOutputFile&) = delete;

    bool write(const void* data, std::size_t size) override {
        const auto* in = static_cast<const char*>(data);
        while (size > 0) {
            const auto piece = static_cast<DWORD>(std::min(size, MAX_IO_PIECE));
            DWORD written = 0;
            if (!::WriteFile(file_, in, piece, &written, nullptr) || written == 0) return false;
            in += written;
            size -= written;
        }
        return true;
    }

    // The host offers no copy between two files by position that would pay here: stored
    // data goes through the program's buffer (the default copy_from).

    bool truncate(std::uint64_t size) override {
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(size);
        return ::SetFilePointerEx(file_, position, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(file_) != 0;
    }

    bool close() override {
        const HANDLE file = file_;
        file_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(file) != 0;
    }

private:
    HANDLE file_;
};

bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

class WindowsDisk final : public OutputDisk {
public:
    explicit WindowsDisk(const WindowsFileSource* archive) : archive_(archive) {}

    MakeDirectory make_directory(const std::string& path) override {
        const std::wstring native = native_path(path);
        if (native.empty()) return MakeDirectory::Failed;
        if (::CreateDirectoryW(native.c_str(), nullptr)) return MakeDirectory::Created;
        // Windows reports an existing file of that name as ERROR_ALREADY_EXISTS, like EEXIST.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return MakeDirectory::Failed;
        // A link or junction must not lead the extraction elsewhere: a real directory
        // takes its place.
        const DWORD attributes = ::GetFileAttributesW(native.c_str());
        if (is_link(attributes)) {
            const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(native.c_str())
                                                                          : ::DeleteFileW(native.c_str());
            if (!removed) return MakeDirectory::Failed;
            return ::CreateDirectoryW(native.c_str(), nullptr) ? MakeDirectory::Created : MakeDirectory::Failed;
        }
        return MakeDirectory::AlreadyExists;
    }

    std::unique_ptr<OutputFile> create_file(const std::string& path) override {
        const std::wstring native = native_path(path);
        if (native.empty()) return nullptr;
        const DWORD attributes = ::GetFileAttributesW(native.c_str());
        if (is_link(attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !::DeleteFileW(native.c_str())) {
            return nullptr;
        }
        HANDLE file = open(native);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        auto out = std::make_unique<WindowsOutputFile>(file);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file, &info)) return nullptr;
        if (archive_ && archive_->is(info)) return nullptr;
        if (info.nNumberOfLinks > 1) {
            // A second name of another file: that file is left alone, this name gets a
            // file of its own.
            out.reset();
            if (!::DeleteFileW(native.c_str())) return nullptr;
            file = open(native);
            if (file == INVALID_HANDLE_VALUE) return nullptr;
            out = std::make_unique<WindowsOutputFile>(file);
        }
        if (!out->truncate(0)) return nullptr;
        return out;
    }

    bool exists(const std::string& path) override {
        const std::wstring native = native_path(path);
        return !native.empty() && ::GetFileAttributesW(native.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    void remove_file(const std::string& path) override {
        const std::wstring native = native_path(path);
        if (!native.empty()) ::DeleteFileW(native.c_str());
    }

private:
    // Opens or creates the file without truncating it: what it is gets checked first.
    static HANDLE open(const std::wstring& native) {
        return ::CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }

    const WindowsFileSource* archive_;
};

bool is_console(DWORD which) {
    // Only a console is a terminal: the NUL device is a character device too.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

StandardStreams prepare_standard_streams() {
    // Text mode would turn every "\n" into "\r\n"; the output must be the same bytes on
    // every host.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    return {is_console(STD_OUTPUT_HANDLE), is_console(STD_ERROR_HANDLE)};
}

unsigned terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::unique_ptr<vfs::ByteSource> open_input(const std::string& path) {
    const std::wstring native = native_path(path);
    if (native.empty()) return nullptr;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, as on other hosts.
    const HANDLE file = ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    // A device such as NUL has no size: it reads as empty.
    if (::GetFileType(file) == FILE_TYPE_DISK && !::GetFileSizeEx(file, &size)) {
        ::CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<WindowsFileSource>(file, static_cast<std::uint64_t>(size.QuadPart));
}

std::unique_ptr<OutputDisk> make_disk(const vfs::ByteSource* protected_source) {
    return std::make_unique<WindowsDisk>(dynamic_cast<const WindowsFileSource*>(protected_source));
}

bool enter_directory(const std::string& path) {
    // Each prefix in turn, so that missing parents are made first.
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find_first_of("/\\", end + 1);
        const std::wstring native = native_path(path.substr(0, end));
        if (native.empty()) return false;
        if (!::CreateDirectoryW(native.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS &&
            ::GetLastError() != ERROR_ACCESS_DENIED) {
            return false;
        }
    }
    const std::wstring native = native_path(path);
    return !native.empty() && ::SetCurrentDirectoryW(native.c_str()) != 0;
}

bool host_accepts_name(std::string_view name) { return windows_accepts_name(name); }

}  // namespace morvask::host

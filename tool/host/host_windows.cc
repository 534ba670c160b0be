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
#include <atomic>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.h"
#include "host/host_windows_names.h"
#include "host/host_windows_paths.h"

namespace morvask::host {

namespace fs = std::filesystem;
using PathKind = vfs::Disk::Status::Kind;

namespace {

// The largest piece handed to one ReadFile or WriteFile call, whose counts are 32-bit.
constexpr std::size_t MAX_IO_PIECE = std::size_t{1} << 30;

// Reads up to `count` bytes at `offset` with positioned ReadFile calls (the offset
// travels with each call); fewer only at the end of the file or on an error.
std::size_t read_fully_at(HANDLE file, std::uint64_t offset, void* dest, std::size_t count, std::size_t enough) {
    auto* out = static_cast<char*>(dest);
    std::size_t total = 0;
    while (total < enough) {
        const std::uint64_t at = offset + total;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto piece = static_cast<DWORD>(std::min(count - total, MAX_IO_PIECE));
        DWORD got = 0;
        if (!::ReadFile(file, out + total, piece, &got, &position) || got == 0) break;
        total += got;
    }
    return total;
}

// Writes all `size` bytes at `offset` with positioned WriteFile calls, or at the file's
// position when there is none (moving it past them either way); false if fewer were
// taken.
bool write_fully(HANDLE file, const void* data, std::size_t size, std::optional<std::uint64_t> offset) {
    const auto* in = static_cast<const char*>(data);
    std::size_t total = 0;
    while (total < size) {
        OVERLAPPED position{};
        if (offset) {
            const std::uint64_t at = *offset + total;
            position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
            position.OffsetHigh = static_cast<DWORD>(at >> 32);
        }
        const auto piece = static_cast<DWORD>(std::min(size - total, MAX_IO_PIECE));
        DWORD written = 0;
        if (!::WriteFile(file, in + total, piece, &written, offset ? &position : nullptr) || written == 0) return false;
        total += written;
    }
    return true;
}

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
    HANDLE handle() const { return file_; }

    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        return read_fully_at(file_, offset, dest, count, count);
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

bool is_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The path the system now gives the open file or directory `handle`, whatever name led
// to it; empty when it cannot tell.
std::wstring final_path(HANDLE handle) {
    // Room for the longest path the system has (some hosts fail, rather than tell the
    // length needed, when the buffer is short).
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= path.size()) return std::wstring();
    path.resize(length);
    return path;
}

// Whether the open `handle` is the entry `name` of the directory whose final path is
// `folder`: what was opened by a path was not reached through a link swapped in on the way.
bool is_entry_of(HANDLE handle, const std::wstring& folder, const std::wstring& name) {
    // Where the host cannot give a final path (wine for long ones), the handles held
    // without sharing deletion are the only guard.
    const std::wstring found = final_path(handle);
    if (found.empty() || folder.empty()) return true;
    const std::wstring expected = folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
    return ::CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), expected.c_str(),
                                  static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

// An open directory, closed when it goes, with the extended-length path that reached it.
class DirectoryHandle {
public:
    DirectoryHandle(HANDLE handle, std::wstring path) : handle_(handle), path_(std::move(path)) {}
    ~DirectoryHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    DirectoryHandle(DirectoryHandle&& other) noexcept
        : handle_(other.handle_), path_(std::move(other.path_)), final_(std::move(other.final_)) {
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        std::swap(path_, other.path_);
        std::swap(final_, other.final_);
        return *this;
    }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    const std::wstring& path() const { return path_; }
    HANDLE handle() const { return handle_; }
    // The path the system gives it (checked against what is opened below it).
    const std::wstring& final() const { return final_; }

    // The directory at `path` itself (a link or junction is opened as what it is, and
    // refused), shared for reading and writing but not for deletion: while the handle
    // is open, nothing can rename, remove or replace that directory, so its path keeps
    // leading to it. Invalid when `path` is not a directory of that kind.
    static DirectoryHandle open(std::wstring path) {
        const HANDLE handle =
            ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        DirectoryHandle directory(handle, std::move(path));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!directory.valid() || !::GetFileInformationByHandle(handle, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return DirectoryHandle(INVALID_HANDLE_VALUE, std::wstring());
        }
        directory.final_ = final_path(handle);
        return directory;
    }

    // The directory `name` of this one, opened as open() does, and checked to be that
    // entry of this directory: hosts that let a held directory be renamed or replaced
    // anyway are caught here.
    DirectoryHandle open_entry(const std::wstring& name) const {
        DirectoryHandle entry = open(path_ + L"\\" + name);
        if (entry.valid() && !is_entry_of(entry.handle(), final_, name)) {
            return DirectoryHandle(INVALID_HANDLE_VALUE, std::wstring());
        }
        return entry;
    }

private:
    HANDLE handle_;
    std::wstring path_;
    std::wstring final_;
};

// The disk below the directory that was current when it was made. Every path is reached
// from there one directory at a time: each directory on the way is opened as itself (not
// followed if it is a link or junction, and then refused) and kept open without sharing
// deletion, so it cannot be swapped for a link while files are made below it. The
// directories on the way to the last path stay open: the walk goes depth first, so the
// next path mostly shares them.
// The system's words for `error` (defined with the console's functions below).
std::string error_text(DWORD error);

class WindowsDisk final : public OutputDisk {
public:
    WindowsDisk(const WindowsFileSource* archive, DirectoryHandle base) : archive_(archive), base_(std::move(base)) {}

    MakeDirectory make_directory(const std::string& path) override {
        const std::wstring native = locate(path);
        if (native.empty()) return directory_failed(0);
        if (::CreateDirectoryW(native.c_str(), nullptr)) return MakeDirectory::Created;
        // Windows reports an existing file of that name as ERROR_ALREADY_EXISTS, like EEXIST.
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) return directory_failed(error);
        // A link or junction must not lead the extraction elsewhere: a real directory
        // takes its place.
        const DWORD attributes = ::GetFileAttributesW(native.c_str());
        if (is_link(attributes)) {
            const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(native.c_str())
                                                                          : ::DeleteFileW(native.c_str());
            if (!removed) return directory_failed(::GetLastError());
            if (!::CreateDirectoryW(native.c_str(), nullptr)) return directory_failed(::GetLastError());
            return MakeDirectory::Created;
        }
        return MakeDirectory::AlreadyExists;
    }

    std::unique_ptr<vfs::File> create_file(const std::string& path) override {
        const DirectoryHandle* parent = nullptr;
        std::wstring name;
        const std::wstring native = locate(path, parent, name);
        if (native.empty()) return refused(0);
        const DWORD attributes = ::GetFileAttributesW(native.c_str());
        if (is_link(attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && !::DeleteFileW(native.c_str())) {
            return refused(::GetLastError());
        }
        HANDLE file = open(native);
        if (file == INVALID_HANDLE_VALUE) return refused(::GetLastError());
        const bool made = ::GetLastError() != ERROR_ALREADY_EXISTS;
        std::unique_ptr<HostFile> out = HostFile::adopt(reinterpret_cast<std::intptr_t>(file), true);
        if (!is_entry_of(file, parent->final(), name)) {
            // Reached through something swapped in on the way: a file made there goes
            // again, one that was there is left as it was.
            out.reset();
            if (made) ::DeleteFileW(native.c_str());
            return refused(0);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file, &info)) return refused(::GetLastError());
        if (archive_ && archive_->is(info)) return refused(0);
        if (info.nNumberOfLinks > 1) {
            // A second name of another file: that file is left alone, this name gets a
            // file of its own.
            out.reset();
            if (!::DeleteFileW(native.c_str())) return refused(::GetLastError());
            file = open(native);
            if (file == INVALID_HANDLE_VALUE) return refused(::GetLastError());
            out = HostFile::adopt(reinterpret_cast<std::intptr_t>(file), true);
        }
        // Only a file that had content is emptied, as on POSIX: a new file is empty
        // already, and the extra SetEndOfFile fails on a full disk, which would turn the
        // write failure to come into an open failure.
        const bool had_content = info.nFileSizeHigh != 0 || info.nFileSizeLow != 0;
        if (info.nNumberOfLinks <= 1 && had_content && !out->truncate(0)) return refused(::GetLastError());
        return out;
    }

    std::string failure_reason() const override { return reason_; }

    bool exists(const std::string& path) override {
        const std::wstring native = locate(path);
        return !native.empty() && ::GetFileAttributesW(native.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    void remove_file(const std::string& path) override {
        const std::wstring native = locate(path);
        if (!native.empty()) ::DeleteFileW(native.c_str());
    }

private:
    // A failure, with the system's words for `error` (0: a refusal of this program's own,
    // with none).
    std::unique_ptr<vfs::File> refused(DWORD error) {
        reason_ = error != 0 ? error_text(error) : std::string();
        return nullptr;
    }
    MakeDirectory directory_failed(DWORD error) {
        refused(error);
        return MakeDirectory::Failed;
    }

    // Opens or creates the file without truncating it: what it is gets checked first.
    static HANDLE open(const std::wstring& native) {
        return ::CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }

    // The full path of `path` (names joined by '/'), below directories opened one at a
    // time from the base and kept open; empty if some name on the way is not a directory
    // of its own (or cannot be opened, or is no name this host takes).
    std::wstring locate(const std::string& path) {
        const DirectoryHandle* parent = nullptr;
        return locate(path, parent, last_name_);
    }
    std::wstring locate(const std::string& path, const DirectoryHandle*& parent, std::wstring& name) {
        const std::size_t slash = path.rfind('/');
        parent = slash == std::string::npos ? &base_ : open_chain(std::string_view(path).substr(0, slash));
        if (parent == nullptr) return std::wstring();
        name = entry_name(std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1));
        if (name.empty()) return std::wstring();
        return parent->path() + L"\\" + name;
    }

    // A name of a path as the host spells it; empty when it is none.
    static std::wstring entry_name(std::string_view name) {
        if (name.empty() || name.find('\\') != std::string_view::npos) return std::wstring();
        return widen(std::string(name));
    }

    const DirectoryHandle* open_chain(std::string_view folder) {
        std::size_t depth = 0;
        std::size_t at = 0;
        for (;;) {
            std::size_t end = folder.find('/', at);
            if (end == std::string_view::npos) end = folder.size();
            const std::string_view name = folder.substr(at, end - at);
            if (depth < chain_.size() && chain_[depth].first == name) {
                ++depth;  // kept open from an earlier path
            } else {
                chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(depth), chain_.end());
                const DirectoryHandle& parent = depth == 0 ? base_ : chain_.back().second;
                const std::wstring wide = entry_name(name);
                if (wide.empty()) return nullptr;
                DirectoryHandle opened = parent.open_entry(wide);
                if (!opened.valid()) return nullptr;
                chain_.emplace_back(std::string(name), std::move(opened));
                ++depth;
            }
            if (end == folder.size()) break;
            at = end + 1;
        }
        chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(depth), chain_.end());
        return &chain_.back().second;
    }

    const WindowsFileSource* archive_;
    DirectoryHandle base_;
    // The directories opened on the way to the last path, outermost first, by name.
    std::vector<std::pair<std::string, DirectoryHandle>> chain_;
    std::wstring last_name_;
    std::string reason_;  // of the last failure
};

bool is_console(DWORD which) {
    // Only a console is a terminal: the NUL device is a character device too.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

StandardStreams prepare_standard_streams() {
    // A stream the program was started without is opened on the NUL device, so that
    // what is printed on it goes nowhere rather than failing or reaching a file.
    if (::_fileno(stdin) < 0 || ::_get_osfhandle(0) < 0) std::freopen("NUL", "rb", stdin);
    if (::_fileno(stdout) < 0 || ::_get_osfhandle(1) < 0) std::freopen("NUL", "wb", stdout);
    if (::_fileno(stderr) < 0 || ::_get_osfhandle(2) < 0) std::freopen("NUL", "wb", stderr);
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

// Handles are limited only by the system's memory.
std::size_t open_file_limit() { return std::numeric_limits<std::size_t>::max(); }

namespace {

// The system's words for `error`, without the line end it comes with.
std::string error_text(DWORD error) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(error);
    if (text != nullptr) ::LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

}  // namespace

namespace {

// The archive lock: one byte far past any real end of file, shared by readers, exclusive
// for the one writer. It never refuses anyone's reads of the archive (a lock on Windows
// refuses reads and writes of other handles in its range).
bool lock_archive_range(HANDLE file, bool exclusive) {
    OVERLAPPED range{};
    range.OffsetHigh = 0x7FFFFFFFu;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return ::LockFileEx(file, flags, 0, 1, 0, &range) != 0;
}

}  // namespace

std::unique_ptr<vfs::ByteSource> open_input(const std::string& path, std::string* why) {
    const auto refuse = [why](DWORD error) -> std::unique_ptr<vfs::ByteSource> {
        if (why) *why = error_text(error);
        return nullptr;
    };
    const std::wstring native = native_path(path);
    if (native.empty()) return refuse(ERROR_INVALID_NAME);
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, as on other hosts.
    const HANDLE file = ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return refuse(::GetLastError());
    LARGE_INTEGER size{};
    // A device such as NUL has no size: it reads as empty.
    if (::GetFileType(file) == FILE_TYPE_DISK && !::GetFileSizeEx(file, &size)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        return refuse(error);
    }
    // The shared lock keeps out writers for the reader's whole life.
    if (::GetFileType(file) == FILE_TYPE_DISK && !lock_archive_range(file, false) &&
        ::GetLastError() == ERROR_LOCK_VIOLATION) {
        ::CloseHandle(file);
        if (why) *why = "the archive is being changed by another morvask run";
        return nullptr;
    }
    return std::make_unique<WindowsFileSource>(file, static_cast<std::uint64_t>(size.QuadPart));
}

std::unique_ptr<OutputDisk> make_disk(const vfs::ByteSource* protected_source) {
    DirectoryHandle base = DirectoryHandle::open(native_path("."));
    if (!base.valid()) return nullptr;
    return std::make_unique<WindowsDisk>(dynamic_cast<const WindowsFileSource*>(protected_source), std::move(base));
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

// ---------------------------------------------------------------------------------------
// Packing

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The archive write lock: the byte readers share, taken alone.
bool lock_update_range(HANDLE file) { return lock_archive_range(file, true); }

std::wstring extended(const fs::path& path) { return windows_paths::extended_length(path.native()); }

std::optional<FileIdentity> identity_from(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        std::uint64_t{info.nFileIndexHigh} << 32 | std::uint64_t{info.nFileIndexLow}};
}

// `wide` in the active code page; nothing if some character has no bytes there (the
// conversion would have put a replacement in its place, which reads back differently).
std::optional<std::string> narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    if (wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) return std::nullopt;
    const int length = static_cast<int>(wide.size());
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, out.data(), bytes, nullptr, nullptr);
    const int back = ::MultiByteToWideChar(CP_ACP, 0, out.data(), bytes, nullptr, 0);
    std::wstring round(static_cast<std::size_t>(std::max(back, 0)), L'\0');
    if (back > 0) ::MultiByteToWideChar(CP_ACP, 0, out.data(), bytes, round.data(), back);
    if (round != wide) return std::nullopt;
    return out;
}

HANDLE create(const std::wstring& native, DWORD access, DWORD disposition, DWORD flags) {
    return ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
}

// The names of the files create_beside has made and not yet put in place, removed when
// the console is interrupted or closed (the handler runs on a thread of its own while
// the program goes on, so the names are guarded).
struct PendingNames {
    CRITICAL_SECTION lock;
    std::vector<std::wstring> names;
    PendingNames() { ::InitializeCriticalSection(&lock); }
};
PendingNames& pending_names() {
    static PendingNames* names = new PendingNames();  // never destroyed: the handler may run at exit
    return *names;
}

// With catch_interrupts(), the console's events are only recorded (the first one, as the
// POSIX signal it stands for) for the run to notice; otherwise the pending names are
// removed and the program ends as usual.
std::atomic<bool> interrupts_caught{false};
std::atomic<int> interrupt_received{0};
constexpr int INTERRUPT_SIGNAL = 2;    // SIGINT
constexpr int TERMINATE_SIGNAL = 15;   // SIGTERM

BOOL WINAPI remove_pending_names(DWORD event) {
    if (interrupts_caught.load()) {
        int none = 0;
        interrupt_received.compare_exchange_strong(none, event == CTRL_C_EVENT ? INTERRUPT_SIGNAL : TERMINATE_SIGNAL);
        return TRUE;
    }
    PendingNames& pending = pending_names();
    ::EnterCriticalSection(&pending.lock);
    // The files are open with FILE_SHARE_DELETE: they go when the program's handles close.
    for (const std::wstring& name : pending.names) ::DeleteFileW(name.c_str());
    ::LeaveCriticalSection(&pending.lock);
    return FALSE;  // the usual ending follows
}

void install_console_handler() {
    static const bool installed = ::SetConsoleCtrlHandler(remove_pending_names, TRUE) != 0;
    (void)installed;
}

void remember_pending(const fs::path& path) {
    install_console_handler();
    PendingNames& pending = pending_names();
    ::EnterCriticalSection(&pending.lock);
    pending.names.push_back(extended(path));
    ::LeaveCriticalSection(&pending.lock);
}

void forget_pending(const fs::path& path) {
    const std::wstring name = extended(path);
    PendingNames& pending = pending_names();
    ::EnterCriticalSection(&pending.lock);
    pending.names.erase(std::remove(pending.names.begin(), pending.names.end(), name), pending.names.end());
    ::LeaveCriticalSection(&pending.lock);
}

// A name beside `target` that no file has yet, created; INVALID_HANDLE_VALUE on failure.
HANDLE create_unique_beside(const fs::path& target, const wchar_t* kind, DWORD flags, fs::path& made) {
    std::random_device seed;
    std::mt19937 random(seed());
    static const wchar_t LETTERS[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Six letters or digits, the form is_temporary_name_of recognises.
        std::wstring suffix = kind;
        for (int i = 0; i < 6; ++i) suffix += LETTERS[random() % 62u];
        fs::path candidate = target;
        candidate += suffix;
        const std::wstring native = extended(candidate);
        if (native.empty()) return INVALID_HANDLE_VALUE;
        const HANDLE file = create(native, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW, flags);
        if (file != INVALID_HANDLE_VALUE) {
            made = candidate;
            return file;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

void catch_interrupts() {
    interrupts_caught.store(true);
    install_console_handler();
}

int interrupt_received_signal() { return interrupt_received.load(); }

vfs::Disk::Status status_of(const fs::path& path) {
    vfs::Disk::Status status;
    const std::wstring native = extended(path);
    if (native.empty()) return status;
    const HANDLE file = create(native, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) status.kind = PathKind::Missing;
        return status;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    const DWORD type = ::GetFileType(file);
    ::CloseHandle(file);
    if (!known) {
        status.kind = type == FILE_TYPE_DISK ? PathKind::Unknown : PathKind::Other;
        return status;
    }
    status.identity =
        FileIdentity{info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | std::uint64_t{info.nFileIndexLow}};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        status.kind = PathKind::Link;
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        status.kind = PathKind::Folder;
    } else if (type != FILE_TYPE_DISK) {
        status.kind = PathKind::Other;
    } else {
        status.kind = PathKind::File;
        status.links = info.nNumberOfLinks;
    }
    return status;
}

std::optional<FileIdentity> identity_of(const fs::path& path, bool follow) {
    const std::wstring native = extended(path);
    if (native.empty()) return std::nullopt;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE file = create(native, 0, OPEN_EXISTING, flags);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<FileIdentity> identity = identity_from(file);
    ::CloseHandle(file);
    return identity;
}

std::optional<std::string> archive_name(const fs::path& file_name) { return narrow(file_name.native()); }

fs::path path_from_bytes(const std::string& bytes) { return fs::path(windows_paths::widen(bytes)); }

fs::path reachable(const fs::path& path) {
    const std::wstring native = extended(path);
    return native.empty() ? path : fs::path(native);
}

namespace {

// What a followed link points to, by its attributes; Dangling when nothing is there.
FolderEntry::Kind link_target_kind(const fs::path& link, std::uint64_t& size) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the link to its target.
    const HANDLE file = create(extended(link), 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE) return FolderEntry::Kind::Dangling;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!known) return FolderEntry::Kind::Dangling;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FolderEntry::Kind::Folder;
    size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return FolderEntry::Kind::File;
}

bool is_link(const WIN32_FIND_DATAW& found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow, std::string& error) {
    const std::wstring native = extended(folder);
    WIN32_FIND_DATAW found{};
    const HANDLE search = native.empty() ? INVALID_HANDLE_VALUE
                                         : ::FindFirstFileExW((native + L"\\*").c_str(), FindExInfoBasic, &found,
                                                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        error = "the folder cannot be listed";
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry entry{fs::path(name), FolderEntry::Kind::File, 0, std::nullopt};
        if (is_link(found)) {
            entry.kind = follow ? link_target_kind(folder / name, entry.size) : FolderEntry::Kind::SymbolicLink;
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.kind = FolderEntry::Kind::Folder;
        } else {
            entry.size = std::uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
        }
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &found));
    const DWORD last = ::GetLastError();
    ::FindClose(search);
    if (last != ERROR_NO_MORE_FILES) {
        error = "the folder cannot be listed";
        return std::nullopt;
    }
    return entries;
}

std::string display_path(const fs::path& path) {
    if (std::optional<std::string> bytes = narrow(path.native())) return *bytes;
    return path.string();  // something readable, if not the exact name
}

std::unique_ptr<HostFile> HostFile::open_listed(const fs::path& path, const std::optional<FileIdentity>& listed,
                                                bool follow, bool& changed) {
    changed = false;
    const std::wstring native = extended(path);
    if (native.empty()) return nullptr;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;  // a link is opened itself, and refused below
    const HANDLE file = create(native, GENERIC_READ, OPEN_EXISTING, flags);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        changed = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::unique_ptr<HostFile> result(new HostFile(reinterpret_cast<std::intptr_t>(file), fs::path(), false));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        changed = true;
        return nullptr;
    }
    const std::optional<FileIdentity> now = identity_from(file);
    if (listed && now && *now != *listed) {
        changed = true;
        return nullptr;
    }
    return result;
}

// Listed folders are reached by path here, each checked by identity before it is used
// (the current behaviour: a folder swapped between the check and its use is not caught).
std::shared_ptr<const ListedFolder> ListedFolder::open_root(const fs::path& path, std::string& error) {
    const std::optional<FileIdentity> identity = identity_of(path, true);
    if (!identity) {
        error = error_text(::GetLastError());
        return nullptr;
    }
    auto folder = std::make_shared<ListedFolder>(Key());
    folder->path_ = path.native();
    folder->identity_ = *identity;
    return folder;
}

ListedFolder::~ListedFolder() = default;

std::unique_ptr<OpenFolder> ListedFolder::open_root_again(std::string&) const {
    return std::make_unique<OpenFolder>(OpenFolder::Key(), -1, path_);
}

OpenFolder::~OpenFolder() = default;

std::optional<std::vector<FolderEntry>> OpenFolder::list(bool follow, std::string& error) const {
    return list_folder(path_, follow, error);
}

std::unique_ptr<OpenFolder> OpenFolder::open_folder(const ListedFolder& child, bool& changed, std::string& error) const {
    changed = false;
    const std::optional<FileIdentity> now = identity_of(child.path_, child.follow_);
    if (!now) {
        error = error_text(::GetLastError());
        changed = true;
        return nullptr;
    }
    if (*now != child.identity_) {
        changed = true;
        return nullptr;
    }
    return std::make_unique<OpenFolder>(Key(), -1, child.path_);
}

std::unique_ptr<HostFile> HostFile::open_listed(const ListedFolder& folder, const fs::path& name,
                                                const std::optional<FileIdentity>& listed, std::uint64_t size,
                                                bool follow, bool& changed) {
    std::string error;
    const std::unique_ptr<OpenFolder> opened = folder.open(changed, error);
    if (!opened) return nullptr;
    std::unique_ptr<HostFile> file = open_listed(opened->path_ / name, listed, follow, changed);
    if (file && file->size() != size) {
        changed = true;
        return nullptr;
    }
    return file;
}

void use_named_temporaries(bool) {}  // every temporary has a name here

bool unnamed_temporaries_here() { return false; }

std::unique_ptr<HostFile> HostFile::create_beside(const fs::path& target) {
    fs::path made;
    const HANDLE file = create_unique_beside(target, L".part-", FILE_ATTRIBUTE_NORMAL, made);
    if (file != INVALID_HANDLE_VALUE) remember_pending(made);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<HostFile> result(new HostFile(reinterpret_cast<std::intptr_t>(file), made, true));
    result->target_ = target;
    return result;
}

std::unique_ptr<HostFile> HostFile::create_scratch_beside(const fs::path& target) {
    fs::path made;
    const HANDLE file = create_unique_beside(target, L".scratch-",
                                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, made);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<HostFile>(new HostFile(reinterpret_cast<std::intptr_t>(file), fs::path(), true));
}

std::unique_ptr<HostFile> HostFile::adopt(std::intptr_t handle, bool at_end) {
    return std::unique_ptr<HostFile>(new HostFile(handle, fs::path(), at_end));
}

HostFile::~HostFile() {
    if (open_) ::CloseHandle(as_handle(handle_));
    if (!pending_path_.empty()) {
        ::DeleteFileW(extended(pending_path_).c_str());
        forget_pending(pending_path_);
    }
}

std::optional<FileIdentity> HostFile::identity() { return identity_from(as_handle(handle_)); }

std::optional<std::uint64_t> HostFile::size() {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(handle_), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool HostFile::read_at(std::uint64_t offset, void* dest, std::size_t count) {
    // A positioned ReadFile moves the file's position too.
    at_end_ = false;
    return read_fully_at(as_handle(handle_), offset, dest, count, count) == count;
}

std::size_t HostFile::read_some_at(std::uint64_t offset, void* dest, std::size_t count, std::size_t enough) const {
    return read_fully_at(as_handle(handle_), offset, dest, count, std::min(enough, count));
}

bool HostFile::write_at(std::uint64_t offset, const void* data, std::size_t count) {
    at_end_ = false;  // the position is now past these bytes, not at the end
    return write_fully(as_handle(handle_), data, count, offset);
}

bool HostFile::seek_end_once() {
    if (!at_end_) {
        LARGE_INTEGER none{};
        at_end_ = ::SetFilePointerEx(as_handle(handle_), none, nullptr, FILE_END) != 0;
    }
    return at_end_;
}

bool HostFile::append(const void* data, std::size_t count) {
    return seek_end_once() && write_fully(as_handle(handle_), data, count, std::nullopt);
}

bool HostFile::truncate(std::uint64_t size) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(size);
    at_end_ = ::SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN) != 0 &&
              ::SetEndOfFile(as_handle(handle_)) != 0;
    return at_end_;
}

// No host copy between files by position pays here: the data goes through a buffer.
// (A positioned ReadFile moves the file pointer too, so the packer never reads a file it
// is still appending to.)
CopyStatus HostFile::append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length) {
    if (!seek_end_once()) return CopyStatus::Failed;
    return copy_through_buffer(
        [&source](std::uint64_t at, char* dest, std::size_t count) { return source.read_some_at(at, dest, count); },
        offset, length,
        [this](const char* data, std::size_t size) { return write_fully(as_handle(handle_), data, size, std::nullopt); });
}

// The host offers no copy between two files by position that would pay here, nor a
// gathered write from memory: stored data goes through the program's buffer.
vfs::File::Copied HostFile::copy_from_source(const vfs::ByteSource&, std::uint64_t, std::uint64_t) {
    return {CopyStatus::Unsupported, 0};
}

bool HostFile::takes_gathered() const { return false; }

vfs::File::Gathered HostFile::append_gathered(const Slice*, std::size_t) { return {GatherStatus::Unsupported, 0}; }

bool HostFile::close() {
    if (!open_) return true;
    open_ = false;
    return ::CloseHandle(as_handle(handle_)) != 0;
}

bool HostFile::flush() { return ::FlushFileBuffers(as_handle(handle_)) != 0; }

bool HostFile::lock_for_update() { return lock_update_range(as_handle(handle_)); }

// A new file in the folder inherits the folder's access rules, as the archive did.
void HostFile::take_permissions_of(const fs::path&) {}

bool HostFile::name_unnamed_file() { return false; }  // every pending file has a name here

bool HostFile::commit() {
    open_ = false;
    const bool closed = ::CloseHandle(as_handle(handle_)) != 0;
    const std::wstring from = extended(pending_path_);
    const std::wstring to = extended(target_);
    if (!closed || from.empty() || to.empty() ||
        !::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    forget_pending(pending_path_);
    pending_path_.clear();
    return true;
}

bool HostFile::commit_replacing(std::unique_ptr<vfs::File> replaced) {
    // No file can be renamed over one that is open, even by this run: the replaced archive
    // is let go first. A writer that opens it before the rename holds it open, and the
    // rename fails; this file stays open (others may rename it: it shares deletion) and
    // locked.
    replaced.reset();
    const std::wstring from = extended(pending_path_);
    const std::wstring to = extended(target_);
    if (from.empty() || to.empty() ||
        !::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    forget_pending(pending_path_);
    pending_path_.clear();
    return true;
}

// ---------------------------------------------------------------------------------------
// Changing archives in place

namespace {

HANDLE open_handle(const std::wstring& native, DWORD access, DWORD disposition) {
    return ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// NTFS makes the creation and removal of a file durable in its own log; there is no
// folder to flush.
class WindowsJournalFolder final : public vfs::JournalFolder {
public:
    explicit WindowsJournalFolder(const std::string& place) : native_(native_path(place)) {}
    // A journal is a plain file: a folder or a reparse point (a link) at its place is not.
    Found find() override {
        if (native_.empty()) return Found::Foreign;
        const DWORD attributes = ::GetFileAttributesW(native_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Found::Nothing : Found::Foreign;
        }
        return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ? Found::Foreign
                                                                                             : Found::File;
    }
    std::unique_ptr<vfs::File> create() override { return open(GENERIC_READ | GENERIC_WRITE, CREATE_NEW); }
    std::unique_ptr<vfs::File> open() override {
        std::unique_ptr<HostFile> file = open(GENERIC_READ, OPEN_EXISTING);
        if (!file) return nullptr;
        FILE_ATTRIBUTE_TAG_INFO tag{};
        const HANDLE handle = as_handle(file->handle());
        if (::GetFileType(handle) != FILE_TYPE_DISK ||
            !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
            (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            return nullptr;
        }
        return file;
    }
    bool remove() override {
        return !native_.empty() && (::DeleteFileW(native_.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND);
    }
    bool flush_folder() override { return true; }

private:
    std::unique_ptr<HostFile> open(DWORD access, DWORD disposition) {
        if (native_.empty()) return nullptr;
        // A link at the journal's place is opened as itself, never followed.
        const HANDLE file = ::CreateFileW(native_.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        return HostFile::adopt(reinterpret_cast<std::intptr_t>(file));
    }
    std::wstring native_;
};

}  // namespace

std::unique_ptr<HostFile> open_for_update(const std::string& path, bool& busy,
                                                       const std::function<void()>& before_lock) {
    busy = false;
    const std::wstring native = native_path(path);
    if (native.empty()) return nullptr;
    // A file replaced between its opening and its lock is let go and the path opened
    // again: a run of --compact puts a new file in place once, so a few times suffice.
    constexpr int ATTEMPTS = 8;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const HANDLE handle = open_handle(native, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        if (handle == INVALID_HANDLE_VALUE) return nullptr;
        std::unique_ptr<HostFile> file = HostFile::adopt(reinterpret_cast<std::intptr_t>(handle));
        if (::GetFileType(handle) != FILE_TYPE_DISK) return nullptr;
        if (before_lock) before_lock();
        if (!lock_update_range(handle)) {
            busy = ::GetLastError() == ERROR_LOCK_VIOLATION;
            return nullptr;
        }
        const std::optional<FileIdentity> locked = identity_from(handle);
        const std::optional<FileIdentity> now = identity_of(fs::path(native), true);
        if (locked && now && *locked == *now) return file;
    }
    busy = true;
    return nullptr;
}

std::unique_ptr<vfs::ByteSource> reader_of(vfs::File& updating) {
    HostFile* file = host_file_of(updating);
    const std::optional<std::uint64_t> size = file ? file->size() : std::nullopt;
    if (!size) return nullptr;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), as_handle(file->handle()), ::GetCurrentProcess(), &copy, GENERIC_READ, FALSE,
                           0)) {
        return nullptr;
    }
    return std::make_unique<WindowsFileSource>(copy, *size);
}

std::optional<vfs::FileIdentity> identity_of(const vfs::ByteSource& source) {
    const auto* file = dynamic_cast<const WindowsFileSource*>(&source);
    if (!file) return std::nullopt;
    return identity_from(file->handle());
}

std::unique_ptr<vfs::JournalFolder> journal_beside(const std::string& path) {
    return std::make_unique<WindowsJournalFolder>(path + "-journal");
}

std::unique_ptr<vfs::JournalFolder> file_place(const std::string& path) {
    return std::make_unique<WindowsJournalFolder>(path);
}

bool remove_abandoned(const std::string& path, const FileIdentity& identity) {
    const std::wstring native = native_path(path);
    if (native.empty()) return false;
    const HANDLE handle = ::CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const std::unique_ptr<HostFile> held = HostFile::adopt(reinterpret_cast<std::intptr_t>(handle));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const std::optional<FileIdentity> found = identity_from(handle);
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 || !found ||
        *found != identity) {
        return false;
    }
    // The run that writes a temporary holds this lock until it is done with it.
    if (!lock_update_range(handle)) return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Windows keeps owners as security identifiers, which this program does not compare: a
// file is trusted as the journal's place trusts it.
std::optional<std::uint64_t> current_user() { return std::nullopt; }

std::string journal_path(const std::string& path) { return path + "-journal"; }

bool renames_over_open_files() { return false; }

}  // namespace morvask::host

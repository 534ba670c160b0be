// The packer's host layer on Windows.
//
// Paths are used in the extended-length form of their absolute path ("\\?\C:\..."), so
// deep trees work beyond the classic 260-character limit. Names are stored in the
// active code page, the one in which the archive's readers on Windows look them up.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "host/host_windows_paths.h"
#include "host/pack_host.h"

namespace morvask::pack_host {

namespace fs = std::filesystem;

namespace {

// ReadFile and WriteFile take a 32-bit DWORD count, so larger requests are split into pieces of at
// most 1 GiB.
constexpr std::size_t MAX_IO_PIECE = std::size_t{1} << 30;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Callers treat an empty result as a path that cannot be opened.
std::wstring extended(const fs::path& path) { return windows_paths::extended_length(path.native()); }

std::optional<FileIdentity> identity_from(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
    // The 64-bit index joins the two halves: high 1 and low 2 give 0x100000002.
    return FileIdentity{info.dwVolumeSerialNumber,
                        std::uint64_t{info.nFileIndexHigh} << 32 | std::uint64_t{info.nFileIndexLow}};
}

// `wide` in the active code page; nothing if some character has no bytes there (the
// conversion would have put a replacement in its place, which reads back differently).
std::optional<std::string> narrow(const std::wstring& wide) {
    // An empty name converts to empty bytes without calling the conversion, which would report
    // zero bytes as failure.
    if (wide.empty()) return std::string();
    // Keeps the length castable to int, with room for the multi-byte output to fit in an int as
    // well.
    if (wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) return std::nullopt;
    const int length = static_cast<int>(wide.size());
    // A first call with no output buffer measures how many bytes the conversion needs.
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, out.data(), bytes, nullptr, nullptr);
    // Converting back and comparing catches characters that were replaced. A failed conversion
    // back leaves `round` empty, which cannot equal the non-empty `wide`.
    const int back = ::MultiByteToWideChar(CP_ACP, 0, out.data(), bytes, nullptr, 0);
    std::wstring round(static_cast<std::size_t>(std::max(back, 0)), L'\0');
    if (back > 0) ::MultiByteToWideChar(CP_ACP, 0, out.data(), bytes, round.data(), back);
    if (round != wide) return std::nullopt;
    return out;
}

HANDLE create(const std::wstring& native, DWORD access, DWORD disposition, DWORD flags) {
    // Read, write and delete sharing let other handles open the file, rename it or delete it while
    // this handle is open.
    return ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
}

// A name beside `target` that no file has yet, created; INVALID_HANDLE_VALUE on failure.
HANDLE create_unique_beside(const fs::path& target, const wchar_t* kind, DWORD flags, fs::path& made) {
    // Each call seeds its own generator. A candidate is the target name with `kind` and a number
    // below 1000000000 appended, such as "out.arc" with "." and "123456789" giving
    // "out.arc.123456789".
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = target;
        candidate += kind + std::to_wstring(random() % 1000000000u);
        const std::wstring native = extended(candidate);
        if (native.empty()) return INVALID_HANDLE_VALUE;
        // CREATE_NEW refuses a name that exists. Only ERROR_FILE_EXISTS leads to another of the
        // 100 attempts; any other error ends the search at once.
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

std::optional<FileIdentity> identity_of(const fs::path& path, bool follow) {
    const std::wstring native = extended(path);
    if (native.empty()) return std::nullopt;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Zero access asks only for the handle's metadata, with no read or write rights.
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
    // Falls back to the path unchanged when no extended form can be made.
    return native.empty() ? path : fs::path(native);
}

namespace {

// What a followed link points to, by its attributes; Dangling when nothing is there.
FolderEntry::Kind link_target_kind(const fs::path& link, std::uint64_t& size) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the link to its target.
    const HANDLE file = create(extended(link), 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    // Any failure to open the target, not only a missing one, is reported as Dangling.
    if (file == INVALID_HANDLE_VALUE) return FolderEntry::Kind::Dangling;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!known) return FolderEntry::Kind::Dangling;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FolderEntry::Kind::Folder;
    // A followed link to a file carries its size; a link to a folder leaves `size` untouched.
    size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return FolderEntry::Kind::File;
}

bool is_link(const WIN32_FIND_DATAW& found) {
    // When the reparse attribute is set, dwReserved0 holds the reparse tag. Symbolic links and
    // mount points count as links; other reparse points are classed by their plain attributes.
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow, std::string& error) {
    const std::wstring native = extended(folder);
    WIN32_FIND_DATAW found{};
    // "\*" matches every entry. FindExInfoBasic skips short names, and FIND_FIRST_EX_LARGE_FETCH
    // fetches entries in larger batches.
    const HANDLE search = native.empty() ? INVALID_HANDLE_VALUE
                                         : ::FindFirstFileExW((native + L"\\*").c_str(), FindExInfoBasic, &found,
                                                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        error = "the folder cannot be listed";
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    // FindFirstFileExW has already filled `found` with the first entry, hence a do-while. Its
    // continue goes to the FindNextFileW condition, so skipping "." and ".." still advances.
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // Kind defaults to File, so any entry that is neither a link nor a directory, devices
        // included, is listed as a file. No identity is filled in here.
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
    // The error is read before FindClose, which could change it. Any stop other than
    // ERROR_NO_MORE_FILES discards the entries gathered so far.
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

std::unique_ptr<HostFile> HostFile::open_for_reading(const fs::path& path) {
    const std::wstring native = extended(path);
    if (native.empty()) return nullptr;
    // Opened with the same sharing as every other file here, so a source being read does not block
    // other users of it.
    const HANDLE file = create(native, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<HostFile>(new HostFile(reinterpret_cast<std::intptr_t>(file), fs::path()));
}

std::unique_ptr<HostFile> HostFile::create_beside(const fs::path& target) {
    fs::path made;
    // The pending file is named after the target plus "." and a number, and that name is kept as
    // the pending path for commit and the destructor.
    const HANDLE file = create_unique_beside(target, L".", FILE_ATTRIBUTE_NORMAL, made);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<HostFile> result(new HostFile(reinterpret_cast<std::intptr_t>(file), made));
    result->target_ = target;
    return result;
}

std::unique_ptr<HostFile> HostFile::create_scratch_beside(const fs::path& target) {
    fs::path made;
    const HANDLE file = create_unique_beside(target, L".scratch.",
                                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, made);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    return std::unique_ptr<HostFile>(new HostFile(reinterpret_cast<std::intptr_t>(file), fs::path()));
}

HostFile::~HostFile() {
    if (open_) ::CloseHandle(as_handle(handle_));
    // A file still pending was never committed, or its commit failed, so it is deleted. A
    // successful commit clears the path first.
    if (!pending_path_.empty()) ::DeleteFileW(extended(pending_path_).c_str());
}

std::optional<FileIdentity> HostFile::identity() const { return identity_from(as_handle(handle_)); }

std::optional<std::uint64_t> HostFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(handle_), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool HostFile::write(const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const auto piece = static_cast<DWORD>(std::min(size, MAX_IO_PIECE));
        DWORD written = 0;
        // A call that succeeds but writes nothing ends the loop as a failure instead of repeating
        // forever.
        if (!::WriteFile(as_handle(handle_), in, piece, &written, nullptr) || written == 0) return false;
        in += written;
        size -= written;
    }
    return true;
}

std::size_t HostFile::read_at(std::uint64_t offset, void* dest, std::size_t count) const {
    auto* out = static_cast<char*>(dest);
    std::size_t total = 0;
    while (total < count) {
        const std::uint64_t at = offset + total;
        OVERLAPPED position{};
        // The OVERLAPPED position takes the offset in two halves: 0x100000010 gives Offset 0x10
        // and OffsetHigh 1.
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto piece = static_cast<DWORD>(std::min(count - total, MAX_IO_PIECE));
        DWORD got = 0;
        // Zero bytes read marks the end of the file; it and any error stop the loop with what was
        // gathered.
        if (!::ReadFile(as_handle(handle_), out + total, piece, &got, &position) || got == 0) break;
        total += got;
    }
    return total;
}

bool HostFile::truncate(std::uint64_t size) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(size);
    // The file pointer is left at `size`, so later writes append after the kept bytes.
    return ::SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN) != 0 &&
           ::SetEndOfFile(as_handle(handle_)) != 0;
}

// No host copy between files by position pays here: the data goes through a buffer.
// (A positioned ReadFile moves the file pointer too, so the packer never reads a file it
// is still appending to.)
HostFile::CopyStatus HostFile::append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length) {
    return copy_through_buffer(source, offset, length);
}

bool HostFile::name_unnamed_file() { return false; }  // every pending file has a name here

bool HostFile::commit() {
    // Cleared before closing so that the destructor never closes the handle twice, even when
    // CloseHandle fails.
    open_ = false;
    const bool closed = ::CloseHandle(as_handle(handle_)) != 0;
    const std::wstring from = extended(pending_path_);
    const std::wstring to = extended(target_);
    if (!closed || from.empty() || to.empty() ||
        !::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return false;
    }
    pending_path_.clear();
    return true;
}

}  // namespace morvask::pack_host

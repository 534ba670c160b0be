// The packer's host layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "host/pack_host.h"

namespace morvask::pack_host {

namespace fs = std::filesystem;

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

FileIdentity identity_from(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A file made by mkstemp from `pattern` (which must end in XXXXXX); -1 on failure.
int make_unique_file(std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        pattern.assign(name.data());
    }
    return fd;
}

// The folder a file beside `target` goes into, with a separator, as a mkstemp pattern
// prefix.
std::string pattern_beside(const fs::path& target, const char* suffix) {
    return (target.parent_path() / (target.filename().native() + suffix)).native();
}

}  // namespace

std::optional<FileIdentity> identity_of(const fs::path& path, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return identity_from(st);
}

std::optional<std::string> archive_name(const fs::path& file_name) { return file_name.native(); }

fs::path path_from_bytes(const std::string& bytes) { return fs::path(bytes); }

fs::path reachable(const fs::path& path) { return path; }

namespace {

FolderEntry::Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FolderEntry::Kind::File;
    if (S_ISDIR(mode)) return FolderEntry::Kind::Folder;
    if (S_ISLNK(mode)) return FolderEntry::Kind::SymbolicLink;
    if (S_ISBLK(mode) || S_ISCHR(mode)) return FolderEntry::Kind::Device;
    if (S_ISFIFO(mode)) return FolderEntry::Kind::Fifo;
    if (S_ISSOCK(mode)) return FolderEntry::Kind::Socket;
    return FolderEntry::Kind::Other;
}

// Closes a directory stream however the listing ends.
struct DirectoryStream {
    DIR* stream;
    ~DirectoryStream() {
        if (stream != nullptr) ::closedir(stream);
    }
};

}  // namespace

// One fstatat per entry, relative to the open folder, gives its kind, size and identity.
std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow, std::string& error) {
    const DirectoryStream directory{::opendir(folder.c_str())};
    if (directory.stream == nullptr) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    const int folder_fd = ::dirfd(directory.stream);
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(directory.stream);
        if (found == nullptr) break;
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        FolderEntry entry{fs::path(std::string(name)), FolderEntry::Kind::Other, 0, std::nullopt};
        if (::fstatat(folder_fd, found->d_name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            const int failure = errno;
            // A followed link whose target is missing; anything else is a failure.
            if (follow && ::fstatat(folder_fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                entry.kind = FolderEntry::Kind::Dangling;
                entries.push_back(std::move(entry));
                continue;
            }
            error = std::strerror(failure);
            return std::nullopt;
        }
        entry.kind = kind_of(st.st_mode);
        if (entry.kind == FolderEntry::Kind::File) entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.identity = identity_from(st);
        entries.push_back(std::move(entry));
    }
    if (errno != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return entries;
}

std::string display_path(const fs::path& path) { return path.native(); }

std::unique_ptr<HostFile> HostFile::open_for_reading(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<HostFile>(new HostFile(fd, fs::path()));
}

std::unique_ptr<HostFile> HostFile::create_beside(const fs::path& target) {
#ifdef O_TMPFILE
    // On Linux the file starts without a name, so an interrupted run leaves nothing
    // behind; commit() names it through /proc, where that is mounted.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::unique_ptr<HostFile> file(new HostFile(fd, fs::path()));
            file->target_ = target;
            return file;
        }
        // The file system cannot make unnamed files: make a named one.
    }
#endif
    std::string pattern = pattern_beside(target, ".XXXXXX");
    const int fd = make_unique_file(pattern);
    if (fd < 0) return nullptr;
    // mkstemp makes the file private to its owner; an archive gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::unique_ptr<HostFile> file(new HostFile(fd, pattern));
    file->target_ = target;
    return file;
}

std::unique_ptr<HostFile> HostFile::create_scratch_beside(const fs::path& target) {
    std::string pattern = pattern_beside(target, ".scratch.XXXXXX");
    const int fd = make_unique_file(pattern);
    if (fd < 0) return nullptr;
    ::unlink(pattern.c_str());  // the open descriptor keeps the data until it is closed
    return std::unique_ptr<HostFile>(new HostFile(fd, fs::path()));
}

HostFile::~HostFile() {
    if (open_) ::close(fd_of(handle_));
    if (!pending_path_.empty()) ::unlink(pending_path_.c_str());
}

std::optional<FileIdentity> HostFile::identity() const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
    return identity_from(st);
}

std::optional<std::uint64_t> HostFile::size() const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool HostFile::write(const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_of(handle_), in, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t HostFile::read_at(std::uint64_t offset, void* dest, std::size_t count) const {
    auto* out = static_cast<char*>(dest);
    std::size_t total = 0;
    while (total < count) {
        const ssize_t n = ::pread(fd_of(handle_), out + total, count - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

bool HostFile::truncate(std::uint64_t size) {
    const int fd = fd_of(handle_);
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

HostFile::CopyStatus HostFile::append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    // Inside the kernel: no pass through the program's memory, and on file systems that
    // share extents no copy at all.
    auto source_offset = static_cast<loff_t>(offset);
    while (length > 0) {
        const ssize_t n = ::copy_file_range(fd_of(source.handle_), &source_offset, fd_of(handle_), nullptr,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)), 0);
        if (n > 0) {
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return CopyStatus::SourceEnded;
        if (errno == EINTR) continue;
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
        return CopyStatus::Failed;
    }
    if (length == 0) return CopyStatus::Copied;
    return copy_through_buffer(source, static_cast<std::uint64_t>(source_offset), length);
#else
    return copy_through_buffer(source, offset, length);
#endif
}

// Gives the unnamed file made by create_beside a name of its own beside its target, which
// becomes its pending path.
bool HostFile::name_unnamed_file() {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd_of(handle_));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = pattern_beside(target_, ".XXXXXX");
        const int probe = make_unique_file(pattern);  // a free name, taken over below
        if (probe < 0) return false;
        ::close(probe);
        ::unlink(pattern.c_str());
        if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, pattern.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            pending_path_ = pattern;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool HostFile::commit() {
    if (pending_path_.empty() && !name_unnamed_file()) return false;
    open_ = false;
    const bool closed = ::close(fd_of(handle_)) == 0;
    // rename() replaces the target in one step: readers see the old archive or the new.
    if (!closed || ::rename(pending_path_.c_str(), target_.c_str()) != 0) return false;
    pending_path_.clear();
    return true;
}

}  // namespace morvask::pack_host

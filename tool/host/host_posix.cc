// The host layer on POSIX systems.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "host/guarded_mapping.h"
#include "host/host.h"

namespace morvask::host {

namespace {

// An archive file read with pread, and small reads (single blocks of a scattered chain)
// copied out of a mapping of it (see guarded_mapping.h for why and from what size). Reads
// carry no shared position, so they are safe from several threads at once.
class PosixFileSource final : public vfs::ByteSource {
public:
    PosixFileSource(int fd, const struct stat& st)
        : fd_(fd),
          size_(static_cast<std::uint64_t>(st.st_size)),
          device_(st.st_dev),
          inode_(st.st_ino),
          mapping_(fd, size_) {}
    ~PosixFileSource() override { ::close(fd_); }
    PosixFileSource(const PosixFileSource&) = delete;
    PosixFileSource& operator=(const PosixFileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    int native_handle() const override { return fd_; }

    // Asks the kernel to read the range into its cache in the background, in pieces of
    // 8 MiB (it reads at most about that much ahead per request). Skipped when the range
    // would fill more than a quarter of the memory: the cache could not keep it.
    void prefetch(std::uint64_t offset, std::uint64_t length) const override {
#ifdef POSIX_FADV_WILLNEED
        constexpr std::uint64_t PIECE = 8 << 20;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return;
        if (length > static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page_size)) return;
        if (offset >= size_) return;
        const std::uint64_t end = offset + std::min(length, size_ - offset);
        for (std::uint64_t at = offset; at < end; at += PIECE) {
            ::posix_fadvise(fd_, static_cast<off_t>(at), static_cast<off_t>(std::min(PIECE, end - at)),
                            POSIX_FADV_WILLNEED);
        }
#else
        (void)offset;
        (void)length;
#endif
    }

    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        // A file cut shorter since it was mapped fails the copy; the read below then
        // finds its real end.
        if (count < GuardedMapping::SMALL_READ && mapping_.mapped() && offset <= size_ && count <= size_ - offset &&
            mapping_.copy(offset, dest, count)) {
            return count;
        }
        auto* out = static_cast<char*>(dest);
        std::size_t total = 0;
        while (total < count) {
            const ssize_t n = ::pread(fd_, out + total, count - total, static_cast<off_t>(offset + total));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        return total;
    }

    bool is(const struct stat& st) const { return st.st_dev == device_ && st.st_ino == inode_; }

private:
    int fd_;
    std::uint64_t size_;
    dev_t device_;
    ino_t inode_;
    GuardedMapping mapping_;
};

class PosixOutputFile final : public OutputFile {
public:
    explicit PosixOutputFile(int fd) : fd_(fd) {}
    ~PosixOutputFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;

    bool write(const void* data, std::size_t size) override {
        const auto* in = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, in, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            in += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    CopyResult copy_from(int source_handle, std::uint64_t offset, std::size_t length) override {
#ifdef __linux__
        if (source_handle < 0) return {CopyStatus::Unsupported, 0};
        auto source_offset = static_cast<loff_t>(offset);
        std::size_t copied = 0;
        while (copied < length) {
            const ssize_t n = ::copy_file_range(source_handle, &source_offset, fd_, nullptr, length - copied, 0);
            if (n > 0) {
                copied += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return {CopyStatus::SourceEnded, copied};
            if (errno == EINTR) continue;
            // The kernel, the file systems or the kinds of file do not support the copy.
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
                return {CopyStatus::Unsupported, copied};
            }
            return {CopyStatus::WriteFailed, copied};
        }
        return {CopyStatus::Copied, copied};
#else
        (void)source_handle;
        (void)offset;
        (void)length;
        return {CopyStatus::Unsupported, 0};
#endif
    }

    bool truncate(std::uint64_t size) override {
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 && ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) >= 0;
    }

    bool close() override {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

class PosixDisk final : public OutputDisk {
public:
    explicit PosixDisk(const PosixFileSource* archive) : archive_(archive) {}

    MakeDirectory make_directory(const std::string& path) override {
        if (::mkdir(path.c_str(), 0777) == 0) return MakeDirectory::Created;
        if (errno != EEXIST) return MakeDirectory::Failed;
        // A symbolic link must not lead the extraction elsewhere: a real directory
        // takes its place.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (::unlink(path.c_str()) != 0) return MakeDirectory::Failed;
            return ::mkdir(path.c_str(), 0777) == 0 ? MakeDirectory::Created : MakeDirectory::Failed;
        }
        return MakeDirectory::AlreadyExists;
    }

    std::unique_ptr<OutputFile> create_file(const std::string& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (is_archive(st)) return nullptr;
            // Writing into anything but a file of one name would reach something else:
            // where a link points, a device, a reader waiting on a FIFO, a second name.
            if ((!S_ISREG(st.st_mode) || st.st_nlink > 1) && ::unlink(path.c_str()) != 0) return nullptr;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        auto file = std::make_unique<PosixOutputFile>(fd);
        // Checked again on what was opened, in case something else took the name meanwhile.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || is_archive(st) || st.st_nlink > 1) return nullptr;
        // A new file is empty already; emptying it anyway costs the file system a
        // transaction per file. O_NONBLOCK changes nothing for a regular file.
        if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) return nullptr;
        return file;
    }

    bool exists(const std::string& path) override {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    void remove_file(const std::string& path) override { ::unlink(path.c_str()); }

private:
    bool is_archive(const struct stat& st) const { return archive_ && archive_->is(st); }

    const PosixFileSource* archive_;
};

bool make_directories(const std::string& path) {
    std::string prefix;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

StandardStreams prepare_standard_streams() {
    return {::isatty(STDOUT_FILENO) != 0, ::isatty(STDERR_FILENO) != 0};
}

unsigned terminal_columns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::unique_ptr<vfs::ByteSource> open_input(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixFileSource>(fd, st);
}

std::unique_ptr<OutputDisk> make_disk(const vfs::ByteSource* protected_source) {
    return std::make_unique<PosixDisk>(dynamic_cast<const PosixFileSource*>(protected_source));
}

bool enter_directory(const std::string& path) {
    return make_directories(path) && ::chdir(path.c_str()) == 0;
}

bool host_accepts_name(std::string_view) { return true; }

}  // namespace morvask::host

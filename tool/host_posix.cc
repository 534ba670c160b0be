// The host layer on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "host.h"

namespace morvask::host {

const char PATH_SEPARATOR = '/';

namespace {

// An archive file read with pread: reads carry no shared position, so they are safe from
// several threads at once.
class PosixFileSource final : public vfs::ByteSource {
public:
    // Takes ownership of `fd`, which the destructor closes; copying is deleted so only one object
    // closes it.
    PosixFileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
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
        // 8 << 20 is 8,388,608 bytes, one piece per posix_fadvise call.
        constexpr std::uint64_t PIECE = 8 << 20;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return;
        // Example: 1,048,576 pages of 4096 bytes (4 GiB) give a limit of 262,144 pages, 1 GiB; the
        // division comes before the multiplication.
        if (length > static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page_size)) return;
        if (offset >= size_) return;
        // The range is clipped to the file: offset 10 MiB, length 20 MiB and size 25 MiB give end
        // 25 MiB, so pieces start at 10 and 18 MiB, the second 7 MiB long.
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
        auto* out = static_cast<char*>(dest);
        std::size_t total = 0;
        while (total < count) {
            // Each call reads at offset + total, so a short read is followed by one for the rest;
            // the descriptor's own position is never used.
            const ssize_t n = ::pread(fd_, out + total, count - total, static_cast<off_t>(offset + total));
            if (n < 0 && errno == EINTR) continue;
            // Zero means end of file and any other error also stops, so the result can be less
            // than `count` with no error told apart.
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        return total;
    }

private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace

// Only tells whether standard output is a terminal; nothing about the output is changed.
bool prepare_standard_output() { return ::isatty(STDOUT_FILENO) != 0; }

std::unique_ptr<vfs::ByteSource> open_input(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // A folder can be opened read-only, so it is rejected after fstat; the size is taken now, and
    // later growth is not seen by size().
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixFileSource>(fd, static_cast<std::uint64_t>(st.st_size));
}

MakeDirectory make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return MakeDirectory::Created;
    // EEXIST also comes back when an entry that is not a folder has the name.
    return errno == EEXIST ? MakeDirectory::AlreadyExists : MakeDirectory::Failed;
}

bool host_accepts_name(std::string_view) { return true; }

std::unique_ptr<OutputFile> OutputFile::create(const std::string& path) {
    // An existing file is emptied; the modes 0666 here and 0777 above are reduced by the process
    // umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::unique_ptr<OutputFile>(new OutputFile(fd));
}

OutputFile::~OutputFile() {
    // close() clears open_, so a file closed there is not closed twice.
    if (open_) ::close(static_cast<int>(handle_));
}

bool OutputFile::write(const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), in, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

OutputFile::CopyResult OutputFile::copy_from(int source_handle, std::uint64_t offset, std::size_t length) {
#ifdef __linux__
    if (source_handle < 0) return {CopyStatus::Unsupported, 0};
    auto source_offset = static_cast<loff_t>(offset);
    std::size_t copied = 0;
    while (copied < length) {
        // The kernel advances source_offset; the null output offset makes it write at, and
        // advance, the output's own position, so copies follow earlier writes.
        const ssize_t n = ::copy_file_range(source_handle, &source_offset, static_cast<int>(handle_), nullptr,
                                            length - copied, 0);
        if (n > 0) {
            copied += static_cast<std::size_t>(n);
            continue;
        }
        // The source ended before `length` bytes; `copied` tells how many went.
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

bool OutputFile::truncate(std::uint64_t size) {
    const int fd = static_cast<int>(handle_);
    // The position moves to the new size too, so the next write lands right after the kept bytes.
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool OutputFile::close() {
    // open_ is cleared before the result is known, so even a failed close is not retried by the
    // destructor.
    open_ = false;
    return ::close(static_cast<int>(handle_)) == 0;
}

}  // namespace morvask::host

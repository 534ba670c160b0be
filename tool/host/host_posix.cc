// The host layer on POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/guarded_mapping.h"
#include "host/host.h"

namespace morvask::host {

namespace fs = std::filesystem;
using PathKind = vfs::Disk::Status::Kind;

namespace {

// ---------------------------------------------------------------------------------------
// The loops every reader and writer of this host shares.

// Reads up to `count` bytes at `offset`; fewer only at the end of the file or on an error,
// or once at least `enough` (at most `count`) are in.
std::size_t read_fully_at(int fd, std::uint64_t offset, void* dest, std::size_t count, std::size_t enough) {
    auto* out = static_cast<char*>(dest);
    std::size_t total = 0;
    while (total < enough) {
        const ssize_t n = ::pread(fd, out + total, count - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// Writes all `size` bytes at `offset`, or at the file's position (moving it past them)
// when there is none; false if fewer were taken.
bool write_fully(int fd, const void* data, std::size_t size, std::optional<std::uint64_t> offset) {
    const auto* in = static_cast<const char*>(data);
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = offset ? ::pwrite(fd, in + total, size - total, static_cast<off_t>(*offset + total))
                                 : ::write(fd, in + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        total += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the slices in order, IOV_MAX at a time, at the file's position. A slice of a
// mapping whose file has been cut shorter makes the kernel stop at the first byte it
// cannot read and fail with EFAULT (no signal): SourceFault, with what was written.
vfs::File::Gathered write_slices(int fd, const vfs::File::Slice* slices, std::size_t count) {
    constexpr std::size_t MOST = IOV_MAX;
    iovec vectors[MOST];
    std::size_t written = 0;
    std::size_t next = 0;        // first slice not yet in `vectors`
    std::size_t filled = 0;      // vectors in use
    std::size_t first = 0;       // first vector not yet written
    for (;;) {
        if (first == filled) {
            if (next == count) return {vfs::File::GatherStatus::Written, written};
            first = 0;
            filled = 0;
            while (filled < MOST && next < count) {
                vectors[filled++] = {const_cast<void*>(slices[next].data), slices[next].size};
                ++next;
            }
        }
        const ssize_t n = ::writev(fd, vectors + first, static_cast<int>(filled - first));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EFAULT) return {vfs::File::GatherStatus::SourceFault, written};
        if (n <= 0) return {vfs::File::GatherStatus::WriteFailed, written};
        written += static_cast<std::size_t>(n);
        // Steps past what was written: whole vectors, then part of one.
        auto left = static_cast<std::size_t>(n);
        while (first < filled && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
}

// Appends `length` bytes at `offset` of `source` to `dest` inside the kernel: no pass
// through the program's memory, and on file systems that share extents no copy at all.
// `copied` counts what was appended. Unsupported: the kernel, the file systems or the
// kinds of file do not allow it (the caller copies the rest itself).
enum class KernelCopy { Copied, SourceEnded, Unsupported, Failed };
KernelCopy copy_in_kernel(int source, std::uint64_t offset, int dest, std::uint64_t length, std::uint64_t& copied) {
    copied = 0;
#ifdef __linux__
    if (source < 0) return KernelCopy::Unsupported;
    auto source_offset = static_cast<loff_t>(offset);
    while (copied < length) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, 1u << 30));
        const ssize_t n = ::copy_file_range(source, &source_offset, dest, nullptr, piece, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return KernelCopy::SourceEnded;
        if (errno == EINTR) continue;
        if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
            return KernelCopy::Unsupported;
        }
        return KernelCopy::Failed;
    }
    return KernelCopy::Copied;
#else
    (void)source;
    (void)offset;
    (void)dest;
    (void)length;
    return KernelCopy::Unsupported;
#endif
}

// Gives the file `fd` to `owner` and `group` (-1: unchanged), or, where this process may
// not give it away, to `group` alone (a group the user is in). False when it stays whose
// it was, which callers accept: the file is then still this user's own.
bool give_file(int fd, uid_t owner, gid_t group) {
    if (::fchown(fd, owner, group) == 0) return true;
    return group != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), group) == 0;
}

FileIdentity identity_from(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// `path` with every link resolved, once: the archive's real file, which is then opened
// without following links, and beside which its journal lives whatever name led to it.
// The path as given when it cannot be resolved (it does not exist).
std::string real_path(const std::string& path) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    return resolved ? std::string(resolved.get()) : path;
}

// ---------------------------------------------------------------------------------------
// Extraction

// An archive file read with pread. Once the archive is known to be read scattered (the
// reader asks for the prefetch), small reads (single blocks of a scattered chain) are
// copied out of a mapping of it (see guarded_mapping.h for why and from what size), as
// are batches of spans, and the mapping is the view that gathered writes take scattered
// runs from. Before that the mapping is left untouched: every page of it that is read
// counts in the process's resident set, which would grow to the archive's size for
// nothing where a read call costs the same. Reads carry no shared position, so they are
// safe from several threads at once.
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
    FileIdentity identity() const {
        return FileIdentity{static_cast<std::uint64_t>(device_), static_cast<std::uint64_t>(inode_)};
    }

    // Asks the kernel to read the range into its cache, in pieces of 8 MiB (it reads at
    // most about that much ahead per request), and then maps all of its pages at once:
    // scattered blocks are then copied or written out of the mapping without a page
    // fault each (at 512 bytes a block that halved the time of a scattered archive).
    // Skipped when the range would fill more than a quarter of the memory: the cache
    // could not keep it.
    void prefetch(std::uint64_t offset, std::uint64_t length) const override {
        scattered_.store(true, std::memory_order_relaxed);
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
        mapping_.populate(offset, end - offset);
#else
        (void)offset;
        (void)length;
#endif
    }

    const std::uint8_t* view(std::uint64_t offset, std::size_t count) const override {
        return mapping_trusted() ? mapping_.bytes(offset, count) : nullptr;
    }

    // A file found shorter than it was is read with pread from then on: a mapping shows
    // zeros, not a failure, for the rest of the page where the file now ends.
    bool still_holds(std::uint64_t end) const override {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) >= end) return true;
        mapping_cut_.store(true, std::memory_order_relaxed);
        return false;
    }

    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        // A file cut shorter since it was mapped fails the copy; the read below then
        // finds its real end.
        if (count < GuardedMapping::SMALL_READ && mapping_trusted() && offset <= size_ && count <= size_ - offset &&
            mapping_.copy(offset, dest, count)) {
            return count;
        }
        return read_fully_at(fd_, offset, dest, count, count);
    }

    // The spans are copied out of the mapping all at once, under one guard (see
    // GuardedMapping::copy_spans), whatever their size: spans come in batches from a
    // scattered chain, whose archive the copier has had mapped in already (prefetch), and
    // a page not yet mapped costs one fault for many of its neighbours (the kernel maps
    // the cached pages around it too). Where the copy fails (a file cut shorter, a span in
    // the mapping's last page) they are read one by one, which finds where the bytes end.
    std::size_t read_spans(const Span* spans, std::size_t count, std::size_t& got) const override {
        const bool mapped = mapping_trusted() && std::all_of(spans, spans + count, [&](const Span& span) {
            return span.offset <= size_ && span.length <= size_ - span.offset;
        });
        if (mapped && mapping_.copy_spans(spans, count)) return count;
        return ByteSource::read_spans(spans, count, got);
    }

    bool is(const struct stat& st) const { return st.st_dev == device_ && st.st_ino == inode_; }

private:
    bool mapping_trusted() const {
        return scattered_.load(std::memory_order_relaxed) && mapping_.mapped() &&
               !mapping_cut_.load(std::memory_order_relaxed);
    }

    int fd_;
    std::uint64_t size_;
    dev_t device_;
    ino_t inode_;
    GuardedMapping mapping_;
    mutable std::atomic<bool> mapping_cut_{false};  // the file was found shorter than when mapped
    mutable std::atomic<bool> scattered_{false};    // read scattered: the mapping serves reads
};

// An open directory, closed when it goes.
class Directory {
public:
    explicit Directory(int fd) : fd_(fd) {}
    ~Directory() {
        if (fd_ >= 0) ::close(fd_);
    }
    Directory(Directory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Directory& operator=(Directory&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens the directory `name` in `parent` if it is a directory itself, not a link to one.
int open_directory_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The disk below the directory that was current when it was made. Every path is reached
// from there one directory at a time, each opened without following a link, and the
// directories on the way to the last path are kept open: the walk goes depth first, so
// the next path mostly shares them, and a directory that is swapped for a link after it
// was made or opened cannot lead a write anywhere else.
class PosixDisk final : public OutputDisk {
public:
    PosixDisk(const PosixFileSource* archive, int base) : archive_(archive), base_(base) {}

    MakeDirectory make_directory(const std::string& path) override {
        const auto [parent, name] = locate(path);
        if (parent < 0) return directory_failed(errno);
        if (::mkdirat(parent, name.c_str(), 0777) == 0) return MakeDirectory::Created;
        if (errno != EEXIST) return directory_failed(errno);
        // A symbolic link must not lead the extraction elsewhere: a real directory
        // takes its place.
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            if (::unlinkat(parent, name.c_str(), 0) != 0) return directory_failed(errno);
            if (::mkdirat(parent, name.c_str(), 0777) != 0) return directory_failed(errno);
            return MakeDirectory::Created;
        }
        return MakeDirectory::AlreadyExists;
    }

    std::unique_ptr<vfs::File> create_new_file(const std::string& path, bool& taken) override {
        const auto [parent, name] = locate(path);
        const int fd = parent < 0 ? -1 : ::openat(parent, name.c_str(), NEW_FILE, 0666);
        taken = false;
        if (fd >= 0) return HostFile::adopt(fd, true);
        // Out of descriptors is not a verdict on this file while files written ahead
        // still hold theirs: the ordinary way decides once they are closed.
        taken = errno == EEXIST || errno == EMFILE || errno == ENFILE;
        return refused(errno);
    }

    // Each file is one descriptor of its own, written with no state of the disk's.
    bool writes_on_any_thread() const override { return true; }

    std::unique_ptr<vfs::File> create_file(const std::string& path) override {
        const auto [parent, name] = locate(path);
        if (parent < 0) return refused(errno);
        int fd = ::openat(parent, name.c_str(), NEW_FILE, 0666);
        if (fd >= 0) return HostFile::adopt(fd, true);
        if (errno != EEXIST) return refused(errno);

        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refused(errno);
        if (is_archive(st)) return refused(0);
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
            // Writing into anything but a file of one name would reach something else:
            // where a link points, a device, a reader waiting on a FIFO, a second name.
            // The name gets a new file of its own.
            if (::unlinkat(parent, name.c_str(), 0) != 0) return refused(errno);
            fd = ::openat(parent, name.c_str(), NEW_FILE, 0666);
            return fd >= 0 ? HostFile::adopt(fd, true) : refused(errno);
        }
        fd = ::openat(parent, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return refused(errno);
        std::unique_ptr<HostFile> file = HostFile::adopt(fd);
        // Checked again on what was opened, in case something else took the name meanwhile.
        // O_NONBLOCK changes nothing for a regular file.
        if (::fstat(fd, &st) != 0) return refused(errno);
        if (!S_ISREG(st.st_mode) || is_archive(st) || st.st_nlink > 1) return refused(0);
        if (st.st_size > 0 && ::ftruncate(fd, 0) != 0) return refused(errno);
        return file;
    }

    std::string failure_reason() const override { return reason_; }

    bool exists(const std::string& path) override {
        const auto [parent, name] = locate(path);
        struct stat st {};
        return parent >= 0 && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    void remove_file(const std::string& path) override {
        const auto [parent, name] = locate(path);
        if (parent >= 0) ::unlinkat(parent, name.c_str(), 0);
    }

private:
    // A new name needs nothing checked: made here and now, the file is a regular file of
    // one name that nothing else has open.
    static constexpr int NEW_FILE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

    // A failure, with the system's reason for it (`error` 0: a refusal of this program's
    // own, with none).
    std::unique_ptr<vfs::File> refused(int error) {
        reason_ = error != 0 ? std::strerror(error) : std::string();
        return nullptr;
    }
    MakeDirectory directory_failed(int error) {
        refused(error);
        return MakeDirectory::Failed;
    }

    struct Place {
        int parent;  // -1: the way there is not a chain of directories
        std::string name;
    };

    // The open directory that holds `path`, and the last name of the path.
    Place locate(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return {base_.fd(), path};
        return {open_chain(std::string_view(path).substr(0, slash)), path.substr(slash + 1)};
    }

    // The directory `folder` (names joined by '/'), opened one directory at a time from
    // the base; -1 if some name on the way is not a directory (or cannot be opened).
    int open_chain(std::string_view folder) {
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
                std::string own(name);
                const int fd = open_directory_at(depth == 0 ? base_.fd() : chain_.back().second.fd(), own.c_str());
                if (fd < 0) return -1;
                chain_.emplace_back(std::move(own), Directory(fd));
                ++depth;
            }
            if (end == folder.size()) break;
            at = end + 1;
        }
        chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(depth), chain_.end());
        return chain_.back().second.fd();
    }

    bool is_archive(const struct stat& st) const { return archive_ && archive_->is(st); }

    const PosixFileSource* archive_;
    Directory base_;
    // The directories opened on the way to the last path, outermost first, by name.
    std::vector<std::pair<std::string, Directory>> chain_;
    std::string reason_;  // of the last failure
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

// ---------------------------------------------------------------------------------------
// Temporaries removed on an interrupt or a termination signal.

// The names of the files create_beside has made and not yet put in place, for the
// signal handler, which may only read memory set up beforehand and call unlink.
constexpr int PENDING_SLOTS = 8;
struct PendingName {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
PendingName pending_names[PENDING_SLOTS];
std::atomic<bool> named_temporaries{false};

// With catch_interrupts(), the handler only records the signal (the first one) for the
// run to notice; otherwise it removes the pending names and ends the program by the
// signal itself.
std::atomic<bool> interrupts_caught{false};
std::atomic<int> interrupt_received{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

extern "C" void remove_pending_and_end(int signal_number) {
    if (interrupts_caught.load()) {
        int none = 0;
        interrupt_received.compare_exchange_strong(none, signal_number);
        return;
    }
    for (PendingName& pending : pending_names) {
        if (pending.used.load()) ::unlink(pending.path);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install_signal_handlers() {
    static const bool installed = [] {
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            // A signal the program was told to ignore stays ignored.
            if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = remove_pending_and_end;
            // Reads and writes under way go on when the handler only records the signal.
            action.sa_flags = SA_RESTART;
            ::sigemptyset(&action.sa_mask);
            ::sigaction(signal_number, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// Holds back the signals that remove pending files while a name is made and recorded.
class SignalsHeld {
public:
    SignalsHeld() {
        install_signal_handlers();
        sigset_t held;
        ::sigemptyset(&held);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&held, signal_number);
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

// The slot holding `path` until forget_pending(); -1 if none is free or the path is too
// long (the file is then removed only by its object).
int remember_pending(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    install_signal_handlers();
    for (int slot = 0; slot < PENDING_SLOTS; ++slot) {
        PendingName& pending = pending_names[slot];
        if (pending.used.load()) continue;
        std::memcpy(pending.path, path.c_str(), path.size() + 1);
        pending.used.store(true);
        return slot;
    }
    return -1;
}

void forget_pending(const std::string& path) {
    for (PendingName& pending : pending_names) {
        if (pending.used.load() && path == pending.path) pending.used.store(false);
    }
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

// The mkstemp pattern of a temporary of `kind` beside `target` (see is_temporary_name_of).
std::string pattern_beside(const fs::path& target, const char* kind) {
    return (target.parent_path() / (target.filename().native() + kind + "XXXXXX")).native();
}

// ---------------------------------------------------------------------------------------
// Packing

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

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The console and the process

StandardStreams prepare_standard_streams() {
    // A descriptor the program was started without would be the next one a file gets:
    // the archive being written would then receive the warnings printed on "standard
    // error". The null device takes the place first.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (is_open(fd)) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return {::isatty(STDOUT_FILENO) != 0, ::isatty(STDERR_FILENO) != 0};
}

void catch_interrupts() {
    interrupts_caught.store(true);
    install_signal_handlers();
}

int interrupt_received_signal() { return interrupt_received.load(); }

unsigned terminal_columns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::size_t open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::size_t>::max()));
}

// ---------------------------------------------------------------------------------------
// Extraction

std::unique_ptr<vfs::ByteSource> open_input(const std::string& path, std::string* why) {
    const auto refuse = [why](const char* reason) -> std::unique_ptr<vfs::ByteSource> {
        if (why) *why = reason;
        return nullptr;
    };
    // Never waits at the opening (a FIFO has no writer) and never follows a link swapped
    // in after the path was resolved.
    const int fd = ::open(real_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const int error = errno;
    if (!known || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        if (!known) return refuse(std::strerror(error));
        return refuse(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The shared lock keeps out writers for the reader's whole life; a host that cannot
    // lock (ENOLCK) still reads.
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) break;
        ::close(fd);
        return refuse("the archive is being changed by another morvask run");
    }
    return std::make_unique<PosixFileSource>(fd, st);
}

std::optional<vfs::FileIdentity> identity_of(const vfs::ByteSource& source) {
    const auto* file = dynamic_cast<const PosixFileSource*>(&source);
    if (!file) return std::nullopt;
    return file->identity();
}

std::unique_ptr<OutputDisk> make_disk(const vfs::ByteSource* protected_source) {
    const int base = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return nullptr;
    return std::make_unique<PosixDisk>(dynamic_cast<const PosixFileSource*>(protected_source), base);
}

bool enter_directory(const std::string& path) {
    return make_directories(path) && ::chdir(path.c_str()) == 0;
}

bool host_accepts_name(std::string_view) { return true; }

// ---------------------------------------------------------------------------------------
// Packing

vfs::Disk::Status status_of(const fs::path& path) {
    struct stat st {};
    vfs::Disk::Status status;
    if (::lstat(path.c_str(), &st) != 0) {
        status.kind = errno == ENOENT ? PathKind::Missing : PathKind::Unknown;
        return status;
    }
    status.identity = identity_from(st);
    status.owner = static_cast<std::uint64_t>(st.st_uid);
    if (S_ISREG(st.st_mode)) {
        status.kind = PathKind::File;
        status.links = static_cast<std::uint64_t>(st.st_nlink);
    } else if (S_ISDIR(st.st_mode)) {
        status.kind = PathKind::Folder;
    } else if (S_ISLNK(st.st_mode)) {
        status.kind = PathKind::Link;
    } else {
        status.kind = PathKind::Other;
    }
    return status;
}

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

// One fstatat per entry, relative to the open folder, gives its kind, size and
// identity. False, with the host's reason in `error`, when the entry cannot be examined.
bool add_entry(int folder_fd, const char* name, bool follow, std::vector<FolderEntry>& entries, std::string& error) {
    const std::string_view view = name;
    if (view == "." || view == "..") return true;
    struct stat st {};
    FolderEntry entry{fs::path(std::string(view)), FolderEntry::Kind::Other, 0, std::nullopt};
    if (::fstatat(folder_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        const int failure = errno;
        // A followed link whose target is missing; anything else is a failure.
        if (follow && ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            entry.kind = FolderEntry::Kind::Dangling;
            entries.push_back(std::move(entry));
            return true;
        }
        error = std::strerror(failure);
        return false;
    }
    entry.kind = kind_of(st.st_mode);
    if (entry.kind == FolderEntry::Kind::File) entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.identity = identity_from(st);
    entries.push_back(std::move(entry));
    return true;
}

std::optional<std::vector<FolderEntry>> list_stream(DIR* stream, bool follow, std::string& error) {
    const int folder_fd = ::dirfd(stream);
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(stream);
        if (found == nullptr) break;
        if (!add_entry(folder_fd, found->d_name, follow, entries, error)) return std::nullopt;
    }
    if (errno != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return entries;
}

#ifdef __linux__
// The folder's names read straight from its descriptor, from the start: a stream of its
// own (a second descriptor, examined and flagged by fdopendir) cost five calls a folder,
// as many as listing a small folder itself.
// `rewind`: the descriptor has been read before, and must go back to the first entry.
std::optional<std::vector<FolderEntry>> list_descriptor(int folder_fd, bool follow, bool rewind, std::string& error) {
    if (rewind && ::lseek(folder_fd, 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    alignas(dirent64) char buffer[32 * 1024];
    std::vector<FolderEntry> entries;
    for (;;) {
        const ssize_t got = ::getdents64(folder_fd, buffer, sizeof buffer);
        if (got == 0) return entries;
        if (got < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* found = reinterpret_cast<const dirent64*>(buffer + at);
            if (found->d_reclen == 0) break;  // never from a sound kernel; ends the loop regardless
            if (!add_entry(folder_fd, found->d_name, follow, entries, error)) return std::nullopt;
            at += found->d_reclen;
        }
    }
}
#endif

// Errors that say a name no longer leads where its listing found something: gone, a link
// where none was (ELOOP under O_NOFOLLOW), a FIFO without a writer (ENXIO), a file
// where a folder was.
bool means_changed(int error) { return error == ELOOP || error == ENXIO || error == ENOENT || error == ENOTDIR; }

}  // namespace

std::optional<std::vector<FolderEntry>> list_folder(const fs::path& folder, bool follow, std::string& error) {
    const DirectoryStream directory{::opendir(folder.c_str())};
    if (directory.stream == nullptr) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return list_stream(directory.stream, follow, error);
}

std::shared_ptr<const ListedFolder> ListedFolder::open_root(const fs::path& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto folder = std::make_shared<ListedFolder>(Key());
    folder->root_handle_ = fd;
    folder->path_ = path.native();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    folder->identity_ = identity_from(st);
    folder->keep_folders_open();
    return folder;
}

ListedFolder::~ListedFolder() {
    forget_opened();
    if (root_handle_ >= 0) ::close(fd_of(root_handle_));
}

std::unique_ptr<OpenFolder> ListedFolder::open_root_again(std::string& error) const {
    // A descriptor of its own, with its own reading position for listing.
    const int fd = ::openat(fd_of(root_handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<OpenFolder>(OpenFolder::Key(), fd, path_);
}

OpenFolder::~OpenFolder() { ::close(fd_of(handle_)); }

std::optional<std::vector<FolderEntry>> OpenFolder::list(bool follow, std::string& error) const {
#ifdef __linux__
    const bool rewind = listed_;
    listed_ = true;
    return list_descriptor(fd_of(handle_), follow, rewind, error);
#else
    const int fd = ::openat(fd_of(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const DirectoryStream directory{fd < 0 ? nullptr : ::fdopendir(fd)};
    if (directory.stream == nullptr) {
        error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    return list_stream(directory.stream, follow, error);
#endif
}

std::unique_ptr<OpenFolder> OpenFolder::open_folder(const ListedFolder& child, bool& changed, std::string& error) const {
    changed = false;
    const int fd = ::openat(fd_of(handle_), child.name_.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (child.follow_ ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        changed = means_changed(errno);
        error = std::strerror(errno);
        return nullptr;
    }
    auto folder = std::make_unique<OpenFolder>(Key(), fd, child.path_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode) || identity_from(st) != child.identity_) {
        changed = true;
        return nullptr;
    }
    return folder;
}

std::string display_path(const fs::path& path) { return path.native(); }

void use_named_temporaries(bool named) { named_temporaries.store(named); }

bool unnamed_temporaries_here() {
#ifdef O_TMPFILE
    return !named_temporaries.load() && ::access("/proc/self/fd", X_OK) == 0;
#else
    return false;
#endif
}

std::unique_ptr<HostFile> HostFile::open_listed(const fs::path& path, const std::optional<FileIdentity>& listed,
                                                bool follow, bool& changed) {
    changed = false;
    // Not following a final link, and not waiting for a writer should the name now be a
    // FIFO: what is opened is then examined, not trusted.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        changed = errno == ELOOP || errno == ENXIO || errno == ENOENT || errno == ENOTDIR;
        return nullptr;
    }
    std::unique_ptr<HostFile> file(new HostFile(fd, fs::path(), false));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) || (listed && identity_from(st) != *listed)) {
        changed = true;
        return nullptr;
    }
    return file;
}

std::unique_ptr<HostFile> HostFile::open_listed(const ListedFolder& folder, const fs::path& name,
                                                const std::optional<FileIdentity>& listed, std::uint64_t size,
                                                bool follow, bool& changed) {
    std::string error;
    const std::shared_ptr<const OpenFolder> opened = folder.open_shared(changed, error);
    if (!opened) return nullptr;
    // Not waiting for a writer should the name now be a FIFO: what is opened is then
    // examined, not trusted.
    const int fd = ::openat(fd_of(opened->handle_), name.c_str(),
                            O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        changed = means_changed(errno);
        return nullptr;
    }
    std::unique_ptr<HostFile> file(new HostFile(fd, fs::path(), false));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) || (listed && identity_from(st) != *listed) ||
        static_cast<std::uint64_t>(st.st_size) != size) {
        changed = true;
        return nullptr;
    }
    return file;
}

std::unique_ptr<HostFile> HostFile::create_beside(const fs::path& target) {
#ifdef O_TMPFILE
    // On Linux the file starts without a name, so an interrupted run leaves nothing
    // behind; commit() names it through /proc, where that is mounted.
    if (!named_temporaries.load() && ::access("/proc/self/fd", X_OK) == 0) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::unique_ptr<HostFile> file(new HostFile(fd, fs::path(), true));
            file->target_ = target;
            return file;
        }
        // The file system cannot make unnamed files: make a named one.
    }
#endif
    std::string pattern = pattern_beside(target, ".part-");
    int fd = -1;
    {
        // The name is known to the handlers before a signal can end the run.
        const SignalsHeld held;
        fd = make_unique_file(pattern);
        if (fd >= 0) remember_pending(pattern);
    }
    if (fd < 0) return nullptr;
    // mkstemp makes the file private to its owner; an archive gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::unique_ptr<HostFile> file(new HostFile(fd, pattern, true));
    file->target_ = target;
    return file;
}

std::unique_ptr<HostFile> HostFile::create_scratch_beside(const fs::path& target) {
    std::string pattern = pattern_beside(target, ".scratch-");
    int fd = -1;
    {
        // Known to the handlers for the moment it has a name, so a signal then removes it.
        const SignalsHeld held;
        fd = make_unique_file(pattern);
        if (fd >= 0) remember_pending(pattern);
    }
    if (fd < 0) return nullptr;
    ::unlink(pattern.c_str());  // the open descriptor keeps the data until it is closed
    forget_pending(pattern);
    return std::unique_ptr<HostFile>(new HostFile(fd, fs::path(), true));
}

std::unique_ptr<HostFile> HostFile::adopt(std::intptr_t handle, bool at_end) {
    return std::unique_ptr<HostFile>(new HostFile(handle, fs::path(), at_end));
}

HostFile::~HostFile() {
    if (open_) ::close(fd_of(handle_));
    if (!pending_path_.empty()) {
        ::unlink(pending_path_.c_str());
        forget_pending(pending_path_.native());
    }
}

std::optional<FileIdentity> HostFile::identity() {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
    return identity_from(st);
}

std::optional<std::uint64_t> HostFile::size() {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool HostFile::read_at(std::uint64_t offset, void* dest, std::size_t count) {
    return read_fully_at(fd_of(handle_), offset, dest, count, count) == count;
}

std::size_t HostFile::read_some_at(std::uint64_t offset, void* dest, std::size_t count, std::size_t enough) const {
    return read_fully_at(fd_of(handle_), offset, dest, count, std::min(enough, count));
}

bool HostFile::write_at(std::uint64_t offset, const void* data, std::size_t count) {
    // Bytes past the position would be written over by the next append.
    at_end_ = false;
    return write_fully(fd_of(handle_), data, count, offset);
}

bool HostFile::seek_end_once() {
    if (!at_end_) at_end_ = ::lseek(fd_of(handle_), 0, SEEK_END) >= 0;
    return at_end_;
}

bool HostFile::append(const void* data, std::size_t count) {
    return seek_end_once() && write_fully(fd_of(handle_), data, count, std::nullopt);
}

bool HostFile::truncate(std::uint64_t size) {
    const int fd = fd_of(handle_);
    at_end_ = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
    return at_end_;
}

CopyStatus HostFile::append_from(const HostFile& source, std::uint64_t offset, std::uint64_t length) {
    if (!seek_end_once()) return CopyStatus::Failed;
    std::uint64_t copied = 0;
    switch (copy_in_kernel(fd_of(source.handle_), offset, fd_of(handle_), length, copied)) {
        case KernelCopy::Copied:
            return CopyStatus::Copied;
        case KernelCopy::SourceEnded:
            return CopyStatus::SourceEnded;
        case KernelCopy::Unsupported:
            return copy_through_buffer(
                [&source](std::uint64_t at, char* dest, std::size_t count) { return source.read_some_at(at, dest, count); },
                offset + copied, length - copied, [this](const char* data, std::size_t size) {
                    return write_fully(fd_of(handle_), data, size, std::nullopt);
                });
        default:
            return CopyStatus::Failed;
    }
}

vfs::File::Copied HostFile::copy_from_source(const vfs::ByteSource& source, std::uint64_t offset,
                                             std::uint64_t length) {
    if (!seek_end_once()) return {CopyStatus::Failed, 0};
    std::uint64_t copied = 0;
    switch (copy_in_kernel(source.native_handle(), offset, fd_of(handle_), length, copied)) {
        case KernelCopy::Copied:
            return {CopyStatus::Copied, copied};
        case KernelCopy::SourceEnded:
            return {CopyStatus::SourceEnded, copied};
        case KernelCopy::Unsupported:
            return {CopyStatus::Unsupported, copied};
        default:
            return {CopyStatus::Failed, copied};
    }
}

bool HostFile::takes_gathered() const { return true; }

vfs::File::Gathered HostFile::append_gathered(const Slice* slices, std::size_t count) {
    if (!seek_end_once()) return {GatherStatus::WriteFailed, 0};
    return write_slices(fd_of(handle_), slices, count);
}

bool HostFile::close() {
    if (!open_) return true;
    open_ = false;
    return ::close(fd_of(handle_)) == 0;
}

bool HostFile::flush() {
    for (;;) {
        if (::fsync(fd_of(handle_)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void HostFile::take_permissions_of(const fs::path& original) {
    struct stat st {};
    if (::stat(original.c_str(), &st) != 0) return;
    const int fd = fd_of(handle_);
    // Owner first: a change of owner may clear the set-id bits the mode then puts back.
    give_file(fd, st.st_uid, st.st_gid);
    ::fchmod(fd, st.st_mode & 07777);
}

bool HostFile::lock_for_update() {
    while (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Gives the unnamed file made by create_beside a name of its own beside its target, which
// becomes its pending path.
bool HostFile::name_unnamed_file() {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd_of(handle_));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = pattern_beside(target_, ".part-");
        const SignalsHeld held;
        const int probe = make_unique_file(pattern);  // a free name, taken over below
        if (probe < 0) return false;
        ::close(probe);
        const int slot = remember_pending(pattern);
        ::unlink(pattern.c_str());
        if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, pattern.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            pending_path_ = pattern;
            return true;
        }
        if (slot >= 0) forget_pending(pattern);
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
    forget_pending(pending_path_.native());
    pending_path_.clear();
    return true;
}

bool HostFile::commit_replacing(std::unique_ptr<vfs::File> replaced) {
    if (pending_path_.empty() && !name_unnamed_file()) return false;
    // Both files are locked while the name passes from one to the other; a writer that
    // locks the replaced file after this finds another at the path and opens that.
    if (::rename(pending_path_.c_str(), target_.c_str()) != 0) return false;
    forget_pending(pending_path_.native());
    pending_path_.clear();
    replaced.reset();
    return true;
}

// ---------------------------------------------------------------------------------------
// Changing archives in place

namespace {

// The journal's place beside the archive's real file. What is found there is trusted only
// as far as find() says: a regular file with one name, owned by the archive's owner or by
// this process's user (root's journal of another user's archive is given to that user).
class PosixJournalFolder final : public vfs::JournalFolder {
public:
    PosixJournalFolder(const std::string& place, uid_t owner, mode_t mode)
        : path_(place), owner_(owner), mode_(mode & 0666) {
        const std::size_t slash = place.find_last_of('/');
        folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : place.substr(0, slash);
    }
    Found find() override {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT ? Found::Nothing : Found::Foreign;
        return may_be_journal(st) ? Found::File : Found::Foreign;
    }
    std::unique_ptr<vfs::File> create() override {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        // As readable as the archive whose bytes it holds, and its owner's.
        ::fchmod(fd, mode_);
        // Where it cannot be given, it stays this process's user's, which may_be_journal
        // accepts.
        if (::geteuid() == 0) give_file(fd, owner_, static_cast<gid_t>(-1));
        return HostFile::adopt(fd);
    }
    std::unique_ptr<vfs::File> open() override {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        std::unique_ptr<HostFile> file = HostFile::adopt(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !may_be_journal(st)) return nullptr;
        return file;
    }
    bool remove() override { return ::unlink(path_.c_str()) == 0 || errno == ENOENT; }
    bool flush_folder() override {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool flushed = ::fsync(fd) == 0;
        ::close(fd);
        return flushed;
    }

private:
    bool may_be_journal(const struct stat& st) const {
        return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == owner_ || st.st_uid == ::geteuid());
    }

    std::string path_;
    std::string folder_;
    uid_t owner_;
    mode_t mode_;
};

}  // namespace

std::unique_ptr<HostFile> open_for_update(const std::string& path, bool& busy,
                                                       const std::function<void()>& before_lock) {
    busy = false;
    const std::string real = real_path(path);
    // A file replaced between its opening and its lock is let go and the path opened
    // again: a run of --compact puts a new file in place once, so a few times suffice.
    constexpr int ATTEMPTS = 8;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const int fd = ::open(real.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        std::unique_ptr<HostFile> file = HostFile::adopt(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        if (before_lock) before_lock();
        // flock, not fcntl: an fcntl lock would go as soon as the process closed any other
        // descriptor of the same file, such as the one the archive is read through.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            busy = errno == EWOULDBLOCK;
            return nullptr;
        }
        struct stat now {};
        if (::lstat(real.c_str(), &now) == 0 && identity_from(now) == identity_from(st)) return file;
    }
    busy = true;
    return nullptr;
}

std::unique_ptr<vfs::ByteSource> reader_of(vfs::File& updating) {
    const HostFile* file = host_file_of(updating);
    if (!file) return nullptr;
    const int fd = ::fcntl(fd_of(file->handle()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixFileSource>(fd, st);
}

std::unique_ptr<vfs::JournalFolder> journal_beside(const std::string& path) {
    const std::string real = real_path(path);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        st.st_uid = ::geteuid();
        st.st_mode = 0600;
    }
    return std::make_unique<PosixJournalFolder>(real + "-journal", st.st_uid, st.st_mode);
}

std::unique_ptr<vfs::JournalFolder> file_place(const std::string& path) {
    return std::make_unique<PosixJournalFolder>(path, ::geteuid(), 0600);
}

bool remove_abandoned(const std::string& path, const FileIdentity& identity) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::unique_ptr<HostFile> held = HostFile::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || identity_from(st) != identity) return false;
    // The run that writes a temporary holds this lock until it is done with it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || identity_from(now) != identity) return false;
    return ::unlink(path.c_str()) == 0;
}

std::optional<std::uint64_t> current_user() { return static_cast<std::uint64_t>(::geteuid()); }

bool renames_over_open_files() { return true; }

std::string journal_path(const std::string& path) {
    struct stat st {};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return (link ? real_path(path) : path) + "-journal";
}

}  // namespace morvask::host

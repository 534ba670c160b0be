// The mount service of Linux, through libfuse 3's low-level interface: each request the
// kernel sends is answered by the ArchiveFileSystem method of the same name. Inode
// numbers are the file system's own, and the tree never changes while it is mounted, so
// the kernel may keep names, attributes and file contents cached for as long as it likes.
#define FUSE_USE_VERSION 31

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "modes/mount_service.h"

namespace morvask {

namespace {

// Seconds the kernel may trust what it was told: the tree is fixed while mounted.
constexpr double CACHE_SECONDS = 24 * 60 * 60;

// The files the kernel holds open. The session owns them: a release frees one, and
// whatever is still open when the session ends (a foreground mount interrupted while a
// reader holds a file) is freed with the session, since no release will come for it.
class OpenFiles {
public:
    using OpenFile = ArchiveFileSystem::OpenFile;

    // The handle the kernel will name the file by.
    std::uint64_t keep(std::unique_ptr<OpenFile> file) {
        OpenFile* const handle = file.get();
        const std::lock_guard<std::mutex> hold(mutex_);
        files_.emplace(handle, std::move(file));
        return reinterpret_cast<std::uint64_t>(handle);
    }
    static OpenFile& named(std::uint64_t handle) { return *reinterpret_cast<OpenFile*>(handle); }
    void release(std::uint64_t handle) {
        std::unique_ptr<OpenFile> file;  // freed outside the lock
        const std::lock_guard<std::mutex> hold(mutex_);
        const auto found = files_.find(reinterpret_cast<OpenFile*>(handle));
        if (found == files_.end()) return;
        file = std::move(found->second);
        files_.erase(found);
    }

private:
    std::mutex mutex_;
    std::unordered_map<OpenFile*, std::unique_ptr<OpenFile>> files_;
};

struct Served {
    ArchiveFileSystem& file_system;
    struct timespec modified;  // every entry shows the archive's time
    uid_t owner;
    gid_t group;
    OpenFiles open_files;
    // The kernel can open folders without asking (set once at the session's start): a
    // folder's open and release are then two requests fewer each.
    bool folders_open_unasked = false;
};

Served& served(fuse_req_t request) { return *static_cast<Served*>(fuse_req_userdata(request)); }

struct stat stat_of(const Served& served, const ArchiveFileSystem::Attributes& attributes) {
    struct stat st {};
    st.st_ino = attributes.inode;
    st.st_mode = attributes.directory ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    st.st_nlink = attributes.links;
    st.st_size = static_cast<off_t>(attributes.size);
    st.st_blocks = static_cast<blkcnt_t>((attributes.size + 511) / 512);
    st.st_blksize = 128 << 10;
    st.st_uid = served.owner;
    st.st_gid = served.group;
    st.st_atim = st.st_mtim = st.st_ctim = served.modified;
    return st;
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    ArchiveFileSystem::Attributes attributes;
    const int error = served(request).file_system.lookup(parent, name, attributes);
    fuse_entry_param entry{};
    if (error == ENOENT) {
        // Inode 0 with a timeout: the kernel remembers that the name is not there.
        entry.entry_timeout = CACHE_SECONDS;
        fuse_reply_entry(request, &entry);
        return;
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    entry.ino = attributes.inode;
    entry.attr = stat_of(served(request), attributes);
    entry.attr_timeout = CACHE_SECONDS;
    entry.entry_timeout = CACHE_SECONDS;
    fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    ArchiveFileSystem::Attributes attributes;
    const int error = served(request).file_system.getattr(inode, attributes);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    const struct stat st = stat_of(served(request), attributes);
    fuse_reply_attr(request, &st, CACHE_SECONDS);
}

// Answers a listing request with the entries of `inode` from `offset` that fit in `size`
// bytes; `add` puts one entry in the buffer as fuse_add_direntry does (the bytes it
// needs, more than it was given when it did not fit).
template <typename AddEntry>
void reply_listing(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, const AddEntry& add) {
    std::vector<char> buffer(size);
    std::size_t used = 0;
    std::string name_copy;
    const int error = served(request).file_system.readdir(
        inode, static_cast<std::uint64_t>(offset),
        [&](std::string_view name, ArchiveFileSystem::Inode child, bool directory, std::uint64_t next) {
            name_copy.assign(name);
            const std::size_t needed = add(buffer.data() + used, size - used, name_copy.c_str(), child, directory,
                                           static_cast<off_t>(next));
            if (needed > size - used) return false;
            used += needed;
            return true;
        });
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    reply_listing(request, inode, size, offset,
                  [&](char* at, size_t room, const char* name, ArchiveFileSystem::Inode child, bool directory,
                      off_t next) {
                      struct stat st {};
                      st.st_ino = child;
                      st.st_mode = directory ? S_IFDIR : S_IFREG;
                      return fuse_add_direntry(request, at, room, name, &st, next);
                  });
}

// Lists a folder with each entry's attributes, so that the kernel need not look each
// one up after it: folders, and files whose size is known without inflating them. A
// compressed file not yet sized goes without (inode 0: the kernel looks it up when it is
// used), or listing a folder would inflate every file in it.
void on_readdirplus(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    const Served& server = served(request);
    reply_listing(request, inode, size, offset,
                  [&](char* at, size_t room, const char* name, ArchiveFileSystem::Inode child, bool directory,
                      off_t next) {
                      fuse_entry_param entry{};
                      ArchiveFileSystem::Attributes attributes;
                      const std::string_view shown(name);
                      if (shown != "." && shown != ".." && server.file_system.known_attributes(child, attributes)) {
                          entry.ino = attributes.inode;
                          entry.attr = stat_of(server, attributes);
                          entry.attr_timeout = CACHE_SECONDS;
                          entry.entry_timeout = CACHE_SECONDS;
                      } else {
                          entry.attr.st_ino = child;
                          entry.attr.st_mode = directory ? S_IFDIR : S_IFREG;
                      }
                      return fuse_add_direntry_plus(request, at, room, name, &entry, next);
                  });
}

void on_opendir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    if (served(request).folders_open_unasked) {
        fuse_reply_err(request, ENOSYS);  // from now on the kernel opens folders itself
        return;
    }
    info->keep_cache = 1;
    info->cache_readdir = 1;  // the listing never changes
    fuse_reply_open(request, info);
}

void on_init(void* user_data, fuse_conn_info* connection) {
    static_cast<Served*>(user_data)->folders_open_unasked =
        (connection->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    std::unique_ptr<ArchiveFileSystem::OpenFile> file;
    const int error = served(request).file_system.open(inode, info->flags, file);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    info->keep_cache = 1;  // the content never changes
    // A damaged file's reads go to the file system as they are asked: through the page
    // cache, a read of good bytes that share a page with damaged ones would fail too.
    info->direct_io = file->damaged() ? 1 : 0;
    OpenFiles& open_files = served(request).open_files;
    info->fh = open_files.keep(std::move(file));
    // When the request was interrupted meanwhile, no release will come for it.
    if (fuse_reply_open(request, info) != 0) open_files.release(info->fh);
}

void on_read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    // One buffer per serving thread, grown to the largest request once.
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    auto& file = OpenFiles::named(info->fh);
    std::size_t got = 0;
    const int error = offset < 0 ? EINVAL
                                 : served(request).file_system.read(file, static_cast<std::uint64_t>(offset),
                                                                    buffer.data(), size, got);
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    fuse_reply_buf(request, buffer.data(), got);
}

void on_release(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    served(request).open_files.release(info->fh);
    fuse_reply_err(request, 0);
}

void on_statfs(fuse_req_t request, fuse_ino_t) {
    const ArchiveFileSystem& file_system = served(request).file_system;
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = (file_system.stored_bytes() + 4095) / 4096;
    st.f_files = file_system.node_count();
    st.f_namemax = 63;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(request, &st);
}

// Everything that would change the tree. The mount is read-only, so the kernel refuses
// most of these itself; these answers hold whatever reaches the file system anyway.
void refuse_setattr(fuse_req_t request, fuse_ino_t, struct stat*, int, fuse_file_info*) {
    fuse_reply_err(request, EROFS);
}
void refuse_mknod(fuse_req_t request, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(request, EROFS); }
void refuse_mkdir(fuse_req_t request, fuse_ino_t, const char*, mode_t) { fuse_reply_err(request, EROFS); }
void refuse_unlink(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, EROFS); }
void refuse_symlink(fuse_req_t request, const char*, fuse_ino_t, const char*) { fuse_reply_err(request, EROFS); }
void refuse_rename(fuse_req_t request, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
    fuse_reply_err(request, EROFS);
}
void refuse_link(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(request, EROFS); }
void refuse_write(fuse_req_t request, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
    fuse_reply_err(request, EROFS);
}
void refuse_create(fuse_req_t request, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
    fuse_reply_err(request, EROFS);
}

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.init = on_init;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.readdirplus = on_readdirplus;
    ops.open = on_open;
    ops.read = on_read;
    ops.release = on_release;
    ops.statfs = on_statfs;
    ops.setattr = refuse_setattr;
    ops.mknod = refuse_mknod;
    ops.mkdir = refuse_mkdir;
    ops.unlink = refuse_unlink;
    ops.rmdir = refuse_unlink;
    ops.symlink = refuse_symlink;
    ops.rename = refuse_rename;
    ops.link = refuse_link;
    ops.write = refuse_write;
    ops.create = refuse_create;
    return ops;
}

// libfuse's own words while mounting, kept for the report of a failed mount.
std::string mount_log;
void keep_log_line(enum fuse_log_level, const char* format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    mount_log += line;
}

// A value for libfuse's comma-separated options.
std::string option_value(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The mounted session; unmounts and releases it on every way out.
class Session {
public:
    Session(const fuse_lowlevel_ops& ops, Served& served, const std::string& name) {
        std::vector<std::string> args = {"morvask", "-o",
                                         "ro,default_permissions,subtype=morvask,fsname=" + option_value(name)};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        fuse_args fuse_arguments = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        session_ = fuse_session_new(&fuse_arguments, &ops, sizeof ops, &served);
        fuse_opt_free_args(&fuse_arguments);
    }
    ~Session() {
        if (!session_) return;
        if (mounted_) fuse_session_unmount(session_);
        if (handlers_) fuse_remove_signal_handlers(session_);
        fuse_session_destroy(session_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool mount(const char* folder) {
        if (!session_) return false;
        handlers_ = fuse_set_signal_handlers(session_) == 0;
        mounted_ = handlers_ && fuse_session_mount(session_, folder) == 0;
        return mounted_;
    }
    fuse_session* get() const { return session_; }

private:
    fuse_session* session_ = nullptr;
    bool handlers_ = false;
    bool mounted_ = false;
};

}  // namespace

bool mount_available() { return true; }

MountOutcome serve_mount(ArchiveFileSystem& file_system, const MountSettings& settings, Console& errors) {
    MountOutcome outcome;
    // The unmount at the end runs after the process has moved to "/": it needs the
    // folder's whole path.
    char folder[PATH_MAX];
    struct stat folder_stat {};
    if (realpath(settings.folder.c_str(), folder) == nullptr || stat(folder, &folder_stat) != 0) {
        outcome.detail = std::strerror(errno);
        return outcome;
    }
    if (!S_ISDIR(folder_stat.st_mode)) {
        outcome.detail = std::strerror(ENOTDIR);
        return outcome;
    }
    // A folder that is already a mount point (its device differs from its parent's, or it
    // is its own parent) would be mounted over, hiding what is served there: a second
    // mount of the same archive, typed twice, would stack on the first.
    struct stat parent_stat {};
    const std::string parent = std::string(folder) + "/..";
    if (stat(parent.c_str(), &parent_stat) == 0 &&
        (parent_stat.st_dev != folder_stat.st_dev || parent_stat.st_ino == folder_stat.st_ino)) {
        outcome.message = Message::AlreadyMounted;
        return outcome;
    }

    struct stat archive_stat {};
    Served served{file_system, {}, getuid(), getgid(), {}, false};
    if (stat(settings.name.c_str(), &archive_stat) == 0) served.modified = archive_stat.st_mtim;

    const fuse_lowlevel_ops ops = operations();
    mount_log.clear();
    fuse_set_log_func(keep_log_line);
    Session session(ops, served, settings.name);
    const bool mounted = session.mount(folder);
    fuse_set_log_func(nullptr);
    if (!mounted) {
        outcome.detail = trimmed(mount_log);
        return outcome;
    }
    outcome.mounted = true;

    errors.finish();
    std::fflush(nullptr);
    // In the background, the parent ends here with status 0; the child serves.
    if (fuse_daemonize(settings.foreground ? 1 : 0) != 0) return outcome;
    fuse_session_loop_mt(session.get(), 0);
    return outcome;
}

}  // namespace morvask

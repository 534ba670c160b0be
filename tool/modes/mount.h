// ArchiveFileSystem: an archive as a read-only file system, answering the requests a
// kernel file system driver sends (lookup, getattr, readdir, open, read) as plain
// methods, so that they can be driven and tested without mounting anything. The glue
// to the host's mount service lives in mount_fuse.cc (or mount_unavailable.cc, on hosts
// without one) and only translates.
//
// The tree is the one extraction would make: it is built once, when the file system is
// made, by the same DirectoryWalk, so the same names are left out (names that are not
// plain names, names the name rule refuses), a directory that contains itself is refused
// instead of becoming an endless tree, and the walk's bounds on records and replayed
// data bound the tree's size. Entries the walk refuses are handed to the failure
// callback and left out; everything else keeps working. Each node's inode number is
// fixed for the life of the object; the root is inode 1.
//
// A file's content is read through vfs::FileContent, at any offset, costing only the
// blocks or chunks the read touches. A compressed file's size is its inflated length:
// worked out at most once per file, when it is first asked for, and kept with the
// file's chunk index, so that later opens read at once without inflating anything first.
//
// Damaged data fails the reads whose range reaches it, with EIO, and fails them whole:
// a read is never answered short before the end of the file, which the kernel would take
// for the end. A compressed file damaged anywhere has no length (every chunk's inflated
// length counts): it shows the chunks that can still be located at their offsets, a
// damaged chunk counting as a full window (what every chunk but the last inflates to)
// or, when it is the last chunk, as one byte; where the chunk sequence itself breaks
// off, the file ends one byte past the chunks before the break. So every reader of the
// whole file meets the failure, never a shorter file that looks whole.
//
// Failures are errno values (0 for success), as the kernel wants them: ENOENT for a
// name or inode that is not there, ENOTDIR, EISDIR, EROFS for anything that would write,
// EIO for damaged data, ENOMEM for exhausted memory.
//
// Threads: every method may be called from many threads at once. No lock is held
// while the archive is read, except the one that makes a compressed file's size be
// worked out once: a request for that file's size waits for the thread working it out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/directory_walk.h"
#include "vfs_archive.h"
#include "vfs_records.h"

namespace vfs {
class FileContent;
}

namespace morvask {

class ArchiveFileSystem {
public:
    using Inode = std::uint64_t;
    static constexpr Inode ROOT_INODE = 1;

    struct Attributes {
        Inode inode = 0;
        bool directory = false;
        std::uint64_t size = 0;    // files: bytes that reading gives; directories: entries
        std::uint32_t links = 1;   // directories: 2 + sub-directories
    };

    // One open file: what read() works on. Made by open(), released by destroying it.
    // Reads of one open file may run at the same time: each takes a copy of the file's
    // indexed content of its own, kept for the next read.
    class OpenFile {
    public:
        OpenFile(const ArchiveFileSystem& file_system, Inode inode, std::uint64_t size, bool damaged);
        ~OpenFile();
        OpenFile(const OpenFile&) = delete;
        OpenFile& operator=(const OpenFile&) = delete;

        std::uint64_t size() const { return size_; }
        // Known to be damaged when opened: a compressed file whose chunks do not all
        // read. (Damage in a stored file's blocks shows only when they are read.)
        bool damaged() const { return damaged_; }
        // A content of this file no other thread is reading; handed back by put().
        std::unique_ptr<vfs::FileContent> take();
        void put(std::unique_ptr<vfs::FileContent> content);

    private:
        const ArchiveFileSystem& file_system_;
        const Inode inode_;
        const std::uint64_t size_;
        const bool damaged_;
        std::mutex mutex_;
        std::vector<std::unique_ptr<vfs::FileContent>> idle_;
    };

    // Builds the tree of `archive`, which must outlive this object. `failed` is told of
    // every entry left out, with its path and the failure, in the walk's order; a fatal
    // failure of the walk (a tree too damaged to trust further) goes there too, with an
    // empty path, and the tree keeps what was built before it. `accepts_name` says which
    // names the host can show, as for extraction.
    ArchiveFileSystem(const vfs::VfsArchive& archive,
                      const std::function<void(const std::string& path, std::exception_ptr failure)>& failed,
                      NameRule accepts_name = accept_every_name);
    ~ArchiveFileSystem();
    ArchiveFileSystem(const ArchiveFileSystem&) = delete;
    ArchiveFileSystem& operator=(const ArchiveFileSystem&) = delete;

    // The entry `name` in the directory `parent`: 0, ENOENT or ENOTDIR.
    int lookup(Inode parent, std::string_view name, Attributes& out);
    // 0, ENOENT, or EIO when a compressed file's size cannot be worked out.
    int getattr(Inode inode, Attributes& out);
    // The attributes getattr() gives, where they are known without work: folders, stored
    // files, compressed files already sized. False otherwise, and for an unknown inode.
    bool known_attributes(Inode inode, Attributes& out) const;

    // Lists `directory` from position `from` (0 at the start): ".", "..", then its entries
    // in the archive's order. Calls `add` with each name, inode, kind and the position
    // after it, until `add` returns false (the caller's buffer is full).
    using DirectoryFiller =
        std::function<bool(std::string_view name, Inode inode, bool directory, std::uint64_t next)>;
    int readdir(Inode directory, std::uint64_t from, const DirectoryFiller& add);

    // Opens the file `inode` for reading: 0, ENOENT, EISDIR, EROFS (`flags` ask for
    // writing or truncating), EIO when its content cannot be located.
    int open(Inode inode, int flags, std::unique_ptr<OpenFile>& out);
    // Copies up to `count` bytes from `offset` into `dest`; `got` is how many, fewer only
    // at the end of the file. 0, or EIO (with `got` 0) when any of the range lies
    // in damaged data.
    int read(OpenFile& file, std::uint64_t offset, void* dest, std::size_t count, std::size_t& got);

    std::uint64_t node_count() const;
    // Total bytes of the files' data as stored, for the file system's statistics.
    std::uint64_t stored_bytes() const { return stored_bytes_; }

private:
    struct Node;
    struct ContentSlot;
    class TreeBuilder;

    const Node* find(Inode inode) const;
    Attributes attributes_of(Inode inode, const Node& node) const;
    // The file's size, worked out once (with its chunk index, when compressed), or an errno.
    int file_size(Inode inode, std::uint64_t& size);
    // A new content reader of the file, seeded with its chunk index when there is one.
    std::unique_ptr<vfs::FileContent> make_content(Inode inode) const;

    const vfs::VfsArchive& archive_;
    std::vector<Node> nodes_;  // inode n is nodes_[n - 1]
    std::unique_ptr<ContentSlot[]> contents_;
    std::uint64_t stored_bytes_ = 0;
};

}  // namespace morvask

// RandomAccessFile and JournalFolder: what code that changes an archive in place needs
// from the disk, and nothing more. The tool hands it the host's files; tests hand it a
// disk in memory that can be stopped after any write or flush.
//
// Every call reports failure by its result and never throws. A failed call may have done
// part of its work (a write may be torn); the caller treats the file as unknown from
// there on until a later flush succeeds.
//
// Thread rule: the editor and the journal call one file, and the folder, from one thread
// at a time; implementations need not be safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vfs {

// What tells two directory entries apart as files, whatever their names: on POSIX the
// device and inode, on Windows the volume serial number and file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

class RandomAccessFile {
public:
    virtual ~RandomAccessFile() = default;

    // Copies exactly `count` bytes from `offset` into `dest`; false when fewer arrive.
    virtual bool read_at(std::uint64_t offset, void* dest, std::size_t count) = 0;
    // Writes all `count` bytes at `offset`, growing the file when it ends before them
    // (a gap reads as zeros).
    virtual bool write_at(std::uint64_t offset, const void* data, std::size_t count) = 0;
    // Makes everything written so far durable: once it returns true, a power loss keeps it.
    virtual bool flush() = 0;
    // Makes the file exactly `size` bytes long, cutting or extending it with zeros.
    virtual bool truncate(std::uint64_t size) = 0;
    // The file's length, or nothing when it cannot be told.
    virtual std::optional<std::uint64_t> size() = 0;
    // Which file this is, or nothing when it cannot be told. A journal records it, so
    // that it is only ever applied to the file it was written for.
    virtual std::optional<FileIdentity> identity() = 0;
};

// The one place beside an archive where its rollback journal lives: beside the archive's
// real file, whatever link led to it. The journal is a file of its own; creating and
// removing it are changes to the folder, durable only after flush_folder.
//
// Whatever is found at that place is untrusted: another user may have put it there. The
// folder tells a file that may be the journal (a regular file, not a link, owned by the
// archive's owner or by this process's user) from anything else, and never opens a path
// in a way that follows a link or waits (a FIFO).
class JournalFolder {
public:
    virtual ~JournalFolder() = default;

    enum class Found {
        Nothing,  // no entry at the journal's place
        File,     // a regular file that may be the journal: its content decides
        Foreign,  // something this archive's writer cannot have made; never opened or removed
    };
    virtual Found find() = 0;
    // A new, empty journal, made only where nothing is (never replacing or following
    // anything); nothing when it cannot be made.
    virtual std::unique_ptr<RandomAccessFile> create() = 0;
    // The existing journal, for reading, when find() says File and it is still a regular
    // file; nothing otherwise.
    virtual std::unique_ptr<RandomAccessFile> open() = 0;
    // Removes the journal; true also when there was none.
    virtual bool remove() = 0;
    // Makes the creation or removal of the journal durable.
    virtual bool flush_folder() = 0;
};

}  // namespace vfs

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
};

// The one place beside an archive where its rollback journal lives. The journal is a file
// of its own; creating and removing it are changes to the folder, durable only after
// flush_folder.
class JournalFolder {
public:
    virtual ~JournalFolder() = default;

    // Whether a journal exists.
    virtual bool exists() = 0;
    // A new, empty journal, replacing any there was; nothing when it cannot be made.
    virtual std::unique_ptr<RandomAccessFile> create() = 0;
    // The existing journal, for reading; nothing when there is none or it cannot be opened.
    virtual std::unique_ptr<RandomAccessFile> open() = 0;
    // Removes the journal; true also when there was none.
    virtual bool remove() = 0;
    // Makes the creation or removal of the journal durable.
    virtual bool flush_folder() = 0;
};

}  // namespace vfs

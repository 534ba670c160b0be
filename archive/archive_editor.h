// ArchiveEditor: changes an archive in place, crash-safely, in time proportional to the
// change and the archive's tables.
//
// The editor loads the tables (header, block table, root table and every directory's
// table) with the readers' own loader and chain rule (VfsTables), records with the one
// codec (vfs_records.h) and the limits of vfs_limits.h, walks the tree with the bounds
// readers use and so learns which blocks no entry uses. Changes (put_file, make_directory, remove, rename) are made to that model; commit()
// then plans and writes them:
//   - new file data goes into blocks no entry used before the change (a run of free blocks
//     long enough, else the end of the data area while the block table has records for
//     it, else any free blocks), so entries the change does not touch keep their blocks,
//     and blocks the change frees are reused only by a later change;
//   - a changed directory's table is rewritten over its own blocks, with more from the
//     free ones when it grows; each directory's records stay in byte order of their names;
//   - when the block table or the root table has no room left, both grow by a whole
//     number of blocks: the data area moves up by those blocks, so only the blocks now
//     under the tables need a new home (at the end), every block number drops by the same
//     amount, and the tables and directories are rewritten. Grown tables keep spare room:
//     block table records for as many blocks again as the archive holds (at least 1,024)
//     and at least 64 empty root records.
// Writing follows RollbackJournal's protocol: the original bytes of every live region
// that is overwritten are saved and flushed beside the archive first; blocks that were
// free, and bytes past the archive's end, need no saving. Until the journal is removed,
// an interrupted commit is rolled back by RollbackJournal::recover (which callers run
// before opening an archive in any way); so the archive always holds exactly the old
// tree or exactly the new one. The file ends up exactly as long as its tables and blocks.
//
// The editor sees the tree as lookups do: a table ends at its first record with an empty
// name (records after it are kept as they are, and new ones go before it), only the first
// record of a name counts, and a tree deeper than the MAX_PATH_COMPONENTS names a lookup
// uses is damaged (readers reach nothing below that depth, so it is refused). An entry
// whose data readers cannot read whole (a chain that leaves the block table or the data
// area, a cut file) reads as damaged; since any commit leaves the file as long as all its
// blocks and may reuse blocks such a chain wanders into, a commit (and write_compacted)
// that keeps such an entry is refused, naming it; removing or replacing it goes through.
//
// Paths name entries from the root down, separated by '/' or '\\'. Names follow
// ArchiveWriter's rules (ArchiveWriter::name_problem); a path has at most 40 names and
// 1023 bytes.
//
// Failures throw EditError with a code (and the path concerned, when there is one); the
// editor never prints. Before commit() nothing is written. After a failed commit the
// archive holds the old tree (or, for RollbackFailed, a journal that the next recovery
// uses to restore it; for NotConfirmed, the new tree, which a power loss may still take
// back). An editor commits once; it is not thread-safe, and the caller holds
// the archive's write lock for the editor's whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "random_access_file.h"
#include "vfs_records.h"
#include "write_error.h"

namespace vfs {

enum class EditFailure {
    CannotRead,      // the archive could not be read
    NotAnArchive,    // the header is not one this library reads
    Damaged,         // a table or chain is broken, a directory shared, nesting too deep, an entry cut short
    NotFound,        // no entry at the path
    AlreadyExists,   // the target of a rename exists
    NotADirectory,   // a name on the way is a file
    IsADirectory,    // a file would replace a directory
    BadName,         // name_failure() says which of ArchiveWriter's rules it breaks
    IntoItself,      // a directory would move below itself
    TooLarge,        // data reaching 2 GiB, more than 2^32 - 1 blocks
    PastTwoGiB,      // blocks would start 2 GiB or more into the file (see Options)
    SourceFailed,    // new data could not be read from its source
    JournalFailed,   // the journal could not be written: the archive was not touched
    WriteFailed,     // the archive could not be written: it was rolled back
    RollbackFailed,  // ...and the rollback failed too: the journal stays for recovery
    NotConfirmed,    // the change is made, but the disk did not confirm the journal's
                     // removal durable: a power loss may still put the old tree back
};

class EditError : public std::runtime_error {
public:
    EditError(EditFailure failure, std::string path, WriteFailure name_failure = WriteFailure::EmptyName)
        : std::runtime_error("archive cannot be changed"),
          failure_(failure),
          path_(std::move(path)),
          name_failure_(name_failure) {}
    EditFailure failure() const { return failure_; }
    const std::string& path() const { return path_; }
    // For BadName: the writer's code for what is wrong with the path.
    WriteFailure name_failure() const { return name_failure_; }

private:
    EditFailure failure_;
    std::string path_;
    WriteFailure name_failure_;
};

// The bytes of a new file as the archive stores them (for ENTRY_COMPRESSED its chunks
// with their length fields), read once, front to back, during commit().
class EntryData {
public:
    virtual ~EntryData() = default;
    virtual std::uint64_t size() const = 0;
    // Copies exactly `count` bytes from `offset`; false when they cannot be read.
    virtual bool read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) = 0;
};

// EntryData held in memory.
class MemoryEntryData final : public EntryData {
public:
    explicit MemoryEntryData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) override;

private:
    std::vector<std::uint8_t> bytes_;
};

class ArchiveEditor {
public:
    struct Options {
        // Let blocks start 2 GiB or more into the file (only 64-bit readers follow them).
        // Archives that already reach that far are always allowed to grow further.
        bool allow_large = false;
    };

    // What a commit did, for the curious and for benchmarks.
    struct Stats {
        std::uint64_t blocks_written = 0;    // data and directory blocks
        std::uint64_t bytes_journaled = 0;   // original bytes saved before overwriting
        std::uint64_t blocks_moved = 0;      // blocks moved out from under grown tables
        bool tables_grown = false;
    };

    // Loads the archive's tables. Throws EditError: CannotRead, NotAnArchive, Damaged.
    ArchiveEditor(File& archive, JournalFolder& journal, Options options);
    ArchiveEditor(File& archive, JournalFolder& journal) : ArchiveEditor(archive, journal, Options{}) {}
    ~ArchiveEditor();
    ArchiveEditor(const ArchiveEditor&) = delete;
    ArchiveEditor& operator=(const ArchiveEditor&) = delete;

    std::uint32_t block_size() const;

    // The record `path` names in the tree as changed so far, or nothing. The root itself
    // (the empty path) is no record.
    std::optional<DirEntry> find(std::string_view path) const;

    // Reads `count` stored bytes at `offset` of the entry `path` names, as the archive
    // holds them (not data put since). False when there is no such entry, it has new data,
    // or the bytes cannot be read.
    bool read_stored(std::string_view path, std::uint64_t offset, std::uint8_t* dest, std::size_t count);

    // Makes `path` a file of `type` (ENTRY_FILE or ENTRY_COMPRESSED) holding `data`,
    // replacing a file there and making missing parent directories.
    // Throws NotADirectory, IsADirectory, BadName, TooLarge.
    void put_file(std::string_view path, std::uint32_t type, std::shared_ptr<EntryData> data);

    // Makes `path` a directory, with its parents; nothing when it is one already.
    // Throws NotADirectory (also when `path` is a file), BadName.
    void make_directory(std::string_view path);

    // Removes the entry `path` names, a directory with everything below it, and any other
    // record of that name in the same table, so that none answers to `path` afterwards.
    // Throws NotFound.
    void remove(std::string_view path);

    // Moves the entry `from` to `to`, making missing parents of `to`. Any other record of
    // that name in the same table moves with it, behind it, so that none answers to `from`
    // afterwards and `to` answers as `from` did.
    // Throws NotFound, AlreadyExists, IntoItself, NotADirectory, BadName.
    void rename(std::string_view from, std::string_view to);

    bool has_changes() const;

    // The archive's size and the bytes of its blocks no entry uses, as loaded (before any
    // change): what write_compacted would leave out, but for the tables' spare room.
    struct Usage {
        std::uint64_t file_size = 0;
        std::uint64_t unused_bytes = 0;
    };
    Usage usage() const;

    // Writes the changes as described above. Without changes, writes nothing at all.
    // Throws Damaged (an entry the change keeps reads damaged; its path), TooLarge,
    // PastTwoGiB, SourceFailed, JournalFailed, WriteFailed, RollbackFailed,
    // NotConfirmed.
    void commit();

    const Stats& stats() const { return stats_; }

    // Writes the archive's tree anew, front to back through `out`, laid out as
    // ArchiveWriter lays out a tree (every entry's blocks contiguous in the order a reader
    // visits them, no unused blocks, spare room in the tables), each file's stored bytes
    // copied as they are: no recompression. `out` returns false when it cannot take the
    // bytes. Only for an editor without changes. Throws EditError: WriteFailed (out
    // refused), CannotRead, Damaged (an entry is cut short or of a type no reader knows;
    // its path), BadName (a record
    // ArchiveWriter cannot write: an empty or duplicate name in a directory), TooLarge.
    void write_compacted(const std::function<bool(const std::uint8_t*, std::size_t)>& out);

private:
    struct Model;
    std::unique_ptr<Model> model_;
    Stats stats_;
};

}  // namespace vfs

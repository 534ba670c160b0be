// Opening an archive by path, to read it or to change it in place, with the promises the
// library keeps whoever calls it:
//   - readers share the archive and a writer has it alone (a shared or an exclusive lock
//     held for the whole life of what is returned), so no reader ever reads a tree that
//     changes under it, and each side is refused as busy rather than made to wait;
//   - a change an earlier run left unfinished is put back, under the exclusive lock,
//     before anything is read or changed: a reader gets exactly the old or exactly the
//     new tree, or is refused when it may not write the archive to put it back;
//   - only the archive's own journal is ever applied or removed (see RollbackJournal):
//     anything else at its place is left alone, which readers are told and writers
//     refuse.
// The host (files, locks, folders) comes through ArchiveHost, so that the same rules hold
// on every system and tests may give a host of their own.
//
// Failures are results, never exceptions (except std::bad_alloc). Thread rule: one call
// at a time per ArchiveHost; what is returned belongs to the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "byte_source.h"
#include "random_access_file.h"

namespace vfs {

// What the library needs of the host to open archives by path.
class ArchiveHost {
public:
    virtual ~ArchiveHost() = default;
    // The archive at `path` for reading, under the shared lock until the source goes.
    // Nothing when it cannot be opened: `why` says why in the host's words.
    virtual std::unique_ptr<ByteSource> open_shared(const std::string& path, std::string& why) = 0;
    // Which file a source from open_shared reads; nothing when it cannot be told.
    virtual std::optional<FileIdentity> identity(const ByteSource& source) = 0;
    // The archive at `path` for changing in place, under the exclusive lock until the
    // file goes. Nothing when it cannot be opened, with `busy` set when another holds
    // a lock on it.
    virtual std::unique_ptr<RandomAccessFile> open_exclusive(const std::string& path, bool& busy) = 0;
    // The place of the archive's journal.
    virtual std::unique_ptr<JournalFolder> journal_beside(const std::string& path) = 0;
};

enum class AccessFailure {
    None,
    CannotOpen,        // the archive cannot be opened for reading (see `why`)
    Busy,              // another run holds the lock this one needs
    CannotOpenToWrite, // the archive cannot be opened for writing (by a reader: to put back
                       // a change left unfinished)
    CannotPutBack,     // a change left unfinished cannot be put back: the archive cannot be
                       // written
    JournalDamaged,    // this archive's finished journal does not check out; left as it is
    ForeignJournal,    // (writers) something not this archive's journal is at its place
};

// An archive opened for reading, settled.
struct SharedArchive {
    std::unique_ptr<ByteSource> source;  // nothing on failure
    AccessFailure failure = AccessFailure::None;
    std::string why;                     // CannotOpen: the host's reason
    bool journal_left_alone = false;     // something not its journal is beside it
};
SharedArchive open_to_read(ArchiveHost& host, const std::string& path);

// An archive opened for changing in place, settled, with its journal's place.
struct ExclusiveArchive {
    std::unique_ptr<RandomAccessFile> file;  // nothing on failure
    std::unique_ptr<JournalFolder> journal;
    AccessFailure failure = AccessFailure::None;
};
ExclusiveArchive open_to_change(ArchiveHost& host, const std::string& path);

}  // namespace vfs

// Opening an archive by path, to read it or to change it in place, with the promises the
// library keeps whoever calls it:
//   - readers share the archive and a writer has it alone (a shared or an exclusive lock
//     held for the whole life of what is returned), so no reader ever reads a tree that
//     changes under it, and each side is refused as busy rather than made to wait;
//   - a change an earlier run left unfinished is put back, under the exclusive lock,
//     before anything is read or changed: a reader gets exactly the old or exactly the
//     new tree, or is refused when it may not write the archive to put it back;
//   - a writer removes, once it holds the lock, what a killed run left beside the
//     archive (remove_leftovers);
//   - only the archive's own journal is ever applied or removed (see RollbackJournal):
//     anything else at its place is left alone, which readers are told and writers
//     refuse.
// The host (files, locks, folders) comes through its Disk, so that the same rules hold
// on every system and tests may give a host of their own.
//
// Failures are results, never exceptions (except std::bad_alloc). Thread rule: one call
// at a time per Disk; what is returned belongs to the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "byte_source.h"
#include "random_access_file.h"

namespace vfs {

// What the library needs of the host to open archives by path: its Disk (disk.h).
using ArchiveHost = Disk;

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
    std::unique_ptr<File> file;  // nothing on failure
    std::unique_ptr<JournalFolder> journal;
    AccessFailure failure = AccessFailure::None;
};
ExclusiveArchive open_to_change(ArchiveHost& host, const std::string& path);

}  // namespace vfs

// JournalFolder: with the disk's File (disk.h), what code that changes an archive in
// place needs from the disk, and nothing more. A JournalFolder is the one place beside
// an archive where its rollback journal lives, which every disk can give through
// journal_folder_on().
//
// Thread rule: the editor and the journal call one file, and the folder, from one thread
// at a time; implementations need not be safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "disk.h"

namespace vfs {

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
    virtual std::unique_ptr<File> create() = 0;
    // The existing journal, for reading, when find() says File and it is still a regular
    // file; nothing otherwise.
    virtual std::unique_ptr<File> open() = 0;
    // Removes the journal; true also when there was none.
    virtual bool remove() = 0;
    // Makes the creation or removal of the journal durable.
    virtual bool flush_folder() = 0;
};

// The journal's place at `journal_path` on `disk`, as the rule above tells it: a regular
// file with one name, not a link, owned by `archive_owner` or by the disk's user where
// the disk keeps owners, may be the journal; anything else is Foreign.
std::unique_ptr<JournalFolder> journal_folder_on(Disk& disk, const std::string& journal_path,
                                                 std::optional<std::uint64_t> archive_owner);

}  // namespace vfs

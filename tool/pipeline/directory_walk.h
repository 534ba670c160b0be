// DirectoryWalk: the tool's main loop. It goes through the archive's directories depth
// first in stored order and tells a WalkVisitor what it meets: each record's progress,
// each directory to create, each file to handle. It decides everything that depends on
// the archive alone and nothing about what happens to an entry, so the same walk serves
// every mode, and can run ahead of the side effects on a thread of its own.
//
// The walk itself, with the bounds that make it end on a damaged archive, is the
// library's (vfs::walk_tree): each record is found again as a lookup of its path finds
// it, names that are not plain names are refused, and neither a directory that leads
// back to its ancestors nor shared data can make the walk go on without end. This
// class adds the selection, directories created only when something below them is
// selected, and the tool's own failures for what the library reports as DataError.
//
// Paths are the names from the root down joined with '/', which every host accepts.
// What a particular host cannot store is the caller's to say: the walk is handed that
// rule, and asks nothing of the disk itself.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/selection.h"
#include "tree_walk.h"
#include "vfs_archive.h"

namespace morvask {

// Whether an entry of this name can be stored as it stands, beyond the names the walk
// refuses everywhere ("", ".", "..", names with a separator).
using NameRule = vfs::NameRule;
inline bool accept_every_name(std::string_view) { return true; }

// What the walk meets, in the walk's order. Each call either completes or throws. A
// Failure or damaged data thrown while an entry is handled goes to failed() with the
// entry's path, and the walk goes on with the next entry (a damaged listing loses what
// lies below it); anything else thrown, from failed() too, ends the walk.
class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    virtual void progress(std::string_view name) = 0;
    // The directory `path`, to be created before anything below it. `implied`: it is
    // not selected itself, but holds something that is.
    virtual void directory(const vfs::DirEntry& record, const std::string& path, bool implied) = 0;
    // The file record `record` at `path`, whose lookup found `target` (nothing, or the
    // first record of its name).
    virtual void file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                      const std::string& path) = 0;
    // A failure of the entry at `path`. Throws to end the walk.
    virtual void failed(const std::string& path, std::exception_ptr failure) = 0;
};

class DirectoryWalk : private vfs::TreeVisitor {
public:
    // `selection` chooses the entries (everything when null); `accepts_name` says which
    // names the place the entries go to can hold (the others are InvalidEntryName).
    DirectoryWalk(const vfs::VfsArchive& archive, WalkVisitor& visitor, Selection* selection = nullptr,
                  NameRule accepts_name = accept_every_name);

    // Walks the whole archive. Failures of entries go to the visitor: the walk's own
    // (InvalidEntryName, PathTooLong, FailedToOpenDirectory, DamagedDirectoryTree,
    // UnknownType), damaged listings, and what the visitor throws. Throws a fatal
    // Failure (DamagedDirectoryTree: more records than the file could hold) and
    // whatever the visitor throws from failed().
    void extract_archive();

    // Files handed to the visitor so far.
    std::uint64_t files_extracted() const { return files_extracted_; }

private:
    bool include(const vfs::DirEntry& record, const std::string& path) override;
    void enter_directory(const vfs::DirEntry& record, const std::string& path) override;
    void leave_directory(const vfs::DirEntry& record, const std::string& path) override;
    void file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
              const std::string& path) override;
    void failed(const std::string& path, std::exception_ptr failure) override;
    void emit_pending_directories();

    const vfs::VfsArchive& archive_;
    WalkVisitor& visitor_;
    Selection* selection_;
    NameRule accepts_name_;
    std::uint64_t files_extracted_ = 0;
    // Whether each directory on the current path is selected itself, the root first.
    std::vector<bool> selected_;
    // Whether the record include() took last is selected itself.
    bool record_selected_ = false;
    // Directories entered only because something below them may be selected: each is
    // created when the first selected entry below it is met.
    std::vector<std::pair<vfs::DirEntry, std::string>> pending_directories_;
};

}  // namespace morvask

// DirectoryWalk: the tool's main loop. It goes through the archive's directories depth
// first in stored order and tells a WalkVisitor what it meets: each record's progress,
// each directory to create, each file to handle. It decides everything that depends on
// the archive alone and nothing about what happens to an entry, so the same walk serves
// every mode, and can run ahead of the side effects on a thread of its own.
//
// Each record is found again the way a lookup of its path from the root would find it:
// the first record of its name in its directory (see NameIndex), so when a directory
// holds two records of one name, the later one is processed with the earlier one's
// entry.
//
// A damaged archive cannot make the walk write outside the current directory, recurse
// without end or multiply its work: names that are not plain names are refused, a
// directory whose data is one of its own ancestors' is refused, the walk stops when the
// listings yield more records than the archive file could hold, and file entries may
// read data that earlier ones read only up to the archive's own length (ReplayBudget).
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

#include "pipeline/replay_budget.h"
#include "resource_dir.h"
#include "pipeline/selection.h"
#include "vfs_archive.h"

namespace morvask {

// Whether an entry of this name can be stored as it stands, beyond the names the walk
// refuses everywhere ("", ".", "..", names with a separator).
using NameRule = bool (*)(std::string_view name);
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

class DirectoryWalk {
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
    void extract_tree(vfs::ResourceDir& directory, const std::string& parent, std::size_t depth, bool selected);
    void take_record(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                     const std::string& path, std::size_t depth, bool selected);
    void enter_directory(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                         const std::string& path, std::size_t depth, bool selected);
    void descend(const std::optional<vfs::DirEntry>& target, const std::string& path, std::size_t depth,
                 bool selected);
    void drop_pending(const std::string& path);
    void report(const std::string& path);
    void count_listed_record();
    void emit_pending_directories();
    bool is_open_ancestor(const vfs::DirEntry& directory) const;
    bool is_refused_name(const vfs::DirEntry& record) const;

    const vfs::VfsArchive& archive_;
    WalkVisitor& visitor_;
    Selection* selection_;
    NameRule accepts_name_;
    ReplayBudget replay_budget_;
    std::uint64_t files_extracted_ = 0;
    std::uint64_t records_listed_ = 0;
    std::uint64_t record_limit_;
    // The data (first_block, size) of each directory on the current path.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> open_directories_;
    // Directories entered only because something below them may be selected: each is
    // created when the first selected entry below it is met.
    std::vector<std::pair<vfs::DirEntry, std::string>> pending_directories_;
};

}  // namespace morvask

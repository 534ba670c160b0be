// walk_tree: goes through an archive's whole tree, depth first in stored order, and tells
// a TreeVisitor what it meets. It is the library's way through a tree: a walk ends, and
// soon, whatever the archive holds.
//
// Each record is found again as a lookup of its path from the root finds it (the first
// record of its name in its directory, see NameIndex): a directory is listed from the
// data that lookup finds, and a file is handed over with that data's record as its
// target. So what the walk shows is what find_entry and open_file give for each path,
// also when a directory holds two records of one name.
//
// Paths are the names from the root down joined with '/'.
//
// A damaged archive can neither make the walk go on without end nor let it hand over
// a path that leaves the tree. Each of these ends the handling of one entry with a
// DataError (code in brackets):
//   - a name that is not a plain name: "", ".", "..", a '/' or '\\' in it, or one the
//     caller's NameRule refuses (BadEntryName); an empty file name is handed over, as
//     its lookup finds nothing;
//   - a path longer than MAX_PATH_LENGTH, which no lookup follows (PathTooLong);
//   - a directory record whose path finds no directory (NotADirectory);
//   - a record of any other type (UnknownType);
//   - a directory whose data (first block and size) is that of a directory open above
//     it, or one deeper than MAX_PATH_COMPONENTS, whose path names a directory above it
//     since lookups use no more components (DirectoryLoop);
//   - a file whose data, shared with files handed over before, would bring the bytes
//     read more than once above the archive file's length (DataReplayed). Archives
//     whose files share nothing never meet this, and one copy of everything passes.
// And the whole walk ends with DataError(TooManyRecords) when the listings yield more
// records than the archive file could hold (every record takes 88 bytes of it): a
// tree that shares its directories can otherwise multiply its paths without a loop.
//
// Thread rule: a walk runs on the calling thread and calls the visitor there; walks of
// one archive may run on several threads at once (VfsArchive's rule).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vfs_records.h"

namespace vfs {

class VfsArchive;

// Whether the caller can hold an entry of this name, beyond the names the walk refuses
// everywhere.
using NameRule = bool (*)(std::string_view name);

// What the walk meets, in its order. The default members take everything and stop at
// the first failure.
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;

    // Every record listed, before anything else is done with it: false leaves it (a
    // directory is then not entered). What this throws fails the directory being listed
    // (at the root it ends the walk).
    virtual bool include(const DirEntry& /*record*/, const std::string& /*path*/) { return true; }

    // The directory record `record` at `path`, before its data is checked and listed.
    // Each call that returns is followed by one leave_directory() with the same
    // arguments, after the listing, or before failed() when the directory cannot be
    // listed at all.
    virtual void enter_directory(const DirEntry& record, const std::string& path) = 0;
    virtual void leave_directory(const DirEntry& /*record*/, const std::string& /*path*/) {}

    // The file record `record` (ENTRY_FILE or ENTRY_COMPRESSED) at `path`, whose lookup
    // found `target`: nothing, or the first record of its name, of any type.
    virtual void file(const DirEntry& record, const std::optional<DirEntry>& target, const std::string& path) = 0;

    // The failure of the entry at `path`: the walk's own DataError, one from a listing
    // (the rest of that listing is lost, `path` is the directory's), or anything thrown
    // from enter_directory() or file(). Return to go on with the next entry; throw
    // (the default rethrows `failure`) to end the walk with that exception.
    virtual void failed(const std::string& /*path*/, std::exception_ptr failure) { std::rethrow_exception(failure); }
};

// Walks the whole tree of `archive`. `accepts_name`, when given, says which names the
// caller can hold; the others fail as BadEntryName. Throws DataError(TooManyRecords),
// what failed() throws, and what include() throws at the root.
void walk_tree(const VfsArchive& archive, TreeVisitor& visitor, NameRule accepts_name = nullptr);

}  // namespace vfs

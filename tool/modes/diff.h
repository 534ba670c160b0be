// Diff: what differs between an archive and another archive or a folder, as a game
// patch changed it.
//
// One line per difference on `out`, in path order (names compared byte by byte, a
// folder's entries right after it): "+ PATH" only in the second, "- PATH" only in the
// first, "M PATH" a file whose content differs, "T PATH" a file on one side and a
// directory on the other. Directories end in '/'. Contents are compared byte for byte
// as extraction would write them (inflated), each side read once, forward, until they
// part; chunks at the same place whose stored bytes are the same are the same without
// inflating either.
//
// Each failure (an entry that cannot be read, a folder that cannot be listed, an archive
// that cannot be opened) is one line "morvask: SIDE: PATH: message" on `errors`.
//
// Returns the exit status, as diff's: 0 no difference, 1 differences, 2 trouble.
#pragma once

#include <string>

#include "pipeline/selection.h"
#include "report/console.h"
#include "vfs_archive.h"

namespace morvask {

// Whether the contents of the file entries `a` of `first` and `b` of `second` differ, as
// --diff compares them: each one's stored data read at most once. Throws vfs::DataError
// where the data that had to be read is damaged.
bool entry_contents_differ(const vfs::VfsArchive& first, const vfs::DirEntry& a, const vfs::VfsArchive& second,
                           const vfs::DirEntry& b);

// With `selection`, both sides are narrowed as -l narrows a listing: only the entries it
// selects (a directory with everything below it) and its filters leave are compared; a
// PATH that selects nothing on either side is trouble.
int diff_archive(const std::string& first, const std::string& second, Console& out, Console& errors,
                 Selection* selection = nullptr);

}  // namespace morvask

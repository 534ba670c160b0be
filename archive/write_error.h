// WriteError: a tree that cannot be written as an archive, which entry is to blame, and
// why, as a code. The library carries no text of any program's: the caller decides how
// each code is shown. A WriteError is never changed once made: it may be copied,
// rethrown and read on any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vfs {

// Why a tree (or one name of it) cannot be written, in the order the writer checks.
enum class WriteFailure {
    EmptyName,         // a name of no bytes
    NameTooLong,       // a name longer than 63 bytes: the 64-byte field keeps a 0 at the end
    NameHasBackslash,  // readers split paths at '\'
    NameHasSlash,      // ... and at '/'
    NameHasZeroByte,   // the name would end early
    NameIsDot,         // "." or ".."
    NameUsedTwice,     // two entries of one folder with the same name
    PathTooLong,       // a path over 1023 bytes: readers do not follow it
    TooDeep,           // a path of more than 40 names: readers do not follow it
    EntryTooLarge,     // data reaching 2 GiB: sizes are signed 32-bit values
    TooManyBlocks,     // the archive would need more than 4294967295 blocks
    PastTwoGiB,        // blocks would start 2 GiB or more into the file (32-bit readers
                       // cannot reach them); see ArchiveWriter::Options::allow_large
};

class WriteError : public std::runtime_error {
public:
    WriteError(std::uint64_t entry_id, std::string entry_path, WriteFailure failure)
        : std::runtime_error("tree cannot be written as an archive"),
          entry_id_(entry_id),
          entry_path_(std::move(entry_path)),
          failure_(failure) {}

    // The TreeEntry::id of the entry at fault.
    std::uint64_t entry_id() const { return entry_id_; }
    // Its path in the archive: names from the root down, joined with '/'.
    const std::string& entry_path() const { return entry_path_; }
    WriteFailure failure() const { return failure_; }

private:
    std::uint64_t entry_id_;
    std::string entry_path_;
    WriteFailure failure_;
};

}  // namespace vfs

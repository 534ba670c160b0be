// The two tiers of failure the archive library reports, each as a code. The library
// never prints or exits and carries no text of any program's: the caller decides how
// each code is shown. The errors are values that are never changed once made: they may be
// copied, rethrown and read on any thread.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace vfs {

// Why a file cannot be opened as an archive, in the order open_archive checks.
enum class OpenFailure {
    CannotOpen,             // no source: the file could not be opened
    ShortHeader,            // fewer than 308 bytes
    WrongVersion,           // version other than 1.0
    UnsupportedNameLength,  // name_length other than 64
    UnsupportedWindowSize,  // window_size other than 50000
    ShortFat,               // the file cannot hold fat_count records
    ShortRootTable,         // the file cannot hold root_count records
};

// Why an opened archive's data cannot be read where an entry needs it.
enum class DataFailure {
    BrokenChain,    // a chain leaves the block table or the data area, or the source
                    // cannot supply bytes of it
    ZeroBlockSize,  // block_size 0: no data can be located
    TooManyBlocks,  // an entry needs more blocks than the archive holds
    // The chunk sequence of a compressed entry is broken (ChunkReader).
    ShortLengthField,  // fewer than 4 bytes of the entry are left where a length field
                       // begins; DataError::data_position / data_size say where
    ChunkPastEnd,      // a chunk's length runs past the end of the entry's data
    // zlib's verdict on one chunk (ChunkInflater), one code per verdict.
    InflateBufError,      // the chunk inflates to more than its window, or is cut short
    InflateMemError,      // zlib ran out of memory
    InflateDataError,     // damaged deflate data or a wrong Adler-32 check value
    InflateUnknownError,  // any other verdict, for instance a preset dictionary asked for
    // A chunk index handed to FileContent does not describe the entry's data.
    StaleChunkIndex,
    // The tree a walk goes through (walk_tree) is damaged at an entry.
    BadEntryName,       // not a plain name: ".", "..", a separator in it, an empty name for
                        // a directory, or a name the walk's caller cannot hold
    PathTooLong,        // the entry's path is longer than MAX_PATH_LENGTH
    NotADirectory,      // a directory record whose path finds no directory
    UnknownType,        // a record of a type other than file, compressed file, directory
    DirectoryLoop,      // a directory whose data is one of its open ancestors', or one
                        // deeper than MAX_PATH_COMPONENTS
    DataReplayed,       // file entries would read shared data more than the archive's
                        // length over again
    TooManyRecords,     // the listings yield more records than the archive file could
                        // hold; ends the whole walk
};

// The file cannot be opened as an archive at all. Raised only by open_archive.
class OpenError : public std::runtime_error {
public:
    explicit OpenError(OpenFailure failure) : std::runtime_error("archive cannot be opened"), failure_(failure) {}
    OpenFailure failure() const { return failure_; }

private:
    OpenFailure failure_;
};

// An opened archive turned out to be damaged where an entry's data was needed. For
// ShortLengthField it also says where: `data_position` bytes of the entry's stored data
// came before the broken length field, of `data_size` in all; both are 0 otherwise.
class DataError : public std::runtime_error {
public:
    explicit DataError(DataFailure failure = DataFailure::BrokenChain, std::uint64_t data_position = 0,
                       std::uint64_t data_size = 0)
        : std::runtime_error("archive data is damaged"), failure_(failure), data_position_(data_position),
          data_size_(data_size) {}
    DataFailure failure() const { return failure_; }
    std::uint64_t data_position() const { return data_position_; }
    std::uint64_t data_size() const { return data_size_; }

private:
    DataFailure failure_;
    std::uint64_t data_position_;
    std::uint64_t data_size_;
};

}  // namespace vfs

// The two tiers of failure the archive library reports, each as a code. The library
// never prints or exits and carries no text of any program's: the caller decides how
// each code is shown.
#pragma once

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
    BrokenChain,    // a chain leaves the block table or the data area
    PastEndOfFile,  // bytes of a block lie past the end of the archive file
    ZeroBlockSize,  // block_size 0: no data can be located
    TooManyBlocks,  // an entry needs more blocks than the archive holds
};

// The file cannot be opened as an archive at all. Raised only by open_archive.
class OpenError : public std::runtime_error {
public:
    explicit OpenError(OpenFailure failure) : std::runtime_error("archive cannot be opened"), failure_(failure) {}
    OpenFailure failure() const { return failure_; }

private:
    OpenFailure failure_;
};

// An opened archive turned out to be damaged where an entry's data was needed.
class DataError : public std::runtime_error {
public:
    explicit DataError(DataFailure failure = DataFailure::BrokenChain)
        : std::runtime_error("archive data is damaged"), failure_(failure) {}
    DataFailure failure() const { return failure_; }

private:
    DataFailure failure_;
};

}  // namespace vfs

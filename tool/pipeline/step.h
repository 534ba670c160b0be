// Step: one side effect of the pipeline, made on the walk's side (StepProducer) and
// carried out in walk order by the StepCommitter. Steps of one entry share its number,
// so that the committer can tell which failure belongs to which entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "vfs_archive.h"

namespace morvask {

struct Step {
    enum class Kind {
        Progress,     // the progress of the record `text`
        Directory,    // the directory `text` (`record`)
        Parent,       // the directory `text`, above selected entries
        Listed,       // the file `text` (`record`, whose lookup found `entry`), when no data is read
        StoredFile,   // write the stored file `text` whose lookup found `entry`
        StoredSlot,   // the same, its data read into pool slot `slot`
        BeginChunks,  // the compressed file `text` (`entry`), whose chunks follow
        Chunk,        // the inflated chunk of pool slot `slot`
        EndChunks,    // the compressed file is complete
        Failed,       // the entry `text` failed with `failure`
    };

    Kind kind = Kind::Progress;
    std::uint64_t entry_number = 0;  // the walk's number of the entry the step belongs to
    std::string text;
    vfs::DirEntry record{};
    std::optional<vfs::DirEntry> entry;
    std::size_t slot = 0;
    std::exception_ptr failure;
};

// Thrown on the walk's side when the walk has nothing more to do: the committer has
// stopped, or will stop at the failure just sent.
struct WalkEnded {};

// Whether a lookup found something whose data can be read as a file.
inline bool names_a_file(const std::optional<vfs::DirEntry>& entry) {
    return entry && (entry->type == vfs::ENTRY_FILE || entry->type == vfs::ENTRY_COMPRESSED);
}

}  // namespace morvask

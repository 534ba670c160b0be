// ReplayBudget: bounds how much archive data the file entries may read more than once.
// Part of walk_tree (tree_walk.h), not installed: callers meet it as
// DataFailure::DataReplayed.
//
// Many records may point at the same data, so a small archive could make a walk's
// caller write without end (each record a copy of everything). Every block a file
// entry reads is remembered; bytes read from a block an earlier file entry already read
// are replayed. An entry that would bring the replayed total above the archive file's
// length is refused. An archive whose entries share no data is never refused, whatever
// its size, and modest sharing (one copy of everything) still passes.
//
// Walking an entry's chain costs a dependent memory access per block, which on an
// archive whose blocks lie at random is as slow as the copy itself. So the chains are
// not walked while they cannot meet: one pass over the block table, at the first entry
// with data, finds whether any block has two predecessors. If none has, chains that
// start at distinct blocks without a predecessor are simple and never share a block, so
// such an entry replays nothing and is admitted at once. The first entry that does not
// start that way (its first block has a predecessor or started an earlier entry), or any
// entry of an archive whose chains may meet, turns the budget to walking: the entries
// admitted without a walk are walked then, and every later one as it comes. The answers
// are the same either way.
//
// The blocks read are remembered in a bitmap of pages made on demand, so the memory
// follows the blocks really read, never the 2^32 indices a block number could name. The
// pass keeps two bitmaps of one bit per block the table links (a thirty-second of the
// block table the archive already holds in memory) and the entries admitted without a
// walk, one per distinct first block (no more than the table holds records).
//
// Thread rule: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vfs_archive.h"

namespace vfs {

class ReplayBudget {
public:
    explicit ReplayBudget(const VfsArchive& archive);

    // Records the blocks `entry`'s data reads and returns true, or returns false when the
    // entry would exceed the budget. A chain that breaks stops the count there: reading
    // the entry will report the damage.
    bool admit(const DirEntry& entry);

private:
    static constexpr std::uint32_t PAGE_BITS = 1 << 15;
    using Page = std::array<std::uint64_t, PAGE_BITS / 64>;

    // Finds whether any block has two predecessors; walks from now on if one has.
    void scan_block_table();
    // Whether `entry` starts at a block no chain leads to and no entry started at, so
    // that it shares no block with any entry admitted this way; marks its start if so.
    bool starts_apart(const DirEntry& entry);
    // Walks the entries admitted without a walk, and walks from now on.
    void start_walking();
    // Marks the blocks of the `size` bytes whose chain starts at `first_block`; returns
    // the bytes read from blocks already marked.
    std::uint64_t walk(std::uint32_t first_block, std::uint32_t size);
    // Marks `block` as read; returns whether it was already.
    bool mark(std::uint32_t block);

    const VfsArchive& archive_;
    std::uint64_t limit_;
    std::uint64_t replayed_ = 0;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;

    // Until walking_: the blocks (1 ... linked_) that some block links to, the first
    // blocks of the entries admitted, and those entries.
    bool scanned_ = false;
    bool walking_ = false;
    std::uint32_t linked_ = 0;
    std::vector<std::uint64_t> has_predecessor_;
    std::vector<std::uint64_t> started_;
    struct Admitted {
        std::uint32_t first_block;
        std::uint32_t size;
    };
    std::vector<Admitted> admitted_;
};

}  // namespace vfs

// ReplayBudget: bounds how much archive data the file entries may read more than once.
//
// Many records may point at the same data, so a small archive could make the
// extraction write without end (each record a copy of everything). Every block a file
// entry reads is remembered; bytes read from a block an earlier file entry already read
// are replayed. An entry that would bring the replayed total above the archive file's
// length is refused. An archive whose entries share no data is never refused, whatever
// its size, and modest sharing (one copy of everything) still passes.
//
// The blocks are remembered in a bitmap of pages made on demand, so the memory follows
// the blocks really read, never the 2^32 indices a block number could name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "vfs_archive.h"

namespace morvask {

class ReplayBudget {
public:
    explicit ReplayBudget(const vfs::VfsArchive& archive);

    // Records the blocks `entry`'s data reads and returns true, or returns false when the
    // entry would exceed the budget. A chain that breaks stops the count there: reading
    // the entry will report the damage.
    bool admit(const vfs::DirEntry& entry);

private:
    static constexpr std::uint32_t PAGE_BITS = 1 << 15;
    using Page = std::array<std::uint64_t, PAGE_BITS / 64>;

    // Marks `block` as read; returns whether it was already.
    bool mark(std::uint32_t block);

    const vfs::VfsArchive& archive_;
    std::uint64_t limit_;
    std::uint64_t replayed_ = 0;
    std::unordered_map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

}  // namespace morvask

/*
 * Counts, for each admitted file entry, the bytes its block chain takes from blocks an earlier
 * entry already marked, keeping one bit per block in pages of PAGE_BITS blocks made on first use,
 * and admits entries while that running total stays within the archive file's size.
 */
#include "pipeline/replay_budget.h"

#include <algorithm>

namespace morvask {

ReplayBudget::ReplayBudget(const vfs::VfsArchive& archive) : archive_(archive), limit_(archive.source().size()) {}

bool ReplayBudget::mark(std::uint32_t block) {
    std::unique_ptr<Page>& page = pages_[block / PAGE_BITS];
    if (!page) page = std::make_unique<Page>(Page{});
    const std::uint32_t bit = block % PAGE_BITS;
    std::uint64_t& word = (*page)[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    const bool seen = (word & mask) != 0;
    word |= mask;
    return seen;
}

bool ReplayBudget::admit(const vfs::DirEntry& entry) {
    const std::uint64_t block_size = archive_.block_size();
    if (block_size == 0 || entry.size == 0) return true;
    // Blocks are rounded up, and the last is counted only for the bytes left: 10000 bytes in
    // 4096-byte blocks are 3 blocks, the third taking 1808.
    const std::uint64_t blocks = (std::uint64_t{entry.size} + block_size - 1) / block_size;
    if (!archive_.holds_blocks(blocks)) return true;

    std::uint64_t replayed = 0;
    std::uint32_t block = entry.first_block;
    // Bounded by the entry's block count, which the archive holds.
    for (std::uint64_t k = 0; k < blocks; ++k) {
        if (k > 0) block = archive_.next_block(block);
        if (block == 0 || block > archive_.block_count()) break;
        const std::uint64_t bytes = std::min<std::uint64_t>(block_size, entry.size - k * block_size);
        if (mark(block)) replayed += bytes;
    }
    replayed_ += replayed;
    return replayed_ <= limit_;
}

}  // namespace morvask

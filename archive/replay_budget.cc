#include "replay_budget.h"

#include <algorithm>

namespace vfs {

namespace {

// Sets bit `index` of the words at `bits`; returns whether it was set already.
bool test_and_set(std::uint64_t* bits, std::uint32_t index) {
    std::uint64_t& word = bits[index / 64];
    const std::uint64_t mask = std::uint64_t{1} << (index % 64);
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
}

bool is_set(const std::vector<std::uint64_t>& bits, std::uint32_t index) {
    return (bits[index / 64] & (std::uint64_t{1} << (index % 64))) != 0;
}

}  // namespace

ReplayBudget::ReplayBudget(const VfsArchive& archive) : archive_(archive), limit_(archive.source().size()) {}

void ReplayBudget::scan_block_table() {
    scanned_ = true;
    // A walk reads only blocks 1 ... block_count and follows only the records the block
    // table holds; the bitmaps cover the blocks both bound, so their size follows the
    // table already in memory, not a count from the header.
    linked_ = std::min(archive_.block_count(), archive_.fat_count());
    const std::size_t words = std::size_t{linked_} / 64 + 1;
    has_predecessor_.assign(words, 0);
    started_.assign(words, 0);
    // 64-bit: linked_ may be the largest 32-bit value.
    for (std::uint64_t block = 1; block <= linked_; ++block) {
        const std::uint32_t next = archive_.next_block(static_cast<std::uint32_t>(block));
        if (next == 0 || next > linked_) continue;
        if (test_and_set(has_predecessor_.data(), next)) {
            start_walking();  // two chains meet here
            return;
        }
    }
}

bool ReplayBudget::mark(std::uint32_t block) {
    std::unique_ptr<Page>& page = pages_[block / PAGE_BITS];
    if (!page) page = std::make_unique<Page>(Page{});
    return test_and_set(page->data(), block % PAGE_BITS);
}

std::uint64_t ReplayBudget::walk(std::uint32_t first_block, std::uint32_t size) {
    const std::uint64_t block_size = archive_.block_size();
    const std::uint64_t blocks = (std::uint64_t{size} + block_size - 1) / block_size;
    std::uint64_t replayed = 0;
    std::uint32_t block = first_block;
    // Bounded by the entry's block count, which the archive holds.
    for (std::uint64_t k = 0; k < blocks; ++k) {
        if (k > 0) block = archive_.next_block(block);
        if (block == 0 || block > archive_.block_count()) break;
        const std::uint64_t bytes = std::min<std::uint64_t>(block_size, size - k * block_size);
        if (mark(block)) replayed += bytes;
    }
    return replayed;
}

bool ReplayBudget::starts_apart(const DirEntry& entry) {
    const std::uint32_t first = entry.first_block;
    if (first == 0 || first > linked_ || is_set(has_predecessor_, first)) return false;
    return !test_and_set(started_.data(), first);
}

void ReplayBudget::start_walking() {
    walking_ = true;
    // Chains started apart share no block, so none of these replays anything.
    for (const Admitted& entry : admitted_) walk(entry.first_block, entry.size);
    admitted_ = {};
    has_predecessor_ = {};
    started_ = {};
}

bool ReplayBudget::admit(const DirEntry& entry) {
    const std::uint64_t block_size = archive_.block_size();
    if (block_size == 0 || entry.size == 0) return true;
    const std::uint64_t blocks = (std::uint64_t{entry.size} + block_size - 1) / block_size;
    if (!archive_.holds_blocks(blocks)) return true;

    if (!scanned_) scan_block_table();
    if (!walking_) {
        if (starts_apart(entry)) {
            admitted_.push_back({entry.first_block, entry.size});
            return true;
        }
        start_walking();
    }
    replayed_ += walk(entry.first_block, entry.size);
    return replayed_ <= limit_;
}

}  // namespace vfs

#include "resource_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "archive_error.h"
#include "vfs_archive.h"

namespace vfs {

namespace {
// Runs fetched ahead at most: bounds the bookkeeping for tiny block sizes.
constexpr std::size_t MAX_RUNS = 4096;
}  // namespace

ResourceFile::ResourceFile(const VfsArchive& archive, const DirEntry& entry)
    : archive_(archive), entry_(entry), cursor_block_(entry.first_block) {}

void ResourceFile::seek_cursor() {
    const std::uint32_t target = located_ / archive_.block_size();
    // Bounded: target is at most size / block_size, and the cursor only moves forward.
    while (cursor_ordinal_ < target) {
        cursor_block_ = archive_.next_block(cursor_block_);
        if (cursor_block_ == 0) throw DataError();
        ++cursor_ordinal_;
    }
}

ResourceFile::Extent ResourceFile::locate(std::uint32_t max) {
    if (located_ >= entry_.size || max == 0) return {0, 0};
    const std::uint32_t block_size = archive_.block_size();
    if (!blocks_checked_) {
        if (block_size == 0) throw DataError(DataFailure::ZeroBlockSize);
        const std::uint64_t needed = (std::uint64_t{entry_.size} + block_size - 1) / block_size;
        if (!archive_.holds_blocks(needed)) throw DataError(DataFailure::TooManyBlocks);
        blocks_checked_ = true;
    }
    seek_cursor();

    // A block is usable only if all the bytes the entry needs from it are in the file,
    // however few of them are asked for now: damage is met at the same block whatever
    // the size of the reads.
    const std::uint32_t offset_in_block = located_ % block_size;
    const std::uint64_t wanted = std::min<std::uint64_t>(max, entry_.size - located_);
    const std::uint64_t needed = std::min<std::uint64_t>(block_size - offset_in_block, entry_.size - located_);
    std::uint64_t length = std::min(wanted, needed);
    const auto block_start = archive_.block_bytes(cursor_block_, offset_in_block + needed);
    if (!block_start) throw DataError();

    // Extend the run over the chain's following blocks while they are also the next
    // blocks of the file; stop quietly before one that cannot be used.
    while (length < wanted) {
        const std::uint32_t next = archive_.next_block(cursor_block_);
        if (next == 0 || next != cursor_block_ + 1) break;
        const std::uint64_t more = std::min<std::uint64_t>(wanted - length, block_size);
        const std::uint64_t next_needed = std::min<std::uint64_t>(entry_.size - located_ - length, block_size);
        if (!archive_.block_bytes(next, next_needed)) break;
        cursor_block_ = next;
        ++cursor_ordinal_;
        length += more;
    }
    located_ += static_cast<std::uint32_t>(length);
    return {*block_start + offset_in_block, static_cast<std::uint32_t>(length)};
}

ResourceFile::Extent ResourceFile::next_extent(std::uint32_t max) {
    if (front_ < runs_.size()) {
        if (max == 0) return {0, 0};
        const Run& run = runs_[front_];
        const std::uint32_t length = std::min(max, run.length - taken_);
        const Extent extent{run.offset + taken_, length};
        taken_ += length;
        position_ += length;
        if (taken_ == run.length) {
            ++front_;
            taken_ = 0;
        }
        return extent;
    }
    if (held_failure_) std::rethrow_exception(held_failure_);
    const Extent extent = locate(max);
    position_ = located_;
    return extent;
}

std::uint32_t ResourceFile::next_extents(std::uint32_t length, std::vector<Extent>& runs) {
    std::uint32_t located = 0;
    while (located < length) {
        const Extent extent = next_extent(length - located);
        if (extent.length == 0) break;
        runs.push_back(extent);
        located += extent.length;
    }
    return located;
}

void ResourceFile::fill_window() {
    runs_.clear();
    front_ = 0;
    taken_ = 0;
    if (held_failure_ || located_ >= entry_.size) return;
    if (!window_) {
        // Not value-initialised: every byte is read before it is used.
        window_size_ = std::min<std::size_t>(READ_AHEAD, entry_.size - located_);
        window_.reset(new std::uint8_t[window_size_]);
        const std::uint32_t block_size = archive_.block_size();
        const std::size_t most_runs = block_size == 0 ? 1 : window_size_ / block_size + 2;
        runs_.reserve(std::min(MAX_RUNS, most_runs));
        order_.reserve(runs_.capacity());
    }

    // Walk the chain for the next bytes, one run of consecutive blocks at a time.
    std::size_t located = 0;
    try {
        while (located < window_size_ && runs_.size() < MAX_RUNS) {
            const Extent extent = locate(static_cast<std::uint32_t>(window_size_ - located));
            if (extent.length == 0) break;
            runs_.push_back({extent.offset, extent.length, 0});
            located += extent.length;
        }
    } catch (const DataError&) {
        held_failure_ = std::current_exception();
    }
    archive_.note_runs(runs_.size(), located);

    // Read them in file order, one read for runs that touch in the file.
    order_.resize(runs_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    const bool sorted = std::is_sorted(runs_.begin(), runs_.end(),
                                       [](const Run& a, const Run& b) { return a.offset < b.offset; });
    if (!sorted) {
        std::sort(order_.begin(), order_.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return runs_[a].offset < runs_[b].offset; });
    }
    std::uint32_t at = 0;
    for (const std::uint32_t index : order_) {
        runs_[index].at = at;
        at += runs_[index].length;
    }
    bool complete = true;
    for (std::size_t i = 0; i < order_.size();) {
        const Run& first = runs_[order_[i]];
        std::uint64_t end = first.offset + first.length;
        std::size_t j = i + 1;
        while (j < order_.size() && runs_[order_[j]].offset == end) end += runs_[order_[j++]].length;
        const auto bytes = static_cast<std::size_t>(end - first.offset);
        if (archive_.source().read_at(first.offset, window_.get() + first.at, bytes) != bytes) complete = false;
        i = j;
    }
    if (!complete) keep_what_arrived();
}

// A read came back short: the source failed somewhere in it. Each run is read again on
// its own, and the data ends at the first byte, in the data's order, that the source
// cannot supply: the bytes before it are delivered, and the failure is held back until
// it is reached, as when the runs are read one by one.
void ResourceFile::keep_what_arrived() {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        Run& run = runs_[i];
        const std::size_t got = archive_.source().read_at(run.offset, window_.get() + run.at, run.length);
        if (got < run.length) {
            run.length = static_cast<std::uint32_t>(got);
            runs_.resize(got > 0 ? i + 1 : i);
            held_failure_ = std::make_exception_ptr(DataError());
            return;
        }
    }
}

std::size_t ResourceFile::read(void* dest, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(dest);
    std::size_t total = 0;
    while (total < count) {
        if (front_ >= runs_.size()) {
            fill_window();
            if (runs_.empty()) {
                if (held_failure_) std::rethrow_exception(held_failure_);
                break;
            }
        }
        const Run& run = runs_[front_];
        const std::size_t length = std::min<std::size_t>(count - total, run.length - taken_);
        std::memcpy(out + total, window_.get() + run.at + taken_, length);
        total += length;
        taken_ += static_cast<std::uint32_t>(length);
        position_ += static_cast<std::uint32_t>(length);
        if (taken_ == run.length) {
            ++front_;
            taken_ = 0;
        }
    }
    return total;
}

}  // namespace vfs

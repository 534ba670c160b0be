/*
 * Opens an archive from a byte source and answers block-level questions. open_archive loads and
 * checks the tables before the new archive takes ownership of the source. read_block and
 * chain_block turn block numbers into file bytes and chain steps. note_runs asks the source, at
 * most once per archive, to prefetch the data area when reads look fragmented.
 */
#include "vfs_archive.h"

#include <algorithm>
#include <cstring>

namespace vfs {

std::unique_ptr<VfsArchive> open_archive(std::unique_ptr<ByteSource> source) {
    if (!source) throw OpenError(OpenFailure::CannotOpen);
    VfsTables tables = VfsTables::load(*source);
    return std::unique_ptr<VfsArchive>(new VfsArchive(std::move(tables), std::move(source)));
}

VfsArchive::VfsArchive(VfsTables tables, std::unique_ptr<ByteSource> source)
    : tables_(std::move(tables)), source_(std::move(source)) {}

VfsArchive::~VfsArchive() { close(); }

void VfsArchive::close() {
    tables_.release();
    source_.reset();
}

bool VfsArchive::read_block(std::uint32_t index, std::uint8_t* buffer) const {
    const std::uint32_t size = block_size();
    if (index < 1 || index > block_count()) return false;
    const auto start = block_bytes(index, 0);
    const std::size_t got = start ? source_->read_at(*start, buffer, size) : 0;
    // A short read past the end of the file leaves the rest of the block as zeros; when
    // block_bytes gives no offset, got is 0 and the whole buffer is zeroed.
    std::memset(buffer + got, 0, size - got);
    return true;
}

void VfsArchive::note_runs(std::size_t runs, std::uint64_t bytes) const {
    constexpr std::size_t FEW_RUNS = 4;  // below this, a few jumps say little
    if (runs < FEW_RUNS || prefetched_.load(std::memory_order_relaxed)) return;
    // With 4 runs and 4096-byte blocks, only fewer than 32768 bytes (under two blocks a run on
    // average) counts as fragmented.
    if (bytes >= std::uint64_t{runs} * 2 * block_size()) return;
    // exchange lets only one of several racing threads start the prefetch.
    if (prefetched_.exchange(true)) return;
    const std::uint64_t file_size = source_->size();
    if (file_size > data_offset()) source_->prefetch(data_offset(), file_size - data_offset());
}

std::uint32_t VfsArchive::chain_block(std::uint32_t first, std::uint32_t steps) const {
    std::uint32_t block = first;
    for (std::uint32_t i = 0; i < steps; ++i) {
        block = next_block(block);
        // next_block gives 0 when the chain leaves the block table, so a short chain fails here
        // rather than wrapping.
        if (block == 0) throw DataError();
    }
    return block;
}

}  // namespace vfs

/*
 * Loads an archive's header, block table and root table from a ByteSource, and checks each table's
 * size against the file's length before reserving space for it. It then answers where a block's
 * bytes lie and how much of an entry's chain can be read. load sets file_size_, data_offset_,
 * available_blocks_ and next_blocks_, which block_bytes, holds_blocks and chain_of read
 * afterwards. Tables are read in bounded pieces through read_records. split_path_names separately
 * cuts a path into names at either kind of slash.
 */
#include "vfs_tables.h"

#include <algorithm>

#include "archive_error.h"

namespace vfs {

namespace {

// Tables are read through a bounded scratch piece, so loading them never needs a second
// copy of a table in its raw form.
constexpr std::size_t TABLE_PIECE_RECORDS = 8192;

// Reads `count` records of `record_size` bytes at `offset` and hands each to `take`.
// Returns false if the source cannot supply them all.
template <typename Take>
bool read_records(const ByteSource& source, std::uint64_t offset, std::uint64_t count,
                  std::size_t record_size, Take take) {
    // The buffer is sized once for the largest piece and reused. For 20000 records it holds 8192
    // records and the pieces are 8192, 8192 and 3616. A count of 0 gives an empty buffer and no
    // read.
    std::vector<std::uint8_t> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, TABLE_PIECE_RECORDS)) * record_size);
    while (count > 0) {
        const auto records = static_cast<std::size_t>(std::min<std::uint64_t>(count, TABLE_PIECE_RECORDS));
        const std::size_t bytes = records * record_size;
        // One short piece fails the whole table, and the caller turns that into its OpenError.
        if (source.read_at(offset, piece.data(), bytes) != bytes) return false;
        for (std::size_t i = 0; i < records; ++i) take(piece.data() + i * record_size);
        offset += bytes;
        count -= records;
    }
    return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The table sizes come from the header, so each is compared with what the file can hold
// before anything is allocated: a count the file cannot hold fails like a short read.
VfsTables VfsTables::load(const ByteSource& source, bool keep_fat_records) {
    std::uint8_t header_bytes[HEADER_SIZE];
    if (source.read_at(0, header_bytes, HEADER_SIZE) != HEADER_SIZE) throw OpenError(OpenFailure::ShortHeader);
    VfsTables tables;
    // header_ is filled first so every check below reads the stored copy.
    const VfsHeader& header = tables.header_ = VfsHeader::decode(header_bytes);
    if (!header.has_version_1_0()) throw OpenError(OpenFailure::WrongVersion);
    if (header.name_length != SUPPORTED_NAME_LENGTH) throw OpenError(OpenFailure::UnsupportedNameLength);
    if (header.window_size != SUPPORTED_WINDOW_SIZE) throw OpenError(OpenFailure::UnsupportedWindowSize);

    const std::uint64_t file_size = tables.file_size_ = source.size();
    const std::uint64_t fat_offset = HEADER_SIZE;
    // The product is formed in 64 bits, so a huge fat_count cannot wrap below file_size and pass
    // the size check.
    const std::uint64_t fat_bytes = std::uint64_t{FAT_ENTRY_SIZE} * header.fat_count;
    if (file_size < fat_offset + fat_bytes) throw OpenError(OpenFailure::ShortFat);
    tables.next_blocks_.reserve(header.fat_count);
    if (keep_fat_records) tables.fat_records_.reserve(header.fat_count);
    if (!read_records(source, fat_offset, header.fat_count, FAT_ENTRY_SIZE, [&](const std::uint8_t* r) {
            const FatEntry record = FatEntry::decode(r);
            tables.next_blocks_.push_back(record.next_block);
            if (keep_fat_records) tables.fat_records_.push_back(record);
        })) {
        throw OpenError(OpenFailure::ShortFat);
    }

    const std::uint64_t root_offset = fat_offset + fat_bytes;
    tables.data_offset_ = root_offset + std::uint64_t{DIR_ENTRY_SIZE} * header.root_count;
    if (file_size < tables.data_offset_) throw OpenError(OpenFailure::ShortRootTable);
    tables.root_.reserve(header.root_count);
    if (!read_records(source, root_offset, header.root_count, DIR_ENTRY_SIZE,
                      [&](const std::uint8_t* r) { tables.root_.push_back(DirEntry::decode(r)); })) {
        throw OpenError(OpenFailure::ShortRootTable);
    }

    // With block_size 0, available_blocks_ stays 0, so holds_blocks accepts only a count of 0.
    if (header.block_size > 0) {
        const std::uint64_t data_bytes = file_size - tables.data_offset_;
        const std::uint64_t blocks_in_file =
            data_bytes / header.block_size + (data_bytes % header.block_size != 0 ? 1 : 0);
        tables.available_blocks_ = std::min<std::uint64_t>(header.block_count, blocks_in_file);
    }
    return tables;
}

std::optional<std::uint64_t> VfsTables::block_bytes(std::uint32_t block, std::uint64_t count) const {
    if (block < 1 || block > header_.block_count || header_.block_size == 0) return std::nullopt;
    // Checked by division first: (block - 1) * block_size may not fit in 64 bits when
    // added to the offset of a huge table.
    const std::uint64_t index = block - 1;
    // The block must start within the file. With 10000 data bytes and block_size 4096, the
    // quotient is 2, so indexes 0 to 2 pass, and index 2 starts at data_offset_ + 8192.
    if (index > (file_size_ - data_offset_) / header_.block_size) return std::nullopt;
    const std::uint64_t offset = data_offset_ + index * header_.block_size;
    if (count > file_size_ - offset) return std::nullopt;
    return offset;
}

VfsTables::Chain VfsTables::chain_of(const DirEntry& entry) const {
    Chain chain;
    const std::uint64_t block_size = header_.block_size;
    // An empty entry reads whole with no blocks, even when block_size is 0.
    if (entry.size == 0) {
        chain.whole = true;
        return chain;
    }
    if (block_size == 0) return chain;
    // This rounds up. A size of 5000 with block_size 4096 needs 2 blocks.
    const std::uint64_t count = (std::uint64_t{entry.size} + block_size - 1) / block_size;
    if (!holds_blocks(count)) return chain;
    chain.blocks.reserve(static_cast<std::size_t>(count));
    std::uint32_t block = entry.first_block;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (k > 0) block = next_block(block);
        // Only the last block is needed in part. For size 5000, that is 4096 bytes and then 904.
        const std::uint64_t needed = std::min<std::uint64_t>(block_size, entry.size - chain.readable);
        // The first missing link or out-of-file block ends the walk, and readable keeps the bytes
        // reached before it.
        if (block == 0 || !block_bytes(block, needed)) break;
        chain.blocks.push_back(block);
        chain.readable += needed;
    }
    chain.whole = chain.readable == entry.size;
    return chain;
}

std::optional<std::vector<std::string_view>> split_path_names(std::string_view path, std::size_t most) {
    if (path.size() > MAX_PATH_LENGTH) return std::nullopt;
    std::vector<std::string_view> names;
    std::size_t i = 0;
    // Runs of separators are skipped, so "a//b/" yields "a" and "b". A `most` of 0 yields no
    // names.
    while (i < path.size() && names.size() < most) {
        while (i < path.size() && is_separator(path[i])) ++i;
        const std::size_t start = i;
        while (i < path.size() && !is_separator(path[i])) ++i;
        if (i > start) names.push_back(path.substr(start, i - start));
    }
    return names;
}

}  // namespace vfs

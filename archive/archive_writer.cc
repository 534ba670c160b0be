/*
 * Turns a caller's tree into a fixed archive layout in two phases. The constructor validates and
 * sorts the tree into Nodes (take_directory and take_entry, recursively), counts its blocks, then
 * gives each entry its first block in reader order (place_blocks). write() only reads that layout
 * and streams header, block table, root table and data to the sink. block_count_ must be set
 * before the final placement, because data_offset() depends on it through fat_count().
 */
#include "archive_writer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "vfs_archive.h"

namespace vfs {

namespace {

// Builds archive paths with no leading slash: join("", "a") gives "a" and join("a", "b") gives
// "a/b".
std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + '/' + name;
}

}  // namespace

// The checks run in this order and the first that matches is reported, so "" is EmptyName and
// "a\\/b" is NameHasBackslash, not NameHasSlash.
std::optional<WriteFailure> ArchiveWriter::name_problem(std::string_view name) {
    if (name.empty()) return WriteFailure::EmptyName;
    if (name.size() > MAX_NAME_LENGTH) return WriteFailure::NameTooLong;
    if (name.find('\\') != std::string_view::npos) return WriteFailure::NameHasBackslash;
    if (name.find('/') != std::string_view::npos) return WriteFailure::NameHasSlash;
    if (name.find('\0') != std::string_view::npos) return WriteFailure::NameHasZeroByte;
    if (name == "." || name == "..") return WriteFailure::NameIsDot;
    return std::nullopt;
}

ArchiveWriter::ArchiveWriter(std::vector<TreeEntry> root, const Options& options)
    : block_size_(options.block_size), allow_large_(options.allow_large), spare_room_(options.spare_room) {
    if (block_size_ == 0) throw std::invalid_argument("block size must be at least 1");
    root_ = take_directory(root, std::string(), 0);

    std::uint64_t total = 0;
    count_blocks(root_, total);
    // Past the limit, this walk is bound to throw WriteError, because consecutive placement must
    // pass MAX_BLOCKS at some entry; it never returns normally here.
    if (total > MAX_BLOCKS) {
        // Blame the entry whose blocks pass the limit.
        std::uint64_t next = 1;
        place_blocks(root_, std::string(), next);
    }
    // Set before the real placement so the PastTwoGiB check sees the final data_offset(), which
    // grows with fat_count().
    block_count_ = static_cast<std::uint32_t>(total);
    // Block numbers start at 1 because 0 means no block and ends a chain in the block table.
    std::uint64_t next = 1;
    place_blocks(root_, std::string(), next);
}

// Sorted by name bytes (std::string compares its chars as unsigned), validated.
std::vector<ArchiveWriter::Node> ArchiveWriter::take_directory(std::vector<TreeEntry>& entries,
                                                               const std::string& parent_path, std::size_t depth) {
    // Sorting first puts equal names next to each other, so one pass over neighbours finds every
    // duplicate.
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].name == entries[i - 1].name) {
            throw WriteError(entries[i].id, join(parent_path, entries[i].name), WriteFailure::NameUsedTwice);
        }
    }
    std::vector<Node> nodes;
    nodes.reserve(entries.size());
    for (TreeEntry& entry : entries) {
        const std::string path = join(parent_path, entry.name);
        // Root entries arrive with depth 0 and are checked at depth 1; each directory level adds
        // one.
        nodes.push_back(take_entry(entry, path, depth + 1));
    }
    return nodes;
}

ArchiveWriter::Node ArchiveWriter::take_entry(TreeEntry& entry, const std::string& path, std::size_t depth) {
    if (const auto problem = name_problem(entry.name)) throw WriteError(entry.id, path, *problem);
    // The reader's lookup follows at most 40 names of at most 1023 bytes in all; an entry
    // beyond that could be listed but never opened.
    if (path.size() > MAX_PATH_LENGTH) {
        throw WriteError(entry.id, path, WriteFailure::PathTooLong);
    }
    if (depth > MAX_PATH_COMPONENTS) {
        throw WriteError(entry.id, path, WriteFailure::TooDeep);
    }
    if (entry.type != ENTRY_FILE && entry.type != ENTRY_COMPRESSED && entry.type != ENTRY_DIRECTORY) {
        throw std::invalid_argument("unknown entry type");
    }

    // Moving the name out is safe because duplicate checking in take_directory has already
    // finished with the names.
    Node node{std::move(entry.name), entry.type, 0, entry.id, 0, {}};
    std::uint64_t size = entry.size;
    if (entry.is_directory()) {
        node.children = take_directory(entry.children, path, depth);
        // A directory's data is its table of records, so 3 children take 3 * DIR_ENTRY_SIZE bytes.
        size = std::uint64_t{DIR_ENTRY_SIZE} * node.children.size();
    }
    // Checked for directories too, after their children are taken, so a huge directory is blamed
    // only after everything below it passed.
    if (size >= SIGNED_32_LIMIT) throw WriteError(entry.id, path, WriteFailure::EntryTooLarge);
    node.size = static_cast<std::uint32_t>(size);
    return node;
}

std::uint64_t ArchiveWriter::blocks_of(const Node& node) const {
    // Rounds up: size 5000 with block size 4096 gives (5000 + 4095) / 4096 = 2 blocks, and size 0
    // gives 0.
    return (std::uint64_t{node.size} + block_size_ - 1) / block_size_;
}

void ArchiveWriter::count_blocks(const std::vector<Node>& nodes, std::uint64_t& total) const {
    for (const Node& node : nodes) {
        total += blocks_of(node);
        count_blocks(node.children, total);
    }
}

// Hands out blocks in the order a reader visits the entries: a directory's table, then
// each of its entries with everything below it.
void ArchiveWriter::place_blocks(std::vector<Node>& nodes, const std::string& parent_path,
                                 std::uint64_t& next_block) {
    for (Node& node : nodes) {
        const std::uint64_t blocks = blocks_of(node);
        if (blocks > 0) {
            // An entry with first block 10 and 3 blocks ends at 10 + 3 - 1 = 12.
            const std::uint64_t last = next_block + blocks - 1;
            if (last > MAX_BLOCKS) {
                throw WriteError(node.id, join(parent_path, node.name), WriteFailure::TooManyBlocks);
            }
            // Block b starts at data_offset() + (b - 1) * block_size, so this is where the entry's
            // last block starts; only the last needs checking since blocks are consecutive.
            if (!allow_large_ && data_offset() + (last - 1) * block_size_ >= SIGNED_32_LIMIT) {
                throw WriteError(node.id, join(parent_path, node.name), WriteFailure::PastTwoGiB);
            }
            node.first_block = static_cast<std::uint32_t>(next_block);
            next_block = last + 1;
        }
        // Children are placed right after the directory's own blocks, matching the order
        // write_data emits them.
        place_blocks(node.children, join(parent_path, node.name), next_block);
    }
}

std::uint32_t ArchiveWriter::fat_count() const {
    if (!spare_room_) return block_count_;
    // With spare room, 300 blocks give 300 + max(300, 1024) = 1324 records and 5000 blocks give
    // 10000, capped at MAX_BLOCKS.
    const std::uint64_t spare = std::max<std::uint64_t>(block_count_, MIN_SPARE_BLOCKS);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_count_ + spare, MAX_BLOCKS));
}

std::uint32_t ArchiveWriter::root_count() const {
    return static_cast<std::uint32_t>(root_.size() + (spare_room_ ? SPARE_ROOT_RECORDS : 0));
}

std::uint64_t ArchiveWriter::data_offset() const {
    // Header, block table and root table lie in front of the data area; without spare room, 3
    // blocks and 2 root entries give 308 + 24 + 176 = 508.
    return HEADER_SIZE + std::uint64_t{FAT_ENTRY_SIZE} * fat_count() + std::uint64_t{DIR_ENTRY_SIZE} * root_count();
}

std::uint64_t ArchiveWriter::archive_size() const {
    return data_offset() + std::uint64_t{block_size_} * block_count_;
}

void ArchiveWriter::write(ArchiveSink& sink) const {
    write_header(sink);
    write_block_table(sink);
    std::vector<std::uint8_t> root_table = table_of(root_);
    // Records added past the real entries stay all zeros.
    root_table.resize(std::size_t{DIR_ENTRY_SIZE} * root_count(), 0);  // spare records: empty names
    sink.write(root_table.data(), root_table.size());
    write_data(root_, sink);
}

void ArchiveWriter::write_header(ArchiveSink& sink) const {
    std::array<std::uint8_t, HEADER_SIZE> header{};
    VfsHeader::supported(block_size_, fat_count(), root_count(), block_count_).encode(header.data());
    sink.write(header.data(), header.size());
}

// Block b's record is b - 1; blocks run consecutively through the whole data area, so
// record i links to i + 2 except at the last block of an entry, which links to 0. The
// table is produced in pieces, never held whole.
void ArchiveWriter::write_block_table(ArchiveSink& sink) const {
    constexpr std::size_t PIECE_RECORDS = 8192;
    std::vector<std::uint8_t> piece;
    piece.reserve(PIECE_RECORDS * FAT_ENTRY_SIZE);
    auto add = [&](std::uint32_t next) {
        std::uint8_t record[FAT_ENTRY_SIZE];
        FatEntry{0, next}.encode(record);
        piece.insert(piece.end(), record, record + FAT_ENTRY_SIZE);
        if (piece.size() == PIECE_RECORDS * FAT_ENTRY_SIZE) {
            sink.write(piece.data(), piece.size());
            piece.clear();
        }
    };
    auto walk = [&](const std::vector<Node>& nodes, const auto& self) -> void {
        for (const Node& node : nodes) {
            const std::uint64_t blocks = blocks_of(node);
            // An entry with first block 5 and 3 blocks writes records 4 and 5 holding 6 and 7,
            // then record 6 holding 0; entries with no block add nothing.
            for (std::uint64_t k = 1; k < blocks; ++k) add(static_cast<std::uint32_t>(node.first_block + k));
            if (blocks > 0) add(0);
            self(node.children, self);
        }
    };
    // The walk follows the same order as place_blocks, so records come out in index order with no
    // gaps.
    walk(root_, walk);
    // Spare records, present only with spare room, mark their blocks as unlinked.
    for (std::uint64_t spare = block_count_; spare < fat_count(); ++spare) add(0);
    // Flushes the last partial piece; full pieces were already written inside add.
    if (!piece.empty()) sink.write(piece.data(), piece.size());
}

// The records of `nodes`, as a directory's data or the root table.
std::vector<std::uint8_t> ArchiveWriter::table_of(const std::vector<Node>& nodes) {
    // Zero-filled first so every byte the encoder leaves alone stays 0.
    std::vector<std::uint8_t> table(DIR_ENTRY_SIZE * nodes.size(), 0);
    std::uint8_t* record = table.data();
    for (const Node& node : nodes) {
        DirEntry::named(node.name, node.type, node.first_block, node.size).encode(record);
        record += DIR_ENTRY_SIZE;
    }
    return table;
}

void ArchiveWriter::write_data(const std::vector<Node>& nodes, ArchiveSink& sink) const {
    for (const Node& node : nodes) {
        // An empty entry has no block and so gets no bytes in the data area.
        if (node.size == 0) {
            write_data(node.children, sink);  // an empty directory has no children either
            continue;
        }
        if (node.type == ENTRY_DIRECTORY) {
            const std::vector<std::uint8_t> table = table_of(node.children);
            sink.write(table.data(), table.size());
        } else {
            sink.write_file_data(node.id, node.size);
        }
        // Pads to the block boundary: 5000 bytes in 4096-byte blocks get 8192 - 5000 = 3192 zeros.
        write_padding(blocks_of(node) * block_size_ - node.size, sink);
        // Children follow their directory's table, the same depth-first order place_blocks used,
        // so each entry's bytes land at its first_block.
        write_data(node.children, sink);
    }
}

void ArchiveWriter::write_padding(std::uint64_t size, ArchiveSink& sink) const {
    static const std::array<std::uint8_t, 4096> zeros{};
    while (size > 0) {
        // Writes at most 4096 zeros per call, reusing one shared array however large the padding
        // is.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, zeros.size()));
        sink.write(zeros.data(), piece);
        size -= piece;
    }
}

}  // namespace vfs

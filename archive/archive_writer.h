// ArchiveWriter: lays out a tree of directories and files as an archive and writes it,
// front to back, through an ArchiveSink.
//
// The layout is fixed by the tree alone, so the same tree and options always give the
// same bytes:
//   - every directory's entries (the root's too) are sorted by the bytes of their names;
//   - every entry's blocks are consecutive, and entries follow each other in the order a
//     reader visits them: depth first, a directory's table before its contents. The
//     block table links each block to the next of its entry and the last one to 0, and
//     an empty entry has no block (first_block 0);
//   - the last block of each entry is padded with zeros, and the file ends with the last
//     block: its length is exactly 308 + 8 * fat_count + 88 * root_count
//     + block_size * block_count, with fat_count equal to block_count;
//   - with Options::spare_room, the tables keep room for changes in place (ArchiveEditor):
//     the block table has records for as many blocks again as the archive holds, at least
//     1,024 more (fat_count = block_count + max(block_count, 1024), at most 2^32 - 1), and
//     the root table 64 more records, all zeros: the first of them, with its empty name,
//     ends the root for every reader;
//   - the header holds version 1.0, the block size, the counts, name length 64 and window
//     size 50000; every field and byte not named here, in the header and in the records,
//     is 0.
//
// Everything the archive cannot hold is refused when the writer is made, before a byte
// is written, with a WriteError naming the entry (its id and archive path) and one of the
// WriteFailure codes: a bad name (EmptyName, NameTooLong, NameHasBackslash, NameHasSlash,
// NameHasZeroByte, NameIsDot, NameUsedTwice), a path readers do not follow (PathTooLong:
// over 1023 bytes; TooDeep: over 40 levels), EntryTooLarge (data reaching 2 GiB: sizes are
// signed 32-bit values), TooManyBlocks (more than 4294967295), PastTwoGiB (the first entry
// with a block that starts 2^31 bytes or more from the start of the file; not checked
// when Options::allow_large is set). Writing (write()) fails only as the sink fails.
//
// Thread rule: a made writer is only read; write() calls the sink on the calling thread,
// one call after the other, in file order. Two threads may each write the same writer
// through sinks of their own; one sink is never called from two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_sink.h"
#include "tree_entry.h"
#include "write_error.h"

namespace vfs {

class ArchiveWriter {
public:
    struct Options {
        std::uint32_t block_size = 4096;  // at least 1
        // Write archives whose blocks start 2 GiB or more into the file: readers that
        // position with 64-bit offsets read them; 32-bit ones cannot.
        bool allow_large = false;
        // Spare block table and root records, as described above.
        bool spare_room = false;
    };

    // The spare room of Options::spare_room.
    static constexpr std::uint32_t SPARE_ROOT_RECORDS = 64;
    static constexpr std::uint32_t MIN_SPARE_BLOCKS = 1024;

    // Takes the root directory's entries and lays them out. Throws WriteError as listed
    // above, std::invalid_argument for a block size of 0 or an unknown entry type.
    ArchiveWriter(std::vector<TreeEntry> root, const Options& options);

    std::uint32_t block_size() const { return block_size_; }
    std::uint32_t block_count() const { return block_count_; }
    std::uint32_t fat_count() const;
    std::uint32_t root_count() const;
    std::uint64_t data_offset() const;
    // The length of the whole archive in bytes.
    std::uint64_t archive_size() const;

    // Writes the whole archive through `sink`, in file order: header, block table, root
    // table, then the data area entry by entry. Asks the sink for each non-empty file's
    // data in turn. Whatever the sink throws ends the write and passes through.
    void write(ArchiveSink& sink) const;

    // Why `name` cannot be an entry's name, as one of the name codes above, or nothing
    // when it can. Lets a caller refuse a tree early, while it is still reading it.
    static std::optional<WriteFailure> name_problem(std::string_view name);

private:
    struct Node {
        std::string name;
        std::uint32_t type;
        std::uint32_t size;
        std::uint64_t id;
        std::uint32_t first_block = 0;
        std::vector<Node> children;
    };

    std::vector<Node> take_directory(std::vector<TreeEntry>& entries, const std::string& parent_path,
                                     std::size_t depth);
    Node take_entry(TreeEntry& entry, const std::string& path, std::size_t depth);
    void count_blocks(const std::vector<Node>& nodes, std::uint64_t& total) const;
    void place_blocks(std::vector<Node>& nodes, const std::string& parent_path, std::uint64_t& next_block);
    std::uint64_t blocks_of(const Node& node) const;

    static std::vector<std::uint8_t> table_of(const std::vector<Node>& nodes);
    void write_header(ArchiveSink& sink) const;
    void write_block_table(ArchiveSink& sink) const;
    void write_data(const std::vector<Node>& nodes, ArchiveSink& sink) const;
    void write_padding(std::uint64_t size, ArchiveSink& sink) const;

    std::uint32_t block_size_;
    bool allow_large_;
    bool spare_room_;
    std::uint32_t block_count_ = 0;
    std::vector<Node> root_;
};

}  // namespace vfs

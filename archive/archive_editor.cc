#include "archive_editor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

#include "archive_writer.h"
#include "rollback_journal.h"
#include "vfs_archive.h"
#include "vfs_tables.h"

namespace vfs {

namespace {

// Spare room grown tables keep.
constexpr std::uint64_t MIN_SPARE_BLOCKS = 1024;
constexpr std::uint64_t SPARE_ROOT_RECORDS = 64;
// Largest single write of new data, and of one journal record.
constexpr std::size_t WRITE_PIECE = std::size_t{1} << 20;
constexpr std::size_t JOURNAL_PIECE = std::size_t{64} << 20;

struct Node {
    DirEntry stored{};  // the record as loaded; its unused fields are kept
    std::string name;
    std::uint32_t type = ENTRY_FILE;
    std::uint32_t first_block = 0;
    std::uint32_t size = 0;
    std::vector<std::uint32_t> chain;  // the blocks of its data, in order
    std::vector<Node> children;        // directories: their records, in table order
    bool dirty = false;                // directories: the table must be written
    std::shared_ptr<EntryData> data;   // files: new content
    bool cut = false;                  // the file ends before this entry's data does

    bool is_directory() const { return type == ENTRY_DIRECTORY; }
    // The record as it stands now.
    DirEntry entry() const {
        DirEntry record = stored;
        record.type = type;
        record.first_block = first_block;
        record.size = size;
        return record;
    }
};

Node node_of(std::string_view name, std::uint32_t type) {
    Node node;
    node.stored = DirEntry::named(name, type);
    node.name = std::string(name);
    node.type = type;
    return node;
}

// A path split into names as lookups split it, each checked against the writer's rules.
// A path a lookup would cut short is refused: the editor would put what no lookup finds.
std::vector<std::string> split(std::string_view path) {
    const auto parts = split_path_names(path, MAX_PATH_COMPONENTS + 1);
    if (!parts) throw EditError(EditFailure::BadName, std::string(path), WriteFailure::PathTooLong);
    if (parts->size() > MAX_PATH_COMPONENTS) {
        throw EditError(EditFailure::BadName, std::string(path), WriteFailure::TooDeep);
    }
    std::vector<std::string> names;
    for (const std::string_view name : *parts) {
        if (const auto problem = ArchiveWriter::name_problem(name)) {
            throw EditError(EditFailure::BadName, std::string(path), *problem);
        }
        names.emplace_back(name);
    }
    return names;
}

// The end of a table for lookups: its first record with an empty name. Records after it
// answer to no path, so nothing is looked for, or put, past it.
std::vector<Node>::iterator table_end(Node& directory) {
    return std::find_if(directory.children.begin(), directory.children.end(),
                        [](const Node& child) { return child.name.empty(); });
}

// A table's records in lookup order: the first record of a name counts, and an empty
// name ends the search.
Node* child_named(Node& directory, const std::string& name) {
    const auto end = table_end(directory);
    const auto found = std::find_if(directory.children.begin(), end,
                                    [&](const Node& child) { return child.name == name; });
    return found == end ? nullptr : &*found;
}

// Where a record of `name` goes to keep the table in byte order of names: always before
// the table's end, where lookups find it.
std::vector<Node>::iterator sorted_position(Node& directory, const std::string& name) {
    const auto end = table_end(directory);
    return std::find_if(directory.children.begin(), end, [&](const Node& child) { return name < child.name; });
}

bool is_known_type(std::uint32_t type) {
    return type == ENTRY_FILE || type == ENTRY_DIRECTORY || type == ENTRY_COMPRESSED;
}

std::uint64_t blocks_for(std::uint64_t bytes, std::uint32_t block_size) {
    return (bytes + block_size - 1) / block_size;
}

}  // namespace

bool MemoryEntryData::read(std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count, dest);
    return true;
}

// Everything the editor knows, and the plan of a commit.
struct ArchiveEditor::Model {
    File& file;
    JournalFolder& journal;
    Options options;
    std::uint64_t file_size = 0;

    std::optional<VfsTables> tables;  // as readers load them, block table records kept
    VfsHeader header{};
    std::uint32_t block_size = 0;
    std::uint32_t fat_count = 0;
    std::uint32_t root_count = 0;
    std::uint32_t block_count = 0;
    std::uint64_t data_offset = 0;
    Node root;                      // children: the live root records
    bool changed = false;
    bool committed = false;

    // The walk: 0 free, 1 a file's block, 2 a directory's block.
    std::vector<std::uint8_t> used;
    std::uint64_t walked = 0;

    Model(File& f, JournalFolder& j, Options o) : file(f), journal(j), options(o) {}

    // The block table record of `block` (1 ... fat_count) as the file holds it.
    const FatEntry& fat_record(std::uint64_t block) const {
        return tables->fat_record(static_cast<std::uint32_t>(block));
    }
    std::uint64_t block_offset(std::uint64_t block) const { return data_offset + (block - 1) * block_size; }

    // ---- Loading ----

    void load() {
        // The archive as readers see it: the tables load through the readers' loader,
        // over the file being changed.
        const std::unique_ptr<ByteSource> source = source_of(file);
        if (!source) throw EditError(EditFailure::CannotRead, {});
        file_size = source->size();
        try {
            tables.emplace(VfsTables::load(*source, true));
        } catch (const OpenError& e) {
            // A header readers refuse is no archive; tables the file cannot hold are damaged.
            const bool tables_cut = e.failure() == OpenFailure::ShortFat || e.failure() == OpenFailure::ShortRootTable;
            throw EditError(tables_cut ? EditFailure::Damaged : EditFailure::NotAnArchive, {});
        }
        header = tables->header();
        block_size = header.block_size;
        fat_count = header.fat_count;
        root_count = header.root_count;
        block_count = header.block_count;
        data_offset = tables->data_offset();
        // Readers open these, but no entry of either can be changed soundly: with no
        // block size no data can be placed, and blocks past the end of the file would
        // read as zeros once a commit gives the file its full length.
        if (block_size == 0) throw EditError(EditFailure::Damaged, {});
        if (block_count > blocks_for(file_size - data_offset, block_size)) throw EditError(EditFailure::Damaged, {});

        used.assign(std::uint64_t{block_count} + 1, 0);
        root.type = ENTRY_DIRECTORY;
        for (const DirEntry& record : tables->root()) {
            if (record.has_empty_name()) break;  // ends the root table
            root.children.push_back(load_node(record, 1, {}));
        }
    }

    // `depth` counts the names of the record's path. Lookups use no more names than
    // MAX_PATH_COMPONENTS, so readers reach nothing deeper: a tree that goes on is damaged.
    // An entry whose data readers cannot read whole is marked cut: a commit that keeps it
    // is refused, naming it. What makes the whole archive unchangeable is refused here,
    // naming the entry where it shows.
    Node load_node(const DirEntry& record, std::size_t depth, const std::string& parent) {
        const std::string path = parent.empty() ? std::string(record.name_view()) : parent + '/' + std::string(record.name_view());
        if (depth > MAX_PATH_COMPONENTS) throw EditError(EditFailure::Damaged, path);
        Node node;
        node.stored = record;
        node.name = std::string(record.name_view());
        node.type = record.type;
        node.first_block = record.first_block;
        node.size = record.size;
        count_walked(record, path);
        VfsTables::Chain chain = tables->chain_of(record);
        node.cut = !chain.whole;
        // Readers that compare sizes as signed 32-bit values read none of such an entry;
        // one that others read whole cannot be kept as it is, nor made.
        if (node.size >= SIGNED_32_LIMIT && !node.cut) throw EditError(EditFailure::Damaged, path);
        node.chain = std::move(chain.blocks);
        mark_used(node.chain, node.is_directory(), path);
        if (node.is_directory()) {
            // Only the records readers can read; a cut table is refused at commit anyway.
            std::vector<std::uint8_t> table(static_cast<std::size_t>(chain.readable));
            read_chain(node.chain, table.data(), 0, table.size());
            for (std::size_t at = 0; at + DIR_ENTRY_SIZE <= table.size(); at += DIR_ENTRY_SIZE) {
                node.children.push_back(load_node(DirEntry::decode(&table[at]), depth + 1, path));
            }
        }
        return node;
    }

    // Records may share data, so the blocks walked over all of them are bounded, not
    // just each entry's: a table whose records all name one large chain ends here. An
    // entry needing more blocks than the archive holds is not walked at all.
    void count_walked(const DirEntry& record, const std::string& path) {
        const std::uint64_t count = blocks_for(record.size, block_size);
        if (!tables->holds_blocks(count)) return;
        walked += count;
        if (walked > 4 * std::uint64_t{block_count} + 1024) throw EditError(EditFailure::Damaged, path);
    }

    // Marks the blocks readers read for an entry as used. A directory's blocks may belong
    // to nothing else: its table is rewritten in place.
    void mark_used(const std::vector<std::uint32_t>& chain, bool directory, const std::string& path) {
        for (const std::uint32_t block : chain) {
            std::uint8_t& mark = used[block];
            if (mark == 2 || (mark == 1 && directory)) throw EditError(EditFailure::Damaged, path);
            mark = directory ? 2 : 1;
        }
    }

    // Reads `count` bytes from `offset` of the data laid over `chain`. False when the
    // file does not hold them all: bytes past the end of a cut file are lost, not zeros.
    bool read_chain_bytes(const std::vector<std::uint32_t>& chain, std::uint8_t* dest, std::uint64_t offset,
                          std::size_t count) {
        while (count > 0) {
            const std::uint64_t k = offset / block_size;
            if (k >= chain.size()) return false;
            const std::uint64_t inside = offset % block_size;
            // Consecutive blocks are read in one piece.
            std::uint64_t run = 1;
            while (k + run < chain.size() && chain[k + run] == chain[k] + run &&
                   run * block_size - inside < count) {
                ++run;
            }
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, run * block_size - inside));
            const std::uint64_t at = block_offset(chain[k]) + inside;
            if (at > file_size || piece > file_size - at || !file.read_at(at, dest, piece)) return false;
            dest += piece;
            offset += piece;
            count -= piece;
        }
        return true;
    }
    void read_chain(const std::vector<std::uint32_t>& chain, std::uint8_t* dest, std::uint64_t offset, std::size_t count) {
        if (!read_chain_bytes(chain, dest, offset, count)) throw EditError(EditFailure::CannotRead, {});
    }

    // ---- The tree ----

    // The directory that holds the last name of `names`; with `make`, missing directories
    // on the way are made. Nothing when one is missing and `make` is off.
    Node* parent_of(const std::vector<std::string>& names, const std::string& path, bool make) {
        Node* directory = &root;
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            Node* child = child_named(*directory, names[i]);
            if (child == nullptr) {
                if (!make) return nullptr;
                directory->dirty = true;
                child = &*directory->children.insert(sorted_position(*directory, names[i]),
                                                     node_of(names[i], ENTRY_DIRECTORY));
            } else if (!child->is_directory()) {
                throw EditError(EditFailure::NotADirectory, path);
            }
            directory = child;
        }
        return directory;
    }

    Node* find(const std::vector<std::string>& names, const std::string& path) {
        if (names.empty()) return nullptr;
        Node* parent = parent_of(names, path, false);
        return parent == nullptr ? nullptr : child_named(*parent, names.back());
    }

    // ---- Commit: planning ----

    // Numbering during the plan: the blocks as they are now; a grown table moves the data
    // area up by `shift` blocks, and block b becomes b - shift when it is written.
    std::uint64_t shift = 0;
    std::uint64_t new_fat_count = 0;
    std::uint64_t new_root_count = 0;
    std::uint64_t next_append = 0;   // the next block past the end
    std::uint64_t block_limit = 0;   // the last block the block table has a record for
    std::map<std::uint64_t, std::uint64_t> free_runs;  // first block -> length
    std::vector<bool> fresh;         // blocks handed out by this commit
    std::map<std::uint32_t, std::uint32_t> links;  // block -> next, to be written
    std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;  // from -> to
    bool grow = false;
    std::uint64_t moved = 0;

    std::uint64_t new_blocks_needed(const Node& node) const {
        std::uint64_t need = 0;
        if (node.data) need += blocks_for(node.data->size(), block_size);
        if (node.is_directory() && node.dirty && &node != &root) {
            const std::uint64_t blocks = blocks_for(std::uint64_t{DIR_ENTRY_SIZE} * node.children.size(), block_size);
            if (blocks > node.chain.size()) need += blocks - node.chain.size();
        }
        for (const Node& child : node.children) need += new_blocks_needed(child);
        return need;
    }

    std::uint64_t free_usable(std::uint64_t above, std::uint64_t limit) const {
        std::uint64_t count = 0;
        for (std::uint64_t b = above + 1; b <= std::min<std::uint64_t>(block_count, limit); ++b) count += used[b] == 0;
        return count;
    }

    bool large_allowed() const {
        return options.allow_large || (block_count > 0 && block_offset(block_count) >= SIGNED_32_LIMIT);
    }

    void plan_room() {
        const std::uint64_t need = new_blocks_needed(root);
        const std::uint64_t append_room = fat_count > block_count ? fat_count - block_count : 0;
        grow = root.children.size() > root_count || need > free_usable(0, fat_count) + append_room;
        if (!grow) {
            new_fat_count = fat_count;
            new_root_count = root_count;
            block_limit = fat_count;
            next_append = std::uint64_t{block_count} + 1;
            return;
        }
        const std::uint64_t total = std::uint64_t{block_count} + need;
        new_fat_count = std::max<std::uint64_t>(fat_count, total + std::max(total, MIN_SPARE_BLOCKS));
        new_root_count = std::max<std::uint64_t>(root_count, root.children.size() + SPARE_ROOT_RECORDS);
        const std::uint64_t root_bytes = DIR_ENTRY_SIZE * (new_root_count - root_count);
        const std::uint64_t bytes = root_bytes + FAT_ENTRY_SIZE * (new_fat_count - fat_count);
        shift = blocks_for(bytes, block_size);
        // The gain must be a whole number of blocks made of whole records: what the root
        // does not take goes to the block table, in records of 8 bytes.
        while ((shift * block_size - root_bytes) % FAT_ENTRY_SIZE != 0) ++shift;
        new_fat_count = fat_count + (shift * block_size - root_bytes) / FAT_ENTRY_SIZE;
        if (new_fat_count > MAX_BLOCKS) throw EditError(EditFailure::TooLarge, {});
        block_limit = new_fat_count + shift;
        next_append = std::max<std::uint64_t>(block_count, shift) + 1;
        root.dirty = true;
    }

    void collect_free_runs() {
        const std::uint64_t last = std::min<std::uint64_t>(block_count, block_limit);
        for (std::uint64_t b = shift + 1; b <= last;) {
            if (used[b] != 0) {
                ++b;
                continue;
            }
            const std::uint64_t start = b;
            while (b <= last && used[b] == 0) ++b;
            free_runs.emplace(start, b - start);
        }
    }

    void mark_fresh(std::uint64_t block) {
        if (fresh.size() <= block) fresh.resize(std::max<std::uint64_t>(block + 1, fresh.size() * 2), false);
        fresh[block] = true;
    }

    std::uint32_t take_appended() {
        if (next_append > block_limit || next_append > MAX_BLOCKS) throw EditError(EditFailure::TooLarge, {});
        if (!large_allowed() && block_offset(next_append) >= SIGNED_32_LIMIT) throw EditError(EditFailure::PastTwoGiB, {});
        const auto block = static_cast<std::uint32_t>(next_append++);
        mark_fresh(block);
        return block;
    }

    // `count` blocks for new data: a free run long enough, else the end, else any.
    std::vector<std::uint32_t> allocate(std::uint64_t count) {
        std::vector<std::uint32_t> blocks;
        if (count == 0) return blocks;
        blocks.reserve(static_cast<std::size_t>(count));
        for (auto it = free_runs.begin(); it != free_runs.end(); ++it) {
            if (it->second < count) continue;
            const std::uint64_t start = it->first;
            const std::uint64_t rest = it->second - count;
            free_runs.erase(it);
            if (rest > 0) free_runs.emplace(start + count, rest);
            for (std::uint64_t b = start; b < start + count; ++b) {
                blocks.push_back(static_cast<std::uint32_t>(b));
                mark_fresh(b);
            }
            return blocks;
        }
        const std::uint64_t append_room = block_limit >= next_append ? block_limit - next_append + 1 : 0;
        if (append_room >= count) {
            while (blocks.size() < count) blocks.push_back(take_appended());
            return blocks;
        }
        while (blocks.size() < count && !free_runs.empty()) {
            auto it = free_runs.begin();
            blocks.push_back(static_cast<std::uint32_t>(it->first));
            mark_fresh(it->first);
            const std::uint64_t start = it->first + 1, rest = it->second - 1;
            free_runs.erase(it);
            if (rest > 0) free_runs.emplace(start, rest);
        }
        while (blocks.size() < count) blocks.push_back(take_appended());
        return blocks;
    }

    void link(const std::vector<std::uint32_t>& chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) links[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : 0;
    }

    // Blocks under grown tables get a new home at the end; a directory's table is written
    // anew anyway, a file's blocks are copied.
    void move_from_under_tables(Node& node) {
        for (Node& child : node.children) move_from_under_tables(child);
        if (&node == &root || node.data) return;
        bool touched = false;
        for (std::uint32_t& block : node.chain) {
            if (block > shift) continue;
            const std::uint32_t home = take_appended();
            if (!node.is_directory()) moves.emplace_back(block, home);
            block = home;
            touched = true;
            ++moved;
        }
        if (touched) {
            node.first_block = node.chain.front();
            link(node.chain);
        }
    }

    // Gives every changed entry its blocks, children before their directory so that the
    // directory's table holds their final records. Returns whether `node`'s record changed.
    bool place(Node& node) {
        bool table_changed = node.dirty;
        for (Node& child : node.children) table_changed = place(child) || table_changed;
        if (grow) table_changed = true;  // every block number changes
        const std::uint32_t old_first = node.first_block, old_size = node.size;
        if (node.data) {
            const std::uint64_t size = node.data->size();
            if (size >= SIGNED_32_LIMIT) throw EditError(EditFailure::TooLarge, node.name);
            node.chain = allocate(blocks_for(size, block_size));
            node.size = static_cast<std::uint32_t>(size);
            link(node.chain);
        } else if (node.is_directory() && table_changed && &node != &root) {
            node.dirty = true;
            const std::uint64_t size = std::uint64_t{DIR_ENTRY_SIZE} * node.children.size();
            if (size >= SIGNED_32_LIMIT) throw EditError(EditFailure::TooLarge, node.name);
            const std::uint64_t blocks = blocks_for(size, block_size);
            if (node.chain.size() > blocks) node.chain.resize(static_cast<std::size_t>(blocks));
            const std::vector<std::uint32_t> more = allocate(blocks - node.chain.size());
            node.chain.insert(node.chain.end(), more.begin(), more.end());
            node.size = static_cast<std::uint32_t>(size);
            link(node.chain);
        }
        if (&node == &root) {
            root.dirty = table_changed;
            return false;
        }
        node.first_block = node.chain.empty() ? 0 : node.chain.front();
        return node.first_block != old_first || node.size != old_size || node.data != nullptr;
    }

    // ---- Commit: writing ----

    struct Write {
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
        bool saved;  // its original bytes go into the journal
    };
    std::vector<Write> writes;
    std::uint64_t new_block_count = 0;

    std::uint32_t renumbered(std::uint64_t block) const {
        return block > shift ? static_cast<std::uint32_t>(block - shift) : 0;
    }

    void encode_records(const Node& directory, std::vector<std::uint8_t>& table, std::size_t records) {
        table.assign(DIR_ENTRY_SIZE * records, 0);
        std::size_t at = 0;
        for (const Node& child : directory.children) {
            DirEntry record = child.entry();
            record.first_block = child.chain.empty() ? 0 : renumbered(child.first_block);
            record.encode(&table[at]);
            at += DIR_ENTRY_SIZE;
        }
    }

    void write_tables(const Node& node) {
        for (const Node& child : node.children) write_tables(child);
        if (&node == &root || !node.is_directory() || !node.dirty || node.chain.empty()) return;
        std::vector<std::uint8_t> table;
        encode_records(node, table, node.children.size());
        // The last block is padded with zeros only up to WRITE_PIECE bytes past the
        // records: readers never read past a table's size, and a huge block size must not
        // make the change hold that much in memory.
        const std::uint64_t padded = std::min<std::uint64_t>(node.chain.size() * std::uint64_t{block_size},
                                                             table.size() + WRITE_PIECE);
        table.resize(static_cast<std::size_t>(padded), 0);
        // Consecutive blocks, all fresh or all live, in one write.
        std::size_t k = 0;
        while (k < node.chain.size()) {
            const bool is_fresh = is_fresh_block(node.chain[k]);
            std::size_t run = 1;
            while (k + run < node.chain.size() && node.chain[k + run] == node.chain[k + run - 1] + 1 &&
                   is_fresh_block(node.chain[k + run]) == is_fresh) {
                ++run;
            }
            const std::uint64_t first = k * std::uint64_t{block_size};
            const std::uint64_t end = std::min<std::uint64_t>(first + run * std::uint64_t{block_size}, table.size());
            if (first < end) {
                const auto begin = table.begin() + static_cast<std::ptrdiff_t>(first);
                writes.push_back({block_offset(node.chain[k]),
                                  std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(end - first)),
                                  !is_fresh});
            }
            k += run;
        }
    }

    bool is_fresh_block(std::uint32_t block) const { return block < fresh.size() && fresh[block]; }

    void plan_writes() {
        const std::uint64_t top = std::max<std::uint64_t>(std::max<std::uint64_t>(block_count, shift), next_append - 1);
        new_block_count = top - shift;
        if (new_block_count > MAX_BLOCKS) throw EditError(EditFailure::TooLarge, {});

        VfsHeader new_header = header;
        new_header.fat_count = static_cast<std::uint32_t>(new_fat_count);
        new_header.root_count = static_cast<std::uint32_t>(new_root_count);
        new_header.block_count = static_cast<std::uint32_t>(new_block_count);
        if (new_header.fat_count != header.fat_count || new_header.root_count != header.root_count ||
            new_header.block_count != header.block_count) {
            std::vector<std::uint8_t> bytes(HEADER_SIZE);
            new_header.encode(bytes.data());
            writes.push_back({0, std::move(bytes), true});
        }

        if (grow) {
            // The whole block table anew: record i is that of block i + 1 + shift now.
            std::vector<FatEntry> table(static_cast<std::size_t>(new_fat_count), FatEntry{0, 0});
            for (std::uint64_t i = 0; i < new_fat_count; ++i) {
                const std::uint64_t block = i + 1 + shift;
                if (block > fat_count) break;
                table[i] = fat_record(block);
                table[i].next_block = renumbered(table[i].next_block);
            }
            // Every live chain's links, in the new numbering.
            relink_all(root, table);
            for (const auto& [block, next] : links) {
                if (block > shift) table[block - shift - 1].next_block = renumbered(next);
            }
            std::vector<std::uint8_t> bytes(FAT_ENTRY_SIZE * table.size());
            for (std::size_t i = 0; i < table.size(); ++i) table[i].encode(&bytes[i * FAT_ENTRY_SIZE]);
            writes.push_back({HEADER_SIZE, std::move(bytes), true});
        } else {
            // Only the records that change, in runs of neighbours. The last block of a
            // chain may lie past the block table: its link is never read.
            for (auto it = links.begin(); it != links.end();) {
                const bool has_record = it->first <= fat_count;
                if ((has_record && fat_record(it->first).next_block == it->second) || (!has_record && it->second == 0)) {
                    it = links.erase(it);
                } else if (!has_record) {
                    throw EditError(EditFailure::Damaged, {});
                } else {
                    ++it;
                }
            }
            auto it = links.begin();
            while (it != links.end()) {
                const std::uint32_t first = it->first;
                std::vector<std::uint8_t> run;
                std::uint32_t expect = first;
                for (; it != links.end() && it->first == expect; ++it, ++expect) {
                    FatEntry record = fat_record(it->first);
                    record.next_block = it->second;
                    run.resize(run.size() + FAT_ENTRY_SIZE);
                    record.encode(&run[run.size() - FAT_ENTRY_SIZE]);
                }
                writes.push_back({HEADER_SIZE + (std::uint64_t{first} - 1) * FAT_ENTRY_SIZE, std::move(run), true});
            }
        }
        if (root.dirty) {
            std::vector<std::uint8_t> table;
            encode_records(root, table, static_cast<std::size_t>(new_root_count));
            writes.push_back({HEADER_SIZE + FAT_ENTRY_SIZE * new_fat_count, std::move(table), true});
        }
        write_tables(root);
    }

    void relink_all(const Node& node, std::vector<FatEntry>& table) {
        for (const Node& child : node.children) relink_all(child, table);
        if (&node == &root) return;
        for (std::size_t i = 0; i + 1 < node.chain.size(); ++i) {
            if (links.count(node.chain[i])) continue;
            const std::uint64_t block = node.chain[i];
            if (block > shift) table[block - shift - 1].next_block = renumbered(node.chain[i + 1]);
        }
    }

    std::uint64_t final_size() const {
        return HEADER_SIZE + FAT_ENTRY_SIZE * new_fat_count + DIR_ENTRY_SIZE * new_root_count +
               std::uint64_t{block_size} * new_block_count;
    }

    // The original bytes of every saved region that the old file holds.
    std::vector<JournalRecord> journal_records(Stats& stats) {
        std::vector<JournalRecord> records;
        for (const Write& w : writes) {
            if (!w.saved || w.offset >= file_size) continue;
            const std::uint64_t end = std::min<std::uint64_t>(w.offset + w.bytes.size(), file_size);
            for (std::uint64_t at = w.offset; at < end; at += JOURNAL_PIECE) {
                JournalRecord record;
                record.offset = at;
                record.original.resize(static_cast<std::size_t>(std::min<std::uint64_t>(JOURNAL_PIECE, end - at)));
                if (!file.read_at(at, record.original.data(), record.original.size())) {
                    throw EditError(EditFailure::CannotRead, {});
                }
                stats.bytes_journaled += record.original.size();
                records.push_back(std::move(record));
            }
        }
        return records;
    }

    // Writes new data over its chain, the last block padded with zeros. Runs of
    // consecutive blocks are written front to back in pieces of at most WRITE_PIECE
    // bytes, so the memory used never depends on the archive's block size. False when
    // the archive cannot be written; throws SourceFailed.
    bool write_data(const Node& node, const std::string& path, std::vector<std::uint8_t>& buffer, Stats& stats) {
        const std::uint64_t size = node.data->size();
        std::size_t k = 0;
        while (k < node.chain.size()) {
            std::size_t run = 1;
            while (k + run < node.chain.size() && node.chain[k + run] == node.chain[k + run - 1] + 1) ++run;
            const std::uint64_t from = k * std::uint64_t{block_size};
            const std::uint64_t span = run * std::uint64_t{block_size};
            const std::uint64_t start = block_offset(node.chain[k]);
            for (std::uint64_t done = 0; done < span;) {
                const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(WRITE_PIECE, span - done));
                const std::uint64_t at = from + done;
                const auto bytes = static_cast<std::size_t>(at >= size ? 0 : std::min<std::uint64_t>(piece, size - at));
                buffer.resize(piece);
                if (bytes > 0 && !node.data->read(at, buffer.data(), bytes)) {
                    throw EditError(EditFailure::SourceFailed, path);
                }
                std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(bytes), buffer.end(), std::uint8_t{0});
                if (!file.write_at(start + done, buffer.data(), piece)) return false;
                done += piece;
            }
            stats.blocks_written += run;
            k += run;
        }
        return true;
    }

    bool write_all_data(const Node& node, const std::string& path, std::vector<std::uint8_t>& buffer, Stats& stats) {
        for (const Node& child : node.children) {
            const std::string child_path = path.empty() ? child.name : path + '/' + child.name;
            if (!write_all_data(child, child_path, buffer, stats)) return false;
        }
        return !node.data || write_data(node, path, buffer, stats);
    }

    // Copies a block to its new home, in pieces of at most WRITE_PIECE bytes. The part of
    // a last block that a file cut short does not hold reads as zeros; no entry that
    // survives has data there (refuse_cut_entries). Throws CannotRead; false when the
    // archive cannot be written.
    bool move_block(std::uint32_t from, std::uint32_t to, std::vector<std::uint8_t>& buffer) {
        const std::uint64_t source = block_offset(from), target = block_offset(to);
        for (std::uint64_t done = 0; done < block_size;) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(WRITE_PIECE, block_size - done));
            const std::uint64_t at = source + done;
            const auto present = static_cast<std::size_t>(at >= file_size ? 0 : std::min<std::uint64_t>(piece, file_size - at));
            buffer.resize(piece);
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(present), buffer.end(), std::uint8_t{0});
            if (present > 0 && !file.read_at(at, buffer.data(), present)) throw EditError(EditFailure::CannotRead, {});
            if (!file.write_at(target + done, buffer.data(), piece)) return false;
            done += piece;
        }
        return true;
    }

    bool apply(Stats& stats) {
        std::vector<std::uint8_t> buffer;
        // Blocks under the grown tables are copied before the tables cover them.
        for (const auto& [from, to] : moves) {
            if (!move_block(from, to, buffer)) return false;
        }
        if (!write_all_data(root, {}, buffer, stats)) return false;
        for (const Write& w : writes) {
            if (!file.write_at(w.offset, w.bytes.data(), w.bytes.size())) return false;
        }
        return file.truncate(final_size()) && file.flush();
    }

    // Every commit leaves the file as long as all its blocks, and bytes a cut file lost
    // would come back as zeros: an entry that read as damaged would read whole. So an
    // entry whose data the file does not hold must go or get new data first.
    void refuse_cut_entries(const Node& directory, const std::string& path) const {
        for (const Node& child : directory.children) {
            const std::string child_path = path.empty() ? child.name : path + '/' + child.name;
            if (child.cut && !child.data) throw EditError(EditFailure::Damaged, child_path);
            refuse_cut_entries(child, child_path);
        }
    }

    void commit(Stats& stats) {
        refuse_cut_entries(root, {});
        plan_room();
        collect_free_runs();
        if (grow) move_from_under_tables(root);
        place(root);
        plan_writes();
        stats.tables_grown = grow;
        stats.blocks_moved = moved;
        for (const Write& w : writes) {
            if (w.offset >= data_offset) stats.blocks_written += blocks_for(w.bytes.size(), block_size);
        }

        const std::vector<JournalRecord> records = journal_records(stats);
        if (!RollbackJournal::save(file, journal, file_size, records)) throw EditError(EditFailure::JournalFailed, {});
        bool written = false;
        try {
            written = apply(stats);
        } catch (...) {
            // Whatever stopped the writing (a refusal, exhausted memory, a caller's data
            // that threw), the archive is put back before the failure goes on.
            roll_back(records);
            throw;
        }
        if (!written) {
            roll_back(records);
            throw EditError(EditFailure::WriteFailed, {});
        }
        // The commit point. A journal that cannot be removed still rolls the change back,
        // here or at the next run. Once it is removed the archive must not be touched
        // again: should the removal not reach the disk, the next run rolls the change back
        // from the journal, and the archive holds the old tree, whole. So the change is
        // done only once the removal is durable; until then the run must not say so.
        if (!journal.remove()) {
            roll_back(records);
            throw EditError(EditFailure::WriteFailed, {});
        }
        if (!journal.flush_folder()) throw EditError(EditFailure::NotConfirmed, {});
    }

    void roll_back(const std::vector<JournalRecord>& records) {
        if (!RollbackJournal::restore(file, file_size, records) || !RollbackJournal::finish(journal)) {
            throw EditError(EditFailure::RollbackFailed, {});
        }
    }
};

ArchiveEditor::ArchiveEditor(File& archive, JournalFolder& journal, Options options)
    : model_(std::make_unique<Model>(archive, journal, options)) {
    model_->load();
}

ArchiveEditor::~ArchiveEditor() = default;

std::uint32_t ArchiveEditor::block_size() const { return model_->block_size; }

std::optional<DirEntry> ArchiveEditor::find(std::string_view path) const {
    const std::vector<std::string> names = split(path);
    const Node* node = model_->find(names, std::string(path));
    if (node == nullptr) return std::nullopt;
    return node->entry();
}

bool ArchiveEditor::read_stored(std::string_view path, std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
    const Node* node = model_->find(split(path), std::string(path));
    if (node == nullptr || node->data || offset > node->size || count > node->size - offset) return false;
    return model_->read_chain_bytes(node->chain, dest, offset, count);
}

void ArchiveEditor::put_file(std::string_view path, std::uint32_t type, std::shared_ptr<EntryData> data) {
    if (type != ENTRY_FILE && type != ENTRY_COMPRESSED) throw std::invalid_argument("put_file takes files only");
    const std::string text(path);
    const std::vector<std::string> names = split(path);
    if (names.empty()) throw EditError(EditFailure::IsADirectory, text);
    if (data->size() >= SIGNED_32_LIMIT) throw EditError(EditFailure::TooLarge, text);
    Node* parent = model_->parent_of(names, text, true);
    Node* node = child_named(*parent, names.back());
    if (node != nullptr && node->is_directory()) throw EditError(EditFailure::IsADirectory, text);
    if (node == nullptr) {
        node = &*parent->children.insert(sorted_position(*parent, names.back()), node_of(names.back(), type));
    }
    node->type = type;
    node->data = std::move(data);
    parent->dirty = true;
    model_->changed = true;
}

void ArchiveEditor::make_directory(std::string_view path) {
    const std::string text(path);
    const std::vector<std::string> names = split(path);
    if (names.empty()) return;
    Node* parent = model_->parent_of(names, text, true);
    if (Node* node = child_named(*parent, names.back())) {
        if (!node->is_directory()) throw EditError(EditFailure::NotADirectory, text);
        model_->changed = model_->changed || parent->dirty;
        return;
    }
    parent->children.insert(sorted_position(*parent, names.back()), node_of(names.back(), ENTRY_DIRECTORY));
    parent->dirty = true;
    model_->changed = true;
}

void ArchiveEditor::remove(std::string_view path) {
    const std::string text(path);
    const std::vector<std::string> names = split(path);
    Node* parent = names.empty() ? nullptr : model_->parent_of(names, text, false);
    Node* node = parent == nullptr ? nullptr : child_named(*parent, names.back());
    if (node == nullptr) throw EditError(EditFailure::NotFound, text);
    // A damaged table may hold the name twice; with only the first record gone, the next
    // would answer to the path. Records past the table's end answer to nothing and stay.
    const auto end = table_end(*parent);
    const auto kept = std::remove_if(parent->children.begin(), end,
                                     [&](const Node& child) { return child.name == names.back(); });
    parent->children.erase(kept, end);
    parent->dirty = true;
    model_->changed = true;
}

void ArchiveEditor::rename(std::string_view from, std::string_view to) {
    const std::string from_text(from), to_text(to);
    const std::vector<std::string> source = split(from);
    const std::vector<std::string> target = split(to);
    Node* source_parent = source.empty() ? nullptr : model_->parent_of(source, from_text, false);
    Node* node = source_parent == nullptr ? nullptr : child_named(*source_parent, source.back());
    if (node == nullptr) throw EditError(EditFailure::NotFound, from_text);
    if (target.empty()) throw EditError(EditFailure::AlreadyExists, to_text);
    if (node->is_directory() && target.size() > source.size() &&
        std::equal(source.begin(), source.end(), target.begin())) {
        throw EditError(EditFailure::IntoItself, to_text);
    }
    if (model_->find(target, to_text) != nullptr) throw EditError(EditFailure::AlreadyExists, to_text);
    // A damaged table may hold the name twice: as remove() does, every record of it
    // before the table's end goes, or the next would answer to the old path. They keep
    // their order, so the first still answers to the new one.
    std::vector<Node> moving;
    const auto end = table_end(*source_parent);
    const auto kept = std::stable_partition(source_parent->children.begin(), end,
                                            [&](const Node& child) { return child.name != source.back(); });
    std::move(kept, end, std::back_inserter(moving));
    source_parent->children.erase(kept, end);
    source_parent->dirty = true;
    // Pointers into the tree are not kept across the change above.
    Node* target_parent = model_->parent_of(target, to_text, true);
    for (Node& record : moving) {
        // A new name; the record's other fields stay as they are. A record goes after
        // those of the same name already moved.
        record.stored.set_name(target.back());
        record.name = target.back();
        target_parent->children.insert(sorted_position(*target_parent, record.name), std::move(record));
    }
    target_parent->dirty = true;
    model_->changed = true;
}

bool ArchiveEditor::has_changes() const { return model_->changed; }

ArchiveEditor::Usage ArchiveEditor::usage() const {
    std::uint64_t free_blocks = 0;
    for (std::uint64_t block = 1; block < model_->used.size(); ++block) free_blocks += model_->used[block] == 0;
    return {model_->file_size, free_blocks * model_->block_size};
}

namespace {

// Copies entries' stored bytes into the compacted archive, as ArchiveWriter asks for them.
class CompactSink final : public ArchiveSink {
public:
    using Out = std::function<bool(const std::uint8_t*, std::size_t)>;
    using Reader = std::function<bool(std::uint64_t id, std::uint64_t offset, std::uint8_t*, std::size_t)>;
    CompactSink(const Out& out, const Reader& reader) : out_(out), reader_(reader) {}

    void write(const std::uint8_t* data, std::size_t size) override {
        if (!out_(data, size)) throw EditError(EditFailure::WriteFailed, {});
    }
    void write_file_data(std::uint64_t id, std::uint64_t size) override {
        buffer_.resize(WRITE_PIECE);
        for (std::uint64_t at = 0; at < size; at += WRITE_PIECE) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(WRITE_PIECE, size - at));
            if (!reader_(id, at, buffer_.data(), piece)) throw EditError(EditFailure::CannotRead, {});
            write(buffer_.data(), piece);
        }
    }

private:
    const Out& out_;
    const Reader& reader_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

void ArchiveEditor::write_compacted(const std::function<bool(const std::uint8_t*, std::size_t)>& out) {
    if (model_->changed) throw std::logic_error("write_compacted needs an editor without changes");
    std::vector<const Node*> files;
    using TreeOf = std::function<std::vector<TreeEntry>(const Node&, const std::string&)>;
    const TreeOf tree_of = [&](const Node& directory, const std::string& path) {
        std::vector<TreeEntry> entries;
        for (const Node& child : directory.children) {
            const std::string child_path = path.empty() ? child.name : path + '/' + child.name;
            // A record of a type the writer does not know has no data it could lay out:
            // readers fail on it, and so would the copy.
            if (!is_known_type(child.type)) throw EditError(EditFailure::Damaged, child_path);
            TreeEntry entry;
            entry.name = child.name;
            entry.type = child.type;
            if (child.is_directory()) {
                entry.children = tree_of(child, child_path);
            } else {
                entry.size = child.size;
                entry.id = files.size();
                files.push_back(&child);
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    };
    // A copy would hold zeros where a cut file lost bytes.
    model_->refuse_cut_entries(model_->root, {});
    std::vector<TreeEntry> root = tree_of(model_->root, {});
    ArchiveWriter::Options options;
    options.block_size = model_->block_size;
    options.allow_large = model_->large_allowed();
    options.spare_room = true;
    std::unique_ptr<ArchiveWriter> writer;
    try {
        writer = std::make_unique<ArchiveWriter>(std::move(root), options);
    } catch (const WriteError& e) {
        switch (e.failure()) {
            case WriteFailure::PastTwoGiB:
                throw EditError(EditFailure::PastTwoGiB, e.entry_path());
            case WriteFailure::EntryTooLarge:
            case WriteFailure::TooManyBlocks:
                throw EditError(EditFailure::TooLarge, e.entry_path());
            default:
                throw EditError(EditFailure::BadName, e.entry_path(), e.failure());
        }
    }
    const CompactSink::Reader reader = [&](std::uint64_t id, std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
        return model_->read_chain_bytes(files[id]->chain, dest, offset, count);
    };
    CompactSink sink(out, reader);
    writer->write(sink);
}

void ArchiveEditor::commit() {
    if (model_->committed) throw std::logic_error("an ArchiveEditor commits once");
    model_->committed = true;
    if (!model_->changed) return;
    model_->commit(stats_);
}

}  // namespace vfs

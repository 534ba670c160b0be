// The archive writer library: chunk compression with both engines, the layout's limits,
// and archives written through a sink read back by the archive library.

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "chunk_compressor.h"
#include "resource_dir.h"
#include "resource_file.h"
#include "vfs_archive.h"

namespace {

using vfs::ArchiveWriter;
using vfs::ChunkCompressor;
using vfs::TreeEntry;

// Fills the string with deterministic pseudo-random bytes from a fixed seed, so the input barely
// compresses and every run sees the same data; each byte takes the state's top eight bits, which
// vary more than its low ones.
std::string noise(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST(ChunkCompressor, BothEnginesWriteZlibStreamsThatInflateBack) {
    // The inputs cover an empty chunk, one byte, a long run, incompressible bytes and a mix of
    // both, and none is longer than 50000 bytes, the size of the inflate buffer below.
    const std::string inputs[] = {"", "x", std::string(50000, 'a'), noise(50000), noise(20000) + std::string(30000, 'b')};
    for (const auto engine : {ChunkCompressor::Engine::Best, ChunkCompressor::Engine::Zlib}) {
        for (const int level : {1, 6, 9}) {
            const auto compressor = ChunkCompressor::create(level, engine);
            for (const std::string& input : inputs) {
                const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
                // The output buffer is sized by the compressor's own worst-case bound, so a zero
                // return here would mean a fault rather than lack of room.
                std::vector<std::uint8_t> out(compressor->max_compressed_size(input.size()));
                const std::size_t length = compressor->compress(in, input.size(), out.data(), out.size());
                // Even the empty input must give a nonzero length, because a zlib stream always
                // carries a header and a trailer.
                ASSERT_GT(length, 0u);
                std::string back(50000, '\0');
                uLongf got = back.size();
                // Plain zlib `uncompress` must accept the output of both engines, so either
                // engine's chunks can be read by the same inflater.
                ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &got, out.data(), length), Z_OK);
                EXPECT_EQ(back.substr(0, got), input) << "level " << level;
                // Too little room is reported, not overrun.
                if (length > 1) {
                    EXPECT_EQ(compressor->compress(in, input.size(), out.data(), length - 1), 0u);
                }
            }
        }
    }
    // Levels 1 to 9 are accepted and both ends just outside that range throw.
    EXPECT_THROW(ChunkCompressor::create(0), std::invalid_argument);
    EXPECT_THROW(ChunkCompressor::create(10), std::invalid_argument);
}

// Builds file and directory entries for trees; the id selects the bytes the sink writes for a
// file, and directories carry no size.
TreeEntry file(std::string name, std::uint64_t size, std::uint64_t id = 0) {
    return TreeEntry{std::move(name), vfs::ENTRY_FILE, size, id, {}};
}
TreeEntry folder(std::string name, std::vector<TreeEntry> children, std::uint64_t id = 0) {
    return TreeEntry{std::move(name), vfs::ENTRY_DIRECTORY, 0, id, std::move(children)};
}

// A sink that keeps the archive in memory; file `id` holds `id` repeated.
class MemorySink : public vfs::ArchiveSink {
public:
    // Every byte the writer emits lands in `bytes`, so its length can be compared with
    // `archive_size()`.
    void write(const std::uint8_t* data, std::size_t size) override { bytes.append(reinterpret_cast<const char*>(data), size); }
    void write_file_data(std::uint64_t id, std::uint64_t size) override {
        order.push_back(id);
        // Each file's data is `size` copies of the digit for its id, which works only for ids 0 to
        // 9, and `order` records when each file's data was asked for.
        bytes.append(static_cast<std::size_t>(size), static_cast<char>('0' + id));
    }
    std::string bytes;
    std::vector<std::uint64_t> order;
};

TEST(ArchiveWriter, WritesWhatTheLibraryReadsInVisitOrder) {
    std::vector<TreeEntry> root;
    root.push_back(file("z", 5, 1));
    root.push_back(folder("m", {file("b", 9, 2), folder("empty", {}), file("a", 0, 3), file("\xe9", 1, 4)}));
    root.push_back(file("A", 3, 5));
    const ArchiveWriter writer(std::move(root), {4, false});
    MemorySink sink;
    writer.write(sink);
    // The size the writer predicts before writing must match what it actually wrote.
    EXPECT_EQ(sink.bytes.size(), writer.archive_size());
    // Data is written in byte-sorted name order, with a directory's files in place of the
    // directory, so "A" comes before "m" and "z", and "b" comes before the byte 0xE9; the
    // zero-size "a" (id 3) never gets a data call.
    EXPECT_EQ(sink.order, (std::vector<std::uint64_t>{5, 2, 4, 1})) << "A, then m's files, then z";

    const auto archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(sink.bytes));
    std::map<std::string, std::string> found;
    std::vector<std::string> names;
    // The generic lambda takes itself as `self` so it can recurse into subdirectories, collecting
    // each path and the full contents of each file.
    const auto walk = [&](vfs::ResourceDir& dir, const std::string& parent, const auto& self) -> void {
        vfs::DirEntry entry;
        while (dir.next(entry)) {
            const std::string path = parent + std::string(entry.name_view());
            names.push_back(path);
            if (entry.type == vfs::ENTRY_DIRECTORY) {
                vfs::ResourceDir sub(*archive, entry);
                self(sub, path + "/", self);
            } else {
                const auto stream = archive->open_file(path);
                ASSERT_TRUE(stream);
                std::string data(stream->size(), '\0');
                EXPECT_EQ(stream->read(data.data(), data.size()), data.size());
                found[path] = data;
            }
        }
    };
    vfs::ResourceDir root_dir(*archive);
    walk(root_dir, "", walk);
    // The listing comes back sorted by bytes, includes the empty directory, and places the
    // non-ASCII name last in "m".
    EXPECT_EQ(names, (std::vector<std::string>{"A", "m", "m/a", "m/b", "m/empty", "m/\xe9", "z"}));
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"A", "555"}, {"m/a", ""}, {"m/b", "222222222"}, {"m/\xe9", "4"}, {"z", "11111"}}));
}

struct LimitCase {
    const char* label;
    std::vector<TreeEntry> (*tree)();
    ArchiveWriter::Options options;
    // A zero here marks a layout that must be accepted, and then `failure` is not checked.
    std::uint64_t blamed_id;  // 0: the tree is accepted
    vfs::WriteFailure failure;
};

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

const LimitCase LIMITS[] = {
    {"entry_just_under_2_gib", [] { return std::vector<TreeEntry>{file("a", 2 * GIB - 1, 1)}; }, {65536, true}, 0, vfs::WriteFailure::EmptyName},
    {"entry_of_2_gib", [] { return std::vector<TreeEntry>{file("a", 2 * GIB, 1)}; }, {65536, true}, 1,
     vfs::WriteFailure::EntryTooLarge},
    {"blocks_past_2_gib",
     // b's last block starts just under 2 GiB (the tables come first), c's first just past.
     [] { return std::vector<TreeEntry>{file("a", GIB, 1), file("b", GIB - (1 << 20), 2), file("c", 2 << 20, 3)}; },
     {65536, false}, 3,
     vfs::WriteFailure::PastTwoGiB},
    {"blocks_past_2_gib_allowed",
     [] { return std::vector<TreeEntry>{file("a", GIB, 1), file("b", GIB, 2), file("c", 1, 3)}; }, {65536, true}, 0,
     vfs::WriteFailure::EmptyName},
    {"more_blocks_than_32_bits",
     [] {
         // With a block size of 1 every byte is a block: a and b make 2^32 - 2 blocks and c brings
         // the total to 2^32, one more than 32 bits can count, so c (id 3) is blamed rather than
         // d.
         return std::vector<TreeEntry>{file("a", 2 * GIB - 1, 1), file("b", 2 * GIB - 1, 2), file("c", 2, 3),
                                       file("d", 1, 4)};
     },
     {1, true}, 3, vfs::WriteFailure::TooManyBlocks},
    {"name_used_twice", [] { return std::vector<TreeEntry>{folder("d", {file("x", 1, 1), file("x", 2, 2)})}; },
     {4096, false}, 2, vfs::WriteFailure::NameUsedTwice},
    {"empty_name", [] { return std::vector<TreeEntry>{file("", 1, 1)}; }, {4096, false}, 1, vfs::WriteFailure::EmptyName},
    {"name_with_slash", [] { return std::vector<TreeEntry>{file("a/b", 1, 1)}; }, {4096, false}, 1,
     vfs::WriteFailure::NameHasSlash},
    {"dot_dot", [] { return std::vector<TreeEntry>{file("..", 1, 1)}; }, {4096, false}, 1, vfs::WriteFailure::NameIsDot},
};

class WriterLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WriterLimits, RefusesBeforeWritingAndBlamesTheEntry) {
    const LimitCase& c = GetParam();
    if (c.blamed_id == 0) {
        const ArchiveWriter writer(c.tree(), c.options);
        // The archive must be larger than its blocks alone; for example, 2^31 - 1 bytes in
        // 65536-byte blocks make 32768 blocks, or 2^31 bytes, so the archive must be larger than 2
        // GiB.
        EXPECT_GT(writer.archive_size(), std::uint64_t{writer.block_count()} * c.options.block_size);
        return;
    }
    try {
        const ArchiveWriter writer(c.tree(), c.options);
        // Reaching this line means the constructor validated the tree without throwing, although
        // the case expects a refusal.
        FAIL() << "accepted";
    } catch (const vfs::WriteError& e) {
        EXPECT_EQ(e.entry_id(), c.blamed_id);
        EXPECT_EQ(e.failure(), c.failure);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterLimits, ::testing::ValuesIn(LIMITS),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ArchiveWriter, RefusesABlockSizeOfZeroAndUnknownTypes) {
    EXPECT_THROW(ArchiveWriter({}, {0, false}), std::invalid_argument);
    // Type 7 is neither a file nor a directory, and it is refused the same way as a zero block
    // size.
    EXPECT_THROW(ArchiveWriter({TreeEntry{"a", 7, 0, 0, {}}}, {512, false}), std::invalid_argument);
}

}  // namespace

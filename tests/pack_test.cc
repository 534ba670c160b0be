// Packing folders into archives: every archive made here is read back twice, by the
// built morvask (extracted into a fresh folder and compared with the source tree) and by
// this file's own reader, which checks the layout byte by byte: header, block table,
// records, padding, the order of entries and blocks, and every compressed chunk.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "host/threads.h"
#include "fault_disk.h"
#include "pack/pack.h"
#include "pack/pack_compression.h"
#include "pack/pack_failure.h"
#include "report/console.h"
#include "report/status_line.h"
#include "run_program.h"
#include "seed_archives.h"
#include "test_support.h"

namespace {

using morvask::PackSettings;
using testing_support::CapturedOutput;
using testing_support::list_tree;
using testing_support::native_name;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Type codes, read at byte 68 of each 88-byte record: 1 is data kept as is, 2 is a directory whose
// data is another record table, and 9 is data in length-prefixed zlib chunks.
constexpr std::uint32_t STORED = 1;
constexpr std::uint32_t DIRECTORY = 2;
constexpr std::uint32_t COMPRESSED = 9;

// Bytes no compressor can shrink.
std::string noise(std::size_t size, std::uint32_t seed = 1) { return testing_support::pattern(size, seed); }

// Bytes that compress well but not to nothing.
std::string text(std::size_t size, std::uint32_t seed = 1) {
    static const char* const words[] = {"forest ", "river ", "stone ", "tower ", "field\n", "gate "};
    std::string s;
    std::uint32_t x = seed;
    while (s.size() < size) {
        // The same seed always gives the same text. Bits 16 and up of each step pick one of the
        // six words, so the output is repeatable text made only of those words.
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 6];
    }
    // Cutting back to `size` may split the last word, so a request for 4097 bytes gives exactly
    // 4097.
    s.resize(size);
    return s;
}

// `relative` ("a/b/c", names as bytes) below `root`.
fs::path at(const fs::path& root, const std::string& relative) {
    fs::path path = root;
    std::size_t begin = 0;
    // Empty pieces are skipped, so "a//b" and a trailing '/' add nothing. For "a/b" the loop adds
    // "a" (end 1), then "b" (end 3), then stops once begin reaches 4. An empty string adds no
    // piece.
    while (begin <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', begin), relative.size());
        // Each piece is converted on its own with native_name, so names whose bytes are not valid
        // text keep their exact bytes.
        if (end > begin) path /= native_name(relative.substr(begin, end - begin));
        begin = end + 1;
    }
    return testing_support::reachable(path);
}

void make_file(const fs::path& root, const std::string& relative, const std::string& bytes) {
    // Parent folders are made first, so a file can be placed any number of levels down in one
    // call.
    fs::create_directories(at(root, relative).parent_path());
    write_file(at(root, relative), bytes);
}

struct PackResult {
    int status;
    std::string diagnostics;
};

PackResult pack(PackSettings settings) {
    CapturedOutput diagnostics;
    // Runs the packer against the real file system and keeps its message stream, so tests can
    // compare the messages as one string.
    const int status = morvask::pack_folder(settings, diagnostics.stream());
    return {status, diagnostics.text()};
}

PackSettings settings_for(const fs::path& source, const fs::path& archive) {
    PackSettings settings;
    settings.source_dir = source.string();
    settings.output = archive.string();
    return settings;
}

// ---------------------------------------------------------------------------------------
// The test's own reader: checks everything the layout promises and returns the tree.

std::uint32_t le32(const std::string& bytes, std::uint64_t offset) {
    // Reads four bytes at `offset` as a little-endian number, so the bytes 01 02 00 00 give 0x201.
    // The offset must leave four bytes in `bytes`.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool all_zero(const std::string& bytes, std::uint64_t offset, std::uint64_t length) {
    // Compares the range against a string of zero bytes. A length of 0 always passes.
    return bytes.compare(offset, length, std::string(length, '\0')) == 0;
}

struct ArchivedEntry {
    std::uint32_t type;
    std::string content;  // files, inflated
};

// Checks a whole archive held in memory. A single call to read() walks the root table and then,
// depth first, every child table. It uses next_block_ to require that entries take consecutive
// blocks in that visiting order. It moves the collected entries out, so each reader gives one
// result.
class LayoutReader {
public:
    explicit LayoutReader(std::string bytes) : bytes_(std::move(bytes)) {}

    // Every entry by path ("a/b"), after checking the whole archive.
    std::map<std::string, ArchivedEntry> read() {
        // The header is 308 bytes. Byte 4 holds the block size, 8 the count of block table
        // records, 12 the count of root records, and 304 the count of blocks in use. Bytes 20 and
        // 24 must hold fixed values, and all other bytes after the magic must be 0.
        EXPECT_GE(bytes_.size(), 308u);
        EXPECT_EQ(bytes_.substr(0, 4), std::string("\x00\x00\x80\x3F", 4));
        block_size_ = le32(bytes_, 4);
        block_count_ = le32(bytes_, 304);
        const std::uint32_t fat_count = le32(bytes_, 8);
        // The block table has spare room equal to the used count, or 1024 records if that is more.
        // For example, 10 used blocks give 10 + 1024 = 1034 records, and 3000 used blocks give
        // 6000.
        EXPECT_EQ(fat_count, block_count_ + std::max(block_count_, 1024u)) << "spare block table records";
        EXPECT_EQ(le32(bytes_, 20), 64u);
        EXPECT_EQ(le32(bytes_, 24), 50000u);
        EXPECT_TRUE(all_zero(bytes_, 16, 4) && all_zero(bytes_, 28, 276)) << "unused header bytes are 0";
        const std::uint32_t root_count = le32(bytes_, 12);
        // Data starts after the header, 8 bytes per block table record and 88 per root record. An
        // empty archive gives 308 + 8*1024 + 88*64, the size the empty-folder test expects.
        data_offset_ = 308 + 8 * std::uint64_t{fat_count} + 88 * std::uint64_t{root_count};
        EXPECT_EQ(bytes_.size(), data_offset_ + std::uint64_t{block_size_} * block_count_) << "file length";

        // Only the first block_count_ records of the block table are in use. The rest must be all
        // zero.
        EXPECT_TRUE(all_zero(bytes_, 308 + 8 * std::uint64_t{block_count_}, 8 * std::uint64_t{fat_count - block_count_}))
            << "spare block table records are 0";
        // The root's records, then at least 64 spare ones, all 0: the first ends the root.
        std::string root = bytes_.substr(308 + 8 * std::uint64_t{fat_count}, 88 * std::uint64_t{root_count});
        std::size_t live = 0;
        while (live + 88 <= root.size() && root[live] != '\0') live += 88;
        EXPECT_GE(root.size() - live, 64u * 88) << "spare root records";
        EXPECT_TRUE(all_zero(root, live, root.size() - live)) << "spare root records are 0";
        read_table(root.substr(0, live), "");
        // Blocks are numbered from 1, so after the walk next_block_ is one past the last block.
        // Any block left over or never reached breaks this equality.
        EXPECT_EQ(next_block_ - 1, block_count_) << "every block belongs to an entry";
        return std::move(entries_);
    }

private:
    // A directory's records: sorted, clean, and each entry's blocks the next ones.
    void read_table(const std::string& table, const std::string& parent) {
        std::string previous;
        // A table is a run of 88-byte records. The name runs up to 64 bytes, type is at 68, first
        // block at 76 and size at 80. The gaps at 64, 72 and 84 must be 0.
        for (std::size_t offset = 0; offset + 88 <= table.size(); offset += 88) {
            const std::string record = table.substr(offset, 88);
            const std::string name = record.substr(0, record.find('\0'));
            // The name must end with a zero byte inside its 64 bytes, so it can hold at most 63
            // bytes. The length test refusal and the 63-letter name in the awkward tree both
            // depend on this.
            ASSERT_LT(name.size(), 64u);
            EXPECT_TRUE(all_zero(record, name.size(), 64 - name.size()) && all_zero(record, 64, 4) &&
                        all_zero(record, 72, 4) && all_zero(record, 84, 4))
                << "unused record bytes are 0: " << name;
            if (offset > 0) {
                // std::string compares chars as unsigned bytes, so "B" (0x42) sorts before "a"
                // (0x61), and names with bytes of 0x80 and above sort last.
                EXPECT_LT(previous, name) << "names in byte order";
            }
            previous = name;
            read_entry(parent.empty() ? name : parent + "/" + name, le32(record, 68), le32(record, 76),
                       le32(record, 80));
        }
    }

    void read_entry(const std::string& path, std::uint32_t type, std::uint32_t first, std::uint32_t size) {
        // Rounds up to whole blocks. Size 4097 with block size 4096 gives 2 blocks, and size 0
        // gives none.
        const std::uint64_t blocks = (std::uint64_t{size} + block_size_ - 1) / block_size_;
        // An empty entry must record block 0. Any other entry must start at the next unused block.
        // A directory's own table therefore comes before the data of its children.
        EXPECT_EQ(first, blocks == 0 ? 0 : next_block_) << "blocks in the order a reader visits: " << path;
        // An empty entry has no blocks. Pointing it at next_block_ keeps the offset below in
        // range, and its padding check covers 0 bytes.
        if (blocks == 0) first = next_block_;
        for (std::uint64_t k = 0; k < blocks; ++k) {
            const std::uint64_t block = first + k;
            ASSERT_LE(block, block_count_);
            // Block b's table record is at 308 + 8*(b-1). Its first four bytes are 0 and its last
            // four link to the next block, with 0 ending the chain. For example, blocks 5, 6 and 7
            // link to 6, 7 and 0.
            const std::uint32_t next = le32(bytes_, 308 + 8 * (block - 1) + 4);
            EXPECT_EQ(next, k + 1 == blocks ? 0 : block + 1) << "block table link of " << path;
            EXPECT_TRUE(all_zero(bytes_, 308 + 8 * (block - 1), 4));
        }
        // Block b's data starts at data_offset_ + block_size_*(b-1). Because an entry's blocks are
        // consecutive, one substring reads the whole entry.
        const std::uint64_t begin = data_offset_ + std::uint64_t{block_size_} * (first - 1);
        // The unused tail of the last block must be zero. Size 4097 with 4096-byte blocks leaves
        // 4095 padding bytes.
        EXPECT_TRUE(all_zero(bytes_, begin + size, blocks * block_size_ - size)) << "padding of " << path;
        next_block_ = first + blocks;

        const std::string data = bytes_.substr(begin, size);
        if (type == DIRECTORY) {
            entries_[path] = {type, ""};
            // A directory's data is itself a table of records. Its children are read now, so their
            // blocks must follow this directory's blocks directly.
            read_table(data, path);
        } else if (type == COMPRESSED) {
            entries_[path] = {type, inflate_chunks(data, path)};
        } else {
            EXPECT_EQ(type, STORED) << path;
            entries_[path] = {type, data};
        }
    }

    static std::string inflate_chunks(const std::string& data, const std::string& path) {
        std::string content;
        std::size_t offset = 0;
        // Each chunk is a four-byte length followed by that many bytes of one zlib stream.
        while (offset < data.size()) {
            const std::uint32_t length = le32(data, offset);
            EXPECT_GT(length, 0u) << path;
            EXPECT_LE(offset + 4 + length, data.size()) << path;
            // The output buffer holds exactly 50000 bytes, so a chunk that inflates to more fails
            // with a zlib error instead of passing. Content of 50001 bytes must come as chunks of
            // 50000 and 1.
            std::string chunk(50000, '\0');
            uLongf got = chunk.size();
            EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(chunk.data()), &got,
                                 reinterpret_cast<const Bytef*>(data.data() + offset + 4), length),
                      Z_OK)
                << "each chunk one zlib stream of at most 50000 bytes: " << path;
            if (offset + 4 + length < data.size()) {
                EXPECT_EQ(got, 50000u) << "only the last chunk is short";
            }
            content.append(chunk.data(), got);
            offset += 4 + length;
        }
        // An entry is expected to have the compressed type only when its chunks, length fields
        // included, take fewer bytes than the content. Data that does not shrink should be stored
        // instead.
        EXPECT_LT(data.size(), content.size()) << "a compressed file is smaller than its content: " << path;
        return content;
    }

    std::string bytes_;
    std::uint32_t block_size_ = 0;
    std::uint32_t block_count_ = 0;
    std::uint64_t data_offset_ = 0;
    // Blocks are numbered from 1 because block 0 in a record means no blocks.
    std::uint64_t next_block_ = 1;
    std::map<std::string, ArchivedEntry> entries_;
};

std::map<std::string, ArchivedEntry> read_archive(const fs::path& archive) {
    return LayoutReader(read_file(archive)).read();
}

// Every entry of a folder in the form LayoutReader gives.
std::map<std::string, std::string> folder_contents(const fs::path& root) {
    std::map<std::string, std::string> contents;
    for (std::string path : list_tree(root)) {
        // list_tree marks folders with a trailing '/'. Each folder is stored under its bare path
        // with the "<folder>" marker, so a folder and a file compare in one map the same way
        // archive_contents builds it.
        if (path.back() == '/') {
            path.pop_back();
            contents[path] = "<folder>";
        } else {
            contents[path] = read_file(at(root, path));
        }
    }
    return contents;
}

std::map<std::string, std::string> archive_contents(const std::map<std::string, ArchivedEntry>& entries) {
    std::map<std::string, std::string> contents;
    // Directories become "<folder>" and files become their inflated or stored bytes, which matches
    // folder_contents entry for entry.
    for (const auto& [path, entry] : entries) contents[path] = entry.type == DIRECTORY ? "<folder>" : entry.content;
    return contents;
}

// Extracts `archive` with the built program into a fresh folder; returns its contents.
std::map<std::string, std::string> extract_with_program(const fs::path& archive, const fs::path& folder) {
    fs::create_directories(folder);
    // The program is given only the archive's absolute path and runs in `folder`. A failed run is
    // reported, and whatever was written is still listed.
    const auto result = testing_support::run_morvask({fs::absolute(archive).string()}, folder);
    EXPECT_EQ(result.status, 0) << result.output;
    return folder_contents(folder);
}

// A tree of the entries that are easy to get wrong.
void make_awkward_tree(const fs::path& root) {
    // Sizes sit on each side of a boundary: 4096 and 4097 for the default block, 50000 and 50001
    // for a compression chunk. The empty file and the one-byte file test the smallest cases.
    make_file(root, "empty.txt", "");
    make_file(root, "one-block.bin", noise(4096, 2));
    make_file(root, "one-block-and-a-byte.txt", text(4097));
    make_file(root, "chunk.txt", text(50000, 3));
    make_file(root, "chunk-and-a-byte.txt", text(50001, 4));
    // 16 * 50000 * 2 + 7 = 1,600,007 bytes.
    make_file(root, "pieces.txt", text(16 * 50000 * 2 + 7, 5));  // several compression pieces
    make_file(root, "pieces-noise.bin", noise(16 * 50000 + 1, 6));  // stored after compressing
    make_file(root, "noise.bin", noise(3000, 7));
    make_file(root, "tiny.txt", "x");
    // 63 bytes is the longest name a record can hold, since byte 64 must end it.
    make_file(root, std::string(63, 'n'), text(100, 8));
    make_file(root, "caf\xc3\xa9-\xe9\xff.txt", "bytes 0x80 and above");
    fs::create_directories(at(root, "empty folder"));
    fs::create_directories(at(root, "folders/with/only/empty/folders"));
    std::string deep;
    // Levels 0 to 38 give 39 single-letter folders, so bottom.txt is the 40th name down. That is
    // the deepest the refusal case for 41 levels allows.
    for (int level = 0; level < 39; ++level) deep += (level == 0 ? "" : "/") + std::string(1, char('a' + level % 26));
    make_file(root, deep + "/bottom.txt", "40 names down");
    // "B" and "a" test that tables sort by byte value, not by case-folded or locale order.
    make_file(root, "B/upper", "B sorts before a");
    make_file(root, "a/lower", "a sorts after B");
}

// ---------------------------------------------------------------------------------------
// Round trips

struct RoundTrip {
    const char* label;
    bool store;
    int level;
    // Block size for this run. The cases use 1 and 65536, the two ends of the allowed range, and
    // 512 and 4096 in between.
    std::uint32_t block_size;
};

class PackRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PackRoundTrip, AwkwardTreeComesBackByteForByte) {
    const RoundTrip& c = GetParam();
    TempDir folder;
    make_awkward_tree(folder / "src");
    PackSettings settings = settings_for(folder / "src", folder / "out.vfs");
    settings.store = c.store;
    settings.level = c.level;
    settings.block_size = c.block_size;
    const PackResult result = pack(settings);
    ASSERT_EQ(result.status, 0) << result.diagnostics;
    // A successful run with default settings prints nothing.
    EXPECT_EQ(result.diagnostics, "");

    const auto source = folder_contents(folder / "src");
    const auto entries = read_archive(folder / "out.vfs");
    EXPECT_EQ(archive_contents(entries), source);
    EXPECT_EQ(extract_with_program(folder / "out.vfs", folder / "x"), source);

    // Stored as they are: what compression cannot shrink, everything with --store.
    for (const char* name : {"empty.txt", "one-block.bin", "noise.bin", "pieces-noise.bin", "tiny.txt"}) {
        EXPECT_EQ(entries.at(name).type, STORED) << name;
    }
    EXPECT_EQ(entries.at("pieces.txt").type, c.store ? STORED : COMPRESSED);
    EXPECT_EQ(entries.at("chunk.txt").type, c.store ? STORED : COMPRESSED);
}

INSTANTIATE_TEST_SUITE_P(Settings, PackRoundTrip,
                         ::testing::Values(RoundTrip{"defaults", false, 6, 4096}, RoundTrip{"store", true, 6, 4096},
                                           RoundTrip{"fastest_block_1", false, 1, 1},
                                           RoundTrip{"smallest_block_512", false, 9, 512},
                                           RoundTrip{"store_block_65536", true, 6, 65536}),
                         [](const auto& info) { return std::string(info.param.label); });

// Extract, pack, extract again: the modder's round trip, over archives of the fixture
// builder (blocks out of order, several chunk sizes, a name used twice).
TEST(Pack, ExtractedFixtureArchivesPackBackToTheSameTree) {
    // Each seed is extracted once. Its tree is then packed and read back both by LayoutReader and
    // by the program, and every result must match the first extraction.
    for (const auto& seed : fuzz_seeds::seed_archives()) {
        TempDir folder;
        write_file(folder / "seed.vfs", seed.bytes);
        const auto first = extract_with_program(folder / "seed.vfs", folder / "first");
        ASSERT_EQ(pack(settings_for(folder / "first", folder / "packed.vfs")).status, 0) << seed.name;
        EXPECT_EQ(archive_contents(read_archive(folder / "packed.vfs")), first) << seed.name;
        EXPECT_EQ(extract_with_program(folder / "packed.vfs", folder / "second"), first) << seed.name;
    }
}

TEST(Pack, EmptyFolderGivesAnArchiveWithAnEmptyRoot) {
    TempDir folder;
    fs::create_directories(folder / "src");
    ASSERT_EQ(pack(settings_for(folder / "src", folder / "out.vfs")).status, 0);
    // The header and the spare room alone: 1,024 block records and 64 root records.
    EXPECT_EQ(read_file(folder / "out.vfs").size(), 308u + 8 * 1024 + 88 * 64);
    EXPECT_TRUE(read_archive(folder / "out.vfs").empty());
}

// ---------------------------------------------------------------------------------------
// The same tree gives the same bytes

TEST(Pack, SameTreeGivesTheSameBytesWhateverThreadsOrder) {
    TempDir folder;
    make_awkward_tree(folder / "one");
    // The same tree made again in the opposite order, so folders list in another order
    // and files carry other times.
    const auto contents = folder_contents(folder / "one");
    // Rebuilding in reverse map order creates the entries in a different order, so the packer
    // cannot depend on listing order or file times.
    for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
        if (it->second == "<folder>") {
            fs::create_directories(at(folder / "two", it->first));
        } else {
            make_file(folder / "two", it->first, it->second);
        }
    }
    std::string first;
    // The first pack, of tree "one" with 1 thread, sets the reference bytes, and every later case
    // must equal it. An archive is never empty, so `first` is set only once.
    for (const auto& [tree, threads] : {std::pair{"one", 1u}, {"one", 4u}, {"two", 3u}, {"one", 0u}}) {
        PackSettings settings = settings_for(folder / tree, folder / "out.vfs");
        settings.threads = threads;
        ASSERT_EQ(pack(settings).status, 0);
        const std::string bytes = read_file(folder / "out.vfs");
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << tree << " with " << threads << " threads";
    }
}

// Threads the system refuses are done without; with none at all, packing stops for want
// of memory and leaves no archive. However many are asked for, at most 16 compress.
TEST(Pack, ThreadsTheSystemRefuses) {
    TempDir folder;
    make_awkward_tree(folder / "tree");
    PackSettings settings = settings_for(folder / "tree", folder / "one.vfs");
    settings.threads = 1;
    ASSERT_EQ(pack(settings).status, 0);
    const std::string expected = read_file(folder / "one.vfs");

    settings.output = (folder / "out.vfs").string();
    settings.threads = 8;
    {
        // With only two worker threads able to start, 8 are asked for. The bytes must still match
        // the single-thread archive.
        const morvask::host::ThreadLimitForTests limit(2);
        ASSERT_EQ(pack(settings).status, 0);
        EXPECT_TRUE(read_file(folder / "out.vfs") == expected) << "with the two threads that started";
    }
    fs::remove(folder / "out.vfs");
    {
        // When no thread can start at all, the run must fail with status 1 and the out-of-memory
        // message, and must not create out.vfs.
        const morvask::host::ThreadLimitForTests none(0);
        const PackResult result = pack(settings);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.diagnostics, "morvask: out of memory\n");
        EXPECT_FALSE(fs::exists(folder / "out.vfs"));
    }
    settings.threads = 1024;
    const morvask::host::ThreadLimitForTests counted(1000);
    ASSERT_EQ(pack(settings).status, 0);
    // 1000 threads are allowed and 1024 are asked for, but exactly 16 start, which is the upper
    // limit on compressing threads.
    EXPECT_EQ(counted.started(), 16u);
}

// ---------------------------------------------------------------------------------------
// Refusals: a clear message naming the file, and no archive written

struct Refusal {
    // label names the test case. make builds the source tree, and adjust changes the settings.
    // path gives the entry named in the message, and message is the expected text after "morvask:
    // <name>: ".
    const char* label;
    void (*make)(const fs::path& source);
    void (*adjust)(PackSettings& settings);
    std::string (*path)();  // below the source folder; "" for the archive
    const char* message;
    // A name an archive cannot hold is followed by the line that counts such names.
    bool counted = false;
};

// Used by cases whose refusal comes from the tree alone.
void no_change(PackSettings&) {}

// `count` nested names of `length` letters, joined with '/'.
std::string nested(int count, std::size_t length) {
    // Builds names of repeated letters, changing letter at each level. For example, nested(3, 2)
    // is "aa/bb/cc".
    std::string path;
    for (int i = 0; i < count; ++i) path += (i ? "/" : "") + std::string(length, char('a' + i % 26));
    return path;
}

const char* const ONE_NAME_REFUSED =
    "1 name an archive cannot hold (each reported above): nothing was written; --skip-unstorable packs the rest";

// 41 levels deep is the first depth refused. For paths, 17 names of 60 bytes plus 16 slashes make
// 1036 bytes, over 1023, while 16 such names make only 975 bytes.
const Refusal REFUSALS[] = {
    {"name_of_64_bytes", [](const fs::path& s) { make_file(s, "d/" + std::string(64, 'x'), "a"); }, no_change,
     [] { return "d/" + std::string(64, 'x'); }, "name longer than 63 bytes", true},
#ifndef _WIN32
    {"name_with_backslash", [](const fs::path& s) { make_file(s, "a\\b", "a"); }, no_change,
     [] { return std::string("a\\b"); },
     "name contains a backslash", true},
#endif
    {"nested_41_deep", [](const fs::path& s) { fs::create_directories(at(s, nested(42, 1))); }, no_change,
     [] { return nested(41, 1); }, "nested more than 40 levels deep, more than archive readers follow"},
    {"path_over_1023_bytes", [](const fs::path& s) { fs::create_directories(at(s, nested(18, 60))); }, no_change,
     [] { return nested(17, 60); }, "path longer than 1023 bytes, more than archive readers follow"},
    {"entry_of_2_gib_stored",
     [](const fs::path& s) {
         make_file(s, "big.bin", "");
         // Resizing gives a file of exactly 2^31 bytes (2 GiB) without writing its data.
         fs::resize_file(at(s, "big.bin"), std::uint64_t{1} << 31);
     },
     [](PackSettings& p) { p.store = true; }, [] { return std::string("big.bin"); }, "data reaches 2 GiB, more than an entry can hold"},
    {"archive_past_2_gib",
     [](const fs::path& s) {
         for (const char* name : {"a.bin", "b.bin"}) {
             make_file(s, name, "");
             // Each file is 3 << 29 bytes, 1.5 GiB. a.bin fits, but b.bin carries the data past 2
             // GiB, so b.bin is the file named.
             fs::resize_file(at(s, name), std::uint64_t{3} << 29);
         }
     },
     [](PackSettings& p) { p.store = true; }, [] { return std::string("b.bin"); },
     "archive data reaches 2 GiB: 32-bit readers cannot read blocks there (--allow-large writes it for 64-bit "
     "readers such as morvask)"},
    {"missing_folder", [](const fs::path&) {}, [](PackSettings& p) { p.source_dir = (fs::path(p.source_dir) / "missing").string(); },
     [] { return std::string("missing"); }, "cannot read folder: "},  // and the system's reason
    {"block_size_0", [](const fs::path&) {}, [](PackSettings& p) { p.block_size = 0; }, [] { return std::string(); },
     "block size must be 1 to 65536"},
    {"block_size_65537", [](const fs::path&) {}, [](PackSettings& p) { p.block_size = 65537; }, [] { return std::string(); },
     "block size must be 1 to 65536"},
    {"level_10", [](const fs::path&) {}, [](PackSettings& p) { p.level = 10; }, [] { return std::string(); },
     "compression level must be 1 to 9"},
#ifndef _WIN32
    {"link_to_nothing_followed",
     [](const fs::path& s) {
         fs::create_directories(s);
         fs::create_symlink("nowhere", s / "dangling");
     },
     [](PackSettings& p) { p.follow = true; }, [] { return std::string("dangling"); }, "symbolic link leads nowhere"},
    {"link_loop_followed",
     [](const fs::path& s) {
         fs::create_directories(s / "d");
         // "up" leads to its own parent folder, so following it would pack the tree inside itself.
         fs::create_directory_symlink("..", s / "d" / "up");
     },
     [](PackSettings& p) { p.follow = true; }, [] { return std::string("d/up"); }, "symbolic link leads back into a folder being packed"},
#endif
};

class PackRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PackRefusal, NamesTheFileAndLeavesTheOldArchiveAlone) {
    const Refusal& c = GetParam();
    TempDir folder;
    fs::create_directories(folder / "src");
    c.make(folder / "src");
    // The earlier archive must survive every refusal byte for byte.
    write_file(folder / "out.vfs", "the archive of an earlier run");
    PackSettings settings = settings_for(folder / "src", folder / "out.vfs");
    c.adjust(settings);

    const PackResult result = pack(settings);
    EXPECT_EQ(result.status, 1);
    const std::string path = c.path();
    // An empty path means the refusal concerns the settings, so the archive path is named.
    // Otherwise the entry is named under the source folder with native separators.
    const std::string named =
        path.empty() ? settings.output : (fs::path(folder / "src") / fs::path(path).make_preferred()).string();
    const std::string expected = "morvask: " + named + ": " + c.message;
    const std::string count = c.counted ? "morvask: " + settings.source_dir + ": " + ONE_NAME_REFUSED + "\n" : "";
    EXPECT_EQ(result.diagnostics.substr(0, expected.size()), expected);
    // The first newline must end the refusal line itself. When a count line follows, it is the
    // only other line.
    EXPECT_EQ(result.diagnostics.find('\n'), result.diagnostics.size() - 1 - count.size()) << "one line";
    if (c.message[std::strlen(c.message) - 1] != ' ') {
        EXPECT_EQ(result.diagnostics, expected + "\n" + count);
    }
    EXPECT_EQ(read_file(folder / "out.vfs"), "the archive of an earlier run");
    // The top folder may hold only the source tree, "src/" itself and out.vfs. That is 2 more
    // entries than src, so no temporary file may remain.
    EXPECT_EQ(list_tree(folder.path()).size(), list_tree(folder / "src").size() + 2)
        << "nothing left beside the archive";
}

INSTANTIATE_TEST_SUITE_P(Cases, PackRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// The packer on a disk that fails: whatever write, creation or commit of its own files
// fails, the run says so, and the archive already at the path is left as it was with
// nothing beside it.

using testing_support::FaultDisk;

// The disk's names and sizes, for a failure message of reasonable length.
std::string describe(const FaultDisk& disk) {
    std::string text;
    for (const std::string& name : disk.all_names()) {
        text += name + " (" + std::to_string(disk.bytes(name).size()) + " bytes) ";
    }
    return text;
}

PackResult pack_on(FaultDisk& disk, const PackSettings& settings) {
    CapturedOutput diagnostics;
    // make_pack_disk lets the packer write through the FaultDisk instead of the real file system.
    // The source tree is still read from the real files.
    const int status = morvask::pack_folder(settings, *morvask::make_pack_disk(disk), diagnostics.stream());
    return {status, diagnostics.text()};
}

// Files that take every path of the writing side: small ones buffered with the tables,
// a file of several pieces, one that compression does not shrink, an empty one and, when
// stored, one copied whole.
void make_mixed_tree(const fs::path& root) {
    // 900 bytes is a small file. 1.8 MB of text covers several chunks, 300 KB of noise does not
    // compress, and the empty file and 70 KB file in a deeper folder complete the mix.
    make_file(root, "a.txt", text(900, 1));
    make_file(root, "maps/big.txt", text(1800 * 1000, 2));
    make_file(root, "maps/noise.bin", noise(300 * 1000, 3));
    make_file(root, "maps/empty", "");
    make_file(root, "z/deep/c.txt", text(70 * 1000, 4));
}

struct DiskCase {
    const char* label;
    bool store;
    unsigned threads;
};
// Stored runs use one thread. Compressed runs use one and three threads, which covers both
// sequential and parallel compression.
const DiskCase DISK_CASES[] = {{"stored", true, 1}, {"compressed_1", false, 1}, {"compressed_3", false, 3}};

TEST(PackDisk, TheArchiveOnAnyDiskIsTheSame) {
    TempDir folder;
    make_mixed_tree(folder / "src");
    for (const DiskCase& c : DISK_CASES) {
        SCOPED_TRACE(c.label);
        PackSettings settings = settings_for(folder / "src", folder / c.label);
        settings.store = c.store;
        settings.threads = c.threads;
        ASSERT_EQ(pack(settings).status, 0);
        FaultDisk disk;
        settings.output = "mem/out.vfs";
        ASSERT_EQ(pack_on(disk, settings).status, 0);
        // After success the disk must hold only the archive. Any scratch file has been removed or
        // was never made.
        ASSERT_EQ(disk.all_names(), std::vector<std::string>{"mem/out.vfs"}) << "the archive alone, no scratch file";
        EXPECT_TRUE(disk.bytes("mem/out.vfs") == read_file(folder / c.label));
    }
}

TEST(PackDisk, AnyFailedWriteCreateOrCommitLeavesTheOldArchiveAlone) {
    TempDir folder;
    make_mixed_tree(folder / "src");
    const std::string target = "mem/out.vfs";
    const std::string earlier = "the archive of an earlier run";
    const std::vector<std::string> alone = {target};
    for (const DiskCase& c : DISK_CASES) {
        SCOPED_TRACE(c.label);
        PackSettings settings = settings_for(folder / "src", target);
        settings.store = c.store;
        settings.threads = c.threads;
        FaultDisk whole(target, earlier);
        // A full run on an unlimited disk counts its steps in whole.steps. The loop below then
        // stops the run at each of those steps in turn.
        ASSERT_EQ(pack_on(whole, settings).status, 0);
        ASSERT_GT(whole.steps, 3);

        const auto expect_refused = [&](FaultDisk& disk, const std::string& message) {
            // The earlier archive is put back first, so each refusal starts from the same disk.
            disk.put(target, earlier);
            const PackResult result = pack_on(disk, settings);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.diagnostics, "morvask: " + target + ": " + message + "\n");
            EXPECT_EQ(disk.all_names(), alone) << describe(disk);
            EXPECT_EQ(disk.bytes(target), earlier);
        };
        // Every step of the run's own (creations, writes, flushes, the rename) stopped in
        // its turn: the last, the folder's flush after the rename, finds the new archive
        // in place but not confirmed kept, and says so.
        const std::vector<std::string> words = {
            "morvask: " + target + ": cannot create a file in the archive's folder\n",
            "morvask: " + target + ": cannot create a scratch file in the archive's folder\n",
            "morvask: " + target + ": cannot write the archive\n",
            "morvask: cannot write the scratch file\n",
            "morvask: " + target + ": cannot put the archive in place\n"};
        for (long n = 0; n < whole.steps; ++n) {
            SCOPED_TRACE("steps before the failure: " + std::to_string(n));
            FaultDisk disk(target, earlier);
            // The budget allows n steps before the failing one. Later it is set to -1 so
            // remove_leftovers can work on the disk.
            disk.budget = n;
            const PackResult result = pack_on(disk, settings);
            EXPECT_EQ(result.status, 1);
            // A run stopped between naming its temporary and the rename leaves the name,
            // which the next writer removes.
            disk.budget = -1;
            vfs::remove_leftovers(disk, target);
            EXPECT_EQ(disk.all_names(), alone) << describe(disk);
            // Only a failure at the very last step, the folder flush after the rename, leaves the
            // new archive in place. It must be identical to the one from the full run.
            if (n + 1 == whole.steps) {
                EXPECT_EQ(result.diagnostics, "morvask: " + target +
                                                  ": the change is made, but the disk did not confirm it is kept; "
                                                  "a power loss may undo it\n");
                EXPECT_TRUE(disk.bytes(target) == whole.bytes(target));
                continue;
            }
            // Every other failure must give exactly one of the five expected messages and must
            // leave the earlier archive in place.
            EXPECT_NE(std::find(words.begin(), words.end(), result.diagnostics), words.end()) << result.diagnostics;
            EXPECT_EQ(disk.bytes(target), earlier);
        }
        FaultDisk no_archive;
        no_archive.refuse_create.insert(target);
        expect_refused(no_archive, "cannot create a file in the archive's folder");
        FaultDisk no_commit;
        no_commit.refuse_put.insert(target);
        expect_refused(no_commit, "cannot put the archive in place");
        FaultDisk no_flush;
        no_flush.refuse_flush.insert(target);
        expect_refused(no_flush, "cannot write the archive");
        // A scratch file named target + ".scratch" is refused only in compressed cases, so its
        // message is checked only for them.
        if (!c.store) {
            FaultDisk no_scratch;
            no_scratch.refuse_create.insert(target + ".scratch");
            expect_refused(no_scratch, "cannot create a scratch file in the archive's folder");
        }
    }
}

// A power cut just after the rename must not leave the name of an earlier archive on
// bytes that were still in memory: the new archive reaches the storage first.
TEST(PackDisk, AnArchiveThatReplacesAnotherIsOnStorageBeforeItTakesTheName) {
    TempDir folder;
    make_mixed_tree(folder / "src");
    const std::string target = "mem/out.vfs";
    for (const DiskCase& c : DISK_CASES) {
        SCOPED_TRACE(c.label);
        PackSettings settings = settings_for(folder / "src", target);
        settings.store = c.store;
        settings.threads = c.threads;
        FaultDisk disk(target, "the archive of an earlier run");
        ASSERT_EQ(pack_on(disk, settings).status, 0);
        EXPECT_NE(disk.bytes(target), "the archive of an earlier run");
        // Whatever the power loss takes, the new archive is whole under the name.
        EXPECT_TRUE(disk.power_loss(FaultDisk::Loss::LoseAll).bytes(target) == disk.bytes(target));
    }
}

// ---------------------------------------------------------------------------------------
// What is skipped

// ---------------------------------------------------------------------------------------
// The compression stage begun while the catalogue is still being made, as the packer
// does while it reads the folder.

// A catalogue entry for the file at `path`, said to hold `size` bytes.
morvask::SourceItem catalogued(const fs::path& path, std::uint64_t size) {
    morvask::SourceItem item;
    item.native_path = path.native();
    item.display = path.string();
    // The size given may differ from the file's real size. This is how a test simulates a file
    // that changed after the listing.
    item.source_size = size;
    return item;
}

// The whole of a scratch file the stage wrote.
std::string scratch_bytes(const morvask::PackFile& scratch) {
    std::string bytes;
    char piece[65536];
    while (const std::size_t got = scratch.read_some_at(bytes.size(), piece, sizeof piece)) bytes.append(piece, got);
    return bytes;
}

// The per-item results of compression: the chosen type, the stored size and the item's offset in
// the scratch file. Two runs must agree on all three.
struct StagedForm {
    std::uint32_t type;
    std::uint64_t stored_size;
    std::uint64_t stage_offset;
    bool operator==(const StagedForm& o) const {
        return type == o.type && stored_size == o.stored_size && stage_offset == o.stage_offset;
    }
};

std::vector<StagedForm> forms(const std::vector<morvask::SourceItem>& items) {
    std::vector<StagedForm> out;
    for (const morvask::SourceItem& item : items) out.push_back({item.type, item.stored_size, item.stage_offset});
    return out;
}

TEST(CompressionRun, FedInStepsGivesWhatOneRunOverTheWholeCatalogueGives) {
    TempDir folder;
    std::vector<morvask::SourceItem> all;
    const std::string contents[] = {text(900, 1), noise(3000, 2), "", text(1800 * 1000, 3), text(70 * 1000, 4),
                                    noise(300 * 1000, 5), text(10, 6)};
    for (std::size_t i = 0; i < std::size(contents); ++i) {
        const fs::path path = folder / ("f" + std::to_string(i));
        write_file(path, contents[i]);
        all.push_back(catalogued(path, contents[i].size()));
    }
    morvask::ProgressSettings quiet;
    morvask::PackProgress progress(quiet);
    FaultDisk memory;
    const auto disk = morvask::make_pack_disk(memory);

    std::vector<morvask::SourceItem> whole = all;
    const auto whole_scratch = disk->create_scratch_beside("mem/whole.vfs");
    // The reference: the whole catalogue compressed in one call into its own scratch file.
    morvask::CompressionStage(6, 2).run(whole, *whole_scratch, progress);

    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        const auto scratch = disk->create_scratch_beside("mem/steps.vfs");
        std::vector<morvask::SourceItem> growing;
        morvask::CompressionRun run(6, threads, *scratch, progress);
        for (const morvask::SourceItem& item : all) {
            growing.push_back(item);
            // The catalogue grows by one item per step. The second call, with nothing added, must
            // not hand out an item again, or its data would appear twice in the scratch file.
            run.more(growing);
            run.more(growing);  // nothing new: hands out nothing twice
        }
        run.finish(growing);
        // After finish, the scratch bytes and each item's type, size and offset must match the
        // one-call run for both thread counts. This holds even though the data of items already
        // compressed was written while later items were not yet known.
        EXPECT_TRUE(scratch_bytes(*scratch) == scratch_bytes(*whole_scratch));
        EXPECT_TRUE(forms(growing) == forms(whole));
    }
}

TEST(CompressionRun, AFileThatFailsWhileTheCatalogueGrowsIsReportedWhenItIsFinished) {
    TempDir folder;
    write_file(folder / "short", text(1000));
    morvask::ProgressSettings quiet;
    morvask::PackProgress progress(quiet);
    FaultDisk memory;
    const auto scratch = morvask::make_pack_disk(memory)->create_scratch_beside("mem/out.vfs");
    morvask::CompressionRun run(6, 2, *scratch, progress);
    // Listed at 2000 bytes, it holds 1000: changed since the listing.
    std::vector<morvask::SourceItem> items{catalogued(folder / "short", 2000)};
    // The catalogue keeps growing while the workers find out; none of this may throw,
    // however soon they do.
    for (int i = 0; i < 200; ++i) {
        EXPECT_NO_THROW(run.more(items));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
        // finish is where the stored failure is raised, as a PackFailure naming the file with the
        // FileChanged message.
        run.finish(items);
        ADD_FAILURE() << "finished without a failure";
    } catch (const morvask::PackFailure& failure) {
        EXPECT_EQ(failure.path(), (folder / "short").string());
        EXPECT_EQ(failure.message(), morvask::Message::FileChanged);
    }
}

// Compressing begins before the totals are known: what was done before the status line
// starts is on it from the first drawing.
TEST(PackProgress, WorkDoneBeforeTheStartCounts) {
    CapturedOutput terminal;
    morvask::Console console(terminal.stream(), true);
    morvask::ProgressSettings settings;
    settings.status_line = [&console](std::uint64_t files, std::uint64_t bytes) {
        return std::make_unique<morvask::StatusLine>(console, 200, files, bytes, "packing");
    };
    {
        morvask::PackProgress progress(settings);
        // One 1 MiB file and 1 MiB more bytes are done before start(2, 3 MiB). Adding the second 1
        // MiB file gives 2 of 2 files and 3.0 of 3.0 MiB, so the work done before start is
        // counted.
        progress.file_done(1 << 20);
        progress.bytes_done(1 << 20);
        progress.start(2, 3 << 20, 0);
        progress.file_done(1 << 20);  // the last file is always drawn
        progress.clear();
    }
    EXPECT_NE(terminal.text().find("packing 2/2 files, 3.0/3.0 MiB"), std::string::npos) << terminal.text();
}

TEST(Pack, ArchiveInsideTheFolderIsSkippedByIdentityNotName) {
    TempDir folder;
    make_file(folder / "src", "a.txt", "a");
    make_file(folder / "src", "sub/out.vfs", "a file that only shares the archive's name");
    const fs::path archive = folder / "src" / "out.vfs";
    // Only the archive at the root is skipped. sub/out.vfs has the same name but is a different
    // file, so the archive holds a.txt, sub and sub/out.vfs, 3 entries. The second run must skip
    // the archive the first run left in the folder.
    for (int run = 0; run < 2; ++run) {  // the second run finds the first one's archive
        ASSERT_EQ(pack(settings_for(folder / "src", archive)).status, 0);
        const auto entries = read_archive(archive);
        EXPECT_EQ(entries.count("out.vfs"), 0u);
        EXPECT_EQ(entries.count("sub/out.vfs"), 1u);
        EXPECT_EQ(entries.size(), 3u);
    }
}

#ifndef _WIN32
// A FIFO and a socket, and links to a file and a folder.
void make_special_tree(const fs::path& root) {
    make_file(root, "real/file.txt", "the target");
    fs::create_symlink("real/file.txt", root / "link-to-file");
    fs::create_directory_symlink("real", root / "link-to-folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "socket").string();
    // sun_path has a fixed size. A longer temporary path could not be bound, so the check stops
    // the test instead.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding creates the socket file in the tree. Closing the descriptor leaves that file behind
    // for the packer to find.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(s);
}

// Counted in one line; listed one a line with verbose; not mentioned with quiet.
TEST(Pack, LinksAndSpecialFilesAreSkippedWithAWarning) {
    TempDir folder;
    const fs::path source = folder / "src";
    make_special_tree(source);
    const PackResult counted = pack(settings_for(source, folder / "out.vfs"));
    ASSERT_EQ(counted.status, 0);
    // The default run prints one summary line: two symbolic links, one FIFO and one socket.
    EXPECT_EQ(counted.diagnostics,
              "morvask: " + source.string() + ": skipped (-v lists them): symbolic links 2, FIFOs 1, sockets 1\n");
    PackSettings verbose = settings_for(source, folder / "out.vfs");
    verbose.verbose = true;
    const PackResult result = pack(verbose);
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < result.diagnostics.size();) {
        const std::size_t end = result.diagnostics.find('\n', begin);
        lines.push_back(result.diagnostics.substr(begin, end - begin));
        begin = end + 1;
    }
    // Sorting makes the comparison independent of the order in which the folder was listed.
    std::sort(lines.begin(), lines.end());
    const std::string prefix = "morvask: " + source.string() + "/";
    EXPECT_EQ(lines, (std::vector<std::string>{prefix + "fifo: skipped: FIFO",
                                               prefix + "link-to-file: skipped: symbolic link",
                                               prefix + "link-to-folder: skipped: symbolic link",
                                               prefix + "socket: skipped: socket"}));
    // Only the real folder and its file are packed. Both links, the FIFO and the socket are left
    // out.
    EXPECT_EQ(archive_contents(read_archive(folder / "out.vfs")),
              (std::map<std::string, std::string>{{"real", "<folder>"}, {"real/file.txt", "the target"}}));

    PackSettings quiet = settings_for(source, folder / "out.vfs");
    quiet.quiet = true;
    EXPECT_EQ(pack(quiet).diagnostics, "");
}

// A file name may hold any byte but '/': the packer's messages show its control bytes
// escaped, so that no name in a folder can move the cursor or command the terminal.
TEST(Pack, MessagesEscapeControlBytesInNames) {
    // The 13-byte name holds escape, bell, newline, tab and delete bytes. `shown` is how the
    // messages must print it: named escapes such as \a, \n and \t where one exists, three-digit
    // octal otherwise.
    const std::string name("\x1b]0;pwned\x07\n\t\x7f", 13);
    const std::string shown = "\\033]0;pwned\\a\\n\\t\\177";
    TempDir folder;
    const fs::path source = folder / "src";
    make_file(source, "real.txt", "a");
    fs::create_symlink("real.txt", source / name);
    PackSettings verbose = settings_for(source, folder / "out.vfs");
    verbose.verbose = true;
    const PackResult warned = pack(verbose);
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.diagnostics, "morvask: " + source.string() + "/" + shown + ": skipped: symbolic link\n");

    const fs::path other = folder / "other";
    // The too-long name sits inside a folder with the control-byte name. The refusal message must
    // escape that parent as well as show the 64-letter name.
    make_file(other, name + "/" + std::string(64, 'x'), "a");
    const PackResult refused = pack(settings_for(other, folder / "out.vfs"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.diagnostics, "morvask: " + other.string() + "/" + shown + "/" + std::string(64, 'x') +
                                       ": name longer than 63 bytes\n"
                                       "morvask: " + other.string() + ": " + ONE_NAME_REFUSED + "\n");
}

TEST(Pack, FollowingLinksPacksWhatTheyPointTo) {
    TempDir folder;
    make_special_tree(folder / "src");
    PackSettings settings = settings_for(folder / "src", folder / "out.vfs");
    settings.follow = true;
    settings.quiet = true;
    ASSERT_EQ(pack(settings).status, 0);
    // Each link is packed as what it points to, a file or a whole folder. The FIFO and the socket
    // are still left out, and quiet keeps them from being reported.
    EXPECT_EQ(archive_contents(read_archive(folder / "out.vfs")),
              (std::map<std::string, std::string>{{"link-to-file", "the target"},
                                                  {"link-to-folder", "<folder>"},
                                                  {"link-to-folder/file.txt", "the target"},
                                                  {"real", "<folder>"},
                                                  {"real/file.txt", "the target"}}));
}
#endif

}  // namespace

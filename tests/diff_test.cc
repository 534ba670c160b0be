// --diff: an archive against another archive and against a folder that differ in every
// way (added, removed, changed content, file against folder, same content stored
// differently), in path order, with diff's statuses; trouble is status 2.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "modes/diff.h"
#include "vfs_archive.h"

#include "program_cases.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::ProgramResult;
using testing_support::TempDir;
using testing_support::write_file;

const std::string WORLD = std::string(3000, 'w') + "end";

// old: a.txt, maps/ { world.txt (zlib), gone.txt, same.txt }, kind (file), tree/ { x }
ArchiveBuilder old_archive() {
    ArchiveBuilder b(512);
    b.add_root(b.add_file("a.txt", "same"));
    b.add_root(b.add_directory("maps", {b.add_compressed("world.txt", WORLD, 2000), b.add_file("gone.txt", "g"),
                                        b.add_compressed("same.txt", "equal content", 100)}));
    b.add_root(b.add_file("kind", "a file"));
    b.add_root(b.add_directory("tree", {b.add_file("x", "x")}));
    return b;
}

// new: a.txt (same, compressed this time), maps/ { world.txt (one byte changed),
// new.txt, same.txt (same stored bytes) }, kind/ (a folder) { y }, tree (a file), zz/ (new)
ArchiveBuilder new_archive() {
    ArchiveBuilder b(512);
    std::string world = WORLD;
    world[2500] = 'X';
    b.add_root(b.add_compressed("a.txt", "same", 100));
    b.add_root(b.add_directory("maps", {b.add_compressed("world.txt", world, 2000), b.add_file("new.txt", "n"),
                                        b.add_compressed("same.txt", "equal content", 100)}));
    b.add_root(b.add_directory("kind", {b.add_file("y", "y")}));
    b.add_root(b.add_file("tree", "now a file"));
    b.add_root(b.add_directory("zz", {}));
    return b;
}

const std::string DIFFERENCES =
    "T kind\n"
    "+ kind/y\n"
    "- maps/gone.txt\n"
    "+ maps/new.txt\n"
    "M maps/world.txt\n"
    "T tree\n"
    "- tree/x\n"
    "+ zz/\n";

class Diff : public testing_support::ProgramTest {
protected:
    void SetUp() override {
        old_archive().write((folder / "old.vfs").string());
        new_archive().write((folder / "new.vfs").string());
    }
};

TEST_F(Diff, ArchivesThatDifferEveryWay) {
    const ProgramResult result = morvask({"--diff", "old.vfs", "new.vfs"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, DIFFERENCES);
    EXPECT_EQ(result.errors, "");

    const ProgramResult back = morvask({"--diff", "new.vfs", "old.vfs"});
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.output,
              "T kind\n- kind/y\n+ maps/gone.txt\n- maps/new.txt\nM maps/world.txt\nT tree\n+ tree/x\n- zz/\n");

    const ProgramResult same = morvask({"--diff", "old.vfs", "old.vfs"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.output, "");
}

TEST_F(Diff, AnArchiveAgainstAFolder) {
    // The new archive's tree, written as files.
    ASSERT_EQ(morvask({"-x", "-C", "folder", "new.vfs"}).status, 0);
    const ProgramResult result = morvask({"--diff", "old.vfs", "folder"});
    EXPECT_EQ(result.status, 1) << result.errors;
    EXPECT_EQ(result.output, DIFFERENCES);
    EXPECT_EQ(result.errors, "");

    ASSERT_EQ(morvask({"-x", "-C", "copy", "old.vfs"}).status, 0);
    const ProgramResult same = morvask({"--diff", "old.vfs", "copy"});
    EXPECT_EQ(same.status, 0) << same.errors;
    EXPECT_EQ(same.output, "");

    // Sizes that match but a last byte that does not; a file of the same size stored.
    write_file(folder / "copy" / "maps" / "world.txt", WORLD.substr(0, WORLD.size() - 1) + "D");
    write_file(folder / "copy" / "a.txt", "SAME");
    const ProgramResult changed = morvask({"--diff", "old.vfs", "copy"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.output, "M a.txt\nM maps/world.txt\n");
}

// PATHs and filters narrow both sides as they narrow -l: a partial mod folder is
// compared with its part of the archive only. A PATH neither side holds is trouble.
TEST_F(Diff, PathsAndFiltersNarrowBothSides) {
    ASSERT_EQ(morvask({"-x", "-C", "mod", "new.vfs", "maps/world.txt"}).status, 0);
    check({
        {{"--diff", "old.vfs", "new.vfs", "maps"}, 1, "- maps/gone.txt\n+ maps/new.txt\nM maps/world.txt\n", ""},
        {{"--diff", "old.vfs", "new.vfs", "maps\\world.txt", "kind"}, 1, "T kind\n+ kind/y\nM maps/world.txt\n", ""},
        {{"--diff", "old.vfs", "new.vfs", "a.txt", "maps/same.txt"}, 0, "", ""},
        {{"--diff", "old.vfs", "new.vfs", "maps/*.txt", "--exclude", "world.txt"}, 1,
         "- maps/gone.txt\n+ maps/new.txt\n", ""},
        {{"--diff", "old.vfs", "new.vfs", "--exclude", "maps", "--exclude=kind", "--exclude", "tree"}, 1, "+ zz/\n", ""},
        {{"--diff", "old.vfs", "new.vfs", "--ignore-case", "MAPS/NEW.TXT"}, 1, "+ maps/new.txt\n", ""},
        {{"--diff", "old.vfs", "mod", "maps/world.txt"}, 1, "M maps/world.txt\n", ""},
        {{"--diff", "new.vfs", "mod", "maps/world.txt"}, 0, "", ""},
        {{"--diff", "old.vfs", "new.vfs", "maps/world.txt", "nowhere"}, 2, "M maps/world.txt\n",
         "morvask: old.vfs: nowhere: not found in either side compared\n"},
    });
}

TEST_F(Diff, TroubleIsStatusTwo) {
    // A damaged chunk in the first archive's world.txt.
    ArchiveBuilder b(512);
    std::string chunks = fixture::chunk_sequence(WORLD, 2000);
    chunks[20] ^= 0x55;
    b.add_root({"world.txt", fixture::kTypeCompressed, b.add_data(chunks), static_cast<std::uint32_t>(chunks.size())});
    b.add_root(b.add_file("z", "z"));
    b.write((folder / "damaged.vfs").string());
    ArchiveBuilder c(512);
    c.add_root(c.add_compressed("world.txt", WORLD, 1000));
    c.write((folder / "other.vfs").string());

    // The host's reason after "cannot open: " is its own: only the start is checked.
    check({
        {{"--diff", "damaged.vfs", "other.vfs"}, 2, "- z\n", "morvask: damaged.vfs: world.txt: zlib: data error!\n"},
        {{"--diff", "none.vfs", "other.vfs"}, 2, "", "morvask: none.vfs: cannot open: ", true},
        {{"--diff", "other.vfs"}, 2, "",
         "morvask: --diff compares ARCHIVE with another archive or folder, then the PATHs to compare\n"
         "Try 'morvask --help' for more information.\n"},
        {{"--diff", "-x", "a", "b"}, 2, "",
         "morvask: only one of -x, -l, -t, -p, -c, -u, --delete, --rename, --compact, --mount and --diff may be given\n"
         "Try 'morvask --help' for more information.\n"},
    });
}

// A source that counts the bytes read from it.
class CountingSource final : public vfs::ByteSource {
public:
    explicit CountingSource(const std::string& bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        const std::size_t got = bytes_.read_at(offset, dest, count);
        read_ += got;
        return got;
    }
    std::uint64_t read() const { return read_; }

private:
    vfs::MemorySource bytes_;
    mutable std::atomic<std::uint64_t> read_{0};
};

// Each side's stored data is read once, whether the contents are the same or differ,
// however their chunks are laid out.
TEST(DiffReads, EachSideIsReadOnce) {
    const std::string content = testing_support::content(6 * fixture::kMaxChunkOutput, 5);
    std::string changed_end = content;
    changed_end.back() ^= 1;
    std::string changed_start = content;
    changed_start.front() ^= 1;
    struct Case {
        const char* what;
        std::string second;
        std::size_t second_chunk;
        bool differ;
    };
    const Case cases[] = {
        {"same chunks", content, fixture::kMaxChunkOutput, false},
        {"same content, other chunks", content, 30000, false},
        {"last byte changed", changed_end, fixture::kMaxChunkOutput, true},
        {"first byte changed", changed_start, fixture::kMaxChunkOutput, true},
        {"last byte changed, other chunks", changed_end, 30000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder first(512);
        const Record a = first.add_compressed("f", content);
        first.add_root(a);
        ArchiveBuilder second(512);
        const Record b = second.add_compressed("f", c.second, c.second_chunk);
        second.add_root(b);
        auto source_a = std::make_unique<CountingSource>(first.bytes());
        auto source_b = std::make_unique<CountingSource>(second.bytes());
        const CountingSource& counted_a = *source_a;
        const CountingSource& counted_b = *source_b;
        const auto archive_a = vfs::open_archive(std::move(source_a));
        const auto archive_b = vfs::open_archive(std::move(source_b));
        const std::string record_a = fixture::record_bytes(a);
        const std::string record_b = fixture::record_bytes(b);
        const vfs::DirEntry entry_a = vfs::DirEntry::decode(reinterpret_cast<const std::uint8_t*>(record_a.data()));
        const vfs::DirEntry entry_b = vfs::DirEntry::decode(reinterpret_cast<const std::uint8_t*>(record_b.data()));
        const std::uint64_t before_a = counted_a.read();
        const std::uint64_t before_b = counted_b.read();

        EXPECT_EQ(morvask::entry_contents_differ(*archive_a, entry_a, *archive_b, entry_b), c.differ);
        // At most every block once (a read may take a whole last block).
        EXPECT_LE(counted_a.read() - before_a, a.size + 512u);
        EXPECT_LE(counted_b.read() - before_b, b.size + 512u);
    }
}

}  // namespace

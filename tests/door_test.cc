// The front door (morvask::Archive) on a disk in memory: walks that end on hostile trees,
// reads at any offset, changes committed and read back, crashes at every step of a
// commit, and a text for every status.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_disk.h"
#include "hostile_trees.h"
#include "morvask_archive.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using morvask::Archive;
using morvask::Entry;
using morvask::Status;
using testing_support::FaultDisk;
using testing_support::content;
using testing_support::pattern;

// Every FaultDisk here holds the archive under this one name, so opening, reading back and the
// checks that the archive is never its own target all point at the same file.
const std::string ARCHIVE = "archive";

// A tree of a folder, a compressed file of several chunks, a stored file and an empty
// one, laid out as a writer with spare room lays it out (so changes fit in place).
struct Sample {
    // 130000 bytes make chunks of 50000, 50000 and 30000, which is why the offset reads below pick
    // 49995 to cross the first chunk's end and 100000 to start the last chunk.
    std::string big = pattern(130000, 7);  // three chunks of 50000, the last shorter
    std::string small = "stored bytes";
    std::string bytes;

    // Records are built first and only placed by add_root, so the walk order is maps/,
    // maps/big.bin, maps/small.txt, then empty, as the walk test expects.
    Sample() {
        ArchiveBuilder b(512);
        const auto big_record = b.add_compressed("big.bin", big);
        const auto small_record = b.add_file("small.txt", small);
        const auto empty_record = b.add_file("empty", "");
        b.add_root(b.add_directory("maps", {big_record, small_record}));
        b.add_root(empty_record);
        bytes = b.bytes();
    }
};

// Turns the bytes of a read into a string so they compare directly with the Sample's contents.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// path -> content ("/" for a folder), as a reader of `disk` finds it.
std::map<std::string, std::string> tree_of(FaultDisk& disk) {
    // Entries are gathered in a first pass and each file is read only after the walk has ended, so
    // no read runs inside the walk's callback.
    Archive archive = Archive::open(ARCHIVE, Archive::Access::Read, disk);
    std::vector<Entry> entries;
    archive.walk([&](const Entry& e) {
        entries.push_back(e);
        return true;
    });
    std::map<std::string, std::string> tree;
    for (const Entry& e : entries) {
        // A folder maps to "/", which keeps a folder apart from an empty file (""); being keyed by
        // path, two trees compare equal whatever order the walk took.
        tree[e.path] = e.kind == Entry::Kind::Directory ? "/" : text_of(archive.read(e.path));
    }
    return tree;
}

// Gives the status of the morvask::Error the call throws, or Ok when it returns; any other
// exception passes through to the test.
Status status_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const morvask::Error& e) {
        return e.status();
    }
    return Status::Ok;
}

TEST(Door, EveryStatusHasATextOfItsOwn) {
    std::set<std::string> texts;
    // Every status from LOWEST_STATUS through End, both ends included, must have a non-empty text
    // other than the fallback; a failed set insert shows a text used twice.
    for (int status = morvask::LOWEST_STATUS; status <= static_cast<int>(Status::End); ++status) {
        const std::string text = morvask::status_text(status);
        EXPECT_FALSE(text.empty()) << status;
        EXPECT_NE(text, "unknown status") << status;
        EXPECT_TRUE(texts.insert(text).second) << status << " repeats " << text;
    }
    // One below and one above that range must fall back to "unknown status".
    EXPECT_STREQ(morvask::status_text(morvask::LOWEST_STATUS - 1), "unknown status");
    EXPECT_STREQ(morvask::status_text(static_cast<int>(Status::End) + 1), "unknown status");
    const morvask::Error error(Status::NotFound, "maps/x");
    // The error's text is its path, then ": ", then its status's text.
    EXPECT_STREQ(error.what(), "maps/x: not found in the archive");
}

// Trees without end (a folder holding itself, a cycle of two, 2^30 paths) end the walk
// with a status, after a bounded number of entries.
TEST(Door, WalksOfHostileTreesEndWithAnError) {
    // What ends each walk, and where: a loop at the folder that repeats one above it; too
    // many records for the whole archive.
    const std::map<std::string, std::pair<Status, std::string>> expected = {
        {"folder-holds-itself", {Status::DirectoryLoop, "a/a"}},
        {"two-folder-cycle", {Status::DirectoryLoop, "a/b/a"}},
        {"fan-out", {Status::TooManyRecords, ""}},
    };
    for (const fixture::HostileTree& tree : fixture::hostile_trees()) {
        SCOPED_TRACE(tree.name);
        FaultDisk disk(ARCHIVE, tree.bytes);
        Archive archive = Archive::open(ARCHIVE, Archive::Access::Read, disk);
        std::size_t seen = 0;
        std::string where;
        Status status = Status::Ok;
        try {
            // The callback stops at the millionth entry, so a walk that never detected the loop
            // ends with Ok and seen at 1000000, failing the checks below instead of hanging.
            archive.walk([&](const Entry&) { return ++seen < 1000000; });
        } catch (const morvask::Error& e) {
            status = e.status();
            where = e.path();
        }
        // Asserted first so a hostile tree with no expectation fails here, before expected.at()
        // would throw.
        ASSERT_EQ(expected.count(tree.name), 1u);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(expected.at(tree.name).first));
        EXPECT_EQ(where, expected.at(tree.name).second);
        EXPECT_LT(seen, 1000000u);
        EXPECT_GT(seen, 0u);
    }
}

TEST(Door, WalkListsTheTreeAndItsPrefixes) {
    const Sample sample;
    FaultDisk disk(ARCHIVE, sample.bytes);
    Archive archive = Archive::open(ARCHIVE, Archive::Access::Read, disk);
    std::vector<std::string> all;
    archive.walk([&](const Entry& e) {
        // Folding kind ("/") and compression (" z") into each string lets one vector check order,
        // kind and compression at once.
        all.push_back(e.path + (e.kind == Entry::Kind::Directory ? "/" : "") + (e.compressed ? " z" : ""));
        return true;
    });
    EXPECT_EQ(all, (std::vector<std::string>{"maps/", "maps/big.bin z", "maps/small.txt", "empty"}));
    std::vector<std::string> below;
    archive.walk([&](const Entry& e) {
        below.push_back(e.path);
        return false;  // the first only
    }, "\\maps\\");
    // The start was given with backslashes and a trailing separator, yet the entry comes back with
    // '/' and its full path from the root; returning false stopped the walk after it.
    EXPECT_EQ(below, std::vector<std::string>{"maps/big.bin"});
    // Starting a walk at a file gives NotADirectory; at a missing path, NotFound.
    EXPECT_EQ(status_of([&] { archive.walk([](const Entry&) { return true; }, "maps/small.txt"); }),
              Status::NotADirectory);
    EXPECT_EQ(status_of([&] { archive.walk([](const Entry&) { return true; }, "nothing"); }), Status::NotFound);
    // For a stored file the stored size is the content's length, 12 bytes here.
    EXPECT_EQ(archive.entry("maps/small.txt").stored_size, sample.small.size());
}

TEST(Door, ReadsAtAnyOffset) {
    const Sample sample;
    FaultDisk disk(ARCHIVE, sample.bytes);
    Archive archive = Archive::open(ARCHIVE, Archive::Access::Read, disk);
    struct Case {
        const char* path;
        std::uint64_t offset;
        std::size_t count;
    };
    const Case cases[] = {
        {"maps/big.bin", 0, 10},          {"maps/big.bin", 49995, 10},   // across a chunk's end
        {"maps/big.bin", 100000, 30000},  {"maps/big.bin", 129990, 100},  // to the end
        {"maps/big.bin", 130000, 5},      {"maps/big.bin", 999999, 5},    // at and past the end
        {"maps\\small.txt", 7, 100},      {"empty", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset));
        const std::string& content = std::string(c.path).find("big") != std::string::npos ? sample.big
                                     : std::string(c.path) == "empty"                   ? std::string()
                                                                                        : sample.small;
        std::string got(c.count, '\0');
        // The buffer holds count bytes and is cut to what read_at returns: at 129990 asking for
        // 100 leaves 10, at 130000 and past it leaves 0.
        got.resize(archive.read_at(c.path, c.offset, got.data(), got.size()));
        // substr clamps at the content's end, matching the short reads; an offset at or past the
        // end expects nothing.
        EXPECT_EQ(got, c.offset < content.size() ? content.substr(c.offset, c.count) : std::string());
    }
    EXPECT_EQ(archive.size("maps/big.bin"), sample.big.size());
    EXPECT_EQ(text_of(archive.read("maps/big.bin")), sample.big);
    char byte = 0;
    EXPECT_EQ(status_of([&] { archive.read_at("maps", 0, &byte, 1); }), Status::IsADirectory);
    EXPECT_EQ(status_of([&] { archive.read_at("maps/none", 0, &byte, 1); }), Status::NotFound);
    // A handle opened for reading refuses changes with ReadOnly.
    EXPECT_EQ(status_of([&] { archive.remove("empty"); }), Status::ReadOnly);
}

// Every kind of change, committed, then read back by a new reader; and the same handle
// goes on changing after its commit.
TEST(Door, ChangesCommittedAreReadBack) {
    const Sample sample;
    FaultDisk disk(ARCHIVE, sample.bytes);
    // The file put_file copies from sits on the same fault disk as the archive.
    disk.put("source.txt", pattern(70000, 3));
    const std::string text = content(120000, 9);
    {
        Archive archive = Archive::open(ARCHIVE, Archive::Access::Write, disk);
        // The options {9, 3} leave this file compressed after the commit, while {0, 1} below
        // stores raw.txt as it is, as the checks after commit show.
        archive.put("maps/small.txt", std::vector<std::uint8_t>(text.begin(), text.end()), {9, 3});
        archive.put("new/raw.txt", sample.small.data(), sample.small.size(), {0, 1});
        archive.put_file("new/from-disk.txt", "source.txt");
        // Makes both a and a/b; removing "a" after the first commit takes the whole branch, so
        // neither is in the expected tree.
        archive.make_directory("a/b");
        archive.rename("maps/big.bin", "moved.bin");
        archive.remove("empty");
        // Removing again fails with NotFound: pending changes count for later changes on the
        // handle, though entry() below still sees only the committed tree.
        EXPECT_EQ(status_of([&] { archive.remove("empty"); }), Status::NotFound);
        EXPECT_EQ(status_of([&] { archive.put("maps", "x", 1); }), Status::IsADirectory);
        EXPECT_EQ(status_of([&] { archive.put("bad/..", "x", 1); }), Status::NameIsDot);
        // The {10, 1} options are refused with InvalidArgument.
        EXPECT_EQ(status_of([&] { archive.put("x", "x", 1, {10, 1}); }), Status::InvalidArgument);
        // Copying in the archive's own file is refused.
        EXPECT_EQ(status_of([&] { archive.put_file("x", ARCHIVE); }), Status::InvalidArgument);
        EXPECT_TRUE(archive.has_changes());
        // Nothing shows before the commit.
        EXPECT_EQ(status_of([&] { archive.entry("moved.bin"); }), Status::NotFound);
        archive.commit();
        EXPECT_FALSE(archive.has_changes());
        EXPECT_TRUE(archive.entry("maps/small.txt").compressed);
        EXPECT_FALSE(archive.entry("new/raw.txt").compressed);
        // The same handle keeps changing after its commit and commits a second time.
        archive.remove("a");
        archive.commit();
    }
    const std::map<std::string, std::string> expected = {
        {"maps", "/"},          {"maps/small.txt", text}, {"moved.bin", sample.big},         {"new", "/"},
        {"new/from-disk.txt", pattern(70000, 3)},          {"new/raw.txt", sample.small},
    };
    // The expected tree has no empty, no a and no maps/big.bin: each removal and the rename took
    // effect.
    EXPECT_EQ(tree_of(disk), expected);
}

TEST(Door, CompressedBytesDoNotDependOnTheThreads) {
    const std::string text = content(2000000, 5);
    std::string first;
    // The same 2000000 bytes are written with 1, 2 and 5 threads, and the whole archive file must
    // come out identical each time.
    for (const unsigned threads : {1u, 2u, 5u}) {
        // Each run starts from a fresh disk holding the sample, so the runs differ only in thread
        // count.
        FaultDisk disk(ARCHIVE, Sample().bytes);
        {
            Archive archive = Archive::open(ARCHIVE, Archive::Access::Write, disk);
            archive.put("t", text.data(), text.size(), {6, threads});
            archive.commit();
        }
        if (first.empty()) {
            first = disk.bytes(ARCHIVE);
        } else {
            EXPECT_EQ(disk.bytes(ARCHIVE), first) << threads;
        }
    }
    // The bytes all runs agreed on must still read back as the original text.
    FaultDisk disk(ARCHIVE, first);
    EXPECT_EQ(tree_of(disk).at("t"), text);
}

TEST(Door, ExtractsAFileWhole) {
    const Sample sample;
    FaultDisk disk(ARCHIVE, sample.bytes);
    Archive archive = Archive::open(ARCHIVE, Archive::Access::Read, disk);
    archive.extract("maps/big.bin", "out.bin");
    EXPECT_EQ(disk.bytes("out.bin"), sample.big);
    EXPECT_EQ(status_of([&] { archive.extract("maps", "out.dir"); }), Status::IsADirectory);
    // The archive is never overwritten by what it holds.
    EXPECT_EQ(status_of([&] { archive.extract("maps/big.bin", ARCHIVE); }), Status::InvalidArgument);
    // The refused extract left the archive's bytes exactly as they were.
    EXPECT_EQ(disk.bytes(ARCHIVE), sample.bytes);
}

TEST(Door, CreatesAndCompacts) {
    FaultDisk disk;
    {
        Archive archive = Archive::create(ARCHIVE, 1024, disk);
        archive.put("a/b.txt", "hello", 5);
        archive.put("c.txt", pattern(5000, 1).data(), 5000);
        archive.commit();
        archive.remove("a");
        archive.commit();
    }
    // Creating over an existing archive fails with AlreadyExists rather than replacing it.
    EXPECT_EQ(status_of([&] { Archive::create(ARCHIVE, 1024, disk); }), Status::AlreadyExists);
    const auto before = tree_of(disk);
    Archive::compact(ARCHIVE, disk);
    EXPECT_EQ(tree_of(disk), before);
    // Only c.txt is left, since removing "a" took a/b.txt with it; compacting must not change that
    // tree.
    EXPECT_EQ(before.size(), 1u);
}

// A commit stopped at every step, then a power loss, then the next open: exactly the
// old tree or exactly the new one.
TEST(Door, CrashAtEveryStepOfACommitGivesTheOldOrTheNewTree) {
    const Sample sample;
    const std::string text = content(90000, 4);
    // Three kinds of change and one commit, run once cleanly and then under every crash point.
    const auto change = [&](FaultDisk& disk) {
        Archive archive = Archive::open(ARCHIVE, Archive::Access::Write, disk);
        archive.put("maps/small.txt", text.data(), text.size());
        archive.rename("maps/big.bin", "big.bin");
        archive.remove("empty");
        archive.commit();
    };
    FaultDisk old_disk(ARCHIVE, sample.bytes);
    const auto old_tree = tree_of(old_disk);
    FaultDisk clean(ARCHIVE, sample.bytes);
    change(clean);
    const auto new_tree = tree_of(clean);
    ASSERT_NE(old_tree, new_tree);
    int old_seen = 0, new_seen = 0;
    // The clean run's step count bounds the crash points tried, so every step of the commit is cut
    // off once under each kind of loss.
    for (long n = 0; n < clean.steps; ++n) {
        for (const auto loss : {FaultDisk::Loss::KeepAll, FaultDisk::Loss::LoseAll, FaultDisk::Loss::Random}) {
            SCOPED_TRACE("crash after step " + std::to_string(n));
            FaultDisk disk(ARCHIVE, sample.bytes);
            disk.budget = n;
            disk.tear = true;
            // With the step budget set, the change must fail; a status below Ok marks that
            // failure.
            EXPECT_LT(status_of([&] { change(disk); }), Status::Ok);
            FaultDisk after = disk.power_loss(loss, static_cast<unsigned>(n));
            const auto found = tree_of(after);
            // Any tree that is not the old one must be exactly the new one; a mix of both fails
            // here.
            if (found == old_tree) {
                ++old_seen;
            } else {
                ++new_seen;
                EXPECT_EQ(found, new_tree);
            }
        }
    }
    // Both outcomes must occur, so some crash points fall before the commit takes effect and some
    // after.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

}  // namespace

// What is already on disk survives every archive: the archive itself, files reached
// through links, FIFOs; replayed data is bounded; names cannot drive the terminal; lost
// output and exhausted memory end the run as failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "report/console.h"
#include "memory_disk.h"
#include "cli/run.h"
#include "replay_budget.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::BANNER_TEXT;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::progress;

// Each archive holds an entry that, when extracted in the archive's own folder, lands on the
// archive. It does so either by the archive's name or, through a hard link, by a second name of
// the same file. Plain and compressed forms of that entry are both tried. Whatever the form, the
// run refuses the entry with status 1 and leaves the archive's bytes as they were.
TEST(ArchiveIdentity, TheArchiveIsNeverAnOutputByAnyName) {
    struct Case {
        const char* entry;       // the entry's name, written where the archive lies
        bool via_hard_link;      // the entry's name is a second name of the archive
    };
    // Two cases times two forms give four runs, each in a fresh folder, so no earlier run's output
    // is seen.
    for (const Case c : {Case{"a.vfs", false}, Case{"link.vfs", true}}) {
        for (const bool compressed : {false, true}) {
            TempDir place;
            ArchiveBuilder b(512);
            // The colliding entry comes first; its failure line differs between the compressed and
            // the stored form, as the expected output below spells out.
            b.add_root(compressed ? b.add_compressed(c.entry, "evil") : b.add_file(c.entry, "evil"));
            // A harmless entry after the colliding one lets the -x run show that extraction goes
            // on past the refused entry.
            b.add_root(b.add_file("after", "x"));
            b.write((place / "a.vfs").string());
            const std::string before = read_file(place / "a.vfs");
            // The link is made after the bytes are captured, so before is the content under both
            // names.
            if (c.via_hard_link) fs::create_hard_link(place / "a.vfs", place / "link.vfs");

            // Plain extraction stops at the colliding entry: the output ends with its progress
            // line and the failure, with no line for after.
            const auto result = testing_support::run_morvask({"a.vfs"}, place.path());
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, BANNER_TEXT + progress(c.entry) +
                                         (compressed ? "\nfailed to to open file\n" : "\nfailed to open file\n"));
            EXPECT_EQ(read_file(place / "a.vfs"), before) << c.entry;
            if (c.via_hard_link) {
                EXPECT_EQ(read_file(place / "link.vfs"), before);
            }

            // With -x the refusal still gives status 1, yet the later entry is written, as the
            // last check shows.
            const auto salvage = testing_support::run_morvask({"-x", "a.vfs"}, place.path());
            EXPECT_EQ(salvage.status, 1);
            EXPECT_EQ(read_file(place / "a.vfs"), before);
            EXPECT_EQ(read_file(place / "after"), "x") << "the rest is extracted";
        }
    }
}

#ifndef _WIN32
// Something the user already has at an entry's path, outside the output folder's
// control: it is replaced, never written through, and what it led to stays as it was.
TEST(ExistingPaths, LinksFifosAndSecondNamesAreReplacedNotWrittenThrough) {
    // Each case names a situation and a function that plants it in the output folder before the
    // run, pointing at or standing in for something under outside.
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& out, const fs::path& outside);
    };
    // Each case plants one of five things where the archive will write: a link to a file outside,
    // a second name of that file, a FIFO, a link where the directory dir must be, or a link to
    // nothing.
    const Case cases[] = {
        {"symbolic link to a file outside",
         [](const fs::path& out, const fs::path& outside) { fs::create_symlink(outside / "victim", out / "file"); }},
        {"hard link to a file outside",
         [](const fs::path& out, const fs::path& outside) { fs::create_hard_link(outside / "victim", out / "file"); }},
        {"FIFO", [](const fs::path& out, const fs::path&) { ASSERT_EQ(::mkfifo((out / "file").c_str(), 0600), 0); }},
        {"symbolic link where a directory goes",
         [](const fs::path& out, const fs::path& outside) { fs::create_directory_symlink(outside, out / "dir"); }},
        {"dangling symbolic link",
         [](const fs::path& out, const fs::path& outside) { fs::create_symlink(outside / "none", out / "file"); }},
    };
    for (const Case& c : cases) {
        // An empty form adds no argument, so the plain run gets only the archive path.
        for (const char* form : {"", "-x"}) {
            TempDir place;
            const fs::path out = place / "out";
            const fs::path outside = place / "outside";
            fs::create_directories(out);
            fs::create_directories(outside);
            write_file(outside / "victim", "precious");
            ArchiveBuilder b(512);
            // The planted names file and dir match these two root entries, so each case collides
            // with exactly one of them.
            b.add_root(b.add_compressed("file", "from the archive"));
            b.add_root(b.add_directory("dir", {b.add_file("inner", "inside")}));
            b.write((place / "a.vfs").string());
            c.prepare(out, outside);

            // The run works inside out, so the archive one level up is reached as ../a.vfs.
            std::vector<std::string> args{"../a.vfs"};
            if (*form) args.insert(args.begin(), form);
            const auto result = testing_support::run_morvask(args, out);
            // Replacing a planted name is not an error: every case ends with status 0.
            EXPECT_EQ(result.status, 0) << c.what << " " << result.errors;
            EXPECT_EQ(read_file(outside / "victim"), "precious") << c.what;
            // Nothing new appears outside either, so nothing went through the link planted at dir.
            EXPECT_EQ(testing_support::list_tree(outside), std::vector<std::string>{"victim"}) << c.what;
            // symlink_status looks at the name itself, so a link left in place fails this check
            // even when its target is a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "file"))) << c.what;
            EXPECT_EQ(read_file(out / "file"), "from the archive") << c.what;
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "dir"))) << c.what;
            EXPECT_EQ(read_file(out / "dir" / "inner"), "inside") << c.what;
        }
    }
}

// Standard output is /dev/full, where every write fails, while errors are captured. Both with and
// without -p, a run whose output was lost must say so and end with status 1.
TEST(StandardOutput, LostOutputEndsWithStatusOne) {
    TempDir place;
    ArchiveBuilder b(512);
    b.add_root(b.add_file("f", "data"));
    b.write((place / "a.vfs").string());
    for (const std::vector<const char*>& args : {std::vector<const char*>{"morvask", "a.vfs"},
                                                   std::vector<const char*>{"morvask", "-p", "a.vfs"}}) {
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        testing_support::MemoryDisk disk;
        testing_support::CapturedOutput errors;
        int status = -1;
        {
            morvask::Console out(full, false);
            morvask::Console error_console(errors.stream(), false);
            // The last member ignores the source it is given and returns a fresh MemoryDisk, so no
            // extraction touches the real file system.
            morvask::Environment env{out, error_console, 0, [&](const vfs::ByteSource&) {
                                         return std::make_unique<testing_support::MemoryDisk>();
                                     }};
            // run resolves a.vfs against the current directory, so that is switched to place for
            // the call and back after it.
            const fs::path previous = fs::current_path();
            fs::current_path(place.path());
            status = morvask::run(static_cast<int>(args.size()), args.data(), env);
            fs::current_path(previous);
        }
        std::fclose(full);
        EXPECT_EQ(status, 1) << args[1];
        EXPECT_EQ(errors.text(), "morvask: write error on standard output\n");
    }
}
#endif

// Many records sharing one 4096-byte chain would make extraction write far more than the archive
// holds. Shared data is admitted only up to the archive's length.
TEST(ReplayBudget, SharedDataIsBoundedByTheArchivesLength) {
    // `copies` records all pointing at one piece of data.
    auto archive_with = [](int copies) {
        ArchiveBuilder b(512);
        const Record data = b.add_file("f0", std::string(4096, 'd'));
        // Every record copies f0's type, first block and size, so all share the same blocks and
        // differ only in name; record 0 is named f0 itself.
        for (int i = 0; i < copies; ++i) b.add_root({"f" + std::to_string(i), data.type, data.first_block, data.size});
        return b;
    };
    {
        // One copy of everything still extracts.
        testing_support::MemoryDisk disk;
        TempDir place;
        // Two records replay one 4096-byte copy, well under the archive's length, so both are
        // written.
        archive_with(2).write((place / "a.vfs").string());
        const auto result = testing_support::run_in_process({(place / "a.vfs").string()}, disk);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(disk.entries.size(), 2u);
    }
    TempDir place;
    const ArchiveBuilder many = archive_with(40);
    many.write((place / "a.vfs").string());
    // Entry i replays 4096 bytes for every i >= 1; the first to exceed the length fails.
    const std::size_t allowed = static_cast<std::size_t>(many.archive_size() / 4096) + 1;
    // The refused entry must be the same with jobs 0 and with 2.
    for (const unsigned jobs : {0u, 2u}) {
        testing_support::MemoryDisk disk;
        const auto result = testing_support::run_in_process({(place / "a.vfs").string()}, disk, jobs);
        EXPECT_EQ(result.status, 1);
        std::string expected = BANNER_TEXT;
        // The refused entry still gets its progress line, so i runs up to allowed inclusive while
        // the disk holds only allowed entries.
        for (std::size_t i = 0; i <= allowed; ++i) expected += progress("f" + std::to_string(i));
        EXPECT_EQ(result.output, expected + "\ndamaged directory tree\n");
        EXPECT_EQ(disk.entries.size(), allowed) << "nothing is created for the refused entry";
    }
}

// The budget admits entries without walking their chains while no two chains can meet;
// whatever the block table and the entries, its answers are those of walking every chain.
TEST(ReplayBudget, AnswersAsIfEveryChainWereWalked) {
    // Small blocks and a 64-block table keep each seed fast, while 300 seeds cover every shape
    // many times.
    constexpr std::uint32_t BLOCK = 16;
    constexpr std::uint32_t BLOCKS = 64;
    for (unsigned seed = 0; seed < 300; ++seed) {
        std::mt19937 random(seed);
        const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
        ArchiveBuilder b(BLOCK);
        b.reserve_blocks(BLOCKS);
        // Chains apart: the blocks in a random order, cut into chains. Some cases then
        // let chains meet, loop, or leave the table.
        std::vector<std::uint32_t> order(BLOCKS);
        // Block numbers start at 1, since 0 ends a chain both in set_next and in the walk below.
        std::iota(order.begin(), order.end(), 1u);
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::uint32_t> starts{order[0]};
        // Each link is cut with a chance of one in eight, and each cut starts a chain at the next
        // block in order. starts thus lists every chain's head.
        for (std::uint32_t i = 0; i + 1 < BLOCKS; ++i) {
            const bool cut = below(8) == 0;
            b.set_next(order[i], cut ? 0 : order[i + 1]);
            if (cut) starts.push_back(order[i + 1]);
        }
        b.set_next(order[BLOCKS - 1], 0);
        const unsigned shape = seed % 4;  // 0: apart; 1: a chain meets another; 2: a loop; 3: out of the table
        // One random block is pointed at another, which may join two chains or close a loop; both
        // draws may even pick the same block.
        if (shape == 1) b.set_next(order[below(BLOCKS)], order[below(BLOCKS)]);
        // Pointing a block back at order[0], the first chain's head, either closes a loop through
        // it or makes another chain meet the first.
        if (shape == 2) b.set_next(order[below(BLOCKS)], order[0]);
        // Targets 65 to 67 lie past the last block, where the walk below stops.
        if (shape == 3) b.set_next(order[below(BLOCKS)], BLOCKS + 1 + below(3));
        b.add_root({"f", fixture::kTypeStored, order[0], BLOCK});
        const std::string image = b.bytes();
        std::vector<std::uint8_t> bytes(image.begin(), image.end());
        const auto archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(std::move(bytes)));

        // Mostly chain starts; now and then a block inside a chain, a start used again,
        // or no block at all.
        std::vector<vfs::DirEntry> entries(40);
        for (vfs::DirEntry& entry : entries) {
            entry = vfs::DirEntry{};
            const unsigned kind = below(10);
            // Seven draws in ten pick a chain head and two pick any block, often one inside a
            // chain. The last draw gives 0 or 69, a block past the table.
            entry.first_block = kind < 7 ? starts[below(static_cast<std::uint32_t>(starts.size()))]
                                : kind < 9 ? order[below(BLOCKS)]
                                           : below(2) * (BLOCKS + 5);
            // Sizes up to 191 bytes span up to 12 blocks of 16, so many entries run past the end
            // of short chains.
            entry.size = below(BLOCK * 12);
        }
        // Since 3 and 4 share no factor, this case also meets every shape, including chains that
        // meet or loop.
        if (seed % 3 == 0) {
            // Each start once: with chains apart, no entry needs a walk.
            std::shuffle(starts.begin(), starts.end(), random);
            // At most 40 entries are kept, and at most one per head.
            entries.resize(std::min(entries.size(), starts.size()));
            for (std::size_t i = 0; i < entries.size(); ++i) entries[i].first_block = starts[i];
        }

        // Every chain walked, every block read remembered.
        std::set<std::uint32_t> read;
        // read and replayed carry over from entry to entry: a block an earlier entry read counts
        // as replayed for a later one. The answers therefore depend on the order of the entries.
        std::uint64_t replayed = 0;
        const auto walked_answer = [&](const vfs::DirEntry& entry) {
            // Rounds up: a size of 17 needs 2 blocks of 16.
            const std::uint64_t blocks = (entry.size + BLOCK - 1) / BLOCK;
            // Empty entries, and those for which holds_blocks is false, are admitted and add
            // nothing to replayed.
            if (entry.size == 0 || !archive->holds_blocks(blocks)) return true;
            std::uint32_t block = entry.first_block;
            for (std::uint64_t k = 0; k < blocks; ++k) {
                if (k > 0) block = archive->next_block(block);
                // A 0 or a block past the table ends the walk early; loops stay bounded because at
                // most blocks steps are taken.
                if (block == 0 || block > archive->block_count()) break;
                // Only the part of block k that the entry uses is counted: for a size of 40, k = 2
                // counts 8 bytes.
                if (!read.insert(block).second) replayed += std::min<std::uint64_t>(BLOCK, entry.size - k * BLOCK);
            }
            // replayed never shrinks, so once it passes the source size every later answer is
            // false.
            return replayed <= archive->source().size();
        };

        // One budget serves all entries and is asked in the model's order, so what it remembers of
        // earlier entries is compared step by step.
        vfs::ReplayBudget budget(*archive);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const bool expected = walked_answer(entries[i]);
            ASSERT_EQ(budget.admit(entries[i]), expected)
                << "seed " << seed << ", entry " << i << " starting at block " << entries[i].first_block;
        }
    }
}

// On a terminal each control byte in a name is shown as one '?', while a pipe gets the name byte
// for byte.
TEST(Terminal, ProgressLineShowsControlBytesAsQuestionMarksOnATerminalOnly) {
    const std::string name = "a\x1b]52;c;x\x07\rb";
    for (const bool terminal : {true, false}) {
        testing_support::CapturedOutput captured;
        {
            // The second argument tells the console whether its stream is a terminal; here it is
            // forced either way.
            morvask::Console console(captured.stream(), terminal);
            console.print_progress(name);
            console.finish();
        }
        // Three control bytes in name give three '?' in shown; every other byte is kept.
        const std::string shown = terminal ? "a?]52;c;x??b" : name;
        EXPECT_EQ(captured.text(), progress(shown)) << (terminal ? "terminal" : "pipe");
    }
}

// A disk whose file creation finds no memory.
class ExhaustedDisk final : public morvask::OutputDisk {
public:
    // Directories are always created and nothing exists, so the first failure any entry meets is
    // the bad_alloc from create_file.
    morvask::MakeDirectory make_directory(const std::string&) override { return morvask::MakeDirectory::Created; }
    std::unique_ptr<vfs::File> create_file(const std::string&) override { throw std::bad_alloc(); }
    bool exists(const std::string&) override { return false; }
    void remove_file(const std::string&) override {}
};

// Plain extraction stops after f's progress line with "out of memory". With -x the run also ends
// with status 1, and the message names f only.
TEST(Memory, ExhaustedMemoryIsAFailureWithAMessage) {
    TempDir place;
    ArchiveBuilder b(512);
    b.add_root(b.add_file("f", "data"));
    b.add_root(b.add_file("g", "data"));
    b.write((place / "a.vfs").string());
    // The disk can serve both runs because it never holds anything.
    for (const unsigned jobs : {0u, 2u}) {
        ExhaustedDisk disk;
        const auto classic = testing_support::run_in_process({(place / "a.vfs").string()}, disk, jobs);
        EXPECT_EQ(classic.status, 1);
        EXPECT_EQ(classic.output, BANNER_TEXT + progress("f") + "\nout of memory\n");
        const auto option = testing_support::run_in_process({"-x", (place / "a.vfs").string()}, disk, jobs);
        EXPECT_EQ(option.status, 1);
        EXPECT_EQ(option.errors, "morvask: " + (place / "a.vfs").string() + ": f: out of memory\n")
            << "memory ends the run even when it would go on";
    }
}

}  // namespace

// The C interface (morvask.h) through the shared library, on archives in a temporary
// folder: statuses and their texts, walks of hostile trees, reads at offsets, changes
// committed and read back; and the C example program on a fixture archive.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "hostile_trees.h"
#include "morvask.h"
#include "run_program.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using testing_support::content;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// maps/big.bin compressed in three chunks, maps/small.txt stored.
std::string sample_archive(const std::string& big, const std::string& small) {
    fixture::ArchiveBuilder b(512);
    const auto big_record = b.add_compressed("big.bin", big);
    const auto small_record = b.add_file("small.txt", small);
    b.add_root(b.add_directory("maps", {big_record, small_record}));
    return b.bytes();
}

// Every entry of a walk as "d path" or "f path", then the status that ended it.
std::vector<std::string> walk(morvask_archive* archive, int& end) {
    std::vector<std::string> seen;
    morvask_entry* entry = nullptr;
    while ((end = morvask_next_entry(archive, &entry)) == MORVASK_ENTRY && seen.size() < 1000000) {
        seen.push_back((morvask_entry_kind(entry) == MORVASK_DIRECTORY ? "d " : "f ") +
                       std::string(morvask_entry_path(entry)));
    }
    return seen;
}

TEST(CInterface, EveryStatusHasAText) {
    std::set<std::string> texts;
    // Every status from the lowest through `MORVASK_END` must have its own text, and values
    // outside that range share the "unknown status" text.
    for (int status = MORVASK_LOWEST_STATUS; status <= MORVASK_END; ++status) {
        ASSERT_NE(morvask_strerror(status), nullptr);
        EXPECT_TRUE(texts.insert(morvask_strerror(status)).second) << status;
        EXPECT_STRNE(morvask_strerror(status), "unknown status") << status;
    }
    EXPECT_STREQ(morvask_strerror(MORVASK_LOWEST_STATUS - 1), "unknown status");
    EXPECT_STREQ(morvask_strerror(1000), "unknown status");
    EXPECT_STREQ(morvask_version(), "1.0.0");
}

TEST(CInterface, RefusesWhatItCannotDo) {
    TempDir dir;
    // The handle starts as a pointer that is not null, so the next check proves that a failed open
    // sets it to null.
    morvask_archive* archive = reinterpret_cast<morvask_archive*>(&dir);  // overwritten
    EXPECT_EQ(morvask_open((dir / "missing.vfs").string().c_str(), MORVASK_READ, &archive), MORVASK_ERR_CANNOT_OPEN);
    EXPECT_EQ(archive, nullptr);
    write_file(dir / "short.vfs", "abc");
    EXPECT_EQ(morvask_open((dir / "short.vfs").string().c_str(), MORVASK_READ, &archive), MORVASK_ERR_SHORT_HEADER);
    EXPECT_EQ(morvask_open(nullptr, MORVASK_READ, &archive), MORVASK_ERR_INVALID_ARGUMENT);
    // The mode 7 is neither read nor write, so the call fails before the path is looked at.
    EXPECT_EQ(morvask_open("x", 7, &archive), MORVASK_ERR_INVALID_ARGUMENT);
    morvask_close(nullptr);

    write_file(dir / "a.vfs", sample_archive("big", "small"));
    ASSERT_EQ(morvask_open((dir / "a.vfs").string().c_str(), MORVASK_READ, &archive), MORVASK_OK);
    // The shared lock keeps a writer out, and says so.
    morvask_archive* writer = nullptr;
    EXPECT_EQ(morvask_open((dir / "a.vfs").string().c_str(), MORVASK_WRITE, &writer), MORVASK_ERR_BUSY);
    EXPECT_EQ(morvask_delete(archive, "maps"), MORVASK_ERR_READ_ONLY);
    // The error text for the last failure is prefixed with the archive's path when the whole
    // archive is at fault, and with the entry path when a lookup fails, as the next call shows.
    EXPECT_EQ(morvask_error_string(archive), (dir / "a.vfs").string() + ": the archive was opened for reading only");
    std::uint64_t size = 0;
    EXPECT_EQ(morvask_size(archive, "maps/none", &size), MORVASK_ERR_NOT_FOUND);
    EXPECT_STREQ(morvask_error_string(archive), "maps/none: not found in the archive");
    morvask_close(archive);
}

TEST(CInterface, WalksOfHostileTreesEndWithAnErrorStatus) {
    TempDir dir;
    for (const fixture::HostileTree& tree : fixture::hostile_trees()) {
        SCOPED_TRACE(tree.name);
        const auto path = dir / (tree.name + ".vfs");
        write_file(path, tree.bytes);
        morvask_archive* archive = nullptr;
        // Each hostile tree passes the open checks, so its faults must surface during the walk as
        // a negative status.
        ASSERT_EQ(morvask_open(path.string().c_str(), MORVASK_READ, &archive), MORVASK_OK);
        int end = 0;
        const std::vector<std::string> seen = walk(archive, end);
        EXPECT_LT(end, 0) << morvask_strerror(end);
        EXPECT_LT(seen.size(), 1000000u);
        // The end stays where it is.
        morvask_entry* entry = nullptr;
        // Asking again after a failed walk repeats the same status and does not move on or reset.
        EXPECT_EQ(morvask_next_entry(archive, &entry), end);
        EXPECT_NE(std::string(morvask_error_string(archive)), "");
        morvask_close(archive);
    }
}

TEST(CInterface, ReadsAtOffsetsAndCommitsChanges) {
    TempDir dir;
    const std::string big = content(130000, 2), small = "stored bytes";
    const std::string path = (dir / "a.vfs").string();
    write_file(path, sample_archive(big, small));
    morvask_archive* archive = nullptr;
    ASSERT_EQ(morvask_open(path.c_str(), MORVASK_READ, &archive), MORVASK_OK);
    int end = 0;
    EXPECT_EQ(walk(archive, end), (std::vector<std::string>{"d maps", "f maps/big.bin", "f maps/small.txt"}));
    EXPECT_EQ(end, MORVASK_END);
    // The offsets test a read at the start, reads inside the file, one that only 5 bytes remain
    // for, one exactly at the end and one far past it; the last two succeed with zero bytes rather
    // than failing.
    for (const std::uint64_t offset : {0ull, 49990ull, 129995ull, 130000ull, 500000ull}) {
        char buffer[20] = {};
        // `got` starts at 99 so a call that never set it would show up as a wrong length.
        std::size_t got = 99;
        // The backslash in the path is accepted as a separator, just as "/" is.
        ASSERT_EQ(morvask_read_at(archive, "maps\\big.bin", offset, buffer, sizeof buffer, &got), MORVASK_OK);
        EXPECT_EQ(std::string(buffer, got), offset < big.size() ? big.substr(offset, sizeof buffer) : "") << offset;
    }
    morvask_close(archive);

    write_file(dir / "new.txt", content(60000, 8));
    ASSERT_EQ(morvask_open(path.c_str(), MORVASK_WRITE, &archive), MORVASK_OK);
    ASSERT_EQ(morvask_set_threads(archive, 2), MORVASK_OK);
    EXPECT_EQ(morvask_put(archive, "maps/small.txt", "replaced", 8, 0), MORVASK_OK);
    EXPECT_EQ(morvask_put_file(archive, "added/new.txt", (dir / "new.txt").string().c_str(), 6), MORVASK_OK);
    EXPECT_EQ(morvask_rename(archive, "maps/big.bin", "big.bin"), MORVASK_OK);
    EXPECT_EQ(morvask_rename(archive, "missing", "x"), MORVASK_ERR_NOT_FOUND);
    const std::string long_name = "bad/" + std::string(64, 'n');
    // A 64-byte name part is refused, and that refusal does not stop the commit below from writing
    // the other changes.
    EXPECT_EQ(morvask_put(archive, long_name.c_str(), "x", 1, 6), MORVASK_ERR_NAME_TOO_LONG);
    EXPECT_EQ(morvask_commit(archive), MORVASK_OK);
    // After the commit the same handle already walks the new tree, sorted by bytes, with "added"
    // created implicitly by the put and "big.bin" moved up to the root.
    EXPECT_EQ(walk(archive, end), (std::vector<std::string>{"d added", "f added/new.txt", "f big.bin", "d maps",
                                                            "f maps/small.txt"}));
    EXPECT_EQ(morvask_delete(archive, "added"), MORVASK_OK);
    EXPECT_EQ(morvask_commit(archive), MORVASK_OK);
    // The renamed file's compressed data still extracts to the original 130000 bytes.
    EXPECT_EQ(morvask_extract(archive, "big.bin", (dir / "big.out").string().c_str()), MORVASK_OK);
    EXPECT_EQ(read_file(dir / "big.out"), big);
    morvask_close(archive);

    ASSERT_EQ(morvask_open(path.c_str(), MORVASK_READ, &archive), MORVASK_OK);
    // Reopening for reading shows the committed changes persisted, including removal of the
    // deleted directory together with its contents.
    EXPECT_EQ(walk(archive, end), (std::vector<std::string>{"f big.bin", "d maps", "f maps/small.txt"}));
    char buffer[16] = {};
    std::size_t got = 0;
    ASSERT_EQ(morvask_read_at(archive, "maps/small.txt", 0, buffer, sizeof buffer, &got), MORVASK_OK);
    EXPECT_EQ(std::string(buffer, got), "replaced");
    morvask_close(archive);
}

// What a C program printed: on Windows its streams are text streams, which end lines
// with "\r\n".
std::string without_carriage_returns(std::string text) {
#ifdef _WIN32
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a "\r" directly followed by "\n" is dropped, and a lone carriage return is kept.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) kept += text[i];
    }
    text = kept;
#endif
    return text;
}

// The C example lists, reads at an offset and replaces a file, as a user would run it.
TEST(CInterface, ExampleProgramListsReadsAndReplaces) {
    TempDir dir;
    const std::string big = content(130000, 5);
    const std::string archive = (dir / "a.vfs").string();
    write_file(archive, sample_archive(big, "stored bytes"));
    // Runs the example program in the temporary folder and captures its exit status, its standard
    // output and its error output from files.
    const auto run = [&](const std::vector<std::string>& args) {
        testing_support::ProgramResult result;
        result.status = testing_support::run_program(C_CONSUMER, args, dir.path(), dir / "out", dir / "err");
        result.output = without_carriage_returns(read_file(dir / "out"));
        result.errors = without_carriage_returns(read_file(dir / "err"));
        return result;
    };
    auto result = run({archive});
    EXPECT_EQ(result.status, 0) << result.errors;
    // The number in each listed line for a file is its stored size, so big.bin shows the length of
    // its compressed chunks and not 130000, and small.txt shows the 12 bytes of "stored bytes".
    EXPECT_EQ(result.output, "d 176 maps\nf " + std::to_string(fixture::chunk_sequence(big).size()) +
                                 " maps/big.bin\nf 12 maps/small.txt\n");
    result = run({archive, "maps/big.bin", "99990", "20"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, big.substr(99990, 20));
    write_file(dir / "new.txt", "new content");
    result = run({archive, "maps/small.txt", "--replace", (dir / "new.txt").string(), "0"});
    EXPECT_EQ(result.status, 0) << result.errors;
    result = run({archive, "maps/small.txt", "4", "100"});
    // The replacement is "new content", so reading 100 bytes from offset 4 gives only its last 7
    // bytes.
    EXPECT_EQ(result.output, "content");
    result = run({archive, "maps/none", "0", "1"});
    EXPECT_EQ(result.status, 1);
    // A missing entry makes the program exit with status 1 and print the library's error text,
    // prefixed with the program's name.
    EXPECT_EQ(result.errors, "c_consumer: maps/none: not found in the archive\n");
}

}  // namespace

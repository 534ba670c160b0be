// End-to-end tests: the built morvask run on archives made by the fixture builder, its
// standard output compared byte for byte, its exit status and the tree it leaves checked.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_disk.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::BANNER_TEXT;
using testing_support::list_tree;
using testing_support::ProgramResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Short names for the fixture's record types, used when building records by hand.
constexpr std::uint32_t FILE_TYPE = fixture::kTypeStored;
constexpr std::uint32_t DIRECTORY_TYPE = fixture::kTypeDirectory;
constexpr std::uint32_t COMPRESSED_TYPE = fixture::kTypeCompressed;

using testing_support::failed;
using testing_support::pattern;
using testing_support::progress;

// The expected progress output for the given names, concatenated in order.
std::string progress_lines(const std::vector<std::string>& names) {
    std::string lines;
    for (const auto& name : names) lines += progress(name);
    return lines;
}
// The closing summary line, followed by a blank line.
std::string counted(int files) { return std::to_string(files) + " files successfully extracted!\n\n"; }

// Each test gets a folder holding the archive and an empty folder "out" to extract into.
class Extraction : public ::testing::Test {
protected:
    // Writes the archive next to "out" and runs inside "out", so it is reached as "../test.vfs"
    // and extracted files land in "out".
    ProgramResult extract(const ArchiveBuilder& builder) {
        builder.write((folder / "test.vfs").string());
        return run_in_out({"../test.vfs"});
    }
    ProgramResult extract_bytes(const std::string& bytes) {
        write_file(folder / "test.vfs", bytes);
        return run_in_out({"../test.vfs"});
    }
    // Runs with "out" as the working directory, creating it first. Every run made through here
    // must leave standard error empty, since this form of the program reports on standard output.
    ProgramResult run_in_out(const std::vector<std::string>& args) {
        fs::create_directories(out());
        ProgramResult result = testing_support::run_morvask(args, out());
        EXPECT_EQ(result.errors, "") << "nothing goes to standard error";
        return result;
    }
    fs::path out() const { return folder / "out"; }
    std::vector<std::string> tree() const { return list_tree(out()); }

    TempDir folder;
};

// ---------------------------------------------------------------------------------------
// Program entry

TEST_F(Extraction, NoArgumentPrintsTheBannerAndUsage) {
    // With no argument the status is 1 and the usage line follows the banner.
    const auto result = run_in_out({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, BANNER_TEXT + failed("usage: morvask.exe <vfsfile>"));
}

// An archive that cannot be opened ends with status 1 and no progress line.
TEST_F(Extraction, MissingArchive) {
    const auto result = run_in_out({"../no-such.vfs"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, BANNER_TEXT + "couldnt open file\n");
}

// Each damaged header stops the run before any entry, so its message follows the banner directly.
TEST_F(Extraction, DamagedHeadersAreReportedWithoutALeadingNewline) {
    struct Case {
        void (*damage)(fixture::Header&);
        const char* message;
    };
    // Each lambda changes one header field of an otherwise valid one-file archive.
    const Case cases[] = {
        {[](fixture::Header& h) { h.version = {0, 0, 0x80, 0x40}; }, "datafile has incorrect version"},
        {[](fixture::Header& h) { h.name_length = 32; }, "unsupported length of filenames"},
        {[](fixture::Header& h) { h.window_size = 65536; }, "unsupported window size"},
        {[](fixture::Header& h) { h.fat_count = 1000; }, "failed to read FAT table"},
        {[](fixture::Header& h) { h.root_count = 1000; }, "failed to read root directory"},
    };
    for (const Case& c : cases) {
        ArchiveBuilder builder(512);
        builder.add_root(builder.add_file("a", "abc"));
        c.damage(builder.header);
        const auto result = extract(builder);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_EQ(result.output, BANNER_TEXT + c.message + "\n");
    }
    // A file of 307 zero bytes is refused at the header stage.
    const auto result = extract_bytes(std::string(307, '\0'));
    EXPECT_EQ(result.output, BANNER_TEXT + "failed to read header\n");
}

// An archive with no root records extracts nothing and reports 0 files. Arguments after the first
// are not read, not even a missing archive.
TEST_F(Extraction, EmptyRootCountsNothingAndFurtherArgumentsAreIgnored) {
    ArchiveBuilder builder(512);
    builder.write((folder / "test.vfs").string());
    const auto result = run_in_out({"../test.vfs", "ignored", "../no-such.vfs"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, BANNER_TEXT + counted(0));
    EXPECT_TRUE(tree().empty());
}

// ---------------------------------------------------------------------------------------
// The walk

TEST_F(Extraction, ExtractsTheTreeWithOneProgressLinePerRecord) {
    ArchiveBuilder b(512);
    const std::string content = pattern(70000);
    b.add_root(b.add_file("readme", "read me\n"));
    // Reversed placement stores the data blocks in reverse order. 70000 bytes in 30000-byte chunks
    // make chunks of 30000, 30000 and 10000.
    b.add_root(b.add_directory("maps", {b.add_compressed("a", content, 30000, fixture::Placement::Reversed)}));
    const auto result = extract(b);
    EXPECT_EQ(result.status, 0);
    // Each record, directory or file, gets a progress line, but only files are counted: 2 here.
    EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"readme", "maps", "a"}) + counted(2));
    EXPECT_EQ(tree(), (std::vector<std::string>{"maps/", "maps/a", "readme"}));
    EXPECT_EQ(read_file(out() / "readme"), "read me\n");
    EXPECT_EQ(read_file(out() / "maps" / "a"), content);

    // A second run in the same place reuses the directory and overwrites the files.
    write_file(out() / "readme", "a longer stale file that must be truncated");
    const auto again = run_in_out({"../test.vfs"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.output, result.output);
    EXPECT_EQ(read_file(out() / "readme"), "read me\n");
}

TEST_F(Extraction, ProgressLineIsSeventyNineColumnsWide) {
    ArchiveBuilder b(512);
    // Each progress line is a space and the name padded to 79 columns, then '\r': 1 + 10 + 68 = 79
    // and 1 + 63 + 15 = 79.
    const std::string ten = "0123456789";
    const std::string longest(63, 'x');
    b.add_root(b.add_file(ten, ""));
    b.add_root(b.add_file(longest, ""));
    const auto result = extract(b);
    EXPECT_EQ(result.output,
              BANNER_TEXT + " " + ten + std::string(68, ' ') + "\r" + " " + longest + std::string(15, ' ') + "\r" +
                  counted(2));
}

TEST_F(Extraction, UnknownTypeFailsAfterItsProgressLine) {
    ArchiveBuilder b(512);
    b.add_root(b.add_file("first", "1"));
    // Type 3 is none of the known types. The record's fields are name, type, first block and size.
    b.add_root({"odd", 3, 0, 0});
    b.add_root(b.add_file("never", "2"));
    const auto result = extract(b);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"first", "odd"}) + failed("unknown type"));
    // Extraction stops at the unknown record, so "never" is not created.
    EXPECT_EQ(tree(), (std::vector<std::string>{"first"}));
}

// The empty directory gets a progress line and is created on disk, but the count stays at 0
// because only files are counted.
TEST_F(Extraction, EmptyDirectoryIsCreatedAndNotCounted) {
    ArchiveBuilder b(512);
    b.add_root(b.add_directory("empty", {}));
    const auto result = extract(b);
    EXPECT_EQ(result.output, BANNER_TEXT + progress("empty") + counted(0));
    EXPECT_EQ(tree(), (std::vector<std::string>{"empty/"}));
}

// Each extracted record is looked up by name, which finds the first record of that name. The
// second "a" is written with "abc", and the second "d" lists "inner" again instead of "other". The
// count of 4 is a, a, inner and inner.
TEST_F(Extraction, DuplicateNamesUseTheFirstRecordOfTheName) {
    ArchiveBuilder b(512);
    const auto dir_a = b.add_directory("d", {b.add_file("inner", "from the first d")});
    const auto dir_b = b.add_directory("d", {b.add_file("other", "never listed")});
    b.add_root(b.add_directory("files", {b.add_file("a", "abc"), b.add_file("a", "abcde")}));
    b.add_root(dir_a);
    b.add_root(dir_b);
    const auto result = extract(b);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output,
              BANNER_TEXT + progress_lines({"files", "a", "a", "d", "inner", "d", "inner"}) + counted(4));
    EXPECT_EQ(read_file(out() / "files" / "a"), "abc");
    EXPECT_EQ(tree(), (std::vector<std::string>{"d/", "d/inner", "files/", "files/a"}));
}

// A later record whose name matches an earlier record of another type fails with the message of
// its own lookup: a file lookup fails to open a resource file, a directory lookup fails to open a
// directory.
TEST_F(Extraction, DuplicateNameOfADifferentTypeFailsLikeItsLookup) {
    struct Case {
        std::uint32_t first_type;
        std::uint32_t later_type;
        const char* message;
    };
    const Case cases[] = {
        {DIRECTORY_TYPE, FILE_TYPE, "failed to open resource file"},
        {DIRECTORY_TYPE, COMPRESSED_TYPE, "failed to open resource file"},
        {FILE_TYPE, DIRECTORY_TYPE, "failed to open directory"},
    };
    for (const Case& c : cases) {
        TempDir place;
        ArchiveBuilder b(512);
        b.add_root(c.first_type == DIRECTORY_TYPE ? b.add_directory("x", {}) : b.add_file("x", "data"));
        b.add_root({"x", c.later_type, 0, 0});
        b.write((place / "test.vfs").string());
        fs::create_directories(place / "out");
        const auto result = testing_support::run_morvask({"../test.vfs"}, place / "out");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"x", "x"}) + failed(c.message)) << c.message;
    }
}

TEST_F(Extraction, RecordOfZeroBytesInASubDirectoryIsAnUnknownType) {
    ArchiveBuilder b(512);
    // The directory's table holds one real record followed by 88 zero bytes, which are read as a
    // record of unknown type.
    const std::string table = fixture::record_bytes(b.add_file("ok", "fine")) + std::string(88, '\0');
    const std::uint32_t first = b.add_data(table);
    b.add_root({"dir", DIRECTORY_TYPE, first, static_cast<std::uint32_t>(table.size())});
    const auto result = extract(b);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              BANNER_TEXT + progress_lines({"dir", "ok"}) + " " + std::string(78, ' ') + "\r" + failed("unknown type"));
}

// Records with empty names in a subdirectory are not found by the name lookup, for both file
// types.
TEST_F(Extraction, EmptyNamedFilesInASubDirectoryAreNotFound) {
    for (const std::uint32_t type : {FILE_TYPE, COMPRESSED_TYPE}) {
        ArchiveBuilder b(512);
        b.add_root(b.add_directory("dir", {Record{"", type, 0, 0}}));
        const auto result = extract(b);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"dir", ""}) + failed("failed to open resource file"));
    }
}

// A plain file already sits where the directory goes. The failure appears at the child, with each
// type's own message, and the existing file is left unchanged.
TEST_F(Extraction, SomethingOfADirectorysNameAlreadyOnDisk) {
    struct Case {
        std::uint32_t inside_type;
        const char* message;
    };
    const Case cases[] = {
        {FILE_TYPE, "failed to open file"},
        {COMPRESSED_TYPE, "failed to to open file"},
        {DIRECTORY_TYPE, "failed to create directory!"},
    };
    for (const Case& c : cases) {
        TempDir place;
        ArchiveBuilder b(512);
        const Record inside = c.inside_type == FILE_TYPE         ? b.add_file("inside", "1")
                              : c.inside_type == COMPRESSED_TYPE ? b.add_compressed("inside", "2")
                                                                 : b.add_directory("inside", {});
        b.add_root(b.add_directory("taken", {inside}));
        b.write((place / "test.vfs").string());
        fs::create_directories(place / "out");
        write_file(place / "out" / "taken", "a file where the directory goes");
        const auto result = testing_support::run_morvask({"../test.vfs"}, place / "out");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"taken", "inside"}) + failed(c.message));
        EXPECT_EQ(read_file(place / "out" / "taken"), "a file where the directory goes");
    }
}

TEST_F(Extraction, NamesThatWouldLeaveTheirDirectoryAreRefused) {
    // Refused names: ".", "..", names with a separator, an absolute path, and an empty directory
    // name.
    const Record refused[] = {
        {".", DIRECTORY_TYPE, 0, 0}, {"..", DIRECTORY_TYPE, 0, 0}, {"..", FILE_TYPE, 0, 0},
        {"a/b", FILE_TYPE, 0, 0},    {"..\\x", COMPRESSED_TYPE, 0, 0}, {"/etc", DIRECTORY_TYPE, 0, 0},
        {"", DIRECTORY_TYPE, 0, 0},
    };
    for (const Record& record : refused) {
        TempDir place;
        ArchiveBuilder b(512);
        // "after" follows the refused record, so a refusal that did not stop the run would create
        // it.
        b.add_root(b.add_directory("sub", {record, b.add_file("after", "x")}));
        b.write((place / "test.vfs").string());
        fs::create_directories(place / "out");
        const auto result = testing_support::run_morvask({"../test.vfs"}, place / "out");
        EXPECT_EQ(result.status, 1) << record.name;
        EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"sub", record.name}) + failed("invalid entry name"));
        // Only the directory holding the refused entry was created: list_tree lists directories
        // with a trailing '/'.
        EXPECT_EQ(list_tree(place.path()), (std::vector<std::string>{"out/", "out/sub/", "test.vfs"})) << record.name;
    }
}

// 16 names of 63 characters joined by 15 separators make 1023 characters, so every directory fits.
// "/f" brings the file's path to 1025.
TEST_F(Extraction, PathBeyond1023CharactersIsRefusedBeforeAnythingIsCreated) {
    // 16 levels of 63-character names make 1023 characters; one more level is too long.
    ArchiveBuilder b(512);
    const std::string name(63, 'n');
    Record inner = b.add_file("f", "x");
    Record bottom = b.add_directory(name, {inner});
    // The tree is built from the bottom: each pass wraps the previous directory in a new one, 16
    // levels in all.
    for (int level = 1; level < 16; ++level) bottom = b.add_directory(name, {bottom});
    b.add_root(bottom);
    const auto result = extract(b);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> names(16, name);
    names.push_back("f");
    EXPECT_EQ(result.output, BANNER_TEXT + progress_lines(names) + failed("path too long"));
    EXPECT_EQ(tree().size(), 16u) << "the 16 directories, and no file";
}

// ---------------------------------------------------------------------------------------
// Writers

TEST_F(Extraction, StoredFilesOfEverySizeAreExact) {
    // Block sizes of 1 byte, 512 and 4096 bytes.
    for (const std::uint32_t block_size : {1u, 512u, 4096u}) {
        TempDir place;
        ArchiveBuilder b(block_size);
        // Sizes around 4096, an exact multiple of the block size, and a large file, each with its
        // own pattern seed.
        const std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 4097, block_size * 3u, 200000};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // Shuffled(i) scatters each file's blocks differently, so the chain order must be
            // followed.
            b.add_root(b.add_file("f" + std::to_string(i), pattern(sizes[i], static_cast<unsigned>(i)),
                                  fixture::Placement::Shuffled(i)));
        }
        b.write((place / "test.vfs").string(), fixture::Tail::Unpadded);
        fs::create_directories(place / "out");
        const auto result = testing_support::run_morvask({"../test.vfs"}, place / "out");
        EXPECT_EQ(result.status, 0) << result.output;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(read_file(place / "out" / ("f" + std::to_string(i))), pattern(sizes[i], static_cast<unsigned>(i)))
                << "block size " << block_size << ", size " << sizes[i];
        }
    }
}

TEST_F(Extraction, BlockBeyondFourGibibytesIsReadFromTheRightPlace) {
    // 1 MiB blocks: block 5000 starts at 5000 × 1048576 = 5242880000 bytes, past 4294967296, so
    // the offset needs more than 32 bits.
    ArchiveBuilder b(1 << 20);
    b.set_block(5000, "far away data");  // starts about 4.9 GiB into the file
    // 13 is the length of "far away data".
    b.add_root({"far", FILE_TYPE, 5000, 13});
    const auto result = extract(b);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_file(out() / "far"), "far away data");
}

TEST_F(Extraction, DamagedChainIsReportedNotDelivered) {
    // 16-byte blocks: 40 bytes take 3 blocks. Pointing the first block's link at block 0 breaks
    // the chain.
    ArchiveBuilder b(16);
    const auto record = b.add_file("broken", pattern(40));
    b.set_next(record.first_block, 0);
    b.add_root(b.add_file("before", "ok"));
    b.add_root(record);
    const auto result = extract(b);
    EXPECT_EQ(result.status, 1);
    // The failure comes after "before" has been extracted.
    EXPECT_EQ(result.output, BANNER_TEXT + progress_lines({"before", "broken"}) + failed("failed to read archive data"));
}

TEST_F(Extraction, CompressedChunksInflateBackToBack) {
    ArchiveBuilder b(512);
    // 150017 bytes in 50000-byte chunks give three full chunks and one of 17 bytes.
    const std::string content = pattern(50000 * 3 + 17);
    // A chunk of exactly 50000 bytes, the largest that inflates.
    const std::string exact = std::string(50000, 'e');
    b.add_root(b.add_compressed("multi", content, 50000, fixture::Placement::Shuffled(9)));
    b.add_root(b.add_compressed("exactly_50000", exact));
    b.add_root(b.add_compressed("empty", ""));
    // A complete stream followed by bytes that are not looked at.
    const std::string trailing = fixture::zlib_stream("payload") + "trailing junk";
    // A 4-byte little-endian length precedes each chunk, here covering the stream and the junk
    // after it.
    const std::string with_trailing = fixture::le32(static_cast<std::uint32_t>(trailing.size())) + trailing;
    const std::uint32_t first = b.add_data(with_trailing);
    b.add_root({"trailing", COMPRESSED_TYPE, first, static_cast<std::uint32_t>(with_trailing.size())});
    // A zero length ends the content, even with more data after it.
    const std::string ended = fixture::chunk_sequence("kept") + fixture::le32(0) + fixture::chunk_sequence("ignored");
    b.add_root({"ended", COMPRESSED_TYPE, b.add_data(ended), static_cast<std::uint32_t>(ended.size())});

    const auto result = extract(b);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_file(out() / "multi"), content);
    EXPECT_EQ(read_file(out() / "exactly_50000"), exact);
    EXPECT_EQ(read_file(out() / "empty"), "");
    EXPECT_EQ(read_file(out() / "trailing"), "payload");
    EXPECT_EQ(read_file(out() / "ended"), "kept");
}

// The zlib failures: the message printed over the progress line, status 1, and the file
// left as far as it got.
TEST_F(Extraction, RefusedChunksEndTheRunWithZlibsMessage) {
    // Each case puts one refused chunk between two good ones. The file keeps the first chunk's
    // bytes and the last chunk is never reached.
    const std::string good = fixture::chunk_sequence("first chunk");
    std::string bad_check = fixture::zlib_stream("checked data");
    // Flipping the low bit of the last byte damages the stream's Adler-32 trailer.
    bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
    // The first 200 bytes of a longer stream, ending before its end.
    const std::string truncated = fixture::zlib_stream(pattern(1000)).substr(0, 200);
    // A zlib header asking for a preset dictionary (FDICT set, check bits valid), then a
    // dictionary id.
    const std::string needs_dictionary = std::string("\x78\xBB", 2) + fixture::le32(0x01020304) + "xyz";
    struct Case {
        const char* what;
        std::string payload;
        const char* message;
    };
    const Case cases[] = {
        {"50001 bytes", fixture::zlib_stream(std::string(50001, 'x')), "zlib: buf error!"},
        {"truncated", truncated, "zlib: buf error!"},
        {"Adler-32 mismatch", bad_check, "zlib: data error!"},
        {"preset dictionary", needs_dictionary, "zlib: unknown error!"},
        {"not zlib at all", "plain text, not a stream", "zlib: data error!"},
    };
    for (const Case& c : cases) {
        TempDir place;
        ArchiveBuilder b(512);
        const std::string data =
            good + fixture::le32(static_cast<std::uint32_t>(c.payload.size())) + c.payload + good;
        b.add_root({"z", COMPRESSED_TYPE, b.add_data(data), static_cast<std::uint32_t>(data.size())});
        // "never" is listed after the refused file and must not be reached.
        b.add_root(b.add_file("never", "x"));
        b.write((place / "test.vfs").string());
        fs::create_directories(place / "out");
        const auto result = testing_support::run_morvask({"../test.vfs"}, place / "out");
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.output, BANNER_TEXT + progress("z") + c.message + "\n") << c.what;
        EXPECT_EQ(read_file(place / "out" / "z"), "first chunk") << c.what;
    }
}

TEST_F(Extraction, BrokenChunkFraming) {
    const std::string chunk = fixture::chunk_sequence("abc");
    struct Case {
        const char* what;
        std::string data;
        std::string failure;
    };
    const Case cases[] = {
        // The data ends 2 bytes into the second length field.
        {"cut length field", chunk + std::string("\x05\x00", 2),
         "\n" + std::to_string(chunk.size()) + " " + std::to_string(chunk.size() + 2) +
             failed("failed to read compress marker")},
        {"length beyond the data", chunk + fixture::le32(1000) + "only a few bytes", failed("error in compress stream")},
        {"length 0xFFFFFFFF", fixture::le32(0xFFFFFFFF) + "x", failed("error in compress stream")},
    };
    for (const Case& c : cases) {
        TempDir place;
        ArchiveBuilder b(512);
        b.add_root({"z", COMPRESSED_TYPE, b.add_data(c.data), static_cast<std::uint32_t>(c.data.size())});
        b.write((place / "test.vfs").string());
        fs::create_directories(place / "out");
        const auto result = testing_support::run_morvask({"../test.vfs"}, place / "out");
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.output, BANNER_TEXT + progress("z") + c.failure) << c.what;
    }
}

// A complete length field with nothing after it ends the file with status 0 and keeps what was
// written.
TEST_F(Extraction, LengthFieldAtTheVeryEndEndsTheFileQuietly) {
    ArchiveBuilder b(512);
    const std::string data = fixture::chunk_sequence("abc") + fixture::le32(1000);
    b.add_root({"z", COMPRESSED_TYPE, b.add_data(data), static_cast<std::uint32_t>(data.size())});
    const auto result = extract(b);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(out() / "z"), "abc");
}

// Runs in process on a MemoryDisk that refuses the write, close or create of "full". The stored
// and compressed writers print different messages for each.
TEST_F(Extraction, OutputFailuresAreReportedWithTheWritersMessages) {
    struct Case {
        const char* what;
        bool compressed;
        void (*refuse)(testing_support::MemoryDisk&);
        std::string output;  // after the banner and the progress line
    };
    const Case cases[] = {
        {"stored, write", false, [](auto& d) { d.refuse_write.insert("full"); }, failed("failed to write to file")},
        {"compressed, write", true, [](auto& d) { d.refuse_write.insert("full"); }, failed("failed to write")},
        {"stored, close", false, [](auto& d) { d.refuse_close.insert("full"); }, failed("failed to write to file")},
        {"compressed, close", true, [](auto& d) { d.refuse_close.insert("full"); }, failed("failed to write")},
        {"stored, create", false, [](auto& d) { d.refuse_create.insert("full"); }, failed("failed to open file")},
        {"compressed, create", true, [](auto& d) { d.refuse_create.insert("full"); }, failed("failed to to open file")},
    };
    for (const Case& c : cases) {
        // 0 and 2 jobs must print the same thing.
        for (const unsigned jobs : {0u, 2u}) {
            ArchiveBuilder b(512);
            b.add_root(c.compressed ? b.add_compressed("full", "some data") : b.add_file("full", "some data"));
            const fs::path archive = folder / "test.vfs";
            b.write(archive.string());
            testing_support::MemoryDisk disk;
            c.refuse(disk);
            const auto result = testing_support::run_in_process({archive.string()}, disk, jobs);
            EXPECT_EQ(result.status, 1) << c.what;
            EXPECT_EQ(result.output, BANNER_TEXT + progress("full") + c.output) << c.what << ", " << jobs << " jobs";
        }
    }
}

// The option form discards a file it could not complete unless asked to keep it, also
// when the failure is the last one: its close.
TEST_F(Extraction, FileWhoseCloseFailsIsDiscardedUnlessKept) {
    for (const bool compressed : {false, true}) {
        for (const bool keep : {false, true}) {
            for (const unsigned jobs : {0u, 2u}) {
                ArchiveBuilder b(512);
                b.add_root(compressed ? b.add_compressed("full", "some data") : b.add_file("full", "some data"));
                b.add_root(b.add_file("next", "more"));
                const fs::path archive = folder / "test.vfs";
                b.write(archive.string());
                testing_support::MemoryDisk disk;
                disk.refuse_close.insert("full");
                std::vector<std::string> args{"-x", archive.string()};
                if (keep) args.push_back("--keep-partial");
                const auto result = testing_support::run_in_process(args, disk, jobs);
                const std::string what = std::string(compressed ? "compressed" : "stored") +
                                         (keep ? ", kept" : "") + ", " + std::to_string(jobs) + " jobs";
                EXPECT_EQ(result.status, 1) << what;
                // One report, of the file whose close failed.
                const std::string reported = "morvask: " + archive.string() + ": full: ";
                // The single report names the archive and "full".
                EXPECT_EQ(result.errors.compare(0, reported.size(), reported), 0) << what << ": " << result.errors;
                EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << what;
                // The half-written file remains only with --keep-partial.
                EXPECT_EQ(disk.entries.count("full"), keep ? 1u : 0u) << what;
                // "next" is still extracted, so a failed close does not stop the run.
                EXPECT_EQ(disk.entries.count("next"), 1u) << what;
            }
        }
    }
}

// The names on a MemoryDisk, without the files' bytes.
std::vector<std::string> names_of(const std::map<std::string, std::string>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    return names;
}

// The MemoryDisk behind a run, whose files count their creation. Its first failing write
// is held, when asked, until two more files have
// been created after the failing one, or at most a minute: a file written on another
// thread than the one creating files then fails while the files after it already exist.
class HoldingDisk final : public morvask::OutputDisk {
public:
    // hold chooses whether the first failing write waits for more files to be created.
    HoldingDisk(testing_support::MemoryDisk& disk, bool hold) : disk_(disk), hold_(hold) {}

    morvask::MakeDirectory make_directory(const std::string& path) override { return disk_.make_directory(path); }
    std::unique_ptr<vfs::File> create_file(const std::string& path) override {
        // Each created file is wrapped so that it carries its creation number.
        return counted(disk_.create_file(path));
    }
    std::unique_ptr<vfs::File> create_new_file(const std::string& path, bool& taken) override {
        return counted(disk_.create_new_file(path, taken));
    }
    // Declaring that writes may run on any thread lets the program write files on a second thread
    // while the walk creates the next ones.
    bool writes_on_any_thread() const override { return true; }
    bool exists(const std::string& path) override { return disk_.exists(path); }
    void remove_file(const std::string& path) override { disk_.remove_file(path); }

    // Files created after the one whose write failed, by the time the failure was given.
    std::size_t created_after_failure() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return created_after_failure_;
    }

private:
    // Passes appends and truncation through to the MemoryDisk file and calls hold_failure when an
    // append fails.
    class File final : public vfs::StreamFile {
    public:
        File(HoldingDisk& disk, std::unique_ptr<vfs::File> file, std::size_t ordinal)
            : disk_(disk), file_(std::move(file)), ordinal_(ordinal) {}
        bool close() override { return file_->close(); }

    protected:
        bool take(const void* data, std::size_t size) override {
            if (file_->append(data, size)) return true;
            disk_.hold_failure(ordinal_);
            return false;
        }
        bool cut(std::uint64_t size) override { return file_->truncate(size); }

    private:
        HoldingDisk& disk_;
        std::unique_ptr<vfs::File> file_;
        std::size_t ordinal_;
    };

    // A null file passes through uncounted. created_ is incremented before use, so ordinals start
    // at 1 in creation order. Waiters are woken on each creation.
    std::unique_ptr<vfs::File> counted(std::unique_ptr<vfs::File> file) {
        if (!file) return file;
        const std::lock_guard<std::mutex> lock(mutex_);
        ++created_;
        created_more_.notify_all();
        return std::make_unique<File>(*this, std::move(file), created_);
    }

    // Only the first failure holds. With hold it waits until created_ reaches ordinal + 2. For
    // example, the file created third waits until the fifth exists, so created_after_failure_
    // becomes 2. wait_for also returns after a minute, and the count then records however many
    // files were made.
    void hold_failure(std::size_t ordinal) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_) return;
        failed_ = true;
        if (hold_) created_more_.wait_for(lock, std::chrono::minutes(1), [&] { return created_ >= ordinal + 2; });
        created_after_failure_ = created_ - ordinal;
    }

    // disk_ is the MemoryDisk that files are forwarded to; created_after_failure_ stays 0 until a
    // write fails.
    testing_support::MemoryDisk& disk_;
    bool hold_;
    std::mutex mutex_;
    std::condition_variable created_more_;
    std::size_t created_ = 0;
    bool failed_ = false;
    std::size_t created_after_failure_ = 0;
};

// Files written on a second thread while the next ones are created: a write that fails
// there is reported in its place, the run goes on or stops exactly as when one thread
// does everything, and a stopping failure leaves no file created after it. The run on
// one thread is the reference; the files are those of the archive, byte for byte.
TEST_F(Extraction, FileWrittenAheadFailsInItsPlace) {
    ArchiveBuilder b(512);
    // order lists the file paths in walk order: a/f0 to a/f3, b/f0 to b/f3, then z, 9 in all.
    std::map<std::string, std::string> files;  // path -> content, in walk order below
    std::vector<std::string> order;
    const auto folder_of = [&](const std::string& name, unsigned first_seed) {
        std::vector<Record> children;
        for (unsigned i = 0; i < 4; ++i) {
            const std::string path = name + "/f" + std::to_string(i);
            // Sizes 100, 800, 1500 and 2200 bytes with a different pattern seed for each file.
            files[path] = pattern(100 + 700 * i, first_seed + i);  // one to four blocks
            order.push_back(path);
            children.push_back(b.add_file("f" + std::to_string(i), files[path]));
        }
        return b.add_directory(name, children);
    };
    b.add_root(folder_of("a", 1));
    b.add_root(folder_of("b", 11));
    // An empty directory between b and z, which adds no file.
    b.add_root(b.add_directory("c", {}));
    files["z"] = pattern(3000, 21);
    order.push_back("z");
    b.add_root(b.add_file("z", files["z"]));
    const fs::path archive = folder / "test.vfs";
    b.write(archive.string());

    struct Case {
        std::size_t failing;  // the file, in walk order, whose writes fail
        std::vector<std::string> options;
        bool hold;  // with -v, files are written one by one: nothing is ahead to wait for
    };
    // Indices into order: 0 is a/f0, 1 is a/f1, 4 is b/f0 and 5 is b/f1.
    const Case cases[] = {
        {1, {}, true},
        {4, {}, true},
        {1, {"--fail-fast"}, true},
        {4, {"--fail-fast"}, true},
        {0, {"--fail-fast", "--keep-partial"}, true},
        {1, {"-v"}, false},
        {5, {"-v", "--fail-fast"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-x", archive.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string& failed_path = order[c.failing];
        std::string what = failed_path;
        for (const std::string& option : c.options) what += " " + option;
        const bool fail_fast = std::find(args.begin(), args.end(), "--fail-fast") != args.end();
        const bool keep = std::find(args.begin(), args.end(), "--keep-partial") != args.end();

        testing_support::MemoryDisk one;
        one.refuse_write.insert(failed_path);
        // The one-thread run on its own MemoryDisk is the reference for everything compared below.
        const ProgramResult reference = testing_support::run_in_process(args, one, 0);
        testing_support::MemoryDisk two;
        two.refuse_write.insert(failed_path);
        HoldingDisk holding(two, c.hold);
        // The same arguments with 2 jobs, through a HoldingDisk over a second MemoryDisk that
        // refuses the same path.
        const ProgramResult ahead = testing_support::run_in_process(args, holding, 2);

        EXPECT_EQ(ahead.status, 1) << what;
        EXPECT_EQ(ahead.status, reference.status) << what;
        EXPECT_EQ(ahead.output, reference.output) << what;
        EXPECT_EQ(ahead.errors, reference.errors) << what;
        // Names are compared first so that a mismatch shows which files differ, then the full
        // contents.
        EXPECT_EQ(names_of(two.entries), names_of(one.entries)) << what;
        EXPECT_TRUE(two.entries == one.entries) << what << ": the same names with other bytes";
        if (c.hold) {
            // Unless the writes ran ahead, at least two files were created before the failing
            // write was answered.
            EXPECT_GE(holding.created_after_failure(), 2u) << what << ": nothing was created ahead";
        }
        const std::string reported = ": " + failed_path + ": cannot write file\n";
        EXPECT_NE(ahead.errors.find(reported), std::string::npos) << what << ": " << ahead.errors;
        // Files before the failing one must exist with their exact bytes, and so must later ones
        // unless --fail-fast stopped the run. The failing file remains only with --keep-partial,
        // and any file created ahead of a stopping failure must be gone.
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto found = two.entries.find(order[i]);
            if (i < c.failing || (i > c.failing && !fail_fast)) {
                ASSERT_NE(found, two.entries.end()) << what << ": " << order[i];
                EXPECT_EQ(found->second, files[order[i]]) << what << ": " << order[i];
            } else if (i == c.failing && keep) {
                EXPECT_NE(found, two.entries.end()) << what << ": the failed file is kept";
            } else {
                EXPECT_EQ(found, two.entries.end()) << what << ": " << order[i] << " is left";
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// A real tree

TEST_F(Extraction, PacksAndExtractsTheProjectSourcesExactly) {
    // MORVASK_SOURCE_DIR comes from the build and names the source tree.
    const fs::path sources = fs::path(MORVASK_SOURCE_DIR);
    struct Case {
        std::uint32_t block_size;
        fixture::PackOptions::Mode mode;
        fixture::Placement placement;
        std::size_t chunk_size;
    };
    // Block sizes from 100 bytes, which is not a power of two, up to 65536, combined with each
    // pack mode, each placement and several chunk sizes.
    const Case cases[] = {
        {512, fixture::PackOptions::Mode::Mixed, fixture::Placement::Shuffled(1), 50000},
        {4096, fixture::PackOptions::Mode::Compressed, fixture::Placement::Reversed, 1000},
        {65536, fixture::PackOptions::Mode::Stored, fixture::Placement::Sequential, 50000},
        {100, fixture::PackOptions::Mode::Mixed, fixture::Placement::Shuffled(2), 7777},
    };
    for (const Case& c : cases) {
        TempDir place;
        fixture::PackOptions options;
        options.block_size = c.block_size;
        options.mode = c.mode;
        options.placement = c.placement;
        options.chunk_size = c.chunk_size;
        // vary_chunk_size makes the chunk sizes within a file differ as well.
        options.vary_chunk_size = true;
        fs::create_directories(place / "source");
        for (const char* part : {"archive", "tool", "tests", "examples"}) {
            fs::copy(sources / part, place / "source" / part, fs::copy_options::recursive);
        }
        fixture::pack_tree(place / "source", place / "tree.vfs", options);
        fs::create_directories(place / "out");
        const auto result = testing_support::run_morvask({"../tree.vfs"}, place / "out");
        ASSERT_EQ(result.status, 0) << result.output;
        const auto files = list_tree(place / "source");
        // The extracted tree must list exactly the same directories and files as the copied
        // source.
        EXPECT_EQ(list_tree(place / "out"), files);
        for (const auto& file : files) {
            // Entries ending in '/' are directories and have no content to compare.
            if (file.back() == '/') continue;
            EXPECT_EQ(read_file(place / "out" / file), read_file(place / "source" / file))
                << file << " at block size " << c.block_size;
        }
    }
}

}  // namespace

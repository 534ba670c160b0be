// The extraction gives the same output, files and exit status whether it runs one
// record at a time or with chunks inflated on worker threads, and whether stored data is
// copied by the host or through a buffer: on sound archives and, above all, at every
// failure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive_error.h"
#include "byte_source.h"
#include "report/console.h"
#include "report/failure.h"
#include "host/host.h"
#include "host/threads.h"
#include "cli/run.h"
#include "modes/extract_actions.h"
#include "pipeline/extraction_engine.h"
#include "memory_disk.h"
#include "seed_archives.h"
#include "test_support.h"
#include "report/messages.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string ARCHIVE_DATA = morvask::message_text(morvask::Message::ArchiveData);

using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::TempDir;

// Runs `body` with `dir` as the current directory.
template <typename Body>
void inside(const fs::path& dir, Body body) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    try {
        body();
    } catch (...) {
        fs::current_path(previous);
        throw;
    }
    fs::current_path(previous);
}

// Everything an extraction leaves: its output, its status and the tree it wrote.
struct Outcome {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> tree;  // relative path -> content ("/" for a directory)

    bool operator==(const Outcome& other) const {
        return status == other.status && output == other.output && tree == other.tree;
    }
};

// A short description for failure messages: the status, the output and each file's size.
void PrintTo(const Outcome& outcome, std::ostream* os) {
    *os << "status " << outcome.status << ", output " << ::testing::PrintToString(outcome.output) << ", tree {";
    for (const auto& [path, bytes] : outcome.tree) *os << " " << path << ":" << bytes.size();
    *os << " }";
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const std::string& entry : testing_support::list_tree(root)) {
        tree[entry] = entry.back() == '/' ? "/" : testing_support::read_file(root / entry);
    }
    return tree;
}

// How the program is asked to extract: the one-argument form, which stops at the first
// failure, or the option form's salvage, which reports each failure and goes on.
enum class Form { OneArgument, Salvage };

// Extracts the archive file `archive` in-process with `inflate_threads`. The output is
// standard output, then standard error.
Outcome extract(const fs::path& archive, unsigned inflate_threads, Form form = Form::OneArgument) {
    TempDir out;
    Outcome outcome;
    testing_support::CapturedOutput captured;
    testing_support::CapturedOutput errors;
    inside(out.path(), [&] {
        morvask::Console console(captured.stream(), false);
        morvask::Console error_console(errors.stream(), false);
        morvask::Environment environment{console, error_console, inflate_threads, [](const vfs::ByteSource& source) {
                                             return morvask::host::make_disk(&source);
                                         }};
        const std::string path = archive.string();
        std::vector<const char*> argv{"morvask", path.c_str()};
        if (form == Form::Salvage) argv.insert(argv.begin() + 1, "-x");
        outcome.status = morvask::run(static_cast<int>(argv.size()), argv.data(), environment);
    });
    outcome.output = captured.text() + errors.text();
    outcome.tree = snapshot(out.path());
    return outcome;
}

using testing_support::content;

// A small tree with every kind of entry, compressed files of several chunks.
ArchiveBuilder sample_tree() {
    ArchiveBuilder b(512);
    const Record a = b.add_compressed("a.bin", content(3000, 1), 1000);
    const Record b2 = b.add_compressed("b.bin", content(5200, 2), 1000);
    const Record c = b.add_file("c.txt", content(1500, 3));
    const Record d = b.add_compressed("d.bin", content(2500, 4), 700, fixture::Placement::Reversed);
    const Record e = b.add_file("e.txt", content(900, 5), fixture::Placement::Reversed);
    const Record empty = b.add_compressed("empty.bin", "");
    const Record inner = b.add_directory("inner", {d, e, empty});
    b.add_root(a);
    b.add_root(b2);
    b.add_root(inner);
    b.add_root(c);
    return b;
}

class ExtractionModes : public ::testing::Test {
protected:
    fs::path write_archive(const std::string& bytes) {
        const fs::path path = dir_ / ("archive" + std::to_string(count_++) + ".vfs");
        testing_support::write_file(path, bytes);
        return path;
    }

    // The one-by-one outcome of `form`, after checking that every parallel setting
    // gives it too: 1, 2 and 4 workers beside the thread that writes.
    Outcome same_in_every_mode(const fs::path& archive, Form form = Form::OneArgument) {
        const Outcome one_by_one = extract(archive, 0, form);
        for (const unsigned jobs : {2u, 3u, 5u}) {
            EXPECT_EQ(extract(archive, jobs, form), one_by_one)
                << archive << (form == Form::Salvage ? " salvaged" : "") << " with " << jobs << " jobs";
        }
        return one_by_one;
    }

    TempDir dir_;
    int count_ = 0;
};

TEST_F(ExtractionModes, SoundArchiveGivesTheSameTreeInEveryMode) {
    const Outcome outcome = same_in_every_mode(write_archive(sample_tree().bytes()));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.tree.at("b.bin"), content(5200, 2));
    EXPECT_EQ(outcome.tree.at("inner/d.bin"), content(2500, 4));
    EXPECT_EQ(outcome.tree.at("inner/empty.bin"), "");
    EXPECT_NE(outcome.output.find("6 files successfully extracted!\n\n"), std::string::npos);
}

// The third chunk of the second file is refused by zlib: the first file is complete,
// the second holds its first two chunks, nothing after it exists, and the zlib message
// follows the second file's progress line.
TEST_F(ExtractionModes, ZlibFailureInTheThirdChunkOfTheSecondFile) {
    ArchiveBuilder b(512);
    b.add_root(b.add_compressed("first", content(4000, 7), 1000));
    std::string chunks = fixture::chunk_sequence(content(5000, 8), 1000);
    // Chunk 3 starts after two chunks; its Adler-32 trailer is its last 4 bytes.
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) at += 4 + fixture::zlib_stream(content(5000, 8).substr(i * 1000, 1000)).size();
    const std::size_t third = 4 + fixture::zlib_stream(content(5000, 8).substr(2000, 1000)).size();
    chunks[at + third - 1] ^= 0x55;
    b.add_root({"second", fixture::kTypeCompressed, b.add_data(chunks), static_cast<std::uint32_t>(chunks.size())});
    b.add_root(b.add_file("third", "never written"));

    const Outcome outcome = same_in_every_mode(write_archive(b.bytes()));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.tree.size(), 2u);
    EXPECT_EQ(outcome.tree.at("first"), content(4000, 7));
    EXPECT_EQ(outcome.tree.at("second"), content(5000, 8).substr(0, 2000));
    const std::string tail = " second" + std::string(72, ' ') + "\rzlib: data error!\n";
    ASSERT_GE(outcome.output.size(), tail.size());
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - tail.size()), tail);
}

// Threads the system refuses (a process limit) are done without, down to the calling
// thread alone: the outcome is the one-by-one extraction's.
TEST_F(ExtractionModes, ThreadsTheSystemRefusesChangeNothing) {
    ArchiveBuilder damaged = sample_tree();
    std::string chunks = fixture::chunk_sequence(content(3000, 14), 1000);
    chunks[chunks.size() / 2] ^= 0x40;
    damaged.add_root({"refused", fixture::kTypeCompressed, damaged.add_data(chunks),
                      static_cast<std::uint32_t>(chunks.size())});
    for (const std::string& bytes : {sample_tree().bytes(), damaged.bytes()}) {
        const fs::path archive = write_archive(bytes);
        const Outcome one_by_one = extract(archive, 0);
        for (const unsigned allowed : {0u, 1u, 2u, 3u}) {
            const morvask::host::ThreadLimitForTests limit(allowed);
            EXPECT_EQ(extract(archive, 4), one_by_one) << allowed << " threads allowed";
        }
    }
}

// Every kind of damage, anywhere in the archive: a byte changed at many places, and the
// file cut short at many lengths.
std::vector<std::string> damaged_sample_trees() {
    const std::string sound = sample_tree().bytes();
    std::vector<std::string> damaged;
    for (std::size_t at = 0; at < sound.size(); at += 97) {
        std::string bytes = sound;
        bytes[at] = static_cast<char>(bytes[at] ^ (at % 5 == 0 ? 0xFF : 0x21));
        damaged.push_back(bytes);
    }
    for (std::size_t length = sound.size() - 1; length > 300; length -= 331) damaged.push_back(sound.substr(0, length));
    return damaged;
}

// The fuzz targets' seed archives, each with a byte changed at many places.
std::vector<std::string> damaged_seed_archives() {
    std::vector<std::string> damaged;
    for (const fuzz_seeds::SeedArchive& seed : fuzz_seeds::seed_archives()) {
        for (std::size_t at = 0; at < seed.bytes.size(); at += 41) {
            std::string bytes = seed.bytes;
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
            damaged.push_back(bytes);
        }
    }
    return damaged;
}

TEST_F(ExtractionModes, DamagedArchivesGiveTheSameOutcomeInEveryMode) {
    const std::vector<std::string> damaged = damaged_sample_trees();
    int failures = 0;
    for (const std::string& bytes : damaged) failures += same_in_every_mode(write_archive(bytes)).status != 0;
    // The damage must reach the failure paths, not only the data.
    EXPECT_GT(failures, static_cast<int>(damaged.size()) / 4);
}

TEST_F(ExtractionModes, DamagedArchivesAreSalvagedTheSameInEveryMode) {
    const std::vector<std::string> damaged = damaged_sample_trees();
    int failures = 0;
    for (const std::string& bytes : damaged) {
        failures += same_in_every_mode(write_archive(bytes), Form::Salvage).status != 0;
    }
    EXPECT_GT(failures, static_cast<int>(damaged.size()) / 4);
}

TEST_F(ExtractionModes, DamagedSeedArchivesGiveTheSameOutcomeInEveryMode) {
    for (const std::string& bytes : damaged_seed_archives()) same_in_every_mode(write_archive(bytes));
}

TEST_F(ExtractionModes, DamagedSeedArchivesAreSalvagedTheSameInEveryMode) {
    for (const std::string& bytes : damaged_seed_archives()) same_in_every_mode(write_archive(bytes), Form::Salvage);
}

// A chunk sequence broken in each way the reader meets before any inflating: the
// failure surfaces after the chunks before it are written.
TEST_F(ExtractionModes, BrokenChunkSequencesFailAtTheSamePoint) {
    const std::string good = fixture::chunk_sequence(content(3000, 9), 1000);
    const std::string cases[] = {
        good + "\x05\x00",                                     // ends inside a length field
        good + fixture::le32(50) + std::string(10, 'x'),       // length beyond the data
        good + fixture::le32(0) + "ignored after the end",     // quiet end
        good + fixture::le32(12) + "not a zlib stream",        // refused by zlib
    };
    for (const std::string& chunks : cases) {
        ArchiveBuilder b(64);
        b.add_root(b.add_compressed("before", content(700, 10), 300));
        b.add_root({"broken", fixture::kTypeCompressed, b.add_data(chunks), static_cast<std::uint32_t>(chunks.size())});
        b.add_root(b.add_file("after", "x"));
        const Outcome outcome = same_in_every_mode(write_archive(b.bytes()));
        EXPECT_EQ(outcome.tree.at("broken").substr(0, 3000), content(3000, 9));
    }
}

// A stored entry of 3 pieces whose chain leaves the block table in its second piece: the
// output keeps every byte before the break, whether the host copied it or it went
// through the buffer.
class StoredCopy : public ::testing::Test {
protected:
    static constexpr std::uint32_t BLOCK = 4096;
    static constexpr std::size_t PIECE = 1 << 20;

    struct Result {
        std::string error;  // what the extraction threw, "" for nothing
        std::string file;   // the output file "big"
    };

    static void expect(const Result& result, const std::string& error, const std::string& file) {
        EXPECT_EQ(result.error, error);
        EXPECT_TRUE(result.file == file) << "got " << result.file.size() << " bytes, expected " << file.size();
    }

    Result extract_with(std::unique_ptr<vfs::ByteSource> source, unsigned threads) {
        TempDir out;
        std::string error;
        inside(out.path(), [&] {
            const auto archive = vfs::open_archive(std::move(source));
            error = testing_support::extract_here(*archive, threads);
        });
        return {error, fs::exists(out / "big") ? testing_support::read_file(out / "big") : "<missing>"};
    }

    std::unique_ptr<vfs::ByteSource> from_file(const std::string& bytes) {
        const fs::path path = dir_ / "stored.vfs";
        testing_support::write_file(path, bytes);
        // On Linux this source offers its descriptor, so the host's copy is used.
        return morvask::host::open_input(path.string());
    }

    TempDir dir_;
};

TEST_F(StoredCopy, SoundDataIsTheSameCopiedByTheHostOrThroughTheBuffer) {
    ArchiveBuilder b(BLOCK);
    const std::string data = content(3 * PIECE + 12345, 11);
    b.add_root(b.add_file("big", data));
    const std::string bytes = b.bytes();
    for (const unsigned threads : {0u, 2u}) {
        expect(extract_with(from_file(bytes), threads), "", data);
        expect(extract_with(std::make_unique<vfs::MemorySource>(bytes), threads), "", data);
    }
}

TEST_F(StoredCopy, ChainBrokenInTheSecondPieceKeepsEveryByteBeforeTheBreak) {
    ArchiveBuilder b(BLOCK);
    const std::string data = content(3 * PIECE, 12);
    const Record big = b.add_file("big", data);
    b.add_root(big);
    // The link out of the block that holds byte 1.5 MiB leads outside the block table.
    const std::uint32_t last = static_cast<std::uint32_t>(PIECE * 3 / 2 / BLOCK);
    b.set_next(big.first_block + last, 0xFFFFFFF0u);
    const std::string bytes = b.bytes();
    const std::string kept = data.substr(0, (last + 1) * BLOCK);
    for (const unsigned threads : {0u, 2u}) {
        expect(extract_with(from_file(bytes), threads), ARCHIVE_DATA, kept);
        expect(extract_with(std::make_unique<vfs::MemorySource>(bytes), threads), ARCHIVE_DATA, kept);
    }
}

// A source that claims more bytes than its file holds: the host's copy ends early, which
// is damaged data, and the output keeps every byte the file did hold.
class LongerThanItsFile final : public vfs::ByteSource {
public:
    LongerThanItsFile(std::unique_ptr<vfs::ByteSource> file, std::uint64_t extra)
        : file_(std::move(file)), extra_(extra) {}
    std::uint64_t size() const override { return file_->size() + extra_; }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        return file_->read_at(offset, dest, count);
    }
    int native_handle() const override { return file_->native_handle(); }

private:
    std::unique_ptr<vfs::ByteSource> file_;
    std::uint64_t extra_;
};

TEST_F(StoredCopy, ShortCopyAtTheEndOfTheArchiveFileIsDamagedData) {
    ArchiveBuilder b(BLOCK);
    // The third piece is long enough to be copied by the host.
    const std::string data = content(2 * PIECE + 200000, 13);
    b.add_root(b.add_file("big", data));
    const std::string bytes = b.bytes(fixture::Tail::Unpadded);
    // The file loses the last 3000 bytes of the data; the source still claims them.
    const std::size_t missing = 3000;
    const std::string cut = bytes.substr(0, bytes.size() - missing);
    const std::string kept = data.substr(0, data.size() - missing);
    for (const unsigned threads : {0u, 2u}) {
        expect(extract_with(std::make_unique<LongerThanItsFile>(from_file(cut), missing), threads), ARCHIVE_DATA,
               kept);
        expect(extract_with(std::make_unique<LongerThanItsFile>(std::make_unique<vfs::MemorySource>(cut), missing),
                            threads),
               ARCHIVE_DATA, kept);
    }
}

// The same with a small file whose blocks are scattered, read in pieces of its runs (on
// the workers, when there are any): the output keeps every byte the file held, in the
// data's order, up to the first block it could not supply whole.
TEST_F(StoredCopy, ShortReadOfAScatteredFileKeepsWhatWasRead) {
    ArchiveBuilder b(512);
    const std::string data = content(20000, 14);
    const Record big = b.add_file("big", data, fixture::Placement::Shuffled(3));
    b.add_root(big);
    const std::string bytes = b.bytes(fixture::Tail::Unpadded);
    for (const std::size_t missing : {std::size_t{300}, std::size_t{5000}}) {
        const std::uint64_t cut = bytes.size() - missing;
        std::string kept;
        std::uint32_t block = big.first_block;
        for (std::size_t at = 0; at < data.size(); at += 512, block = b.next(block)) {
            const std::uint64_t length = std::min<std::size_t>(512, data.size() - at);
            const std::uint64_t held = std::min(length, cut - std::min(cut, b.block_offset(block)));
            kept += data.substr(at, held);
            if (held < length) break;
        }
        ASSERT_LT(kept.size(), data.size());
        for (const unsigned threads : {0u, 2u}) {
            expect(extract_with(std::make_unique<LongerThanItsFile>(
                                    std::make_unique<vfs::MemorySource>(bytes.substr(0, cut)), missing),
                                threads),
                   ARCHIVE_DATA, kept);
        }
    }
}

// A source whose reads run out of memory once they reach byte `at` of the archive file.
class OutOfMemoryAt final : public vfs::ByteSource {
public:
    OutOfMemoryAt(const std::string& bytes, std::uint64_t at) : bytes_(bytes), at_(at) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        if (offset <= at_ && at_ - offset < count) throw std::bad_alloc();
        return bytes_.read_at(offset, dest, count);
    }

private:
    vfs::MemorySource bytes_;
    std::uint64_t at_;
};

// Every failure the engine reported, in order.
class RecordedReport final : public morvask::FailureReport {
public:
    void report(const std::string& path, morvask::Message message, const std::string&) override {
        lines.push_back(path + ": " + morvask::message_text(message));
    }
    std::vector<std::string> lines;
};

// Runs `body` on a thread of its own; a run that has not ended after a minute is a hang,
// which ends the whole test program rather than leaving ctest waiting for its timeout.
template <typename Body>
void within_a_minute(const std::string& what, Body body) {
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: still running after a minute: hung\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

// Salvage (the option form's default: go on after a failure, discard what failed) over
// a compressed file whose second chunk zlib refuses, and whose third chunk's length field
// cannot be read because memory ran out. The refusal is the file's; running out of memory
// is the run's and ends it, reported, whatever the number of workers.
TEST(Salvage, RunningOutOfMemoryAfterADamagedChunkEndsTheRun) {
    ArchiveBuilder b(512);
    const std::string first = fixture::chunk_sequence(content(1000, 21), 1000);
    // The refused chunk ends where the reads of one-by-one extraction end (256 KiB into
    // the entry), so the third chunk's length field is read on its own in every mode.
    const std::size_t refused_length = (256 << 10) - first.size() - 4;
    const std::string chunks = first + fixture::le32(static_cast<std::uint32_t>(refused_length)) +
                               std::string(refused_length, 'x') + fixture::chunk_sequence(content(1000, 22), 1000);
    const std::uint32_t data = b.add_data(chunks);
    b.add_root({"broken", fixture::kTypeCompressed, data, static_cast<std::uint32_t>(chunks.size())});
    b.add_root(b.add_file("after", "never reached"));
    const std::string bytes = b.bytes();
    const std::uint64_t third_length_field = b.block_offset(data) + first.size() + 4 + refused_length;

    for (const unsigned workers : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const auto archive = vfs::open_archive(std::make_unique<OutOfMemoryAt>(bytes, third_length_field));
        testing_support::MemoryDisk disk;
        morvask::ExtractActions actions(disk, {});
        RecordedReport report;
        bool stopped = false;
        within_a_minute(std::to_string(workers) + " workers", [&] {
            morvask::ExtractionEngine engine(*archive, actions, report, {workers, true, false, nullptr});
            try {
                engine.extract_archive();
            } catch (const morvask::ExtractionStopped&) {
                stopped = true;
            }
        });
        EXPECT_TRUE(stopped) << "the run ended as if nothing had failed";
        const std::vector<std::string> expected{
            "broken: " + std::string(morvask::message_text(morvask::Message::ZlibDataError)),
            ": " + std::string(morvask::message_text(morvask::Message::OutOfMemory))};
        EXPECT_EQ(report.lines, expected);
        EXPECT_EQ(disk.entries.count("broken"), 0u) << "the failed file is discarded";
        EXPECT_EQ(disk.entries.count("after"), 0u);
    }
}

}  // namespace

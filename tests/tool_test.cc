// Unit tests of the tool's parts that the end-to-end tests cannot observe directly: the
// console's flushing, the inflater's results at its limits and in pieces, the calls the
// engine makes on a mode's actions, the status line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_editor.h"
#include "chunk_inflater.h"
#include "report/console.h"
#include "modes/counting_file.h"
#include "report/messages.h"
#include "modes/entry_actions.h"
#include "pipeline/extraction_engine.h"
#include "modes/list_actions.h"
#include "pipeline/selection.h"
#include "report/status_line.h"
#include "report/summary.h"
#include "cli/run.h"
#include "host/host.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Nothing closes or flushes the FILE before read_file, so the checks show that a terminal Console
// has already pushed each print to the file itself. The progress line is 80 bytes, and "more" adds
// exactly 4, with no newline.
TEST(Console, TerminalSeesEveryPrintAtOnce) {
    TempDir folder;
    const auto path = folder / "terminal";
    // fclose as the deleter closes the file even when an assertion ends the test early.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "wb"), &std::fclose);
    ASSERT_TRUE(file);
    morvask::Console console(file.get(), true);
    console.print_progress("entry");
    EXPECT_EQ(read_file(path), " entry" + std::string(73, ' ') + "\r");
    console.print("more");
    EXPECT_EQ(read_file(path).size(), 80u + 4u);
}

// The output buffer holds 50000 bytes: a stream that decodes to exactly that many is Ok, one byte
// more is BufError.
TEST(ChunkInflater, AcceptsExactlyTheCapacityAndNoMore) {
    vfs::ChunkInflater inflater;
    std::string out(50000, '\0');
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    auto inflate = [&](const std::string& payload) {
        return inflater.inflate(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), dest,
                                out.size());
    };
    const std::string full(50000, 'f');
    const auto exact = inflate(fixture::zlib_stream(full));
    EXPECT_EQ(exact.status, vfs::ChunkInflater::Status::Ok);
    EXPECT_EQ(exact.produced, 50000u);
    EXPECT_EQ(out, full);
    EXPECT_EQ(inflate(fixture::zlib_stream(full + "!")).status, vfs::ChunkInflater::Status::BufError);
    // The state is reset between chunks: a failure leaves nothing behind.
    const auto after = inflate(fixture::zlib_stream("small"));
    EXPECT_EQ(after.status, vfs::ChunkInflater::Status::Ok);
    EXPECT_EQ(out.substr(0, after.produced), "small");
    // An empty payload never finishes a stream, so it too reports BufError.
    EXPECT_EQ(inflate("").status, vfs::ChunkInflater::Status::BufError);
}

// Each payload is decoded once whole through inflate, then through begin and feed in pieces of 1,
// 7 and 4096 bytes, which splits the header and the check value across calls in different ways;
// every piece size must reach the same status and, on success, the same produced count.
TEST(ChunkInflater, PiecesOfAnySizeGiveTheVerdictOfTheWholeChunk) {
    vfs::ChunkInflater inflater;
    std::string out(50000, '\0');
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    const std::string full(50000, 'f');
    struct Case {
        std::string payload;
        vfs::ChunkInflater::Status status;
    };
    // A copy of the good stream, changed in its last byte only.
    std::string corrupt = fixture::zlib_stream(full);
    corrupt[corrupt.size() - 1] ^= 1;  // the check value
    const Case cases[] = {
        {fixture::zlib_stream(full), vfs::ChunkInflater::Status::Ok},
        {fixture::zlib_stream(full, 0), vfs::ChunkInflater::Status::Ok},  // stored blocks, exactly full
        {fixture::zlib_stream(full) + "trailing bytes", vfs::ChunkInflater::Status::Ok},
        {fixture::zlib_stream(full + "!"), vfs::ChunkInflater::Status::BufError},
        {fixture::zlib_stream(full).substr(0, 20), vfs::ChunkInflater::Status::BufError},
        {corrupt, vfs::ChunkInflater::Status::DataError},
        // A header whose check fails, and one that asks for a preset dictionary.
        {"\x78\x9d" + fixture::zlib_stream(full).substr(2), vfs::ChunkInflater::Status::DataError},
        {std::string("\x78\x20\0\0\0\1", 6) + fixture::zlib_stream(full).substr(2),
         vfs::ChunkInflater::Status::UnknownError},
    };
    for (const Case& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.payload.data());
        const auto whole = inflater.inflate(data, c.payload.size(), dest, out.size());
        EXPECT_EQ(whole.status, c.status);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            inflater.begin(dest, out.size());
            // Starting at Pending means a payload with no pieces would report Pending; every case
            // here has bytes.
            vfs::ChunkInflater::Result result{vfs::ChunkInflater::Status::Pending, 0};
            for (std::size_t at = 0; at < c.payload.size(); at += piece) {
                const std::size_t n = std::min(piece, c.payload.size() - at);
                // Only the piece that reaches the end of the payload is flagged as the last: with
                // pieces of 7, at + n equals the size only on the final call.
                result = inflater.feed(data + at, n, at + n == c.payload.size());
            }
            EXPECT_EQ(result.status, c.status) << "pieces of " << piece;
            // Output is checked only on success; for the failing cases only the status is
            // compared.
            if (c.status == vfs::ChunkInflater::Status::Ok) {
                EXPECT_EQ(result.produced, whole.produced);
                EXPECT_EQ(out, full);
            }
        }
    }
}

}  // namespace

namespace {

// A mode that only records what reaches it: adding it touches nothing of the walk or
// the engine.
class RecordingActions final : public morvask::EntryActions {
public:
    // RecordingReport appends to this same vector, so reports land in order among the action
    // calls.
    std::vector<std::string> calls;

    void progress(std::string_view name) override { calls.push_back("progress " + std::string(name)); }
    void directory(const std::string& path, const vfs::DirEntry&) override { calls.push_back("dir " + path); }
    void parent_directory(const std::string& path) override { calls.push_back("parent " + path); }
    std::unique_ptr<vfs::File> create_file(const std::string& path, morvask::Message) override {
        calls.push_back("create " + path);
        // A morvask::CountingFile as the target, so the engine has a File to write to and no bytes
        // reach a disk.
        return std::make_unique<morvask::CountingFile>();
    }
    void file_done(const std::string& path, const vfs::DirEntry&, std::uint64_t size) override {
        calls.push_back("done " + path + " " + std::to_string(size));
    }
    void discard_file(const std::string& path) override { calls.push_back("discard " + path); }
    void entry_failed(const std::string& path) override { calls.push_back("failed " + path); }
};

// Records only the path and the message's text; the third argument is ignored.
class RecordingReport final : public morvask::FailureReport {
public:
    explicit RecordingReport(std::vector<std::string>& calls) : calls_(calls) {}
    void report(const std::string& path, morvask::Message message, const std::string&) override {
        calls_.push_back("report " + path + ": " + morvask::message_text(message));
    }

private:
    std::vector<std::string>& calls_;
};

TEST(ExtractionEngine, EveryWorkerCountGivesTheActionsTheSameCallsInWalkOrder) {
    fixture::ArchiveBuilder b(512);
    std::string broken = fixture::chunk_sequence(std::string(5000, 'b'), 1000);
    // Flips bit 0x40 of byte 30 so the first chunk no longer decodes.
    broken[30] ^= 0x40;  // the first chunk's data
    const fixture::Record bad{"bad", fixture::kTypeCompressed, b.add_data(broken),
                              static_cast<std::uint32_t>(broken.size())};
    const fixture::Record inner = b.add_directory("inner", {b.add_file("s", "stored"), bad});
    b.add_root(b.add_compressed("z", std::string(120000, 'z'), 50000));
    b.add_root(inner);
    b.add_root(b.add_directory("other", {b.add_file("t", "t")}));
    const auto archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(b.bytes()));

    // Only z and inner are selected, so other and its t get no call. inner gets progress before
    // dir; s holds "stored", 6 bytes. The damaged bad is created, then discarded, reported and
    // marked failed, in that order.
    const std::vector<std::string> expected = {
        "progress z", "create z", "done z 120000", "progress inner", "dir inner", "progress s", "create inner/s",
        "done inner/s 6", "progress bad", "create inner/bad", "discard inner/bad",
        "report inner/bad: zlib: data error!", "failed inner/bad",
    };
    // Every worker count must give the identical list, so the order of calls cannot depend on how
    // many threads inflate.
    for (const unsigned workers : {0u, 1u, 3u}) {
        RecordingActions actions;
        RecordingReport report(actions.calls);
        morvask::Selection selection(std::vector<std::string>{"z", "inner"});
        morvask::ExtractionEngine engine(*archive, actions, report, {workers, true, false, &selection});
        engine.extract_archive();
        EXPECT_EQ(actions.calls, expected) << workers << " workers";

        RecordingActions only_t;
        RecordingReport only_t_report(only_t.calls);
        morvask::Selection glob(std::vector<std::string>{"*/t"});
        morvask::ExtractionEngine selected(*archive, only_t, only_t_report, {workers, true, false, &glob});
        selected.extract_archive();
        EXPECT_EQ(only_t.calls, (std::vector<std::string>{"parent other", "progress t", "create other/t",
                                                          "done other/t 1"}))
            << workers << " workers";
    }
}

TEST(Glob, MatchesWholePathsWithStarsSetsAndLiteralBrackets) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    // '[!' and '[^' both negate a set, ']' first in a set is literal, an unclosed '[' is literal,
    // '?' needs exactly one byte. 100000 stars must still give the right answer, and 500 '?'
    // between stars need at least 500 bytes, so 499 fail.
    const Case cases[] = {
        {"*.txt", "maps/forest/heights.txt", true},  // '*' crosses '/'
        {"m*/*/h?ights.[st]xt", "maps/forest/heights.txt", true},
        {"m*/*/h?ights.[!st]xt", "maps/forest/heights.txt", false},
        {"[a-c]x", "bx", true},
        {"[^a-c]x", "bx", false},
        {"[]]", "]", true},
        {"a[b", "a[b", true},  // no closing ']': an ordinary byte
        {"*[", "x[", true},
        {"?", "", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {std::string(100000, '*') + "x", "yyx", true},
        {std::string(100000, '*') + "x", "yyy", false},
        {"*" + std::string(500, '?') + "*", std::string(499, 'q'), false},
    };
    for (const Case& c : cases) {
        // The pattern is cut to 40 bytes in the message so the 100000-byte cases do not flood the
        // output.
        EXPECT_EQ(morvask::glob_matches(c.pattern, c.text), c.matches) << c.pattern.substr(0, 40) << " " << c.text;
    }
}

// Plain paths, globs that begin with a literal, globs that end with one and globs with
// neither: each selects what it matches, is marked even when another path selected the
// same entry, and the ones that matched nothing are reported in the order given.
TEST(Selection, EveryKindOfPathSelectsAndIsMarkedAsMatched) {
    // The first path, with a backslash and a doubled slash, names the same file as the second;
    // neither shows up as unmatched below, nor do the three globs that match it.
    std::vector<std::string> paths = {"maps\\forest//heights.txt", "maps/forest/heights.txt", "maps/*.txt", "*.txt",
                                      "*ight*", "te?t/*", "nothing/here", "nothing*", "*.none", "*none*"};
    for (int i = 0; i < 2000; ++i) paths.push_back("d" + std::to_string(i) + "/f");
    morvask::Selection selection(paths);
    EXPECT_TRUE(selection.selects("maps/forest/heights.txt"));
    EXPECT_TRUE(selection.selects("d1999/f"));
    EXPECT_TRUE(selection.selects("test/x"));
    // Only d0/f to d1999/f were given.
    EXPECT_FALSE(selection.selects("d2000/f"));
    // No path or glob matches the folder maps/forest itself.
    EXPECT_FALSE(selection.selects("maps/forest"));
    EXPECT_TRUE(selection.may_select_below("d17"));
    // "*.txt" can match below any folder.
    EXPECT_TRUE(selection.may_select_below("anything")) << "a glob that begins with '*'";

    // Unmatched paths come in the order given: the four that fit nothing, then every d i/f but
    // d1999/f, which the selects call above marked.
    std::vector<std::string> expected = {"nothing/here", "nothing*", "*.none", "*none*"};
    for (int i = 0; i < 2000; ++i) {
        if (i != 1999) expected.push_back("d" + std::to_string(i) + "/f");
    }
    EXPECT_EQ(selection.unmatched(), expected);

    // maps/other, other and x/z leave every path given; maps/forest/h.txt is the selected file
    // itself, with nothing below it.
    morvask::Selection leading_tokens(std::vector<std::string>{"maps/forest/h.txt", "te?t/*", "x/y/z*"});
    for (const char* below : {"maps", "maps/forest", "te", "test", "x", "x/y"}) {
        EXPECT_TRUE(leading_tokens.may_select_below(below)) << below;
    }
    for (const char* below : {"map", "maps/other", "maps/forest/h.txt", "other", "x/z", "tex"}) {
        EXPECT_FALSE(leading_tokens.may_select_below(below)) << below;
    }
}

TEST(StatusLine, RedrawsInPlaceWithinTheTerminalsWidth) {
    // 1 MiB of 2 in 2 s is 0.5 MiB/s; the remaining 1 MiB at that speed takes 2 s, shown as 0:02.
    // Half the 20-column bar is '#'.
    EXPECT_EQ(morvask::StatusLine::format(5, 10, 1 << 20, 2 << 20, 2.0, 200),
              "[##########..........] 5/10 files, 1.0/2.0 MiB, 0.5 MiB/s, 0:02 left");
    // At a width of 16 only 15 characters are kept.
    EXPECT_EQ(morvask::StatusLine::format(5, 10, 1 << 20, 2 << 20, 2.0, 16), "[##########....")
        << "the last column stays empty";
    // A run that names what it does shows the word in place of the bar; each ends with the
    // time left at the speed so far (none before there is a speed, none in the first
    // second).
    struct Case {
        std::uint64_t bytes_done, bytes_total;
        double seconds;
        const char* line;
    };
    // 2 MiB left at 0.5 MiB/s is 4 s. No bytes done gives speed 0 and no time left; 0.5 s is
    // inside the first second. 3999 MiB left at 0.5 MiB/s is 7998 s, 2 h 13 min 18 s. All 3 MiB
    // done in 75 s is 0.04 MiB/s, shown as 0.0, with 0:00 left.
    const Case named[] = {
        {1 << 20, 3 << 20, 2.0, "packing 5/10 files, 1.0/3.0 MiB, 0.5 MiB/s, 0:04 left"},
        {0, 3 << 20, 2.0, "packing 5/10 files, 0.0/3.0 MiB, 0.0 MiB/s"},
        {1 << 20, 3 << 20, 0.5, "packing 5/10 files, 1.0/3.0 MiB, 2.0 MiB/s"},
        {1 << 20, 4000u << 20, 2.0, "packing 5/10 files, 1.0/4000.0 MiB, 0.5 MiB/s, 2:13:18 left"},
        {3 << 20, 3 << 20, 75.0, "packing 5/10 files, 3.0/3.0 MiB, 0.0 MiB/s, 0:00 left"},
    };
    for (const Case& c : named) {
        EXPECT_EQ(morvask::StatusLine::format(5, 10, c.bytes_done, c.bytes_total, c.seconds, 200, "packing"), c.line);
        // Extraction's bar stands where the word does; the figures and time left are the same.
        const std::string bar = morvask::StatusLine::format(5, 10, c.bytes_done, c.bytes_total, c.seconds, 200);
        // "packing " is 8 characters; the bar form is cut just after "] ", so both compare the
        // figures only.
        EXPECT_EQ(bar.substr(bar.find("] ") + 2), std::string(c.line).substr(8)) << bar;
    }

    // A real StatusLine on a terminal Console: two file_done calls must draw 2/2 files.
    testing_support::CapturedOutput terminal;
    {
        morvask::Console console(terminal.stream(), true);
        morvask::StatusLine line(console, 80, 2, 10);
        line.file_done(5);
        line.file_done(5);  // the last file is always drawn
        line.clear();
    }
    const std::string text = terminal.text();
    // The first draw starts with '\r' to return to the start of the line.
    EXPECT_EQ(text.substr(0, 1), "\r");
    EXPECT_NE(text.find("2/2 files"), std::string::npos) << text;
    // '\r' followed by the ANSI erase-to-end-of-line sequence.
    EXPECT_EQ(text.substr(text.size() - 4), "\r\x1b[K") << "the line is erased at the end";
}

TEST(RunSummary, OneLineOfFilesMebibytesAndSeconds) {
    struct Case {
        std::uint64_t files, in, out;
        double seconds;
        const char* line;
        std::uint64_t failures = 0;
    };
    // "1 file" is singular and failures appear only when nonzero. 0.25 s shows as 0.2 and 61.06 s
    // as 61.1. 5 << 30 bytes is 5120 MiB.
    const Case cases[] = {
        {0, 0, 0, 0.0, "0 files, 0.0 MiB in, 0.0 MiB out, 0.0 s\n"},
        {4, 1 << 20, 1 << 20, 1.0, "4 files, 1 failed, 1.0 MiB in, 1.0 MiB out, 1.0 s\n", 1},
        {1, 1 << 19, 3 << 19, 0.25, "1 file, 0.5 MiB in, 1.5 MiB out, 0.2 s\n"},
        {1234, std::uint64_t{5} << 30, std::uint64_t{7} << 30, 61.06, "1234 files, 5120.0 MiB in, 7168.0 MiB out, 61.1 s\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(morvask::RunSummary::format(c.files, c.in, c.out, c.seconds, c.failures), c.line);
    }
}

// -x, -c and -u end with the summary on a terminal, unless quiet, and print nothing more
// elsewhere: standard error of a run to a file stays as it was. -x counts its failures;
// -t's count of files OK and damaged is its only summary, and -q silences it; the output
// of -l and -p is the listing or the content, with no summary after it.
TEST(RunSummary, PrintedAtTheEndOnATerminalOnly) {
    TempDir place;
    fixture::ArchiveBuilder b(512);
    // Extracting this archive reads a's 1 MiB plus big's compressed bytes, which still round to
    // 1.0 MiB in, and writes 1 + 3 = 4 MiB out.
    b.add_root(b.add_file("a", std::string(1 << 20, 'a')));
    b.add_root(b.add_compressed("big", std::string(3 << 20, 'b')));
    b.write((place / "a.vfs").string());
    const std::string archive = (place / "a.vfs").string();
    fixture::ArchiveBuilder d(512);
    d.add_root(d.add_file("a", std::string(1 << 20, 'a')));
    std::string chunks = fixture::chunk_sequence(std::string(3000, 'b'), 2000);
    // Flips bits of byte 20 so big fails to decode: extraction ends with 1 file, 1 failed, only
    // a's 1 MiB out, and status 1.
    chunks[20] ^= 0x55;
    d.add_root({"big", fixture::kTypeCompressed, d.add_data(chunks), static_cast<std::uint32_t>(chunks.size())});
    d.write((place / "d.vfs").string());
    const std::string damaged = (place / "d.vfs").string();
    const std::string out_folder = (place / "out").string();
    std::filesystem::create_directory(place / "src");
    std::filesystem::create_directory(place / "more");
    testing_support::write_file(place / "src" / "a", std::string(1 << 20, 'a'));
    testing_support::write_file(place / "src" / "b", std::string(3 << 20, 'b'));
    testing_support::write_file(place / "more" / "c", std::string(1 << 20, 'c'));
    const std::string packed = (place / "packed.vfs").string();
    struct Case {
        std::vector<std::string> args;
        std::string before;   // what the mode prints on standard error itself
        std::string summary;  // the summary up to its seconds; "" when none
        int status = 0;
    };
    // -l reads no data: what it counts in is the listed files' stored bytes.
    const Case cases[] = {
        {{"-x", "-C", out_folder, archive}, "", "2 files, 1.0 MiB in, 4.0 MiB out, "},
        {{"-xq", "-C", out_folder, archive}, "", ""},
        {{"-x", "-C", out_folder, damaged}, "morvask: " + damaged + ": big: zlib: data error!\n",
         "1 file, 1 failed, 1.0 MiB in, 1.0 MiB out, ", 1},
        {{"-t", archive}, "2 files OK, 0 damaged\n", ""},
        {{"-tq", archive}, "", ""},
        {{"-l", archive}, "", ""},
        {{"-p", archive, "a"}, "", ""},
        // -c and -u count what the archive receives: each file's bytes read and stored.
        {{"-c", "--store", "--force", "-C", (place / "src").string(), packed}, "", "2 files, 4.0 MiB in, 4.0 MiB out, "},
        {{"-u", "--store", "-C", (place / "more").string(), packed}, "", "1 file, 1.0 MiB in, 1.0 MiB out, "},
        {{"-cq", "--force", "-C", (place / "src").string(), packed}, "", ""},
    };
    // Each pass runs every case in turn: -u finds what -c has just made.
    for (const bool terminal : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0] + (terminal ? " on a terminal" : " to a file"));
            std::vector<const char*> argv{"morvask"};
            for (const std::string& arg : c.args) argv.push_back(arg.c_str());
            // Each case gets fresh capture files, so no run sees another's output.
            testing_support::CapturedOutput out_file, errors_file;
            {
                morvask::Console out(out_file.stream(), false);
                // Only standard error plays a terminal; standard output is a file in every pass.
                morvask::Console errors(errors_file.stream(), terminal);
                morvask::Environment env{out, errors, 1, [](const vfs::ByteSource& source) {
                                             return morvask::host::make_disk(&source);
                                         }};
                EXPECT_EQ(morvask::run(static_cast<int>(argv.size()), argv.data(), env), c.status);
            }
            std::string errors = errors_file.text();
            // Status lines drawn and erased on the terminal, around the messages, are no part of them.
            for (std::size_t at = errors.find('\r'); terminal && at != std::string::npos; at = errors.find('\r', at)) {
                const std::size_t erased = errors.find("\x1b[K", at);
                if (erased == std::string::npos) break;
                errors.erase(at, erased + 3 - at);
            }
            // To a file, or in a mode with no summary, standard error must be exactly the mode's
            // own messages.
            if (!terminal || c.summary.empty()) {
                EXPECT_EQ(errors, c.before);
                continue;
            }
            // The summary is compared only up to its seconds, which vary from run to run; the line
            // must still end in " s\n".
            ASSERT_EQ(errors.substr(0, c.before.size() + c.summary.size()), c.before + c.summary);
            EXPECT_EQ(errors.substr(errors.size() - 3), " s\n") << errors;
            // One newline for the summary alone, two when a message line comes before it.
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), c.before.empty() ? 1 : 2) << errors;
        }
    }
}

}  // namespace

// The writer's and the editor's codes reach the user as these words, and only through
// the message table.
TEST(MessageTable, WriterAndEditorCodesHaveTheirWords) {
    using vfs::WriteFailure;
    const std::pair<WriteFailure, const char*> writer[] = {
        {WriteFailure::EmptyName, "empty name"},
        {WriteFailure::NameTooLong, "name longer than 63 bytes"},
        {WriteFailure::NameHasBackslash, "name contains a backslash"},
        {WriteFailure::NameHasSlash, "name contains a slash"},
        {WriteFailure::NameHasZeroByte, "name contains a 0 byte"},
        {WriteFailure::NameIsDot, "name is . or .."},
        {WriteFailure::NameUsedTwice, "name used twice in one folder"},
        {WriteFailure::PathTooLong, "path longer than 1023 bytes, more than archive readers follow"},
        {WriteFailure::TooDeep, "nested more than 40 levels deep, more than archive readers follow"},
        {WriteFailure::EntryTooLarge, "data reaches 2 GiB, more than an entry can hold"},
        {WriteFailure::TooManyBlocks, "archive needs more than 4294967295 blocks"},
        {WriteFailure::PastTwoGiB, "archive data reaches 2 GiB: 32-bit readers cannot read blocks there "
                                   "(--allow-large writes it for 64-bit readers such as morvask)"},
    };
    for (const auto& [code, words] : writer) {
        EXPECT_STREQ(morvask::option_text(morvask::write_message(code)), words);
        // A BadName edit error that carries a writer code must reach the user as the writer's
        // words.
        const vfs::EditError bad_name(vfs::EditFailure::BadName, "p", code);
        EXPECT_STREQ(morvask::option_text(morvask::edit_message(bad_name)), words);
    }

    using vfs::EditFailure;
    const std::pair<EditFailure, const char*> editor[] = {
        {EditFailure::CannotRead, "cannot read the archive"},
        {EditFailure::NotAnArchive, "not an archive morvask can change"},
        {EditFailure::Damaged, "the archive is damaged and cannot be changed in place (morvask -t shows where)"},
        {EditFailure::NotFound, "not found in archive"},
        {EditFailure::AlreadyExists, "already exists in the archive"},
        {EditFailure::NotADirectory, "a file of the archive is in the way"},
        {EditFailure::IsADirectory, "is a folder in the archive, not a file"},
        {EditFailure::IntoItself, "a folder cannot move into itself"},
        {EditFailure::TooLarge, "data reaches 2 GiB, more than an entry or archive can hold"},
        {EditFailure::PastTwoGiB, "archive data reaches 2 GiB: 32-bit readers cannot read blocks there "
                                  "(--allow-large writes it for 64-bit readers such as morvask)"},
        {EditFailure::SourceFailed, "file cannot be read, or changed while being packed"},
        {EditFailure::JournalFailed, "cannot write the journal beside the archive; the archive was not changed"},
        {EditFailure::WriteFailed, "cannot write the archive; it was left as it was"},
        {EditFailure::RollbackFailed,
         "cannot write the archive, nor put it back yet; the next morvask run on it puts it back"},
        {EditFailure::NotConfirmed, "the change is made, but the disk did not confirm it is kept; a power loss may undo it"},
    };
    // Each editor code, with no writer code attached, has its own words.
    for (const auto& [code, words] : editor) {
        EXPECT_STREQ(morvask::option_text(morvask::edit_message(vfs::EditError(code, "p"))), words);
    }
}

TEST(MessageTable, ArgumentsTakeTheirPlacesInOrder) {
    using morvask::Message;
    // The archive name fills the one place in the message.
    EXPECT_EQ(morvask::message_with(Message::HardLinkOfArchive, {"out.vfs"}),
              "is the archive being written, out.vfs, under another name (a hard link): not packed, nor replaced");
    EXPECT_EQ(morvask::message_with(Message::CannotReadFolderBecause, {"Permission denied"}),
              "cannot read folder: Permission denied");
    EXPECT_EQ(morvask::message_with(Message::JournalDamaged, {"a.vfs"}),
              "an interrupted change left a.vfs-journal, and the journal is damaged: nothing was changed");
    // A message without a place for one ignores an argument; a missing one leaves nothing.
    EXPECT_EQ(morvask::message_with(Message::FileChanged, {"x"}), "file changed while being packed");
    EXPECT_EQ(morvask::message_with(Message::SkippedLeftover, {}), "skipped: left by an interrupted run writing ");
}

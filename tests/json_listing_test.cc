// -l --json: JSON Lines parsed back, field by field; names that are not UTF-8 come back
// byte for byte; --checksum gives each file's SHA-256; a damaged file keeps its object.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::ProgramResult;
using testing_support::TempDir;

// One JSON value as the listing writes them: a string (its bytes, "\udcXX" escapes
// turned back into the byte XX), a whole number, or null.
struct Value {
    // Kind starts as Null, so a default-built Value such as `null` below is the JSON null. Fields
    // that a kind does not use keep their defaults, which lets operator== compare all three fields
    // without checking the kind first.
    enum Kind { String, Number, Null } kind = Null;
    std::string text;
    std::uint64_t number = 0;
    // Compares kind as well as contents, so str("8") and num(8) differ, while two nulls are equal
    // because their unused text and number stay empty and zero.
    bool operator==(const Value& other) const {
        return kind == other.kind && text == other.text && number == other.number;
    }
};
// str and num build the expected values that the tests compare against parsed objects with
// EXPECT_EQ.
Value str(const std::string& text) { return {Value::String, text, 0}; }
Value num(std::uint64_t number) { return {Value::Number, {}, number}; }
const Value null{};

using Object = std::map<std::string, Value>;

// A strict reader for one line of the listing: an object of strings, whole numbers and
// nulls. Fails the test on anything else.
class LineReader {
public:
    // Only a reference to the line is kept, so the string must outlive the reader. parse_lines
    // builds the reader and calls object() within one expression, which keeps its temporary line
    // alive for the whole parse.
    explicit LineReader(const std::string& line) : s_(line) {}

    // Accepts only `{"key":value,...}` with no whitespace anywhere. After each value a comma
    // continues the loop and anything else must be the closing brace. `{}` fails because a key is
    // always read first, and a repeated key keeps its last value because result[key] assigns.
    Object object() {
        Object result;
        expect('{');
        while (true) {
            const std::string key = string();
            expect(':');
            result[key] = value();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect('}');
            break;
        }
        // The object must end the line, so anything after the closing brace fails the test.
        EXPECT_EQ(i_, s_.size()) << "trailing bytes in " << s_;
        return result;
    }

private:
    // Past the end this returns '\0', so lookahead at the end of the line reads nothing out of
    // range and simply makes the next expect fail.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    // A mismatch is a non-fatal failure and the cursor still advances, so parsing goes on and the
    // test output names the position and the whole line.
    void expect(char c) {
        EXPECT_EQ(peek(), c) << "at " << i_ << " of " << s_;
        ++i_;
    }
    // Tried in order: a string, the literal null, then decimal digits. There is no sign, fraction
    // or exponent, so "-1" reads no digit, fails the EXPECT_GT below and returns num(0).
    Value value() {
        if (peek() == '"') return str(string());
        // compare clamps the count at the end of the line, so a line ending in "nul" does not
        // match and falls through to the digit check.
        if (s_.compare(i_, 4, "null") == 0) {
            i_ += 4;
            return null;
        }
        std::uint64_t n = 0;
        const std::size_t start = i_;
        while (peek() >= '0' && peek() <= '9') n = n * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
        EXPECT_GT(i_, start) << "not a value at " << start << " of " << s_;
        return num(n);
    }
    std::string string() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            const char c = s_[i_++];
            // A raw byte below 0x20 inside a string fails the test; the listing must escape it.
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte in " << s_;
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = s_[i_++];
            if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else if (e == 'u') {
                const unsigned code = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
                i_ += 4;
                if (code >= 0xDC80 && code <= 0xDCFF) {
                    out += static_cast<char>(code - 0xDC00);
                } else {
                    EXPECT_LT(code, 0x80u) << "unexpected escape in " << s_;
                    out += static_cast<char>(code);
                }
            } else {
                ADD_FAILURE() << "unknown escape \\" << e << " in " << s_;
            }
        }
        expect('"');
        return out;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

// Each line ending in '\n' is parsed as one object. Output that does not end with a newline fails
// the test. Empty output gives no objects, and an empty line fails because object() expects '{'.
std::vector<Object> parse_lines(const std::string& output) {
    std::vector<Object> objects;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "last line not ended";
            break;
        }
        // The substring is a temporary, so the LineReader must be built and used within this one
        // expression.
        objects.push_back(LineReader(output.substr(start, end - start)).object());
        start = end + 1;
    }
    return objects;
}

// 3003 bytes: more than one 2000-byte chunk and sixteen 200-byte chunks. The "end" tail makes a
// truncated result visible.
const std::string WORLD = std::string(3000, 'w') + "end";
#ifndef _WIN32
// Latin-1, quotes, a control byte, an encoded UTF-16 surrogate: not UTF-8.
const std::string BAD_NAME("caf\xe9 \"q\"\x01\xff\xed\xa0\x80", 13);
// The length is given explicitly so every byte of the literal is kept.
const std::string GOOD_NAME("\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xae", 10);  // valid UTF-8 stays as it is
#else
// Windows refuses quotes and control bytes in names, and turns names into its code page.
const std::string BAD_NAME("odd name");
const std::string GOOD_NAME("good name");
#endif

// SHA-256 of "read me\n", of WORLD and of "", computed independently (sha256sum).
const char* const README_SHA = "65ce01fcc3e22e78b63419ef0f4493b0950daac7cee97329b428f5cafd395cda";
// README_SHA and WORLD_SHA are compared against the JSON "sha256" field.
const char* const WORLD_SHA = "dbd2d6c172005b45da6f7011851d1038f10fe2a13cb9a34dbbc30a910fc09444";

class JsonListing : public ::testing::Test {
protected:
    // Runs the built program with the test's temporary folder as its working directory, so "a.vfs"
    // is found by a relative name.
    ProgramResult morvask(const std::vector<std::string>& args) {
        return testing_support::run_morvask(args, folder.path());
    }
    TempDir folder;
};

TEST_F(JsonListing, EveryEntryIsOneObjectThatParsesBack) {
    // 512 is the block size, so big.bin's 1500 bytes need 3 blocks and readme.txt's 8 bytes need
    // 1.
    ArchiveBuilder b(512);
    // world.txt's chunks take 1 block; big.bin's 3 blocks lie in one run; split.bin's in two.
    const Record world = b.add_compressed("world.txt", WORLD, 2000);
    const Record big = b.add_file("big.bin", std::string(1500, 'b'));
    b.add_root(b.add_file("readme.txt", "read me\n"));
    b.add_root(b.add_directory("maps", {world, big}));
    b.add_root(b.add_file(BAD_NAME, "x"));
    b.add_root(b.add_file(GOOD_NAME, ""));
    b.write((folder / "a.vfs").string());

    // Without -v there is no "size" key. Rows come in walk order: each root entry, with a
    // directory's children right after it.
    const ProgramResult plain = morvask({"-l", "--json", "a.vfs"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.errors, "");
    const std::vector<Object> objects = parse_lines(plain.output);
    // Six objects: readme.txt, maps, maps/world.txt, maps/big.bin and the two odd names.
    ASSERT_EQ(objects.size(), 6u) << plain.output;
    // 8 is the length of "read me\n", held in one block that forms one run.
    EXPECT_EQ(objects[0], (Object{{"path", str("readme.txt")}, {"type", str("stored")}, {"stored", num(8)},
                                  {"blocks", num(1)}, {"runs", num(1)}}));
    EXPECT_EQ(objects[1].at("path"), str("maps"));
    EXPECT_EQ(objects[1].at("type"), str("dir"));
    // A directory's stored size is its table of two child records at 88 bytes each.
    EXPECT_EQ(objects[1].at("stored"), num(2 * 88));
    EXPECT_EQ(objects[2].at("path"), str("maps/world.txt"));
    EXPECT_EQ(objects[2].at("type"), str("zlib"));
    // For a compressed entry the inflated size is reported only with -vv.
    EXPECT_EQ(objects[2].count("size"), 0u) << "the real size only when asked";
    EXPECT_EQ(objects[3], (Object{{"path", str("maps/big.bin")}, {"type", str("stored")}, {"stored", num(1500)},
                                  {"blocks", num(3)}, {"runs", num(1)}}));
    EXPECT_EQ(objects[4].at("path"), str(BAD_NAME)) << "every byte comes back";
    EXPECT_EQ(objects[5].at("path"), str(GOOD_NAME));
    EXPECT_NE(plain.output.find(std::string("\"path\":\"") + GOOD_NAME + "\""), std::string::npos)
        << "valid UTF-8 is written as it is";

    // Naming entries after the archive lists only those entries, so there are three rows, in the
    // order given.
    const ProgramResult sized = morvask({"-lvv", "--json", "--checksum", "a.vfs", "readme.txt", "maps/world.txt",
                                         GOOD_NAME});
    EXPECT_EQ(sized.status, 0) << sized.errors;
    const std::vector<Object> rows = parse_lines(sized.output);
    ASSERT_EQ(rows.size(), 3u) << sized.output;
    EXPECT_EQ(rows[0].at("size"), num(8));
    EXPECT_EQ(rows[0].at("sha256"), str(README_SHA));
    EXPECT_EQ(rows[1].at("size"), num(WORLD.size()));
    EXPECT_EQ(rows[1].at("sha256"), str(WORLD_SHA));
    // GOOD_NAME was added with empty content, so its checksum is that of no bytes.
    EXPECT_EQ(rows[2].at("sha256"), str("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(JsonListing, RunsCountBlocksThatAreNotConsecutiveAndADamagedFileKeepsItsObject) {
    // a.bin takes blocks 1 and 3, b.bin block 2; world.txt's first chunk is damaged.
    ArchiveBuilder b(512);
    // add_data returns the first block of the data it stores; 512 'a' bytes fill exactly one
    // block.
    const std::uint32_t first = b.add_data(std::string(512, 'a'));
    b.add_root(b.add_file("b.bin", std::string(512, 'b')));
    // The last 100 bytes of a.bin go into a block after b.bin's. set_next then chains a.bin's
    // first block to it, so a.bin's two blocks are not consecutive.
    const std::uint32_t second = b.add_data(std::string(100, 'a'));
    b.set_next(first, second);
    // A record built by hand: name, type, first block, and stored size 612, which is 512 + 100.
    b.add_root({"a.bin", fixture::kTypeStored, first, 612});
    std::string chunks = fixture::chunk_sequence(WORLD, 2000);
    // XOR with 0x55 alters byte 20, which lies inside the first chunk, so inflating it fails.
    chunks[20] ^= 0x55;
    b.add_root({"world.txt", fixture::kTypeCompressed, b.add_data(chunks), static_cast<std::uint32_t>(chunks.size())});
    b.write((folder / "a.vfs").string());

    const ProgramResult result = morvask({"-l", "--json", "--checksum", "a.vfs"});
    // The damaged entry makes the status 1 and writes one line to standard error, yet all three
    // rows are still listed.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvask: a.vfs: world.txt: zlib: data error!\n");
    const std::vector<Object> rows = parse_lines(result.output);
    ASSERT_EQ(rows.size(), 3u) << result.output;
    // Row 0 is b.bin, whose single block is one run.
    EXPECT_EQ(rows[0].at("runs"), num(1));
    EXPECT_EQ(rows[1].at("path"), str("a.bin"));
    EXPECT_EQ(rows[1].at("blocks"), num(2));
    // a.bin's two blocks are separated by b.bin's block, so they count as two runs.
    EXPECT_EQ(rows[1].at("runs"), num(2));
    EXPECT_EQ(rows[2].at("path"), str("world.txt"));
    // When the content cannot be inflated, size and sha256 are present as null rather than left
    // out.
    EXPECT_EQ(rows[2].at("size"), null);
    EXPECT_EQ(rows[2].at("sha256"), null);
}

// The real sizes and checksums are read by the inflating threads: the listings are the
// same, row for row and failure for failure, on one thread and on four.
TEST_F(JsonListing, RealSizesAndChecksumsAreTheSameOnAnyNumberOfThreads) {
    ArchiveBuilder b(512);
    b.add_root(b.add_compressed("world.txt", WORLD, 200));  // 16 chunks
    b.add_root(b.add_file("readme.txt", "read me\n"));
    b.add_root(b.add_file("empty", ""));
    // An empty compressed file, whose real size is 0.
    b.add_root(b.add_compressed("empty.z", ""));
    std::string damaged = fixture::chunk_sequence(WORLD, 200);
    // The middle byte of the chunk sequence is damaged, so inflating fails partway through the
    // content.
    damaged[damaged.size() / 2] ^= 0x55;
    b.add_root({"damaged.txt", fixture::kTypeCompressed, b.add_data(damaged),
                static_cast<std::uint32_t>(damaged.size())});
    // One chunk whose stream stops before its end: its length says so, zlib cannot finish it.
    const std::string whole = fixture::zlib_stream(WORLD);
    // The length prefix matches the shortened stream, so the chunk framing stays intact and only
    // inflating fails, reported as zlib's buf error.
    const std::string cut = whole.substr(0, whole.size() - 5);
    const std::string cut_chunks = fixture::le32(static_cast<std::uint32_t>(cut.size())) + cut;
    b.add_root({"cut.txt", fixture::kTypeCompressed, b.add_data(cut_chunks),
                static_cast<std::uint32_t>(cut_chunks.size())});
    // A directory after the failing entries shows that the walk goes on past them on both thread
    // counts.
    b.add_root(b.add_directory("after", {b.add_compressed("world.txt", WORLD, 1000)}));
    b.write((folder / "a.vfs").string());

    const std::string sizes = std::to_string(WORLD.size());
    // The two failures are expected in walk order whatever the thread count.
    const std::string failures =
        "morvask: a.vfs: damaged.txt: zlib: data error!\n"
        "morvask: a.vfs: cut.txt: zlib: buf error!\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> real_sizes;  // per row: the table's size column, or JSON's size and sha256
    };
    // Expected JSON cells for WORLD: its size, a space, then its checksum.
    const std::string world = sizes + " " + WORLD_SHA;
    const std::string empty = "0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Three forms of the same listing: the table with -vv, JSON with -vv, and JSON with
    // --checksum. Each row of real_sizes follows walk order: world.txt, readme.txt, empty,
    // empty.z, damaged.txt, cut.txt, after, after/world.txt.
    for (const Case& c : {
             // In the table, "?" marks a size that could not be read and "-" marks the directory.
             // In JSON the directory has no size key, so its cell is "".
             Case{{"-lvv"}, {sizes, "8", "0", "0", "?", "?", "-", sizes}},
             Case{{"-l", "--json", "-vv"}, {sizes, "8", "0", "0", "null", "null", "", sizes}},
             Case{{"-l", "--json", "--checksum"},
                  {world, std::string("8 ") + README_SHA, empty, empty, "null null", "null null", "", world}},
         }) {
        // The same arguments run with -j1 and with -j4, each followed by the archive.
        std::vector<std::string> one = c.args, four = c.args;
        one.insert(one.end(), {"-j1", "a.vfs"});
        four.insert(four.end(), {"-j4", "a.vfs"});
        const ProgramResult alone = morvask(one);
        const ProgramResult threaded = morvask(four);
        EXPECT_EQ(alone.status, 1) << c.args[0];
        EXPECT_EQ(alone.errors, failures) << c.args[0];
        EXPECT_EQ(threaded.status, alone.status) << c.args[0];
        EXPECT_EQ(threaded.errors, alone.errors) << c.args[0];
        // The output must be byte-identical between one thread and four, not only the same set of
        // rows.
        EXPECT_EQ(threaded.output, alone.output) << c.args[0];

        std::vector<std::string> shown;
        if (c.args[0] == "-lvv") {
            // The rows between the header and the totals: the fourth column.
            std::istringstream lines(alone.output);
            std::string line;
            std::getline(lines, line);
            // The first line is the header and starts with "type ".
            EXPECT_EQ(line.rfind("type ", 0), 0u) << line;
            // Data rows run until the line starting with "total ", which is left in `line` for the
            // check below.
            while (std::getline(lines, line) && line.rfind("total ", 0) != 0) {
                std::istringstream words(line);
                std::string type, stored, blocks, size;
                // The fourth whitespace-separated word of a row is its size column.
                words >> type >> stored >> blocks >> size;
                shown.push_back(size);
            }
            // The totals show "?" because two sizes are unknown. They count 7 files and 1 folder:
            // "after" is the folder and every other entry is a file.
            EXPECT_NE(line.find(" ?  7 files, 1 folder"), std::string::npos) << "the totals come last: " << line;
        } else {
            for (const Object& row : parse_lines(alone.output)) {
                // Renders one field for comparison: a missing key as "", null as "null", a number
                // in decimal, a string as its bytes.
                const auto text = [&](const char* key) -> std::string {
                    const auto found = row.find(key);
                    if (found == row.end()) return "";
                    if (found->second.kind == Value::Null) return "null";
                    if (found->second.kind == Value::Number) return std::to_string(found->second.number);
                    return found->second.text;
                };
                std::string fields = text("size");
                // The checksum is appended only when the row has that key, so -vv rows without
                // --checksum compare by size alone.
                if (row.count("sha256")) fields += " " + text("sha256");
                shown.push_back(fields);
            }
        }
        EXPECT_EQ(shown, c.real_sizes) << c.args[0] << "\n" << alone.output;
    }
}

TEST_F(JsonListing, CommandLine) {
    ArchiveBuilder b(512);
    b.add_root(b.add_file("x", "x"));
    b.write((folder / "a.vfs").string());
    // Each usage error is followed by this hint line on standard error.
    const std::string tail = "\nTry 'morvask --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string errors;
    };
    // Each invalid combination must end with status 2, nothing on standard output, and exactly
    // this message plus the hint.
    for (const Case& c : {Case{{"-l", "--json", "-0", "a.vfs"}, "morvask: --json and -0 cannot be given together"},
                          Case{{"-l", "--checksum", "a.vfs"}, "morvask: --checksum is given with --json"},
                          Case{{"-t", "--json", "a.vfs"}, "morvask: option '--json' does not apply to -t"}}) {
        const ProgramResult result = morvask(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, c.errors + tail);
    }
}

}  // namespace

// The option form as a user meets it: options that mean nothing in the chosen mode, the
// command line's own mistakes, messages that say why an archive cannot be read, -v in
// every mode and the row a damaged file keeps in a listing. Exact standard output,
// standard error and status, a table per area.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "program_cases.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::ProgramResult;
using testing_support::TempDir;

const std::string WORLD = std::string(3000, 'w') + "end";

// readme.txt (stored), maps/ { world.txt (compressed, 2 chunks) }
ArchiveBuilder small_archive() {
    ArchiveBuilder b(512);
    const Record world = b.add_compressed("world.txt", WORLD, 2000);
    b.add_root(b.add_file("readme.txt", "read me\n"));
    b.add_root(b.add_directory("maps", {world}));
    return b;
}

// first.txt, world.txt (its first chunk fails zlib's check), last.txt
ArchiveBuilder damaged_archive() {
    ArchiveBuilder b(512);
    std::string chunks = fixture::chunk_sequence(WORLD, 2000);
    chunks[20] ^= 0x55;
    b.add_root(b.add_file("first.txt", "1"));
    b.add_root({"world.txt", fixture::kTypeCompressed, b.add_data(chunks), static_cast<std::uint32_t>(chunks.size())});
    b.add_root(b.add_file("last.txt", "2"));
    return b;
}

using Case = testing_support::ProgramCase;

class OptionUsage : public testing_support::ProgramTest {
protected:
    void SetUp() override { small_archive().write((folder / "a.vfs").string()); }
};

const char* const NOT_A_STREAM =
    "an archive is read and written at any offset and cannot be streamed: give its file name instead of '-' "
    "('./-' for a file named -)";

std::string usage(const std::string& line) {
    return "morvask: " + line + "\nTry 'morvask --help' for more information.\n";
}

TEST_F(OptionUsage, OptionsThatDoNotApplyToTheModeAreRefused) {
    check({
        {{"-x", "-0", "a.vfs"}, 2, "", usage("option '-0' does not apply to -x")},
        {{"--store", "a.vfs"}, 2, "", usage("option '--store' does not apply to -x")},
        {{"-c", "-k", "new.vfs"}, 2, "", usage("option '-k' does not apply to -c")},
        {{"-l9", "a.vfs"}, 2, "", usage("option '-9' does not apply to -l")},
        {{"-t", "--keep-partial", "a.vfs"}, 2, "", usage("option '--keep-partial' does not apply to -t")},
        {{"-l", "--foreground", "a.vfs"}, 2, "", usage("option '--foreground' does not apply to -l")},
        {{"--mount", "-C", "x", "a.vfs", "mnt"}, 2, "", usage("option '-C' does not apply to --mount")},
        {{"-pv", "a.vfs"}, 2, "", usage("option '-v' does not apply to -p")},
        {{"--block-size=512", "-t", "a.vfs"}, 2, "", usage("option '--block-size' does not apply to -t")},
        {{"-c", "--fail-fast", "new.vfs"}, 2, "", usage("option '--fail-fast' does not apply to -c")},
        {{"--diff", "-j2", "a.vfs", "a.vfs"}, 2, "", usage("option '-j' does not apply to --diff")},
        {{"--compact", "--jobs=2", "a.vfs"}, 2, "", usage("option '--jobs' does not apply to --compact")},
        {{"--diff", "-q", "a.vfs", "a.vfs"}, 2, "", usage("option '-q' does not apply to --diff")},
        {{"--mount", "-q", "a.vfs", "mnt"}, 2, "", usage("option '-q' does not apply to --mount")},
        {{"--directory=", "a.vfs"}, 2, "", usage("option '--directory' requires a folder, not an empty name")},
        {{"-x", "-C", "", "a.vfs"}, 2, "", usage("option '-C' requires a folder, not an empty name")},
        {{"-x", "a.vfs", ""}, 2, "", usage("an empty PATH names no entry (give no PATH to select everything)")},
        {{"--list=3", "a.vfs"}, 2, "", usage("option '--list' takes no argument")},
        {{"--directory"}, 2, "", usage("option '--directory' requires an argument")},
        {{"-lz", "a.vfs"}, 2, "", usage("unrecognized option '-z'")},
        {{"-l", "--bogus=1", "a.vfs"}, 2, "", usage("unrecognized option '--bogus'")},
        {{"-x", "--skip-unstorable", "a.vfs"}, 2, "", usage("option '--skip-unstorable' does not apply to -x")},
        {{"-u", "--skip-unstorable", "a.vfs"}, 2, "", usage("option '--skip-unstorable' does not apply to -u")},
        {{"-l", "--skip-old-files", "a.vfs"}, 2, "", usage("option '--skip-old-files' does not apply to -l")},
        {{"-x", "-k", "--skip-old-files", "a.vfs"}, 2, "", usage("-k and --skip-old-files cannot be given together")},
        {{"--diff", "--strip-components=1", "a.vfs", "b"}, 2, "",
         usage("option '--strip-components' does not apply to --diff")},
        // An archive is no stream: '-' is refused in every mode, before anything is made.
        {{"-c", "new.vfs", "-"}, 2, "", usage("-c packs the folder of -C (default: the current one), not paths")},
        {{"-c", "-"}, 2, "", usage(NOT_A_STREAM)},
        {{"-u", "-"}, 2, "", usage(NOT_A_STREAM)},
        {{"-l", "-"}, 2, "", usage(NOT_A_STREAM)},
        {{"-", "-l"}, 2, "", usage(NOT_A_STREAM)},
        // What does apply is accepted wherever it is written.
        {{"-l", "a.vfs", "-0", "readme.txt"}, 0, std::string("readme.txt\0", 11), ""},
    });
    EXPECT_FALSE(fs::exists(folder / "-"));
    EXPECT_FALSE(fs::exists(folder / "new.vfs"));
}

TEST_F(OptionUsage, MessagesSayWhyTheArchiveCannotBeRead) {
    testing_support::write_file(folder / "short.vfs", "VFS");
    testing_support::write_file(folder / "zip.vfs", "PK\x03\x04" + std::string(400, '\0'));
    std::string two(400, '\0');
    two[2] = '\x00';
    two[3] = '\x40';  // 2.0 as a float
    testing_support::write_file(folder / "two.vfs", two);
    fs::create_directories(folder / "dir.vfs");
#ifndef _WIN32
    check({
        {{"-l", "none.vfs"}, 1, "", "morvask: none.vfs: cannot open: No such file or directory\n"},
        {{"-t", "dir.vfs"}, 1, "", "morvask: dir.vfs: cannot open: Is a directory\n"},
    });
#endif
    check({
        {{"-l", "short.vfs"}, 1, "", "morvask: short.vfs: not a VFS archive (shorter than a header)\n"},
        {{"-l", "zip.vfs"}, 1, "", "morvask: zip.vfs: not a VFS archive (header version bytes 50 4b 03 04)\n"},
        {{"-x", "two.vfs"}, 1, "", "morvask: two.vfs: not a VFS archive (header version 2, not 1)\n"},
    });
#ifndef _WIN32
    // A pipe cannot be read at any offset: said so, not blamed on the link or the header.
    ASSERT_EQ(::mkfifo((folder / "fifo.vfs").c_str(), 0600), 0);
    fs::create_symlink("fifo.vfs", folder / "link.vfs");
    const std::string pipe = "the archive must be a file that can be read at any offset, and a pipe was given\n";
    check({
        {{"-l", "fifo.vfs"}, 1, "", "morvask: fifo.vfs: " + pipe},
        {{"-t", "link.vfs"}, 1, "", "morvask: link.vfs: " + pipe},
    });
#endif
    // The one-argument form keeps its words.
    const ProgramResult classic = testing_support::run_morvask({"none.vfs"}, folder.path());
    EXPECT_EQ(classic.output, testing_support::BANNER_TEXT + "couldnt open file\n");
}

TEST_F(OptionUsage, VerboseIsOneLinePerEntryInEveryMode) {
    check({
        {{"-xv", "-C", "out", "a.vfs"}, 0, "readme.txt\nmaps/\nmaps/world.txt\n", ""},
        {{"-tv", "a.vfs"}, 0, "OK readme.txt\nOK maps/\nOK maps/world.txt\n", "2 files OK, 0 damaged\n"},
        {{"-tvq", "a.vfs"}, 0, "OK readme.txt\nOK maps/\nOK maps/world.txt\n", ""},
        {{"-xv", "-C", "one", "a.vfs", "maps/world.txt"}, 0, "maps/world.txt\n", ""},
    });
    damaged_archive().write((folder / "d.vfs").string());
    check({
        {{"-tv", "d.vfs"}, 1, "OK first.txt\nOK last.txt\n",
         "morvask: d.vfs: world.txt: zlib: data error!\n2 files OK, 1 damaged\n"},
        {{"-xv", "-C", "salvage", "d.vfs"}, 1, "first.txt\nlast.txt\n",
         "morvask: d.vfs: world.txt: zlib: data error!\n"},
    });
}

// A right-aligned number in a column of `width`.
std::string column(std::uint64_t value, std::size_t width) {
    const std::string text = std::to_string(value);
    return std::string(width - text.size(), ' ') + text;
}

TEST_F(OptionUsage, ADamagedFileKeepsItsRowInTheFullListing) {
    damaged_archive().write((folder / "d.vfs").string());
    const std::size_t stored = fixture::chunk_sequence(WORLD, 2000).size();
    for (const char* jobs : {"-j1", "-j4"}) {
        check({
            {{"-lvv", jobs, "d.vfs"}, 1,
             "type         stored   blocks         size  path\n"
             "stored            1        1            1  first.txt\n"
             "zlib   " + column(stored, 12) + "        1            ?  world.txt\n"
             "stored            1        1            1  last.txt\n"
             "total  " + column(stored + 2, 12) + "        3            ?  3 files, 0 folders\n",
             "morvask: d.vfs: world.txt: zlib: data error!\n"},
        });
    }
}

// -lv is a table under a header line, ending in a line of totals; the plain listing,
// NUL-ended names and JSON have neither.
TEST_F(OptionUsage, TheVerboseListingHasAHeaderAndTotals) {
    const std::size_t world = fixture::chunk_sequence(WORLD, 2000).size();
    const std::uint64_t world_blocks = (world + 511) / 512;
    check({
        {{"-lv", "a.vfs"}, 0,
         "type         stored   blocks  path\n"
         "stored            8        1  readme.txt\n"
         "dir              88        1  maps/\n"
         "zlib   " + column(world, 12) + column(world_blocks, 9) + "  maps/world.txt\n"
         "total  " + column(world + 96, 12) + column(world_blocks + 2, 9) + "  2 files, 1 folder\n",
         ""},
        {{"-lvv", "a.vfs", "maps"}, 0,
         "type         stored   blocks         size  path\n"
         "dir              88        1            -  maps/\n"
         "zlib   " + column(world, 12) + column(world_blocks, 9) + column(WORLD.size(), 13) + "  maps/world.txt\n"
         "total  " + column(world + 88, 12) + column(world_blocks + 1, 9) + column(WORLD.size(), 13) +
             "  1 file, 1 folder\n",
         ""},
        {{"-l", "a.vfs"}, 0, "readme.txt\nmaps/\nmaps/world.txt\n", ""},
        {{"-lv0", "a.vfs", "readme.txt"}, 0, std::string("stored            8        1  readme.txt") + '\0', ""},
    });
}

// With the system's reason where it gives one.
TEST_F(OptionUsage, AnOutputThatCannotBeMadeIsNamedInPlainWords) {
    fs::create_directories(folder / "out");
    testing_support::write_file(folder / "out" / "maps", "a file where a folder goes");
#ifdef _WIN32
    const std::string why;  // the way there is refused before the system is asked
#else
    const std::string why = std::string(": ") + std::strerror(ENOTDIR);
#endif
    check({
        {{"-x", "-C", "out", "a.vfs"}, 1, "", "morvask: a.vfs: maps/world.txt: cannot create file" + why + "\n"},
    });
    // The one-argument form keeps its own words.
    fs::create_directories(folder / "classic");
    testing_support::write_file(folder / "classic" / "maps", "a file where a folder goes");
    const ProgramResult classic = testing_support::run_morvask({"../a.vfs"}, folder / "classic");
    EXPECT_NE(classic.output.find("failed to to open file\n"), std::string::npos) << classic.output;  // compressed
    EXPECT_EQ(classic.output.find(": Not a directory"), std::string::npos) << classic.output;
}

// Each refusal names what is wrong, and where: the archive's path when it is a folder
// (whatever --force would do), the new name when it cannot be held, the archive when a
// path is not in it. A block size that makes the archive mostly padding is warned about.
TEST_F(OptionUsage, MessagesPointAtWhatIsWrong) {
    fs::create_directories(folder / "mnt");
    fs::create_directories(folder / "src" / "maps");
    testing_support::write_file(folder / "src" / "readme.txt", "read me\n");
    const std::string long_name(64, 'n');
    check({
        {{"-c", "-C", "src", "mnt"}, 1, "", "morvask: mnt: is a folder: give the path of the archive to write\n"},
        {{"-c", "--force", "-C", "src", "mnt"}, 1, "", "morvask: mnt: is a folder: give the path of the archive to write\n"},
        {{"--rename", "a.vfs", "readme.txt", long_name}, 1, "",
         "morvask: a.vfs: " + long_name + ": name longer than 63 bytes\n"},
        {{"--rename", "a.vfs", "maps/" + long_name, "x"}, 1, "",
         "morvask: a.vfs: maps/" + long_name + ": name longer than 63 bytes\n"},
        {{"--rename", "a.vfs", "newdir", "x"}, 1, "", "morvask: a.vfs: newdir: not found in archive\n"},
        {{"--delete", "a.vfs", "newdir"}, 1, "",
         "morvask: a.vfs: newdir: not found in archive\nmorvask: a.vfs: nothing was deleted\n"},
        {{"-c", "--block-size", "65536", "-C", "src", "big.vfs"}, 0, "",
         "morvask: big.vfs: blocks of 65536 bytes leave 0.1 MiB of padding, more than the 0.0 MiB of data "
         "(blocks of 4096 bytes would leave 0.0 MiB)\n"},
        {{"-c", "-q", "--block-size", "65536", "-C", "src", "quiet.vfs"}, 0, "", ""},
        {{"-c", "--block-size", "4096", "-C", "src", "default.vfs"}, 0, "", ""},
    });
}

}  // namespace

#ifdef __linux__
namespace {

// A folder mounted inside itself: the packer names the loop for what it is. Needs the
// right to mount (root in CI); skipped elsewhere.
TEST(PackLoops, ABindMountLoopIsNotCalledASymbolicLink) {
    TempDir folder;
    fs::create_directories(folder / "src" / "inner");
    testing_support::write_file(folder / "src" / "a.txt", "a");
    const std::string inner = (folder / "src" / "inner").string();
    const std::string command = "mount --bind '" + (folder / "src").string() + "' '" + inner + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot mount here";
    struct Unmount {
        std::string path;
        ~Unmount() { (void)std::system(("umount '" + path + "'").c_str()); }
    } unmount{inner};

    const ProgramResult result = testing_support::run_morvask({"-c", "-C", "src", "out.vfs"}, folder.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvask: src/inner: folder leads back into a folder being packed (mounted inside itself)\n");
    EXPECT_FALSE(fs::exists(folder / "out.vfs"));
}

}  // namespace
#endif

// The option form end to end through the built program: each verb on a small mixed
// archive (standard output, standard error and status exactly), selection, salvage, and
// the command line's own errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::list_tree;
using testing_support::ProgramResult;
using testing_support::read_file;
using testing_support::TempDir;

// 3000 bytes plus "end" makes 3003, the size the verbose listing must show; with chunks of 2000 it
// splits into one chunk of 2000 and one of 1003.
const std::string WORLD = std::string(3000, 'w') + "end";
const std::string HEIGHTS = "1 2 3\n4 5 6\n";

// readme.txt (stored), maps/ { world.txt (compressed, 2 chunks), forest/ { heights.txt } }
ArchiveBuilder mixed_archive() {
    // The 512 is the block size the salvage cases also assume when they multiply block counts by
    // 512.
    ArchiveBuilder b(512);
    // Records are built bottom-up, because add_directory takes the records of its children, so
    // each child must exist before the directory that lists it.
    const Record heights = b.add_file("heights.txt", HEIGHTS);
    const Record forest = b.add_directory("forest", {heights});
    const Record world = b.add_compressed("world.txt", WORLD, 2000);
    const Record maps = b.add_directory("maps", {world, forest});
    // Roots are added readme first, then maps; the listing's walk order follows this order.
    b.add_root(b.add_file("readme.txt", "read me\n"));
    b.add_root(maps);
    return b;
}

// Each test gets a fresh temporary folder, and SetUp writes the mixed archive as a.vfs there. The
// program runs inside folder/out, so "../a.vfs" names that archive, and extraction without -C
// lands in out().
class OptionForm : public ::testing::Test {
protected:
    void SetUp() override { write(mixed_archive()); }
    // Overwrites a.vfs, so a test that calls it after SetUp replaces the mixed archive.
    void write(const ArchiveBuilder& b) { b.write((folder / "a.vfs").string()); }
    ProgramResult morvask(const std::vector<std::string>& args) {
        // The working folder must exist before the program starts in it; calling this again is
        // harmless.
        fs::create_directories(out());
        return testing_support::run_morvask(args, out());
    }
    fs::path out() const { return folder / "out"; }

    TempDir folder;
};

TEST_F(OptionForm, ListsPathsInWalkOrder) {
    const auto result = morvask({"-l", "../a.vfs"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    // A directory comes before its children and carries a trailing '/'. Children keep the order
    // given to add_directory, so world.txt comes before forest/.
    EXPECT_EQ(result.output, "readme.txt\nmaps/\nmaps/world.txt\nmaps/forest/\nmaps/forest/heights.txt\n");
    EXPECT_TRUE(list_tree(out()).empty()) << "listing writes nothing";

    // "-lvv" bundles short options; the path limits the table to one entry, whose compression
    // method and 3003-byte size must appear.
    const auto table = morvask({"-lvv", "../a.vfs", "maps/world.txt"});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.output.find("zlib "), std::string::npos) << table.output;
    EXPECT_NE(table.output.find(" 3003  maps/world.txt\n"), std::string::npos) << table.output;

    const auto raw = morvask({"--list", "--null", "../a.vfs", "maps/forest"});
    // The explicit length is needed because the literal holds NULs: 12 bytes for "maps/forest/", 1
    // NUL, 23 for the file path and 1 NUL make 37.
    EXPECT_EQ(raw.output, std::string("maps/forest/\0maps/forest/heights.txt\0", 37));
}

TEST_F(OptionForm, ListingEscapesControlBytesInNames) {
    ArchiveBuilder b(512);
    // The name is 11 bytes: "bad", ESC, "]0;x", BEL, CR and DEL; the explicit length keeps every
    // byte.
    b.add_root(b.add_file(std::string("bad\x1b]0;x\x07\r\x7f", 11), "x"));
    write(b);
    const auto result = morvask({"-l", "../a.vfs"});
#ifdef _WIN32
    // Windows cannot store such a name: it is refused in every mode, as on extraction.
    EXPECT_EQ(result.status, 1);
    // Each control byte is printed as a C-style escape: ESC as \033, BEL as \a, CR as \r, DEL as
    // \177.
    EXPECT_EQ(result.errors, "morvask: ../a.vfs: bad\\033]0;x\\a\\r\\177: invalid entry name\n");
#else
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "bad\\033]0;x\\a\\r\\177\n");
#endif
}

TEST_F(OptionForm, ExtractsSelectionIntoANewNestedFolder) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> tree;
    };
    // In turn these cases cover the whole archive, a backslash separator, a single file that
    // brings its parent, a '*' that matches at any depth, and '?' with a bracket set. Each
    // selected entry's parent directories are created too.
    const Case cases[] = {
        {{}, {"readme.txt", "maps/", "maps/forest/", "maps/forest/heights.txt", "maps/world.txt"}},
        {{"maps\\forest"}, {"maps/", "maps/forest/", "maps/forest/heights.txt"}},
        {{"maps/world.txt"}, {"maps/", "maps/world.txt"}},
        {{"*.txt"}, {"readme.txt", "maps/", "maps/forest/", "maps/forest/heights.txt", "maps/world.txt"}},
        {{"maps/*/h?ights.[st]xt"}, {"maps/", "maps/forest/", "maps/forest/heights.txt"}},
    };
    for (const Case& c : cases) {
        TempDir place;
        // Neither "new" nor "nested" exists yet, so -C must create the whole chain.
        std::vector<std::string> args{"-x", "-C", (place / "new" / "nested").string(), (folder / "a.vfs").string()};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        // Runs from the bare temporary folder with an absolute archive path, so nothing can land
        // in the fixture's out().
        const auto result = testing_support::run_morvask(args, place.path());
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(result.output, "");
        std::vector<std::string> expected = c.tree;
        // Sorted so the cases can list entries in any order before the comparison with list_tree.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_tree(place / "new" / "nested"), expected);
    }
}

TEST_F(OptionForm, PathThatMatchesNothingIsReportedAfterTheRest) {
    // readme.txt must still be extracted; the unmatched path makes the status 1 without stopping
    // the rest.
    const auto result = morvask({"-x", "../a.vfs", "readme.txt", "maps/x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvask: ../a.vfs: maps/x: not found in archive\n");
    EXPECT_EQ(read_file(out() / "readme.txt"), "read me\n");
}

TEST_F(OptionForm, StdoutCarriesTheFilesBytesAndNothingElse) {
    const auto result = morvask({"-p", "../a.vfs", "maps"});
    EXPECT_EQ(result.status, 0);
    // "maps" selects world.txt, then forest/heights.txt, in walk order; only file contents reach
    // standard output, with no names or separators.
    EXPECT_EQ(result.output, WORLD + HEIGHTS);
    EXPECT_TRUE(list_tree(out()).empty());
}

// A damaged archive: the first chunk of world.txt fails zlib's check, and a directory
// record of an unknown type sits between the good entries.
ArchiveBuilder damaged_archive() {
    ArchiveBuilder b(512);
    // The stream is built by hand so it can be damaged; add_compressed would write a sound one.
    std::string chunks = fixture::chunk_sequence(WORLD, 2000);
    // Flipping one byte inside the first chunk is what makes zlib report a data error.
    chunks[20] ^= 0x55;
    const Record world{"world.txt", fixture::kTypeCompressed, b.add_data(chunks),
                       static_cast<std::uint32_t>(chunks.size())};
    b.add_root(b.add_file("first.txt", "1"));
    b.add_root(world);
    // Type 3 with no data is reported as an unknown type and produces nothing on disk.
    b.add_root({"odd", 3, 0, 0});
    b.add_root(b.add_file("last.txt", "2"));
    return b;
}

TEST_F(OptionForm, SalvageGoesOnAndRemovesWhatItCouldNotComplete) {
    write(damaged_archive());
    // By default each failing entry is reported and the walk goes on; the partly written world.txt
    // is removed, while first.txt and last.txt remain.
    const auto result = morvask({"-x", "../a.vfs"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors,
              "morvask: ../a.vfs: world.txt: zlib: data error!\n"
              "morvask: ../a.vfs: odd: unknown type\n");
    EXPECT_EQ(list_tree(out()), (std::vector<std::string>{"first.txt", "last.txt"}));

    // With no verb this still extracts: world.txt, removed by the run above, exists again only
    // because --keep-partial keeps it.
    const auto kept = morvask({"--keep-partial", "-j2", "../a.vfs"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_TRUE(fs::exists(out() / "world.txt"));
}

// Stored files whose data breaks part way keep every byte before the break, with
// --keep-partial and on standard output, whatever the number of threads: a file of one
// piece whose chain leaves the block table at 94 KB, and a scattered file of several
// pieces whose archive ends inside one of its blocks.
TEST_F(OptionForm, SalvagedStoredFileKeepsEveryByteBeforeTheBreak) {
    struct Case {
        std::string archive;
        std::string kept;
    };
    std::vector<Case> cases;
    {
        ArchiveBuilder b(512);
        // 100000 bytes need 196 blocks of 512, so ending the chain at the 188th leaves 8 blocks
        // unread.
        const std::string data = testing_support::pattern(100000, 3);
        const Record f = b.add_file("f", data);
        b.add_root(f);
        // The 188 blocks kept give 96256 bytes, the "94 KB" of the comment above.
        b.set_next(f.first_block + 187, 0xFFFFFFF0u);  // the chain's 188th block is its last
        // The expected bytes are the 188 whole blocks the chain still reaches.
        cases.push_back({b.bytes(), data.substr(0, 188 * 512)});
    }
    {
        ArchiveBuilder b(512);
        // 3 << 20 is 3145728 bytes, or 6144 blocks of 512, scattered by the shuffled placement.
        const std::string data = testing_support::pattern(3 << 20, 4);
        const Record f = b.add_file("f", data, fixture::Placement::Shuffled(9));
        b.add_root(f);
        // The archive ends 100 bytes into its last block: the file's data ends before
        // that block, wherever it lies in the chain.
        std::uint32_t ordinal = 0;
        // Follows the file's chain from its first block and counts the blocks before it reaches
        // the block the archive is cut inside, or the chain's 0 end. Those counted blocks are the
        // whole ones still readable.
        for (std::uint32_t block = f.first_block; block != 0 && block != b.block_count(); block = b.next(block)) ++ordinal;
        // Cuts the archive 100 bytes past the start of block number block_count(), so the chain
        // breaks wherever that block falls in the file.
        cases.push_back({b.bytes().substr(0, b.block_offset(b.block_count()) + 100), data.substr(0, ordinal * 512)});
    }
    for (const Case& c : cases) {
        testing_support::write_file(folder / "a.vfs", c.archive);
        // Each break is checked with one and four threads; the kept prefix must not depend on the
        // thread count.
        for (const char* jobs : {"-j1", "-j4"}) {
            // Clears the previous run's file, so a stale f cannot pass the check; morvask
            // recreates the folder.
            fs::remove_all(out());
            const auto kept = morvask({"-x", "--keep-partial", jobs, "../a.vfs"});
            EXPECT_EQ(kept.status, 1);
            EXPECT_EQ(kept.errors, "morvask: ../a.vfs: f: failed to read archive data\n");
            // Compares with == and prints only sizes, so a failure does not dump megabytes of
            // data.
            EXPECT_TRUE(read_file(out() / "f") == c.kept) << jobs << ": kept " << read_file(out() / "f").size()
                                                          << " bytes of " << c.kept.size();
            // Standard output must carry the same prefix, and the status is still 1.
            const auto piped = morvask({"-p", jobs, "../a.vfs"});
            EXPECT_EQ(piped.status, 1);
            EXPECT_TRUE(piped.output == c.kept) << jobs << ": wrote " << piped.output.size() << " bytes of "
                                                << c.kept.size();
        }
    }
}

TEST_F(OptionForm, FailFastStopsAtTheFirstFailure) {
    write(damaged_archive());
    // Extraction stops at world.txt: first.txt is kept, while odd and last.txt are never reached
    // or reported.
    const auto result = morvask({"--fail-fast", "../a.vfs"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvask: ../a.vfs: world.txt: zlib: data error!\n");
    EXPECT_EQ(list_tree(out()), std::vector<std::string>{"first.txt"});
}

TEST_F(OptionForm, TestReportsEveryDamagedEntryAndASummary) {
    write(damaged_archive());
    for (const char* jobs : {"-j1", "--jobs=4"}) {
        // Per-file OK lines go to standard output; errors and the summary go to standard error.
        // Both must be the same with one and four jobs.
        const auto result = morvask({"-tv", jobs, "../a.vfs"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "OK first.txt\nOK last.txt\n");
        EXPECT_EQ(result.errors,
                  "morvask: ../a.vfs: world.txt: zlib: data error!\n"
                  "morvask: ../a.vfs: odd: unknown type\n"
                  "2 files OK, 2 damaged\n");
        EXPECT_TRUE(list_tree(out()).empty()) << "testing writes nothing";
    }
    write(mixed_archive());
    const auto sound = morvask({"-t", "../a.vfs"});
    EXPECT_EQ(sound.status, 0);
    // Only files are counted: readme.txt, world.txt and heights.txt; the two directories are not.
    EXPECT_EQ(sound.errors, "3 files OK, 0 damaged\n");
}

// The summary counts the files read whole and every failure reported, the one that
// stops --fail-fast too; a directory whose listing cannot be read is one damaged entry.
TEST_F(OptionForm, TestSummaryCountsEveryFailureOnce) {
    ArchiveBuilder b = damaged_archive();
    // The appended directory adds a third failure, so a full test reports 3 damaged.
    b.add_root({"maps", fixture::kTypeDirectory, 0xFFFFF0u, 88});  // its listing lies outside the archive
    write(b);
    const std::string world = "morvask: ../a.vfs: world.txt: zlib: data error!\n";
    struct Case {
        std::vector<std::string> args;
        std::string errors;
    };
    const Case cases[] = {
        {{"-t", "-j1", "../a.vfs"},
         world + "morvask: ../a.vfs: odd: unknown type\nmorvask: ../a.vfs: maps: failed to read archive data\n"
                 "2 files OK, 3 damaged\n"},
        {{"-t", "-j4", "../a.vfs"},
         world + "morvask: ../a.vfs: odd: unknown type\nmorvask: ../a.vfs: maps: failed to read archive data\n"
                 "2 files OK, 3 damaged\n"},
        {{"-t", "--fail-fast", "-j1", "../a.vfs"}, world + "1 files OK, 1 damaged\n"},
        {{"-t", "--fail-fast", "-j4", "../a.vfs"}, world + "1 files OK, 1 damaged\n"},
        {{"-t", "../a.vfs", "last.txt", "none"}, "morvask: ../a.vfs: none: not found in archive\n1 files OK, 0 damaged\n"},
    };
    for (const Case& c : cases) {
        const auto result = morvask(c.args);
        EXPECT_EQ(result.status, 1);
        // Every case has at least three arguments, so indexes 1 and 2 exist.
        EXPECT_EQ(result.errors, c.errors) << c.args[1] << " " << c.args[2];
    }
}

TEST_F(OptionForm, KeepOldFilesNeverReplacesOne) {
    fs::create_directories(out());
    testing_support::write_file(out() / "readme.txt", "mine");
    // The already existing readme.txt is a failure, yet maps/world.txt is still extracted.
    const auto result = morvask({"-k", "../a.vfs", "readme.txt", "maps/world.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvask: ../a.vfs: readme.txt: already exists, not replaced\n");
    EXPECT_EQ(read_file(out() / "readme.txt"), "mine");
    EXPECT_EQ(read_file(out() / "maps" / "world.txt"), WORLD);
}

// --skip-old-files leaves an existing file alone without a word (-v names it on standard
// error) and with status 0; -k refuses it as a failure. A file left alone is never
// removed, also when its entry turns out damaged.
TEST_F(OptionForm, SkipOldFilesLeavesExistingFilesAloneSilently) {
    struct Case {
        std::vector<std::string> args;
        bool damaged;
        int status;
        std::string output;
        std::string errors;
    };
    const Case cases[] = {
        {{"--skip-old-files", "../a.vfs", "readme.txt", "maps/world.txt"}, false, 0, "", ""},
        {{"--skip-old-files", "-q", "../a.vfs", "readme.txt", "maps/world.txt"}, false, 0, "", ""},
        {{"--skip-old-files", "-v", "../a.vfs", "readme.txt", "maps/world.txt"}, false, 0, "maps/world.txt\n",
         "morvask: ../a.vfs: readme.txt: skipped: already exists\n"},
        {{"-k", "-q", "../a.vfs", "readme.txt", "maps/world.txt"}, false, 1, "",
         "morvask: ../a.vfs: readme.txt: already exists, not replaced\n"},
        {{"--skip-old-files", "-j1", "../a.vfs", "world.txt", "last.txt"}, true, 1, "",
         "morvask: ../a.vfs: world.txt: zlib: data error!\n"},
        {{"--skip-old-files", "-j4", "../a.vfs", "world.txt", "last.txt"}, true, 1, "",
         "morvask: ../a.vfs: world.txt: zlib: data error!\n"},
    };
    for (const Case& c : cases) {
        // Every case has at least two arguments to name the trace.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        fs::remove_all(out());
        fs::create_directories(out());
        // The archive is rewritten for each case, because the cases switch between the mixed and
        // the damaged one.
        write(c.damaged ? damaged_archive() : mixed_archive());
        // The existing file is one the archive would write. In the damaged cases it is world.txt,
        // whose entry still fails and is reported, yet the file must stay as it was.
        const std::string kept = c.damaged ? "world.txt" : "readme.txt";
        testing_support::write_file(out() / kept, "mine");
        const auto result = morvask(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_EQ(read_file(out() / kept), "mine");
        // The other requested file is extracted as usual in every case.
        EXPECT_EQ(read_file(out() / (c.damaged ? "last.txt" : "maps/world.txt")), c.damaged ? "2" : WORLD);
    }
}

TEST_F(OptionForm, MissingArchiveAndCommandLineErrors) {
    const auto missing = morvask({"-l", "../none.vfs"});
    EXPECT_EQ(missing.status, 1);
    // The host's reason follows; its words are the host's own.
    EXPECT_EQ(missing.errors.rfind("morvask: ../none.vfs: cannot open: ", 0), 0u) << missing.errors;

    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{"-z", "../a.vfs"}, "morvask: unrecognized option '-z'"},
        {{"--bogus", "../a.vfs"}, "morvask: unrecognized option '--bogus'"},
        {{"-j", "zero", "../a.vfs"}, "morvask: invalid number of jobs 'zero'"},
        {{"-l"}, "morvask: no archive given"},
        {{"-l", "-t", "../a.vfs"}, "morvask: only one of -x, -l, -t, -p, -c, -u, --delete, --rename, --compact, --mount and --diff may be given"},
        {{"-C"}, "morvask: option '-C' requires an argument"},
        {{"--mount", "../a.vfs"}, "morvask: --mount takes an archive and the folder to mount it on"},
        {{"--mount", "../a.vfs", "x", "y"}, "morvask: --mount takes an archive and the folder to mount it on"},
    };
    for (const Case& c : cases) {
        const auto result = morvask(c.args);
        // Each command-line error exits 2, prints nothing on standard output, and prints one line
        // followed by the help hint.
        EXPECT_EQ(result.status, 2) << c.first_line;
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, c.first_line + "\nTry 'morvask --help' for more information.\n");
    }
    const auto help = morvask({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--keep-old-files"), std::string::npos);
    const std::string version = morvask({"-V"}).output;
    // "morvask " is 8 characters; substr from 0 does not throw even on shorter output.
    EXPECT_EQ(version.substr(0, 8), "morvask ");
    // The libraries that inflate and compress, and whether mounting is built in.
    for (const char* part : {"inflating: zlib ", "; compressing: ", "; mounting: "}) {
        EXPECT_NE(version.find(part), std::string::npos) << version;
    }
}

// An argument after the archive that begins with '-' makes the option form, however the
// line begins: the archive is never extracted over the current folder in place of what
// was asked. '-' alone, and any other second argument, are ignored as they always were.
TEST_F(OptionForm, AnOptionAfterTheArchiveIsNeverIgnored) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
        std::string errors;
    };
    // Each case puts an option after the archive, or an operand after "--". "-lz" fails as a whole
    // on its unknown letter; after "--", "-l" is only a path that matches nothing.
    const Case option_form[] = {
        {{"../a.vfs", "-l"}, 0, "readme.txt\nmaps/\nmaps/world.txt\nmaps/forest/\nmaps/forest/heights.txt\n", ""},
        {{"../a.vfs", "maps/forest", "-l"}, 0, "maps/forest/\nmaps/forest/heights.txt\n", ""},
        {{"../a.vfs", "readme.txt", "--stdout"}, 0, "read me\n", ""},
        {{"../a.vfs", "-t"}, 0, "", "3 files OK, 0 damaged\n"},
        {{"../a.vfs", "-lz"}, 2, "", "morvask: unrecognized option '-z'\nTry 'morvask --help' for more information.\n"},
        {{"../a.vfs", "x", "-q"}, 1, "", "morvask: ../a.vfs: x: not found in archive\n"},
        {{"../a.vfs", "--", "-l"}, 1, "", "morvask: ../a.vfs: -l: not found in archive\n"},
    };
    for (const Case& c : option_form) {
        SCOPED_TRACE(c.args[1]);
        const auto result = morvask(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.errors, c.errors);
        // Each case leaves out() empty, so no case falls back to extracting the whole archive.
        EXPECT_TRUE(list_tree(out()).empty()) << "nothing is extracted";
    }
    // The empty string and a plain name count as ignored arguments too: all 5 entries are
    // extracted, not just readme.txt.
    for (const char* ignored : {"-", "readme.txt", ""}) {
        SCOPED_TRACE(ignored);
        // Cleared so the count of 5 comes from this run alone: readme.txt, maps/, world.txt,
        // forest/ and heights.txt.
        fs::remove_all(out());
        const auto result = morvask({"../a.vfs", ignored});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output.rfind(testing_support::BANNER_TEXT, 0), 0u);
        const std::string count = "3 files successfully extracted!\n\n";
        // Asserted first, so the subtraction below cannot wrap around and make substr throw.
        ASSERT_GE(result.output.size(), count.size());
        EXPECT_EQ(result.output.substr(result.output.size() - count.size()), count);
        EXPECT_EQ(list_tree(out()).size(), 5u);
    }
}

TEST_F(OptionForm, OptionsMayFollowTheArchiveAndDoubleDashEndsThem) {
    // The first "-v" is an option; after "--" the second is a path that matches nothing, so
    // nothing is listed and the status is 1.
    const auto result = morvask({"-l", "../a.vfs", "-v", "--", "-v"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "morvask: ../a.vfs: -v: not found in archive\n");
    EXPECT_EQ(result.output, "");
}

}  // namespace

namespace {

TEST(PackOption, ExtractEditPackExtractRoundTrip) {
    TempDir place;
    ArchiveBuilder original = mixed_archive();
    original.write((place / "data.vfs").string());
    // -C mod is relative to the temporary folder the program runs in; the later steps need this
    // extraction, hence ASSERT.
    ASSERT_EQ(testing_support::run_morvask({"-x", "-C", "mod", "data.vfs"}, place.path()).status, 0);
    testing_support::write_file(place / "mod" / "maps" / "new.txt", "added by a modder\n");

    // Packing over an existing archive is refused unless --force is given.
    const auto refused = testing_support::run_morvask({"-c", "-C", "mod", "data.vfs"}, place.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors, "morvask: data.vfs: already exists; -u changes it in place, --force replaces it\n");
    const auto packed = testing_support::run_morvask({"-c", "--force", "-C", "mod", "data.vfs"}, place.path());
    EXPECT_EQ(packed.status, 0) << packed.errors;
    EXPECT_EQ(packed.output, "");
    const auto tested = testing_support::run_morvask({"-t", "data.vfs"}, place.path());
    EXPECT_EQ(tested.status, 0);
    // The summary counts 4 files: the original 3 plus new.txt.
    EXPECT_EQ(tested.errors, "4 files OK, 0 damaged\n");
    ASSERT_EQ(testing_support::run_morvask({"-x", "-C", "again", "data.vfs"}, place.path()).status, 0);
    // Extracting the new archive must give back the edited tree exactly, including compressed
    // world.txt.
    EXPECT_EQ(list_tree(place / "again"), list_tree(place / "mod"));
    EXPECT_EQ(read_file(place / "again" / "maps" / "world.txt"), WORLD);
    EXPECT_EQ(read_file(place / "again" / "maps" / "new.txt"), "added by a modder\n");
}

}  // namespace

// Filters in the reading modes: --exclude and --exclude-from, "**/" over no folder,
// --ignore-case for PATH and patterns, --strip-components for -x. Exact standard
// output, standard error and status; for -x, the tree written.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_cases.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using fixture::Record;
using testing_support::list_tree;
using testing_support::ProgramResult;
using testing_support::TempDir;

// stdio.h, Thumbs.db, .git/ { config }, include/ { stdio.h, sys/ { Types.h, .git/ { x } },
// notes.txt~ }
ArchiveBuilder tree_archive() {
    ArchiveBuilder b(512);
    const Record git = b.add_directory(".git", {b.add_file("config", "c")});
    const Record inner_git = b.add_directory(".git", {b.add_file("x", "x")});
    const Record sys = b.add_directory("sys", {b.add_compressed("Types.h", "types", 100), inner_git});
    const Record include =
        b.add_directory("include", {b.add_file("stdio.h", "io"), sys, b.add_file("notes.txt~", "old")});
    b.add_root(b.add_file("stdio.h", "top"));
    b.add_root(b.add_file("Thumbs.db", "t"));
    b.add_root(git);
    b.add_root(include);
    return b;
}

using Case = testing_support::ProgramCase;

class Filters : public testing_support::ProgramTest {
protected:
    void SetUp() override { tree_archive().write((folder / "a.vfs").string()); }
};

TEST_F(Filters, ExcludeLeavesOutWhatMatchesAndEverythingBelowIt) {
    check({
        {{"-l", "a.vfs"}, 0,
         "stdio.h\nThumbs.db\n.git/\n.git/config\ninclude/\ninclude/stdio.h\ninclude/sys/\ninclude/sys/Types.h\n"
         "include/sys/.git/\ninclude/sys/.git/x\ninclude/notes.txt~\n",
         ""},
        // Names at any depth; a trailing separator for directories only; repeatable.
        {{"-l", "--exclude", ".git/", "--exclude=Thumbs.db", "--exclude", "*~", "a.vfs"}, 0,
         "stdio.h\ninclude/\ninclude/stdio.h\ninclude/sys/\ninclude/sys/Types.h\n", ""},
        {{"-l", "--exclude", "config/", "a.vfs", ".git"}, 0, ".git/\n.git/config\n", ""},
        // With a separator: the whole path, "**/" also over no folder.
        {{"-l", "--exclude", "include/*", "a.vfs"}, 0, "stdio.h\nThumbs.db\n.git/\n.git/config\ninclude/\n", ""},
        {{"-l", "--exclude", "**/stdio.h", "--exclude", "**/.git", "a.vfs"}, 0,
         "Thumbs.db\ninclude/\ninclude/sys/\ninclude/sys/Types.h\ninclude/notes.txt~\n", ""},
        // An exclusion wins over a PATH; what it leaves out is not "not found".
        {{"-l", "--exclude", "sys", "a.vfs", "include/sys/Types.h"}, 1, "",
         "morvask: a.vfs: include/sys/Types.h: not found in archive\n"},
        {{"-t", "--exclude", "include", "a.vfs"}, 0, "", "3 files OK, 0 damaged\n"},
        {{"-p", "--exclude", "*.db", "--exclude", ".git/", "a.vfs", "*o.h"}, 0, "topio", ""},
    });
}

TEST_F(Filters, DoubleStarMatchesNoFolderToo) {
    check({
        {{"-l", "a.vfs", "**/stdio.h"}, 0, "stdio.h\ninclude/stdio.h\n", ""},
        {{"-l", "a.vfs", "include/**/*.h"}, 0, "include/stdio.h\ninclude/sys/Types.h\n", ""},
        {{"-l", "a.vfs", "**/sys/**/x"}, 0, "include/sys/.git/x\n", ""},
    });
}

TEST_F(Filters, IgnoreCaseForPathsAndPatterns) {
    check({
        {{"-l", "a.vfs", "INCLUDE/SYS/types.H"}, 1, "", "morvask: a.vfs: INCLUDE/SYS/types.H: not found in archive\n"},
        {{"-l", "--ignore-case", "a.vfs", "INCLUDE/SYS/types.H"}, 0, "include/sys/Types.h\n", ""},
        {{"-l", "--ignore-case", "a.vfs", "*/TYPES.*"}, 0, "include/sys/Types.h\n", ""},
        {{"-l", "--ignore-case", "--exclude", "THUMBS.DB", "--exclude", "INCLUDE", "--exclude", ".GIT/", "a.vfs"},
         0, "stdio.h\n", ""},
    });
}

TEST_F(Filters, ExcludeFromReadsOnePatternALine) {
    testing_support::write_file(folder / "ignore", "# what stays out\r\n.git/\r\n\r\nThumbs.db\n*~\ninclude/sys\n");
    check({
        {{"-l", "--exclude-from", "ignore", "a.vfs"}, 0, "stdio.h\ninclude/\ninclude/stdio.h\n", ""},
        {{"-l", "--exclude-from", "missing", "a.vfs"}, 2, "",
         "morvask: missing: cannot read the patterns to exclude\n"},
    });
}

TEST_F(Filters, StripComponentsDropsLeadingFolders) {
    struct StripCase {
        std::vector<std::string> args;
        std::string output;
        std::vector<std::string> tree;
    };
    const StripCase cases[] = {
        {{"-xv", "--strip-components", "1", "a.vfs", "include"},
         "include/stdio.h\ninclude/sys/\ninclude/sys/Types.h\ninclude/sys/.git/\ninclude/sys/.git/x\n"
         "include/notes.txt~\n",
         {"notes.txt~", "stdio.h", "sys/", "sys/.git/", "sys/.git/x", "sys/Types.h"}},
        {{"-x", "--strip-components=2", "--exclude", ".git", "a.vfs"}, "", {"Types.h"}},
        {{"-x", "--strip-components", "9", "a.vfs"}, "", {}},
    };
    for (const StripCase& c : cases) {
        TempDir out;
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, {"-C", out.path().string()});
        const ProgramResult result = morvask(args);
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(result.output, c.output);
        std::vector<std::string> tree = c.tree;
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(list_tree(out.path()), tree) << c.args[2];
    }
    check({
        {{"-x", "--strip-components", "41", "a.vfs"}, 2, "",
         "morvask: invalid number of components '41' (0 to 40)\nTry 'morvask --help' for more information.\n"},
        {{"-l", "--strip-components", "1", "a.vfs"}, 2, "",
         "morvask: option '--strip-components' does not apply to -l\nTry 'morvask --help' for more information.\n"},
    });
}

// ---------------------------------------------------------------------------------------
// Packing: the same patterns, with the same meaning, choose what -c and -u leave out and
// what they store as it is.

class PackFilters : public ::testing::Test {
protected:
    // The archive's tree above, on the disk, with a sound file that compresses well.
    void SetUp() override {
        for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
                 {"stdio.h", "top"},
                 {"Thumbs.db", "t"},
                 {".git/config", "c"},
                 {"include/stdio.h", "io"},
                 {"include/sys/Types.h", std::string(1000, 't')},
                 {"include/sys/.git/x", "x"},
                 {"include/notes.txt~", "old"},
                 {"snd/Music.OGG", std::string(5000, 'm')},
             }) {
            fs::create_directories((src / path).parent_path());
            testing_support::write_file(src / path, bytes);
        }
    }

    ProgramResult morvask(const std::vector<std::string>& args) {
        return testing_support::run_morvask(args, folder.path());
    }

    // The type of each entry -lv shows for `archive`, as "type path".
    std::vector<std::string> types(const std::string& archive) {
        const ProgramResult listed = morvask({"-lv", archive});
        EXPECT_EQ(listed.status, 0) << listed.errors;
        std::vector<std::string> lines;
        std::size_t begin = 0;
        while (begin < listed.output.size()) {
            const std::size_t end = listed.output.find('\n', begin);
            const std::string line = listed.output.substr(begin, end - begin);
            lines.push_back(line.substr(0, line.find(' ')) + " " + line.substr(line.rfind(' ') + 1));
            begin = end + 1;
        }
        return lines;
    }

    TempDir folder;
    fs::path src = folder / "src";
};

TEST_F(PackFilters, ExcludeAndVerboseListing) {
    struct PackCase {
        std::vector<std::string> options;
        std::string listing;  // -c -v's standard output
    };
    const PackCase cases[] = {
        {{},
         ".git/\n.git/config\nThumbs.db\ninclude/\ninclude/notes.txt~\ninclude/stdio.h\ninclude/sys/\n"
         "include/sys/.git/\ninclude/sys/.git/x\ninclude/sys/Types.h\nsnd/\nsnd/Music.OGG\nstdio.h\n"},
        {{"--exclude", ".git/", "--exclude=Thumbs.db", "--exclude", "*~"},
         "include/\ninclude/stdio.h\ninclude/sys/\ninclude/sys/Types.h\nsnd/\nsnd/Music.OGG\nstdio.h\n"},
        // With a separator the whole path; "**/" also over no folder.
        {{"--exclude", "include/*"}, ".git/\n.git/config\nThumbs.db\ninclude/\nsnd/\nsnd/Music.OGG\nstdio.h\n"},
        {{"--exclude", "**/stdio.h", "--exclude", "**/.git", "--exclude", "snd"},
         "Thumbs.db\ninclude/\ninclude/notes.txt~\ninclude/sys/\ninclude/sys/Types.h\n"},
        // Case: only with --ignore-case.
        {{"--exclude", "SND", "--exclude", "*.H", "--exclude", ".*", "--exclude", "include"},
         "Thumbs.db\nsnd/\nsnd/Music.OGG\nstdio.h\n"},
        {{"--ignore-case", "--exclude", "SND", "--exclude", "*.H", "--exclude", ".*", "--exclude", "include"},
         "Thumbs.db\n"},
    };
    for (const PackCase& c : cases) {
        std::vector<std::string> args = {"-c", "-v", "--force", "-C", "src"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("out.vfs");
        const ProgramResult packed = morvask(args);
        EXPECT_EQ(packed.status, 0) << packed.errors;
        EXPECT_EQ(packed.errors, "");
        EXPECT_EQ(packed.output, c.listing) << (c.options.empty() ? "" : c.options.front());
        // What was packed is what is listed.
        const ProgramResult listed = morvask({"-l", "out.vfs"});
        std::vector<std::string> in_listing, in_archive;
        for (const std::string* text : {&c.listing, &listed.output}) {
            std::vector<std::string>& lines = text == &c.listing ? in_listing : in_archive;
            for (std::size_t b = 0, e; b < text->size(); b = e + 1) lines.push_back(text->substr(b, (e = text->find('\n', b)) - b));
            std::sort(lines.begin(), lines.end());
        }
        EXPECT_EQ(in_listing, in_archive);
    }

    // --exclude-from: one a line, '#' comments; a file that cannot be read is a usage error.
    testing_support::write_file(folder / "patterns", "# build leftovers\n.git/\n*~\r\n\nThumbs.db\n");
    ProgramResult packed = morvask({"-c", "-v", "--force", "--exclude-from", "patterns", "-C", "src", "out.vfs"});
    EXPECT_EQ(packed.output, "include/\ninclude/stdio.h\ninclude/sys/\ninclude/sys/Types.h\nsnd/\nsnd/Music.OGG\nstdio.h\n");
    packed = morvask({"-c", "--force", "--exclude-from", "missing", "-C", "src", "out.vfs"});
    EXPECT_EQ(packed.status, 2);
    EXPECT_EQ(packed.errors, "morvask: missing: cannot read the patterns to exclude\n");
}

TEST_F(PackFilters, StoreGlobStoresMatchingFilesAsTheyAre) {
    ASSERT_EQ(morvask({"-c", "-C", "src", "--store-glob", "**/*.ogg", "--store-glob", "sys/*", "a.vfs"}).status, 0);
    std::vector<std::string> a = types("a.vfs");
    // Case matters without --ignore-case; a pattern with '/' is a whole path.
    EXPECT_NE(std::find(a.begin(), a.end(), "zlib snd/Music.OGG"), a.end());
    EXPECT_NE(std::find(a.begin(), a.end(), "zlib include/sys/Types.h"), a.end());
    ASSERT_EQ(morvask({"-c", "-C", "src", "--ignore-case", "--store-glob", "**/*.ogg", "--store-glob",
                       "include/sys/*", "b.vfs"})
                  .status,
              0);
    const std::vector<std::string> b = types("b.vfs");
    EXPECT_NE(std::find(b.begin(), b.end(), "stored snd/Music.OGG"), b.end());
    EXPECT_NE(std::find(b.begin(), b.end(), "stored include/sys/Types.h"), b.end());
    // Stored files read back whole.
    EXPECT_EQ(morvask({"-p", "b.vfs", "snd/Music.OGG"}).output, std::string(5000, 'm'));

    // -u: new and replaced files matched are stored; excluded ones stay out.
    testing_support::write_file(src / "snd" / "new.ogg", std::string(3000, 'n'));
    testing_support::write_file(src / "include" / "sys" / "Types.h", std::string(2000, 'u'));
    const ProgramResult updated = morvask({"-u", "-C", "src", "--store-glob", "*.ogg", "--store-glob", "Types.h",
                                           "--exclude", ".git", "--exclude", "*~", "a.vfs"});
    EXPECT_EQ(updated.status, 0) << updated.errors;
    a = types("a.vfs");
    for (const char* line : {"stored snd/new.ogg", "stored include/sys/Types.h", "zlib snd/Music.OGG"}) {
        EXPECT_NE(std::find(a.begin(), a.end(), line), a.end()) << line;
    }
    EXPECT_EQ(morvask({"-p", "a.vfs", "include/sys/Types.h"}).output, std::string(2000, 'u'));
}

// Every name an archive cannot hold is reported in one pass, then nothing is written;
// skipped links are counted in one line (none of it once the names refuse the packing).
TEST_F(PackFilters, UnrepresentableNamesAllReportedThenNothingWritten) {
#ifndef _WIN32
    testing_support::write_file(src / "include" / std::string(64, 'x'), "a");
    testing_support::write_file(src / "a\\b", "a");
    fs::create_symlink("stdio.h", src / "link");
    const ProgramResult refused = morvask({"-c", "-C", "src", "out.vfs"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors, "morvask: src/a\\b: name contains a backslash\n"
                              "morvask: src/include/" + std::string(64, 'x') + ": name longer than 63 bytes\n"
                              "morvask: src: 2 names an archive cannot hold (each reported above): nothing was written; "
                              "--skip-unstorable packs the rest\n");
    EXPECT_FALSE(fs::exists(folder / "out.vfs"));
    // Asked for, the rest is packed: each name left out is one line, however quiet the
    // run, then one line counts them, and the status says the archive is not the whole
    // folder.
    for (const char* quiet : {"-v", "-q"}) {
        const ProgramResult skipped = morvask({"-c", "--skip-unstorable", quiet, "-C", "src", "part.vfs"});
        EXPECT_EQ(skipped.status, 1);
        const std::string link = std::string(quiet) == "-v" ? "morvask: src/link: skipped: symbolic link\n" : "";
        EXPECT_EQ(skipped.errors, link +
                                      "morvask: src/a\\b: skipped: name contains a backslash\n"
                                      "morvask: src/include/" + std::string(64, 'x') + ": skipped: name longer than 63 bytes\n"
                                      "morvask: src: 2 names an archive cannot hold were left out (each reported above)\n");
        const ProgramResult listed = morvask({"-l", "part.vfs"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.output.find("xxxx"), std::string::npos) << listed.output;
        EXPECT_EQ(listed.output.find("a\\\\b"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("include/stdio.h\n"), std::string::npos) << listed.output;
        fs::remove(folder / "part.vfs");
    }
    // Left out, they are no trouble ('\\' separates names in a pattern, so '?' takes it).
    const ProgramResult excluded = morvask({"-c", "-C", "src", "--exclude", "a?b", "--exclude", "x*", "out.vfs"});
    EXPECT_EQ(excluded.status, 0);
    EXPECT_EQ(excluded.errors, "morvask: src: skipped (-v lists them): symbolic links 1\n");
#endif
}

}  // namespace

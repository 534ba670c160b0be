// Filters in the reading modes: --exclude and --exclude-from, "**/" over no folder,
// --ignore-case for PATH and patterns, --strip-components for -x. Exact standard
// output, standard error and status; for -x, the tree written.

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

struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string errors;
};

class Filters : public ::testing::Test {
protected:
    void SetUp() override { tree_archive().write((folder / "a.vfs").string()); }

    ProgramResult morvask(const std::vector<std::string>& args) {
        return testing_support::run_morvask(args, folder.path());
    }

    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const ProgramResult result = morvask(c.args);
            std::string shown;
            for (const std::string& arg : c.args) shown += "'" + arg + "' ";
            EXPECT_EQ(result.status, c.status) << shown;
            EXPECT_EQ(result.output, c.output) << shown;
            EXPECT_EQ(result.errors, c.errors) << shown;
        }
    }

    TempDir folder;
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

}  // namespace

// Changing archives in place with the program: -u, --delete and --rename read back by
// extraction, the same update twice changing not a byte, refusals leaving the archive as
// it was, the write lock, and a real update killed at random moments, after which the next
// run of any kind finds exactly the old tree or exactly the new one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "disk.h"
#include "host/host.h"
#include "rollback_journal.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::pattern;
using testing_support::read_file;
using testing_support::run_morvask;
using testing_support::TempDir;
using testing_support::write_file;

using Files = std::map<std::string, std::string>;  // relative path -> content

void make_tree(const fs::path& root, const Files& files) {
    for (const auto& [path, content] : files) {
        fs::create_directories((root / path).parent_path());
        write_file(root / path, content);
    }
}

// What the archive holds, extracted by the program: files only.
Files extracted(const fs::path& archive, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const auto result = run_morvask({"-x", "-q", "-C", scratch.string(), archive.string()}, scratch.parent_path());
    EXPECT_EQ(result.status, 0) << result.errors;
    Files files;
    for (const auto& item : fs::recursive_directory_iterator(scratch)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), scratch).generic_string()] = read_file(item.path());
    }
    return files;
}

Files merged(Files base, const Files& over) {
    for (const auto& [path, content] : over) base[path] = content;
    return base;
}

class Update : public ::testing::Test {
protected:
    TempDir place;
    fs::path archive = place / "data.vfs";
    fs::path src = place / "src";
    fs::path mod = place / "mod";
    fs::path out = place / "out";

    const Files original = {{"a.txt", "hello\n"},
                            {"maps/world.bin", pattern(300000, 1)},
                            {"maps/deep/text.txt", std::string(70000, 't')},
                            {"z/stored.bin", pattern(5000, 2)}};

    testing_support::ProgramResult morvask(const std::vector<std::string>& args) { return run_morvask(args, place.path()); }

    void pack_original(const std::vector<std::string>& extra = {}) {
        make_tree(src, original);
        std::vector<std::string> args = {"-c", "-C", src.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(archive.string());
        ASSERT_EQ(morvask(args).status, 0);
    }
};

TEST_F(Update, WritesFilesAndFoldersInPlaceAndTheSameUpdateTwiceChangesNothing) {
    pack_original();
    const Files changes = {{"a.txt", "changed\n"},
                           {"maps/deep/text.txt", std::string(70000, 'u')},
                           {"maps/new/deeper/n.bin", pattern(123456, 3)},
                           {"b.txt", "new at the root\n"}};
    make_tree(mod, changes);
    const std::string tables_before = read_file(archive).substr(8, 8);  // fat_count, root_count
    auto result = morvask({"-u", "-C", mod.string(), archive.string()});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    // The spare room -c leaves takes the change: the tables did not grow, no data moved.
    EXPECT_EQ(read_file(archive).substr(8, 8), tables_before);
    EXPECT_EQ(extracted(archive, out), merged(original, changes));
    EXPECT_EQ(morvask({"-t", "-q", archive.string()}).status, 0);
    EXPECT_FALSE(fs::exists(place / "data.vfs-journal"));

    const std::string before = read_file(archive);
    ASSERT_EQ(morvask({"-u", "-C", mod.string(), archive.string()}).status, 0);
    EXPECT_EQ(read_file(archive), before);
}

// -u -v lists each entry the change adds, replaces or deletes with the marks of --diff:
// what --diff showed between the archive and the folder before the change, and nothing
// once the change is made. The lines come once the change is committed, on standard
// output; a refused change lists nothing.
TEST_F(Update, VerboseListsWhatChangedAsDiffMarksIt) {
#ifdef _WIN32
    GTEST_SKIP() << "not yet on Windows: its fixture names a file with a tab, which Windows refuses";
#endif
    pack_original();
    make_tree(mod, merged(original, {{"a.txt", "changed\n"},
                                     {"maps/new/deeper/n.bin", pattern(1234, 3)},
                                     {"b.txt", "new at the root\n"}}));
    const std::string expected = "+ b.txt\nM a.txt\n+ maps/new/\n+ maps/new/deeper/\n+ maps/new/deeper/n.bin\n";
    const auto sorted = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const auto before = morvask({"--diff", archive.string(), mod.string()});
    EXPECT_EQ(sorted(before.output), sorted(expected));
    const auto result = morvask({"-u", "-v", "-C", mod.string(), archive.string()});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(sorted(result.output), sorted(expected));
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(morvask({"--diff", archive.string(), mod.string()}).output, "");
    EXPECT_EQ(morvask({"-uv", "-C", mod.string(), archive.string()}).output, "");

    struct Case {
        std::vector<std::string> paths;  // given after the archive
        Files changes;
        std::string listed;
    };
    const Case cases[] = {
        // A file named alone: the folders made for it are listed too.
        {{"p/q/r.txt"}, {{"p/q/r.txt", "r"}}, "+ p/\n+ p/q/\n+ p/q/r.txt\n"},
        // Only what the PATHs select, in the order a reader visits it; a name with a control byte is shown escaped.
        {{"maps"}, {{"maps/world.bin", "w"}, {"maps/new/t\tab", "t"}, {"a.txt", "not named"}},
         "+ maps/new/t\\tab\nM maps/world.bin\n"},
        // Without -v, nothing.
        {{}, {{"a.txt", "quiet"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        make_tree(mod, c.changes);
        std::vector<std::string> args = {"-u", "-C", mod.string(), archive.string()};
        if (!c.listed.empty()) args.insert(args.begin() + 1, "-v");
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        const auto listed = morvask(args);
        EXPECT_EQ(listed.status, 0) << listed.errors;
        EXPECT_EQ(listed.output, c.listed);
    }
    // A change refused (a file where the archive holds a folder) lists nothing.
    fs::remove_all(mod);
    make_tree(mod, {{"maps", "a file"}, {"c.txt", "c"}});
    const auto refused = morvask({"-uv", "-C", mod.string(), archive.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
}

// -u of an archive that does not exist makes it as -c would: without PATHs the very
// archive -c makes (spare room included), with PATHs the archive of those alone and the
// folders on the way; -v lists every entry as added. A PATH the folder does not have
// makes no archive.
TEST_F(Update, AMissingArchiveIsCreatedAsCreateMakesIt) {
    make_tree(src, original);
    const fs::path made = place / "made.vfs";
    ASSERT_EQ(morvask({"-c", "-C", src.string(), made.string()}).status, 0);
    const auto created = morvask({"-u", "-v", "-C", src.string(), archive.string()});
    ASSERT_EQ(created.status, 0) << created.errors;
    EXPECT_EQ(created.errors, "");
    EXPECT_EQ(read_file(archive), read_file(made));
    EXPECT_EQ(created.output, "+ a.txt\n+ maps/\n+ maps/deep/\n+ maps/deep/text.txt\n+ maps/world.bin\n+ z/\n"
                              "+ z/stored.bin\n");
    EXPECT_EQ(morvask({"-uv", "-C", src.string(), archive.string()}).output, "");  // nothing to change now
    EXPECT_FALSE(fs::exists(place / "data.vfs-journal"));

    struct Case {
        std::vector<std::string> paths;
        int status;
        Files expected;  // what the archive holds; none: no archive
    };
    const Case cases[] = {
        {{"maps\\deep", "z/stored.bin"}, 0,
         {{"maps/deep/text.txt", original.at("maps/deep/text.txt")}, {"z/stored.bin", original.at("z/stored.bin")}}},
        {{"./a.txt"}, 0, {{"a.txt", original.at("a.txt")}}},
        {{"a.txt", "no/such/file"}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.front());
        fs::remove(archive);
        std::vector<std::string> args = {"-u", "-C", src.string(), archive.string()};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        const auto result = morvask(args);
        EXPECT_EQ(result.status, c.status) << result.errors;
        if (c.expected.empty()) {
            EXPECT_NE(result.errors.find("no/such/file: no such file or folder"), std::string::npos) << result.errors;
            EXPECT_FALSE(fs::exists(archive));
        } else {
            EXPECT_EQ(extracted(archive, out), c.expected);
        }
    }
    // The folders on the way are made, and nothing beside them.
    fs::remove(archive);
    ASSERT_EQ(morvask({"-u", "-C", src.string(), archive.string(), "maps/deep"}).status, 0);
    EXPECT_EQ(morvask({"-l", archive.string()}).output, "maps/\nmaps/deep/\nmaps/deep/text.txt\n");
}

// --sync: the part of the archive the PATHs and filters select ends up holding exactly
// what the folder holds there; entries outside it, or left out by the filters, stay.
TEST_F(Update, SyncDeletesWhatTheFolderNoLongerHas) {
#ifdef _WIN32
    GTEST_SKIP() << "not yet on Windows: its fixture copies an archive over one that exists, which fails under wine";
#endif
    pack_original();
    const fs::path pristine = place / "pristine.vfs";
    fs::copy_file(archive, pristine);
    const Files mod_tree = {{"a.txt", "hello\n"}, {"maps/world.bin", pattern(300000, 1)}, {"n/new.txt", "new"}};
    make_tree(mod, mod_tree);
    struct Case {
        std::vector<std::string> args;  // after -u -v -C mod ARCHIVE
        Files expected;
        std::string listed;
    };
    const Files kept_z = {{"z/stored.bin", original.at("z/stored.bin")}};
    const Case cases[] = {
        // The whole folder: the archive holds the folder's tree, no more.
        {{"--sync"}, mod_tree, "+ n/\n+ n/new.txt\n- maps/deep/\n- maps/deep/text.txt\n- z/\n- z/stored.bin\n"},
        // Without --sync nothing is deleted.
        {{}, merged(original, mod_tree), "+ n/\n+ n/new.txt\n"},
        // Only below the PATHs (either separator); a PATH gone from the folder is deleted.
        {{"--sync", "maps\\deep", "z/stored.bin"}, {{"a.txt", "hello\n"}, {"maps/world.bin", pattern(300000, 1)}},
         "- maps/deep/\n- maps/deep/text.txt\n- z/stored.bin\n"},
        // What the filters leave out is not touched.
        {{"--sync", "--exclude", "stored.bin"}, merged(mod_tree, kept_z),
         "+ n/\n+ n/new.txt\n- maps/deep/\n- maps/deep/text.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        fs::copy_file(pristine, archive, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {"-u", "-v", "-C", mod.string(), archive.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = morvask(args);
        ASSERT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(result.output, c.listed);
        EXPECT_EQ(extracted(archive, out), c.expected);
        EXPECT_EQ(morvask({"-t", "-q", archive.string()}).status, 0);
    }
    // The folder mirrored: --diff finds nothing; a second run changes not a byte.
    fs::copy_file(pristine, archive, fs::copy_options::overwrite_existing);
    ASSERT_EQ(morvask({"-u", "--sync", "-C", mod.string(), archive.string()}).status, 0);
    EXPECT_EQ(morvask({"--diff", archive.string(), mod.string()}).status, 0);
    const std::string synced = read_file(archive);
    EXPECT_EQ(morvask({"-uv", "--sync", "-C", mod.string(), archive.string()}).output, "");
    EXPECT_EQ(read_file(archive), synced);

    // A file where the archive holds a folder, and a folder where it holds a file,
    // replace them: "T", and what was below the folder goes.
    fs::remove_all(mod);
    make_tree(mod, {{"a.txt/inner.txt", "now a folder"}, {"maps", "now a file"}, {"z/stored.bin", "z"}});
    const auto swapped = morvask({"-uv", "--sync", "-C", mod.string(), archive.string()});
    ASSERT_EQ(swapped.status, 0) << swapped.errors;
    EXPECT_EQ(swapped.output, "T a.txt\n+ a.txt/inner.txt\nT maps\n+ z/\n+ z/stored.bin\n- maps/world.bin\n- n/\n- n/new.txt\n");
    EXPECT_EQ(extracted(archive, out), (Files{{"a.txt/inner.txt", "now a folder"}, {"maps", "now a file"}, {"z/stored.bin", "z"}}));
    EXPECT_EQ(morvask({"--diff", archive.string(), mod.string()}).status, 0);

    // A PATH neither the folder nor the archive has is refused, and nothing changes.
    const std::string before = read_file(archive);
    const auto missing = morvask({"-u", "--sync", "-C", mod.string(), archive.string(), "no/such"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.errors.find("no/such: no such file or folder"), std::string::npos) << missing.errors;
    EXPECT_EQ(read_file(archive), before);
}

// The room changes leave unused: a change that leaves more than a quarter of the archive
// unused says so in one note (status 0; not with -q); --compact says the sizes before
// and after.
TEST_F(Update, UnusedRoomIsNotedAndCompactSaysTheSizes) {
    pack_original({"--store"});
    const auto kib = [](std::uintmax_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
        return std::string(text);
    };
    const std::string at = "morvask: " + archive.string() + ": ";
    make_tree(mod, {{"maps/world.bin", pattern(300000, 8)}});
    struct Case {
        std::vector<std::string> args;
        bool noted;
    };
    const Case cases[] = {
        {{"-u", "-q", "-C", mod.string(), archive.string()}, false},  // 300,000 bytes freed, but -q
        {{"-u", "-C", mod.string(), archive.string()}, false},        // nothing changed
        {{"--delete", archive.string(), "maps/deep"}, true},           // world.bin's old blocks and text.txt's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = morvask(c.args);
        EXPECT_EQ(result.status, 0) << result.errors;
        if (!c.noted) {
            EXPECT_EQ(result.errors, "");
            continue;
        }
        // The 4096-byte blocks world.bin took before, text.txt's and the table of maps/deep.
        const std::uintmax_t unused = (74 + 18 + 1) * 4096;
        const std::uintmax_t size = fs::file_size(archive);
        const std::string tail = " (" + std::to_string(unused * 100 / size) + "%) are unused; --compact reclaims them\n";
        EXPECT_EQ(result.errors, at + kib(unused) + " of the archive's " + kib(size) + tail);
    }
    const std::uintmax_t before = fs::file_size(archive);
    const auto compacted = morvask({"--compact", archive.string()});
    ASSERT_EQ(compacted.status, 0) << compacted.errors;
    EXPECT_EQ(compacted.errors, at + kib(before) + " before --compact, " + kib(fs::file_size(archive)) + " after\n");
    EXPECT_LT(fs::file_size(archive), before - 300000);
    // A small change leaves little unused: no note; -q silences --compact's line.
    make_tree(mod, {{"a.txt", "changed"}});
    EXPECT_EQ(morvask({"-u", "-C", mod.string(), archive.string(), "a.txt"}).errors, "");
    EXPECT_EQ(morvask({"--compact", "-q", archive.string()}).errors, "");
}

// A PATH takes either separator, as selection does everywhere; an absolute PATH inside
// -C's folder counts from it; one outside it is a usage error (status 2) that says so,
// and nothing changes.
TEST_F(Update, PathsTakeEitherSeparatorAndAbsolutePathsInsideTheFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "not yet on Windows: the folder of -C named by its absolute path with a trailing separator is not yet listed on Windows";
#endif
    pack_original();
    make_tree(mod, {{"maps/world.bin", "w"}, {"maps/deep/text.txt", "t"}, {"a.txt", "a"}});
    const std::string folder = fs::absolute(mod).string();
    struct Case {
        std::string path;
        std::string listed;
    };
    const Case cases[] = {
        {"maps\\world.bin", "M maps/world.bin\n"},
        {folder + "/maps/deep", "M maps/deep/text.txt\n"},
        {folder, "M a.txt\n"},  // the folder itself: all of it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = morvask({"-u", "-v", "-C", mod.string(), archive.string(), c.path});
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(result.output, c.listed);
    }
    EXPECT_EQ(extracted(archive, out), merged(original, {{"maps/world.bin", "w"}, {"maps/deep/text.txt", "t"}, {"a.txt", "a"}}));

    const std::string before = read_file(archive);
    const std::string outside = fs::absolute(src / "a.txt").string();
    const auto refused = morvask({"-u", "-C", mod.string(), archive.string(), outside});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.errors, "morvask: -u takes each PATH inside the folder of -C (" + mod.string() + "): '" + outside +
                                  "' is outside it\nTry 'morvask --help' for more information.\n");
    EXPECT_EQ(read_file(archive), before);
}

// The comparison runs on every core: any -j finds the same files changed (same size,
// other bytes, in stored and compressed entries alike; other sizes), lists them in the
// same order and writes the same archive. A file that cannot be read fails the run with
// the archive as it was.
TEST_F(Update, TheComparisonFindsTheSameChangesOnAnyNumberOfThreads) {
#ifdef _WIN32
    GTEST_SKIP() << "not yet on Windows: its fixture copies an archive over one that exists, which fails under wine";
#endif
    Files tree;
    for (int i = 0; i < 60; ++i) tree["d" + std::to_string(i % 4) + "/f" + std::to_string(i)] = pattern(3000 + 500 * i, i);
    for (int i = 0; i < 20; ++i) tree["t/text" + std::to_string(i)] = std::string(20000 + i, static_cast<char>('a' + i));
    make_tree(src, tree);
    ASSERT_EQ(morvask({"-c", "-C", src.string(), archive.string()}).status, 0);
    Files changes;
    for (int i = 0; i < 60; i += 7) {
        const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        std::string bytes = tree[name];
        bytes[bytes.size() / 2] ^= 1;  // same size, one bit
        changes[name] = bytes;
    }
    changes["t/text3"] = std::string(20003, 'a');       // compressed entry, same size
    changes["t/text5"] = std::string(7, 'f');           // another size
    changes["d1/f9"] = pattern(3000 + 500 * 9 + 1, 9);  // stored entry, another size
    make_tree(src, changes);
    const std::string before = read_file(archive);
    const fs::path copy = place / "copy.vfs";
    std::string listed_once;
    for (const char* jobs : {"1", "2", "4"}) {
        SCOPED_TRACE(jobs);
        write_file(copy, before);
        const auto result = morvask({"-u", "-v", "-j", jobs, "-C", src.string(), copy.string()});
        ASSERT_EQ(result.status, 0) << result.errors;
        const auto lines = std::count(result.output.begin(), result.output.end(), '\n');
        EXPECT_EQ(static_cast<std::size_t>(lines), changes.size()) << result.output;
        EXPECT_EQ(result.output.find("+ "), std::string::npos) << result.output;
        if (listed_once.empty()) {
            listed_once = result.output;
            fs::copy_file(copy, archive, fs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(result.output, listed_once);
        EXPECT_EQ(read_file(copy), read_file(archive));
    }
    EXPECT_EQ(extracted(archive, out), merged(tree, changes));

#ifndef _WIN32
    if (::geteuid() != 0) {  // root reads any file
        write_file(src / "d2/f2", "other");
        fs::permissions(src / "d2/f2", fs::perms::none);
        const std::string kept = read_file(archive);
        const auto failed = morvask({"-u", "-C", src.string(), archive.string()});
        fs::permissions(src / "d2/f2", fs::perms::owner_all);
        EXPECT_EQ(failed.status, 1);
        EXPECT_NE(failed.errors.find("d2/f2"), std::string::npos) << failed.errors;
        EXPECT_EQ(read_file(archive), kept);
    }
#endif
}

TEST_F(Update, CreateRefusesAnExistingArchiveUnlessForced) {
    pack_original();
    const std::string before = read_file(archive);
    make_tree(mod, {{"only.txt", "only"}});
    const auto refused = morvask({"-c", "-C", mod.string(), archive.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find("already exists; -u changes it in place, --force replaces it"), std::string::npos);
    EXPECT_EQ(read_file(archive), before);
    ASSERT_EQ(morvask({"-c", "--force", "-C", mod.string(), archive.string()}).status, 0);
    EXPECT_EQ(extracted(archive, out), (Files{{"only.txt", "only"}}));
}

TEST_F(Update, PathsSelectWhatIsWrittenAndReplacedFilesKeepTheirKind) {
    pack_original({"--store"});
    make_tree(mod, {{"maps/world.bin", pattern(1000, 9)}, {"a.txt", std::string(9000, 'a')}});
    ASSERT_EQ(morvask({"-u", "-C", mod.string(), archive.string(), "maps"}).status, 0);
    Files expected = original;
    expected["maps/world.bin"] = pattern(1000, 9);
    EXPECT_EQ(extracted(archive, out), expected);  // a.txt was not named
    const auto listing = morvask({"-lv", archive.string(), "maps/world.bin"});
    EXPECT_NE(listing.output.find("\nstored "), std::string::npos) << listing.output;  // stays stored

    const auto missing = morvask({"-u", "-C", mod.string(), archive.string(), "nothing/here"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.errors.find("no such file or folder"), std::string::npos) << missing.errors;
}

TEST_F(Update, DeleteAndRename) {
    pack_original();
    ASSERT_EQ(morvask({"--delete", archive.string(), "maps/deep", "a.txt"}).status, 0);
    ASSERT_EQ(morvask({"--rename", archive.string(), "z/stored.bin", "q/r/s.bin"}).status, 0);
    Files expected = original;
    expected.erase("maps/deep/text.txt");
    expected.erase("a.txt");
    expected["q/r/s.bin"] = expected["z/stored.bin"];
    expected.erase("z/stored.bin");
    EXPECT_EQ(extracted(archive, out), expected);
    EXPECT_EQ(morvask({"-l", archive.string(), "z"}).output, "z/\n");  // the folder stays

    // Refusals: reported, status 1, not a byte changed.
    const std::string before = read_file(archive);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each line names the archive, then the path at fault: the new one when it is taken
    // or its name cannot be held.
    const std::string at = "morvask: " + archive.string() + ": ";
    const Case refusals[] = {
        {{"--delete", archive.string(), "maps/world.bin", "nope"}, "nope: not found in archive\n"},
        {{"--rename", archive.string(), "nope", "x"}, "nope: not found in archive\n"},
        {{"--rename", archive.string(), "maps/world.bin", "q"}, "q: already exists in the archive\n"},
        {{"--rename", archive.string(), "maps", "maps/inner"}, "maps/inner: a folder cannot move into itself\n"},
        {{"--rename", archive.string(), "maps/world.bin", std::string(70, 'n')},
         std::string(70, 'n') + ": name longer than 63 bytes\n"},
    };
    for (const Case& c : refusals) {
        const auto result = morvask(c.args);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_EQ(result.errors.substr(0, at.size() + c.message.size()), at + c.message);
        EXPECT_EQ(read_file(archive), before) << c.message;
    }
    EXPECT_EQ(morvask({"--rename", archive.string(), "a"}).status, 2);
    EXPECT_EQ(morvask({"--delete", archive.string()}).status, 2);
}

// Many changes, then --compact: the archive -c makes of the same tree, byte for byte.
TEST_F(Update, CompactGivesTheArchiveCreateMakes) {
    Files tree;
    for (int i = 0; i < 12; ++i) tree["d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = pattern(30000 + 999 * i, i);
    tree["text.txt"] = std::string(200000, 'x');
    make_tree(src, tree);
    ASSERT_EQ(morvask({"-c", "-C", src.string(), archive.string()}).status, 0);
    for (int round = 0; round < 8; ++round) {
        const std::string name = "d" + std::to_string(round % 3) + "/f" + std::to_string(round);
        tree[name] = pattern(10000 + 7777 * round, 100 + round);
        make_tree(mod, {{name, tree[name]}});
        ASSERT_EQ(morvask({"-u", "-C", mod.string(), archive.string(), name}).status, 0);
    }
    ASSERT_EQ(morvask({"--delete", archive.string(), "d2"}).status, 0);
    for (auto it = tree.begin(); it != tree.end();) it = it->first.rfind("d2/", 0) == 0 ? tree.erase(it) : std::next(it);
    const std::string before = read_file(archive);
    const auto result = morvask({"--compact", archive.string()});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_LT(read_file(archive).size(), before.size());
    EXPECT_EQ(extracted(archive, out), tree);

    fs::remove_all(src);
    make_tree(src, tree);
    ASSERT_EQ(morvask({"-c", "-C", src.string(), (place / "fresh.vfs").string()}).status, 0);
    EXPECT_EQ(read_file(archive), read_file(place / "fresh.vfs"));
    EXPECT_FALSE(fs::exists(place / "data.vfs-journal"));
}

// Files are compressed on several threads: every -j gives the same archive. A replaced
// file keeps its kind whatever compression makes of it and whatever --store says.
TEST_F(Update, AnyNumberOfThreadsGivesTheSameArchive) {
    pack_original();
    std::string text;
    while (text.size() < 2600000) text += "line " + std::to_string(text.size()) + " of a long text file\n";
    const Files changes = {{"maps/deep/text.txt", pattern(90000, 5)},  // compressed, does not shrink
                           {"big/text.txt", text},                    // several pieces
                           {"big/noise.bin", pattern(1500000, 6)},    // new, stays stored
                           {"small/a.txt", std::string(3000, 'a')},
                           {"small/b.txt", "b"}};
    make_tree(mod, changes);
    const fs::path copy = place / "copy.vfs";
    fs::copy_file(archive, copy);
    ASSERT_EQ(morvask({"-u", "-j", "1", "-C", mod.string(), archive.string()}).status, 0);
    ASSERT_EQ(morvask({"-u", "-j", "4", "-C", mod.string(), copy.string()}).status, 0);
    EXPECT_EQ(read_file(archive), read_file(copy));
    EXPECT_EQ(extracted(archive, out), merged(original, changes));
    const auto kind = [&](const std::string& path) {
        const std::string table = morvask({"-lv", archive.string(), path}).output;
        const std::string row = table.substr(table.find('\n') + 1);  // under the header
        return row.substr(0, row.find(' '));
    };
    EXPECT_EQ(kind("maps/deep/text.txt"), "zlib");
    EXPECT_EQ(kind("big/text.txt"), "zlib");
    EXPECT_EQ(kind("big/noise.bin"), "stored");

    make_tree(mod, {{"maps/deep/text.txt", std::string(5000, 'w')}, {"small/c.txt", std::string(5000, 'c')}});
    ASSERT_EQ(morvask({"-u", "--store", "-C", mod.string(), archive.string()}).status, 0);
    EXPECT_EQ(kind("maps/deep/text.txt"), "zlib");
    EXPECT_EQ(kind("small/c.txt"), "stored");
    EXPECT_EQ(morvask({"-t", "-q", archive.string()}).status, 0);
}

TEST_F(Update, ArchivesOfOtherPackersAreChangedInPlace) {
    make_tree(src, original);
    fixture::PackOptions options;
    options.block_size = 512;
    options.mode = fixture::PackOptions::Mode::Mixed;
    options.placement = fixture::Placement::Shuffled(5);
    fixture::pack_tree(src, archive, options);
    const Files changes = {{"maps/world.bin", pattern(2000, 7)}, {"added/file.txt", "added"}};
    make_tree(mod, changes);
    const auto result = morvask({"-u", "-C", mod.string(), archive.string()});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(extracted(archive, out), merged(original, changes));
    EXPECT_EQ(morvask({"-t", "-q", archive.string()}).status, 0);
}

// An archive cut short: the file no longer holds all of cut.bin, which reads as damaged.
// A change that keeps it would make it read whole, with zeros for the lost bytes: it is
// refused, naming it, and nothing is written. Deleting it is a change like any other.
TEST_F(Update, AnEntryCutShortStaysDamaged) {
    fixture::ArchiveBuilder builder(512);
    builder.add_root(builder.add_file("a.txt", "kept"));
    builder.add_root(builder.add_file("cut.bin", pattern(1000, 2)));
    std::string bytes = builder.bytes();
    bytes.resize(bytes.size() - 24 - 100);  // the last block's padding, then data of cut.bin
    write_file(archive, bytes);
    make_tree(mod, {{"new.txt", "new"}});
    const std::vector<std::vector<std::string>> refused = {{"-u", "-C", mod.string(), archive.string()},
                                                           {"--compact", archive.string()},
                                                           {"--rename", archive.string(), "a.txt", "b.txt"}};
    for (const auto& args : refused) {
        const auto result = morvask(args);
        EXPECT_EQ(result.status, 1) << args.front();
        EXPECT_NE(result.errors.find("cut.bin: the archive is damaged"), std::string::npos) << result.errors;
        EXPECT_TRUE(read_file(archive) == bytes) << "changed by " << args.front();
    }
    const auto deleted = morvask({"--delete", archive.string(), "cut.bin"});
    ASSERT_EQ(deleted.status, 0) << deleted.errors;
    EXPECT_EQ(extracted(archive, out), (Files{{"a.txt", "kept"}}));
}

// The write lock against a file put in place of the archive (as --compact does): a
// writer whose file was replaced between its opening and its lock opens the path again,
// and the file put in place stays locked until the run that put it there is done.
TEST(UpdateLock, FollowsTheFileAtThePath) {
    TempDir place;
    const fs::path path = place / "data.vfs";
    const std::string name = path.string();
    write_file(path, "old");
    int replaced = 0;
    const std::function<void()> replace = [&] {
        // The open file keeps its data under another name; a new one takes the path.
        const fs::path aside = place / ("was-" + std::to_string(replaced++));
        fs::rename(path, aside);
        write_file(path, "new");
    };
    const auto content = [](vfs::File& file) {
        std::string bytes(3, '\0');
        EXPECT_TRUE(file.read_at(0, bytes.data(), bytes.size()));
        return bytes;
    };
    bool busy = false;
    {
        bool first = true;
        auto file = morvask::host::open_for_update(name, busy, [&] {
            if (first) replace();
            first = false;
        });
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(content(*file), "new");
    }
    // A path replaced every time: refused as busy, not written.
    EXPECT_EQ(morvask::host::open_for_update(name, busy, replace), nullptr);
    EXPECT_TRUE(busy);

    // Put in place: the new file is what the path names, locked until its object goes.
    auto old_file = morvask::host::open_for_update(name, busy);
    ASSERT_NE(old_file, nullptr);
    auto output = morvask::host::HostFile::create_beside(morvask::host::path_from_bytes(name));
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(output->append("put", 3) && output->flush());
    ASSERT_TRUE(output->lock_for_update());
    ASSERT_TRUE(output->commit_replacing(std::move(old_file)));
    EXPECT_EQ(morvask::host::open_for_update(name, busy), nullptr);
    EXPECT_TRUE(busy);
    output.reset();
    EXPECT_EQ(read_file(path), "put");
    auto after = morvask::host::open_for_update(name, busy);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(content(*after), "put");
}

#ifndef _WIN32
// Links and special files are left out as -c leaves them, by the same code: counted in
// one line, listed one a line with -v, not mentioned with -q.
TEST_F(Update, SkipsLinksAndSpecialFilesAsCreateDoes) {
    pack_original();
    make_tree(mod, {{"real.txt", "real"}});
    fs::create_symlink("real.txt", mod / "link-a");
    fs::create_symlink("real.txt", mod / "link-b");
    ASSERT_EQ(::mkfifo((mod / "fifo").c_str(), 0600), 0);
    const std::string at = "morvask: " + mod.string();
    const auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t begin = 0; begin < text.size();) {
            const std::size_t end = text.find('\n', begin);
            lines.push_back(text.substr(begin, end - begin));
            begin = end == std::string::npos ? text.size() : end + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    struct Case {
        const char* update;
        const char* create;
        std::string errors;
    };
    const Case cases[] = {
        {"-u", "-c", at + ": skipped (-v lists them): symbolic links 2, FIFOs 1\n"},
        {"-uv", "-cv", at + "/fifo: skipped: FIFO\n" + at + "/link-a: skipped: symbolic link\n" + at +
                           "/link-b: skipped: symbolic link\n"},
        {"-uq", "-cq", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.update);
        const auto updated = morvask({c.update, "-C", mod.string(), archive.string()});
        EXPECT_EQ(updated.status, 0) << updated.errors;
        EXPECT_EQ(sorted_lines(updated.errors), sorted_lines(c.errors));
        const auto created = morvask({c.create, "--force", "-C", mod.string(), (place / "made.vfs").string()});
        EXPECT_EQ(created.status, 0) << created.errors;
        EXPECT_EQ(sorted_lines(created.errors), sorted_lines(c.errors));
    }
    EXPECT_EQ(extracted(archive, out), merged(original, {{"real.txt", "real"}}));
}

TEST_F(Update, ASecondWriterIsRefusedWhileTheLockIsHeld) {
    pack_original();
    const int fd = ::open(archive.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string before = read_file(archive);
    const auto result = morvask({"--delete", archive.string(), "a.txt"});
    ::close(fd);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find("the archive is busy"), std::string::npos) << result.errors;
    EXPECT_EQ(read_file(archive), before);
    EXPECT_EQ(morvask({"--delete", archive.string(), "a.txt"}).status, 0);
}

// A real update killed at random moments: the next run, whatever it does, finds the old
// tree or the new one, and leaves nothing beside the archive.
TEST_F(Update, KilledUpdatesLeaveTheOldOrTheNewTree) {
    Files big;
    for (int i = 0; i < 40; ++i) big["f/" + std::to_string(i)] = pattern(20000, i);
    make_tree(src, big);
    fixture::PackOptions options;
    options.block_size = 512;
    options.placement = fixture::Placement::Shuffled(3);  // no room: the tables must grow
    Files changes;
    for (int i = 0; i < 40; i += 2) changes["f/" + std::to_string(i)] = pattern(30000, 100 + i);
    for (int i = 0; i < 30; ++i) changes["g/" + std::to_string(i)] = pattern(10000, 200 + i);
    make_tree(mod, changes);
    const Files after = merged(big, changes);
    const fs::path pristine = place / "pristine.vfs";
    fixture::pack_tree(src, pristine, options);

    // How long a whole update takes here: the kills fall anywhere inside it.
    fs::copy_file(pristine, archive, fs::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(morvask({"-u", "-q", "-C", mod.string(), archive.string()}).status, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const auto whole = static_cast<std::uint32_t>(std::max<std::int64_t>(span.count(), 1000));

    std::mt19937 random(12345);
    int old_seen = 0, new_seen = 0, journals = 0;
    for (int round = 0; round < 25; ++round) {
        fs::copy_file(pristine, archive, fs::copy_options::overwrite_existing);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(MORVASK_PROGRAM, MORVASK_PROGRAM, "-u", "-q", "-C", mod.c_str(), archive.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % whole));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        journals += fs::exists(place / "data.vfs-journal");
        // Any run puts the archive back first; a listing will do.
        EXPECT_EQ(morvask({"-l", archive.string()}).status, 0);
        EXPECT_FALSE(fs::exists(place / "data.vfs-journal"));
        const Files found = extracted(archive, out);
        if (found == big) {
            ++old_seen;
        } else {
            ++new_seen;
            EXPECT_EQ(found, after) << "round " << round;
        }
        EXPECT_EQ(morvask({"-t", "-q", archive.string()}).status, 0);
    }
    std::printf("[ killed   ] 25 runs: %d old, %d new, %d left a journal\n", old_seen, new_seen, journals);
}
// Leaves the archive at `path` as a change stopped half way would: its journal saved
// (through `path`, whatever link it is) and its first bytes overwritten, its end grown.
void interrupt_a_change(const fs::path& path) {
    bool busy = false;
    const auto file = morvask::host::open_for_update(path.string(), busy);
    ASSERT_NE(file, nullptr);
    const auto journal = morvask::host::journal_beside(path.string());
    const std::optional<std::uint64_t> size = file->size();
    ASSERT_TRUE(size);
    vfs::JournalRecord record;
    record.original.resize(64);
    ASSERT_TRUE(file->read_at(0, record.original.data(), record.original.size()));
    ASSERT_TRUE(vfs::RollbackJournal::save(*file, *journal, *size, {record}));
    const std::string junk(64, '\xEE');
    ASSERT_TRUE(file->write_at(0, junk.data(), junk.size()) && file->write_at(*size, junk.data(), junk.size()));
}

// Whatever is at the journal's place that is not this archive's journal is never applied,
// removed or waited for: reads go on and say so, changes refuse and name it.
TEST_F(Update, OnlyTheArchivesOwnJournalIsEverApplied) {
    pack_original();
    const std::string before = read_file(archive);
    const fs::path journal = place / "data.vfs-journal";
    const fs::path other = place / "other.vfs";
    struct Plant {
        const char* what;
        std::function<void()> make;
    };
    const Plant plants[] = {
        {"another archive's journal",
         [&] {
             fs::copy_file(archive, other);
             interrupt_a_change(other);
             fs::rename(place / "other.vfs-journal", journal);
         }},
        {"a text file", [&] { write_file(journal, "notes\n"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
        {"a link to the archive", [&] { fs::create_symlink("data.vfs", journal); }},
        {"a folder", [&] { fs::create_directory(journal); }},
    };
    const std::string left_alone = journal.string() + " is not this archive's journal: it was left alone";
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        plant.make();
        const auto listed = morvask({"-l", archive.string()});
        EXPECT_EQ(listed.status, 0) << listed.errors;
        EXPECT_NE(listed.errors.find(left_alone + "\n"), std::string::npos) << listed.errors;
        const auto changed = morvask({"--delete", archive.string(), "a.txt"});
        EXPECT_EQ(changed.status, 1);
        EXPECT_NE(changed.errors.find(left_alone + ", and nothing was changed"), std::string::npos) << changed.errors;
        EXPECT_EQ(read_file(archive), before);
        EXPECT_TRUE(fs::exists(fs::symlink_status(journal)));
        fs::remove_all(journal);
        fs::remove(other);
    }
    EXPECT_EQ(morvask({"--delete", archive.string(), "a.txt"}).status, 0);
}

// The journal lives beside the archive's real file: a change interrupted through a link
// is put back by a run through the archive's own name.
TEST_F(Update, AChangeInterruptedThroughALinkIsPutBackThroughAnyName) {
    pack_original();
    const std::string before = read_file(archive);
    fs::create_symlink("data.vfs", place / "link.vfs");
    interrupt_a_change(place / "link.vfs");
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / "link.vfs-journal")));
    ASSERT_TRUE(fs::exists(place / "data.vfs-journal"));
    EXPECT_EQ(morvask({"-l", archive.string()}).status, 0);
    EXPECT_FALSE(fs::exists(place / "data.vfs-journal"));
    EXPECT_EQ(read_file(archive), before);
}

// A change waits for no reader and no reader reads a change under way: each refuses.
TEST_F(Update, ReadersAndWritersExcludeEachOther) {
    pack_original();
    const std::string before = read_file(archive);
    {
        const auto reader = morvask::host::open_input(archive.string());
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(morvask({"-l", archive.string()}).status, 0);  // readers share
        for (const std::vector<std::string>& change :
             {std::vector<std::string>{"--delete", archive.string(), "a.txt"},
              std::vector<std::string>{"-u", "-C", src.string(), archive.string()},
              std::vector<std::string>{"--compact", archive.string()}}) {
            const auto refused = morvask(change);
            EXPECT_EQ(refused.status, 1) << change[0];
            EXPECT_NE(refused.errors.find("the archive is busy"), std::string::npos) << refused.errors;
        }
        EXPECT_EQ(read_file(archive), before);
    }
    {
        bool busy = false;
        const auto writer = morvask::host::open_for_update(archive.string(), busy);
        ASSERT_NE(writer, nullptr);
        for (const char* mode : {"-l", "-t"}) {
            const auto refused = morvask({mode, archive.string()});
            EXPECT_EQ(refused.status, 1) << mode;
            EXPECT_NE(refused.errors.find("being changed by another morvask run"), std::string::npos) << refused.errors;
        }
    }
    EXPECT_EQ(morvask({"--delete", archive.string(), "a.txt"}).status, 0);
}

// An archive path that names a FIFO is refused at once, never waited on.
TEST_F(Update, AFifoIsNeverWaitedOn) {
    pack_original();
    const fs::path fifo = place / "pipe.vfs";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto listed = morvask({"-l", fifo.string()});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.errors, "morvask: " + fifo.string() +
                                 ": the archive must be a file that can be read at any offset, and a pipe was given\n");
    EXPECT_NE(morvask({"--diff", archive.string(), fifo.string()}).status, 0);
    EXPECT_EQ(morvask({"--delete", fifo.string(), "a.txt"}).status, 1);
}
// -c --force takes the archive it replaces as a change does: not while it is read, and
// never leaving that archive's journal behind to be taken for the new one's.
TEST_F(Update, CreateForcedHoldsTheArchiveItReplaces) {
    pack_original();
    make_tree(mod, {{"only.txt", "only"}});
    const std::vector<std::string> replace = {"-c", "--force", "-C", mod.string(), archive.string()};
    {
        const auto reader = morvask::host::open_input(archive.string());
        ASSERT_NE(reader, nullptr);
        const auto refused = morvask(replace);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.errors.find("the archive is busy"), std::string::npos) << refused.errors;
    }
    interrupt_a_change(archive);
    ASSERT_EQ(morvask(replace).status, 0);
    EXPECT_FALSE(fs::exists(place / "data.vfs-journal"));
    EXPECT_EQ(extracted(archive, out), (Files{{"only.txt", "only"}}));
    EXPECT_EQ(morvask({"-t", "-q", archive.string()}).status, 0);
}
// --compact puts a file in the archive's place that keeps its permissions, and refuses a
// link as -c does, leaving it and its archive as they were.
TEST_F(Update, CompactKeepsThePermissionsAndRefusesALink) {
    pack_original();
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(morvask({"--compact", archive.string()}).status, 0);
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::string before = read_file(archive);
    fs::create_symlink("data.vfs", place / "link.vfs");
    const auto refused = morvask({"--compact", (place / "link.vfs").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errors.find("is a symbolic link"), std::string::npos) << refused.errors;
    EXPECT_TRUE(fs::is_symlink(place / "link.vfs"));
    EXPECT_EQ(read_file(archive), before);
}

// The names beside the archive that have a temporary's form.
std::vector<std::string> temporaries_beside(const fs::path& archive) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(archive.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (vfs::is_temporary_name_of(archive.filename().string(), name)) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A run killed while it writes the archive's replacement (--compact, -c): where the host
// makes unnamed temporaries it leaves nothing; elsewhere (named temporaries here) its
// temporary stays until the next run that takes the archive's lock removes it. That run
// leaves alone a temporary a live run holds, a link of that name and a name of another
// form.
TEST_F(Update, AKilledRunLeavesNoTemporaryOrTheNextWriterRemovesIt) {
    pack_original();
    // A child that makes a temporary beside the archive, writes into it, tells the parent
    // and is killed once `hold` is closed by the parent (at once when it is -1); `other`
    // is the pipe's end the child closes.
    const auto killed_writer = [&](bool named, int hold, int other) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            if (other >= 0) ::close(other);
            morvask::host::use_named_temporaries(named);
            const auto temporary = morvask::host::host_disk().create_temporary_beside(archive.string());
            if (!temporary || !temporary->append("half an archive", 15)) std::_Exit(1);
            if (::write(ready[1], "x", 1) != 1) std::_Exit(1);
            char byte = 0;
            if (hold >= 0 && ::read(hold, &byte, 1) < 0) std::_Exit(1);
            ::kill(::getpid(), SIGKILL);
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        return child;
    };
    const auto reap = [](pid_t child) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    };

    if (morvask::host::unnamed_temporaries_here()) {
        reap(killed_writer(false, -1, -1));
        EXPECT_EQ(temporaries_beside(archive), std::vector<std::string>{});
    }
    reap(killed_writer(true, -1, -1));
    ASSERT_EQ(temporaries_beside(archive).size(), 1u);
    const std::string killed = temporaries_beside(archive)[0];

    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t live = killed_writer(true, release[0], release[1]);
    std::vector<std::string> others = temporaries_beside(archive);
    others.erase(std::find(others.begin(), others.end(), killed));
    ASSERT_EQ(others.size(), 1u);
    const std::string held = others[0];
    fs::create_symlink("a.txt", place / "data.vfs.part-link00");
    write_file(place / "data.vfs.part-1234567", "the user's own");

    const auto deleted = morvask({"--delete", archive.string(), "a.txt"});
    ASSERT_EQ(deleted.status, 0) << deleted.errors;
    std::vector<std::string> expected = {"data.vfs.part-link00", held};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(temporaries_beside(archive), expected);
    EXPECT_TRUE(fs::exists(place / "data.vfs.part-1234567"));

    // Once its run is killed, the held one goes too, at the next run.
    ::close(release[1]);
    reap(live);
    ::close(release[0]);
    ASSERT_EQ(morvask({"--compact", archive.string()}).status, 0);
    EXPECT_EQ(temporaries_beside(archive), std::vector<std::string>{"data.vfs.part-link00"});
    EXPECT_TRUE(fs::is_symlink(place / "data.vfs.part-link00"));
}
#endif

}  // namespace

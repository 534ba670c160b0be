// The packer and the extractor against a hostile folder, a racing process and a hostile
// archive path: what reaches the host layer must be what was listed, what is written
// must stay below the output folder, and no name must be replaced that is not a
// regular file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/host.h"
#include "run_program.h"
#include "pack/pack.h"
#include "pack/pack_failure.h"
#include "pack/pack_source.h"
#include "pack/update.h"
#include "report/summary.h"
#include "test_support.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using testing_support::CapturedOutput;
using testing_support::list_tree;
using testing_support::read_file;
using testing_support::TempDir;

// Writes `bytes` to `path`, making its folders first.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    testing_support::write_file(path, bytes);
}

struct PackResult {
    int status;
    std::string diagnostics;
};

PackResult pack(const fs::path& source, const fs::path& archive, bool follow = false, bool store = false,
                std::uint32_t block_size = 4096) {
    morvask::PackSettings settings;
    settings.block_size = block_size;
    settings.source_dir = source.string();
    settings.output = archive.string();
    settings.follow = follow;
    settings.store = store;
    CapturedOutput diagnostics;
    const int status = morvask::pack_folder(settings, diagnostics.stream());
    return {status, diagnostics.text()};
}

// The paths of the files an archive holds.
std::vector<std::string> archived_files(const fs::path& archive) {
    std::vector<std::string> names;
    const auto extracted = TempDir();
    auto opened = vfs::open_archive(morvask::host::open_input(archive.string()));
    const fs::path here = fs::current_path();
    fs::current_path(extracted.path());
    testing_support::extract_here(*opened, 0);
    fs::current_path(here);
    return list_tree(extracted.path());
}

// The archive path must be a regular file or nothing: anything else would be replaced
// itself by the rename that puts the archive in place (as root, a device node), or, for
// a folder, found out only after all the work.
TEST(ArchivePath, AnythingButARegularFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* what;
        bool (*make)(const fs::path& out, const fs::path& place);  // false: cannot here
        const char* message;
    };
    const Case cases[] = {
        {"folder", [](const fs::path& out, const fs::path&) { return fs::create_directory(out); }, "is a folder"},
        {"symbolic link to a file",
         [](const fs::path& out, const fs::path& place) {
             write_file(place / "target", "kept");
             fs::create_symlink(place / "target", out);
             return true;
         },
         "is a symbolic link"},
        {"dangling symbolic link",
         [](const fs::path& out, const fs::path& place) {
             fs::create_symlink(place / "nowhere", out);
             return true;
         },
         "is a symbolic link"},
        {"FIFO", [](const fs::path& out, const fs::path&) { return ::mkfifo(out.c_str(), 0600) == 0; },
         "is not a regular file"},
        {"character device (as root)",
         [](const fs::path& out, const fs::path&) { return ::mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        TempDir place;
        write_file(place / "src" / "a", "data");
        const fs::path out = place / "out.vfs";
        if (!c.make(out, place.path())) continue;
        const auto before = fs::symlink_status(out).type();
        const PackResult result = pack(place / "src", out);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_NE(result.diagnostics.find(out.string() + ": " + c.message), std::string::npos)
            << c.what << ": " << result.diagnostics;
        EXPECT_EQ(fs::symlink_status(out).type(), before) << c.what << " was replaced";
        if (fs::exists(place / "target")) {
            EXPECT_EQ(read_file(place / "target"), "kept");
        }
    }
}

// A hard link to a source file as the archive path would leave that file out of the
// archive and replace it under one of its names: refused, naming both.
TEST(ArchivePath, SecondNameOfASourceFileIsRefusedNamingBoth) {
    TempDir place;
    write_file(place / "src" / "a.dat", "precious");
    write_file(place / "src" / "b.dat", "other");
    fs::create_hard_link(place / "src" / "a.dat", place / "out.vfs");
    const PackResult result = pack(place / "src", place / "out.vfs");
    EXPECT_EQ(result.status, 1);
    const std::string source = (place / "src" / "a.dat").string();
    EXPECT_NE(result.diagnostics.find(source + ": is the archive being written, " + (place / "out.vfs").string()),
              std::string::npos)
        << result.diagnostics;
    EXPECT_EQ(read_file(place / "src" / "a.dat"), "precious");
    EXPECT_EQ(read_file(place / "out.vfs"), "precious");
}

// Standard descriptors the program was started without are taken by the null device:
// otherwise the archive being written gets descriptor 2 and the warnings land in it.
TEST(StandardDescriptors, ClosedOnesDoNotBecomeTheArchive) {
    TempDir place;
    write_file(place / "src" / "a", "data");
    fs::create_symlink("a", place / "src" / "link");  // a warning on standard error
    const std::string program = MORVASK_PROGRAM;
    const std::string pack_command =
        "cd '" + place.path().string() + "' && '" + program + "' -c -C src out.vfs 0<&- 1>&- 2>&-";
    ASSERT_EQ(std::system(pack_command.c_str()), 0);
    const auto test = testing_support::run_morvask({"-t", "out.vfs"}, place.path());
    EXPECT_EQ(test.status, 0) << test.errors;
    EXPECT_EQ(archived_files(place / "out.vfs"), std::vector<std::string>{"a"});

    // Extraction in both forms, everything closed.
    fs::create_directory(place / "x1");
    fs::create_directory(place / "x2");
    const std::string extract_command = "cd '" + place.path().string() + "' && '" + program +
                                        "' -x -C x1 out.vfs 0<&- 1>&- 2>&- && cd x2 && '" + program +
                                        "' ../out.vfs 0<&- 1>&- 2>&-";
    ASSERT_EQ(std::system(extract_command.c_str()), 0);
    EXPECT_EQ(read_file(place / "x1" / "a"), "data");
    EXPECT_EQ(read_file(place / "x2" / "a"), "data");
}

// How a file can be swapped after its folder was listed: `swap` does it in `folder`
// (holding "f" and "sub/secret"), with `outside` holding a "secret" of the same size;
// `file` is the listed file it replaces.
struct Swap {
    const char* what;
    void (*swap)(const fs::path& folder, const fs::path& outside);
    const char* file;
};

// The swaps every reader of listed files must catch, and `extra`.
std::vector<Swap> swaps_and(const Swap& extra) {
    return {
        {"FIFO",
         [](const fs::path& folder, const fs::path&) {
             fs::remove(folder / "f");
             ASSERT_EQ(::mkfifo((folder / "f").c_str(), 0600), 0);
         },
         "f"},
        {"link to a file of the same size",
         [](const fs::path& folder, const fs::path& outside) {
             fs::remove(folder / "f");
             fs::create_symlink(outside / "secret", folder / "f");
         },
         "f"},
        {"folder swapped for a link",
         [](const fs::path& folder, const fs::path& outside) {
             fs::rename(folder / "sub", folder / "old");
             fs::create_directory_symlink(outside, folder / "sub");
         },
         "sub/secret"},
        extra,
    };
}

// What a listing found is what gets read: a file swapped after the listing for a FIFO
// (which would hang the open), for a link to another file of the same size, or below a
// folder swapped for a link, is "changed", never read.
TEST(ListedFiles, AFileSwappedAfterTheListingIsNotRead) {
    const std::vector<Swap> swaps = swaps_and({"another file of the same size",
                                               [](const fs::path& folder, const fs::path& outside) {
                                                   fs::copy_file(outside / "secret", folder / "new");
                                                   fs::rename(folder / "new", folder / "f");
                                               },
                                               "f"});
    for (const Swap& c : swaps) {
        TempDir place;
        const fs::path folder = place / "src";
        write_file(folder / "f", "listed");
        write_file(folder / "sub" / "secret", "listed");
        write_file(place / "outside" / "secret", "SECRET");
        std::string error;
        const auto listed = morvask::host::list_folder(folder, false, error);
        const auto sub = morvask::host::list_folder(folder / "sub", false, error);
        ASSERT_TRUE(listed && sub);
        c.swap(folder, place / "outside");
        const bool below = std::string(c.file) == "sub/secret";
        const auto& entries = below ? *sub : *listed;
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.name == (below ? "secret" : "f");
        });
        ASSERT_NE(entry, entries.end());
        bool changed = false;
        const auto file = morvask::host::HostFile::open_listed(folder / (below ? "sub/secret" : "f"), entry->identity,
                                                               false, changed);
        EXPECT_EQ(file, nullptr) << c.what;
        EXPECT_TRUE(changed) << c.what;
    }
}

// The packer opens what it listed through the folders it listed, never by path: a file
// swapped after the listing (for a FIFO, which must not hang the open; for a link to a
// file of the same size; for a file of another size under the same identity), or below a
// sub-folder swapped for a link, is "file changed while being packed", never read.
TEST(ListedFiles, ThePackerReachesWhatItListedThroughTheListedFolders) {
    const std::vector<Swap> swaps = swaps_and(
        {"the same file grown", [](const fs::path& folder, const fs::path&) { write_file(folder / "f", "listed and more"); },
         "f"});
    for (const bool follow : {false, true}) {
        for (const Swap& c : swaps) {
            TempDir place;
            const fs::path folder = place / "src";
            write_file(folder / "f", "listed");
            write_file(folder / "sub" / "secret", "listed");
            write_file(place / "outside" / "secret", "SECRET");
            const morvask::PackSource source =
                morvask::PackSource::read(folder.string(), follow, morvask::PackOutput{}, {}, [](auto&&...) {});
            c.swap(folder, place / "outside");
            const std::string wanted = (folder / c.file).string();
            const auto item = std::find_if(source.items.begin(), source.items.end(),
                                           [&](const morvask::SourceItem& i) { return i.display == wanted; });
            ASSERT_NE(item, source.items.end()) << c.what;
            try {
                morvask::open_source_file(*item);
                ADD_FAILURE() << c.what << (follow ? " (following links)" : "") << ": opened";
            } catch (const morvask::PackFailure& failure) {
                EXPECT_EQ(failure.message(), morvask::Message::FileChanged) << c.what;
            }
        }
    }
}

// A folder held open is listed whole each time it is asked, not from where the last
// listing left its reading position.
TEST(ListedFiles, AnOpenFolderListedTwiceGivesEveryEntryBothTimes) {
    TempDir place;
    for (int i = 0; i < 300; ++i) write_file(place / "src" / ("file-" + std::to_string(i)), "x");
    std::string error;
    const auto root = morvask::host::ListedFolder::open_root(place / "src", error);
    ASSERT_TRUE(root) << error;
    bool changed = false;
    const auto opened = root->open(changed, error);
    ASSERT_TRUE(opened) << error;
    for (int listing = 0; listing < 2; ++listing) {
        const auto entries = opened->list(false, error);
        ASSERT_TRUE(entries) << error;
        EXPECT_EQ(entries->size(), 300u) << "listing " << listing;
    }
}

// A sub-folder swapped for a link to another folder after its parent was listed, before
// it is listed itself, is refused: what lies behind the link is never listed or packed.
TEST(ListedFiles, AFolderSwappedBeforeItIsListedIsRefused) {
    for (const bool follow : {false, true}) {
        TempDir place;
        const fs::path folder = place / "src";
        write_file(folder / "sub" / "secret", "listed");
        write_file(place / "outside" / "secret", "SECRET");
        // "a" is read before "sub"; its FIFO is skipped with a warning, which swaps "sub".
        fs::create_directories(folder / "a");
        ASSERT_EQ(::mkfifo((folder / "a" / "fifo").c_str(), 0600), 0);
        bool swapped = false;
        const auto swap = [&](const std::string&, morvask::Message, const std::string&) {
            if (swapped) return;
            swapped = true;
            fs::rename(folder / "sub", folder / "old");
            fs::create_directory_symlink(place / "outside", folder / "sub");
        };
        try {
            const morvask::PackSource source =
                morvask::PackSource::read(folder.string(), follow, morvask::PackOutput{}, {}, swap);
            ADD_FAILURE() << "read " << source.items.size() << " entries" << (follow ? " following links" : "");
        } catch (const morvask::PackFailure& failure) {
            EXPECT_EQ(failure.message(), morvask::Message::FileChanged);
            EXPECT_EQ(failure.path(), (folder / "sub").string());
        }
        EXPECT_TRUE(swapped);
    }
}

// A file listed empty that has data when it is packed (here one of /proc's, whose size
// is 0, reached by a followed link) is refused, not packed empty.
TEST(ListedFiles, AFileListedEmptyIsCheckedWhenPacked) {
    if (!fs::exists("/proc/cpuinfo")) GTEST_SKIP() << "no /proc here";
    for (const bool store : {false, true}) {
        TempDir place;
        write_file(place / "src" / "a", "data");
        fs::create_symlink("/proc/cpuinfo", place / "src" / "cpuinfo");
        const PackResult result = pack(place / "src", place / "out.vfs", true, store);
        EXPECT_EQ(result.status, 1) << result.diagnostics;
        EXPECT_NE(result.diagnostics.find("cpuinfo: file changed while being packed"), std::string::npos)
            << result.diagnostics;
        EXPECT_FALSE(fs::exists(place / "out.vfs"));
    }
}

// A file listed empty that has data by the time it is packed is refused as "file changed
// while being packed", as a file of any other size is, by -c (stored or compressed) and
// -u alike, and nothing is written. The data arrives once everything else was checked:
// for -c as the first file goes into the archive, for -u as the status line is made.
TEST(ListedFiles, AFileListedEmptyThatGainsDataIsRefused) {
    struct Case {
        const char* name;
        bool update;
        bool store;
    };
    for (const Case& c : {Case{"-c", false, false}, Case{"-c --store", false, true}, Case{"-u", true, false},
                          Case{"-u --store", true, true}}) {
        SCOPED_TRACE(c.name);
        TempDir place;
        const fs::path folder = place / "src";
        const fs::path archive = place / "out.vfs";
        if (c.update) {
            write_file(folder / "a", "first");
            ASSERT_EQ(pack(folder, archive).status, 0);
        }
        write_file(folder / "a", "listed");
        write_file(folder / "b", "");
        write_file(folder / "c", "after");
        const auto gain_data = [&] { write_file(folder / "b", "arrived late"); };
        const std::string before = c.update ? read_file(archive) : std::string();

        morvask::RunSummary summary;
        morvask::ProgressSettings progress;
        progress.summary = &summary;
        bool gained = false;
        CapturedOutput diagnostics;
        int status = 0;
        if (c.update) {
            progress.status_line = [&](std::uint64_t, std::uint64_t) {
                gain_data();
                gained = true;
                return std::unique_ptr<morvask::StatusLine>();
            };
            morvask::UpdateSettings settings;
            settings.archive = archive.string();
            settings.source_dir = folder.string();
            settings.store = c.store;
            settings.progress = progress;
            status = morvask::update_archive(settings, diagnostics.stream());
        } else {
            progress.stop_requested = [&] {
                if (!gained && summary.files() > 0) {
                    gain_data();
                    gained = true;
                }
                return false;
            };
            morvask::PackSettings settings;
            settings.source_dir = folder.string();
            settings.output = archive.string();
            settings.store = c.store;
            settings.progress = progress;
            status = morvask::pack_folder(settings, diagnostics.stream());
        }
        ASSERT_TRUE(gained);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(diagnostics.text(), "morvask: " + (folder / "b").string() + ": file changed while being packed\n");
        if (c.update) {
            EXPECT_TRUE(read_file(archive) == before) << "the archive was changed";
        } else {
            EXPECT_FALSE(fs::exists(archive));
        }
    }
}

// Followed links can make a small folder endless in breadth or depth: the readers'
// limits stop the reading as soon as an entry breaks one, and a real tree deeper than
// any path the host takes gives the depth refusal, not the host's error.
TEST(Limits, BrokenWhileTheFolderIsRead) {
    {
        TempDir place;
        // A folder whose file is stored as it is, reached three times: 3 * 0.75 GiB. The
        // file is sparse, and refused before a byte of it is read.
        fs::create_directories(place / "src" / "a");
        write_file(place / "src" / "a" / "big", "");
        fs::resize_file(place / "src" / "a" / "big", std::uint64_t{3} << 28);
        fs::create_directory_symlink("a", place / "src" / "b");
        fs::create_directory_symlink("a", place / "src" / "c");
        const PackResult result = pack(place / "src", place / "out.vfs", true, true);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.diagnostics.find("archive data reaches 2 GiB"), std::string::npos) << result.diagnostics;
        EXPECT_FALSE(fs::exists(place / "out.vfs"));
    }
    {
        TempDir place;
        fs::create_directory(place / "src");
        // 3,000 levels, made one folder at a time below the last: no path could name them.
        int fd = ::open((place / "src").c_str(), O_RDONLY | O_DIRECTORY);
        for (int level = 0; level < 3000 && fd >= 0; ++level) {
            ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0);
        ::close(fd);
        const PackResult result = pack(place / "src", place / "out.vfs");
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.diagnostics.find("nested more than 40 levels deep"), std::string::npos) << result.diagnostics;
        testing_support::remove_tree(place / "src");
    }
}

// Links that fan out a little are stopped by the bound on the entries read, with or
// without --allow-large: here d0 with two links to d1, d1 with two links to d2, which
// holds 40 files (291 entries in all, d2 reached 7 times), against a bound of 100 and one
// of 10,000.
TEST(Limits, EntriesReadAreBoundedWhateverTheSize) {
    TempDir place;
    for (int i = 0; i < 3; ++i) fs::create_directories(place / "src" / ("d" + std::to_string(i)));
    for (int i = 0; i < 2; ++i) {
        const fs::path d = place / "src" / ("d" + std::to_string(i));
        fs::create_directory_symlink("../d" + std::to_string(i + 1), d / "x");
        fs::create_directory_symlink("../d" + std::to_string(i + 1), d / "y");
    }
    for (int i = 0; i < 40; ++i) write_file(place / "src" / "d2" / ("f" + std::to_string(i)), "end");
    const std::string source = (place / "src").string();
    morvask::PackSource::Limits limits{4096, true, false, 100};
    try {
        morvask::PackSource::read(source, true, morvask::PackOutput{}, limits, [](auto&&...) {});
        ADD_FAILURE() << "the whole fan-out was read";
    } catch (const morvask::PackFailure& failure) {
        EXPECT_EQ(failure.message(), morvask::Message::TooManyEntries);
        EXPECT_EQ(failure.text(),
                  "more than 100 files and folders, more than morvask packs into one archive (links that fan out?)");
    }
    limits.max_entries = 10000;
    const morvask::PackSource whole =
        morvask::PackSource::read(source, true, morvask::PackOutput{}, limits, [](auto&&...) {});
    EXPECT_EQ(whole.items.size(), 291u);
}

// Folders d0 ... d{count - 1} in `place`, each but the last with two links to the next,
// and a file f in the last: the last is reached from d0 by 2^(count - 1) paths.
fs::path fan_out(const fs::path& place, int count) {
    for (int i = 0; i < count; ++i) fs::create_directories(place / ("d" + std::to_string(i)));
    for (int i = 0; i + 1 < count; ++i) {
        const fs::path d = place / ("d" + std::to_string(i));
        fs::create_directory_symlink("../d" + std::to_string(i + 1), d / "x");
        fs::create_directory_symlink("../d" + std::to_string(i + 1), d / "y");
    }
    write_file(place / ("d" + std::to_string(count - 1)) / "f", "end");
    return place / "d0";
}

// Links that fan out without a loop make a small folder list as if it were huge: 20
// folders hold 2^19 paths to the last. The reading stops at the first folder reached by
// more paths than the bound allows, naming the path that does, long before any other
// limit, and nothing is written. A folder reached as often as the bound allows is packed
// whole each time.
TEST(Limits, AFolderReachedByManyPathsIsRefused) {
    TempDir place;
    const fs::path src = fan_out(place / "fan", 20);
    const PackResult result = pack(src, place / "out.vfs", true);
    EXPECT_EQ(result.status, 1);
    // The 17th path to d19, in the order the folders are read.
    fs::path path = src;
    for (const char* name : {"x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "y", "x", "x",
                             "x", "x"}) {
        path /= name;
    }
    EXPECT_EQ(result.diagnostics, "morvask: " + path.string() +
                                      ": folder reached by more than 16 paths, more than morvask packs (links that "
                                      "fan out?)\n");
    EXPECT_FALSE(fs::exists(place / "out.vfs"));

    // d4 reached by 16 paths.
    const fs::path small = fan_out(place / "small", 5);
    const PackResult packed = pack(small, place / "small.vfs", true);
    EXPECT_EQ(packed.status, 0) << packed.diagnostics;
    const std::vector<std::string> files = archived_files(place / "small.vfs");
    EXPECT_EQ(std::count(files.begin(), files.end(), "x/x/x/x/f"), 1);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) { return f.size() == 9 && f.compare(7, 2, "/f") == 0; }),
              16);
}

// Where the file being written has a name of its own, an interrupt or termination
// removes it; a leftover of a killed run is never packed into the next archive.
TEST(Temporaries, RemovedOnSignalsAndNeverPacked) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        TempDir place;
        for (int i = 0; i < 40; ++i) write_file(place / "src" / ("f" + std::to_string(i)), testing_support::pattern(1 << 20, i));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            morvask::host::use_named_temporaries(true);
            pack(place / "src", place / "src" / "out.vfs", false, true);
            ::_exit(0);
        }
        // Waits for the file being written to appear, then interrupts the run. The wait is
        // bounded by time, not by a number of looks: under a sanitizer on a busy machine the
        // child can take seconds to get there.
        bool seen = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen && std::chrono::steady_clock::now() < give_up) {
            for (const auto& entry : fs::directory_iterator(place / "src")) {
                if (entry.path().filename().string().rfind("out.vfs.part-", 0) == 0) seen = true;
            }
            if (!seen) ::usleep(100);
        }
        ASSERT_TRUE(seen);
        ::kill(child, signal_number);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (const auto& entry : fs::directory_iterator(place / "src")) {
            EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos)
                << entry.path() << " left behind after signal " << signal_number;
        }
    }

    TempDir place;
    write_file(place / "src" / "a", "data");
    write_file(place / "src" / "out.vfs.part-Ab3xY9", "left by a killed run");
    write_file(place / "src" / "out.vfs.bak", "the user's own");
    const PackResult result = pack(place / "src", place / "src" / "out.vfs");
    EXPECT_EQ(result.status, 0) << result.diagnostics;
    EXPECT_NE(result.diagnostics.find("out.vfs.part-Ab3xY9: skipped: left by an interrupted run"), std::string::npos)
        << result.diagnostics;
    EXPECT_EQ(archived_files(place / "src" / "out.vfs"), (std::vector<std::string>{"a", "out.vfs.bak"}));
}

// The extraction reaches every path one directory at a time from where it started: a
// directory swapped for a link to somewhere else between its making and the files
// below it leads nowhere; one swapped after it was opened keeps receiving them.
TEST(OutputDisk, ADirectorySwappedForALinkLeadsNowhere) {
    TempDir place;
    fs::create_directories(place / "out");
    fs::create_directories(place / "victim");
    const fs::path here = fs::current_path();
    fs::current_path(place / "out");
    const auto disk = morvask::host::make_disk(nullptr);
    fs::current_path(here);

    ASSERT_EQ(disk->make_directory("d"), morvask::MakeDirectory::Created);
    fs::rename(place / "out" / "d", place / "out" / "d-made");
    fs::create_directory_symlink("../victim", place / "out" / "d");
    EXPECT_EQ(disk->create_file("d/b"), nullptr);
    EXPECT_EQ(disk->make_directory("d/e"), morvask::MakeDirectory::Failed);
    EXPECT_FALSE(disk->exists("d/b"));

    ASSERT_EQ(disk->make_directory("e"), morvask::MakeDirectory::Created);
    auto first = disk->create_file("e/a");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->close());
    fs::rename(place / "out" / "e", place / "out" / "e-made");
    fs::create_directory_symlink("../victim", place / "out" / "e");
    auto second = disk->create_file("e/b");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->append("x", 1) && second->close());
    EXPECT_EQ(read_file(place / "out" / "e-made" / "b"), "x");

    EXPECT_TRUE(list_tree(place / "victim").empty()) << "written outside: " << list_tree(place / "victim").size();
}

// Files written ahead on a second thread hold their descriptors until it closes them.
// However few descriptors the run may hold, every file and folder is made that was made
// before files were written ahead: the files in flight leave the rest of the run what it
// needed then, and a file that cannot be created for want of a descriptor is made the
// ordinary way once they are closed.
TEST(OutputDisk, FewDescriptorsStillMakeEveryFile) {
    TempDir place;
    fixture::ArchiveBuilder builder(4096);
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    // Twelve folders deep, each with files and then the next folder: every folder on the
    // way is held while what is below it is made.
    std::function<fixture::Record(int, const std::string&)> folder = [&](int depth, const std::string& path) {
        std::vector<fixture::Record> children;
        for (int i = 0; i < 30; ++i) {
            const std::string name = "f" + std::to_string(i);
            files.emplace_back(path + "/" + name,
                               testing_support::pattern(200 + 50 * static_cast<std::size_t>(i), 100 * depth + i));
            children.push_back(builder.add_file(name, files.back().second));
        }
        if (depth < 12) children.push_back(folder(depth + 1, path + "/d" + std::to_string(depth + 1)));
        return builder.add_directory("d" + std::to_string(depth), children);
    };
    builder.add_root(folder(0, "d0"));
    builder.write((place / "a.vfs").string());
    for (const int limit : {24, 40, 100}) {
        const fs::path out = place / ("out-" + std::to_string(limit));
        fs::create_directories(out);
        // The shell lowers its limit, then becomes the program.
        const int status = testing_support::run_program(
            "/bin/sh", {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" -x -j2 -C \"$1\" a.vfs",
                        MORVASK_PROGRAM, out.string()},
            place.path(), place / "stdout", place / "stderr");
        EXPECT_EQ(status, 0) << "ulimit -n " << limit << ": " << read_file(place / "stderr");
        for (const auto& [path, content] : files) EXPECT_EQ(read_file(out / path), content) << path;
    }
}

#endif  // !_WIN32

#ifdef _WIN32
// On Windows every directory on the way to an output path is opened as itself and held
// without sharing deletion while files are made below it: it cannot be renamed away or
// swapped for a link meanwhile, and a link or junction found on the way is refused.
TEST(OutputDisk, DirectoriesOnTheWayAreHeldAndLinksRefused) {
    namespace fs = std::filesystem;
    testing_support::TempDir place;
    fs::create_directories(place / "out");
    fs::create_directories(place / "victim");
    const fs::path here = fs::current_path();
    fs::current_path(place / "out");
    const auto disk = morvask::host::make_disk(nullptr);
    fs::current_path(here);
    ASSERT_NE(disk, nullptr);

    ASSERT_EQ(disk->make_directory("d"), morvask::MakeDirectory::Created);
    ASSERT_EQ(disk->make_directory("d/e"), morvask::MakeDirectory::Created);
    auto first = disk->create_file("d/e/a");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->append("x", 1) && first->close());
    std::error_code error;
    fs::rename(place / "out" / "d", place / "out" / "d-moved", error);
    if (!error) {
        // A host that lets a held directory be renamed anyway (wine): a link put in its
        // place must still lead nowhere.
        fs::create_directories(place / "victim" / "e");
        fs::create_directory_symlink(place / "victim", place / "out" / "d", error);
        if (!error) {
            EXPECT_EQ(disk->create_file("d/e/b"), nullptr);
            EXPECT_TRUE(fs::is_empty(place / "victim" / "e"));
        }
        fs::remove(place / "out" / "d");
        fs::rename(place / "out" / "d-moved", place / "out" / "d");
    }
    EXPECT_EQ(testing_support::read_file(place / "out" / "d" / "e" / "a"), "x");

    // A link where a directory was made, before anything below it was written.
    ASSERT_EQ(disk->make_directory("f"), morvask::MakeDirectory::Created);
    fs::remove(place / "out" / "f");
    fs::create_directory_symlink(place / "victim", place / "out" / "f", error);
    if (error) GTEST_SKIP() << "this host does not let the test make a directory link: " << error.message();
    EXPECT_EQ(disk->create_file("f/b"), nullptr);
    EXPECT_EQ(disk->make_directory("f/g"), morvask::MakeDirectory::Failed);
    EXPECT_FALSE(disk->exists("f/b"));
    EXPECT_TRUE(fs::is_empty(place / "victim" / "e"));
    EXPECT_EQ(std::distance(fs::directory_iterator(place / "victim"), fs::directory_iterator()), 1);
}
#endif  // _WIN32

}  // namespace

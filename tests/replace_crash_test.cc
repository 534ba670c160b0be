// Everything that changes an archive, run on a disk in memory that stops after its N-th
// step for every N (the last write torn or not), loses what was not flushed in several
// ways, and is then opened as the next run opens it: the archive holds exactly the old
// tree or exactly the new one (the new one whenever the run said it was done), and no
// journal or temporary is left beside it. -u (also with --sync), --delete and --rename change the archive
// in place under its journal; --compact and -c --force write a temporary and rename it
// over the archive, with unnamed temporaries (as on Linux) and named ones (as elsewhere,
// where the next writer removes what a killed run left).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive_access.h"
#include "fault_disk.h"
#include "file_content.h"
#include "pack/pack.h"
#include "pack/update.h"
#include "test_support.h"
#include "tree_walk.h"
#include "vfs_archive.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FaultDisk;
using testing_support::pattern;
using testing_support::TempDir;
using testing_support::write_file;

const std::string ARCHIVE = "a.vfs";

// path -> size and a digest of the content (short in failure messages), folders as "/".
using Tree = std::map<std::string, std::string>;

class TreeReader final : public vfs::TreeVisitor {
public:
    explicit TreeReader(const vfs::VfsArchive& archive) : archive_(archive) {}
    void enter_directory(const vfs::DirEntry&, const std::string& path) override {
        if (!path.empty()) tree[path] = "/";
    }
    void file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>&, const std::string& path) override {
        vfs::FileContent content(archive_, record);
        std::string bytes(static_cast<std::size_t>(content.size()), '\0');
        if (!bytes.empty()) content.read_at(0, &bytes[0], bytes.size());
        tree[path] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
    }
    Tree tree;

private:
    const vfs::VfsArchive& archive_;
};

// The tree the archive's bytes hold, as a reader reads it; "damaged" when it cannot.
Tree read_tree(const std::string& bytes) {
    try {
        const std::unique_ptr<vfs::VfsArchive> archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
        TreeReader reader(*archive);
        vfs::walk_tree(*archive, reader);
        return reader.tree;
    } catch (const std::exception& e) {
        return {{"damaged", e.what()}};
    }
}

void make_tree(const fs::path& root, const Tree& files) {
    for (const auto& [path, content] : files) {
        fs::create_directories((root / path).parent_path());
        write_file(root / path, content);
    }
}

// Diagnostics go nowhere: the tests look at the disk.
struct Sink {
    std::FILE* file = std::tmpfile();
    ~Sink() {
        if (file != nullptr) std::fclose(file);
    }
};

int pack_onto(FaultDisk& disk, const fs::path& source) {
    morvask::PackSettings settings;
    settings.output = ARCHIVE;
    settings.source_dir = source.string();
    settings.threads = 1;
    Sink sink;
    return morvask::pack_folder(settings, *morvask::make_pack_disk(disk), sink.file);
}

struct Mode {
    const char* name;
    std::function<int(FaultDisk&, const fs::path& place)> run;
    bool replaces;  // writes a temporary and renames it over the archive
};

std::vector<Mode> modes() {
    return {
        {"-u",
         [](FaultDisk& disk, const fs::path& place) {
             morvask::UpdateSettings settings;
             settings.archive = ARCHIVE;
             settings.source_dir = (place / "changes").string();
             settings.threads = 1;
             Sink sink;
             return morvask::update_archive(disk, settings, sink.file);
         },
         false},
        {"-u --sync",
         [](FaultDisk& disk, const fs::path& place) {
             morvask::UpdateSettings settings;
             settings.archive = ARCHIVE;
             settings.source_dir = (place / "changes").string();
             settings.threads = 1;
             settings.sync = true;  // maps/world.bin, gone from the folder, is deleted too
             Sink sink;
             return morvask::update_archive(disk, settings, sink.file);
         },
         false},
        {"--delete",
         [](FaultDisk& disk, const fs::path&) {
             Sink sink;
             return morvask::delete_entries(disk, ARCHIVE, {"maps/world.bin", "a.txt"}, sink.file);
         },
         false},
        {"--rename",
         [](FaultDisk& disk, const fs::path&) {
             Sink sink;
             return morvask::rename_entry(disk, ARCHIVE, "maps", "levels/maps", sink.file);
         },
         false},
        {"--compact",
         [](FaultDisk& disk, const fs::path&) {
             Sink sink;
             return morvask::compact_archive(disk, ARCHIVE, false, sink.file);
         },
         true},
        {"-c --force", [](FaultDisk& disk, const fs::path& place) { return pack_onto(disk, place / "changes"); },
         true},
    };
}

struct Loss {
    FaultDisk::Loss loss;
    bool tear;
    unsigned seeds;
};

// The archive's bytes after the next run has opened it to change it (putting back an
// unfinished change, removing a killed run's temporaries) and let go.
std::string as_the_next_run_finds_it(FaultDisk& disk) {
    const vfs::ExclusiveArchive opened = vfs::open_to_change(disk, ARCHIVE);
    EXPECT_EQ(opened.failure, vfs::AccessFailure::None);
    return disk.bytes(ARCHIVE);
}

class ReplaceCrash : public ::testing::Test {
protected:
    TempDir place;
    std::string original;  // the archive's bytes before each run

    void SetUp() override {
        const fs::path source = place / "source";
        make_tree(source, {{"a.txt", "hello\n"},
                           {"maps/world.bin", pattern(40000, 1)},
                           {"maps/deep/text.txt", std::string(9000, 't')},
                           {"z/stored.bin", pattern(5000, 2)}});
        make_tree(place / "changes", {{"a.txt", "changed\n"},
                                      {"maps/deep/text.txt", std::string(9000, 'u')},
                                      {"new/n.bin", pattern(12345, 3)}});
        FaultDisk disk;
        ASSERT_EQ(pack_onto(disk, source), 0);
        original = disk.bytes(ARCHIVE);
        // Holes in the tables: --compact then has something to do.
        FaultDisk edited(ARCHIVE, original);
        Sink sink;
        ASSERT_EQ(morvask::delete_entries(edited, ARCHIVE, {"z"}, sink.file), 0);
        original = edited.bytes(ARCHIVE);
    }
};

TEST_F(ReplaceCrash, EveryModeStoppedAtEveryStepGivesTheOldOrTheNewArchiveAndLeavesNothingBeside) {
    const Loss losses[] = {{FaultDisk::Loss::KeepAll, false, 1},
                           {FaultDisk::Loss::KeepAll, true, 1},
                           {FaultDisk::Loss::LoseAll, false, 1},
                           {FaultDisk::Loss::Random, true, 3}};
    const Tree old_tree = read_tree(original);
    ASSERT_EQ(old_tree.count("damaged"), 0u);
    for (const Mode& mode : modes()) {
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(std::string(mode.name) + (unnamed ? ", unnamed temporaries" : ", named temporaries"));
            FaultDisk clean(ARCHIVE, original);
            clean.unnamed = unnamed;
            ASSERT_EQ(mode.run(clean, place.path()), 0);
            const std::string new_bytes = clean.bytes(ARCHIVE);
            const Tree new_tree = read_tree(new_bytes);
            ASSERT_EQ(new_tree.count("damaged"), 0u);
            if (std::string(mode.name) != "--compact") {
                ASSERT_NE(new_tree, old_tree);
            }
            EXPECT_EQ(clean.all_names(), std::vector<std::string>{ARCHIVE});
            const long total = clean.steps;

            long leftovers_seen = 0;  // crashes that left a temporary for the next run
            long kills = 0, old_seen = 0, new_seen = 0;
            for (long n = 0; n <= total; ++n) {
                for (const Loss& loss : losses) {
                    for (unsigned seed = 0; seed < loss.seeds; ++seed) {
                        SCOPED_TRACE("stopped after step " + std::to_string(n) + " of " + std::to_string(total) +
                                     ", loss " + std::to_string(static_cast<int>(loss.loss)) + ", seed " +
                                     std::to_string(seed));
                        FaultDisk disk(ARCHIVE, original);
                        disk.unnamed = unnamed;
                        disk.budget = n;
                        disk.tear = loss.tear;
                        const int status = mode.run(disk, place.path());
                        FaultDisk after = disk.power_loss(loss.loss, seed * 7919u + static_cast<unsigned>(n));
                        for (const std::string& name : after.all_names()) {
                            if (vfs::is_temporary_name_of(ARCHIVE, name)) ++leftovers_seen;
                        }
                        const std::string bytes = as_the_next_run_finds_it(after);
                        const Tree tree = read_tree(bytes);
                        ++kills;
                        // --compact keeps the tree: its bytes tell the old file from the new.
                        ++((mode.replaces ? bytes == original : tree == old_tree) ? old_seen : new_seen);
                        if (status == 0) {
                            EXPECT_EQ(tree, new_tree) << "the run said it was done";
                        } else {
                            EXPECT_TRUE(tree == old_tree || tree == new_tree);
                        }
                        if (mode.replaces) {
                            EXPECT_TRUE(bytes == new_bytes || (status != 0 && bytes == original));
                        }
                        EXPECT_EQ(after.all_names(), std::vector<std::string>{ARCHIVE});
                    }
                }
            }
            // A run stopped with its temporary named leaves it, and the next run removes
            // it; with unnamed ones only the moment between naming it and the rename can.
            if (mode.replaces && !unnamed) {
                EXPECT_GT(leftovers_seen, 0);
            }
            EXPECT_GT(old_seen, 0);
            EXPECT_GT(new_seen, 0);
            std::printf("[ crash    ] %-11s %-8s %3ld steps, %4ld kills, %4ld old, %4ld new, %3ld left a temporary\n",
                        mode.name, unnamed ? "unnamed" : "named", total + 1, kills, old_seen, new_seen,
                        leftovers_seen);
        }
    }
}

// The next run removes only what provably is a killed run's temporary: not a file of
// another user, not a link, not one a live run holds, not a name of another form.
TEST(Leftovers, OnlyAbandonedTemporariesOfTheArchiveAreRemoved) {
    FaultDisk disk(ARCHIVE, "archive bytes");
    disk.put(ARCHIVE + ".part-abc123", "killed run's");
    disk.put(ARCHIVE + ".scratch-Zz0000", "killed run's scratch");
    disk.put(ARCHIVE + ".part-other1", "another user's", FaultDisk::Status::Kind::File, 1001);
    disk.put(ARCHIVE + ".part-link00", "", FaultDisk::Status::Kind::Link);
    disk.put(ARCHIVE + ".part-1234567", "seven letters: a name of the user's");
    disk.put(ARCHIVE + ".part-ab!123", "not letters or digits");
    disk.put("b.vfs.part-abc123", "another archive's");
    disk.unnamed = false;
    const std::unique_ptr<vfs::File> live = disk.create_temporary_beside(ARCHIVE);
    ASSERT_NE(live, nullptr);

    EXPECT_EQ(vfs::remove_leftovers(disk, ARCHIVE), 2u);
    const std::vector<std::string> expected = {ARCHIVE,
                                               ARCHIVE + ".part-1234567",
                                               ARCHIVE + ".part-aaaaa1",  // the live one
                                               ARCHIVE + ".part-ab!123",
                                               ARCHIVE + ".part-link00",
                                               ARCHIVE + ".part-other1",
                                               "b.vfs.part-abc123"};
    EXPECT_EQ(disk.all_names(), expected);
    // Durable: the folder was flushed.
    EXPECT_EQ(disk.power_loss(FaultDisk::Loss::LoseAll).all_names(), expected);
}

}  // namespace

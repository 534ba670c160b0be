// Changing archives in place: every operation on archives shaped like other packers'
// (shuffled blocks, tables without room) and with room, read back by this file's own
// reader, which also checks the structure; and every operation stopped after each of its
// writes and flushes, the power lost in several ways, recovered, and found holding exactly
// the old tree or exactly the new one.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_editor.h"
#include "archive_error.h"
#include "byte_source.h"
#include "fault_disk.h"
#include "resource_file.h"
#include "rollback_journal.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

using fixture::ArchiveBuilder;
using fixture::Placement;
using fixture::Record;
using testing_support::FaultDisk;
using testing_support::pattern;

const std::string ARCHIVE = "archive";
const std::string JOURNAL = "archive-journal";

// The archive on `disk` as a writer opens it, and its journal's place.
struct Handles {
    explicit Handles(FaultDisk& disk) : opened(open(disk)), place(disk.journal_beside(ARCHIVE)), file(*opened), folder(*place) {}
    static std::unique_ptr<vfs::File> open(FaultDisk& disk) {
        bool busy = false;
        std::unique_ptr<vfs::File> file = disk.open_exclusive(ARCHIVE, busy);
        EXPECT_NE(file, nullptr);
        return file;
    }
    std::unique_ptr<vfs::File> opened;
    std::unique_ptr<vfs::JournalFolder> place;
    vfs::File& file;
    vfs::JournalFolder& folder;
};

std::uint32_t le32(const std::string& a, std::uint64_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(a.at(at + i));
    return v;
}

// path -> type and a digest of the stored bytes (short in failure messages);
// directories as type 2 with no bytes.
using Tree = std::map<std::string, std::pair<std::uint32_t, std::string>>;
std::string digest(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
}

// Reads an archive's whole tree and checks what every reader relies on: header counts
// that fit the file exactly, every block of every entry inside block_count, links through
// records the block table has, no block used by two entries, records in byte order of
// their names. Fails the test (and returns what it could read) otherwise.
class Reader {
public:
    explicit Reader(const std::string& bytes) : a_(bytes) {}

    Tree read() {
        Tree tree;
        EXPECT_GE(a_.size(), 308u);
        if (a_.size() < 308) return tree;
        bs_ = le32(a_, 4);
        fat_ = le32(a_, 8);
        const std::uint32_t roots = le32(a_, 12);
        bc_ = le32(a_, 304);
        do_ = 308 + 8ull * fat_ + 88ull * roots;
        EXPECT_EQ(a_.size(), do_ + std::uint64_t{bs_} * bc_) << "file as long as its tables and blocks";
        if (a_.size() < do_) return tree;
        std::vector<std::string> records;
        for (std::uint32_t i = 0; i < roots; ++i) {
            const std::string r = a_.substr(308 + 8ull * fat_ + 88ull * i, 88);
            if (r[0] == '\0') break;
            records.push_back(r);
        }
        read_table(records, "", tree);
        return tree;
    }

private:
    std::string data(std::uint32_t first, std::uint32_t size) {
        std::string out;
        std::uint32_t block = first;
        const std::uint64_t count = (std::uint64_t{size} + bs_ - 1) / bs_;
        for (std::uint64_t k = 0; k < count; ++k) {
            EXPECT_TRUE(block >= 1 && block <= bc_) << "block " << block << " inside block_count " << bc_;
            if (block < 1 || block > bc_) return out;
            EXPECT_TRUE(used_.insert(block).second) << "block " << block << " used twice";
            out += a_.substr(do_ + std::uint64_t{bs_} * (block - 1), bs_);
            if (k + 1 < count) {
                EXPECT_LE(block, fat_) << "link through a missing record";
                if (block > fat_) return out;
                block = le32(a_, 308 + 8ull * (block - 1) + 4);
            }
        }
        out.resize(std::min<std::size_t>(out.size(), size));
        return out;
    }

    void read_table(const std::vector<std::string>& records, const std::string& path, Tree& tree) {
        std::string previous;
        for (const std::string& r : records) {
            const std::string name = r.substr(0, r.find('\0'));
            EXPECT_LT(previous, name) << "records in byte order in " << path;
            previous = name;
            const std::string child = path.empty() ? name : path + "/" + name;
            const std::uint32_t type = le32(r, 68);
            const std::string bytes = data(le32(r, 76), le32(r, 80));
            if (type == 2) {
                tree[child] = {2, {}};
                std::vector<std::string> children;
                for (std::size_t at = 0; at + 88 <= bytes.size(); at += 88) children.push_back(bytes.substr(at, 88));
                read_table(children, child, tree);
            } else {
                tree[child] = {type, digest(bytes)};
            }
        }
    }

    const std::string& a_;
    std::uint32_t bs_ = 0, fat_ = 0, bc_ = 0;
    std::uint64_t do_ = 0;
    std::set<std::uint32_t> used_;
};

Tree read_tree(const std::string& bytes) { return Reader(bytes).read(); }

// An archive as another packer might make it: blocks shuffled over the whole data area,
// a block table exactly as long as the data, a full root table. With `room`, spare block
// records and empty root records as well.
std::string foreign_archive(std::uint32_t block_size, bool room, std::size_t big = 3000) {
    ArchiveBuilder b(block_size);
    const Placement mixed = Placement::Shuffled(7);
    Record deep = b.add_directory("deep", {b.add_file("leaf.txt", "leaf", mixed)}, mixed);
    Record sub = b.add_directory("sub", {deep, b.add_file("s.bin", pattern(700, 3), mixed)}, mixed);
    Record maps = b.add_directory("maps", {sub, b.add_compressed("world.dat", pattern(big, 4), 1000, mixed),
                                           b.add_file("x.txt", "x marks", mixed)}, mixed);
    b.add_root(b.add_file("a.txt", pattern(1500, 1), mixed));
    b.add_root(maps);
    b.add_root(b.add_file("z.bin", pattern(big, 2), mixed));
    if (room) {
        b.set_fat_records(b.block_count() + 300);
        for (int i = 0; i < 8; ++i) b.add_root_raw(std::string(88, '\0'));
    }
    return b.bytes();
}

std::shared_ptr<vfs::EntryData> bytes_of(const std::string& s) {
    return std::make_shared<vfs::MemoryEntryData>(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// One change: what the editor is told, and the tree it should give.
struct Operation {
    const char* name;
    std::function<void(vfs::ArchiveEditor&)> edit;
    std::function<void(Tree&)> expect;
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {"replace_same_size", [](vfs::ArchiveEditor& e) { e.put_file("a.txt", 1, bytes_of(pattern(1500, 9))); },
         [](Tree& t) { t["a.txt"] = {1, digest(pattern(1500, 9))}; }},
        {"replace_smaller", [](vfs::ArchiveEditor& e) { e.put_file("maps\\x.txt", 1, bytes_of("y")); },
         [](Tree& t) { t["maps/x.txt"] = {1, digest("y")}; }},
        {"replace_bigger", [](vfs::ArchiveEditor& e) { e.put_file("z.bin", 1, bytes_of(pattern(9000, 5))); },
         [](Tree& t) { t["z.bin"] = {1, digest(pattern(9000, 5))}; }},
        {"replace_compressed", [](vfs::ArchiveEditor& e) { e.put_file("maps/world.dat", 9, bytes_of("chunks")); },
         [](Tree& t) { t["maps/world.dat"] = {9, digest("chunks")}; }},
        {"add_at_root", [](vfs::ArchiveEditor& e) { e.put_file("b.txt", 1, bytes_of(pattern(2000, 6))); },
         [](Tree& t) { t["b.txt"] = {1, digest(pattern(2000, 6))}; }},
        {"add_deep", [](vfs::ArchiveEditor& e) { e.put_file("maps/sub/deep/new/er/f.txt", 1, bytes_of("f")); },
         [](Tree& t) {
             t["maps/sub/deep/new"] = {2, {}};
             t["maps/sub/deep/new/er"] = {2, {}};
             t["maps/sub/deep/new/er/f.txt"] = {1, digest("f")};
         }},
        {"add_folders", [](vfs::ArchiveEditor& e) {
             e.make_directory("empty");
             e.make_directory("maps/also");
             for (int i = 0; i < 20; ++i) e.put_file("many/f" + std::to_string(i), 1, bytes_of(pattern(100, i)));
         },
         [](Tree& t) {
             t["empty"] = {2, {}};
             t["maps/also"] = {2, {}};
             t["many"] = {2, {}};
             for (int i = 0; i < 20; ++i) t["many/f" + std::to_string(i)] = {1, digest(pattern(100, i))};
         }},
        {"delete_file", [](vfs::ArchiveEditor& e) { e.remove("maps/x.txt"); }, [](Tree& t) { t.erase("maps/x.txt"); }},
        {"delete_folder", [](vfs::ArchiveEditor& e) { e.remove("maps/sub"); },
         [](Tree& t) {
             for (auto it = t.begin(); it != t.end();) it = it->first.rfind("maps/sub", 0) == 0 ? t.erase(it) : std::next(it);
         }},
        {"rename_file", [](vfs::ArchiveEditor& e) { e.rename("a.txt", "maps/sub/b.txt"); },
         [](Tree& t) {
             t["maps/sub/b.txt"] = t["a.txt"];
             t.erase("a.txt");
         }},
        {"move_folder", [](vfs::ArchiveEditor& e) { e.rename("maps/sub", "top/sub2"); },
         [](Tree& t) {
             Tree moved;
             for (auto it = t.begin(); it != t.end();) {
                 if (it->first.rfind("maps/sub", 0) == 0) {
                     moved["top/sub2" + it->first.substr(8)] = it->second;
                     it = t.erase(it);
                 } else {
                     ++it;
                 }
             }
             t.insert(moved.begin(), moved.end());
             t["top"] = {2, {}};
         }},
    };
    return list;
}

struct Shape {
    const char* name;
    std::string bytes;
};

std::vector<Shape> shapes() {
    return {{"no_room_512", foreign_archive(512, false)},
            {"no_room_64", foreign_archive(64, false, 30000)},  // tables grow under live blocks
            {"room_512", foreign_archive(512, true)}};
}

// Runs `op` on the disk; true when the commit completed.
bool run_operation(FaultDisk& disk, const Operation& op) {
    Handles handles(disk);
    vfs::File& file = handles.file;
    vfs::JournalFolder& folder = handles.folder;
    try {
        vfs::ArchiveEditor editor(file, folder);
        op.edit(editor);
        editor.commit();
        return true;
    } catch (const vfs::EditError&) {
        return false;
    }
}

TEST(ArchiveEditor, EveryOperationGivesTheNewTreeOnEveryShape) {
    for (const Shape& shape : shapes()) {
        for (const Operation& op : operations()) {
            SCOPED_TRACE(std::string(shape.name) + " " + op.name);
            Tree expected = read_tree(shape.bytes);
            op.expect(expected);
            FaultDisk disk(ARCHIVE, shape.bytes);
            ASSERT_TRUE(run_operation(disk, op));
            EXPECT_FALSE(disk.exists(JOURNAL));
            EXPECT_EQ(read_tree(disk.bytes(ARCHIVE)), expected);
        }
    }
}

// An editor over an archive on a disk that never crashes.
struct OpenEditor {
    explicit OpenEditor(const std::string& bytes) : disk(ARCHIVE, bytes), handles(disk), editor(handles.file, handles.folder) {}
    FaultDisk disk;
    Handles handles;
    vfs::ArchiveEditor editor;
};

TEST(ArchiveEditor, SameContentChangesNothing) {
    const std::string bytes = foreign_archive(512, false);
    OpenEditor open(bytes);
    FaultDisk& disk = open.disk;
    vfs::ArchiveEditor& editor = open.editor;
    EXPECT_TRUE(editor.find("maps/world.dat").has_value());
    std::string stored(1500, '\0');
    ASSERT_TRUE(editor.read_stored("a.txt", 0, reinterpret_cast<std::uint8_t*>(&stored[0]), stored.size()));
    EXPECT_EQ(stored, pattern(1500, 1));
    editor.make_directory("maps");
    EXPECT_FALSE(editor.has_changes());
    editor.commit();
    EXPECT_EQ(disk.steps, 0);
    EXPECT_EQ(disk.bytes(ARCHIVE), bytes);
}

// Data that throws once the commit has begun writing (exhausted memory, a caller's
// reader that fails its own way): the commit passes the failure on with the archive put
// back and no journal left beside it.
class ThrowingData final : public vfs::EntryData {
public:
    std::uint64_t size() const override { return 100000; }
    bool read(std::uint64_t, std::uint8_t*, std::size_t) override { throw std::bad_alloc(); }
};

TEST(ArchiveEditor, AnyFailureWhileWritingPutsTheArchiveBack) {
    const std::string bytes = foreign_archive(512, false);
    OpenEditor open(bytes);
    open.editor.remove("a.txt");  // something written before the data is read
    open.editor.put_file("new.bin", vfs::ENTRY_FILE, std::make_shared<ThrowingData>());
    EXPECT_THROW(open.editor.commit(), std::bad_alloc);
    EXPECT_EQ(open.disk.bytes(ARCHIVE), bytes);
    EXPECT_FALSE(open.disk.exists(JOURNAL));
}

TEST(ArchiveEditor, RefusalsLeaveTheArchiveAlone) {
    const std::string bytes = foreign_archive(512, false);
    OpenEditor open(bytes);
    FaultDisk& disk = open.disk;
    vfs::ArchiveEditor& editor = open.editor;
    const auto failure = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const vfs::EditError& e) {
            return e.failure();
        }
        return vfs::EditFailure::CannotRead;
    };
    EXPECT_EQ(failure([&] { editor.remove("nope"); }), vfs::EditFailure::NotFound);
    EXPECT_EQ(failure([&] { editor.rename("nope", "b"); }), vfs::EditFailure::NotFound);
    EXPECT_EQ(failure([&] { editor.rename("a.txt", "z.bin"); }), vfs::EditFailure::AlreadyExists);
    EXPECT_EQ(failure([&] { editor.rename("maps", "maps/sub/m"); }), vfs::EditFailure::IntoItself);
    EXPECT_EQ(failure([&] { editor.put_file("a.txt/x", 1, bytes_of("x")); }), vfs::EditFailure::NotADirectory);
    EXPECT_EQ(failure([&] { editor.put_file("maps", 1, bytes_of("x")); }), vfs::EditFailure::IsADirectory);
    EXPECT_EQ(failure([&] { editor.put_file(std::string(64, 'n'), 1, bytes_of("x")); }), vfs::EditFailure::BadName);
    EXPECT_EQ(failure([&] { editor.put_file("..", 1, bytes_of("x")); }), vfs::EditFailure::BadName);
    EXPECT_FALSE(editor.has_changes());
    EXPECT_EQ(disk.bytes(ARCHIVE), bytes);
}

// The heart of it: every operation, on every shape, stopped after each step, with each
// kind of loss; then recovered; then exactly the old tree or exactly the new one, with
// nothing left beside it.
TEST(ArchiveEditor, CrashAtEveryStepGivesTheOldOrTheNewTree) {
    struct Loss {
        FaultDisk::Loss loss;
        bool tear;
    };
    const Loss losses[] = {{FaultDisk::Loss::KeepAll, false}, {FaultDisk::Loss::KeepAll, true},
                           {FaultDisk::Loss::LoseAll, false}, {FaultDisk::Loss::Random, true}};
    for (const Shape& shape : shapes()) {
        const Tree old_tree = read_tree(shape.bytes);
        for (const Operation& op : operations()) {
            SCOPED_TRACE(std::string(shape.name) + " " + op.name);
            Tree new_tree = old_tree;
            op.expect(new_tree);
            FaultDisk clean(ARCHIVE, shape.bytes);
            ASSERT_TRUE(run_operation(clean, op));
            const long steps = clean.steps;
            int old_seen = 0, new_seen = 0;
            for (long n = 0; n < steps; ++n) {
                for (const Loss& loss : losses) {
                    for (unsigned seed = 0; seed < (loss.loss == FaultDisk::Loss::Random ? 2u : 1u); ++seed) {
                        SCOPED_TRACE("crash after step " + std::to_string(n) + " seed " + std::to_string(seed));
                        FaultDisk disk(ARCHIVE, shape.bytes);
                        disk.budget = n;
                        disk.tear = loss.tear;
                        // No stop leaves a change the run calls complete: only the last
                        // step, the folder's flush after the journal is removed, makes it so.
                        EXPECT_FALSE(run_operation(disk, op));
                        FaultDisk after = disk.power_loss(loss.loss, seed + static_cast<unsigned>(n));
                        Handles handles(after);
                        vfs::File& file = handles.file;
                        vfs::JournalFolder& folder = handles.folder;
                        const auto recovery = vfs::RollbackJournal::recover(file, folder);
                        EXPECT_NE(recovery, vfs::RollbackJournal::Recovery::Failed);
                        EXPECT_NE(recovery, vfs::RollbackJournal::Recovery::Damaged);
                        EXPECT_FALSE(after.exists(JOURNAL));
                        const Tree found = read_tree(after.bytes(ARCHIVE));
                        if (found == old_tree) {
                            ++old_seen;
                            EXPECT_EQ(after.bytes(ARCHIVE).size(), shape.bytes.size());
                        } else {
                            ++new_seen;
                            EXPECT_EQ(found, new_tree);
                        }
                    }
                }
            }
            EXPECT_GT(old_seen, 0);
            std::printf("[ crash    ] %-12s %-20s %3ld crash points, %4d old, %4d new\n", shape.name, op.name, steps,
                        old_seen, new_seen);
        }
    }
}

// A crash while a crash is being recovered is recovered by the next run.
TEST(ArchiveEditor, CrashDuringRecoveryIsRecoveredNextTime) {
    const std::string bytes = foreign_archive(64, false, 30000);
    const Operation& op = operations()[4];  // add_at_root: grows the tables
    const Tree old_tree = read_tree(bytes);
    FaultDisk clean(ARCHIVE, bytes);
    ASSERT_TRUE(run_operation(clean, op));
    for (long n = clean.steps / 2; n < clean.steps; ++n) {
        FaultDisk disk(ARCHIVE, bytes);
        disk.budget = n;
        run_operation(disk, op);
        FaultDisk once = disk.power_loss(FaultDisk::Loss::KeepAll);
        if (!once.exists(JOURNAL)) continue;
        for (long m = 0;; ++m) {
            FaultDisk again = once.power_loss(FaultDisk::Loss::KeepAll);
            again.budget = m;
            {
                Handles handles(again);
                vfs::File& file = handles.file;
                vfs::JournalFolder& folder = handles.folder;
                if (vfs::RollbackJournal::recover(file, folder) == vfs::RollbackJournal::Recovery::RolledBack) break;
            }
            FaultDisk last = again.power_loss(FaultDisk::Loss::Random, static_cast<unsigned>(m));
            Handles handles(last);
            vfs::File& file = handles.file;
            vfs::JournalFolder& folder = handles.folder;
            vfs::RollbackJournal::recover(file, folder);
            EXPECT_FALSE(last.exists(JOURNAL));
            EXPECT_EQ(read_tree(last.bytes(ARCHIVE)), old_tree) << "crash " << n << ", recovery crash " << m;
        }
    }
}

// A full disk or a failing write ends the change with the archive exactly as it was.
TEST(ArchiveEditor, FullDiskLeavesTheArchiveAsItWas) {
    for (const Shape& shape : shapes()) {
        for (const Operation& op : operations()) {
            SCOPED_TRACE(std::string(shape.name) + " " + op.name);
            FaultDisk clean(ARCHIVE, shape.bytes);
            ASSERT_TRUE(run_operation(clean, op));
            const std::uint64_t needed = std::max(clean.bytes(ARCHIVE).size(), shape.bytes.size());
            if (clean.bytes(ARCHIVE).size() <= shape.bytes.size()) continue;  // the archive does not grow
            for (std::uint64_t limit : {std::uint64_t{0}, shape.bytes.size(), needed - 1}) {
                FaultDisk disk(ARCHIVE, shape.bytes);
                disk.full_at = limit;
                EXPECT_FALSE(run_operation(disk, op));
                EXPECT_EQ(disk.bytes(ARCHIVE), shape.bytes);
                EXPECT_FALSE(disk.exists(JOURNAL));
            }
        }
    }
}

// Many changes in a row, each by a new editor as each run of the tool makes one.
TEST(ArchiveEditor, ManyChangesInARow) {
    std::string bytes = foreign_archive(512, false);
    Tree expected = read_tree(bytes);
    for (int round = 0; round < 60; ++round) {
        FaultDisk disk(ARCHIVE, bytes);
        Handles handles(disk);
        vfs::File& file = handles.file;
        vfs::JournalFolder& folder = handles.folder;
        vfs::ArchiveEditor editor(file, folder);
        const std::string name = "r/f" + std::to_string(round % 7);
        const std::string content = pattern(static_cast<std::size_t>(100 + 397 * (round % 11)), round);
        editor.put_file(name, 1, bytes_of(content));
        expected["r"] = {2, {}};
        expected[name] = {1, digest(content)};
        if (round % 5 == 4) {
            editor.remove("r/f" + std::to_string((round + 3) % 7));
            expected.erase("r/f" + std::to_string((round + 3) % 7));
        }
        editor.commit();
        bytes = disk.bytes(ARCHIVE);
        ASSERT_EQ(read_tree(bytes), expected) << "round " << round;
    }
    // Freed blocks are reused: the archive does not grow by every change's size.
    EXPECT_LT(bytes.size(), 200000u);

    // Compacted: the same tree, no unused block, each entry's blocks in reading order.
    FaultDisk disk(ARCHIVE, bytes);
    Handles handles(disk);
    vfs::File& file = handles.file;
    vfs::JournalFolder& folder = handles.folder;
    vfs::ArchiveEditor editor(file, folder);
    std::string compacted;
    editor.write_compacted([&](const std::uint8_t* data, std::size_t size) {
        compacted.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    EXPECT_EQ(read_tree(compacted), expected);
    EXPECT_LT(compacted.size(), bytes.size());
    const std::uint32_t block_count = le32(compacted, 304);
    EXPECT_EQ(le32(compacted, 8), block_count + 1024) << "spare block records";
    EXPECT_EQ(disk.steps, 0) << "the archive itself is not touched";
}

// What this library's readers get for `path`: "none", "dir", "damaged", or the digest of
// the file's stored bytes.
std::string what_readers_get(const std::string& bytes, const std::string& path) {
    try {
        const auto archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
        const std::optional<vfs::DirEntry> entry = archive->find_entry(path);
        if (!entry) return "none";
        if (entry->type == vfs::ENTRY_DIRECTORY) return "dir";
        vfs::ResourceFile file(*archive, *entry);
        std::string content(entry->size, '\0');
        content.resize(file.read(&content[0], content.size()));
        return digest(content);
    } catch (const vfs::DataError&) {
        return "damaged";
    }
}

// An archive readers mostly make sense of, but that the editor once read by other rules.
struct HostileCase {
    const char* name;
    std::function<std::string()> archive;
    std::map<std::string, std::string> given;  // what readers get before the change
    std::function<void(vfs::ArchiveEditor&)> edit;
    bool compact;                                // write_compacted instead of commit
    std::map<std::string, std::string> changed;  // what readers get after it, where it differs
    std::optional<vfs::EditFailure> refused;     // ...or the change is refused,
    std::string refused_path;                    // naming this entry
};

Record empty_record() { return Record{"", fixture::kTypeStored, 0, 0}; }

// d holds "a", an empty name (the end of the table for lookups) and then "q".
std::string table_with_empty_name() {
    ArchiveBuilder b(512);
    Record a = b.add_file("a", "aaa");
    Record q = b.add_file("q", "past the end");
    b.add_root(b.add_directory("d", {a, empty_record(), q}));
    b.add_root(b.add_file("top", pattern(700, 5)));
    return b.bytes();
}

// d holds "x" twice, then "y".
std::string name_held_twice() {
    ArchiveBuilder b(512);
    Record first = b.add_file("x", "first");
    Record second = b.add_file("x", "second");
    b.add_root(b.add_directory("d", {first, second, b.add_file("y", "y")}));
    return b.bytes();
}

// The file ends 100 bytes before the data of "cut" does.
std::string cut_archive() {
    ArchiveBuilder b(512);
    b.add_root(b.add_file("a", pattern(300, 1)));
    b.add_root(b.add_file("cut", pattern(1000, 2)));
    std::string bytes = b.bytes();
    bytes.resize(bytes.size() - 24 - 100);  // the last block's padding, then data
    return bytes;
}

// d1/d2/.../d40/f: f is the 41st name of its path, past what a lookup uses.
std::string nested_past_lookups() {
    ArchiveBuilder b(512);
    Record r = b.add_file("f", "deep");
    for (int i = 40; i >= 1; --i) r = b.add_directory("d" + std::to_string(i), {r});
    b.add_root(r);
    return b.bytes();
}

// "broken" has a chain that leaves the block table after its first block.
std::string broken_chain() {
    ArchiveBuilder b(512);
    b.add_root(b.add_file("a", pattern(300, 1)));
    const Record broken = b.add_file("broken", pattern(1200, 2));
    b.set_next(broken.first_block, 999);
    b.add_root(broken);
    return b.bytes();
}

// "odd" is a record of a type no reader knows.
std::string unknown_type() {
    ArchiveBuilder b(512);
    b.add_root(b.add_file("a", pattern(300, 1)));
    b.add_root(Record{"odd", 7, 0, 0});
    return b.bytes();
}

// "big" claims 2 GiB over the blocks of "a": more blocks than the archive holds.
std::string claims_two_gib() {
    ArchiveBuilder b(512);
    const Record a = b.add_file("a", pattern(300, 1));
    b.add_root(a);
    b.add_root(Record{"big", fixture::kTypeStored, a.first_block, 0x80000000u});
    return b.bytes();
}

// Blocks of 2 MiB: larger than any single piece the editor writes or holds.
std::string huge_blocks() {
    ArchiveBuilder b(2 << 20);
    Record a = b.add_file("a", pattern(300, 1));
    b.add_root(b.add_directory("d", {a}));
    return b.bytes();
}

std::string deep_path(int from, int to) {
    std::string path;
    for (int i = from; i <= to; ++i) path += "d" + std::to_string(i) + "/";
    return path;
}

const std::vector<HostileCase>& hostile_cases() {
    static const std::vector<HostileCase> list = {
        {"put_into_table_with_empty_name", table_with_empty_name,
         {{"d/a", digest("aaa")}, {"d/q", "none"}, {"top", digest(pattern(700, 5))}},
         [](vfs::ArchiveEditor& e) { e.put_file("d/zzz", 1, bytes_of("new")); }, false,
         {{"d/zzz", digest("new")}}, std::nullopt, {}},
        {"rename_into_table_with_empty_name", table_with_empty_name,
         {{"d/a", digest("aaa")}, {"d/q", "none"}, {"top", digest(pattern(700, 5))}},
         [](vfs::ArchiveEditor& e) { e.rename("top", "d/zz"); }, false,
         {{"top", "none"}, {"d/zz", digest(pattern(700, 5))}}, std::nullopt, {}},
        {"delete_name_held_twice", name_held_twice, {{"d/x", digest("first")}, {"d/y", digest("y")}},
         [](vfs::ArchiveEditor& e) { e.remove("d/x"); }, false, {{"d/x", "none"}}, std::nullopt, {}},
        // Every record of the name moves, so the second does not answer to the old path,
        // and the first still answers to the new one: within the table and out of it.
        {"rename_name_held_twice", name_held_twice, {{"d/x", digest("first")}, {"d/y", digest("y")}},
         [](vfs::ArchiveEditor& e) { e.rename("d/x", "d/w"); }, false,
         {{"d/x", "none"}, {"d/w", digest("first")}}, std::nullopt, {}},
        {"move_name_held_twice", name_held_twice, {{"d/x", digest("first")}, {"d/y", digest("y")}},
         [](vfs::ArchiveEditor& e) { e.rename("d/x", "top"); }, false,
         {{"d/x", "none"}, {"top", digest("first")}}, std::nullopt, {}},
        {"put_beside_cut_file", cut_archive, {{"a", digest(pattern(300, 1))}, {"cut", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.put_file("new", 1, bytes_of(pattern(2000, 3))); }, false, {},
         vfs::EditFailure::Damaged, "cut"},
        {"compact_cut_file", cut_archive, {{"a", digest(pattern(300, 1))}, {"cut", "damaged"}},
         [](vfs::ArchiveEditor&) {}, true, {}, vfs::EditFailure::Damaged, "cut"},
        {"delete_cut_file", cut_archive, {{"a", digest(pattern(300, 1))}, {"cut", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.remove("cut"); }, false, {{"cut", "none"}}, std::nullopt, {}},
        {"replace_cut_file", cut_archive, {{"a", digest(pattern(300, 1))}, {"cut", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.put_file("cut", 1, bytes_of("whole")); }, false, {{"cut", digest("whole")}},
         std::nullopt, {}},
        // A chain that leaves the block table makes its entry damaged, as a cut file does:
        // the change names it, and may remove or replace it.
        {"put_beside_broken_chain", broken_chain, {{"a", digest(pattern(300, 1))}, {"broken", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.put_file("new", 1, bytes_of("n")); }, false, {}, vfs::EditFailure::Damaged,
         "broken"},
        {"delete_broken_chain", broken_chain, {{"a", digest(pattern(300, 1))}, {"broken", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.remove("broken"); }, false, {{"broken", "none"}}, std::nullopt, {}},
        {"replace_broken_chain", broken_chain, {{"a", digest(pattern(300, 1))}, {"broken", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.put_file("broken", 1, bytes_of(pattern(1500, 4))); }, false,
         {{"broken", digest(pattern(1500, 4))}}, std::nullopt, {}},
        // An entry readers find damaged for its size is one like any other: named when
        // kept, and the change that removes it goes through.
        {"put_beside_two_gib_claim", claims_two_gib, {{"a", digest(pattern(300, 1))}, {"big", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.put_file("b", 1, bytes_of("b")); }, false, {}, vfs::EditFailure::Damaged,
         "big"},
        {"delete_two_gib_claim", claims_two_gib, {{"a", digest(pattern(300, 1))}, {"big", "damaged"}},
         [](vfs::ArchiveEditor& e) { e.remove("big"); }, false, {{"big", "none"}}, std::nullopt, {}},
        // The writer knows no such type: compacting names the record instead of failing
        // with an exception that is no EditError.
        {"compact_unknown_type", unknown_type, {{"a", digest(pattern(300, 1))}},
         [](vfs::ArchiveEditor&) {}, true, {}, vfs::EditFailure::Damaged, "odd"},
        {"put_beside_unknown_type", unknown_type, {{"a", digest(pattern(300, 1))}},
         [](vfs::ArchiveEditor& e) { e.put_file("b", 1, bytes_of("b")); }, false, {{"b", digest("b")}},
         std::nullopt, {}},
        // New data, a moved table and a grown directory over blocks larger than a write piece.
        {"put_over_huge_blocks", huge_blocks, {{"d/a", digest(pattern(300, 1))}},
         [](vfs::ArchiveEditor& e) {
             e.put_file("d/big", 1, bytes_of(pattern((2 << 20) + 7, 3)));
             e.put_file("d/small", 1, bytes_of("s"));
         },
         false, {{"d/big", digest(pattern((2 << 20) + 7, 3))}, {"d/small", digest("s")}}, std::nullopt, {}},
        {"lift_a_tree_nested_past_lookups", nested_past_lookups,
         {{deep_path(1, 40) + "f", "dir"}, {deep_path(1, 39) + "d40", "dir"}},
         [](vfs::ArchiveEditor& e) { e.rename("d1/d2", "x"); }, false, {}, vfs::EditFailure::Damaged,
         deep_path(1, 40) + "f"},
    };
    return list;
}

// Runs one case; a failed assertion ends this case only.
void check_hostile_case(const HostileCase& c) {
    const std::string bytes = c.archive();
    for (const auto& [path, view] : c.given) ASSERT_EQ(what_readers_get(bytes, path), view) << path;
    FaultDisk disk(ARCHIVE, bytes);
    std::string result;
    std::optional<vfs::EditError> error;
    try {
        Handles handles(disk);
        vfs::File& file = handles.file;
        vfs::JournalFolder& folder = handles.folder;
        vfs::ArchiveEditor editor(file, folder);
        c.edit(editor);
        if (c.compact) {
            editor.write_compacted([&](const std::uint8_t* data, std::size_t size) {
                result.append(reinterpret_cast<const char*>(data), size);
                return true;
            });
        } else {
            editor.commit();
            result = disk.bytes(ARCHIVE);
        }
    } catch (const vfs::EditError& e) {
        error = e;
    }
    if (c.refused) {
        ASSERT_TRUE(error.has_value()) << "the change went through";
        EXPECT_EQ(error->failure(), *c.refused);
        EXPECT_EQ(error->path(), c.refused_path);
        EXPECT_EQ(disk.bytes(ARCHIVE), bytes);
        EXPECT_FALSE(disk.exists(JOURNAL));
        return;
    }
    ASSERT_FALSE(error.has_value()) << "refused: " << static_cast<int>(error->failure()) << " " << error->path();
    for (const auto& [path, view] : c.given) {
        if (c.changed.count(path) == 0) {
            EXPECT_EQ(what_readers_get(result, path), view) << path;
        }
    }
    for (const auto& [path, view] : c.changed) EXPECT_EQ(what_readers_get(result, path), view) << path;
}

// A change never alters what readers get for an entry it does not name: damaged stays
// damaged, hidden stays hidden, or the change is refused and the archive left alone.
TEST(ArchiveEditor, ChangesAgreeWithReadersOnHostileArchives) {
    for (const HostileCase& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        check_hostile_case(c);
    }
}

}  // namespace

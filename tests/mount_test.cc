// The archive as a file system, driven in this process through ArchiveFileSystem's
// operations: the tree is the one extraction makes (the same archives extracted by the
// option form give the same paths and bytes, damaged and hostile ones included), reads
// at any offset give the file's bytes, damage fails only the reads that need it, and
// many threads reading at once get the right bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#if MORVASK_MOUNT_AVAILABLE
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_source.h"
#include "memory_disk.h"
#include "modes/extract_actions.h"
#include "modes/mount.h"
#include "pipeline/extraction_engine.h"
#include "report/failure.h"
#include "seed_archives.h"
#include "test_support.h"
#include "vfs_archive.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using fixture::ArchiveBuilder;
using fixture::kTypeCompressed;
using fixture::kTypeDirectory;
using fixture::kTypeStored;
using fixture::Record;
using morvask::ArchiveFileSystem;
using Inode = ArchiveFileSystem::Inode;

std::unique_ptr<vfs::VfsArchive> open_bytes(const std::string& bytes) {
    return vfs::open_archive(std::make_unique<vfs::MemorySource>(bytes));
}

// An archive and its file system, with the failures reported while the tree was built.
struct Mounted {
    explicit Mounted(const std::string& bytes)
        : archive(open_bytes(bytes)),
          file_system(*archive, [this](const std::string& path, std::exception_ptr failure) {
              failures.push_back(path + ": " + morvask::message_text(morvask::message_of(failure)));
          }) {}

    std::vector<std::string> failures;
    std::unique_ptr<vfs::VfsArchive> archive;
    ArchiveFileSystem file_system;
};

// The whole content of `inode` read in pieces of `piece` bytes, or "EIO" when any read
// (or the size) fails.
std::string read_all(ArchiveFileSystem& fs, Inode inode, std::size_t piece = 7000) {
    std::unique_ptr<ArchiveFileSystem::OpenFile> file;
    const int opened = fs.open(inode, O_RDONLY, file);
    if (opened != 0) return opened == EIO ? "EIO" : "open failed";
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
        std::size_t got = 0;
        if (fs.read(*file, bytes.size(), buffer.data(), piece, got) != 0) return "EIO";
        if (got == 0) break;
        bytes.append(buffer.data(), got);
    }
    return bytes;
}

// Every path below the root as MemoryDisk shows an extraction: directories as "/",
// files with their bytes (or "EIO"). Checks on the way that readdir, lookup and getattr
// agree.
std::map<std::string, std::string> tree_of(ArchiveFileSystem& fs, Inode directory = ArchiveFileSystem::ROOT_INODE,
                                           const std::string& prefix = std::string()) {
    std::map<std::string, std::string> tree;
    std::vector<std::pair<std::string, Inode>> entries;
    EXPECT_EQ(fs.readdir(directory, 0, [&](std::string_view name, Inode inode, bool, std::uint64_t) {
        entries.emplace_back(std::string(name), inode);
        return true;
    }), 0);
    for (const auto& [name, inode] : entries) {
        if (name == "." || name == "..") continue;
        ArchiveFileSystem::Attributes looked_up;
        EXPECT_EQ(fs.lookup(directory, name, looked_up), 0) << prefix + name;
        EXPECT_EQ(looked_up.inode, inode) << prefix + name;
        const std::string path = prefix + name;
        if (looked_up.directory) {
            tree[path] = "/";
            tree.merge(tree_of(fs, inode, path + "/"));
            continue;
        }
        const std::string content = read_all(fs, inode);
        ArchiveFileSystem::Attributes attributes;
        const int status = fs.getattr(inode, attributes);
        if (content != "EIO") {
            EXPECT_EQ(status, 0) << path;
            EXPECT_EQ(attributes.size, content.size()) << path;
        }
        tree[path] = content;
    }
    return tree;
}

class IgnoreFailures final : public morvask::FailureReport {
public:
    void report(const std::string&, morvask::Message, const std::string&) override {}
};

// What the option form's extraction (salvage: it goes on after a failure, and removes
// a file it could not complete) writes.
std::map<std::string, std::string> extracted(const std::string& bytes) {
    const auto archive = open_bytes(bytes);
    ts::MemoryDisk disk;
    morvask::ExtractActions actions(disk, {});
    IgnoreFailures failures;
    morvask::EngineSettings settings;
    settings.go_on_after_failure = true;
    settings.keep_partial = false;
    try {
        morvask::ExtractionEngine(*archive, actions, failures, settings).extract_archive();
    } catch (const morvask::ExtractionStopped&) {
    }
    return disk.entries;
}

std::string content(std::size_t size, unsigned seed) { return ts::content(size, seed); }

// A small tree of both kinds of file, several chunks and blocks each.
std::string sample_archive(std::map<std::string, std::string>& files) {
    ArchiveBuilder b(512);
    files = {{"readme.txt", "hello\n"},
             {"maps/world.bin", content(130000, 1)},
             {"maps/empty", ""},
             {"maps/deep/stored.bin", content(5000, 2)},
             {"zipped.bin", content(180000, 3)}};
    const Record deep = b.add_directory("deep", {b.add_file("stored.bin", files["maps/deep/stored.bin"])});
    b.add_root(b.add_file("readme.txt", files["readme.txt"]));
    b.add_root(b.add_directory("maps", {b.add_compressed("world.bin", files["maps/world.bin"], 20000),
                                        b.add_file("empty", ""), deep}));
    b.add_root(b.add_compressed("zipped.bin", files["zipped.bin"], 50000, fixture::Placement::Shuffled(7)));
    return b.bytes();
}

TEST(MountOperations, LookupGetattrReaddirAndOpenAnswerLikeAFileSystem) {
    std::map<std::string, std::string> files;
    Mounted m(sample_archive(files));
    ArchiveFileSystem& fs = m.file_system;
    EXPECT_TRUE(m.failures.empty());

    ArchiveFileSystem::Attributes root;
    ASSERT_EQ(fs.getattr(ArchiveFileSystem::ROOT_INODE, root), 0);
    EXPECT_TRUE(root.directory);
    EXPECT_EQ(root.links, 3u);  // ".", its own name, and maps/..

    ArchiveFileSystem::Attributes maps, world, again;
    ASSERT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "maps", maps), 0);
    EXPECT_TRUE(maps.directory);
    ASSERT_EQ(fs.lookup(maps.inode, "world.bin", world), 0);
    EXPECT_FALSE(world.directory);
    EXPECT_EQ(world.size, files["maps/world.bin"].size());  // inflated, not stored
    ASSERT_EQ(fs.lookup(maps.inode, "world.bin", again), 0);
    EXPECT_EQ(again.inode, world.inode);  // inodes stay

    ArchiveFileSystem::Attributes ignored;
    EXPECT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "Maps", ignored), ENOENT);  // names are exact
    EXPECT_EQ(fs.lookup(world.inode, "x", ignored), ENOTDIR);
    EXPECT_EQ(fs.lookup(9999, "x", ignored), ENOENT);
    EXPECT_EQ(fs.getattr(0, ignored), ENOENT);

    std::unique_ptr<ArchiveFileSystem::OpenFile> file;
    EXPECT_EQ(fs.open(maps.inode, O_RDONLY, file), EISDIR);
    for (const int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
        EXPECT_EQ(fs.open(world.inode, flags, file), EROFS) << flags;
    }
    EXPECT_EQ(fs.open(world.inode, O_RDONLY, file), 0);

    // readdir: ".", "..", then the archive's order, resumable from any position.
    std::vector<std::string> names;
    std::vector<std::uint64_t> next;
    fs.readdir(maps.inode, 0, [&](std::string_view name, Inode, bool, std::uint64_t after) {
        names.emplace_back(name);
        next.push_back(after);
        return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "world.bin", "empty", "deep"}));
    std::vector<std::string> rest;
    fs.readdir(maps.inode, next[2], [&](std::string_view name, Inode, bool, std::uint64_t) {
        rest.emplace_back(name);
        return rest.size() < 1;  // a buffer with room for one
    });
    EXPECT_EQ(rest, (std::vector<std::string>{"empty"}));
    EXPECT_EQ(fs.readdir(world.inode, 0, [](std::string_view, Inode, bool, std::uint64_t) { return true; }), ENOTDIR);
}

TEST(MountOperations, ReadsAtAnyOffsetGiveTheFilesBytes) {
    std::map<std::string, std::string> files;
    Mounted m(sample_archive(files));
    ArchiveFileSystem& fs = m.file_system;
    for (const std::string path : {"maps/world.bin", "zipped.bin", "maps/deep/stored.bin"}) {
        SCOPED_TRACE(path);
        const std::string& expected = files[path];
        ArchiveFileSystem::Attributes attributes;
        Inode directory = ArchiveFileSystem::ROOT_INODE;
        std::string rest = path;
        for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
            ASSERT_EQ(fs.lookup(directory, rest.substr(0, slash), attributes), 0);
            directory = attributes.inode;
        }
        ASSERT_EQ(fs.lookup(directory, rest, attributes), 0);
        std::unique_ptr<ArchiveFileSystem::OpenFile> file;
        ASSERT_EQ(fs.open(attributes.inode, O_RDONLY, file), 0);

        std::mt19937 random(5);
        std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
            {0, 1}, {19999, 2}, {49999, 2}, {511, 2}, {expected.size() - 1, 10}, {expected.size(), 10},
            {expected.size() + 100, 10}, {0, expected.size() + 5}};
        for (int i = 0; i < 200; ++i) {
            reads.emplace_back(random() % expected.size(), 1 + random() % 70000);
        }
        std::vector<char> buffer;
        for (const auto& [offset, count] : reads) {
            buffer.assign(count, '\0');
            std::size_t got = 99;
            ASSERT_EQ(fs.read(*file, offset, buffer.data(), count, got), 0) << offset;
            const std::string want = offset < expected.size() ? expected.substr(offset, count) : std::string();
            ASSERT_EQ(std::string(buffer.data(), got), want) << offset << " + " << count;
        }
    }
}

// Damage in one place of a file fails the reads that need it, and nothing else.
TEST(MountOperations, DamagedDataFailsOnlyTheReadsOfItsRange) {
    ArchiveBuilder b(512);
    const std::string stored = content(4 * 512, 4);
    const Record file = b.add_file("stored.bin", stored);
    b.add_root(file);
    b.add_root(b.add_file("other.txt", "fine"));
    // The chain leaves the block table after the second block.
    b.set_next(b.next(file.first_block), 0xFFFFFF);

    Mounted m(b.bytes());
    ArchiveFileSystem& fs = m.file_system;
    ArchiveFileSystem::Attributes attributes;
    ASSERT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "stored.bin", attributes), 0);
    EXPECT_EQ(attributes.size, stored.size());
    std::unique_ptr<ArchiveFileSystem::OpenFile> handle;
    ASSERT_EQ(fs.open(attributes.inode, O_RDONLY, handle), 0);
    char buffer[600];
    std::size_t got = 0;
    for (int round = 0; round < 2; ++round) {  // a failure leaves the file usable
        ASSERT_EQ(fs.read(*handle, 100, buffer, 600, got), 0);
        EXPECT_EQ(std::string(buffer, got), stored.substr(100, 600));
        // A read reaching the damage fails whole: a short answer would read as the end.
        ASSERT_EQ(fs.read(*handle, 1000, buffer, 24, got), 0);
        EXPECT_EQ(std::string(buffer, got), stored.substr(1000, 24));
        EXPECT_EQ(fs.read(*handle, 1000, buffer, 100, got), EIO);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(fs.read(*handle, 1024, buffer, 10, got), EIO);
        EXPECT_EQ(fs.read(*handle, 1600, buffer, 10, got), EIO);
    }
    ASSERT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "other.txt", attributes), 0);
    EXPECT_EQ(read_all(fs, attributes.inode), "fine");
}

// The offset of chunk `n` (from 0) of a compressed file whose blocks are laid out in
// order: its length field.
std::uint64_t chunk_at(const std::string& bytes, const ArchiveBuilder& b, const Record& file, int n) {
    std::uint64_t at = b.block_offset(file.first_block);
    for (int i = 0; i < n; ++i) {
        std::uint32_t length = 0;
        for (int k = 3; k >= 0; --k) length = length << 8 | static_cast<std::uint8_t>(bytes[at + k]);
        at += 4 + length;
    }
    return at;
}

// A compressed file with a damaged chunk has no length: the chunks around the damaged
// one read at their offsets (it counts as a full window), and the damaged one fails
// every read that touches it. A damaged last chunk counts as one byte; a chunk sequence
// that breaks off ends one byte past the chunks before the break.
TEST(MountOperations, DamageFailsEveryReadTouchingItAndTheOtherChunksStay) {
    const std::string text = content(130000, 6);  // chunks of 50000, 50000, 30000
    struct Case {
        std::string what;
        int chunk;             // the damaged one
        std::uint64_t size;    // what the file shows
        bool stream;           // its stream is damaged, or else its length field
    };
    for (const Case& c : {Case{"second chunk", 1, 130000, true}, Case{"last chunk", 2, 100001, true},
                          Case{"sequence broken", 2, 100001, false}}) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder b(512);
        const Record file = b.add_compressed("zipped.bin", text);
        b.add_root(file);
        std::string bytes = b.bytes();
        const std::uint64_t at = chunk_at(bytes, b, file, c.chunk);
        if (c.stream) {
            bytes[at + 4 + 100] ^= 0x55;
        } else {
            bytes[at + 3] = 0x7F;  // a length past the entry's data
        }

        Mounted m(bytes);
        ArchiveFileSystem& fs = m.file_system;
        ArchiveFileSystem::Attributes attributes;
        ASSERT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "zipped.bin", attributes), 0);
        EXPECT_EQ(attributes.size, c.size);
        std::unique_ptr<ArchiveFileSystem::OpenFile> handle;
        ASSERT_EQ(fs.open(attributes.inode, O_RDONLY, handle), 0);
        std::vector<char> buffer(70000);
        std::size_t got = 0;
        ASSERT_EQ(fs.read(*handle, 5, buffer.data(), 100, got), 0);
        EXPECT_EQ(std::string(buffer.data(), got), text.substr(5, 100));
        const std::uint64_t start = 50000u * static_cast<unsigned>(c.chunk);
        ASSERT_EQ(fs.read(*handle, start - 10, buffer.data(), 10, got), 0);
        EXPECT_EQ(std::string(buffer.data(), got), text.substr(start - 10, 10));
        EXPECT_EQ(fs.read(*handle, start - 10, buffer.data(), 30000, got), EIO);  // good bytes first
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(fs.read(*handle, start, buffer.data(), 1, got), EIO);
        if (c.size > start + 1) {  // the chunk after the damaged one, at its own offset
            EXPECT_EQ(fs.read(*handle, 99990, buffer.data(), 70000, got), EIO);
            ASSERT_EQ(fs.read(*handle, 100000, buffer.data(), 70000, got), 0);
            EXPECT_EQ(std::string(buffer.data(), got), text.substr(100000));
        }
        EXPECT_EQ(read_all(fs, attributes.inode), "EIO");
    }
}

// Hostile trees: the file system holds exactly what extraction makes of them.
TEST(MountOperations, TreeIsTheOneExtractionMakes) {
    struct Case {
        std::string what;
        std::string bytes;
    };
    std::vector<Case> cases;
    {
        std::map<std::string, std::string> files;
        cases.push_back({"sample", sample_archive(files)});
    }
    {
        ArchiveBuilder b(88);  // a holds a: refused one level down, not an endless tree
        b.set_block(1, fixture::record_bytes({"a", kTypeDirectory, 1, 88}));
        b.add_root({"a", kTypeDirectory, 1, 88});
        cases.push_back({"directory holding itself", b.bytes()});
    }
    {
        ArchiveBuilder b(88);  // a holds b, which holds a
        b.set_block(1, fixture::record_bytes({"b", kTypeDirectory, 2, 88}));
        b.set_block(2, fixture::record_bytes({"c", kTypeDirectory, 1, 88}));
        b.add_root({"a", kTypeDirectory, 1, 88});
        cases.push_back({"loop of two", b.bytes()});
    }
    {
        ArchiveBuilder b(88);  // many names for one directory: bounded by the file's length
        b.set_block(1, fixture::record_bytes({"f", kTypeStored, 0, 0}));
        for (int i = 1; i <= 8; ++i) b.add_root({"d" + std::to_string(i), kTypeDirectory, 1, 88});
        cases.push_back({"fan-out", b.bytes()});
    }
    {
        ArchiveBuilder b(512);  // names that are not plain names, a name twice, a bad type
        b.add_root(b.add_file("x", "first"));
        b.add_root(b.add_file("x", "second"));
        b.add_root(b.add_file("..", "up"));
        b.add_root(b.add_file("a\\b", "sep"));
        b.add_root(b.add_directory("d", {b.add_file(".", "dot"), b.add_file("ok", "ok")}));
        Record odd = b.add_file("odd", "odd");
        odd.type = 5;
        b.add_root(odd);
        cases.push_back({"names", b.bytes()});
    }
    for (const auto& seed : fuzz_seeds::seed_archives()) cases.push_back({seed.name, seed.bytes});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mounted m(c.bytes);
        EXPECT_EQ(tree_of(m.file_system), extracted(c.bytes));
    }
}

// Damaged archives: every file extraction writes whole is in the file system with the
// same bytes; a file extraction gives up on is there too, and reading it fails.
TEST(MountOperations, DamagedArchivesGiveWhatExtractionGivesAndFailTheRest) {
    std::size_t mutations = 0;
    for (const auto& seed : fuzz_seeds::seed_archives()) {
        for (std::size_t at = 0; at + 4 <= seed.bytes.size(); at += 4) {
            for (const std::uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
                std::string bytes = seed.bytes;
                for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
                if (bytes == seed.bytes) continue;
                SCOPED_TRACE(seed.name + " field at " + std::to_string(at) + " = " + std::to_string(value));
                std::unique_ptr<Mounted> m;
                try {
                    m = std::make_unique<Mounted>(bytes);
                } catch (const vfs::OpenError&) {
                    continue;  // no archive at all: nothing to mount
                }
                ++mutations;
                const auto mounted = tree_of(m->file_system);
                const auto written = extracted(bytes);
                for (const auto& [path, data] : written) {
                    const auto found = mounted.find(path);
                    ASSERT_NE(found, mounted.end()) << path;
                    EXPECT_EQ(found->second, data) << path;
                }
                for (const auto& [path, data] : mounted) {
                    if (written.count(path) == 0) {
                        EXPECT_EQ(data, "EIO") << path;
                    }
                }
            }
        }
    }
    EXPECT_GT(mutations, 100u);
}

TEST(MountOperations, ManyThreadsReadingAtOnceGetTheRightBytes) {
    std::map<std::string, std::string> files;
    Mounted m(sample_archive(files));
    ArchiveFileSystem& fs = m.file_system;
    ArchiveFileSystem::Attributes zipped, maps, world;
    ASSERT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "zipped.bin", zipped), 0);
    ASSERT_EQ(fs.lookup(ArchiveFileSystem::ROOT_INODE, "maps", maps), 0);
    ASSERT_EQ(fs.lookup(maps.inode, "world.bin", world), 0);
    std::unique_ptr<ArchiveFileSystem::OpenFile> shared;
    ASSERT_EQ(fs.open(zipped.inode, O_RDONLY, shared), 0);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            // Half the threads share one open file, the others open their own.
            const bool own = t % 2 == 1;
            const Inode inode = own ? world.inode : zipped.inode;
            const std::string& expected = own ? files["maps/world.bin"] : files["zipped.bin"];
            std::unique_ptr<ArchiveFileSystem::OpenFile> mine;
            if (own && fs.open(inode, O_RDONLY, mine) != 0) ++wrong;
            ArchiveFileSystem::OpenFile& file = own ? *mine : *shared;
            std::vector<char> buffer(70000);
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t offset = random() % expected.size();
                const std::size_t count = 1 + random() % buffer.size();
                std::size_t got = 0;
                if (fs.read(file, offset, buffer.data(), count, got) != 0 ||
                    std::string(buffer.data(), got) != expected.substr(offset, count)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// The program, mounting for real: where the host has the mount service and lets this
// user use it. Nothing may stay mounted or running after a test, whatever fails.

// The option form's answer to an archive that cannot be opened: nothing mounted.
TEST(MountProgram, MissingArchiveIsReportedAndNothingIsMounted) {
    ts::TempDir folder;
    fs::create_directory(folder / "mnt");
    const ts::ProgramResult result = ts::run_morvask({"--mount", "missing.vfs", "mnt"}, folder.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    if (MORVASK_MOUNT_AVAILABLE) {  // the host's reason follows, in its own words
        EXPECT_EQ(result.errors.rfind("morvask: missing.vfs: cannot open: ", 0), 0u) << result.errors;
    } else {
        EXPECT_EQ(result.errors, "morvask: mounting is not available on this system\n");
    }
    EXPECT_TRUE(fs::is_empty(folder / "mnt"));
}

#if MORVASK_MOUNT_AVAILABLE

// Whether `folder` (an absolute path) is a mount point now.
bool is_mounted(const fs::path& folder) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == folder.string()) return true;
    }
    return false;
}

// Processes whose command line names `folder`: the servers of a mount on it.
std::vector<pid_t> servers_of(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("--mount") != std::string::npos && command.find(folder.string()) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

bool wait_until(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A folder to mount on. Whatever happens to the test, leaving it unmounts the folder
// and ends its servers; a watchdog does the same if the test runs for more than a
// minute, so that reads stuck on a broken server fail instead of hanging.
class MountPoint {
public:
    explicit MountPoint(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directory(folder_);
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) clean_up();
        });
    }
    ~MountPoint() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watchdog_.join();
        clean_up();
    }
    const fs::path& path() const { return folder_; }

private:
    void clean_up() {
        if (is_mounted(folder_)) std::system(("fusermount3 -u -z '" + folder_.string() + "' 2>/dev/null").c_str());
        for (const pid_t pid : servers_of(folder_)) ::kill(pid, SIGKILL);
    }

    fs::path folder_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watchdog_;
};

// Why this host cannot mount, or "" when it can.
std::string mount_unusable() {
    const int device = ::open("/dev/fuse", O_RDWR);
    if (device < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(device);
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
    return std::string();
}

// A tree of stored and compressed files of all sizes, packed; the tree stays on disk to
// compare with.
struct PackedTree {
    PackedTree() {
        const fs::path source = folder / "tree";
        fs::create_directories(source / "maps" / "deep");
        fs::create_directories(source / "empty dir");
        ts::write_file(source / "readme.txt", "hello mount\n");
        ts::write_file(source / "maps" / "world.bin", ts::content(6 << 20, 1));
        ts::write_file(source / "maps" / "empty", "");
        for (int i = 0; i < 40; ++i) {
            ts::write_file(source / "maps" / "deep" / ("f" + std::to_string(i)), ts::content(i * 3001, i));
        }
        fixture::PackOptions options;
        options.mode = fixture::PackOptions::Mode::Mixed;
        options.block_size = 4096;
        fixture::pack_tree(source, folder / "a.vfs", options);
    }
    ts::TempDir folder;
    fs::path tree() const { return folder.path() / "tree"; }
    fs::path archive() const { return folder.path() / "a.vfs"; }
};

void expect_same_tree(const fs::path& mounted, const fs::path& source) {
    ASSERT_EQ(ts::list_tree(mounted), ts::list_tree(source));
    for (const auto& item : fs::recursive_directory_iterator(source)) {
        if (!item.is_regular_file()) continue;
        const fs::path there = mounted / fs::relative(item.path(), source);
        EXPECT_EQ(fs::file_size(there), fs::file_size(item.path())) << there;
        EXPECT_EQ(ts::read_file(there), ts::read_file(item.path())) << there;
    }
}

TEST(MountProgram, MountedTreeReadsAsTheSourceAndUnmountsCleanly) {
    const std::string unusable = mount_unusable();
    if (!unusable.empty()) GTEST_SKIP() << "cannot mount here: " << unusable;
    PackedTree packed;
    MountPoint mount(packed.folder / "mnt");

    // Background: the program returns once the folder is mounted.
    const ts::ProgramResult result = ts::run_morvask({"--mount", packed.archive().string(), "mnt"}, packed.folder.path());
    if (result.status != 0 && result.errors.find("cannot mount") != std::string::npos) {
        GTEST_SKIP() << "this user may not mount: " << result.errors;
    }
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    ASSERT_TRUE(is_mounted(mount.path()));
    // The same line again would stack a second mount on the first: refused, and the
    // first serves on.
    const ts::ProgramResult again = ts::run_morvask({"--mount", packed.archive().string(), "mnt"}, packed.folder.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.errors, "morvask: " + packed.archive().string() +
                                ": mnt: is a mount point already: unmount it first (fusermount3 -u)\n");

    expect_same_tree(mount.path(), packed.tree());

    // Random reads of the large compressed file, several readers at once.
    const std::string world = ts::read_file(packed.tree() / "maps" / "world.bin");
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            const int fd = ::open((mount.path() / "maps" / "world.bin").c_str(), O_RDONLY);
            std::mt19937 random(t);
            std::vector<char> buffer(100000);
            for (int i = 0; i < 200; ++i) {
                const std::size_t offset = random() % world.size();
                const std::size_t count = 1 + random() % buffer.size();
                const ssize_t got = ::pread(fd, buffer.data(), count, static_cast<off_t>(offset));
                if (got < 0 || std::string(buffer.data(), static_cast<std::size_t>(got)) != world.substr(offset, count)) {
                    ++wrong;
                }
            }
            ::close(fd);
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);

    // Read-only, whatever is tried.
    EXPECT_EQ(::open((mount.path() / "new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open((mount.path() / "readme.txt").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir((mount.path() / "d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);

    EXPECT_EQ(std::system(("fusermount3 -u '" + mount.path().string() + "'").c_str()), 0);
    EXPECT_FALSE(is_mounted(mount.path()));
    EXPECT_TRUE(wait_until([&] { return servers_of(mount.path()).empty(); }, 10)) << "the server is still running";
}

TEST(MountProgram, ForegroundServesUntilInterruptedThenUnmounts) {
    const std::string unusable = mount_unusable();
    if (!unusable.empty()) GTEST_SKIP() << "cannot mount here: " << unusable;
    PackedTree packed;
    MountPoint mount(packed.folder / "mnt");

    // What the server says goes to a file, shown when the test fails.
    const fs::path said = packed.folder / "server-errors";
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int errors = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 1);
        ::dup2(errors >= 0 ? errors : null, 2);
        // A shell that starts the tests in the background has them ignore SIGINT, and
        // an ignored signal stays ignored across exec; the server must hear this one.
        ::signal(SIGINT, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(MORVASK_PROGRAM, MORVASK_PROGRAM, "--mount", "--foreground", packed.archive().c_str(),
                mount.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    const auto ended = [&] { return ::waitpid(server, &status, WNOHANG) == server; };
    if (!wait_until([&] { return is_mounted(mount.path()) || ended(); }, 20) || !is_mounted(mount.path())) {
        ::kill(server, SIGKILL);
        ::waitpid(server, &status, 0);
        GTEST_SKIP() << "this user may not mount (the server ended or did not mount)";
    }
    EXPECT_EQ(ts::read_file(mount.path() / "readme.txt"), "hello mount\n");
    EXPECT_FALSE(ended()) << "the server ended before it was interrupted";

    ::kill(server, SIGINT);
    EXPECT_TRUE(wait_until(ended, 20)) << "the server did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)))
        << "; the server said: " << ts::read_file(said);
    EXPECT_FALSE(is_mounted(mount.path()));
}

// A damaged file read through the mount as programs read it, in a loop to the end or
// by copying: reading fails with EIO where the damage is, whatever sizes the kernel's
// cache and read-ahead ask for, and never ends as a shorter file. The chunk after the
// damaged one reads at its offset, and a sound file beside it reads whole.
TEST(MountProgram, ReadingADamagedFileFailsWithEIOAndNeverEndsShort) {
    const std::string unusable = mount_unusable();
    if (!unusable.empty()) GTEST_SKIP() << "cannot mount here: " << unusable;
    ts::TempDir folder;
    const std::string damaged_text = content(400000, 8);  // chunks of 50000
    const std::string good_text = content(300000, 9);
    ArchiveBuilder b(4096);
    const Record damaged = b.add_compressed("damaged.bin", damaged_text);
    b.add_root(damaged);
    b.add_root(b.add_compressed("good.bin", good_text));
    std::string bytes = b.bytes();
    bytes[chunk_at(bytes, b, damaged, 2) + 4 + 100] ^= 0x55;  // content 100000 to 150000
    ts::write_file(folder / "a.vfs", bytes);
    MountPoint mount(folder / "mnt");
    const ts::ProgramResult result = ts::run_morvask({"--mount", "a.vfs", "mnt"}, folder.path());
    if (result.status != 0 && result.errors.find("cannot mount") != std::string::npos) {
        GTEST_SKIP() << "this user may not mount: " << result.errors;
    }
    ASSERT_EQ(result.status, 0) << result.errors;
    ASSERT_TRUE(is_mounted(mount.path()));
    const fs::path path = mount.path() / "damaged.bin";

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string read_back;
    std::vector<char> buffer(64 << 10);
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) read_back.append(buffer.data(), static_cast<std::size_t>(got));
    const int error = got < 0 ? errno : 0;
    EXPECT_EQ(error, EIO) << "the loop ended after " << read_back.size() << " bytes";
    EXPECT_LE(read_back.size(), 100000u);
    EXPECT_EQ(read_back, damaged_text.substr(0, read_back.size()));
    got = ::pread(fd, buffer.data(), 50000, 150000);
    ASSERT_EQ(got, 50000) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer.data(), 50000), damaged_text.substr(150000, 50000));
    ::close(fd);

    std::error_code copy_error;
    fs::copy_file(path, folder / "copy.bin", copy_error);
    EXPECT_EQ(copy_error, std::errc::io_error) << copy_error.message();

    EXPECT_EQ(ts::read_file(mount.path() / "good.bin"), good_text);
    EXPECT_EQ(std::system(("fusermount3 -u '" + mount.path().string() + "'").c_str()), 0);
}

#else

TEST(MountProgram, MountedTreeReadsAsTheSourceAndUnmountsCleanly) {
    GTEST_SKIP() << "this build cannot mount (libfuse 3 was not found, or the host is not Linux)";
}

#endif

}  // namespace

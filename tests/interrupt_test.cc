// Interrupting a run with a real signal: -x stops where it is, removes the file it was
// writing (unless --keep-partial), clears its status line and ends with 128 + the
// signal's number; so do -c, which leaves no temporary and no half-made archive, and -u,
// which leaves the archive exactly as it was (its commit rolled back by the run itself) or
// exactly as asked.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/run.h"
#include "host/host.h"
#include "report/console.h"
#include "test_support.h"
#include "vfs_fixture.h"

namespace {

namespace fs = std::filesystem;
using fixture::ArchiveBuilder;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The host's disk, whose file `paused` stops after its first write: it tells the test
// through `ready` that the run is under way, then waits for the signal the test sends
// (at most a minute, so that a signal that never comes fails the test instead of
// hanging it) and goes on.
class PausingDisk final : public morvask::OutputDisk {
public:
    PausingDisk(std::unique_ptr<morvask::OutputDisk> disk, std::string paused, int ready)
        : disk_(std::move(disk)), paused_(std::move(paused)), ready_(ready) {}

    morvask::MakeDirectory make_directory(const std::string& path) override { return disk_->make_directory(path); }
    std::unique_ptr<vfs::File> create_file(const std::string& path) override {
        return pausing(path, disk_->create_file(path));
    }
    std::unique_ptr<vfs::File> create_new_file(const std::string& path, bool& taken) override {
        return pausing(path, disk_->create_new_file(path, taken));
    }
    bool writes_on_any_thread() const override { return disk_->writes_on_any_thread(); }
    bool exists(const std::string& path) override { return disk_->exists(path); }
    void remove_file(const std::string& path) override { disk_->remove_file(path); }

private:
    std::unique_ptr<vfs::File> pausing(const std::string& path, std::unique_ptr<vfs::File> file) {
        if (!file || path != paused_) return file;
        return std::make_unique<PausingFile>(std::move(file), ready_);
    }

    class PausingFile final : public vfs::StreamFile {
    public:
        PausingFile(std::unique_ptr<vfs::File> file, int ready) : file_(std::move(file)), ready_(ready) {}
        bool close() override { return file_->close(); }

    protected:
        bool take(const void* data, std::size_t size) override {
            const bool written = file_->append(data, size);
            if (!paused_) {
                paused_ = true;
                const char byte = 'w';
                if (::write(ready_, &byte, 1) != 1) std::_Exit(90);
                for (int wait = 0; wait < 60000 && morvask::host::interrupt_received_signal() == 0; ++wait) {
                    ::usleep(1000);
                }
            }
            return written;
        }
        bool cut(std::uint64_t size) override { return file_->truncate(size); }

    private:
        std::unique_ptr<vfs::File> file_;
        int ready_;
        bool paused_ = false;
    };

    std::unique_ptr<morvask::OutputDisk> disk_;
    std::string paused_;
    int ready_;
};

// What the forked run left: how it ended and what it printed on standard error.
struct Ending {
    int wait_status = 0;
    std::string errors;
};

// Runs `args` in a child process in `folder`, standard error taken for a terminal, and
// sends it `signal_number` once the file `paused` has received its first bytes.
Ending interrupt_extraction(const std::vector<std::string>& args, const fs::path& folder, const std::string& paused,
                            unsigned jobs, int signal_number) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    const fs::path errors_path = folder / "errors.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::setenv("TERM", "xterm", 1);
        if (::chdir((folder / "out").c_str()) != 0) std::_Exit(91);
        std::FILE* out_stream = std::fopen((folder / "output.txt").c_str(), "wb");
        std::FILE* errors_stream = std::fopen(errors_path.c_str(), "wb");
        if (!out_stream || !errors_stream) std::_Exit(92);
        morvask::Console out(out_stream, false);
        morvask::Console errors(errors_stream, true);
        const int ready_end = ready[1];
        morvask::Environment env{out, errors, jobs, [&](const vfs::ByteSource& archive) {
                                     return std::make_unique<PausingDisk>(morvask::host::make_disk(&archive), paused,
                                                                          ready_end);
                                 }};
        std::vector<const char*> argv{"morvask"};
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        const int status = morvask::run(static_cast<int>(argv.size()), argv.data(), env);
        std::fflush(errors_stream);
        std::_Exit(status);
    }
    ::close(ready[1]);
    Ending ending;
    if (child < 0) {
        ::close(ready[0]);
        ADD_FAILURE() << "cannot start a process";
        return ending;
    }
    char byte = 0;
    const bool under_way = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, under_way ? signal_number : SIGKILL);
    ::waitpid(child, &ending.wait_status, 0);
    ending.errors = read_file(errors_path);
    return ending;
}

TEST(Interrupt, ExtractionStopsRemovesTheFileBeingWrittenAndEndsWith128PlusTheSignal) {
    struct Case {
        int signal_number;
        unsigned jobs;
        bool keep_partial;
    };
    const std::string big = testing_support::content(6 * fixture::kMaxChunkOutput, 3);
    for (const Case c : {Case{SIGINT, 1, false}, Case{SIGTERM, 1, false}, Case{SIGINT, 4, false},
                         Case{SIGTERM, 4, true}}) {
        SCOPED_TRACE("signal " + std::to_string(c.signal_number) + ", " + std::to_string(c.jobs) + " jobs" +
                     (c.keep_partial ? ", --keep-partial" : ""));
        TempDir place;
        ArchiveBuilder b(512);
        b.add_root(b.add_file("a", "first"));
        b.add_root(b.add_compressed("big", big));
        b.add_root(b.add_file("z", "after"));
        b.write((place / "a.vfs").string());
        fs::create_directory(place / "out");

        std::vector<std::string> args{"-x", (place / "a.vfs").string()};
        if (c.keep_partial) args.insert(args.begin(), "--keep-partial");
        const Ending ending = interrupt_extraction(args, place.path(), "big", c.jobs, c.signal_number);

        ASSERT_TRUE(WIFEXITED(ending.wait_status)) << "ended by signal " << WTERMSIG(ending.wait_status);
        EXPECT_EQ(WEXITSTATUS(ending.wait_status), 128 + c.signal_number);
        EXPECT_EQ(read_file(place / "out" / "a"), "first");
        EXPECT_FALSE(fs::exists(place / "out" / "z")) << "the run went on after the signal";
        if (c.keep_partial) {
            const std::string kept = read_file(place / "out" / "big");
            EXPECT_LT(kept.size(), big.size());
            EXPECT_EQ(kept, big.substr(0, kept.size()));
        } else {
            EXPECT_FALSE(fs::exists(place / "out" / "big")) << "the half-written file is left";
        }
        // The status line was drawn, then removed; nothing is reported as a failure.
        const std::string clear = "\r\x1b[K";
        ASSERT_GE(ending.errors.size(), clear.size()) << ending.errors;
        EXPECT_EQ(ending.errors.substr(ending.errors.size() - clear.size()), clear);
        EXPECT_EQ(ending.errors.find("morvask:"), std::string::npos) << ending.errors;
    }
}

// Small stored files are written and closed on a second thread while the next ones are
// created. A signal while one of them is being written there ends the run with every
// file it leaves whole: those already handed over are finished, nothing after them is
// begun, and nothing is left half-written.
TEST(Interrupt, FilesWrittenAheadAreLeftWholeOrNotAtAll) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signal_number));
        TempDir place;
        ArchiveBuilder b(512);
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < 200; ++i) {
            files.emplace_back("s" + std::to_string(i),
                               testing_support::content(100 + 37 * static_cast<std::size_t>(i), i));
            b.add_root(b.add_file(files.back().first, files.back().second));
        }
        b.write((place / "a.vfs").string());
        fs::create_directory(place / "out");

        const Ending ending =
            interrupt_extraction({"-x", (place / "a.vfs").string()}, place.path(), "s3", 4, signal_number);

        ASSERT_TRUE(WIFEXITED(ending.wait_status)) << "ended by signal " << WTERMSIG(ending.wait_status);
        EXPECT_EQ(WEXITSTATUS(ending.wait_status), 128 + signal_number);
        EXPECT_EQ(read_file(place / "out" / "s0"), files[0].second);
        std::size_t left = 0;
        for (const auto& [name, content] : files) {
            if (!fs::exists(place / "out" / name)) continue;
            ++left;
            EXPECT_EQ(read_file(place / "out" / name), content) << name << " is not whole";
        }
        EXPECT_LT(left, files.size()) << "the run went on to the end after the signal";
        EXPECT_EQ(testing_support::list_tree(place / "out").size(), left) << "something else was left";
        EXPECT_EQ(ending.errors.find("morvask:"), std::string::npos) << ending.errors;
    }
}

// Runs the program's -c or -u in-process in a child, with temporaries named and standard
// error (written to `errors_path`) taken for a terminal, waits (a bounded number of
// looks) until `under_way` says the change is being written, and sends `signal_number`.
Ending interrupt_change(const std::vector<std::string>& args, const fs::path& errors_path,
                        const std::function<bool()>& under_way, int signal_number) {
    const pid_t child = ::fork();
    if (child == 0) {
        morvask::host::use_named_temporaries(true);
        ::setenv("TERM", "xterm", 1);
        std::FILE* errors_stream = std::fopen(errors_path.c_str(), "wb");
        if (!errors_stream) std::_Exit(92);
        morvask::Console out(stdout, false);
        morvask::Console errors(errors_stream, true);
        morvask::Environment env{out, errors, 1, [](const vfs::ByteSource& archive) {
                                     return morvask::host::make_disk(&archive);
                                 }};
        std::vector<const char*> argv{"morvask"};
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        const int status = morvask::run(static_cast<int>(argv.size()), argv.data(), env);
        std::fflush(errors_stream);
        std::_Exit(status);
    }
    Ending ending;
    if (child < 0) {
        ADD_FAILURE() << "cannot start a process";
        return ending;
    }
    for (int look = 0; look < 200000 && !under_way(); ++look) ::usleep(50);
    ::kill(child, signal_number);
    ::waitpid(child, &ending.wait_status, 0);
    ending.errors = read_file(errors_path);
    return ending;
}

// How a run of -c or -u ends on a signal, whether it stopped the run or came once the
// archive was complete: exit status 128 + the signal's number, no message, and the status
// line, if it was drawn, removed.
void expect_interrupted(const Ending& ending, int signal_number) {
    ASSERT_TRUE(WIFEXITED(ending.wait_status)) << "ended by signal " << WTERMSIG(ending.wait_status);
    EXPECT_EQ(WEXITSTATUS(ending.wait_status), 128 + signal_number);
    EXPECT_EQ(ending.errors.find("morvask:"), std::string::npos) << ending.errors;
    const std::string clear = "\r\x1b[K";
    if (!ending.errors.empty()) {
        ASSERT_GE(ending.errors.size(), clear.size()) << ending.errors;
        EXPECT_EQ(ending.errors.substr(ending.errors.size() - clear.size()), clear) << "the status line is left";
    }
}

// The files of `place` that are neither the source folders nor those named in `expected`.
std::string left_over(const fs::path& place, const std::vector<std::string>& expected) {
    std::string left;
    for (const std::string& path : testing_support::list_tree(place)) {
        const bool source = path.rfind("src", 0) == 0 || path.rfind("old", 0) == 0 || path.rfind("new", 0) == 0;
        if (!source && std::find(expected.begin(), expected.end(), path) == expected.end()) left += path + " ";
    }
    return left;
}

// -c stops at the next piece, compressed or stored (a stored file's copy too), and leaves
// no temporary; an archive is there only if the signal came once it was whole.
TEST(Interrupt, PackingStopsWith128PlusTheSignalAndLeavesNothingHalfMade) {
    struct Case {
        int signal_number;
        bool store;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE("signal " + std::to_string(c.signal_number) + (c.store ? ", --store" : ""));
        TempDir place;
        fs::create_directory(place / "src");
        for (int i = 0; i < 24; ++i) {
            write_file(place / "src" / ("f" + std::to_string(i)), testing_support::pattern(1 << 20, i));
        }
        const auto temporary_made = [&place] {
            std::error_code error;
            for (fs::directory_iterator it(place.path(), error), end; !error && it != end; it.increment(error)) {
                if (it->path().filename().string().rfind("out.vfs.part-", 0) == 0) return true;
            }
            return false;
        };
        std::vector<std::string> args{"-c", "-C", (place / "src").string(), (place / "out.vfs").string()};
        if (c.store) args.insert(args.begin() + 1, "--store");
        const Ending ending = interrupt_change(args, place / "errors.txt", temporary_made, c.signal_number);
        expect_interrupted(ending, c.signal_number);
        EXPECT_EQ(left_over(place.path(), {"out.vfs", "errors.txt"}), "") << "a temporary is left";
        if (fs::exists(place / "out.vfs")) {
            // The signal came too late to stop it: the archive is whole.
            const testing_support::ProgramResult listed = testing_support::run_morvask({"-l", "out.vfs"}, place.path());
            EXPECT_EQ(listed.status, 0) << listed.errors;
            EXPECT_EQ(std::count(listed.output.begin(), listed.output.end(), '\n'), 24) << listed.output;
        }
    }
}

// -u stops at the next piece; once its commit has begun, the commit rolls the archive
// back before the run ends: no journal is left for the next run to find.
TEST(Interrupt, AnUpdateStopsWith128PlusTheSignalAndRollsBackItself) {
    struct Case {
        int signal_number;
        bool store;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE("signal " + std::to_string(c.signal_number) + (c.store ? ", --store" : ""));
        TempDir place;
        fs::create_directory(place / "old");
        fs::create_directory(place / "new");
        write_file(place / "old" / "keep", "kept");
        testing_support::ProgramResult packed =
            testing_support::run_morvask({"-c", "-C", "old", "a.vfs"}, place.path());
        ASSERT_EQ(packed.status, 0) << packed.errors;
        const std::string archive_before = read_file(place / "a.vfs");
        const std::string before = testing_support::run_morvask({"-l", "a.vfs"}, place.path()).output;
        for (int i = 0; i < 24; ++i) {
            write_file(place / "new" / ("f" + std::to_string(i)), testing_support::pattern(1 << 20, i));
        }
        // The new data goes beyond the archive's end before the change is committed.
        const std::uintmax_t size_before = fs::file_size(place / "a.vfs");
        const auto growing = [&place, size_before] {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(place / "a.vfs", error);
            return !error && size > size_before;
        };
        std::vector<std::string> args{"-u", "-C", (place / "new").string(), (place / "a.vfs").string()};
        if (c.store) args.insert(args.begin() + 1, "--store");
        const Ending ending = interrupt_change(args, place / "errors.txt", growing, c.signal_number);
        expect_interrupted(ending, c.signal_number);
        EXPECT_EQ(left_over(place.path(), {"a.vfs", "errors.txt"}), "") << "a journal or a temporary is left";
        const testing_support::ProgramResult after = testing_support::run_morvask({"-l", "a.vfs"}, place.path());
        EXPECT_EQ(after.status, 0) << after.errors;
        if (after.output.find("f23") == std::string::npos) {
            EXPECT_EQ(read_file(place / "a.vfs"), archive_before) << "an interrupted update is rolled back";
        } else {
            // The signal came once the change was committed: it is whole.
            EXPECT_EQ(std::count(after.output.begin(), after.output.end(), '\n'), 25) << after.output;
        }
    }
}

}  // namespace

#endif  // !_WIN32

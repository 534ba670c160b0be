/*
 * Implements the shared test helpers: reproducible byte generators, temporary folders that delete
 * themselves, whole-file reads and writes, a sorted tree listing, and three ways to run the tool.
 * run_morvask launches the built program as a separate process, its two streams redirected into
 * files of a private TempDir. run_in_process calls morvask::run directly, with Consoles over
 * CapturedOutput streams and a disk factory that wraps the caller's disk in a BorrowedDisk.
 * extract_here drives the ExtractionEngine alone on the host disk and learns the outcome only from
 * the exception that stops it.
 */
#include "test_support.h"

#include "modes/extract_actions.h"
#include "pipeline/extraction_engine.h"
#include "report/failure.h"
#include "host/host.h"
#include "cli/run.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "run_program.h"

namespace testing_support {

// The rule under the title is 79 dashes, the same width that progress pads each line to before its
// carriage return.
const std::string BANNER_TEXT =
    " - BRACKENHOLLOW VFS EXTRACTOR v1.0 -                     by morvask developers\n" +
    std::string(79, '-') + "\n";

// One space, the name, then spaces up to column 79, then '\r' so the next line overwrites it:
// "entry" gives " entry", 73 spaces and "\r", 80 bytes in all.
std::string progress(const std::string& name) { return " " + name + std::string(78 - name.size(), ' ') + "\r"; }

// The leading newline ends the progress line, which stops at '\r' without one, so the message
// starts on a fresh line.
std::string failed(const std::string& message) { return "\n" + message + "\n"; }

// A linear congruential sequence started from the seed; each byte is the top 8 bits of the state
// after one step, the high bits varying more than the low ones. The same seed always gives the
// same bytes.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The first 37 bytes of every 111 (where (i/37)%3 is 0) are one letter that changes every 500
// bytes: i 0..36 is 'a', 37..110 random, 111..147 'a' again, and from 500 on 'b'. The state steps
// on every byte, so each random byte depends only on its position and the seed.
std::string content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>((i / 37) % 3 == 0 ? 'a' + (i / 500) % 26 : x >> 24);
    }
    return bytes;
}

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // A name already taken makes create_directory return false and another random name is tried;
    // other filesystem errors throw from create_directory itself.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("morvask-test-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes exactly as stored; an empty file gives "".
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    // trunc replaces whatever the file held. A file that could not be opened leaves out failed, so
    // the single check after write covers both opening and writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {
void list_below(const fs::path& folder, const std::string& prefix, std::vector<std::string>& entries) {
    for (const FolderEntry& entry : read_folder(folder)) {
        if (!entry.is_directory) {
            entries.push_back(prefix + entry.name);
            continue;
        }
        entries.push_back(prefix + entry.name + "/");
        // The child folder's path is built through native_name from the entry name, while the
        // listed string keeps the name as read.
        list_below(folder / native_name(entry.name), prefix + entry.name + "/", entries);
    }
}
}  // namespace

std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> entries;
    list_below(root, "", entries);
    // Sorting afterwards makes the result independent of the order read_folder returns entries in.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// folder_ is declared before stream_, so the folder exists before the file is opened in it; on
// destruction the body closes stream_ before folder_ is removed.
CapturedOutput::CapturedOutput() : stream_(std::fopen((folder_ / "output").string().c_str(), "w+b")) {
    if (stream_ == nullptr) throw std::runtime_error("cannot capture the output");
}

CapturedOutput::~CapturedOutput() { std::fclose(stream_); }

std::string CapturedOutput::text() {
    // Flushing pushes what stdio still buffers into the file, since it is read back through a
    // separate ifstream.
    std::fflush(stream_);
    return read_file(folder_ / "output");
}

ProgramResult run_morvask(const std::vector<std::string>& args, const fs::path& cwd) {
    // A private folder per run, removed with the captured files on return, after both have been
    // read.
    TempDir capture;
    const fs::path out = capture / "stdout";
    const fs::path err = capture / "stderr";
    ProgramResult result;
    result.status = run_program(MORVASK_PROGRAM, args, cwd, out, err);
    result.output = read_file(out);
    result.errors = read_file(err);
    return result;
}

namespace {

// Hands the run a disk the test owns.
class BorrowedDisk final : public morvask::OutputDisk {
public:
    // run's disk factory returns an owning pointer; handing it this forwarding wrapper leaves the
    // test's own disk alive and inspectable after the run ends.
    explicit BorrowedDisk(morvask::OutputDisk& disk) : disk_(disk) {}
    morvask::MakeDirectory make_directory(const std::string& path) override { return disk_.make_directory(path); }
    std::unique_ptr<vfs::File> create_file(const std::string& path) override {
        return disk_.create_file(path);
    }
    std::unique_ptr<vfs::File> create_new_file(const std::string& path, bool& taken) override {
        return disk_.create_new_file(path, taken);
    }
    bool writes_on_any_thread() const override { return disk_.writes_on_any_thread(); }
    bool exists(const std::string& path) override { return disk_.exists(path); }
    void remove_file(const std::string& path) override { disk_.remove_file(path); }

private:
    morvask::OutputDisk& disk_;
};

}  // namespace

namespace {
// Drops every report: extract_here learns the failure from ExtractionStopped instead.
class Unreported final : public morvask::FailureReport {
public:
    void report(const std::string&, morvask::Message, const std::string&) override {}
};
}  // namespace

std::string extract_here(const vfs::VfsArchive& archive, unsigned threads) {
    const auto disk = morvask::host::make_disk(&archive.source());
    morvask::ExtractActions actions(*disk, {});
    Unreported unreported;
    // No selection is passed (nullptr), so the whole archive is extracted, with the host's name
    // check.
    morvask::ExtractionEngine engine(archive, actions, unreported, {threads, false, true, nullptr, morvask::host::host_accepts_name});
    try {
        engine.extract_archive();
    } catch (const morvask::ExtractionStopped& stopped) {
        return morvask::message_text(morvask::message_of(stopped.failure()));
    }
    return std::string();
}

ProgramResult run_in_process(const std::vector<std::string>& args, morvask::OutputDisk& disk, unsigned jobs) {
    CapturedOutput out;
    CapturedOutput errors;
    ProgramResult result;
    {
        morvask::Console out_console(out.stream(), false);
        morvask::Console errors_console(errors.stream(), false);
        morvask::Environment environment{out_console, errors_console, jobs,
                                         [&disk](const vfs::ByteSource&) { return std::make_unique<BorrowedDisk>(disk); }};
        std::vector<const char*> argv{"morvask"};
        // The pointers stay valid because args outlives the call to run.
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        result.status = morvask::run(static_cast<int>(argv.size()), argv.data(), environment);
    }
    result.output = out.text();
    result.errors = errors.text();
    return result;
}

}  // namespace testing_support

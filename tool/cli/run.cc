#include "cli/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string_view>
#include <string>

#include "pipeline/directory_walk.h"
#include "pipeline/selection.h"
#include "modes/diff.h"
#include "modes/extract_actions.h"
#include "pipeline/extraction_engine.h"
#include "report/escape.h"
#include "report/failure.h"
#include "host/host.h"
#include "host/stream_kind.h"
#include "pipeline/inflate_pool.h"
#include "modes/list_actions.h"
#include "modes/mount.h"
#include "modes/mount_service.h"
#include "pack/pack.h"
#include "pack/pack_progress.h"
#include "pack/update.h"
#include "report/status_line.h"
#include "report/summary.h"
#include "modes/stdout_actions.h"
#include "modes/test_actions.h"
#include "vfs_archive.h"

namespace morvask {

const char* const BANNER =
    " - BRACKENHOLLOW VFS EXTRACTOR v1.0 -                     by morvask developers\n"
    "-------------------------------------------------------------------------------\n";

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_USAGE = 2;

// The engine's workers for `jobs` inflating threads: the thread that writes the output
// inflates chunks too whenever it would otherwise wait, so it counts as one of them.
// With one job, one thread does everything.
unsigned workers_for(unsigned jobs) { return jobs > 1 ? std::min(jobs, InflatePool::MAX_WORKERS) - 1 : 0; }

// The one-argument form reports only the failure that ends it, from run itself.
class NoReport final : public FailureReport {
public:
    void report(const std::string&, Message, const std::string&) override {}
};

// The one-argument form's report of the failure that ended the run.
void print_classic_failure(Console& out, const std::exception_ptr& failure) {
    Message message = Message::OutOfMemory;
    std::string detail;
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& e) {
        message = e.message();
        detail = e.detail();
    } catch (const vfs::DataError& e) {
        message = data_message(e.failure());
        detail = data_detail(e);
    } catch (...) {
        message = message_of(failure);
    }
    const std::string text = message_text(message);
    if (classic_layout(message) == Layout::Plain) {
        out.print(text + "\n");
    } else {
        out.print((detail.empty() ? std::string() : "\n" + detail) + "\n" + text + "\n");
    }
}

int run_classic(const Options& options, Environment& env) {
    Console& out = env.out;
    out.print(BANNER);
    int status = STATUS_FAILED;
    try {
        try {
            if (options.archive.empty()) throw Failure(Message::Usage);
            ReadableArchive readable = open_for_reading(options.archive);
            if (!readable.notice.empty()) out.print("\n" + readable.notice + "\n");
            if (!readable.unfinished.empty()) {
                out.print("\n" + readable.unfinished + "\n");
                return STATUS_FAILED;
            }
            std::unique_ptr<vfs::VfsArchive> archive = vfs::open_archive(std::move(readable.source));
            const std::unique_ptr<OutputDisk> disk = env.make_disk(archive->source());
            ExtractActions::Settings settings;
            settings.progress_lines = &out;
            ExtractActions actions(*disk, settings);
            NoReport no_report;
            ExtractionEngine engine(*archive, actions, no_report, {workers_for(env.default_jobs), false, true, nullptr, env.accepts_name});
            engine.extract_archive();
            archive.reset();
            out.print(std::to_string(engine.files_extracted()) + " files successfully extracted!\n\n");
            status = STATUS_OK;
        } catch (const ExtractionStopped& stopped) {
            print_classic_failure(out, stopped.failure());
        } catch (const Failure&) {
            print_classic_failure(out, std::current_exception());
        } catch (const vfs::OpenError&) {
            print_classic_failure(out, std::current_exception());
        } catch (const vfs::DataError&) {
            print_classic_failure(out, std::current_exception());
        }
    } catch (const std::bad_alloc&) {
        print_classic_failure(out, std::current_exception());
    }
    return status;
}

// The option form's failures: one line each on standard error.
class OptionReport final : public FailureReport {
public:
    OptionReport(Console& errors, std::string archive) : errors_(errors), archive_(std::move(archive)) {}

    void report(const std::string& path, Message message, const std::string& reason) override {
        print(path, reason.empty() ? std::string(option_text(message)) : option_text(message) + (": " + reason), true);
    }
    using FailureReport::report;

    // `path` is an entry's, shown as listings show it, or one the user typed (with
    // backslashes that mean separators), shown as typed. Neither may drive a terminal.
    void print(const std::string& path, const std::string& text, bool entry_path) {
        if (status_) status_->clear();
        errors_.print("morvask: " + escape_controls(archive_, false) + ": " +
                      (path.empty() ? std::string() : escape_controls(path, entry_path) + ": ") + text + "\n");
        ++count_;
    }

    // A word about the archive that is no failure of the run: not counted.
    void notice(const std::string& text) {
        print(std::string(), text, false);
        --count_;
    }

    // A word about the entry at `path` that is no failure of the run: not counted.
    void note(const std::string& path, const std::string& text) {
        print(path, text, true);
        --count_;
    }

    void use_status_line(StatusLine* status) { status_ = status; }
    std::uint64_t count() const { return count_; }

private:
    Console& errors_;
    std::string archive_;
    StatusLine* status_ = nullptr;
    std::uint64_t count_ = 0;
};

// The mode's actions, counted for the end summary: each file done with its stored and
// its produced bytes, each file listed without reading with its stored bytes.
class SummedActions final : public EntryActions {
public:
    SummedActions(EntryActions& actions, RunSummary& summary) : actions_(actions), summary_(summary) {}

    bool reads_data() const override { return actions_.reads_data(); }
    void progress(std::string_view name) override { actions_.progress(name); }
    void directory(const std::string& path, const vfs::DirEntry& record) override { actions_.directory(path, record); }
    void parent_directory(const std::string& path) override { actions_.parent_directory(path); }
    std::unique_ptr<vfs::File> create_file(const std::string& path, Message open_failure) override {
        return actions_.create_file(path, open_failure);
    }
    std::unique_ptr<vfs::File> create_new_file(const std::string& path, Message open_failure) override {
        return actions_.create_new_file(path, open_failure);
    }
    bool writes_ahead() const override { return actions_.writes_ahead(); }
    bool prints_between_files() const override { return actions_.prints_between_files(); }
    void file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t size) override {
        actions_.file_done(path, entry, size);
        summary_.file_done(entry.size, size);
    }
    void file_listed(const std::string& path, const vfs::DirEntry& record,
                     const std::optional<vfs::DirEntry>& target) override {
        actions_.file_listed(path, record, target);
        summary_.file_done(target ? target->size : 0, 0);
    }
    void discard_file(const std::string& path) override { actions_.discard_file(path); }
    void file_failed(const std::string& path, const vfs::DirEntry& entry) override { actions_.file_failed(path, entry); }
    void entry_failed(const std::string& path) override { actions_.entry_failed(path); }

private:
    EntryActions& actions_;
    RunSummary& summary_;
};

// Counts what a run will handle, from the listings alone, for the status line.
class TotalsVisitor final : public WalkVisitor {
public:
    void progress(std::string_view) override {}
    void directory(const vfs::DirEntry&, const std::string&, bool) override {}
    void file(const vfs::DirEntry&, const std::optional<vfs::DirEntry>& target, const std::string&) override {
        ++files;
        if (target) bytes += target->size;
    }
    void failed(const std::string&, std::exception_ptr) override {}

    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Whether the run shows a status line: not with -q, and only on a terminal that can
// redraw a line in place.
bool shows_status_line(const Options& options, const Environment& env) {
    const char* term = std::getenv("TERM");
    const bool smart = term == nullptr || std::string(term) != "dumb";
    return !options.quiet && env.errors.is_terminal() && smart;
}

std::unique_ptr<StatusLine> make_status_line(const Options& options, Environment& env, const vfs::VfsArchive& archive,
                                             Selection& selection) {
    if (!shows_status_line(options, env) || (options.mode != Mode::Extract && options.mode != Mode::Test)) {
        return nullptr;
    }
    TotalsVisitor totals;
    try {
        DirectoryWalk(archive, totals, &selection, env.accepts_name).extract_archive();
    } catch (const Failure&) {
        // A tree that cannot be walked: the run itself will say so.
    }
    return std::make_unique<StatusLine>(env.errors, host::terminal_columns(), totals.files, totals.bytes);
}

// The version a header claims, for the message that refuses it: the number when it is
// a plausible one, else its four bytes.
std::string header_version(const vfs::ByteSource& source) {
    std::uint8_t bytes[4] = {};
    if (source.read_at(0, bytes, sizeof bytes) != sizeof bytes) return {};
    const std::uint32_t bits = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
    float version = 0;
    std::memcpy(&version, &bits, sizeof version);
    char text[64];
    if (version >= 0.001f && version < 1000.0f) {
        std::snprintf(text, sizeof text, "header version %g, not 1", static_cast<double>(version));
    } else {
        std::snprintf(text, sizeof text, "header version bytes %02x %02x %02x %02x", bytes[0], bytes[1], bytes[2],
                      bytes[3]);
    }
    return text;
}

// Opens the archive as exactly the old or exactly the new tree (a change an earlier run
// left unfinished is rolled back first), or says why it cannot be read, with the host's
// reason or what is wrong with its header.
std::unique_ptr<vfs::VfsArchive> open_for_options(const std::string& path, OptionReport& report) {
    ReadableArchive readable = open_for_reading(path);
    if (!readable.notice.empty()) report.notice(readable.notice);
    if (!readable.unfinished.empty()) {
        report.print(std::string(), readable.unfinished, false);
        return nullptr;
    }
    std::unique_ptr<vfs::ByteSource> source = std::move(readable.source);
    if (!source) {
        // A pipe (cat a.vfs | morvask -l /dev/stdin) is refused for what it is, not for
        // the link or file type the host stumbled over on the way.
        const std::string stream = host::stream_kind(path);
        report.print(std::string(),
                     stream.empty() ? std::string(option_text(Message::CouldntOpenFile)) + ": " + readable.open_failure
                                    : message_with(Message::NotSeekable, {stream}),
                     false);
        return nullptr;
    }
    const std::string version = header_version(*source);
    try {
        return vfs::open_archive(std::move(source));
    } catch (const vfs::OpenError& e) {
        const Message message = open_message(e.failure());
        std::string text = option_text(message);
        if (message == Message::IncorrectVersion && !version.empty()) text += " (" + version + ")";
        report.print(std::string(), text, false);
        return nullptr;
    }
}

// The patterns of --exclude and of the files of --exclude-from, one a line: empty lines
// and lines beginning with '#' are skipped, a line's '\r' ending dropped. Sets `failed`
// to the file that cannot be read.
std::vector<std::string> exclude_patterns(const Options& options, std::string& failed) {
    std::vector<std::string> patterns = options.excludes;
    for (const std::string& name : options.exclude_files) {
        std::ifstream file(name, std::ios::binary);
        if (!file) {
            failed = name;
            return {};
        }
        for (std::string line; std::getline(file, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] != '#') patterns.push_back(line);
        }
        if (file.bad()) {
            failed = name;
            return {};
        }
    }
    return patterns;
}

// The status of a run ended by the signal `signal_number`, as a shell reports one.
int interrupted_status(int signal_number) { return 128 + signal_number; }

int run_option_form(const Options& options, Environment& env) {
    // An interrupt stops the run where it is, with the file being written removed.
    host::catch_interrupts();
    std::string unreadable;
    SelectionFilters filters{exclude_patterns(options, unreadable), options.ignore_case, options.strip_components};
    if (!unreadable.empty()) {
        env.errors.print("morvask: " + escape_controls(unreadable, false) + ": cannot read the patterns to exclude\n");
        return STATUS_USAGE;
    }
    OptionReport report(env.errors, options.archive);
    std::unique_ptr<vfs::VfsArchive> archive = open_for_options(options.archive, report);
    if (!archive) return STATUS_FAILED;
    if (options.mode == Mode::Extract && !options.directory.empty() && !host::enter_directory(options.directory)) {
        report.print(options.directory, option_text(Message::CannotEnterFolder), false);
        return STATUS_FAILED;
    }

    Selection selection(options.paths, std::move(filters));
    std::unique_ptr<StatusLine> status = make_status_line(options, env, *archive, selection);
    report.use_status_line(status.get());

    std::unique_ptr<OutputDisk> disk;
    std::unique_ptr<EntryActions> actions;
    TestActions* test = nullptr;
    ListActions* list = nullptr;
    switch (options.mode) {
        case Mode::List: {
            auto list_actions = std::make_unique<ListActions>(
                env.out, ListActions::Settings{options.verbose, options.null_terminated, archive->block_size(),
                                               options.json ? archive.get() : nullptr, options.checksum});
            list = list_actions.get();
            actions = std::move(list_actions);
            break;
        }
        case Mode::Test: {
            auto test_actions = std::make_unique<TestActions>(status.get(), options.verbose > 0 ? &env.out : nullptr);
            test = test_actions.get();
            actions = std::move(test_actions);
            break;
        }
        case Mode::Stdout:
            actions = std::make_unique<StdoutActions>(env.out);
            break;
        default:
            disk = env.make_disk(archive->source());
            ExtractActions::Settings extract;
            extract.status = status.get();
            extract.keep_old_files = options.keep_old_files;
            extract.listing = options.verbose > 0 ? &env.out : nullptr;
            extract.strip_components = options.strip_components;
            extract.skip_old_files = options.skip_old_files;
            if (options.skip_old_files && options.verbose > 0) {
                extract.skipped = [&report](const std::string& path) {
                    report.note(path, option_text(Message::SkippedExisting));
                };
            }
            actions = std::make_unique<ExtractActions>(*disk, std::move(extract));
            break;
    }

    EngineSettings settings;
    settings.workers = workers_for(options.jobs != 0 ? options.jobs : env.default_jobs);
    settings.go_on_after_failure = !options.fail_fast;
    settings.keep_partial = options.keep_partial;
    settings.selection = &selection;
    settings.accepts_name = env.accepts_name;
    settings.stop_requested = [] { return host::interrupt_received_signal() != 0; };
    RunSummary summary;
    SummedActions summed(*actions, summary);
    ExtractionEngine engine(*archive, summed, report, settings);
    bool stopped = false;
    try {
        engine.extract_archive();
    } catch (const ExtractionStopped&) {
        stopped = true;
    } catch (const ExtractionInterrupted&) {
    }
    if (status) status->clear();
    if (const int signal_number = host::interrupt_received_signal()) return interrupted_status(signal_number);
    // Every failure reported so far belongs to an entry; the paths that selected nothing
    // come next and are no damage.
    const std::uint64_t damaged = report.count();
    if (!stopped) {
        for (const std::string& path : selection.unmatched()) {
            report.print(path, option_text(Message::NotFoundInArchive), false);
        }
    }
    if (list && !stopped) list->finish();
    // The listing or the content is the output of -l and -p: no summary after it. -t's
    // count of files OK and damaged is its summary. -q asks for none.
    if (!options.quiet) {
        if (test) {
            env.errors.print(std::to_string(test->files_ok()) + " files OK, " + std::to_string(damaged) +
                             " damaged\n");
        } else if (options.mode == Mode::Extract) {
            summary.set_failures(report.count());
            summary.print(env.errors);
        }
    }
    return report.count() == 0 ? STATUS_OK : STATUS_FAILED;
}

// What -c and -u leave out and store as they are, by the same patterns, with the same
// meaning, as the reading modes' --exclude: a pattern without '/' matches names at any
// depth, one with '/' whole paths, "**/" no folder too.
struct PackingFilters {
    std::unique_ptr<Selection> excluded;
    std::unique_ptr<Selection> stored;

    PackFilters filters() const {
        PackFilters result;
        if (excluded) {
            result.excluded = [this](std::string_view path, bool is_directory) {
                return excluded->excludes(path, is_directory);
            };
        }
        if (stored) result.stored = [this](std::string_view path) { return stored->excludes(path, false); };
        return result;
    }
};

// The filters of the command line, or a usage failure (status 2) when a file of
// --exclude-from cannot be read.
std::optional<int> packing_filters(const Options& options, Environment& env, PackingFilters& filters) {
    std::string unreadable;
    std::vector<std::string> patterns = exclude_patterns(options, unreadable);
    if (!unreadable.empty()) {
        env.errors.print("morvask: " + escape_controls(unreadable, false) + ": cannot read the patterns to exclude\n");
        return STATUS_USAGE;
    }
    if (!patterns.empty()) {
        filters.excluded = std::make_unique<Selection>(std::vector<std::string>{},
                                                       SelectionFilters{std::move(patterns), options.ignore_case, 0});
    }
    if (!options.store_globs.empty()) {
        filters.stored = std::make_unique<Selection>(std::vector<std::string>{},
                                                     SelectionFilters{options.store_globs, options.ignore_case, 0});
    }
    return std::nullopt;
}

// The status line, summary and interrupts of -c and the changes in place; the line leads
// with `verb` and tells the time left.
ProgressSettings progress_settings(const Options& options, Environment& env, RunSummary& summary, const char* verb) {
    ProgressSettings progress;
    if (shows_status_line(options, env)) {
        progress.status_line = [&env, verb](std::uint64_t files, std::uint64_t bytes) {
            return std::make_unique<StatusLine>(env.errors, host::terminal_columns(), files, bytes, verb);
        };
    }
    progress.summary = &summary;
    progress.notes = !options.quiet;
    progress.stop_requested = [] { return host::interrupt_received_signal() != 0; };
    return progress;
}

// The status of a run of -c or a change in place: an interrupt's, whether it stopped the
// run or came once the archive was complete; otherwise the run's own, with the summary
// (if the mode has one) after a success.
int changed_status(int status, const Options& options, Environment& env, const RunSummary* summary) {
    if (const int signal_number = host::interrupt_received_signal()) return interrupted_status(signal_number);
    if (status == STATUS_OK && !options.quiet && summary != nullptr) summary->print(env.errors);
    return status;
}

// What -c and -u take alike from the command line: the folder, the filters, how files
// are compressed, on how many threads, and what is refused or reported.
template <typename Settings>
void take_packing_options(const Options& options, const PackingFilters& filters, Settings& settings) {
    settings.filters = filters.filters();
    if (!options.directory.empty()) settings.source_dir = options.directory;
    settings.store = options.store;
    settings.level = options.level;
    settings.threads = options.jobs;
    settings.allow_large = options.allow_large;
    settings.follow = options.follow;
    settings.quiet = options.quiet;
    settings.verbose = options.verbose > 0;
}

int pack(const Options& options, Environment& env) {
    // An interrupt stops the packing at the next piece, with nothing half-made left.
    host::catch_interrupts();
    PackingFilters filters;
    if (const std::optional<int> failed = packing_filters(options, env, filters)) return *failed;
    PackSettings settings;
    take_packing_options(options, filters, settings);
    if (settings.verbose) {
        env.out.finish();
        settings.listing = env.out.stream();
    }
    settings.output = options.archive;
    settings.block_size = options.block_size;
    settings.refuse_existing = !options.force;
    settings.skip_unstorable = options.skip_unstorable;
    RunSummary summary;
    settings.progress = progress_settings(options, env, summary, "packing");
    env.errors.finish();  // what was printed before comes first
    return changed_status(pack_folder(settings, env.errors.stream()), options, env, &summary);
}

int usage_error(Environment& env, const std::string& error);

// -u's PATHs as paths from -C's folder: an absolute one inside the folder counts from it
// (the folder itself names all of it); one outside the folder is a usage error, returned.
std::string paths_in_folder(const Options& options, std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    const std::string folder = options.directory.empty() ? "." : options.directory;
    std::error_code error;
    const fs::path base = fs::weakly_canonical(fs::absolute(host::path_from_bytes(folder), error), error);
    for (std::string& path : paths) {
        const fs::path typed = host::path_from_bytes(path);
        if (!typed.is_absolute()) continue;
        const fs::path relative = fs::weakly_canonical(typed, error).lexically_relative(base);
        const std::string first = relative.empty() ? std::string("..") : relative.begin()->generic_string();
        if (error || first == "..") {
            return "-u takes each PATH inside the folder of -C (" + folder + "): '" + path + "' is outside it";
        }
        path = first == "." ? std::string(".") : relative.generic_string();
    }
    return {};
}

int change(const Options& options, Environment& env) {
    // An interrupt stops the change before it is committed, or makes its commit roll back.
    host::catch_interrupts();
    env.errors.finish();  // what was printed before comes first
    RunSummary summary;
    const ProgressSettings progress = progress_settings(options, env, summary, "updating");
    switch (options.mode) {
        case Mode::Delete:
            return changed_status(delete_entries(options.archive, options.paths, env.errors.stream(), progress),
                                  options, env, nullptr);
        case Mode::Rename:
            return changed_status(
                rename_entry(options.archive, options.paths[0], options.paths[1], env.errors.stream(), progress),
                options, env, nullptr);
        case Mode::Compact:
            return changed_status(
                compact_archive(options.archive, options.allow_large, env.errors.stream(), progress), options, env,
                nullptr);
        default:
            break;
    }
    PackingFilters filters;
    if (const std::optional<int> failed = packing_filters(options, env, filters)) return *failed;
    UpdateSettings settings;
    take_packing_options(options, filters, settings);
    settings.archive = options.archive;
    settings.paths = options.paths;
    const std::string outside = paths_in_folder(options, settings.paths);
    if (!outside.empty()) return usage_error(env, outside);
    settings.sync = options.sync;
    settings.progress = progress;
    if (settings.verbose) {
        env.out.finish();
        settings.listing = env.out.stream();
    }
    return changed_status(update_archive(settings, env.errors.stream()), options, env, &summary);
}

// Mounts the archive on a folder. Entries the walk refuses are reported and left out;
// the rest is mounted, unless --fail-fast asks for all or nothing.
int mount(const Options& options, Environment& env) {
    OptionReport report(env.errors, options.archive);
    const std::string& folder = options.paths.front();
    if (!mount_available()) {
        env.errors.print(std::string("morvask: ") + option_text(Message::MountUnavailable) + "\n");
        return STATUS_FAILED;
    }
    std::unique_ptr<vfs::VfsArchive> archive = open_for_options(options.archive, report);
    if (!archive) return STATUS_FAILED;
    ArchiveFileSystem file_system(
        *archive, [&report](const std::string& path, std::exception_ptr failure) { report.report(path, message_of(failure), reason_of(failure)); },
        env.accepts_name);
    if (options.fail_fast && report.count() != 0) return STATUS_FAILED;

    env.out.finish();
    const MountOutcome outcome = serve_mount(file_system, {folder, options.archive, options.foreground}, env.errors);
    if (!outcome.mounted) {
        const std::string text = option_text(outcome.message);
        report.print(folder, outcome.detail.empty() ? text : text + " (" + outcome.detail + ")", false);
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Compares the archive with another archive or a folder, both narrowed to the PATHs
// after it and by the filters, as -l narrows a listing.
int diff(const Options& options, Environment& env) {
    std::string unreadable;
    SelectionFilters filters{exclude_patterns(options, unreadable), options.ignore_case, 0};
    if (!unreadable.empty()) {
        env.errors.print("morvask: " + escape_controls(unreadable, false) + ": cannot read the patterns to exclude\n");
        return STATUS_USAGE;
    }
    Selection selection(std::vector<std::string>(options.paths.begin() + 1, options.paths.end()), std::move(filters));
    return diff_archive(options.archive, options.paths.front(), env.out, env.errors, &selection);
}

int usage_error(Environment& env, const std::string& error) {
    env.errors.print("morvask: " + error + "\nTry 'morvask --help' for more information.\n");
    return STATUS_USAGE;
}

int run_options(const Options& options, Environment& env) {
    switch (options.mode) {
        case Mode::Help:
            env.out.print(help_text());
            return STATUS_OK;
        case Mode::Version:
            env.out.print(version_text());
            return STATUS_OK;
        case Mode::Pack:
            return pack(options, env);
        case Mode::Update:
        case Mode::Delete:
        case Mode::Rename:
        case Mode::Compact:
            return change(options, env);
        case Mode::Mount:
            return mount(options, env);
        case Mode::Diff:
            return diff(options, env);
        default:
            return run_option_form(options, env);
    }
}

}  // namespace

int run(int argc, const char* const* argv, Environment& env) {
    int status = STATUS_FAILED;
    try {
        const CommandLine command_line = parse_command_line(argc, argv);
        if (!command_line.usage_error.empty()) {
            status = usage_error(env, command_line.usage_error);
        } else if (command_line.options.classic) {
            status = run_classic(command_line.options, env);
        } else {
            status = run_options(command_line.options, env);
        }
    } catch (const std::bad_alloc&) {
        env.errors.print(std::string("morvask: ") + message_text(Message::OutOfMemory) + "\n");
        status = STATUS_FAILED;
    } catch (const std::exception& e) {
        // Nothing should reach here; if something does, it still ends as a failure.
        env.errors.print(std::string("morvask: internal error: ") + e.what() + "\n");
        status = STATUS_FAILED;
    }
    // Output that never arrived is a failure too, whatever the run did.
    if (!env.out.finish()) {
        env.errors.print(std::string("morvask: ") + message_text(Message::StandardOutputLost) + "\n");
        status = STATUS_FAILED;
    }
    env.errors.finish();
    return status;
}

int run(int argc, const char* const* argv, Console& out, unsigned jobs) {
    Console errors(stderr, false);
    Environment env{out, errors, jobs, [](const vfs::ByteSource& archive) { return host::make_disk(&archive); }};
    return run(argc, argv, env);
}

}  // namespace morvask

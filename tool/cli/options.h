// Options: the command line, parsed once, in one place. Nothing else reads argv.
//
// Two forms. The one-argument form (the first argument does not begin with '-', nor
// does any after it): `morvask ARCHIVE` extracts everything into the current folder,
// exactly as it always has; further arguments are ignored. The option form (any argument
// begins with '-', but "-" alone after the first): `morvask [OPTIONS] ARCHIVE [PATH...]`,
// with options anywhere, also after the archive as GNU tools take them, and '--' ending
// them, as tar, bsdtar and unzip users expect. "-" is refused as the archive: an archive
// cannot be streamed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvask {

enum class Mode { Extract, List, Test, Stdout, Pack, Update, Delete, Rename, Compact, Mount, Diff, Help, Version };

struct Options {
    bool classic = false;             // the one-argument form
    Mode mode = Mode::Extract;
    std::string archive;              // empty: none given
    // What to select; none selects everything. --mount: the folder; --rename: from, to;
    // --diff: the other archive or folder, then what to select.
    std::vector<std::string> paths;
    std::string directory;            // -C: where files go (extract) or come from (pack)
    int verbose = 0;
    bool null_terminated = false;     // -0
    bool quiet = false;
    bool fail_fast = false;
    bool keep_partial = false;
    bool keep_old_files = false;      // -k: an existing file is not replaced, and counts as a failure
    bool skip_old_files = false;      // an existing file is left alone, silently
    unsigned jobs = 0;                // 0: one per core
    // Filters.
    std::vector<std::string> excludes;       // --exclude: patterns
    std::vector<std::string> exclude_files;  // --exclude-from: files of patterns, one a line
    bool ignore_case = false;
    unsigned strip_components = 0;           // -x: leading path components dropped
    // Listing.
    bool json = false;                // -l: JSON Lines
    bool checksum = false;            // -l --json: each file's SHA-256
    // Packing.
    bool store = false;
    int level = 6;
    std::uint32_t block_size = 4096;
    bool allow_large = false;
    bool follow = false;
    bool force = false;               // -c: replace an existing archive
    bool skip_unstorable = false;     // -c: leave out names an archive cannot hold (status 1)
    std::vector<std::string> store_globs;  // --store-glob: files stored without compression
    bool sync = false;                // -u: entries the folder no longer has are deleted
    // Mounting.
    bool foreground = false;
};

// The mode's option letter as the user would type it ("-x", "-c", ...).
const char* mode_option(Mode mode);

struct CommandLine {
    Options options;
    std::string usage_error;  // not empty: the command line is wrong (exit status 2)
};

CommandLine parse_command_line(int argc, const char* const* argv);

// The text of --help and of --version.
std::string help_text();
std::string version_text();

}  // namespace morvask

/*
 * Turns the argument vector into a CommandLine, either the classic one-argument form or the option
 * form. parse_command_line picks the classic form unless the first argument begins with '-' or a
 * later one looks like an option; otherwise parse_option_form runs getopt_long over copies of the
 * arguments. Each option goes to Parser::take, which fills Options, records options limited to
 * some modes and returns an error text. After the scan, help and version win, the operands become
 * the archive and paths, and the checks for misplaced options, conflicting flags and per-mode path
 * counts set usage_error. modes_of is the one table of which modes accept which option.
 */
#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <zlib.h>

#include "chunk_compressor.h"
#include "modes/mount_service.h"

namespace morvask {

namespace {

// Long options without a short form.
enum LongOnly {
    // Starting at 256 puts every long-only code past any single-byte value, so getopt_long can
    // never return one that is also a short option's character.
    FAIL_FAST = 256,
    KEEP_PARTIAL,
    STORE,
    BLOCK_SIZE,
    ALLOW_LARGE,
    FOLLOW,
    DELETE,
    RENAME,
    COMPACT,
    FORCE,
    MOUNT,
    FOREGROUND,
    // Filters.
    EXCLUDE,
    EXCLUDE_FROM,
    IGNORE_CASE,
    STORE_GLOB,
    STRIP_COMPONENTS,
    // Listing.
    JSON,
    CHECKSUM,
    // Comparing.
    DIFF,
    // Leaving things out instead of failing.
    SKIP_UNSTORABLE,
    SKIP_OLD_FILES,
    // Mirroring a folder.
    SYNC,
};

// After '+', the ':' makes getopt_long return ':' rather than '?' for a missing option argument,
// which refused_option turns into its own message. 'C' and 'j' take an argument, and the digits 1
// to 9 are the compression levels.
const char SHORT_OPTIONS[] = "+:xltpcuC:vV0qhkj:123456789";

// The flag pointer of each entry is null, so getopt_long returns the entry's val: either the short
// letter or a LongOnly code. The all-null entry ends the table both for getopt_long and for the
// scan in value_given_to_flag.
const struct option LONG_OPTIONS[] = {
    {"extract", no_argument, nullptr, 'x'},
    {"list", no_argument, nullptr, 'l'},
    {"test", no_argument, nullptr, 't'},
    {"stdout", no_argument, nullptr, 'p'},
    {"create", no_argument, nullptr, 'c'},
    {"update", no_argument, nullptr, 'u'},
    {"delete", no_argument, nullptr, DELETE},
    {"rename", no_argument, nullptr, RENAME},
    {"compact", no_argument, nullptr, COMPACT},
    {"force", no_argument, nullptr, FORCE},
    {"directory", required_argument, nullptr, 'C'},
    {"verbose", no_argument, nullptr, 'v'},
    {"null", no_argument, nullptr, '0'},
    {"quiet", no_argument, nullptr, 'q'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"skip-old-files", no_argument, nullptr, SKIP_OLD_FILES},
    {"skip-unstorable", no_argument, nullptr, SKIP_UNSTORABLE},
    {"sync", no_argument, nullptr, SYNC},
    {"jobs", required_argument, nullptr, 'j'},
    {"fail-fast", no_argument, nullptr, FAIL_FAST},
    {"keep-partial", no_argument, nullptr, KEEP_PARTIAL},
    {"store", no_argument, nullptr, STORE},
    {"block-size", required_argument, nullptr, BLOCK_SIZE},
    {"allow-large", no_argument, nullptr, ALLOW_LARGE},
    {"follow", no_argument, nullptr, FOLLOW},
    {"mount", no_argument, nullptr, MOUNT},
    {"foreground", no_argument, nullptr, FOREGROUND},
    {"exclude", required_argument, nullptr, EXCLUDE},
    {"exclude-from", required_argument, nullptr, EXCLUDE_FROM},
    {"ignore-case", no_argument, nullptr, IGNORE_CASE},
    {"store-glob", required_argument, nullptr, STORE_GLOB},
    {"strip-components", required_argument, nullptr, STRIP_COMPONENTS},
    {"json", no_argument, nullptr, JSON},
    {"checksum", no_argument, nullptr, CHECKSUM},
    {"diff", no_argument, nullptr, DIFF},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The modes an option means something in; any other mode refuses it.
constexpr unsigned bit(Mode mode) { return 1u << static_cast<unsigned>(mode); }
// Each Mode becomes one bit of an unsigned mask, so one option's accepted modes are an OR of bits
// and a test is a single AND.
constexpr unsigned READING_MODES = bit(Mode::Extract) | bit(Mode::List) | bit(Mode::Test) | bit(Mode::Stdout);
constexpr unsigned CHANGING_MODES = bit(Mode::Update) | bit(Mode::Delete) | bit(Mode::Rename) | bit(Mode::Compact);
// ALL_MODES doubles as the marker for "no restriction": Parser::take records an option only when
// its mask differs from it.
constexpr unsigned ALL_MODES = READING_MODES | bit(Mode::Pack) | CHANGING_MODES | bit(Mode::Mount) | bit(Mode::Diff);

// Returns the mask of modes that accept `option`. For example, -v with --delete fails the check in
// misplaced_option, because bit(Mode::Delete) is not in -v's mask.
unsigned modes_of(int option) {
    switch (option) {
        case 'C': return bit(Mode::Extract) | bit(Mode::Pack) | bit(Mode::Update);
        case 'v': return bit(Mode::Extract) | bit(Mode::List) | bit(Mode::Test) | bit(Mode::Pack) | bit(Mode::Update);
        case '0': return bit(Mode::List);
        case 'k':
        case SKIP_OLD_FILES: return bit(Mode::Extract);
        case SKIP_UNSTORABLE: return bit(Mode::Pack);
        case SYNC: return bit(Mode::Update);
        case KEEP_PARTIAL: return bit(Mode::Extract);
        case FAIL_FAST: return READING_MODES | bit(Mode::Mount);
        case FOREGROUND: return bit(Mode::Mount);
        case BLOCK_SIZE:
        case FORCE: return bit(Mode::Pack);
        case ALLOW_LARGE: return bit(Mode::Pack) | bit(Mode::Update) | bit(Mode::Compact);
        case STORE:
        case FOLLOW: return bit(Mode::Pack) | bit(Mode::Update);
        case EXCLUDE:
        case EXCLUDE_FROM:
        case IGNORE_CASE: return READING_MODES | bit(Mode::Pack) | bit(Mode::Update) | bit(Mode::Diff);
        case STORE_GLOB: return bit(Mode::Pack) | bit(Mode::Update);
        case STRIP_COMPONENTS: return bit(Mode::Extract);
        // Threads inflate for the reading modes and compress for -c and -u; the other
        // modes run on one thread.
        case 'j': return READING_MODES | bit(Mode::Pack) | bit(Mode::Update);
        // -q silences status lines and summaries, which --diff and --mount never print.
        case 'q': return READING_MODES | bit(Mode::Pack) | CHANGING_MODES;
        case JSON:
        case CHECKSUM: return bit(Mode::List);
        default:
            // The digit options -1 to -9 set the compression level, so only packing and updating
            // take them.
            if (option >= '1' && option <= '9') return bit(Mode::Pack) | bit(Mode::Update);
            // The mode options, --help and --version fall through to here and are never recorded
            // as restricted.
            return ALL_MODES;  // the modes themselves, --help, --version
    }
}

// A whole decimal number from `low` to `high`, or nothing.
bool parse_number(const char* text, unsigned long low, unsigned long high, unsigned long& value) {
    // Requiring a leading digit refuses what strtoul would otherwise take, such as leading blanks,
    // a '+' or a '-' (strtoul turns "-1" into a huge value). It also refuses an empty text.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    // errno is cleared first because strtoul sets ERANGE on overflow but never clears it.
    value = std::strtoul(text, &end, 10);
    // A trailing character refuses the whole text: "12x" stops with end at 'x' and fails. "41" for
    // --strip-components parses but fails the high bound of 40.
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Applies one option at a time to the Options it is given. It remembers the restricted options in
// the order typed, so they can be checked once the mode is known, even when the mode option comes
// last.
class Parser {
public:
    explicit Parser(Options& options) : options_(options) {}

    // Takes one option, `given` as the user typed it; returns an error text, or empty.
    std::string take(int option, const char* argument, const char* given) {
        // The option is recorded before it is applied, together with the text the user typed. In
        // "-v --delete" the mode is not yet known when -v arrives, so the check is left to
        // misplaced_option.
        if (option > 0 && modes_of(option) != ALL_MODES) taken_.push_back({option, given});
        switch (option) {
            case 'x': return set_mode(Mode::Extract);
            case 'l': return set_mode(Mode::List);
            case 't': return set_mode(Mode::Test);
            case 'p': return set_mode(Mode::Stdout);
            case 'c': return set_mode(Mode::Pack);
            case 'u': return set_mode(Mode::Update);
            case DELETE: return set_mode(Mode::Delete);
            case RENAME: return set_mode(Mode::Rename);
            case COMPACT: return set_mode(Mode::Compact);
            case FORCE: options_.force = true; return {};
            case DIFF: return set_mode(Mode::Diff);
            case 'h': help_ = true; return {};
            case 'V': version_ = true; return {};
            case 'C':
                // An empty -C argument is refused here, before it can reach Options.
                if (*argument == '\0') return "option '" + std::string(given) + "' requires a folder, not an empty name";
                options_.directory = argument;
                return {};
            // -v counts rather than toggles: "-vv" or "-v -v" gives 2, which -l uses for its
            // second level of detail.
            case 'v': ++options_.verbose; return {};
            case '0': options_.null_terminated = true; return {};
            case 'q': options_.quiet = true; return {};
            case 'k': options_.keep_old_files = true; return {};
            case SKIP_OLD_FILES: options_.skip_old_files = true; return {};
            case SKIP_UNSTORABLE: options_.skip_unstorable = true; return {};
            case SYNC: options_.sync = true; return {};
            case FAIL_FAST: options_.fail_fast = true; return {};
            case KEEP_PARTIAL: options_.keep_partial = true; return {};
            case STORE: options_.store = true; return {};
            case ALLOW_LARGE: options_.allow_large = true; return {};
            case FOLLOW: options_.follow = true; return {};
            case MOUNT: return set_mode(Mode::Mount);
            case FOREGROUND: options_.foreground = true; return {};
            case EXCLUDE: options_.excludes.emplace_back(argument); return {};
            case EXCLUDE_FROM: options_.exclude_files.emplace_back(argument); return {};
            case IGNORE_CASE: options_.ignore_case = true; return {};
            case STORE_GLOB: options_.store_globs.emplace_back(argument); return {};
            case JSON: options_.json = true; return {};
            case CHECKSUM: options_.checksum = true; return {};
            case STRIP_COMPONENTS: {
                unsigned long count = 0;
                // The 0 to 40 range is checked by parse_number, and a value outside it leaves
                // options_ untouched.
                if (!parse_number(argument, 0, 40, count)) {
                    return "invalid number of components '" + std::string(argument) + "' (0 to 40)";
                }
                options_.strip_components = static_cast<unsigned>(count);
                return {};
            }
            case 'j': {
                unsigned long jobs = 0;
                // From 1 to 1024 jobs; zero is refused, so a given value always names at least one
                // thread.
                if (!parse_number(argument, 1, 1024, jobs)) return "invalid number of jobs '" + std::string(argument) + "'";
                options_.jobs = static_cast<unsigned>(jobs);
                return {};
            }
            case BLOCK_SIZE: {
                unsigned long size = 0;
                // Blocks are from 1 to 65536 bytes; 0 and anything larger are refused with the
                // range in the message.
                if (!parse_number(argument, 1, 65536, size)) {
                    return "invalid block size '" + std::string(argument) + "' (1 to 65536)";
                }
                options_.block_size = static_cast<std::uint32_t>(size);
                return {};
            }
            case ':': return "option '" + std::string(given) + "' requires an argument";
            default:
                // Each digit overwrites the level, so the last one wins: the cluster "-19" reaches
                // here as '1' and then '9' and leaves level 9.
                if (option >= '1' && option <= '9') {
                    options_.level = option - '0';
                    return {};
                }
                // A value getopt_long returned that this switch does not name is reported with the
                // text the user typed.
                return "unrecognized option '" + std::string(given) + "'";
        }
    }

    bool help() const { return help_; }
    bool version() const { return version_; }

    // The first option given that means nothing in the chosen mode, as an error text.
    std::string misplaced_option() const {
        for (const Taken& taken : taken_) {
            if ((modes_of(taken.option) & bit(options_.mode)) == 0) {
                return "option '" + taken.given + "' does not apply to " + mode_option(options_.mode);
            }
        }
        return {};
    }

private:
    // The option code and the text as typed, kept so the error names exactly what the user wrote.
    struct Taken {
        int option;
        std::string given;
    };

    // Giving the same mode twice, as in "-x --extract", is accepted. Only a second, different mode
    // is refused, with the list of every mode option.
    std::string set_mode(Mode mode) {
        if (mode_set_ && options_.mode != mode) {
            return "only one of -x, -l, -t, -p, -c, -u, --delete, --rename, --compact, --mount and --diff may be given";
        }
        mode_set_ = true;
        options_.mode = mode;
        return {};
    }

    Options& options_;
    bool mode_set_ = false;
    bool help_ = false;
    bool version_ = false;
    std::vector<Taken> taken_;
};

// What the user typed for the option getopt just handled, which came from `element`
// (the argument being scanned when getopt was called): a long option's name without its
// "=VALUE", or a short option's letter.
std::string given_option(const std::string& element, int short_option) {
    // For "--block-size=9" this gives "--block-size". For a short option inside a cluster such as
    // "-vq", the letter getopt returned gives "-q", not the whole element.
    if (element.rfind("--", 0) == 0) return element.substr(0, element.find('='));
    // Codes outside the single-byte range (the LongOnly values) and getopt's own '?' and ':' have
    // no letter to show, so the raw element is used instead.
    if (short_option > 0 && short_option < 128 && short_option != '?' && short_option != ':') {
        return std::string("-") + static_cast<char>(short_option);
    }
    return element;
}

// Whether `element` is "--NAME=VALUE" for a known option that takes no value. Decided
// from the option table rather than from getopt's code for it, which differs between C
// libraries (mingw-w64's calls it a missing argument).
bool value_given_to_flag(const std::string& element) {
    // For "--quiet=1" the name "quiet" is found with no_argument, giving true. Without "=", or for
    // a name missing from the table, the answer is false.
    if (element.rfind("--", 0) != 0) return false;
    const std::size_t equals = element.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = element.substr(2, equals - 2);
    for (const option* known = LONG_OPTIONS; known->name != nullptr; ++known) {
        // Only exact names match, so an abbreviation that getopt_long would accept falls through
        // to false here and is handled by refused_option's later tests.
        if (name == known->name) return known->has_arg == no_argument;
    }
    return false;
}

// The error text for an option getopt refused.
std::string refused_option(const std::string& element, int code, int short_option) {
    // The tests run from most to least specific: a value given to a flag, then a missing argument,
    // then a known long option refused only for its "=VALUE", and otherwise an unknown option.
    const std::string given = given_option(element, short_option);
    if (value_given_to_flag(element)) return "option '" + given + "' takes no argument";
    if (code == ':') return "option '" + given + "' requires an argument";
    const bool long_option = element.rfind("--", 0) == 0;
    // getopt names the option in optopt when it knows it and refuses only its argument.
    if (long_option && short_option != 0 && element.find('=') != std::string::npos) {
        return "option '" + given + "' takes no argument";
    }
    return "unrecognized option '" + given + "'";
}

CommandLine parse_option_form(int argc, const char* const* argv) {
    CommandLine result;
    Options& options = result.options;
    // getopt reorders the arguments it is given; it gets copies.
    std::vector<std::string> args(argv, argv + argc);
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    // The trailing null keeps the array in argv's form, with argv[argc] null.
    pointers.push_back(nullptr);

    Parser parser(options);
    std::vector<std::string> operands;
    // Setting opterr to 0 stops getopt from printing its own messages; every error goes through
    // refused_option or Parser::take instead.
    opterr = 0;
    optind = 0;  // a fresh scan, also when parsed before
    // '+' in SHORT_OPTIONS stops at the first operand; the loop then takes that operand
    // and goes on, so that options may follow the archive while "--" still ends them.
    for (;;) {
        // Inside a cluster of short options optind stays on the cluster; at the start of
        // an argument it points at it: either way args[scanned] is what getopt reads now.
        const auto scanned = static_cast<std::size_t>(std::max(optind, 1));
        const int option = getopt_long(argc, pointers.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (option == -1) {
            // When -1 comes with every argument used, the scan is complete.
            if (optind >= argc) break;
            // getopt_long skips a "--" it stops at, so the argument just before optind is "--",
            // and everything after it is taken as an operand even if it begins with '-'.
            if (args[static_cast<std::size_t>(optind) - 1] == "--") {
                for (int i = optind; i < argc; ++i) operands.push_back(args[static_cast<std::size_t>(i)]);
                break;
            }
            // Otherwise getopt stopped at an operand. It is taken and optind is stepped past it,
            // so the next call goes on with the options after it: "-x data.vfs -v" yields
            // data.vfs, then 'v'.
            operands.push_back(args[static_cast<std::size_t>(optind)]);
            ++optind;
            continue;
        }
        // A scanned index past the end falls back to the last argument, so element always refers
        // to a real string.
        const std::string& element = scanned < args.size() ? args[scanned] : args.back();
        // The string from given_option is a temporary that lives until this full expression ends,
        // which covers the call to take; take copies what it keeps into Taken.
        std::string error = option == '?' || option == ':'
                                ? refused_option(element, option, optopt)
                                : parser.take(option, optarg, given_option(element, option).c_str());
        if (!error.empty()) {
            result.usage_error = error;
            return result;
        }
    }
    // --help and --version are checked before the operands, so "morvask -h" needs no archive.
    // --help wins when both are given.
    if (parser.help()) {
        options.mode = Mode::Help;
        return result;
    }
    if (parser.version()) {
        options.mode = Mode::Version;
        return result;
    }
    // The message names the archive to create when the mode is -c, since that archive need not
    // exist yet.
    if (operands.empty()) {
        result.usage_error = options.mode == Mode::Pack ? "no archive to create given" : "no archive given";
        return result;
    }
    // The first operand is always the archive and the rest are paths; for --rename and --diff
    // those are the FROM and TO, or B and its PATHs.
    options.archive = operands.front();
    options.paths.assign(operands.begin() + 1, operands.end());
    // The mode is final only after the scan, so misplaced options can be checked only now; the
    // first one found ends the parse.
    result.usage_error = parser.misplaced_option();
    if (!result.usage_error.empty()) return result;
    if (options.json && options.null_terminated) result.usage_error = "--json and -0 cannot be given together";
    if (options.checksum && !options.json) result.usage_error = "--checksum is given with --json";
    // "-" is refused because the archive is read and written at any offset, which standard input
    // cannot provide. "./-" still names a file called -.
    if (options.archive == "-") {
        result.usage_error = "an archive is read and written at any offset and cannot be streamed: give its "
                             "file name instead of '-' ('./-' for a file named -)";
        return result;
    }
    // -k counts an existing file as a failure and --skip-old-files skips it silently, so the two
    // are refused together.
    if (options.keep_old_files && options.skip_old_files) {
        result.usage_error = "-k and --skip-old-files cannot be given together";
        return result;
    }
    // For --diff the first path is B, so at least one path is required.
    if (options.mode == Mode::Diff && options.paths.empty()) {
        result.usage_error = "--diff compares ARCHIVE with another archive or folder, then the PATHs to compare";
    }
    // These checks are exclusive by mode, so at most one of them sets a message: -c takes no
    // paths, --delete needs some, --compact none, and --rename exactly FROM and TO.
    if (options.mode == Mode::Pack && !options.paths.empty()) {
        result.usage_error = "-c packs the folder of -C (default: the current one), not paths";
    } else if (options.mode == Mode::Delete && options.paths.empty()) {
        result.usage_error = "--delete needs the paths to delete";
    } else if (options.mode == Mode::Compact && !options.paths.empty()) {
        result.usage_error = "--compact rewrites the whole archive, not paths";
    } else if (options.mode == Mode::Rename && options.paths.size() != 2) {
        result.usage_error = "--rename needs the archive, the path to move and its new path";
    }
    // --mount returns before the empty-path loop below, because its one path is the mount folder,
    // which it checks for emptiness itself.
    if (options.mode == Mode::Mount) {
        if (options.paths.size() != 1 || options.paths.front().empty()) {
            result.usage_error = "--mount takes an archive and the folder to mount it on";
        }
        return result;
    }
    // An empty path is refused because giving no PATH at all is how the whole archive is selected.
    for (const std::string& path : options.paths) {
        if (path.empty()) result.usage_error = "an empty PATH names no entry (give no PATH to select everything)";
    }
    return result;
}

}  // namespace

// Gives the option that selects `mode`, for use in error texts. Extract and any mode not listed
// come out as "-x".
const char* mode_option(Mode mode) {
    switch (mode) {
        case Mode::List: return "-l";
        case Mode::Test: return "-t";
        case Mode::Stdout: return "-p";
        case Mode::Pack: return "-c";
        case Mode::Update: return "-u";
        case Mode::Delete: return "--delete";
        case Mode::Rename: return "--rename";
        case Mode::Compact: return "--compact";
        case Mode::Mount: return "--mount";
        case Mode::Diff: return "--diff";
        default: return "-x";
    }
}

namespace {

// Whether an argument after the first looks like an option: one beginning with '-' (but
// "-" alone, which names standard input or output to tools that take it). No caller of
// the one-argument form meant such an argument to be ignored, and extracting the whole
// archive over the current folder in its place would overwrite what the user asked to
// see ("morvask data.vfs -l").
bool option_after_first(int argc, const char* const* argv) {
    // The loop starts at index 2 because the caller has already looked at argv[1]. A lone "-" does
    // not count, since argv[i][1] is then the terminating NUL.
    for (int i = 2; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') return true;
    }
    return false;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    // With no arguments, or with a first argument that is not an option and no later option, the
    // classic form is used. For example, "morvask data.vfs" is classic, while "morvask data.vfs
    // -l" goes to the option form.
    if (argc < 2 || (argv[1][0] != '-' && !option_after_first(argc, argv))) {
        CommandLine result;
        result.options.classic = true;
        // Only argv[1] is kept as the archive: further operands of the classic form are not
        // recorded, and with no argument the archive stays empty.
        if (argc >= 2) result.options.archive = argv[1];
        return result;
    }
    return parse_option_form(argc, argv);
}

// A fixed text with no dependence on the parsed options, so it can be printed before any archive
// is opened.
std::string help_text() {
    return "Usage: morvask ARCHIVE\n"
           "       morvask [OPTIONS] ARCHIVE [PATH...]\n"
           "       morvask -c [OPTIONS] ARCHIVE\n"
           "       morvask -u [OPTIONS] ARCHIVE [PATH...]\n"
           "       morvask --delete ARCHIVE PATH...\n"
           "       morvask --rename ARCHIVE FROM TO\n"
           "       morvask --compact ARCHIVE\n"
           "       morvask --mount [--foreground] ARCHIVE DIR\n"
           "       morvask --diff [OPTIONS] ARCHIVE B [PATH...]\n"
           "\n"
           "With one argument, extracts the whole archive into the current folder, printing\n"
           "a banner, a progress line per entry and the count of files written. Options may\n"
           "also follow the archive: any argument after it that begins with '-' (but '-'\n"
           "alone) makes the command line the option form.\n"
           "\n"
           "Actions (one at most; -x is the default):\n"
           "  -x, --extract          extract the selected entries\n"
           "  -l, --list             list the selected entries, one path per line\n"
           "  -t, --test             read and decode the selected entries, write nothing\n"
           "  -p, --stdout           write the selected files' contents to standard output\n"
           "  -c, --create           pack the folder of -C (default: the current one) into ARCHIVE\n"
           "  -u, --update           write each PATH of -C's folder (default: all of it) into\n"
           "                         ARCHIVE in place; files whose content is the same are kept;\n"
           "                         an ARCHIVE that does not exist is made as -c makes it;\n"
           "                         an absolute PATH must lie inside that folder\n"
           "      --sync             with -u: also delete the entries whose file or folder is\n"
           "                         gone, so that the archive (or the part the PATHs and\n"
           "                         filters select) holds exactly what the folder holds\n"
           "      --delete           remove each PATH (a folder with everything below it)\n"
           "      --rename           move the entry FROM to TO\n"
           "      --compact          rewrite ARCHIVE with no unused blocks and every entry's\n"
           "                         blocks in reading order (as -c lays them out)\n"
           "      --mount            mount ARCHIVE read-only on the folder DIR (Linux); unmount\n"
           "                         with 'fusermount3 -u DIR'\n"
           "      --diff ARCHIVE B   compare with B, an archive or a folder: one line per\n"
           "                         difference, \"+ PATH\" only in B, \"- PATH\" only in ARCHIVE,\n"
           "                         \"M PATH\" content differs, \"T PATH\" file against folder;\n"
           "                         PATHs and filters narrow both sides; status 0 same,\n"
           "                         1 different, 2 trouble\n"
           "\n"
           "PATH selects an entry (a directory with everything below it); either separator\n"
           "may be used. A PATH with '*', '?' or '[' is a glob matched against whole paths;\n"
           "'*' also matches '/', and \"**/\" also matches no folder at all.\n"
           "\n"
           "Options:\n"
           "  -C, --directory DIR    extract into DIR (created if missing); with -c and -u,\n"
           "                         take the files from DIR\n"
           "  -v, --verbose          one line per entry: with -x and -c its path, with -t\n"
           "                         \"OK PATH\"; with -c and -u also each link or special file\n"
           "                         skipped; with -u each entry added, replaced or deleted\n"
           "                         as --diff marks it (\"+ PATH\", \"M PATH\", \"- PATH\");\n"
           "                         with -l a table of type, bytes in the archive,\n"
           "                         blocks and path under a header line, and a line of\n"
           "                         totals; twice: also each file's real size (inflates)\n"
           "  -0, --null             with -l: raw names, each ended by a NUL byte\n"
           "  -q, --quiet            print failures only; no status line, no summary\n"
           "  -k, --keep-old-files   never replace an existing file (it counts as a failure)\n"
           "      --skip-old-files   leave existing files alone, silently (-v names them)\n"
           "      --fail-fast        stop at the first failure instead of going on\n"
           "      --keep-partial     keep a file that could not be completed\n"
           "  -j, --jobs N           threads that inflate or compress (default: the cores)\n"
           "  -h, --help             print this help\n"
           "  -V, --version          print the version\n"
           "      --json             with -l: JSON Lines, one object per entry (path, type,\n"
           "                         stored, blocks, runs; with -vv size); see morvask(1)\n"
           "      --checksum         with --json: also each file's SHA-256 (reads it all)\n"
           "\n"
           "Filters (-x, -l, -t, -p, --diff, and what -c and -u pack):\n"
           "      --exclude PATTERN  leave out what matches, and everything below it: a\n"
           "                         PATTERN without '/' matches names at any depth, one\n"
           "                         with '/' whole paths, one ending in '/' directories\n"
           "      --exclude-from FILE  the patterns of FILE, one a line ('#' comments)\n"
           "      --ignore-case      PATH and patterns match whatever the letters' case\n"
           "      --strip-components N  with -x: drop N leading folders from each path;\n"
           "                         files with no path left are not extracted\n"
           "\n"
           "Packing (-c, and new files of -u):\n"
           "      --store            store files without compression\n"
           "      --store-glob PATTERN  store the files PATTERN matches without compression\n"
           "                         (as --exclude matches; for sound and video streamed\n"
           "                         straight from the archive)\n"
           "  -1 ... -9              compression level (default 6)\n"
           "      --block-size N     bytes per block, 1 to 65536 (default 4096)\n"
           "      --allow-large      allow data beyond 2 GiB into the archive; only 64-bit\n"
           "                         readers such as morvask read such archives\n"
           "      --follow           pack what symbolic links point to instead of skipping them\n"
           "      --force            replace an existing ARCHIVE (-u changes it in place)\n"
           "      --skip-unstorable  with -c: leave out names an archive cannot hold (longer\n"
           "                         than 63 bytes, ...), one warning each, and pack the\n"
           "                         rest; the status is then 1\n"
           "\n"
           "Changes in place (-u, --delete, --rename) are safe against interruption: the\n"
           "archive then holds either everything it held before or the whole change. An\n"
           "interrupted change leaves ARCHIVE-journal beside it; the next run on the archive,\n"
           "whatever it does, puts the archive back first.\n"
           "\n"
           "Mounting (--mount):\n"
           "      --foreground       serve the mount from this process until it is unmounted or\n"
           "                         interrupted (Ctrl-C unmounts); by default it goes on in the\n"
           "                         background once the mount is ready\n"
           "\n"
           "Examples:\n"
           "  morvask -l data.vfs                       look inside\n"
           "  morvask -tv data.vfs                      check every entry\n"
           "  morvask -x -C mod data.vfs maps           extract the folder maps into mod\n"
           "  morvask -p data.vfs maps/world.txt | less read one file\n"
           "  morvask -c -C mod new.vfs                 pack the folder mod into a new archive\n"
           "  morvask -u -C mod data.vfs maps           write mod/maps into the archive in place\n"
           "  morvask --rename data.vfs maps/a maps/b   rename an entry\n"
           "  morvask --mount data.vfs /mnt/data        browse it as a folder\n"
           "\n"
           "An option that means nothing in the chosen action is refused.\n"
           "\n"
           "Exit status: 0 when everything asked for was done, 1 when an entry failed or the\n"
           "archive is damaged or missing, 2 for a wrong command line.\n";
}

// Built on each call from the zlib library's own version string, the compression engine
// ChunkCompressor reports as best, and whether mounting was built in.
std::string version_text() {
    return std::string("morvask 1.1.0 (inflating: zlib ") + zlibVersion() +
           "; compressing: " + vfs::ChunkCompressor::best_engine() +
           "; mounting: " + (mount_available() ? "built in" : "not built in") + ")\n";
}

}  // namespace morvask

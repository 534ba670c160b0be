#include "cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <zlib.h>

namespace morvask {

namespace {

// Long options without a short form.
enum LongOnly {
    FAIL_FAST = 256,
    KEEP_PARTIAL,
    STORE,
    BLOCK_SIZE,
    ALLOW_LARGE,
    FOLLOW,
};

const char SHORT_OPTIONS[] = "+:xltpcC:vV0qhkj:123456789";

const struct option LONG_OPTIONS[] = {
    {"extract", no_argument, nullptr, 'x'},
    {"list", no_argument, nullptr, 'l'},
    {"test", no_argument, nullptr, 't'},
    {"stdout", no_argument, nullptr, 'p'},
    {"create", no_argument, nullptr, 'c'},
    {"directory", required_argument, nullptr, 'C'},
    {"verbose", no_argument, nullptr, 'v'},
    {"null", no_argument, nullptr, '0'},
    {"quiet", no_argument, nullptr, 'q'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"jobs", required_argument, nullptr, 'j'},
    {"fail-fast", no_argument, nullptr, FAIL_FAST},
    {"keep-partial", no_argument, nullptr, KEEP_PARTIAL},
    {"store", no_argument, nullptr, STORE},
    {"block-size", required_argument, nullptr, BLOCK_SIZE},
    {"allow-large", no_argument, nullptr, ALLOW_LARGE},
    {"follow", no_argument, nullptr, FOLLOW},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from `low` to `high`, or nothing.
bool parse_number(const char* text, unsigned long low, unsigned long high, unsigned long& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

class Parser {
public:
    explicit Parser(Options& options) : options_(options) {}

    // Takes one option; returns an error text, or empty.
    std::string take(int option, const char* argument, const char* given) {
        switch (option) {
            case 'x': return set_mode(Mode::Extract);
            case 'l': return set_mode(Mode::List);
            case 't': return set_mode(Mode::Test);
            case 'p': return set_mode(Mode::Stdout);
            case 'c': return set_mode(Mode::Pack);
            case 'h': help_ = true; return {};
            case 'V': version_ = true; return {};
            case 'C': options_.directory = argument; return {};
            case 'v': ++options_.verbose; return {};
            case '0': options_.null_terminated = true; return {};
            case 'q': options_.quiet = true; return {};
            case 'k': options_.keep_old_files = true; return {};
            case FAIL_FAST: options_.fail_fast = true; return {};
            case KEEP_PARTIAL: options_.keep_partial = true; return {};
            case STORE: options_.store = true; return {};
            case ALLOW_LARGE: options_.allow_large = true; return {};
            case FOLLOW: options_.follow = true; return {};
            case 'j': {
                unsigned long jobs = 0;
                if (!parse_number(argument, 1, 1024, jobs)) return "invalid number of jobs '" + std::string(argument) + "'";
                options_.jobs = static_cast<unsigned>(jobs);
                return {};
            }
            case BLOCK_SIZE: {
                unsigned long size = 0;
                if (!parse_number(argument, 1, 65536, size)) {
                    return "invalid block size '" + std::string(argument) + "' (1 to 65536)";
                }
                options_.block_size = static_cast<std::uint32_t>(size);
                return {};
            }
            case ':': return "option '" + std::string(given) + "' requires an argument";
            default:
                if (option >= '1' && option <= '9') {
                    options_.level = option - '0';
                    return {};
                }
                return "unrecognized option '" + std::string(given) + "'";
        }
    }

    bool help() const { return help_; }
    bool version() const { return version_; }

private:
    std::string set_mode(Mode mode) {
        if (mode_set_ && options_.mode != mode) return "only one of -x, -l, -t, -p and -c may be given";
        mode_set_ = true;
        options_.mode = mode;
        return {};
    }

    Options& options_;
    bool mode_set_ = false;
    bool help_ = false;
    bool version_ = false;
};

// What the user typed for the option getopt just refused.
std::string given_option(const std::vector<std::string>& args, int index, int short_option) {
    if (short_option > 0 && short_option < 128 && short_option != '?' && short_option != ':') {
        return std::string("-") + static_cast<char>(short_option);
    }
    if (index > 0 && index <= static_cast<int>(args.size())) return args[static_cast<std::size_t>(index) - 1];
    return "?";
}

CommandLine parse_option_form(int argc, const char* const* argv) {
    CommandLine result;
    Options& options = result.options;
    // getopt reorders the arguments it is given; it gets copies.
    std::vector<std::string> args(argv, argv + argc);
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    Parser parser(options);
    std::vector<std::string> operands;
    opterr = 0;
    optind = 0;  // a fresh scan, also when parsed before
    // '+' in SHORT_OPTIONS stops at the first operand; the loop then takes that operand
    // and goes on, so that options may follow the archive while "--" still ends them.
    for (;;) {
        const int option = getopt_long(argc, pointers.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (option == -1) {
            if (optind >= argc) break;
            if (args[static_cast<std::size_t>(optind) - 1] == "--") {
                for (int i = optind; i < argc; ++i) operands.push_back(args[static_cast<std::size_t>(i)]);
                break;
            }
            operands.push_back(args[static_cast<std::size_t>(optind)]);
            ++optind;
            continue;
        }
        const std::string given = option == '?' || option == ':' ? given_option(args, optind, optopt)
                                                                 : std::string();
        std::string error = parser.take(option == '?' ? -1 : option, optarg, given.c_str());
        if (!error.empty()) {
            result.usage_error = error;
            return result;
        }
    }
    if (parser.help()) {
        options.mode = Mode::Help;
        return result;
    }
    if (parser.version()) {
        options.mode = Mode::Version;
        return result;
    }
    if (operands.empty()) {
        result.usage_error = options.mode == Mode::Pack ? "no archive to create given" : "no archive given";
        return result;
    }
    options.archive = operands.front();
    options.paths.assign(operands.begin() + 1, operands.end());
    if (options.mode == Mode::Pack && !options.paths.empty()) {
        result.usage_error = "-c packs the folder of -C (default: the current one), not paths";
    }
    return result;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    if (argc < 2 || argv[1][0] != '-') {
        CommandLine result;
        result.options.classic = true;
        if (argc >= 2) result.options.archive = argv[1];
        return result;
    }
    return parse_option_form(argc, argv);
}

std::string help_text() {
    return "Usage: morvask ARCHIVE\n"
           "       morvask [OPTIONS] ARCHIVE [PATH...]\n"
           "       morvask -c [OPTIONS] ARCHIVE\n"
           "\n"
           "With one argument, extracts the whole archive into the current folder, printing\n"
           "a banner, a progress line per entry and the count of files written.\n"
           "\n"
           "Actions (one at most; -x is the default):\n"
           "  -x, --extract          extract the selected entries\n"
           "  -l, --list             list the selected entries, one path per line\n"
           "  -t, --test             read and decode the selected entries, write nothing\n"
           "  -p, --stdout           write the selected files' contents to standard output\n"
           "  -c, --create           pack the folder of -C (default: the current one) into ARCHIVE\n"
           "\n"
           "PATH selects an entry (a directory with everything below it); either separator\n"
           "may be used. A PATH with '*', '?' or '[' is a glob matched against whole paths.\n"
           "\n"
           "Options:\n"
           "  -C, --directory DIR    extract into DIR (created if missing); with -c, pack DIR\n"
           "  -v, --verbose          with -l: a table of type, bytes in the archive, blocks and\n"
           "                         path; twice: also each file's real size (inflates)\n"
           "  -0, --null             with -l: raw names, each ended by a NUL byte\n"
           "  -q, --quiet            print failures only; no status line\n"
           "  -k, --keep-old-files   never replace an existing file (it counts as a failure)\n"
           "      --fail-fast        stop at the first failure instead of going on\n"
           "      --keep-partial     keep a file that could not be completed\n"
           "  -j, --jobs N           threads that inflate or compress (default: the cores)\n"
           "  -h, --help             print this help\n"
           "  -V, --version          print the version\n"
           "\n"
           "Packing (-c):\n"
           "      --store            store files without compression\n"
           "  -1 ... -9              compression level (default 6)\n"
           "      --block-size N     bytes per block, 1 to 65536 (default 4096)\n"
           "      --allow-large      allow data beyond 2 GiB into the archive; only 64-bit\n"
           "                         readers such as morvask read such archives\n"
           "      --follow           pack what symbolic links point to instead of skipping them\n"
           "\n"
           "Examples:\n"
           "  morvask -l data.vfs                       look inside\n"
           "  morvask -tv data.vfs                      check every entry\n"
           "  morvask -x -C mod data.vfs maps           extract the folder maps into mod\n"
           "  morvask -p data.vfs maps/world.txt | less read one file\n"
           "  morvask -c -C mod data.vfs                pack the folder mod back\n"
           "\n"
           "Exit status: 0 when everything asked for was done, 1 when an entry failed or the\n"
           "archive is damaged or missing, 2 for a wrong command line.\n";
}

std::string version_text() { return std::string("morvask 1.1.0 (zlib ") + zlibVersion() + ")\n"; }

}  // namespace morvask

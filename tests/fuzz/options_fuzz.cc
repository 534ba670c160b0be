// Fuzz target: any command line through the option parser.
//
// The input is split at its 0 bytes into arguments (after the program's name). The parser
// must take any of them without a crash or a sanitizer report, give the same result when
// it parses the same line again (getopt keeps state between scans), and keep its promises:
// the one-argument form exactly when the first argument does not begin with '-', the
// archive and paths taken from the arguments, every number within its range.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

constexpr std::size_t MAX_ARGUMENTS = 64;

bool same(const morvask::CommandLine& a, const morvask::CommandLine& b) {
    const morvask::Options& x = a.options;
    const morvask::Options& y = b.options;
    return a.usage_error == b.usage_error && x.classic == y.classic && x.mode == y.mode && x.archive == y.archive &&
           x.paths == y.paths && x.directory == y.directory && x.verbose == y.verbose &&
           x.null_terminated == y.null_terminated && x.quiet == y.quiet && x.fail_fast == y.fail_fast &&
           x.keep_partial == y.keep_partial && x.keep_old_files == y.keep_old_files && x.jobs == y.jobs &&
           x.store == y.store && x.level == y.level && x.block_size == y.block_size &&
           x.allow_large == y.allow_large && x.follow == y.follow;
}

bool is_argument(const std::vector<std::string>& arguments, const std::string& text) {
    for (const std::string& argument : arguments) {
        if (argument == text) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments{"morvask"};
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() < MAX_ARGUMENTS; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && arguments.size() < MAX_ARGUMENTS) arguments.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    const morvask::CommandLine first = morvask::parse_command_line(argc, argv.data());
    const morvask::CommandLine again = morvask::parse_command_line(argc, argv.data());
    require(same(first, again), "the same command line parses the same way twice");

    const morvask::Options& options = first.options;
    // The one-argument form: no option first, and no argument after the first that looks
    // like one ("-" alone does not).
    bool option_later = false;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        option_later = option_later || (arguments[i].size() > 1 && arguments[i][0] == '-');
    }
    const bool classic = argc < 2 || ((arguments[1].empty() || arguments[1][0] != '-') && !option_later);
    require(options.classic == classic,
            "the one-argument form is the one with no option first and none after the archive");
    if (classic) {
        require(first.usage_error.empty(), "the one-argument form has no usage error");
        require(options.archive == (argc >= 2 ? arguments[1] : std::string()), "the one-argument form's archive");
        return 0;
    }
    if (!first.usage_error.empty()) return 0;
    if (options.mode == morvask::Mode::Help || options.mode == morvask::Mode::Version) return 0;
    require(is_argument(arguments, options.archive), "the archive is one of the arguments");
    for (const std::string& path : options.paths) require(is_argument(arguments, path), "a path is an argument");
    require(options.mode != morvask::Mode::Pack || options.paths.empty(), "packing takes no paths");
    require(options.jobs <= 1024, "jobs within range");
    require(options.level >= 1 && options.level <= 9, "level within range");
    require(options.block_size >= 1 && options.block_size <= 65536, "block size within range");
    require(options.verbose >= 0 && static_cast<std::size_t>(options.verbose) <= size, "one -v per byte at most");
    return 0;
}

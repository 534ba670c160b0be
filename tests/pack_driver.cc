// morvask_pack_driver: runs pack_folder from a command line shaped like `morvask -c`, for
// the tests and the benchmark until the program's own options reach it.
//
//   morvask_pack_driver [-C DIR] [--store] [-1 ... -9] [--block-size N] [-j N] [-q]
//                       [--allow-large] [--follow] OUT.vfs
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pack.h"

namespace {

// Succeeds only when all of `text` is read as a base-10 number. An empty string, or any character
// left over such as "12k", gives false, and the caller turns that into the usage message.
bool number(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return *text != '\0' && *end == '\0';
}

int usage() {
    std::fputs("usage: morvask_pack_driver [options] OUT.vfs, the options of morvask -c:\n", stderr);
    std::fputs(morvask::PACK_OPTIONS_HELP, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    morvask::PackSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned long value = 0;
        // An option that takes a value cannot be the last argument. The check comes before
        // argv[++i] is read, so the value is never taken from past the end of argv.
        if ((arg == "-C" || arg == "--block-size" || arg == "-j") && i + 1 == argc) return usage();
        if (arg == "-C") {
            settings.source_dir = argv[++i];
        } else if (arg == "--block-size" || arg == "-j") {
            // The ++i uses up the value argument, so the loop does not take it for the output
            // name. A value above 0xFFFFFFFF becomes block size 0 rather than wrapping to a small
            // size, so it reaches the packer's range check as an invalid size.
            if (!number(argv[++i], value)) return usage();
            if (arg == "-j") settings.threads = static_cast<unsigned>(value);
            else settings.block_size = static_cast<std::uint32_t>(value > 0xFFFFFFFFul ? 0 : value);
        } else if (arg == "--store") {
            settings.store = true;
        } else if (arg.size() == 2 && arg[0] == '-' && arg[1] >= '1' && arg[1] <= '9') {
            // An argument of exactly two characters from "-1" to "-9" sets the level to that
            // digit, so "-6" gives level 6. "-0" and "-10" fall through to the usage error.
            settings.level = arg[1] - '0';
        } else if (arg == "-q") {
            settings.quiet = true;
        } else if (arg == "--allow-large") {
            settings.allow_large = true;
        } else if (arg == "--follow") {
            settings.follow = true;
        } else if (arg[0] == '-' || !settings.output.empty()) {
            // Any other argument starting with '-', or a second non-option argument once the
            // output is already set, is a usage error with status 2.
            return usage();
        } else {
            settings.output = arg;
        }
    }
    if (settings.output.empty()) return usage();
    // The packer's own status becomes the exit status, and its messages go to stderr.
    return morvask::pack_folder(settings, stderr);
}

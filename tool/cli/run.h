// The tool's whole life: the command line, the archive, the mode, the exit status.
#pragma once

#include <functional>
#include <memory>

#include "byte_source.h"
#include "report/console.h"
#include "cli/options.h"
#include "host/host.h"
#include "host/output_disk.h"
#include "pipeline/directory_walk.h"

namespace morvask {

// The banner the one-argument form prints first: two lines of 79 characters.
extern const char* const BANNER;

// What a run works with: its two standard streams, the threads to use when the command
// line names none, and where its files go (the host's disk, unless a test says
// otherwise; it is handed the archive, which it must never write to), and the names
// that can be stored there (the host's rule).
struct Environment {
    Console& out;
    Console& errors;
    unsigned default_jobs = 0;
    std::function<std::unique_ptr<OutputDisk>(const vfs::ByteSource& archive)> make_disk;
    NameRule accepts_name = host::host_accepts_name;
};

// Runs the command line and returns the exit status: 0 when everything asked for was
// done, 1 after a failure, 2 for a wrong command line (option form only).
//
// The one-argument form prints everything on standard output, each failure in the
// format of its kind:
//   the archive cannot be opened              "<message>\n"
//   zlib refused a chunk                      "<message>\n"
//   any other failure (usage included)        "\n<message>\n"
// The option form prints data on standard output and each failure on standard error as
// "morvask: ARCHIVE: PATH: message".
int run(int argc, const char* const* argv, Environment& environment);

// The same with the host's disk, `jobs` threads by default and standard error as the
// errors' stream: for running the program in-process.
int run(int argc, const char* const* argv, Console& out, unsigned jobs = 0);

}  // namespace morvask

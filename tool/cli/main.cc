#include <thread>

#include "host/host.h"
#include "cli/run.h"

int main(int argc, char** argv) {
    const morvask::host::StandardStreams streams = morvask::host::prepare_standard_streams();
    morvask::Console out(stdout, streams.output_is_terminal);
    morvask::Console errors(stderr, streams.errors_is_terminal);
    // One inflating worker per core; the reading and the writing thread mostly wait.
    morvask::Environment environment{out, errors, std::max(1u, std::thread::hardware_concurrency()),
                                     [](const vfs::ByteSource& archive) { return morvask::host::make_disk(&archive); }};
    return morvask::run(argc, argv, environment);
}

// RunSummary: the one line a run prints at its end on a terminal: the files it handled,
// the MiB it read from its input and wrote as output, and the seconds it took. Any mode
// that reads or writes files counts into one and prints it; nothing is printed where
// standard error is not a terminal, so scripts and logs see no change.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "report/console.h"

namespace morvask {

class RunSummary {
public:
    RunSummary();

    // One more file: `bytes_in` read from the input (an archive's stored bytes, a
    // folder's file), `bytes_out` written (inflated data, an archive's stored bytes).
    void file_done(std::uint64_t bytes_in, std::uint64_t bytes_out);

    // The output's bytes are `bytes` in all, whatever the files counted (an archive's
    // tables and padding included).
    void set_bytes_out(std::uint64_t bytes) { bytes_out_ = bytes; }

    // `count` entries failed: they are counted in the line.
    void set_failures(std::uint64_t count) { failures_ = count; }

    // Prints the line on `terminal`, only if it is a terminal.
    void print(Console& terminal) const;

    // The line for these figures, newline included (exposed for tests):
    // "3 files, 1.2 MiB in, 4.0 MiB out, 0.5 s\n"; with failures,
    // "3 files, 1 failed, 1.2 MiB in, 4.0 MiB out, 0.5 s\n".
    static std::string format(std::uint64_t files, std::uint64_t bytes_in, std::uint64_t bytes_out, double seconds,
                              std::uint64_t failures = 0);

    std::uint64_t files() const { return files_; }

private:
    std::chrono::steady_clock::time_point started_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::uint64_t failures_ = 0;
};

}  // namespace morvask

/*
 * Adds up files and bytes from construction until the end of a run. The static format turns the
 * figures into one line. print fills in the seconds since construction and writes the line only on
 * a terminal.
 */
#include "report/summary.h"

#include <cstdio>

namespace morvask {

RunSummary::RunSummary() : started_(std::chrono::steady_clock::now()) {}

void RunSummary::file_done(std::uint64_t bytes_in, std::uint64_t bytes_out) {
    ++files_;
    bytes_in_ += bytes_in;
    bytes_out_ += bytes_out;
}

std::string RunSummary::format(std::uint64_t files, std::uint64_t bytes_in, std::uint64_t bytes_out, double seconds,
                               std::uint64_t failures) {
    constexpr double MIB = 1 << 20;
    char failed[48] = "";
    // The failure clause appears only for a nonzero count and goes right after the file count.
    if (failures > 0) std::snprintf(failed, sizeof failed, " %llu failed,", static_cast<unsigned long long>(failures));
    char text[200];
    // Only a count of exactly 1 drops the plural s, so zero reads "0 files".
    std::snprintf(text, sizeof text, "%llu file%s,%s %.1f MiB in, %.1f MiB out, %.1f s\n",
                  static_cast<unsigned long long>(files), files == 1 ? "" : "s", failed,
                  static_cast<double>(bytes_in) / MIB, static_cast<double>(bytes_out) / MIB, seconds);
    return text;
}

void RunSummary::print(Console& terminal) const {
    if (!terminal.is_terminal()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    terminal.print(format(files_, bytes_in_, bytes_out_, seconds, failures_));
}

}  // namespace morvask

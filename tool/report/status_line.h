// StatusLine: the option form's one line of progress on a terminal, redrawn in place:
// files done of the total, bytes done of the total, speed and a bar, cut to the
// terminal's width. A run that names what it does (packing, updating) shows that word in
// place of the bar. The line ends with the time left, estimated from the bytes done
// against the total at the speed so far. It draws at most ten times a second, and only on
// a terminal that can redraw a line; elsewhere the tool shows no progress at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "report/console.h"

namespace morvask {

class StatusLine {
public:
    // `columns` is the terminal's width (0: 80). The totals are what the run will handle.
    // `verb`, when given, leads the line in place of the bar.
    StatusLine(Console& terminal, unsigned columns, std::uint64_t files_total, std::uint64_t bytes_total,
               std::string verb = {});

    // One more file handled, with `bytes` of archive data.
    void file_done(std::uint64_t bytes);

    // `bytes` more of a file still being handled (a large file shows progress inside it).
    void bytes_done(std::uint64_t bytes);

    // Removes the line, leaving the cursor where it began.
    void clear();

    // The text of the line for these figures (exposed for tests).
    static std::string format(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                              std::uint64_t bytes_total, double seconds, unsigned columns,
                              const std::string& verb = {});

private:
    void redraw_if_due();
    void draw();

    Console& terminal_;
    unsigned columns_;
    std::string verb_;
    std::uint64_t files_total_;
    std::uint64_t bytes_total_;
    std::uint64_t files_done_ = 0;
    std::uint64_t bytes_done_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_;
    bool drawn_ = false;
};

}  // namespace morvask

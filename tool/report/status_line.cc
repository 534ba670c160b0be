/*
 * Keeps one progress line up to date on a console. file_done and bytes_done add to the running
 * counts and pass to redraw_if_due, which limits redraws to one per REDRAW_INTERVAL. The
 * exceptions are the first draw and any update once every file is done, which always draw. draw
 * passes the counts and the time since construction to the static format, which builds the text,
 * and overwrites the line in place. clear erases a drawn line and resets drawn_, so the next
 * update draws at once.
 */
#include "report/status_line.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace morvask {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr unsigned BAR_WIDTH = 20;

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    // Divides by 2^20 and keeps one decimal: 1572864 bytes gives "1.5".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// "0:31", "12:05", "1:02:09": the time left, at the speed so far.
std::string time_left(std::uint64_t bytes_done, std::uint64_t bytes_total, double seconds) {
    const double rate = static_cast<double>(bytes_done) / seconds;
    // Bytes still to go divided by the average rate, rounded to the nearest second: 10 MiB done in
    // 5 s of 30 MiB gives 20 MiB at 2 MiB/s, so 10 s, shown as "0:10".
    const auto left = static_cast<unsigned long long>(static_cast<double>(bytes_total - bytes_done) / rate + 0.5);
    char text[48];
    // Hours appear only from an hour up: 3725 s prints "1:02:05".
    if (left >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", left / 3600, left / 60 % 60, left % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", left / 60, left % 60);
    }
    return text;
}

}  // namespace

StatusLine::StatusLine(Console& terminal, unsigned columns, std::uint64_t files_total, std::uint64_t bytes_total,
                       std::string verb)
    : terminal_(terminal),
      columns_(columns == 0 ? 80 : columns),
      verb_(std::move(verb)),
      files_total_(files_total),
      bytes_total_(bytes_total),
      started_(std::chrono::steady_clock::now()) {}

std::string StatusLine::format(std::uint64_t files_done, std::uint64_t files_total, std::uint64_t bytes_done,
                               std::uint64_t bytes_total, double seconds, unsigned columns,
                               const std::string& verb) {
    // Progress follows the bytes when there is a byte total, else the files, and counts as
    // complete when both totals are zero.
    const double fraction = bytes_total > 0 ? static_cast<double>(bytes_done) / static_cast<double>(bytes_total)
                                            : (files_total > 0 ? static_cast<double>(files_done) / files_total : 1.0);
    // The cast truncates, so a fraction of 0.37 fills 7 of the 20 cells, and the bar is full only
    // at 1.0. std::min keeps counts past the total from overfilling it.
    const auto filled = static_cast<unsigned>(std::min(1.0, fraction) * BAR_WIDTH);
    const double speed = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0.0;
    std::string line = verb.empty() ? "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] "
                                    : verb + " ";
    line += std::to_string(files_done) + "/" + std::to_string(files_total) + " files, " + mebibytes(bytes_done) +
            "/" + mebibytes(bytes_total) + " MiB, " + mebibytes(static_cast<std::uint64_t>(speed)) + " MiB/s";
    // No estimate before there is a speed to make it from: some bytes, and a second of
    // work (the first pieces make wild guesses).
    if (bytes_done > 0 && bytes_done <= bytes_total && seconds >= 1.0) {
        line += ", " + time_left(bytes_done, bytes_total, seconds) + " left";
    }
    // The last column stays empty: writing there makes some terminals wrap.
    if (line.size() >= columns) line.resize(columns > 1 ? columns - 1 : 0);
    return line;
}

void StatusLine::file_done(std::uint64_t bytes) {
    ++files_done_;
    bytes_done_ += bytes;
    redraw_if_due();
}

void StatusLine::bytes_done(std::uint64_t bytes) {
    bytes_done_ += bytes;
    redraw_if_due();
}

void StatusLine::redraw_if_due() {
    const auto now = std::chrono::steady_clock::now();
    // Skipped only when already drawn, drawn less than 100 ms ago and files remain. The line that
    // completes the last file therefore always shows the final figures.
    if (drawn_ && now - last_draw_ < REDRAW_INTERVAL && files_done_ < files_total_) return;
    // Set before draw, which measures the elapsed seconds up to this moment.
    last_draw_ = now;
    draw();
}

void StatusLine::draw() {
    const double seconds = std::chrono::duration<double>(last_draw_ - started_).count();
    // Back to the line's start, the new text, then erase whatever the old one left.
    terminal_.print("\r" + format(files_done_, files_total_, bytes_done_, bytes_total_, seconds, columns_, verb_) +
                    "\x1b[K");
    drawn_ = true;
}

void StatusLine::clear() {
    // Clearing a line never drawn prints nothing.
    if (drawn_) terminal_.print("\r\x1b[K");
    drawn_ = false;
}

}  // namespace morvask

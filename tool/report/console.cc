/*
 * Writes to one stdio stream, flushed after each write on a terminal and fully buffered otherwise.
 * print_progress sends a padded line ending in a carriage return through print, and finish flushes
 * and then checks the stream's error flag.
 */
#include "report/console.h"

#include <algorithm>

namespace morvask {

namespace {
constexpr std::size_t PROGRESS_WIDTH = 79;

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}
}  // namespace

Console::Console(std::FILE* out, bool is_terminal) : out_(out), is_terminal_(is_terminal) {
    // setvbuf must come before any output on out_, so the Console has to exist before anything is
    // written; the buffer is 65536 bytes.
    if (!is_terminal_) std::setvbuf(out_, nullptr, _IOFBF, 1 << 16);
}

void Console::print(std::string_view text) { write(text.data(), text.size()); }

void Console::write(const void* data, std::size_t size) {
    std::fwrite(data, 1, size, out_);
    if (is_terminal_) std::fflush(out_);
}

void Console::print_progress(std::string_view name) {
    // Every line is 80 bytes: a blank and at most 64 name bytes, padded to 79, then '\r'.
    char line[PROGRESS_WIDTH + 1 + 64];
    std::size_t used = 0;
    line[used++] = ' ';
    name = name.substr(0, 64);
    for (const char c : name) line[used++] = is_terminal_ && is_control(c) ? '?' : c;
    while (used < PROGRESS_WIDTH) line[used++] = ' ';
    line[used++] = '\r';
    print(std::string_view(line, used));
}

bool Console::finish() { return std::fflush(out_) == 0 && !std::ferror(out_); }

}  // namespace morvask

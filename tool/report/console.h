// Console: one of the standard streams, as the tool prints to it.
//
// On a terminal every print is flushed at once, so the progress line of the entry being
// worked on is on screen while it is worked on. To a file or a pipe the output is fully
// buffered: the bytes are the same, written in large pieces.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace morvask {

class Console {
public:
    Console(std::FILE* out, bool is_terminal);

    void print(std::string_view text);
    void write(const void* data, std::size_t size);

    // " <name>", blanks up to column 79, then a carriage return, so that the next line
    // overwrites it. Names never exceed the 64 bytes of their field. On a terminal each
    // control byte of the name shows as '?', so that no name can move the cursor or send
    // the terminal a command.
    void print_progress(std::string_view name);

    bool is_terminal() const { return is_terminal_; }
    std::FILE* stream() const { return out_; }

    // Flushes what is buffered; false if anything written so far was lost.
    bool finish();

private:
    std::FILE* out_;
    bool is_terminal_;
};

}  // namespace morvask

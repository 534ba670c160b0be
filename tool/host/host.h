// The thin layer over the host's file, directory and console services. Everything that
// differs between hosts lives behind this header, in one source file per host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "host/output_disk.h"

namespace morvask::host {

// Makes every byte printed on standard output and standard error reach them unchanged
// (no newline translation), and tells which of them are terminals.
struct StandardStreams {
    bool output_is_terminal;
    bool errors_is_terminal;
};
StandardStreams prepare_standard_streams();

// Columns of the terminal on standard error, or 0 when unknown.
unsigned terminal_columns();

// The archive file at `path`, opened for reading, or nothing if it cannot be opened.
std::unique_ptr<vfs::ByteSource> open_input(const std::string& path);

// The host's disk, with paths relative to the current directory. It never writes
// through what is already there: a symbolic link, a device, a FIFO, a socket or a file
// with more than one name at a file's path is replaced by a new file, a symbolic link
// where a directory goes by a directory. It never writes to `protected_source` (the
// archive, when it came from open_input), whatever name leads to it: creating that file
// fails and leaves it as it is.
std::unique_ptr<OutputDisk> make_disk(const vfs::ByteSource* protected_source);

// Makes `path` the current directory, creating it and its parents first if missing.
bool enter_directory(const std::string& path);

// Whether this host can store an entry of this name as it stands. The names every host
// refuses ("", ".", "..", names with a separator) are checked by the walk itself; this
// adds what a particular host would silently turn into something else.
bool host_accepts_name(std::string_view name);

}  // namespace morvask::host

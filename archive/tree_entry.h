// TreeEntry: one entry of a tree that ArchiveWriter lays out, as the caller describes it.
// A plain value: it is checked by ArchiveWriter (which names the entry in a WriteError),
// never by itself, and like any value may be copied between threads but not changed on
// one while another reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vfs_records.h"

namespace vfs {

struct TreeEntry {
    // The entry's name as it is stored: 1 to 63 bytes, no '\\', '/' or 0 byte, not "."
    // or "..". Within one directory every name is different.
    std::string name;
    // ENTRY_FILE, ENTRY_COMPRESSED or ENTRY_DIRECTORY.
    std::uint32_t type = ENTRY_FILE;
    // Files: the entry's data as stored, in bytes (for ENTRY_COMPRESSED the whole run of
    // chunks with their length fields). Directories: ignored; their data is their table.
    std::uint64_t size = 0;
    // The caller's tag for this entry: handed back by ArchiveSink::write_file_data when
    // the file's data is wanted, and by WriteError to say which entry a failure is about.
    std::uint64_t id = 0;
    // Directories: their entries, in any order.
    std::vector<TreeEntry> children;

    bool is_directory() const { return type == ENTRY_DIRECTORY; }
};

}  // namespace vfs

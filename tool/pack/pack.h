// Packing a folder into an archive: the writing half of morvask.
//
// The folder's entries become the root's records, sub-folders directories and regular
// files files, recursively, each directory's records sorted by the bytes of their names
// and every entry's blocks laid out in the order a reader visits them. The same tree and
// settings give the same archive bytes whatever the thread count, listing order, time or
// user. The tables keep spare room (vfs::ArchiveWriter::Options::spare_room), so that
// changes in place never need to move data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/pack_disk.h"
#include "pack/pack_progress.h"
#include "pack/pack_source.h"

namespace morvask {

struct PackSettings {
    std::string output;             // the archive to write (replaced only when complete)
    std::string source_dir = ".";   // the folder to pack
    bool store = false;             // every file stored as it is, no compression
    int level = 6;                  // compression level, 1 (fastest) ... 9 (smallest)
    std::uint32_t block_size = 4096;  // 1 ... 65536
    unsigned threads = 0;           // compressing threads; 0: one per core
    // Write archives whose data reaches past 2 GiB: only 64-bit readers such as morvask
    // read those.
    bool allow_large = false;
    bool follow = false;            // pack what symbolic links point to, not skip them
    bool quiet = false;             // no warnings about skipped entries
    // Refuse to replace an existing file at `output` (the command line's default; --force
    // turns it off).
    bool refuse_existing = false;
    // With verbose: each entry packed, one line each once the archive is in place, on
    // `listing`; each link or special file skipped on the diagnostics (otherwise one line
    // counts them).
    bool verbose = false;
    std::FILE* listing = nullptr;
    std::string listing_mark;       // before each listed path ("+ " for -u, which creates)
    // Names an archive cannot hold (longer than 63 bytes, ...) are left out with one
    // warning each, instead of refusing the whole folder; the status is then 1.
    bool skip_unstorable = false;
    PackFilters filters;            // what stays out, what is stored as it is
    ProgressSettings progress;      // the status line, the summary's counts, interrupts
};

// Packs `settings.source_dir` into `settings.output`. Returns the exit status: 0 when
// the archive is complete, 1 after a failure or an interrupt (reported by no message),
// when no archive was written and an existing one is left untouched. An interrupt stops
// the packing at the next piece of work; one that comes once the archive is in place
// leaves it whole, with status 0.
//
// Every failure and warning is one line "morvask: PATH: message" on `diagnostics`.
// Failures: a setting out of range; the folder, a sub-folder or a file cannot be read or
// changes while being packed; a name longer than 63 bytes, with a backslash, or (on
// Windows) with characters the active code page cannot write; an entry whose data would
// reach 2 GiB; a path the archive's readers could not follow (over 1023 bytes or 40
// levels); an archive with blocks 2 GiB or more into the file without allow_large; a
// folder reached by more paths than PackSource::Limits allows (followed links that fan
// out); the archive cannot be written or put in place. Names an archive cannot hold are all
// reported, then one line about the folder counts them and names --skip-unstorable; with
// skip_unstorable they are left out instead, each reported, then counted in one line, and
// the archive is written with status 1. A block size whose padding alone outweighs the
// files' data is warned about (not with quiet). Warnings (not with quiet): symbolic links (unless
// following them), devices, FIFOs and sockets are skipped, counted in one line (listed
// one a line with verbose). The archive itself,
// if it lies inside the folder, is skipped silently, recognised by file identity.
int pack_folder(const PackSettings& settings, std::FILE* diagnostics);

// The same, with the archive and its scratch file on `disk` instead of the host's (the
// folder is still read from the host).
int pack_folder(const PackSettings& settings, PackDisk& disk, std::FILE* diagnostics);

}  // namespace morvask

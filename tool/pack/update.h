// Changing an archive in place: -u (files and folders from the disk), --delete and
// --rename. Each run takes the archive's write lock, rolls back a change an earlier run
// left unfinished, makes its changes through vfs::ArchiveEditor (crash-safe: the archive
// holds the old tree or the new one, whatever stops the run) and releases the lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "disk.h"
#include "pack/pack_progress.h"
#include "pack/pack_source.h"

namespace morvask {

struct UpdateSettings {
    std::string archive;
    std::string source_dir = ".";     // -u: where PATHs are found
    std::vector<std::string> paths;   // -u: files and folders below source_dir (none: all of it)
    bool store = false;               // new files stored as they are
    int level = 6;                    // new files' compression level
    unsigned threads = 0;             // compressing threads (0: one per core)
    bool allow_large = false;
    bool follow = false;
    bool quiet = false;
    bool verbose = false;             // each link or special file skipped on a line of its own
    // The archive's part the PATHs and filters select ends up holding exactly what the
    // folder holds: entries whose file or folder is gone are deleted, and a file put in
    // place of a folder (or the other way) replaces it.
    bool sync = false;
    // Each entry the change adds, replaces or deletes, one line each once the change is
    // committed, marked as --diff marks it ("+ PATH", "M PATH", "- PATH", a folder with
    // '/' after its path, "T PATH" a file put in place of a folder or the other way).
    std::FILE* listing = nullptr;
    PackFilters filters;              // what stays out, what is stored as it is (inside unused)
    ProgressSettings progress;        // the status line, the summary's counts, interrupts
};

// -u: writes each PATH (a file, or a folder with everything below it) into the archive
// at the same path, making parents as needed. A file whose content equals the archive's
// is left alone; a replaced file keeps its kind (stored or compressed); new files are
// stored as -c stores them. Files are compressed on `threads` threads, with the same
// result for any number. Returns the exit status: 0 when done, 1 after a failure or an
// interrupt (reported by no message), when the archive holds exactly what it held
// before. Failures and warnings are lines "morvask: PATH: message" on `diagnostics`;
// links and special files skipped are counted in one line, as -c counts them.
int update_archive(const UpdateSettings& settings, std::FILE* diagnostics);

// An interrupt (`progress.stop_requested`) stops each of the changes below before it is
// committed, with status 1 and no message: the archive holds what it held before.

// --delete: removes each PATH (a folder with everything below it). A PATH not in the
// archive is reported and nothing is removed (status 1).
int delete_entries(const std::string& archive, const std::vector<std::string>& paths, std::FILE* diagnostics,
                   const ProgressSettings& progress = {});

// --rename: moves FROM to TO, making the parents of TO; an existing TO is refused.
int rename_entry(const std::string& archive, const std::string& from, const std::string& to, std::FILE* diagnostics,
                 const ProgressSettings& progress = {});

// --compact: writes the archive anew beside it, every entry's blocks contiguous in the
// order a reader visits them and no unused blocks, each entry's stored bytes copied as they
// are, then puts it in place of the old one in one step (the old archive or the new one,
// whatever stops it).
int compact_archive(const std::string& archive, bool allow_large, std::FILE* diagnostics,
                    const ProgressSettings& progress = {});

// The same four on `disk` instead of the host's (the files packed by -u still come from
// the host's folders).
int update_archive(vfs::Disk& disk, const UpdateSettings& settings, std::FILE* diagnostics);
int delete_entries(vfs::Disk& disk, const std::string& archive, const std::vector<std::string>& paths,
                   std::FILE* diagnostics, const ProgressSettings& progress = {});
int rename_entry(vfs::Disk& disk, const std::string& archive, const std::string& from, const std::string& to,
                 std::FILE* diagnostics, const ProgressSettings& progress = {});
int compact_archive(vfs::Disk& disk, const std::string& archive, bool allow_large, std::FILE* diagnostics,
                    const ProgressSettings& progress = {});

// The archive at `path` opened for reading as the library opens it (vfs::open_to_read:
// under its shared lock, exactly the old or exactly the new tree), with the tool's words
// for what stands in the way.
struct ReadableArchive {
    std::unique_ptr<vfs::ByteSource> source;  // nothing when it cannot be read, and then:
    std::string open_failure;                 // the host's reason the file cannot be opened, or
    std::string unfinished;                   // why a change left unfinished cannot be put back
    std::string notice;                       // something at the journal's place, left alone
};
ReadableArchive open_for_reading(const std::string& path);

}  // namespace morvask

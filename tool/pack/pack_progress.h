// PackProgress: what -c and -u show and obey while they work: on a terminal the status
// line, made once the folder has been read and the totals are known; the counts of the
// end summary; and an interrupt, which stops the run at the next piece of work (inside a
// large file too), so that it unwinds and removes what it made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "host/pack_disk.h"
#include "report/status_line.h"
#include "report/summary.h"

namespace morvask {

// Thrown at the next piece of work once an interrupt came. No failure: nothing is reported.
struct PackInterrupted {};

struct ProgressSettings {
    // The status line of a run of `files` files and `bytes` bytes; nothing where there is
    // to be none (-q, standard error not a terminal).
    std::function<std::unique_ptr<StatusLine>(std::uint64_t files, std::uint64_t bytes)> status_line;
    RunSummary* summary = nullptr;         // counts each file the archive receives
    std::function<bool()> stop_requested;  // true once an interrupt came
    // Notes that are no failure (room left unused, --compact's sizes); -q asks for none.
    bool notes = true;
};

class PackProgress {
public:
    explicit PackProgress(const ProgressSettings& settings) : settings_(settings) {}

    // The work is known: `files` files of `bytes` bytes, of which `empty` files have none
    // (they count as done at once). From now on the status line shows what is done,
    // including what was done before (compressing begins while the folder is read).
    void start(std::uint64_t files, std::uint64_t bytes, std::uint64_t empty);
    // More bytes of a file still under way.
    void bytes_done(std::uint64_t bytes);
    // A file finished, with its last `bytes`.
    void file_done(std::uint64_t bytes);
    // A file the archive receives: its bytes as read and as stored, for the summary.
    void file_written(std::uint64_t bytes_in, std::uint64_t bytes_out);

    bool notes() const { return settings_.notes; }
    bool stop_requested() const { return settings_.stop_requested && settings_.stop_requested(); }
    // Throws PackInterrupted once an interrupt came.
    void check_stop() const {
        if (stop_requested()) throw PackInterrupted{};
    }
    // Removes the status line: before a message, and at the end.
    void clear();

private:
    const ProgressSettings& settings_;
    std::unique_ptr<StatusLine> line_;
    bool started_ = false;
    std::uint64_t early_files_ = 0;  // done before start()
    std::uint64_t early_bytes_ = 0;
};

// Appends `length` bytes found at `offset` of `source` (a file of the folder, or the
// scratch file) to `output` as PackFile::append_from does, in pieces small enough that an
// interrupt stops the copy soon (PackInterrupted); with `counted`, each piece's bytes
// count as done.
PackFile::CopyStatus copy_in_pieces(PackFile& output, const host::HostFile& source, std::uint64_t offset,
                                    std::uint64_t length, PackProgress& progress, bool counted);
PackFile::CopyStatus copy_in_pieces(PackFile& output, const PackFile& source, std::uint64_t offset,
                                    std::uint64_t length, PackProgress& progress, bool counted);

}  // namespace morvask

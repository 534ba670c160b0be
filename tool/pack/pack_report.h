// PackReport: the diagnostics of -c and -u, one line "morvask: PATH: message" each, with
// the control bytes of paths escaped (they come from the folder and may hold any byte, and
// no file name may drive the terminal) and the status line removed first.
//
// The links and special files that reading a folder leaves out are warnings: counted by
// kind for one line once the reading is done ("skipped (-v lists them): symbolic links 2,
// FIFOs 1"), each listed on a line of its own with -v instead, not mentioned with -q.
// Names an archive cannot hold are failures, shown however quiet the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "pack/pack_progress.h"
#include "pack/pack_source.h"
#include "report/messages.h"

namespace morvask {

class PackReport {
public:
    PackReport(std::FILE* diagnostics, bool quiet, bool verbose)
        : diagnostics_(diagnostics), quiet_(quiet), verbose_(verbose) {}

    void print(const std::string& path, const std::string& message);

    // What PackSource::read gives warnings to.
    PackSource::Warning warning();

    // After the reading: the one line that counts what was left out, about `folder`.
    void print_skipped(const std::string& folder);

    // The status line to remove before each message.
    void use_progress(PackProgress* progress) { progress_ = progress; }

private:
    // Counts `message` if it is one of the kinds skipped; false otherwise.
    bool count(Message message);

    std::FILE* diagnostics_;
    bool quiet_;
    bool verbose_;
    PackProgress* progress_ = nullptr;
    std::pair<Message, std::uint64_t> skipped_[5] = {{Message::SkippedLink, 0},
                                                     {Message::SkippedDevice, 0},
                                                     {Message::SkippedFifo, 0},
                                                     {Message::SkippedSocket, 0},
                                                     {Message::SkippedOther, 0}};
};

}  // namespace morvask

/*
 * Prints each diagnostic after clearing the status line, and counts the links and special files
 * left out by kind in the five-entry table skipped_. The closure warning() returns must be what
 * PackSource::read reports through before print_skipped runs, because the summary line is built
 * only from what those warnings counted.
 */
#include "pack/pack_report.h"

#include "report/escape.h"

namespace morvask {

namespace {

// Any kind outside the first four, SkippedOther included, maps to SkippedOthers.
Message plural(Message kind) {
    switch (kind) {
        case Message::SkippedLink: return Message::SkippedLinks;
        case Message::SkippedDevice: return Message::SkippedDevices;
        case Message::SkippedFifo: return Message::SkippedFifos;
        case Message::SkippedSocket: return Message::SkippedSockets;
        default: return Message::SkippedOthers;
    }
}

}  // namespace

void PackReport::print(const std::string& path, const std::string& message) {
    if (progress_ != nullptr) progress_->clear();
    const std::string line =
        "morvask: " + (path.empty() ? std::string() : escape_controls(path, false) + ": ") + message + "\n";
    std::fwrite(line.data(), 1, line.size(), diagnostics_);
    std::fflush(diagnostics_);
}

bool PackReport::count(Message message) {
    for (auto& [kind, number] : skipped_) {
        if (kind == message) {
            ++number;
            return true;
        }
    }
    return false;
}

PackSource::Warning PackReport::warning() {
    return [this](const std::string& path, Message message, const std::string& argument) {
        // A counted kind prints only with -v and without -q; SkippedLeftover is not counted and
        // prints unless -q; any other message counts as a failure and prints even with -q.
        const bool kind = count(message);
        const bool failure = !kind && message != Message::SkippedLeftover;
        if (failure || (!quiet_ && (!kind || verbose_))) print(path, message_with(message, {argument}));
    };
}

void PackReport::print_skipped(const std::string& folder) {
    // With -v each entry was already printed on its own line.
    if (quiet_ || verbose_) return;
    // "symbolic links 3, FIFOs 1": the kinds met, in the words of the table.
    std::string kinds;
    for (const auto& [kind, number] : skipped_) {
        if (number == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += message_with(plural(kind), {std::to_string(number)});
    }
    if (!kinds.empty()) print(folder, message_with(Message::SkippedSummary, {kinds}));
}

}  // namespace morvask

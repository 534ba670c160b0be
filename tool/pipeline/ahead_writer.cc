#include "pipeline/ahead_writer.h"

#include <utility>

#include "host/threads.h"
#include "report/failure.h"
#include "resource_file.h"

namespace morvask {

AheadWriter::AheadWriter(const vfs::VfsArchive& archive, std::size_t most)
    : archive_(archive), copier_(archive), most_(most), thread_(host::start_thread([this] { run(); })) {
    if (!thread_.joinable()) throw NotStarted();
}

AheadWriter::~AheadWriter() {
    abandon();
    jobs_.end();
    thread_.join();
}

void AheadWriter::hand(std::unique_ptr<vfs::File> file, const vfs::DirEntry& entry) {
    jobs_.push({std::move(file), entry});
    ++in_flight_;
}

AheadWriter::Outcome AheadWriter::take() {
    // The writer is woken for a batch of files; what is queued is all there is to wait for.
    jobs_.flush();
    std::optional<Outcome> outcome = outcomes_.pop();
    --in_flight_;
    if (outcome) return std::move(*outcome);
    // The writer ended without answering for this file: it is not known to be whole.
    return Outcome{0, std::make_exception_ptr(Failure(Message::FailedToWritePlainFile))};
}

std::optional<AheadWriter::Outcome> AheadWriter::take_if_done() {
    std::optional<Outcome> outcome = outcomes_.try_pop();
    if (outcome) --in_flight_;
    return outcome;
}

void AheadWriter::run() {
    for (;;) {
        std::optional<Job> job = jobs_.try_pop();
        if (!job) {
            // Nothing queued: the committer hears of every outcome before this waits.
            outcomes_.flush();
            job = jobs_.pop();
            if (!job) break;
        }
        outcomes_.push(write(*job));
    }
    outcomes_.end();
}

// Writes as the committer writes a stored file of its own: the same copier, the same
// failures, the output closed whatever happens.
AheadWriter::Outcome AheadWriter::write(Job& job) {
    Outcome outcome;
    if (abandoned_.load(std::memory_order_relaxed)) {
        job.file.reset();
        return outcome;
    }
    try {
        vfs::ResourceFile stream(archive_, job.entry);
        copier_.copy(stream, *job.file);
        outcome.size = stream.position();
        if (!job.file->close()) throw Failure(Message::FailedToWritePlainFile);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    job.file.reset();
    return outcome;
}

}  // namespace morvask

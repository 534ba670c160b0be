#include "pipeline/extraction_engine.h"

#include <optional>

#include "pipeline/bounded_queue.h"
#include "pipeline/directory_walk.h"
#include "pipeline/inflate_pool.h"
#include "pipeline/reading_thread.h"
#include "pipeline/step.h"
#include "pipeline/step_channel.h"
#include "pipeline/step_committer.h"
#include "pipeline/step_producer.h"

namespace morvask {

namespace {

// The largest inflated size of one chunk, as every supported archive declares it.
constexpr std::size_t CHUNK_OUTPUT_SIZE = vfs::SUPPORTED_WINDOW_SIZE;
// Steps the reading thread may be ahead of the committer, and chunks in flight per worker.
constexpr std::size_t STEPS_AHEAD = 1024;
constexpr std::size_t SLOTS_PER_WORKER = 8;

// Carries out everything on the calling thread.
std::uint64_t run_inline(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures,
                         const EngineSettings& settings) {
    InflatePool pool(0, SLOTS_PER_WORKER, CHUNK_OUTPUT_SIZE, [] {}, archive.source());
    StepCommitter committer(archive, actions, failures, pool, settings);
    InlineChannel channel(committer);
    StepProducer producer(archive, pool, channel, actions.reads_data(), false);
    DirectoryWalk walk(archive, producer, settings.selection, settings.accepts_name);
    try {
        walk.extract_archive();
    } catch (const ExtractionStopped&) {
        throw;
    } catch (const ExtractionInterrupted&) {
        throw;
    } catch (...) {
        // A failure of the whole walk (a fatal one, or exhausted memory).
        committer.fail_run(std::current_exception());
    }
    return walk.files_extracted();
}

// The walk runs ahead on a reading thread; chunks are inflated on the workers. Throws
// NoReadingThread, having done nothing, when that thread cannot be started.
std::uint64_t run_threaded(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures,
                           const EngineSettings& settings) {
    BoundedQueue<Step> steps(STEPS_AHEAD);
    // The reading thread wakes the committer for what it has queued before it waits for
    // a slot: the committer is the one that frees them.
    InflatePool pool(settings.workers, SLOTS_PER_WORKER, CHUNK_OUTPUT_SIZE, [&steps] { steps.flush(); },
                     archive.source());
    // Small stored files are written ahead, beside the committer, where the actions allow.
    StepCommitter committer(archive, actions, failures, pool, settings, true);
    QueueChannel channel(steps, settings.go_on_after_failure);
    // The reading thread only locates payloads: the reads, one per block of a
    // fragmented archive, are shared by the threads that inflate.
    StepProducer producer(archive, pool, channel, actions.reads_data(), true);
    DirectoryWalk walk(archive, producer, settings.selection, settings.accepts_name);
    {
        ReadingThread reader(walk, steps, pool);
        while (const std::optional<Step> step = steps.pop()) committer.commit(*step);
        if (const std::exception_ptr failure = steps.failure()) committer.fail_run(failure);
        committer.finish();
    }
    return walk.files_extracted();
}

}  // namespace

ExtractionEngine::ExtractionEngine(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures,
                                   EngineSettings settings)
    : archive_(archive), actions_(actions), failures_(failures), settings_(settings) {}

void ExtractionEngine::extract_archive() {
    if (settings_.workers > 0) {
        try {
            files_extracted_ = run_threaded(archive_, actions_, failures_, settings_);
            return;
        } catch (const NoReadingThread&) {
            // The system gives no thread: the calling thread does everything.
        }
    }
    files_extracted_ = run_inline(archive_, actions_, failures_, settings_);
}

}  // namespace morvask

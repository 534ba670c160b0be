#include "pipeline/extraction_engine.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_reader.h"
#include "pipeline/bounded_queue.h"
#include "pipeline/directory_walk.h"
#include "report/failure.h"
#include "pipeline/inflate_pool.h"
#include "pipeline/stored_copier.h"
#include "host/threads.h"

namespace morvask {

namespace {

// The largest inflated size of one chunk, as every supported archive declares it.
constexpr std::size_t CHUNK_OUTPUT_SIZE = vfs::SUPPORTED_WINDOW_SIZE;
// Steps the reading thread may be ahead of the committer, and chunks in flight per worker.
constexpr std::size_t STEPS_AHEAD = 1024;
constexpr std::size_t SLOTS_PER_WORKER = 8;

// One side effect, made by the walk's side and carried out by the committer.
struct Step {
    enum class Kind {
        Progress,     // the progress of the record `text`
        Directory,    // the directory `text` (`record`)
        Parent,       // the directory `text`, above selected entries
        Listed,       // the file `text` (`record`, whose lookup found `entry`), when no data is read
        StoredFile,   // write the stored file `text` whose lookup found `entry`
        StoredSlot,   // the same, its data read into pool slot `slot`
        BeginChunks,  // the compressed file `text` (`entry`), whose chunks follow
        Chunk,        // the inflated chunk of pool slot `slot`
        EndChunks,    // the compressed file is complete
        Failed,       // the entry `text` failed with `failure`
    };

    Kind kind = Kind::Progress;
    std::uint64_t entry_number = 0;  // the walk's number of the entry the step belongs to
    std::string text;
    vfs::DirEntry record{};
    std::optional<vfs::DirEntry> entry;
    std::size_t slot = 0;
    std::exception_ptr failure;
};

// Thrown on the reading thread when the walk has nothing more to do: the committer has
// stopped, or will stop at the failure just sent.
struct WalkEnded {};

bool names_a_file(const std::optional<vfs::DirEntry>& entry) {
    return entry && (entry->type == vfs::ENTRY_FILE || entry->type == vfs::ENTRY_COMPRESSED);
}

// Carries out the steps in order through the mode's actions.
class StepCommitter {
public:
    StepCommitter(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures, InflatePool& pool,
                  const EngineSettings& settings)
        : archive_(archive), actions_(actions), failures_(failures), pool_(pool), settings_(settings),
          stored_copier_(archive) {}

    // Carries out `step`. A failure is reported and the run goes on, or the run stops:
    // ExtractionStopped is thrown.
    void commit(const Step& step) {
        if (skipping_ && skip(step)) return;
        try {
            carry_out(step);
        } catch (const ExtractionStopped&) {
            throw;
        } catch (...) {
            if (step.kind == Step::Kind::BeginChunks || step.kind == Step::Kind::Chunk) {
                skipping_ = true;
                skipped_entry_ = step.entry_number;
            }
            fail(failure_path(step), std::current_exception());
        }
    }

    // The walk's side stopped with `failure`, which belongs to no entry: the run ends.
    // A file being written is left as any failed file is. Throws ExtractionStopped.
    [[noreturn]] void fail_run(const std::exception_ptr& failure) {
        discard_output(output_path_);
        failures_.report(std::string(), message_of(failure));
        throw ExtractionStopped(failure);
    }

private:
    void carry_out(const Step& step) {
        switch (step.kind) {
            case Step::Kind::Progress:
                actions_.progress(step.text);
                break;
            case Step::Kind::Directory:
                actions_.directory(step.text, step.record);
                break;
            case Step::Kind::Parent:
                actions_.parent_directory(step.text);
                break;
            case Step::Kind::Listed:
                actions_.file_listed(step.text, step.record, step.entry);
                break;
            case Step::Kind::StoredFile:
                extract_plain(step);
                break;
            case Step::Kind::StoredSlot:
                write_slot(step);
                break;
            case Step::Kind::BeginChunks:
                open_output(step.text, *step.entry, Message::FailedToOpenCompressedFile);
                break;
            case Step::Kind::Chunk:
                inflate_chunk(step.slot);
                break;
            case Step::Kind::EndChunks:
                close_output(Message::FailedToWriteCompressedFile);
                break;
            case Step::Kind::Failed:
                std::rethrow_exception(step.failure);
        }
    }

    // The rest of a compressed file whose writing failed: its chunks, its end, and the
    // reading side's own failure of it (the file's failure is already reported) are
    // dropped. Returns whether `step` was one of them; the first step of another entry
    // ends the skipping.
    bool skip(const Step& step) {
        if (step.entry_number != skipped_entry_) {
            skipping_ = false;
            return false;
        }
        if (step.kind == Step::Kind::Chunk) {
            // A slot is given back only once no thread works on it any more.
            pool_.wait(step.slot);
            pool_.release(step.slot);
        }
        return true;
    }

    const std::string& failure_path(const Step& step) const {
        return step.kind == Step::Kind::Chunk || step.kind == Step::Kind::EndChunks ? output_path_ : step.text;
    }

    void extract_plain(const Step& step) {
        if (!names_a_file(step.entry)) throw Failure(Message::FailedToOpenResourceFile);
        vfs::ResourceFile stream(archive_, *step.entry);
        open_output(step.text, *step.entry, Message::FailedToOpenPlainFile);
        stored_copier_.copy(stream, *output_);
        output_size_ = stream.position();
        close_output(Message::FailedToWritePlainFile);
    }

    // A small stored file whose data the pool has read: written as extract_plain writes
    // it, up to the damage if there is one. The slot is given back whatever happens.
    void write_slot(const Step& step) {
        struct Release {
            InflatePool& pool;
            std::size_t slot;
            ~Release() { pool.release(slot); }
        } release{pool_, step.slot};
        // Waited for first: the slot cannot be given back while it is being read.
        const InflatePool::Inflated data = pool_.wait(step.slot);
        if (data.failure) std::rethrow_exception(data.failure);
        open_output(step.text, *step.entry, Message::FailedToOpenPlainFile);
        if (!output_->write(data.data, data.size)) throw Failure(Message::FailedToWritePlainFile);
        if (data.unreadable) throw vfs::DataError();
        output_size_ = data.size;
        close_output(Message::FailedToWritePlainFile);
    }

    void open_output(const std::string& path, const vfs::DirEntry& entry, Message open_failure) {
        output_path_ = path;
        output_entry_ = entry;
        output_size_ = 0;
        output_ = actions_.create_file(path, open_failure);
        if (!output_) throw Failure(open_failure);
    }

    void inflate_chunk(std::size_t slot) {
        const InflatePool::Inflated chunk = pool_.wait(slot);
        if (chunk.failure) {
            pool_.release(slot);
            std::rethrow_exception(chunk.failure);
        }
        if (chunk.unreadable) {
            pool_.release(slot);
            throw vfs::DataError();
        }
        if (chunk.status != vfs::ChunkInflater::Status::Ok) {
            pool_.release(slot);
            throw vfs::DataError(vfs::ChunkInflater::failure(chunk.status));
        }
        const bool written = output_->write(chunk.data, chunk.size);
        pool_.release(slot);
        if (!written) throw Failure(Message::FailedToWriteCompressedFile);
        output_size_ += chunk.size;
    }

    // A file whose close fails is incomplete like any other: the output is kept until
    // the close has succeeded, so that the failure can discard it.
    void close_output(Message write_failure) {
        if (!output_->close()) throw Failure(write_failure);
        output_.reset();
        actions_.file_done(output_path_, output_entry_, output_size_);
    }

    // The output left by a failed file goes, unless it is to be kept.
    void discard_output(const std::string& path) {
        if (!output_) return;
        output_.reset();
        if (!settings_.keep_partial) actions_.discard_file(path);
        actions_.file_failed(path, output_entry_);
    }

    // Handles the failure of the entry at `path`: what it left is discarded if asked,
    // then it is reported and the run goes on, or the run stops.
    void fail(const std::string& path, const std::exception_ptr& failure) {
        discard_output(path);
        failures_.report(path, message_of(failure));
        if (settings_.go_on_after_failure && !is_fatal(failure)) {
            actions_.entry_failed(path);
            return;
        }
        throw ExtractionStopped(failure);
    }

    // A failure that ends the run whatever the settings: the tree cannot be trusted any
    // more, or it is not a failure of the archive or the output at all.
    static bool is_fatal(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Failure& e) {
            return e.fatal();
        } catch (const vfs::DataError&) {
            return false;
        } catch (...) {
            return true;
        }
    }

    const vfs::VfsArchive& archive_;
    EntryActions& actions_;
    FailureReport& failures_;
    InflatePool& pool_;
    const EngineSettings& settings_;
    StoredCopier stored_copier_;
    std::unique_ptr<OutputFile> output_;
    std::string output_path_;
    vfs::DirEntry output_entry_{};
    std::uint64_t output_size_ = 0;
    bool skipping_ = false;
    std::uint64_t skipped_entry_ = 0;  // the entry whose remaining steps are dropped
};

// Where the walk's side sends its steps: straight to the committer, or through a queue
// to the committer on another thread.
class StepChannel {
public:
    virtual ~StepChannel() = default;
    virtual void send(Step&& step) = 0;
    // Whether the walk should go on after sending a failure.
    virtual bool goes_on_after_failure() const = 0;
};

class InlineChannel final : public StepChannel {
public:
    explicit InlineChannel(StepCommitter& committer) : committer_(committer) {}
    void send(Step&& step) override { committer_.commit(step); }
    // The committer itself stops the run when it must.
    bool goes_on_after_failure() const override { return true; }

private:
    StepCommitter& committer_;
};

class QueueChannel final : public StepChannel {
public:
    QueueChannel(BoundedQueue<Step>& queue, bool go_on) : queue_(queue), go_on_(go_on) {}
    void send(Step&& step) override {
        if (!queue_.push(std::move(step))) throw WalkEnded();  // the committer has stopped
    }
    bool goes_on_after_failure() const override { return go_on_; }

private:
    BoundedQueue<Step>& queue_;
    bool go_on_;
};

// The walk's side: turns what the walk meets into steps, reading the chunks of
// compressed files on the way.
class StepProducer final : public WalkVisitor {
public:
    // With `workers_read`, chunk payloads are located here and read by the thread that
    // inflates them.
    StepProducer(const vfs::VfsArchive& archive, InflatePool& pool, StepChannel& channel, bool reads_data,
                 bool workers_read)
        : archive_(archive), pool_(pool), channel_(channel), reads_data_(reads_data), workers_read_(workers_read) {}

    // The progress of the record the walk takes next.
    void progress(std::string_view name) override { send(Step::Kind::Progress, entry_ + 1, std::string(name)); }

    void directory(const vfs::DirEntry& record, const std::string& path, bool implied) override {
        Step step;
        step.entry_number = ++entry_;
        step.kind = implied ? Step::Kind::Parent : Step::Kind::Directory;
        step.text = path;
        step.record = record;
        channel_.send(std::move(step));
    }

    void file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
              const std::string& path) override {
        Step step;
        step.entry_number = ++entry_;
        step.text = path;
        step.record = record;
        step.entry = target;
        // Until file() returns, a failure the walk reports is this file's.
        in_file_ = true;
        if (!reads_data_) {
            step.kind = Step::Kind::Listed;
            channel_.send(std::move(step));
        } else if (record.type == vfs::ENTRY_FILE) {
            step.kind = Step::Kind::StoredFile;
            if (workers_read_ && names_a_file(target)) read_in_slot(step);
            channel_.send(std::move(step));
        } else {
            extract_compressed(target, path);
        }
        in_file_ = false;
    }

    void failed(const std::string& path, std::exception_ptr failure) override {
        Step step;
        step.entry_number = in_file_ ? entry_ : ++entry_;
        in_file_ = false;
        step.kind = Step::Kind::Failed;
        step.text = path;
        step.failure = std::move(failure);
        channel_.send(std::move(step));
        if (!channel_.goes_on_after_failure()) throw WalkEnded();
    }

private:
    void extract_compressed(const std::optional<vfs::DirEntry>& target, const std::string& path) {
        if (!names_a_file(target)) throw Failure(Message::FailedToOpenResourceFile);
        Step begin;
        begin.kind = Step::Kind::BeginChunks;
        begin.entry_number = entry_;
        begin.text = path;
        begin.entry = target;
        channel_.send(std::move(begin));

        vfs::ResourceFile stream(archive_, *target);
        vfs::ChunkReader chunks(stream, workers_read_ ? &archive_.source() : nullptr);
        while (const std::uint32_t length = chunks.next_length()) {
            const std::size_t slot = pool_.acquire();
            try {
                fill_slot(chunks, slot, length);
            } catch (...) {
                pool_.abandon(slot);
                throw;
            }
            Step step;
            step.kind = Step::Kind::Chunk;
            step.entry_number = entry_;
            step.slot = slot;
            channel_.send(std::move(step));
        }
        send(Step::Kind::EndChunks, entry_, std::string());
    }

    // A small stored file whose data is scattered over the archive is handed to the pool
    // to read, so that its reads, one per run, go on beside the writing of other files.
    // A file in one or two runs costs less to read than to hand over, and is left to the
    // committer; so is one whose data cannot be located, which then meets the same damage.
    void read_in_slot(Step& step) {
        constexpr std::size_t SCATTERED_RUNS = 3;
        const std::uint32_t size = step.entry->size;
        if (size == 0 || size > InflatePool::SLOT_INPUT) return;
        located_.clear();
        try {
            vfs::ResourceFile stream(archive_, *step.entry);
            if (stream.next_extents(size, located_) != size) return;
        } catch (const vfs::DataError&) {
            return;
        }
        archive_.note_runs(located_.size(), size);
        if (located_.size() < SCATTERED_RUNS) return;
        const std::size_t slot = pool_.acquire();
        pool_.runs(slot).assign(located_.begin(), located_.end());
        pool_.submit(slot, size, false);
        step.kind = Step::Kind::StoredSlot;
        step.slot = slot;
    }

    // A chunk that fits a slot is inflated by the pool. A longer one is read and
    // inflated here in slot-sized pieces, all of it read before its outcome is handed
    // over, so that damaged data in it is reported first, as for any chunk.
    void fill_slot(vfs::ChunkReader& chunks, std::size_t slot, std::uint32_t length) {
        if (length <= InflatePool::SLOT_INPUT) {
            if (chunks.locates()) {
                chunks.locate_payload(length, pool_.runs(slot));
                // Reads made elsewhere still tell the archive how scattered its data is.
                archive_.note_runs(pool_.runs(slot).size(), length);
            } else {
                chunks.read_payload(pool_.input(slot), length);
            }
            pool_.submit(slot, length);
            return;
        }
        inflater_.begin(pool_.output(slot), pool_.output_capacity());
        vfs::ChunkInflater::Result result{vfs::ChunkInflater::Status::Pending, 0};
        for (std::uint32_t left = length; left > 0;) {
            const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, InflatePool::SLOT_INPUT));
            chunks.read_payload(pool_.input(slot), piece);
            left -= piece;
            result = inflater_.feed(pool_.input(slot), piece, left == 0);
        }
        pool_.complete(slot, result);
    }

    void send(Step::Kind kind, std::uint64_t entry_number, std::string text) {
        Step step;
        step.kind = kind;
        step.entry_number = entry_number;
        step.text = std::move(text);
        channel_.send(std::move(step));
    }

    const vfs::VfsArchive& archive_;
    InflatePool& pool_;
    StepChannel& channel_;
    bool reads_data_;
    bool workers_read_;
    std::uint64_t entry_ = 0;  // the number of the last entry begun
    bool in_file_ = false;     // file() has begun the entry and not returned
    std::vector<vfs::ResourceFile::Extent> located_;  // runs of a stored file, reused
    vfs::ChunkInflater inflater_;  // for chunks longer than a slot
};

// Thrown when the reading thread cannot be started; nothing has been done yet.
struct NoReadingThread {};

// Runs the walk on its own thread, which ends the queue however the walk ends: finished
// (also when it stopped early because the committer will stop), or failed with what
// stopped it. The thread is stopped and joined on destruction, also when the committer
// gives up early.
class ReadingThread {
public:
    ReadingThread(DirectoryWalk& walk, BoundedQueue<Step>& steps, InflatePool& pool)
        : steps_(steps), pool_(pool), thread_(host::start_thread([&walk, &steps] { read_ahead(walk, steps); })) {
        if (!thread_.joinable()) throw NoReadingThread();
    }

    ~ReadingThread() {
        steps_.close();
        pool_.cancel();
        thread_.join();
    }
    ReadingThread(const ReadingThread&) = delete;
    ReadingThread& operator=(const ReadingThread&) = delete;

private:
    static void read_ahead(DirectoryWalk& walk, BoundedQueue<Step>& steps) {
        std::exception_ptr failure;
        try {
            walk.extract_archive();
        } catch (const WalkEnded&) {
            // The committer stops at the failure just sent, or has stopped.
        } catch (const InflatePool::Cancelled&) {
            // The committer has stopped.
        } catch (...) {
            failure = std::current_exception();
        }
        steps.end(std::move(failure));
    }

    BoundedQueue<Step>& steps_;
    InflatePool& pool_;
    std::thread thread_;
};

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
    StepCommitter committer(archive, actions, failures, pool, settings);
    QueueChannel channel(steps, settings.go_on_after_failure);
    // The reading thread only locates payloads: the reads, one per block of a
    // fragmented archive, are shared by the threads that inflate.
    StepProducer producer(archive, pool, channel, actions.reads_data(), true);
    DirectoryWalk walk(archive, producer, settings.selection, settings.accepts_name);
    {
        ReadingThread reader(walk, steps, pool);
        while (const std::optional<Step> step = steps.pop()) committer.commit(*step);
        if (const std::exception_ptr failure = steps.failure()) committer.fail_run(failure);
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

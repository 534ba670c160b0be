#include "pipeline/step_committer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "chunk_inflater.h"
#include "host/host.h"
#include "resource_file.h"

namespace morvask {

StepCommitter::StepCommitter(const vfs::VfsArchive& archive, EntryActions& actions, FailureReport& failures, InflatePool& pool,
                             const EngineSettings& settings, bool writes_ahead)
    : archive_(archive), actions_(actions), failures_(failures), pool_(pool), settings_(settings),
      stored_copier_(archive),
      // A line printed for each record would have to wait for the file before it: with
      // one, each file is written here.
      writes_ahead_(writes_ahead && actions.writes_ahead() && !actions.prints_between_files()) {}

// Carries out `step`. A failure is reported and the run goes on, or the run stops:
// ExtractionStopped is thrown.
void StepCommitter::commit(const Step& step) {
    if (settings_.stop_requested && settings_.stop_requested()) interrupt();
    if (skipping_ && skip(step)) return;
    try {
        if (must_retire_before(step)) retire_all();
        carry_out(step);
    } catch (const ExtractionStopped&) {
        throw;
    } catch (const ExtractionInterrupted&) {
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
void StepCommitter::fail_run(const std::exception_ptr& failure) {
    retire_all();
    discard_output(output_path_);
    failures_.report(std::string(), message_of(failure), reason_of(failure));
    throw ExtractionStopped(failure);
}

void StepCommitter::finish() { retire_all(); }

// The run was asked to stop: the files in flight, all begun before, are finished and
// reported as the steps before this one; the file being written is closed and, unless
// it is to be kept, removed, as after a failure, but nothing is reported.
void StepCommitter::interrupt() {
    retire_all();
    if (output_) {
        output_.reset();
        if (!settings_.keep_partial) actions_.discard_file(output_path_);
    }
    throw ExtractionInterrupted();
}

void StepCommitter::carry_out(const Step& step) {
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
bool StepCommitter::skip(const Step& step) {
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

const std::string& StepCommitter::failure_path(const Step& step) const {
    return step.kind == Step::Kind::Chunk || step.kind == Step::Kind::EndChunks ? output_path_ : step.text;
}

void StepCommitter::extract_plain(const Step& step) {
    if (!names_a_file(step.entry)) throw Failure(Message::FailedToOpenResourceFile);
    if (hands_ahead(*step.entry)) {
        hand_ahead(step);
        return;
    }
    vfs::ResourceFile stream(archive_, *step.entry);
    open_output(step.text, *step.entry, Message::FailedToOpenPlainFile);
    stored_copier_.copy(stream, *output_);
    output_size_ = stream.position();
    close_output(Message::FailedToWritePlainFile);
}

// A small stored file whose data the pool has read: written as extract_plain writes
// it, up to the damage if there is one. The slot is given back whatever happens.
void StepCommitter::write_slot(const Step& step) {
    struct Release {
        InflatePool& pool;
        std::size_t slot;
        ~Release() { pool.release(slot); }
    } release{pool_, step.slot};
    // Waited for first: the slot cannot be given back while it is being read.
    const InflatePool::Inflated data = pool_.wait(step.slot);
    if (data.failure) std::rethrow_exception(data.failure);
    open_output(step.text, *step.entry, Message::FailedToOpenPlainFile);
    if (!output_->append(data.data, data.size)) throw Failure(Message::FailedToWritePlainFile);
    if (data.unreadable) throw vfs::DataError();
    output_size_ = data.size;
    close_output(Message::FailedToWritePlainFile);
}

void StepCommitter::open_output(const std::string& path, const vfs::DirEntry& entry, Message open_failure) {
    // The files in flight are written and reported before this one is begun: writes reach
    // the disk in walk order, and nothing is in flight while the committer writes a file.
    retire_all();
    output_path_ = path;
    output_entry_ = entry;
    output_size_ = 0;
    output_ = actions_.create_file(path, open_failure);
    if (!output_) throw Failure(open_failure);
}

void StepCommitter::inflate_chunk(std::size_t slot) {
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
    const bool written = output_->append(chunk.data, chunk.size);
    pool_.release(slot);
    if (!written) throw Failure(Message::FailedToWriteCompressedFile);
    output_size_ += chunk.size;
}

// A file whose close fails is incomplete like any other: the output is kept until
// the close has succeeded, so that the failure can discard it.
void StepCommitter::close_output(Message write_failure) {
    if (!output_->close()) throw Failure(write_failure);
    output_.reset();
    actions_.file_done(output_path_, output_entry_, output_size_);
}

// The output left by a failed file goes, unless it is to be kept.
void StepCommitter::discard_output(const std::string& path) {
    if (!output_) return;
    output_.reset();
    if (!settings_.keep_partial) actions_.discard_file(path);
    actions_.file_failed(path, output_entry_);
}

// Handles the failure of the entry at `path`: what it left is discarded if asked,
// then it is reported and the run goes on, or the run stops.
void StepCommitter::fail(const std::string& path, const std::exception_ptr& failure) {
    retire_all();  // the files before it are reported first
    discard_output(path);
    report_failure(path, failure);
}

// Reports the failure of the entry at `path`, whose output is dealt with, and goes on
// or stops the run.
void StepCommitter::report_failure(const std::string& path, const std::exception_ptr& failure) {
    failures_.report(path, message_of(failure), reason_of(failure));
    if (settings_.go_on_after_failure && !is_fatal(failure)) {
        actions_.entry_failed(path);
        return;
    }
    undo_ahead();
    throw ExtractionStopped(failure);
}

// A failure that ends the run whatever the settings: the tree cannot be trusted any
// more, or it is not a failure of the archive or the output at all.
bool StepCommitter::is_fatal(const std::exception_ptr& failure) {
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

namespace {

// Files in flight hold a descriptor each. The rest of the run (the archive, the folders
// on the way to each output, the standard streams) keeps at least what it needed before
// files were written ahead, RESERVED, and half of whatever the limit leaves beyond that.
std::size_t files_in_flight_at_most() {
    constexpr std::size_t RESERVED = 64;
    const std::size_t limit = host::open_file_limit();
    if (limit <= RESERVED) return 0;
    return std::min<std::size_t>(AheadWriter::IN_FLIGHT, (limit - RESERVED) / 2);
}

}  // namespace

// Whether the stored file `entry` is written ahead; the writer starts with the first.
bool StepCommitter::hands_ahead(const vfs::DirEntry& entry) {
    if (!writes_ahead_ || entry.size > AheadWriter::MAX_SIZE) return false;
    if (ahead_) return true;
    const std::size_t most = files_in_flight_at_most();
    if (most == 0) {
        writes_ahead_ = false;  // no descriptors to spare: every file is written here
        return false;
    }
    try {
        ahead_ = std::make_unique<AheadWriter>(archive_, most);
    } catch (const AheadWriter::NotStarted&) {
        writes_ahead_ = false;  // the system gives no thread: every file is written here
        return false;
    }
    handed_.resize(most);
    return true;
}

// Creates the file of `step` here, in walk order, and hands its writing to the writer.
void StepCommitter::hand_ahead(const Step& step) {
    retire_done();
    if (ahead_->in_flight() == ahead_->most()) retire(ahead_->take());
    std::unique_ptr<vfs::File> file = create_ahead(step.text);
    Handed& handed = handed_[(handed_first_ + ahead_->in_flight()) % handed_.size()];
    handed.path.assign(step.text);
    handed.entry = *step.entry;
    ahead_->hand(std::move(file), *step.entry);
}

// While files are in flight, one of them may yet fail and stop the run, and then what
// was created after it must go: only a new name, which removing undoes, is made. A name
// in use is replaced once nothing before it can fail any more.
std::unique_ptr<vfs::File> StepCommitter::create_ahead(const std::string& path) {
    if (ahead_->in_flight() > 0) {
        if (std::unique_ptr<vfs::File> file = actions_.create_new_file(path, Message::FailedToOpenPlainFile)) {
            return file;
        }
        retire_all();
    }
    std::unique_ptr<vfs::File> file = actions_.create_file(path, Message::FailedToOpenPlainFile);
    if (!file) throw Failure(Message::FailedToOpenPlainFile);
    return file;
}

// A directory waits for the files in flight when a failure of one of them stops the run:
// a stopped run makes nothing after its failure. The other steps that report reach
// retire_all where they report or open a file.
bool StepCommitter::must_retire_before(const Step& step) const {
    if (!ahead_ || ahead_->in_flight() == 0) return false;
    switch (step.kind) {
        case Step::Kind::Directory:
        case Step::Kind::Parent:
            return !settings_.go_on_after_failure;
        default:
            return false;
    }
}

// Reports the files the writer has finished, without waiting for the others.
void StepCommitter::retire_done() {
    while (const std::optional<AheadWriter::Outcome> outcome = ahead_->take_if_done()) retire(*outcome);
}

void StepCommitter::retire_all() {
    if (!ahead_) return;
    while (ahead_->in_flight() > 0) retire(ahead_->take());
}

// Reports the oldest file in flight, whose outcome is `outcome`, as the committer reports
// a file it wrote itself.
void StepCommitter::retire(const AheadWriter::Outcome& outcome) {
    const Handed& done = handed_[handed_first_];
    handed_first_ = (handed_first_ + 1) % handed_.size();
    if (!outcome.failure) {
        actions_.file_done(done.path, done.entry, outcome.size);
        return;
    }
    if (!settings_.keep_partial) actions_.discard_file(done.path);
    actions_.file_failed(done.path, done.entry);
    report_failure(done.path, outcome.failure);
}

// The run stops at a failure: the files created after it, all new names, are removed
// (kept partial files are those of failed entries; these were never to be made).
void StepCommitter::undo_ahead() {
    if (!ahead_) return;
    ahead_->abandon();
    while (ahead_->in_flight() > 0) {
        ahead_->take();
        actions_.discard_file(handed_[handed_first_].path);
        handed_first_ = (handed_first_ + 1) % handed_.size();
    }
}

}  // namespace morvask

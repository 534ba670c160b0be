#include "pipeline/step_producer.h"

#include <algorithm>
#include <utility>

#include "report/failure.h"

namespace morvask {

// With `workers_read`, chunk payloads are located here and read by the thread that
// inflates them.
StepProducer::StepProducer(const vfs::VfsArchive& archive, InflatePool& pool, StepChannel& channel, bool reads_data,
                           bool workers_read)
    : archive_(archive), pool_(pool), channel_(channel), reads_data_(reads_data), workers_read_(workers_read) {}

// The progress of the record the walk takes next.
void StepProducer::progress(std::string_view name) { send(Step::Kind::Progress, entry_ + 1, std::string(name)); }

void StepProducer::directory(const vfs::DirEntry& record, const std::string& path, bool implied) {
    Step step;
    step.entry_number = ++entry_;
    step.kind = implied ? Step::Kind::Parent : Step::Kind::Directory;
    step.text = path;
    step.record = record;
    channel_.send(std::move(step));
}

void StepProducer::file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                        const std::string& path) {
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

void StepProducer::failed(const std::string& path, std::exception_ptr failure) {
    Step step;
    step.entry_number = in_file_ ? entry_ : ++entry_;
    in_file_ = false;
    step.kind = Step::Kind::Failed;
    step.text = path;
    step.failure = std::move(failure);
    channel_.send(std::move(step));
    if (!channel_.goes_on_after_failure()) throw WalkEnded();
}

void StepProducer::extract_compressed(const std::optional<vfs::DirEntry>& target, const std::string& path) {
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
void StepProducer::read_in_slot(Step& step) {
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
void StepProducer::fill_slot(vfs::ChunkReader& chunks, std::size_t slot, std::uint32_t length) {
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

void StepProducer::send(Step::Kind kind, std::uint64_t entry_number, std::string text) {
    Step step;
    step.kind = kind;
    step.entry_number = entry_number;
    step.text = std::move(text);
    channel_.send(std::move(step));
}

}  // namespace morvask

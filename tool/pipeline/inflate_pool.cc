#include "pipeline/inflate_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "host/threads.h"

namespace morvask {

namespace {
// Runs a slot can list before it grows: a chunk of SLOT_INPUT bytes over blocks of 512.
constexpr std::size_t RUNS_RESERVED = InflatePool::SLOT_INPUT / 512 + 2;
}  // namespace

InflatePool::InflatePool(unsigned workers, std::size_t slots_per_worker, std::size_t output_capacity,
                         std::function<void()> before_waiting, const vfs::ByteSource& source)
    : output_capacity_(output_capacity), before_waiting_(std::move(before_waiting)), source_(source) {
    workers = std::min(workers, MAX_WORKERS);
    // The writing side inflates too: it counts as one more worker.
    const std::size_t slots = slots_per_worker * (workers + 1);
    slots_.resize(slots);
    jobs_.resize(slots);
    for (std::size_t i = 0; i < slots; ++i) {
        slots_[i].input.resize(SLOT_INPUT);
        slots_[i].output.resize(output_capacity);
        slots_[i].runs.reserve(RUNS_RESERVED);
        free_.push_back(slots - 1 - i);
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        std::thread worker = host::start_thread([this] { work(); });
        if (!worker.joinable()) break;
        workers_.push_back(std::move(worker));
    }
}

InflatePool::~InflatePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    job_queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

std::size_t InflatePool::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cancelled_) throw Cancelled();
    if (free_.empty()) {
        lock.unlock();
        before_waiting_();
        lock.lock();
        reader_waits_ = true;
        slot_freed_.wait(lock, [&] { return cancelled_ || !free_.empty(); });
        reader_waits_ = false;
        if (cancelled_) throw Cancelled();
    }
    const std::size_t slot = free_.back();
    free_.pop_back();
    Slot& s = slots_[slot];
    s.state = State::Filling;
    s.runs.clear();
    s.inflate = true;
    s.unreadable = false;
    s.failure = nullptr;
    return slot;
}

void InflatePool::submit(std::size_t slot, std::uint32_t length, bool inflate) {
    Slot& s = slots_[slot];
    s.inflate = inflate;
    if (workers_.empty()) {
        s.length = length;
        carry_out(s, inline_inflater_);
        finish(slot, s.result);
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.length = length;
        s.state = State::Queued;
        jobs_[(jobs_head_ + jobs_count_) % jobs_.size()] = slot;
        ++jobs_count_;
        wake = idle_workers_ > 0;
    }
    if (wake) job_queued_.notify_one();
}

void InflatePool::complete(std::size_t slot, vfs::ChunkInflater::Result result) { finish(slot, result); }

void InflatePool::carry_out(Slot& slot, vfs::ChunkInflater& inflater) {
    try {
        read_and_inflate(slot, inflater);
    } catch (...) {
        slot.failure = std::current_exception();
    }
}

void InflatePool::read_and_inflate(Slot& slot, vfs::ChunkInflater& inflater) {
    slot.unreadable = false;
    std::uint32_t at = 0;
    for (const vfs::ResourceFile::Extent& run : slot.runs) {
        // The runs cover the chunk's length, which fits the input; checked all the same,
        // since a wrong list must not write past the buffer.
        const std::size_t got =
            run.length > slot.input.size() - at ? 0 : source_.read_at(run.offset, slot.input.data() + at, run.length);
        if (got != run.length) {
            // What was read before is handed over all the same: of stored data, every
            // byte before the damage is kept.
            slot.unreadable = true;
            slot.result = {vfs::ChunkInflater::Status::Ok, at + got};
            return;
        }
        at += run.length;
    }
    slot.result = slot.inflate
                      ? inflater.inflate(slot.input.data(), slot.length, slot.output.data(), slot.output.size())
                      : vfs::ChunkInflater::Result{vfs::ChunkInflater::Status::Ok, slot.length};
}

void InflatePool::finish(std::size_t slot, vfs::ChunkInflater::Result result) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[slot].result = result;
        slots_[slot].state = State::Done;
        wake = committer_waits_for_ == slot;
    }
    if (wake) job_done_.notify_one();
}

void InflatePool::abandon(std::size_t slot) { release(slot); }

InflatePool::Inflated InflatePool::wait(std::size_t slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = slots_[slot];
    // Rather than sleep while chunks are queued, the writing side inflates them itself,
    // oldest first (its own chunk, when queued, is the oldest): a thread that sleeps and
    // is woken per chunk costs more than the chunk's handover.
    while (s.state != State::Done && jobs_count_ > 0) {
        const std::size_t job = take_job();
        lock.unlock();
        carry_out(slots_[job], writer_inflater_);
        lock.lock();
        slots_[job].state = State::Done;
    }
    if (s.state != State::Done) {
        committer_waits_for_ = slot;
        job_done_.wait(lock, [&] { return s.state == State::Done; });
        committer_waits_for_ = NO_SLOT;
    }
    return {s.failure, s.unreadable, s.result.status, s.inflate ? s.output.data() : s.input.data(),
            s.result.produced};
}

std::size_t InflatePool::take_job() {
    const std::size_t slot = jobs_[jobs_head_];
    jobs_head_ = (jobs_head_ + 1) % jobs_.size();
    --jobs_count_;
    slots_[slot].state = State::Inflating;
    return slot;
}

void InflatePool::release(std::size_t slot) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[slot].state = State::Free;
        free_.push_back(slot);
        // The reading side is woken once half the slots are free, to fill them in one go.
        wake = reader_waits_ && 2 * free_.size() >= slots_.size();
    }
    if (wake) slot_freed_.notify_one();
}

void InflatePool::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    slot_freed_.notify_all();
}

// A worker whose inflater cannot be set up (no memory) takes no chunk: the others and
// the writing side do them.
void InflatePool::work() {
    std::unique_ptr<vfs::ChunkInflater> inflater;
    try {
        inflater = std::make_unique<vfs::ChunkInflater>();
    } catch (...) {
        return;
    }
    serve(*inflater);
}

void InflatePool::serve(vfs::ChunkInflater& inflater) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_workers_;
        job_queued_.wait(lock, [&] { return stopping_ || jobs_count_ > 0; });
        --idle_workers_;
        if (jobs_count_ == 0) return;  // stopping, and nothing left
        const std::size_t slot = take_job();
        Slot& s = slots_[slot];
        lock.unlock();
        carry_out(s, inflater);
        lock.lock();
        s.state = State::Done;
        if (committer_waits_for_ == slot) job_done_.notify_one();
    }
}

}  // namespace morvask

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

// The writing side inflates too: it counts as one more worker. It waits for one chunk
// at a time and is woken as soon as that one is done (a batch of 1): it inflates queued
// chunks itself while it waits, so it seldom sleeps.
InflatePool::InflatePool(unsigned workers, std::size_t slots_per_worker, std::size_t output_capacity,
                         std::function<void()> before_waiting, const vfs::ByteSource& source)
    : output_capacity_(output_capacity), before_waiting_(std::move(before_waiting)), source_(source),
      slots_(slots_per_worker * (std::min(workers, MAX_WORKERS) + 1), 1) {
    workers = std::min(workers, MAX_WORKERS);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_.slot(i);
        slot.input.resize(SLOT_INPUT);
        slot.output.resize(output_capacity);
        slot.runs.reserve(RUNS_RESERVED);
    }
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        std::thread worker = host::start_thread([this] { work(); });
        if (!worker.joinable()) break;
        workers_.push_back(std::move(worker));
    }
}

// Workers finish the chunk in hand; queued ones are left, since no one waits for them.
InflatePool::~InflatePool() {
    slots_.close();
    for (std::thread& worker : workers_) worker.join();
}

std::size_t InflatePool::acquire() {
    std::optional<std::size_t> slot = slots_.try_acquire();
    if (!slot) {
        before_waiting_();
        slot = slots_.acquire();
        if (!slot) throw Cancelled();
    }
    Slot& s = slots_.slot(*slot);
    s.runs.clear();
    s.inflate = true;
    s.unreadable = false;
    return *slot;
}

void InflatePool::submit(std::size_t slot, std::uint32_t length, bool inflate) {
    Slot& s = slots_.slot(slot);
    s.inflate = inflate;
    s.length = length;
    if (workers_.empty()) {
        slots_.complete(slot, failure_of([&] { read_and_inflate(s, inline_inflater_); }));
        return;
    }
    slots_.submit(slot);
}

void InflatePool::complete(std::size_t slot, vfs::ChunkInflater::Result result) {
    slots_.slot(slot).result = result;
    slots_.complete(slot);
}

void InflatePool::abandon(std::size_t slot) { slots_.withdraw(slot); }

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

// Slots are waited for in the order they were acquired, so `slot` is the oldest.
InflatePool::Inflated InflatePool::wait(std::size_t slot) {
    slots_.next_run([this](std::size_t job) { read_and_inflate(slots_.slot(job), writer_inflater_); });
    const Slot& s = slots_.slot(slot);
    return {slots_.failure(slot), s.unreadable, s.result.status, s.inflate ? s.output.data() : s.input.data(),
            s.result.produced};
}

void InflatePool::release(std::size_t slot) {
    if (slot == slots_.oldest()) slots_.release(1);
}

void InflatePool::cancel() { slots_.close(); }

// A worker whose inflater cannot be set up (no memory) takes no chunk: the others and
// the writing side do them.
void InflatePool::work() {
    std::unique_ptr<vfs::ChunkInflater> inflater;
    try {
        inflater = std::make_unique<vfs::ChunkInflater>();
    } catch (...) {
        return;
    }
    slots_.serve([&](std::size_t slot) { read_and_inflate(slots_.slot(slot), *inflater); });
}

}  // namespace morvask

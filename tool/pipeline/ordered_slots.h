// OrderedSlots: a fixed ring of slots that carries jobs from one producer, through any
// number of workers, to one consumer, in the order the producer took the slots.
//
// A slot's life: the producer acquires the next slot of the ring, fills it and submits
// it (or completes it itself, or withdraws it); a worker takes it and does its job;
// the consumer takes the finished slots in acquisition order, as runs of ready slots,
// and releases them for the producer to acquire again. Workers finish out of order;
// the consumer never sees a slot before every older one. The ring bounds the jobs in
// flight, and a slot's payload (its buffers) is allocated once and reused: the owner
// of a slot may use its payload without the lock (the producer until it submits, a
// worker while it does the job, the consumer until it releases), since every hand-over
// goes through the lock.
//
// Failures. Whatever a job throws is caught and becomes the slot's failure, handed to
// the consumer with the slot (failure(slot)): no exception ends a worker. The
// producer's end is part of the state: end() says it finished, or stopped because of
// a failure; the consumer, once it has taken every slot, learns there is nothing more
// (next_run() gives 0) and why (failure()). A slot acquired but neither submitted nor
// completed when the producer ends is dropped, so that the consumer never waits for a
// slot that cannot come. The consumer's end is state too: after close() the producer's
// acquires and the workers' takes give nothing, and whoever waits in them returns (a
// worker first finishes the job in hand).
//
// Thread rule. One producer thread calls acquire, try_acquire, submit, complete,
// withdraw and end. Worker threads call take, done and serve. One consumer thread calls
// next_run, oldest, failure, release and close. The producer and the consumer may be the
// same thread, which then uses try_acquire only (waiting for room it alone can make
// would never end). The producer holds one slot at a time: each slot it acquires is
// submitted, completed or withdrawn before it acquires the next, so the jobs queue in
// acquisition order. Payload access: slot(i) by the slot's current owner, as above.
//
// Users: the extraction's InflatePool (the reading thread produces chunks, the writing
// thread consumes them and inflates queued ones itself while it waits) and the packer's
// compression stage (its writing thread hands out the pieces and takes their results).
//
// Wake rule. On a busy machine a wake-up costs more than handing over a small job, so
// a side sleeps until there is a batch worth waking for: the consumer until a run of
// `wake_batch` slots is ready from the oldest, or every slot handed over is ready
// (nothing more is coming soon), or the producer has ended and nothing is out; the
// producer, once the ring is full, until half of it is free, to fill it in one go. A
// worker is woken for each submitted job while some worker sleeps; a consumer that does
// jobs itself is woken for one only when no worker will take it. With a batch of 1 the
// consumer wakes for each slot as soon as it is ready: right for a consumer that does
// jobs itself while it waits (next_run with a helper), and so rarely sleeps.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace morvask {

// Runs `job`; what it throws, or null.
template <typename Job, typename... Args>
std::exception_ptr failure_of(Job&& job, Args&&... args) {
    try {
        std::forward<Job>(job)(std::forward<Args>(args)...);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

template <typename Payload>
class OrderedSlots {
public:
    // `count` slots (at least 1), their payloads default-made; the consumer is woken for
    // runs of `wake_batch` (at least 1, at most `count`).
    OrderedSlots(std::size_t count, std::size_t wake_batch)
        : slots_(std::max<std::size_t>(count, 1)),
          wake_batch_(std::min(std::max<std::size_t>(wake_batch, 1), slots_.size())) {}
    OrderedSlots(const OrderedSlots&) = delete;
    OrderedSlots& operator=(const OrderedSlots&) = delete;

    std::size_t size() const { return slots_.size(); }
    // The payload of ring slot `index`, for its current owner (or anyone before the
    // threads start, to set up buffers).
    Payload& slot(std::size_t index) { return slots_[index].payload; }

    // Producer. The next slot of the ring, waiting while every slot is out; nothing once
    // the consumer has closed.
    std::optional<std::size_t> acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!closed_ && out() == slots_.size()) {
            producer_waiting_ = true;
            slot_freed_.wait(lock, [&] { return closed_ || out() < slots_.size(); });
            producer_waiting_ = false;
        }
        return issue();
    }
    // The next slot if one is free, without waiting; nothing once closed.
    std::optional<std::size_t> try_acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        return issue();
    }
    // The slot just acquired goes to the workers.
    void submit(std::size_t index) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[index].state = State::Queued;
            filling_ = false;
            wake = idle_workers_ > 0;
            // With no worker to do it, now or after its job in hand, a consumer that does
            // jobs itself is woken instead.
            if (!wake && busy_workers_ == 0 && consumer_helping_) slot_ready_.notify_one();
        }
        if (wake) job_queued_.notify_one();
    }
    // The slot just acquired is ready as it is: its job was done by the producer.
    void complete(std::size_t index, std::exception_ptr failure = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        filling_ = false;
        finish(index, std::move(failure));
    }
    // The slot just acquired is given back unused, as if never acquired.
    void withdraw(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!filling_ || index != (issued_ - 1) % slots_.size()) return;
        filling_ = false;
        --issued_;
        slots_[index].state = State::Free;
    }
    // The producer acquires nothing more: it finished (`failure` null) or stopped
    // because of `failure`. A slot still being filled is withdrawn.
    void end(std::exception_ptr failure = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (filling_) {
                filling_ = false;
                --issued_;
                slots_[issued_ % slots_.size()].state = State::Free;
            }
            ended_ = true;
            failure_ = std::move(failure);
            if (consumer_waiting_) slot_ready_.notify_one();
        }
        job_queued_.notify_all();  // idle workers learn that no job will come
    }

    // Worker. The oldest submitted job's slot, waiting while there is none; nothing once
    // the producer has ended and every job is taken, or once the consumer has closed.
    std::optional<std::size_t> take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_workers_;
        job_queued_.wait(lock, [&] { return closed_ || next_job() || (ended_ && dispatched_ == issued_); });
        --idle_workers_;
        const std::optional<std::size_t> index = closed_ ? std::nullopt : dispatch();
        if (index) ++busy_workers_;
        return index;
    }
    // The job of a taken slot is done, with what it threw if anything.
    void done(std::size_t index, std::exception_ptr failure = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_workers_;
        finish(index, std::move(failure));
    }
    // Takes and does jobs with `job(index)` until take() gives nothing.
    template <typename Job>
    void serve(Job&& job) {
        while (const std::optional<std::size_t> index = take()) done(*index, failure_of(job, *index));
    }

    // Consumer. How many slots, from the oldest, are ready: waits for a run as the wake
    // rule says; 0 once the producer has ended and every slot is released, or once closed.
    std::size_t next_run() {
        return wait_for_run<void(std::size_t)>(nullptr);
    }
    // The same, but while the run is not due and jobs are queued, the consumer does them
    // itself with `job(index)`, oldest first, rather than sleep.
    template <typename Job>
    std::size_t next_run(Job&& job) {
        return wait_for_run(&job);
    }
    // How many slots, from the oldest, are ready now, without waiting: for a consumer
    // with other work of its own, which takes what is ready between pieces of it.
    std::size_t ready_now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ready_run(slots_.size());
    }
    // The ring index of the oldest slot not released: the first of a run.
    std::size_t oldest() const { return taken_ % slots_.size(); }
    // What the job of a ready slot threw, or null.
    const std::exception_ptr& failure(std::size_t index) const { return slots_[index].failure; }
    // After next_run() gave 0: what stopped the producer, or null when it finished.
    std::exception_ptr failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }
    // The consumer is done with the `count` oldest slots (ready ones, from a run).
    void release(std::size_t count) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            count = std::min(count, ready_run(count));
            for (std::size_t k = 0; k < count; ++k) {
                Slot& slot = slots_[taken_ % slots_.size()];
                slot.state = State::Free;
                slot.failure = nullptr;
                ++taken_;
            }
            dispatched_ = std::max(dispatched_, taken_);
            wake = producer_waiting_ && 2 * out() <= slots_.size();
        }
        if (wake) slot_freed_.notify_one();
    }
    // The consumer takes nothing more: acquires and takes give nothing, waiting ones return.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        slot_freed_.notify_all();
        job_queued_.notify_all();
    }

private:
    // Free: the producer's to acquire. Filling: the producer's. Queued: waits for a
    // worker. Working: a worker's. Ready: the consumer's, once every older one is.
    enum class State { Free, Filling, Queued, Working, Ready };
    struct Slot {
        Payload payload;
        State state = State::Free;
        std::exception_ptr failure;
    };

    // The lock is held in every function below. Positions count slots since the start:
    // [taken_, issued_) are out, the ring index of position p is p % size().
    std::size_t out() const { return issued_ - taken_; }

    // The consumer's wait; with `job`, it does queued jobs rather than sleep.
    template <typename Job>
    std::size_t wait_for_run(Job* job) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closed_ && !run_is_due()) {
            if (job && next_job()) {
                const std::size_t index = *dispatch();
                lock.unlock();
                std::exception_ptr failure = failure_of(*job, index);
                lock.lock();
                finish(index, std::move(failure));
                continue;
            }
            consumer_waiting_ = true;
            consumer_helping_ = job != nullptr;
            slot_ready_.wait(lock);
            consumer_waiting_ = false;
            consumer_helping_ = false;
        }
        return closed_ ? 0 : ready_run(out());
    }

    std::optional<std::size_t> issue() {
        if (closed_ || out() == slots_.size()) return std::nullopt;
        const std::size_t index = issued_ % slots_.size();
        ++issued_;
        filling_ = true;
        slots_[index].state = State::Filling;
        slots_[index].failure = nullptr;
        return index;
    }

    // Whether a submitted job waits; moves the dispatch position past slots the producer
    // completed itself. Jobs are queued in acquisition order, since one producer acquires
    // and submits in turn, so the oldest job is the first Queued slot from there.
    bool next_job() {
        while (dispatched_ < issued_ && slots_[dispatched_ % slots_.size()].state == State::Ready) ++dispatched_;
        return dispatched_ < issued_ && slots_[dispatched_ % slots_.size()].state == State::Queued;
    }
    std::optional<std::size_t> dispatch() {
        if (!next_job()) return std::nullopt;
        const std::size_t index = dispatched_++ % slots_.size();
        slots_[index].state = State::Working;
        return index;
    }

    void finish(std::size_t index, std::exception_ptr failure) {
        slots_[index].failure = std::move(failure);
        slots_[index].state = State::Ready;
        if (consumer_waiting_ && run_is_due()) slot_ready_.notify_one();
    }

    // Ready slots in order from the oldest, counting at most `limit`.
    std::size_t ready_run(std::size_t limit) const {
        std::size_t run = 0;
        while (run < limit && slots_[(taken_ + run) % slots_.size()].state == State::Ready) ++run;
        return run;
    }
    // A slot being filled is not counted as out: the consumer is not kept waiting for
    // what the producer has not handed over yet.
    bool run_is_due() const {
        const std::size_t wanted = std::min(wake_batch_, out() - (filling_ ? 1 : 0));
        return wanted > 0 ? ready_run(wanted) == wanted : ended_;
    }

    std::vector<Slot> slots_;
    const std::size_t wake_batch_;
    std::mutex mutex_;
    std::condition_variable slot_freed_;  // the producer waits for half the ring
    std::condition_variable job_queued_;  // idle workers wait for a job or the end
    std::condition_variable slot_ready_;  // the consumer waits for a run
    std::size_t issued_ = 0;      // positions acquired
    std::size_t dispatched_ = 0;  // positions before it are taken by a worker or ready
    std::size_t taken_ = 0;       // positions released by the consumer
    bool filling_ = false;        // position issued_ - 1 is the producer's
    std::size_t idle_workers_ = 0;  // waiting in take()
    std::size_t busy_workers_ = 0;  // between take() and done()
    bool producer_waiting_ = false;
    bool consumer_waiting_ = false;
    bool consumer_helping_ = false;  // the waiting consumer does jobs too
    bool ended_ = false;
    bool closed_ = false;
    std::exception_ptr failure_;
};

}  // namespace morvask

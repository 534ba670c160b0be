// OrderedSlots: slots come out in the order they were acquired whatever order the
// workers finish in; the producer's end and failure, the consumer's close and a job's
// exception reach whoever waits. Every scenario runs under a watchdog: a wait that
// never ends fails the test instead of hanging it.

#include "pipeline/ordered_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using morvask::OrderedSlots;

struct Job {
    std::size_t position = 0;  // set by the producer
    std::size_t result = 0;    // set by whoever does the job
};
using Slots = OrderedSlots<Job>;

// Runs `scenario` on its own thread; if it has not returned within a minute, the test
// fails and the program ends, since a thread stuck in a wait cannot be joined.
void within_a_minute(const std::string& what, const std::function<void()>& scenario) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread runner([&] {
        scenario();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        std::fprintf(stderr, "hangs: %s\n", what.c_str());
        std::abort();
    }
    lock.unlock();
    runner.join();
}

// Later positions finish first: the job's delay shrinks along each group of eight.
void slow_job(Job& job) {
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (7 - job.position % 8)));
    job.result = job.position * 3;
}

// Workers serving `slots` with slow_job, closed and joined when the scenario ends.
class WorkerGroup {
public:
    WorkerGroup(Slots& slots, unsigned count) : slots_(slots) {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] { slots_.serve([this](std::size_t slot) { slow_job(slots_.slot(slot)); }); });
        }
    }
    ~WorkerGroup() {
        slots_.close();
        for (std::thread& thread : threads_) thread.join();
    }

private:
    Slots& slots_;
    std::vector<std::thread> threads_;
};

TEST(OrderedSlots, DeliversInAcquisitionOrderWhateverOrderWorkersFinish) {
    struct Case {
        const char* name;
        std::size_t slots;
        std::size_t batch;
        unsigned workers;
        bool consumer_helps;
        bool producer_does_some;  // every fifth job done by the producer, every seventh withdrawn
    };
    const Case cases[] = {
        {"many workers, batches", 16, 4, 6, false, false},
        {"one slot, one worker", 1, 1, 1, false, false},
        {"consumer helps, batch of one", 8, 1, 3, true, false},
        {"producer completes and withdraws", 12, 5, 4, false, true},
        {"no workers, the consumer does every job", 4, 2, 0, true, true},
    };
    constexpr std::size_t JOBS = 600;
    for (const Case& c : cases) {
        within_a_minute(c.name, [&] {
            Slots slots(c.slots, c.batch);
            WorkerGroup workers(slots, c.workers);
            std::vector<std::size_t> expected;
            std::thread producer([&] {
                for (std::size_t position = 0; position < JOBS; ++position) {
                    const std::optional<std::size_t> slot = slots.acquire();
                    ASSERT_TRUE(slot);
                    Job& job = slots.slot(*slot);
                    job.position = position;
                    if (c.producer_does_some && position % 7 == 0) {
                        slots.withdraw(*slot);
                        continue;
                    }
                    expected.push_back(position * 3);
                    if (c.producer_does_some && position % 5 == 0) {
                        job.result = position * 3;
                        slots.complete(*slot);
                    } else {
                        slots.submit(*slot);
                    }
                }
                slots.end();
            });
            std::vector<std::size_t> delivered;
            const auto help = [&](std::size_t slot) { slow_job(slots.slot(slot)); };
            while (const std::size_t run = c.consumer_helps ? slots.next_run(help) : slots.next_run()) {
                for (std::size_t k = 0; k < run; ++k) {
                    const std::size_t slot = (slots.oldest() + k) % slots.size();
                    EXPECT_FALSE(slots.failure(slot));
                    delivered.push_back(slots.slot(slot).result);
                }
                slots.release(run);
            }
            producer.join();
            EXPECT_FALSE(slots.failure());
            EXPECT_EQ(delivered, expected) << c.name;
        });
    }
}

// A consumer waiting for slots learns of the producer's end, with its failure if any,
// even when the producer ends holding a slot it has not handed over.
TEST(OrderedSlots, ProducerEndReachesAWaitingConsumer) {
    struct Case {
        const char* name;
        bool fails;
        bool holds_a_slot;
    };
    const Case cases[] = {
        {"finishes", false, false},
        {"fails", true, false},
        {"fails holding a slot", true, true},
        {"finishes holding a slot", false, true},
    };
    for (const Case& c : cases) {
        within_a_minute(c.name, [&] {
            Slots slots(4, 2);
            WorkerGroup workers(slots, 2);
            std::thread producer([&] {
                const std::optional<std::size_t> first = slots.acquire();
                slots.slot(*first).position = 1;
                slots.submit(*first);
                if (c.holds_a_slot) slots.acquire();
                // The consumer is most likely asleep by now; the outcome is the same if not.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                slots.end(c.fails ? std::make_exception_ptr(std::runtime_error("source gone")) : nullptr);
            });
            std::vector<std::size_t> delivered;
            while (const std::size_t run = slots.next_run()) {
                for (std::size_t k = 0; k < run; ++k) delivered.push_back(slots.slot((slots.oldest() + k) % slots.size()).result);
                slots.release(run);
            }
            producer.join();
            EXPECT_EQ(delivered, std::vector<std::size_t>{3}) << c.name;
            const std::exception_ptr failure = slots.failure();
            EXPECT_EQ(static_cast<bool>(failure), c.fails) << c.name;
            if (failure) {
                EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
            }
        });
    }
}

// After close(), a producer waiting for room and workers waiting for jobs return with
// nothing, and so do later calls.
TEST(OrderedSlots, CloseReleasesWaitingProducerAndWorkers) {
    within_a_minute("close", [] {
        Slots slots(2, 1);
        std::atomic<unsigned> workers_returned{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i) {
            workers.emplace_back([&] {
                if (!slots.take()) ++workers_returned;
            });
        }
        std::optional<std::size_t> refused = 0;
        std::thread producer([&] {
            for (int i = 0; i < 2; ++i) slots.complete(*slots.acquire());  // the ring is full
            refused = slots.acquire();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slots.close();
        producer.join();
        for (std::thread& worker : workers) worker.join();
        EXPECT_FALSE(refused);
        EXPECT_EQ(workers_returned.load(), 3u);
        EXPECT_FALSE(slots.try_acquire());
        EXPECT_FALSE(slots.take());
        EXPECT_EQ(slots.next_run(), 0u);
    });
}

// What a job throws, on a worker or on the helping consumer, is that slot's failure;
// the other slots and the workers go on.
TEST(OrderedSlots, JobExceptionBecomesTheSlotsFailure) {
    for (const bool consumer_helps : {false, true}) {
        within_a_minute(consumer_helps ? "consumer helps" : "workers", [&] {
            Slots slots(8, 3);
            const auto job = [&](std::size_t slot) {
                Job& j = slots.slot(slot);
                if (j.position % 4 == 2) throw std::runtime_error("bad chunk " + std::to_string(j.position));
                j.result = j.position * 3;
            };
            std::vector<std::thread> workers;
            for (int i = 0; i < (consumer_helps ? 0 : 3); ++i) workers.emplace_back([&] { slots.serve(job); });
            std::thread producer([&] {
                for (std::size_t position = 0; position < 40; ++position) {
                    const std::size_t slot = *slots.acquire();
                    slots.slot(slot).position = position;
                    slots.submit(slot);
                }
                slots.end();
            });
            std::size_t position = 0;
            while (const std::size_t run = consumer_helps ? slots.next_run(job) : slots.next_run()) {
                for (std::size_t k = 0; k < run; ++k, ++position) {
                    const std::size_t slot = (slots.oldest() + k) % slots.size();
                    const std::exception_ptr& failure = slots.failure(slot);
                    ASSERT_EQ(static_cast<bool>(failure), position % 4 == 2) << position;
                    if (failure) {
                        try {
                            std::rethrow_exception(failure);
                        } catch (const std::runtime_error& e) {
                            EXPECT_EQ(std::string(e.what()), "bad chunk " + std::to_string(position));
                        }
                    } else {
                        EXPECT_EQ(slots.slot(slot).result, position * 3);
                    }
                }
                slots.release(run);
            }
            EXPECT_EQ(position, 40u);
            producer.join();
            slots.close();
            for (std::thread& worker : workers) worker.join();
        });
    }
}

}  // namespace

/*
 * Hands out threads against an optional process-wide budget: ThreadLimitForTests sets it,
 * start_thread takes one unit before asking the system, and a system refusal becomes a
 * non-joinable thread instead of an exception.
 */
#include "host/threads.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace morvask::host {

namespace {
// Threads the test limit still allows; negative when there is no limit.
std::atomic<long> threads_allowed{-1};
}  // namespace

std::thread start_thread(std::function<void()> body) {
    long allowed = threads_allowed.load();
    // On a failed exchange `allowed` is reloaded, so racing callers each take a distinct unit.
    while (allowed >= 0) {
        if (allowed == 0) return std::thread();
        if (threads_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::thread();
    }
}

ThreadLimitForTests::ThreadLimitForTests(unsigned allowed) : allowed_(allowed) {
    threads_allowed = static_cast<long>(allowed);
}

unsigned ThreadLimitForTests::started() const { return allowed_ - static_cast<unsigned>(threads_allowed.load()); }

ThreadLimitForTests::~ThreadLimitForTests() { threads_allowed = -1; }

}  // namespace morvask::host

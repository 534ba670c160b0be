// Starting threads. The system may refuse a thread (a process limit, exhausted memory):
// std::thread then throws std::system_error, and a pipeline that meets it half-way must
// go on with the threads it has rather than end in std::terminate. Every thread of the
// tool is started here, which also lets a test make the system refuse them.
#pragma once

#include <functional>
#include <thread>

namespace morvask::host {

// Starts `body` on a new thread. Returns a thread that is not joinable when the system
// refuses one; `body` is then not run.
std::thread start_thread(std::function<void()> body);

// For tests: while an object lives, the first `allowed` threads asked for start and the
// ones after are refused. Not to be nested, nor made while threads are being started.
class ThreadLimitForTests {
public:
    explicit ThreadLimitForTests(unsigned allowed);
    ~ThreadLimitForTests();
    ThreadLimitForTests(const ThreadLimitForTests&) = delete;
    ThreadLimitForTests& operator=(const ThreadLimitForTests&) = delete;

    // Threads started since the object was made.
    unsigned started() const;

private:
    unsigned allowed_;
};

}  // namespace morvask::host

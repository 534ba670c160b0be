#include "pipeline/reading_thread.h"

#include <exception>
#include <utility>

#include "host/threads.h"

namespace morvask {

ReadingThread::ReadingThread(DirectoryWalk& walk, BoundedQueue<Step>& steps, InflatePool& pool)
    : steps_(steps), pool_(pool), thread_(host::start_thread([&walk, &steps] { read_ahead(walk, steps); })) {
    if (!thread_.joinable()) throw NoReadingThread();
}

ReadingThread::~ReadingThread() {
    steps_.close();
    pool_.cancel();
    thread_.join();
}

void ReadingThread::read_ahead(DirectoryWalk& walk, BoundedQueue<Step>& steps) {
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

}  // namespace morvask

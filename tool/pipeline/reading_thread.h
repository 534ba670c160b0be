// ReadingThread: runs the walk on a thread of its own, ahead of the committer. However
// the walk ends, the thread ends the step queue with it: finished (also when it stopped
// early because the committer will stop), or failed with what stopped it, so that the
// committer never waits for steps that will not come. Destroying it closes the queue,
// cancels the pool and joins the thread, also when the committer gives up early.
//
// Thread rule: made and destroyed by the committing thread.
#pragma once

#include <thread>

#include "pipeline/bounded_queue.h"
#include "pipeline/directory_walk.h"
#include "pipeline/inflate_pool.h"
#include "pipeline/step.h"

namespace morvask {

// Thrown when the reading thread cannot be started; nothing has been done yet.
struct NoReadingThread {};

class ReadingThread {
public:
    // Starts the walk. Throws NoReadingThread when the system gives no thread.
    ReadingThread(DirectoryWalk& walk, BoundedQueue<Step>& steps, InflatePool& pool);
    ~ReadingThread();
    ReadingThread(const ReadingThread&) = delete;
    ReadingThread& operator=(const ReadingThread&) = delete;

private:
    static void read_ahead(DirectoryWalk& walk, BoundedQueue<Step>& steps);

    BoundedQueue<Step>& steps_;
    InflatePool& pool_;
    std::thread thread_;
};

}  // namespace morvask

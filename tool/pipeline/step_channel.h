// StepChannel: where the walk's side sends its steps. InlineChannel hands each one
// straight to the committer on the same thread; QueueChannel queues it for the
// committer on another thread. Either is used by one producer thread only.
#pragma once

#include <utility>

#include "pipeline/bounded_queue.h"
#include "pipeline/step.h"
#include "pipeline/step_committer.h"

namespace morvask {

class StepChannel {
public:
    virtual ~StepChannel() = default;
    // Sends `step`. Throws WalkEnded when the committer has stopped, or whatever the
    // committer throws when it carries the step out at once.
    virtual void send(Step&& step) = 0;
    // Whether the walk should go on after sending a failure.
    virtual bool goes_on_after_failure() const = 0;
};

class InlineChannel final : public StepChannel {
public:
    explicit InlineChannel(StepCommitter& committer) : committer_(committer) {}
    void send(Step&& step) override { committer_.commit(step); }
    // The committer itself stops the run when it must.
    bool goes_on_after_failure() const override { return true; }

private:
    StepCommitter& committer_;
};

class QueueChannel final : public StepChannel {
public:
    QueueChannel(BoundedQueue<Step>& queue, bool go_on) : queue_(queue), go_on_(go_on) {}
    void send(Step&& step) override {
        if (!queue_.push(std::move(step))) throw WalkEnded();  // the committer has stopped
    }
    bool goes_on_after_failure() const override { return go_on_; }

private:
    BoundedQueue<Step>& queue_;
    bool go_on_;
};

}  // namespace morvask

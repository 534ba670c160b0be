// InflatePool: inflates compressed chunks in a fixed set of slots, on worker threads or,
// with no workers, at once on the thread that submits them.
//
// A slot carries one chunk from the thread that reads it (acquire, fill input, submit)
// through a worker (inflate) to the thread that writes the result (wait, release). The
// number of slots bounds the chunks in flight, and each slot's buffers are allocated
// once: SLOT_INPUT bytes of input and one chunk's window of output. A chunk longer than
// a slot's input (found only in unusual or damaged archives) is inflated by the reading
// thread itself, in pieces, straight into the slot's output (complete()).
//
// A chunk may also be submitted as the runs of the archive file its payload lies in:
// the thread that inflates it reads it first. A fragmented archive needs a read per
// block; this way they are spread over the inflating threads.
//
// The slots are an OrderedSlots ring: acquired in order by the reading thread, waited
// for and released in the same order by the writing thread. Threads are woken as
// little as possible, since on a busy machine a wake-up costs a good part of a chunk's
// inflating: the writing side inflates queued chunks itself instead of sleeping until a
// worker has done them, and the reading side, once it waits for a free slot, is woken
// only when half of them are free.
//
// Whatever a thread meets while reading or inflating a slot's chunk (the source's
// exceptions, exhausted memory) becomes the slot's outcome, handed to the writing side
// by wait(): no exception ends a worker. A worker the system will not start is done
// without: the pool works with the threads it has, down to none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "byte_source.h"
#include "chunk_inflater.h"
#include "pipeline/ordered_slots.h"
#include "resource_file.h"

namespace morvask {

class InflatePool {
public:
    // A chunk that inflates to at most one window (50000 bytes) needs less than this,
    // even when its data is stored without compression.
    static constexpr std::size_t SLOT_INPUT = 64 << 10;
    // Workers beyond this many only add memory: the reading thread cannot feed more.
    static constexpr unsigned MAX_WORKERS = 16;

    // Thrown to the reading thread when the pool is cancelled while it waits.
    struct Cancelled {};

    // `workers` threads (capped at MAX_WORKERS; 0 inflates at once in submit) with
    // `slots_per_worker` slots each, and as many for the writing side, each with
    // `output_capacity` bytes of output. Before the reading thread waits for a slot it
    // calls `before_waiting`, which must wake whoever frees slots: with that in the
    // pool, no caller can forget it and leave both sides waiting for each other.
    // `source` is where the runs of located chunks are read from.
    InflatePool(unsigned workers, std::size_t slots_per_worker, std::size_t output_capacity,
                std::function<void()> before_waiting, const vfs::ByteSource& source);
    ~InflatePool();  // stops the workers after the chunks they hold
    InflatePool(const InflatePool&) = delete;
    InflatePool& operator=(const InflatePool&) = delete;

    // Reading side. acquire waits for a free slot; input() is where a chunk of up to
    // SLOT_INPUT bytes goes and submit queues it for inflating; a longer chunk is
    // inflated by the caller into output() and handed over with complete(); abandon
    // gives back a slot that will carry nothing.
    std::size_t acquire();
    std::uint8_t* input(std::size_t slot) { return slots_.slot(slot).input.data(); }
    // Where the payload of the slot's chunk lies, when it is to be read by the thread
    // that inflates it: empty (the payload is in input()) unless the caller fills it.
    std::vector<vfs::ResourceFile::Extent>& runs(std::size_t slot) { return slots_.slot(slot).runs; }
    std::uint8_t* output(std::size_t slot) { return slots_.slot(slot).output.data(); }
    std::size_t output_capacity() const { return output_capacity_; }
    // With `inflate` false the payload is stored data: it is only read (from its runs)
    // and handed over as it is, from input().
    void submit(std::size_t slot, std::uint32_t length, bool inflate = true);
    void complete(std::size_t slot, vfs::ChunkInflater::Result result);
    void abandon(std::size_t slot);

    // Writing side, in the order the slots were acquired: waits until `slot` is
    // inflated and returns the outcome; the output stays valid until the slot is
    // released. While chunks are queued, it inflates them itself, oldest first, rather
    // than wait.
    struct Inflated {
        std::exception_ptr failure;  // what reading or inflating the chunk threw, if anything
        bool unreadable;  // the source could not supply the payload's runs; `size` bytes were read
        vfs::ChunkInflater::Status status;
        const std::uint8_t* data;
        std::size_t size;
    };
    Inflated wait(std::size_t slot);
    void release(std::size_t slot);

    // Makes a waiting or later acquire throw Cancelled.
    void cancel();

private:
    struct Slot {
        std::vector<std::uint8_t> input;
        std::vector<std::uint8_t> output;
        std::vector<vfs::ResourceFile::Extent> runs;
        std::uint32_t length = 0;
        bool inflate = true;
        bool unreadable = false;
        vfs::ChunkInflater::Result result{vfs::ChunkInflater::Status::Ok, 0};
    };

    void work();
    // Reads the slot's runs, if any, and inflates its chunk into its result.
    void read_and_inflate(Slot& slot, vfs::ChunkInflater& inflater);

    std::size_t output_capacity_;
    std::function<void()> before_waiting_;
    const vfs::ByteSource& source_;
    OrderedSlots<Slot> slots_;
    vfs::ChunkInflater inline_inflater_;  // with no workers
    vfs::ChunkInflater writer_inflater_;  // for the chunks the writing side inflates itself
    std::vector<std::thread> workers_;
};

}  // namespace morvask

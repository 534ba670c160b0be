// AheadWriter: writes the data of small stored files into outputs already created, and
// closes them, on a thread of its own, while the committing thread goes on creating the
// next ones. Creating a file and making folders cost the committing thread most of its
// time on a tree of many small files; the writing and closing are the part that can run
// beside it.
//
// Files are written in the order they are handed over, and their outcomes come back in
// that order: the committer reports each one in its place. At most most() files are
// handed over and not yet taken back; the committer takes one back before it hands over
// another past that, so neither side ever waits on a full queue. The data goes through
// the writer's own StoredCopier, whose buffer is allocated once.
//
// Thread rule: one committer hands over and takes back; the writer's thread does the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "host/output_disk.h"
#include "pipeline/bounded_queue.h"
#include "pipeline/stored_copier.h"
#include "vfs_archive.h"

namespace morvask {

class AheadWriter {
public:
    // Files handed over and not yet taken back, at most.
    static constexpr std::size_t IN_FLIGHT = 64;
    // Larger files are written by the committer itself: the creating is then a small
    // part of their cost, and a copy of one piece never starts the copier's own helper.
    static constexpr std::uint32_t MAX_SIZE = 256 << 10;

    // Thrown when the system gives no thread for the writer.
    struct NotStarted {};

    // How a file came out: `size` bytes written and the file closed, or the failure that
    // stopped it (the output is then closed, its bytes as far as they got).
    struct Outcome {
        std::uint64_t size = 0;
        std::exception_ptr failure;
    };

    // At most `most` files in flight (1 ... IN_FLIGHT).
    AheadWriter(const vfs::VfsArchive& archive, std::size_t most);
    ~AheadWriter();  // the files not yet written are only closed
    AheadWriter(const AheadWriter&) = delete;
    AheadWriter& operator=(const AheadWriter&) = delete;

    // Hands over `file`, to be filled with the data of `entry` (a stored file of at most
    // MAX_SIZE bytes) and closed. At most most() may be in flight.
    void hand(std::unique_ptr<vfs::File> file, const vfs::DirEntry& entry);
    // The outcome of the oldest file in flight, waiting for it; a failure if the writer
    // ended without answering for it.
    Outcome take();
    // The same if it is already known; nothing, without waiting, otherwise.
    std::optional<Outcome> take_if_done();
    std::size_t in_flight() const { return in_flight_; }
    std::size_t most() const { return most_; }

    // The files handed over and not yet started are closed without being written.
    void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

private:
    struct Job {
        std::unique_ptr<vfs::File> file;
        vfs::DirEntry entry{};
    };

    void run();
    Outcome write(Job& job);

    const vfs::VfsArchive& archive_;
    StoredCopier copier_;
    const std::size_t most_;
    BoundedQueue<Job> jobs_{most_};          // committer -> writer
    BoundedQueue<Outcome> outcomes_{most_};  // writer -> committer, in the same order
    std::size_t in_flight_ = 0;                  // the committer's count
    std::atomic<bool> abandoned_{false};
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace morvask

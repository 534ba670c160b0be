// StoredCopier: writes a stored entry's data unchanged into an output file.
//
// The data is taken in pieces of COPY_PIECE bytes along the runs of consecutive blocks
// that ResourceFile::next_extent finds. Large runs are copied by the host from the
// archive file straight into the output (no pass through this program's memory) where
// the host can; small runs, and every run where it cannot, go through a buffer.
//
// Fragmented data (a chain that jumps about the file) makes a piece of many small runs.
// They are handed to the archive's source in batches (ByteSource::read_spans), which
// copies a batch out of a mapping of the archive at once where the host has one, asking
// for the memory of the runs a few places ahead before copying each: the cache misses of
// a scattered chain then overlap instead of coming one after another. Such pieces are
// read by a helper thread one piece ahead, while the calling thread finds the runs of the
// next piece and writes the piece before (one write per mebibyte): the reads of one piece
// overlap the writing of the other, and once the calling thread has written, it reads the
// rest of the next piece beside the helper. Reads have no visible effect, so this changes
// nothing that can be seen.
//
// Where the runs are a few KiB each, the archive offers a view of its bytes (a mapping)
// and the output takes gathered writes, a piece the helper does not read ahead is not
// read at all: one gathered write per up to a thousand runs hands them from the view to
// the output.
//
// The file left behind by a failure does not depend on how the bytes travelled: when
// the data turns out to be damaged (a chain that breaks, a block the archive file does
// not hold), the output holds every byte of the data before the first one that could
// not be read, and nothing after it, as a salvage needs. Damage found while reading a
// piece ahead is raised only after the piece before it has been written.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "host/output_disk.h"
#include "resource_file.h"
#include "vfs_archive.h"

namespace morvask {

class StoredCopier {
public:
    static constexpr std::size_t COPY_PIECE = 1 << 20;
    // Runs at least this long are handed to the host's copy; shorter ones are gathered
    // in the buffer, where one write serves many of them.
    static constexpr std::size_t DIRECT_COPY_MIN = 64 << 10;
    // Pieces of at least this many gathered runs, of files longer than one piece, are
    // read ahead by the helper thread.
    static constexpr std::size_t READ_AHEAD_MIN_RUNS = 32;
    // Pieces of at least this many gathered runs, this long on average, are written
    // straight out of the archive's view where there is one, unless the helper thread
    // reads them ahead. With fewer, a read per run costs no more system calls than the
    // gathered write and the check after it, and touches no unmapped page. With shorter
    // runs (a block of 512 bytes each), copying them into the buffer in batches wins: the
    // kernel's copy in the gathered write takes a miss per run on the calling thread, one
    // after another, while the batches overlap their misses. From 4 KiB a run, the
    // gathered write's single copy costs less processor time than a copy into the buffer
    // and a write, so it serves the pieces read on the calling thread (a file of one
    // piece, a piece of few runs); where the helper reads the next piece ahead, its copy
    // overlaps the writing of the piece before and takes less wall time (about 0.7 x at
    // 4 KiB a run, for about 1.1 x the processor time).
    static constexpr std::size_t VIEW_MIN_RUNS = 8;
    static constexpr std::size_t VIEW_MIN_AVERAGE_RUN = 2048;

    explicit StoredCopier(const vfs::VfsArchive& archive);
    ~StoredCopier();
    StoredCopier(const StoredCopier&) = delete;
    StoredCopier& operator=(const StoredCopier&) = delete;

    // Copies all of `stream`'s data into `out`, which is empty when the copy begins. Throws
    // Failure(FailedToWritePlainFile) when the output refuses bytes, vfs::DataError when
    // the data is damaged (the output then ends where the readable data ends).
    void copy(vfs::ResourceFile& stream, vfs::File& out);

    // One piece of the data: its runs in the data's order, each with its place in the
    // buffer (the piece's bytes lie there in order; runs copied by the host leave their
    // place unused).
    struct Run {
        std::uint64_t offset;  // in the archive file
        std::uint32_t length;
        std::uint32_t at;      // in buffer
        bool direct;           // copied by the host
        std::uint32_t got;     // bytes read, when the archive could not supply them all
    };
    struct Piece {
        std::vector<Run> runs;
        std::vector<std::uint8_t> buffer;  // COPY_PIECE bytes, allocated when first used
        std::size_t gathered = 0;          // runs that go through the buffer
        std::size_t taken = 0;             // bytes of data in the piece
        bool chain_damaged = false;        // the data is damaged right after the runs
        bool view_wanted = false;          // runs of a length the view serves best, if not read ahead
        bool viewed = false;               // written straight out of the archive's view, not read
        std::size_t short_run = 0;         // first run the archive could not supply, or runs.size()
        // While the runs are read: the next run to claim, and the first run found short.
        static constexpr std::size_t NO_RUN = static_cast<std::size_t>(-1);
        std::atomic<std::size_t> claimed{0};
        std::atomic<std::size_t> first_short{NO_RUN};
        std::exception_ptr failure;  // what the helper's read threw

        bool last() const { return chain_damaged || taken < COPY_PIECE; }
    };

private:
    class Reader;

    // Takes the runs of the next piece from the stream (no reading).
    void plan(vfs::ResourceFile& stream, Piece& piece);
    // Reads the gathered runs of `piece`, here or (if `may_share`) on the helper thread.
    void start_reading(Piece& piece, bool may_share);
    // Starts the helper thread if it is not running; false when the system refuses it.
    bool start_reader();
    void finish_reading(Piece& piece);
    // Writes the piece to the output, in the data's order.
    void commit(Piece& piece, vfs::File& out);
    void append_direct(Piece& piece, const Run& run, vfs::File& out);
    void flush(Piece& piece, vfs::File& out);
    // Writes a viewed piece: its runs as slices of the archive's view, gathered into as
    // few writes as the host allows, large runs copied by the host as before.
    void commit_viewed(Piece& piece, vfs::File& out);
    // Writes the slices gathered so far; false where the view failed (an archive cut
    // shorter since it was opened) or the host refused, and the output then holds an
    // unknown part of them.
    bool write_slices(Piece& piece, vfs::File& out);
    // Reads the piece's runs one by one and writes them; stops at the first byte the
    // archive cannot supply.
    void read_and_write(Piece& piece, vfs::File& out);
    // Writes the bytes gathered before the damage, then reports the damaged data.
    [[noreturn]] void damaged(Piece& piece, vfs::File& out);

    const vfs::VfsArchive& archive_;
    bool direct_copy_;
    bool read_ahead_;                  // a helper thread can run beside the caller
    bool gathered_out_ = false;        // the output of this copy takes gathered writes
    std::vector<vfs::File::Slice> slices_;  // of the viewed piece being written
    Piece pieces_[2];
    std::unique_ptr<Reader> reader_;   // started for the first fragmented piece
    std::size_t flushed_ = 0;          // buffer bytes of the current piece already written or skipped
    std::size_t pending_ = 0;          // buffer bytes gathered after flushed_, not yet written
    std::uint64_t committed_ = 0;      // bytes of the data written by the pieces before this one
};

}  // namespace morvask

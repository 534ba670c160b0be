#include "pipeline/stored_copier.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "archive_error.h"
#include "host/threads.h"
#include "pipeline/bounded_queue.h"
#include "report/failure.h"

namespace morvask {

namespace {

// Reads gathered runs of a piece into its buffer, claiming them a batch at a time, until
// none is left to claim: the helper thread and the calling thread may both be at it. A
// batch is handed to the source at once, which copies the small runs of a scattered chain
// out of its mapping far more cheaply than a read each. A run the archive cannot supply
// is noted with the bytes it did supply (the first such run, in the data's order, is
// where the data ends); batches after a noted run are not read.
void read_gathered(const vfs::ByteSource& source, StoredCopier::Piece& piece) {
    constexpr std::size_t CLAIM = 64;  // runs per claim: few claims, fair shares
    std::array<vfs::ByteSource::Span, CLAIM> spans{};
    std::array<std::size_t, CLAIM> run_of_span{};
    const std::size_t count = piece.runs.size();
    for (;;) {
        const std::size_t first = piece.claimed.fetch_add(CLAIM, std::memory_order_relaxed);
        if (first >= count || first > piece.first_short.load(std::memory_order_relaxed)) return;
        const std::size_t end = std::min(count, first + CLAIM);
        std::size_t used = 0;
        for (std::size_t i = first; i < end; ++i) {
            const StoredCopier::Run& run = piece.runs[i];
            if (run.direct) continue;
            spans[used] = {run.offset, piece.buffer.data() + run.at, run.length};
            run_of_span[used++] = i;
        }
        std::size_t got = 0;
        const std::size_t whole = source.read_spans(spans.data(), used, got);
        if (whole == used) continue;
        const std::size_t i = run_of_span[whole];
        piece.runs[i].got = static_cast<std::uint32_t>(got);
        std::size_t noted = piece.first_short.load(std::memory_order_relaxed);
        while (i < noted && !piece.first_short.compare_exchange_weak(noted, i, std::memory_order_relaxed)) {
        }
        return;
    }
}

// Whether the source has a view of every run's bytes.
bool viewable(const vfs::ByteSource& source, const std::vector<StoredCopier::Run>& runs) {
    return std::all_of(runs.begin(), runs.end(),
                       [&](const StoredCopier::Run& run) { return source.view(run.offset, run.length) != nullptr; });
}

}  // namespace

// The helper thread: reads the pieces handed to it, one at a time, in turn, and hands
// each back once read. What a read throws is kept as the piece's failure, for the
// calling thread to raise. Pieces go out and come back through the pipeline's queues, so
// the helper ends when the request queue ends, and the caller never waits for a piece
// that is not coming.
class StoredCopier::Reader {
public:
    // Thrown when the system gives no thread for the helper.
    struct NotStarted {};

    explicit Reader(const vfs::ByteSource& source) : source_(source), thread_(host::start_thread([this] { run(); })) {
        if (!thread_.joinable()) throw NotStarted();
    }

    ~Reader() {
        requests_.end();
        thread_.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void submit(Piece& piece) {
        requests_.push(&piece);
        requests_.flush();  // one piece is worth waking the helper for
        ++outstanding_;
    }

    // Waits until `piece` (and every piece handed over before it) has been read.
    void wait(const Piece& piece) {
        while (outstanding_ > 0) {
            const Piece* read = take_read();
            if (read == &piece) return;
        }
    }

    // Waits until every piece handed over has been read.
    void wait_all() {
        while (outstanding_ > 0) take_read();
    }

private:
    // The copier has two pieces; the queues never fill.
    static constexpr std::size_t QUEUE = 2;

    const Piece* take_read() {
        const std::optional<Piece*> read = done_.pop();
        --outstanding_;
        return read ? *read : nullptr;
    }

    void run() {
        while (const std::optional<Piece*> next = requests_.pop()) {
            Piece& piece = **next;
            try {
                read_gathered(source_, piece);
            } catch (...) {
                piece.failure = std::current_exception();
            }
            done_.push(&piece);
            done_.flush();
        }
        done_.end();
    }

    const vfs::ByteSource& source_;
    BoundedQueue<Piece*> requests_{QUEUE};  // caller -> helper
    BoundedQueue<Piece*> done_{QUEUE};      // helper -> caller, in the order handed over
    std::size_t outstanding_ = 0;           // handed over and not yet taken back (caller's)
    std::thread thread_;  // last: starts once the rest is ready
};

StoredCopier::StoredCopier(const vfs::VfsArchive& archive)
    : archive_(archive),
      direct_copy_(archive.source().native_handle() >= 0),
      read_ahead_(std::thread::hardware_concurrency() > 1) {
    pieces_[0].buffer.resize(COPY_PIECE);
}

StoredCopier::~StoredCopier() = default;

void StoredCopier::copy(vfs::ResourceFile& stream, vfs::File& out) {
    // Whatever ends the copy, no piece is still being read when it returns.
    struct Drain {
        StoredCopier& copier;
        ~Drain() {
            if (copier.reader_) copier.reader_->wait_all();
        }
    };
    const Drain drain{*this};
    gathered_out_ = out.takes_gathered();
    committed_ = 0;
    Piece* current = &pieces_[0];
    plan(stream, *current);
    // A file of one piece is read here: there is no other piece to overlap with, and
    // waking the helper would cost more than it shares.
    start_reading(*current, !current->last());
    for (;;) {
        Piece* next = nullptr;
        if (!current->last()) {
            next = current == &pieces_[0] ? &pieces_[1] : &pieces_[0];
            plan(stream, *next);
            start_reading(*next, true);
        }
        finish_reading(*current);
        commit(*current, out);
        committed_ += current->taken;
        if (!next) return;
        current = next;
    }
}

void StoredCopier::plan(vfs::ResourceFile& stream, Piece& piece) {
    piece.runs.clear();
    piece.gathered = 0;
    piece.taken = 0;
    piece.chain_damaged = false;
    std::uint64_t gathered_bytes = 0;
    while (piece.taken < COPY_PIECE) {
        vfs::ResourceFile::Extent extent{};
        try {
            extent = stream.next_extent(static_cast<std::uint32_t>(COPY_PIECE - piece.taken));
        } catch (const vfs::DataError&) {
            piece.chain_damaged = true;
            break;
        }
        if (extent.length == 0) break;
        const bool direct = direct_copy_ && extent.length >= DIRECT_COPY_MIN;
        piece.runs.push_back({extent.offset, extent.length, static_cast<std::uint32_t>(piece.taken), direct, 0});
        if (!direct) {
            ++piece.gathered;
            gathered_bytes += extent.length;
        }
        piece.taken += extent.length;
    }
    piece.short_run = piece.runs.size();
    piece.viewed = false;
    piece.view_wanted = gathered_out_ && piece.gathered >= VIEW_MIN_RUNS &&
                        gathered_bytes >= std::uint64_t{piece.gathered} * VIEW_MIN_AVERAGE_RUN;
    piece.failure = nullptr;
    piece.claimed.store(0, std::memory_order_relaxed);
    piece.first_short.store(Piece::NO_RUN, std::memory_order_relaxed);
    archive_.note_runs(piece.runs.size(), piece.taken);
}

void StoredCopier::start_reading(Piece& piece, bool may_share) {
    if (piece.gathered == 0) return;
    // A piece the helper can read ahead is read, not viewed: the gathered write's copy
    // would take place on this thread, after the write of the piece before, where the
    // helper's copy overlaps that write.
    const bool ahead = read_ahead_ && may_share && piece.gathered >= READ_AHEAD_MIN_RUNS && start_reader();
    if (!ahead && piece.view_wanted && viewable(archive_.source(), piece.runs)) {
        piece.viewed = true;
        return;
    }
    if (piece.buffer.empty()) piece.buffer.resize(COPY_PIECE);
    if (ahead) {
        reader_->submit(piece);
    } else {
        read_gathered(archive_.source(), piece);
    }
}

bool StoredCopier::start_reader() {
    if (reader_) return true;
    try {
        reader_ = std::make_unique<Reader>(archive_.source());
        return true;
    } catch (const Reader::NotStarted&) {
        read_ahead_ = false;  // every piece is read here
        return false;
    }
}

void StoredCopier::finish_reading(Piece& piece) {
    if (reader_ && !piece.viewed) {
        // Reads the runs the helper has not claimed yet, beside it, then waits for its
        // last claim.
        read_gathered(archive_.source(), piece);
        reader_->wait(piece);
        if (piece.failure) std::rethrow_exception(piece.failure);
    }
    piece.short_run = std::min(piece.first_short.load(std::memory_order_relaxed), piece.runs.size());
}

void StoredCopier::commit(Piece& piece, vfs::File& out) {
    flushed_ = 0;
    pending_ = 0;
    if (piece.viewed) {
        commit_viewed(piece, out);
        return;
    }
    const std::size_t usable = piece.short_run;  // runs before the first one that failed
    for (std::size_t i = 0; i < usable; ++i) {
        const Run& run = piece.runs[i];
        if (run.direct && direct_copy_) {
            append_direct(piece, run, out);
        } else if (run.direct) {
            // The host refused to copy earlier: this run goes through the buffer too.
            if (piece.buffer.empty()) piece.buffer.resize(COPY_PIECE);
            const std::size_t got = archive_.source().read_at(run.offset, piece.buffer.data() + run.at, run.length);
            pending_ += got;
            if (got != run.length) damaged(piece, out);
        } else {
            pending_ += run.length;
        }
    }
    if (usable < piece.runs.size()) {
        // The bytes the archive did supply of the first short run are good data too.
        pending_ += piece.runs[usable].got;
        damaged(piece, out);
    }
    if (piece.chain_damaged) damaged(piece, out);
    flush(piece, out);
}

void StoredCopier::commit_viewed(Piece& piece, vfs::File& out) {
    const vfs::ByteSource& source = archive_.source();
    slices_.clear();
    std::uint64_t end = 0;  // of the furthest run written from the view
    // Whether what the view gave is the archive's data: a write that met a page the file
    // no longer holds failed, and the file, asked after the write, still holds every
    // run (a view of a file cut shorter in the middle of a page shows zeros for the
    // rest of that page instead of failing).
    // Asked whatever the write gave: a file found shorter is then read without its view.
    const auto written_whole = [&] {
        const bool written = write_slices(piece, out);
        return (end == 0 || source.still_holds(end)) && written;
    };
    bool whole = true;
    for (const Run& run : piece.runs) {
        if (run.direct && direct_copy_) {
            whole = written_whole();
            if (!whole) break;
            flushed_ = run.at;  // where a refused copy reads into the buffer
            append_direct(piece, run, out);
            continue;
        }
        slices_.push_back({source.view(run.offset, run.length), run.length});
        end = std::max(end, run.offset + run.length);
    }
    if (whole) whole = written_whole();
    if (!whole) {
        // The archive was cut shorter while the piece was written (or the host refused
        // the gathered write): the piece is written again the ordinary way, which stops
        // where the bytes are gone.
        slices_.clear();
        if (!out.truncate(committed_)) throw Failure(Message::FailedToWritePlainFile);
        read_and_write(piece, out);
    }
    if (piece.chain_damaged) throw vfs::DataError();
}

bool StoredCopier::write_slices(Piece& piece, vfs::File& out) {
    flush(piece, out);  // what a refused host copy left in the buffer comes first
    if (slices_.empty()) return true;
    const vfs::File::Gathered result = out.append_gathered(slices_.data(), slices_.size());
    slices_.clear();
    switch (result.status) {
        case vfs::File::GatherStatus::Written:
            return true;
        case vfs::File::GatherStatus::WriteFailed:
            throw Failure(Message::FailedToWritePlainFile);
        case vfs::File::GatherStatus::SourceFault:
        case vfs::File::GatherStatus::Unsupported:
            break;
    }
    return false;
}

void StoredCopier::read_and_write(Piece& piece, vfs::File& out) {
    if (piece.buffer.empty()) piece.buffer.resize(COPY_PIECE);
    for (const Run& run : piece.runs) {
        std::uint8_t* const dest = piece.buffer.data() + run.at;
        const std::size_t got = archive_.source().read_at(run.offset, dest, run.length);
        if (got > 0 && !out.append(dest, got)) throw Failure(Message::FailedToWritePlainFile);
        if (got != run.length) throw vfs::DataError();
    }
}

void StoredCopier::append_direct(Piece& piece, const Run& run, vfs::File& out) {
    flush(piece, out);  // bytes gathered earlier come first
    const vfs::File::Copied result = out.copy_from_source(archive_.source(), run.offset, run.length);
    switch (result.status) {
        case vfs::CopyStatus::Copied:
            flushed_ += run.length;
            return;
        case vfs::CopyStatus::SourceEnded:
            // What the host copied before the source ended is in the output, and stays.
            damaged(piece, out);
        case vfs::CopyStatus::Failed:
            throw Failure(Message::FailedToWritePlainFile);
        case vfs::CopyStatus::Unsupported: {
            direct_copy_ = false;
            // The part the host did copy is in the output; the rest goes through the buffer.
            flushed_ += static_cast<std::size_t>(result.count);
            const std::size_t rest = run.length - static_cast<std::size_t>(result.count);
            if (piece.buffer.empty()) piece.buffer.resize(COPY_PIECE);
            const std::size_t got =
                archive_.source().read_at(run.offset + result.count, piece.buffer.data() + flushed_, rest);
            pending_ += got;
            if (got != rest) damaged(piece, out);
            return;
        }
    }
}

void StoredCopier::flush(Piece& piece, vfs::File& out) {
    if (pending_ == 0) return;
    const std::size_t start = flushed_;
    const std::size_t size = pending_;
    flushed_ += pending_;
    pending_ = 0;
    if (!out.append(piece.buffer.data() + start, size)) throw Failure(Message::FailedToWritePlainFile);
}

void StoredCopier::damaged(Piece& piece, vfs::File& out) {
    flush(piece, out);
    throw vfs::DataError();
}

}  // namespace morvask

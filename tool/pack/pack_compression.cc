#include "pack/pack_compression.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "chunk_compressor.h"
#include "host/threads.h"
#include "pack/pack_failure.h"
#include "pipeline/ordered_slots.h"
#include "vfs_records.h"

namespace morvask {

namespace {

constexpr std::size_t CHUNK_SIZE = vfs::SUPPORTED_WINDOW_SIZE;
constexpr std::size_t PIECE_SIZE = CHUNK_SIZE * CompressionStage::CHUNKS_PER_PIECE;
constexpr std::uint64_t ENTRY_LIMIT = std::uint64_t{1} << 31;  // sizes are signed 32-bit

struct Piece {
    std::size_t item = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool last = false;  // the file's last piece
};

struct PieceResult {
    Piece piece;
    // The file's catalogue entry, copied when the piece is handed out: the catalogue may
    // still be growing while workers read.
    SourceItem source;
    std::vector<std::uint8_t> bytes;  // the piece's chunks, or its raw bytes when `raw`
    bool raw = false;                 // a whole file that compression does not shrink
    std::optional<Message> error;     // none when the piece is sound
};

void store_le32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads one piece and compresses it chunk by chunk. Runs on a worker thread.
class PieceCompressor {
public:
    explicit PieceCompressor(int level)
        : compressor_(vfs::ChunkCompressor::create(level)),
          input_(PIECE_SIZE + 1),
          output_(CHUNKS_PER_PIECE * (4 + compressor_->max_compressed_size(CHUNK_SIZE))) {}

    void compress(PieceResult& result) {
        const Piece& piece = result.piece;
        const SourceItem& item = result.source;
        std::unique_ptr<host::HostFile> file;
        try {
            file = open_source_file(item);
        } catch (const PackFailure& failure) {
            result.error = failure.message();
            return;
        }
        // The last piece asks for one byte more: getting it means the file grew.
        const std::size_t want = piece.length + (piece.last ? 1 : 0);
        const std::size_t got = file->read_some_at(piece.offset, input_.data(), want, piece.length);
        if (got != piece.length) {
            const std::optional<std::uint64_t> now = file->size();
            result.error = now && *now != item.source_size ? Message::FileChanged : Message::CannotReadSourceFile;
            return;
        }
        if (!compress_chunks(piece.length, result.bytes)) {
            result.error = Message::CompressionFailed;
            return;
        }
        if (piece.offset == 0 && piece.last && result.bytes.size() >= piece.length) {
            result.bytes.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(piece.length));
            result.raw = true;
        }
    }

private:
    static constexpr std::size_t CHUNKS_PER_PIECE = CompressionStage::CHUNKS_PER_PIECE;

    // Compresses into the worker's own buffer, made once for the largest piece, and
    // hands over a copy of what was made: the result's buffer then only grows to the
    // compressed size, which for small files stays within what the ring keeps, so the
    // hot path neither allocates nor clears a buffer of the worst case for every piece.
    bool compress_chunks(std::size_t length, std::vector<std::uint8_t>& out) {
        std::size_t used = 0;
        for (std::size_t at = 0; at < length; at += CHUNK_SIZE) {
            const std::size_t n = std::min(CHUNK_SIZE, length - at);
            const std::size_t packed =
                compressor_->compress(input_.data() + at, n, output_.data() + used + 4, output_.size() - used - 4);
            if (packed == 0) return false;  // a length of 0 would end the file early
            store_le32(output_.data() + used, static_cast<std::uint32_t>(packed));
            used += 4 + packed;
        }
        out.assign(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }

    std::unique_ptr<vfs::ChunkCompressor> compressor_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
};

// Cuts the catalogue's files into pieces, in catalogue order. The catalogue may grow
// between calls (files found later in the folder); each call looks at it as it is.
class PieceCutter {
public:
    // The next piece, while there is one in the catalogue as it is now.
    bool has_next(const std::vector<SourceItem>& items) {
        if (!has_next_) advance(items);
        return has_next_;
    }
    const Piece& next() const { return next_; }
    Piece take(const std::vector<SourceItem>& items) {
        const Piece piece = next_;
        has_next_ = false;
        advance(items);
        return piece;
    }

private:
    // Moves next_ to the piece after the last one taken; has_next_ false when every file
    // of the catalogue so far is covered.
    void advance(const std::vector<SourceItem>& items) {
        while (item_ < items.size() && (items[item_].is_directory || items[item_].store_as_is ||
                                        offset_ >= items[item_].source_size)) {
            ++item_;
            offset_ = 0;
        }
        has_next_ = item_ < items.size();
        if (!has_next_) return;
        const std::uint64_t size = items[item_].source_size;
        next_.item = item_;
        next_.offset = offset_;
        next_.length = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, size - offset_));
        offset_ += next_.length;
        next_.last = offset_ == size;
    }

    std::size_t item_ = 0;
    std::uint64_t offset_ = 0;
    Piece next_;
    bool has_next_ = false;
};

// The pieces out at once, in an OrderedSlots ring: the writing thread hands them out in
// catalogue order, workers compress them in any order, and the writing thread takes
// their results back in order. Pieces out are bounded both in number (the ring) and in
// input bytes (the budget), so small files travel many at a time and large ones few.
// The writing thread sleeps until a run of BATCH results is ready (or every piece out
// is), which keeps the threads from waking each other for every small file.
using PieceSlots = OrderedSlots<PieceResult>;
constexpr std::size_t SLOTS = 256;
constexpr std::size_t BATCH = 32;
// Buffers of small files are kept for the next piece; larger ones go, so that the ring
// holds no more than a few megabytes when idle.
constexpr std::size_t KEPT_BUFFER = 16 * 1024;

class PieceIssuer {
public:
    PieceIssuer(PieceSlots& slots, std::uint64_t byte_budget) : slots_(slots), byte_budget_(byte_budget) {}

    // Hands out pieces of `items` while the ring and the budget have room (at least one
    // piece when none is out, however long); once the catalogue is `complete`, ends the
    // ring after the last one.
    void issue(const std::vector<SourceItem>& items, bool complete) {
        while (cutter_.has_next(items) &&
               (pieces_out_ == 0 || out_bytes_ + cutter_.next().length <= byte_budget_)) {
            const std::optional<std::size_t> slot = slots_.try_acquire();
            if (!slot) return;
            PieceResult& result = slots_.slot(*slot);
            result.piece = cutter_.take(items);
            result.source = items[result.piece.item];
            out_bytes_ += result.piece.length;
            ++pieces_out_;
            slots_.submit(*slot);
        }
        if (complete && !cutter_.has_next(items) && !ended_) {
            slots_.end();
            ended_ = true;
        }
    }

    // The writing thread is done with the `count` oldest results.
    void release(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            PieceResult& result = slots_.slot((slots_.oldest() + k) % slots_.size());
            out_bytes_ -= result.piece.length;
            if (result.bytes.capacity() > KEPT_BUFFER) std::vector<std::uint8_t>().swap(result.bytes);
            result.bytes.clear();
            result.raw = false;
            result.error.reset();
            result.source = SourceItem();
        }
        pieces_out_ -= count;
        slots_.release(count);
    }

private:
    PieceSlots& slots_;
    PieceCutter cutter_;
    const std::uint64_t byte_budget_;
    std::uint64_t out_bytes_ = 0;  // input bytes of the pieces out
    std::size_t pieces_out_ = 0;
    bool ended_ = false;
};

// The workers, stopped and joined however the run ends. As many as the system will
// start, up to `count`; when it starts none, the packing stops for want of memory.
class Workers {
public:
    Workers(PieceSlots& slots, int level, unsigned count) : slots_(slots) {
        for (unsigned i = 0; i < count; ++i) {
            std::thread thread = host::start_thread([this, level] { work(level); });
            if (!thread.joinable()) break;
            threads_.push_back(std::move(thread));
        }
        if (threads_.empty()) throw std::bad_alloc();
    }
    ~Workers() {
        slots_.close();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    // What a piece's compressing throws (exhausted memory) becomes the slot's failure.
    void work(int level) {
        std::unique_ptr<PieceCompressor> compressor;
        slots_.serve([&](std::size_t slot) {
            if (!compressor) compressor = std::make_unique<PieceCompressor>(level);
            compressor->compress(slots_.slot(slot));
        });
    }

    PieceSlots& slots_;
    std::vector<std::thread> threads_;
};

// Appends results to the scratch file in order and decides each file's form.
class StageWriter {
public:
    StageWriter(PackFile& scratch, PackProgress& progress) : scratch_(scratch), progress_(progress) {}

    // `failure`: what compressing the piece threw, if anything (exhausted memory).
    void take(std::vector<SourceItem>& items, const PieceResult& result, const std::exception_ptr& failure) {
        const Piece& piece = result.piece;
        SourceItem& item = items[piece.item];
        progress_.check_stop();
        if (failure) fail(item, Message::OutOfMemory);
        if (result.error) fail(item, *result.error);
        if (piece.last) {
            progress_.file_done(piece.length);
        } else {
            progress_.bytes_done(piece.length);
        }
        if (piece.offset == 0) {
            item.stage_offset = stage_size_;
            compressed_ = 0;
        }
        append(result.bytes);
        if (result.raw) {
            item.type = vfs::ENTRY_FILE;
            item.stored_size = result.bytes.size();
            return;
        }
        compressed_ += result.bytes.size();
        // Neither form would fit: the chunks already reach the limit, and the file as
        // it is would too.
        if (compressed_ >= ENTRY_LIMIT && item.source_size >= ENTRY_LIMIT) fail(item, Message::EntryTooLarge);
        if (piece.last) settle(item);
    }

    void flush() {
        write_out(pending_.data(), pending_.size());
        pending_.clear();
    }

private:
    [[noreturn]] static void fail(const SourceItem& item, Message message) {
        throw PackFailure(item.display, message);
    }

    // Results go to the scratch file in writes of about a megabyte, not one per file.
    void append(const std::vector<std::uint8_t>& bytes) {
        if (pending_.size() + bytes.size() > FLUSH_SIZE) flush();
        if (bytes.size() >= FLUSH_SIZE) {
            write_out(bytes.data(), bytes.size());
        } else {
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        }
        stage_size_ += bytes.size();
    }

    void write_out(const std::uint8_t* data, std::size_t size) {
        if (size > 0 && !scratch_.write(data, size)) throw PackFailure("", Message::CannotWriteScratch);
    }

    // A file of several pieces whose chunks are all in: keep them if they are smaller
    // than the file, otherwise put the file's own bytes in their place.
    void settle(SourceItem& item) {
        if (compressed_ < item.source_size) {
            item.type = vfs::ENTRY_COMPRESSED;
            item.stored_size = compressed_;
            return;
        }
        flush();
        if (!scratch_.truncate(item.stage_offset)) throw PackFailure("", Message::CannotWriteScratch);
        stage_size_ = item.stage_offset;
        const std::unique_ptr<host::HostFile> file = open_source_file(item);
        const auto status = copy_in_pieces(scratch_, *file, 0, item.source_size, progress_, false);
        if (status == PackFile::CopyStatus::SourceEnded) fail(item, Message::FileChanged);
        if (status != PackFile::CopyStatus::Copied) throw PackFailure("", Message::CannotWriteScratch);
        const std::optional<std::uint64_t> now = file->size();
        if (!now || *now != item.source_size) fail(item, Message::FileChanged);
        stage_size_ += item.source_size;
        item.type = vfs::ENTRY_FILE;
        item.stored_size = item.source_size;
    }

    static constexpr std::size_t FLUSH_SIZE = std::size_t{1} << 20;

    PackFile& scratch_;
    PackProgress& progress_;
    std::vector<std::uint8_t> pending_;  // appended, not yet written
    std::uint64_t stage_size_ = 0;
    std::uint64_t compressed_ = 0;  // chunk bytes of the current file so far
};

}  // namespace

unsigned CompressionStage::thread_count(unsigned requested) {
    constexpr unsigned MAX_THREADS = 16;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned wanted = requested > 0 ? requested : cores > 0 ? cores : 1;
    return std::min(wanted, MAX_THREADS);
}

void CompressionStage::run(std::vector<SourceItem>& items, PackFile& scratch, PackProgress& progress) {
    CompressionRun(level_, threads_, scratch, progress).finish(items);
}

// Declared in the order they are made: the workers, last, stop first.
struct CompressionRun::State {
    State(int level, unsigned threads, PackFile& scratch, PackProgress& progress)
        : slots(SLOTS, BATCH),
          // Enough input out that no worker waits for the writer, little enough to keep
          // memory small: four whole pieces per worker, each with its result under 2 MB.
          issuer(slots, 4 * std::uint64_t{PIECE_SIZE} * threads),
          writer(scratch, progress),
          workers(slots, level, threads) {}

    // Takes in the `count` oldest results, which are ready.
    void take_run(std::vector<SourceItem>& items, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t slot = (slots.oldest() + k) % slots.size();
            writer.take(items, slots.slot(slot), slots.failure(slot));
        }
        issuer.release(count);
    }

    // Empty files have no piece: they stay stored, with no data. Files to store as they
    // are have none either: their bytes are copied from the source when the archive is
    // written.
    void prepare(std::vector<SourceItem>& items) {
        for (; prepared < items.size(); ++prepared) {
            SourceItem& item = items[prepared];
            item.type = item.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
            item.stored_size = item.store_as_is ? item.source_size : 0;
        }
    }

    PieceSlots slots;
    PieceIssuer issuer;
    StageWriter writer;
    Workers workers;
    std::size_t prepared = 0;  // items given their initial form
    // The first failure met while the catalogue was growing, raised by finish().
    std::exception_ptr deferred;
};

CompressionRun::CompressionRun(int level, unsigned threads, PackFile& scratch, PackProgress& progress)
    : state_(std::make_unique<State>(level, threads == 0 ? 1 : threads, scratch, progress)) {}

CompressionRun::~CompressionRun() = default;

void CompressionRun::more(std::vector<SourceItem>& items) {
    State& s = *state_;
    if (s.deferred) return;
    try {
        s.prepare(items);
        s.issuer.issue(items, false);
        while (const std::size_t count = s.slots.ready_now()) {
            s.take_run(items, count);
            s.issuer.issue(items, false);
        }
    } catch (const PackFailure&) {
        s.deferred = std::current_exception();
    }
}

void CompressionRun::finish(std::vector<SourceItem>& items) {
    State& s = *state_;
    if (s.deferred) std::rethrow_exception(s.deferred);
    s.prepare(items);
    for (;;) {
        s.issuer.issue(items, true);
        const std::size_t count = s.slots.next_run();
        if (count == 0) break;
        s.take_run(items, count);
    }
    s.writer.flush();
}

}  // namespace morvask

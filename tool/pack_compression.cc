#include "pack_compression.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chunk_compressor.h"
#include "pack_failure.h"
#include "vfs_records.h"

namespace morvask {

namespace {

constexpr std::size_t CHUNK_SIZE = vfs::SUPPORTED_WINDOW_SIZE;
constexpr std::size_t PIECE_SIZE = CHUNK_SIZE * CompressionStage::CHUNKS_PER_PIECE;
constexpr std::uint64_t ENTRY_LIMIT = std::uint64_t{1} << 31;  // sizes are signed 32-bit
const char* const TOO_LARGE = "data reaches 2 GiB, more than an entry can hold";

struct Piece {
    std::size_t item = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool last = false;  // the file's last piece
};

struct PieceResult {
    Piece piece;
    std::vector<std::uint8_t> bytes;  // the piece's chunks, or its raw bytes when `raw`
    bool raw = false;                 // a whole file that compression does not shrink
    std::string error;                // empty when the piece is sound
    bool ready = false;
};

void store_le32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads one piece and compresses it chunk by chunk. Runs on a worker thread.
class PieceCompressor {
public:
    explicit PieceCompressor(int level)
        : compressor_(vfs::ChunkCompressor::create(level)), input_(PIECE_SIZE + 1) {}

    void compress(const std::vector<SourceItem>& items, PieceResult& result) {
        const Piece& piece = result.piece;
        const SourceItem& item = items[piece.item];
        const std::unique_ptr<pack_host::HostFile> file = pack_host::HostFile::open_for_reading(item.path);
        if (!file) {
            result.error = "cannot open file";
            return;
        }
        // The last piece asks for one byte more: getting it means the file grew.
        const std::size_t want = piece.length + (piece.last ? 1 : 0);
        const std::size_t got = file->read_at(piece.offset, input_.data(), want);
        if (got != piece.length) {
            const std::optional<std::uint64_t> now = file->size();
            result.error = now && *now != item.source_size ? "file changed while being packed" : "cannot read file";
            return;
        }
        if (!compress_chunks(piece.length, result.bytes)) {
            result.error = "compression failed";
            return;
        }
        if (piece.offset == 0 && piece.last && result.bytes.size() >= piece.length) {
            result.bytes.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(piece.length));
            result.raw = true;
        }
    }

private:
    bool compress_chunks(std::size_t length, std::vector<std::uint8_t>& out) {
        out.resize(length / CHUNK_SIZE * (4 + compressor_->max_compressed_size(CHUNK_SIZE)) +
                   4 + compressor_->max_compressed_size(length % CHUNK_SIZE));
        std::size_t used = 0;
        for (std::size_t at = 0; at < length; at += CHUNK_SIZE) {
            const std::size_t n = std::min(CHUNK_SIZE, length - at);
            const std::size_t packed =
                compressor_->compress(input_.data() + at, n, out.data() + used + 4, out.size() - used - 4);
            if (packed == 0) return false;  // a length of 0 would end the file early
            store_le32(out.data() + used, static_cast<std::uint32_t>(packed));
            used += 4 + packed;
        }
        out.resize(used);
        return true;
    }

    std::unique_ptr<vfs::ChunkCompressor> compressor_;
    std::vector<std::uint8_t> input_;
};

// Hands out pieces in catalogue order and keeps their results in a ring until the
// writing thread has taken them; at most WINDOW pieces are out at once.
class PieceQueue {
public:
    PieceQueue(const std::vector<SourceItem>& items, std::size_t window) : items_(items), slots_(window) {}

    // A worker's next piece, or false when there is none or the run stops.
    bool take(PieceResult*& slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return stopped_ || issued_ < taken_ + slots_.size(); });
        if (stopped_ || !next_piece(slots_[issued_ % slots_.size()].piece)) return false;
        slot = &slots_[issued_ % slots_.size()];
        ++issued_;
        return true;
    }

    void finish(PieceResult& slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.ready = true;
        }
        done_.notify_all();
    }

    // The next result in order, waiting for it; nullptr after the last piece.
    PieceResult* next_result() {
        std::unique_lock<std::mutex> lock(mutex_);
        PieceResult& slot = slots_[taken_ % slots_.size()];
        done_.wait(lock, [&] { return slot.ready || (exhausted_ && taken_ == issued_); });
        return slot.ready ? &slot : nullptr;
    }

    // The writing thread is done with the result next_result() gave.
    void release(PieceResult& slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot = PieceResult{};
            ++taken_;
        }
        room_.notify_all();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        room_.notify_all();
    }

private:
    // The piece after the last one handed out; false when every file is covered. Called
    // with the lock held.
    bool next_piece(Piece& piece) {
        while (item_ < items_.size() && (items_[item_].is_directory || offset_ >= items_[item_].source_size)) {
            ++item_;
            offset_ = 0;
        }
        if (item_ == items_.size()) {
            exhausted_ = true;
            done_.notify_all();
            return false;
        }
        const std::uint64_t size = items_[item_].source_size;
        piece.item = item_;
        piece.offset = offset_;
        piece.length = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_SIZE, size - offset_));
        offset_ += piece.length;
        piece.last = offset_ == size;
        return true;
    }

    const std::vector<SourceItem>& items_;
    std::vector<PieceResult> slots_;
    std::mutex mutex_;
    std::condition_variable room_;  // a slot came free, or the run stops
    std::condition_variable done_;  // a result is ready, or no piece is left
    std::size_t issued_ = 0;
    std::size_t taken_ = 0;
    std::size_t item_ = 0;
    std::uint64_t offset_ = 0;
    bool exhausted_ = false;
    bool stopped_ = false;
};

// The workers, stopped and joined however the run ends.
class Workers {
public:
    Workers(PieceQueue& queue, const std::vector<SourceItem>& items, int level, unsigned count) : queue_(queue) {
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this, &items, level] { work(items, level); });
        }
    }
    ~Workers() {
        queue_.stop();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    void work(const std::vector<SourceItem>& items, int level) {
        std::unique_ptr<PieceCompressor> compressor;
        PieceResult* slot = nullptr;
        while (queue_.take(slot)) {
            try {
                if (!compressor) compressor = std::make_unique<PieceCompressor>(level);
                compressor->compress(items, *slot);
            } catch (const std::exception&) {
                slot->error = "out of memory";
            }
            queue_.finish(*slot);
        }
    }

    PieceQueue& queue_;
    std::vector<std::thread> threads_;
};

// Appends results to the scratch file in order and decides each file's form.
class StageWriter {
public:
    StageWriter(std::vector<SourceItem>& items, pack_host::HostFile& scratch) : items_(items), scratch_(scratch) {}

    void take(const PieceResult& result) {
        const Piece& piece = result.piece;
        SourceItem& item = items_[piece.item];
        if (!result.error.empty()) fail(item, result.error);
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
        if (compressed_ >= ENTRY_LIMIT && item.source_size >= ENTRY_LIMIT) fail(item, TOO_LARGE);
        if (piece.last) settle(item);
    }

private:
    [[noreturn]] static void fail(const SourceItem& item, const std::string& message) {
        throw PackFailure(item.display, message);
    }

    void append(const std::vector<std::uint8_t>& bytes) {
        if (!scratch_.write(bytes.data(), bytes.size())) throw PackFailure("", "cannot write the scratch file");
        stage_size_ += bytes.size();
    }

    // A file of several pieces whose chunks are all in: keep them if they are smaller
    // than the file, otherwise put the file's own bytes in their place.
    void settle(SourceItem& item) {
        if (compressed_ < item.source_size) {
            item.type = vfs::ENTRY_COMPRESSED;
            item.stored_size = compressed_;
            return;
        }
        if (!scratch_.truncate(item.stage_offset)) throw PackFailure("", "cannot write the scratch file");
        stage_size_ = item.stage_offset;
        const std::unique_ptr<pack_host::HostFile> file = pack_host::HostFile::open_for_reading(item.path);
        if (!file) fail(item, "cannot open file");
        const auto status = scratch_.append_from(*file, 0, item.source_size);
        if (status == pack_host::HostFile::CopyStatus::SourceEnded) fail(item, "file changed while being packed");
        if (status != pack_host::HostFile::CopyStatus::Copied) throw PackFailure("", "cannot write the scratch file");
        const std::optional<std::uint64_t> now = file->size();
        if (!now || *now != item.source_size) fail(item, "file changed while being packed");
        stage_size_ += item.source_size;
        item.type = vfs::ENTRY_FILE;
        item.stored_size = item.source_size;
    }

    std::vector<SourceItem>& items_;
    pack_host::HostFile& scratch_;
    std::uint64_t stage_size_ = 0;
    std::uint64_t compressed_ = 0;  // chunk bytes of the current file so far
};

}  // namespace

void CompressionStage::run(std::vector<SourceItem>& items, pack_host::HostFile& scratch) {
    // Empty files have no piece: they stay stored, with no data.
    for (SourceItem& item : items) {
        item.type = item.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
        item.stored_size = 0;
    }
    // Enough pieces in flight that no worker waits for the writer, few enough to keep
    // memory small (a piece and its result are under 2 MB).
    PieceQueue queue(items, 4 * std::size_t{threads_});
    StageWriter writer(items, scratch);
    Workers workers(queue, items, level_, threads_);
    while (PieceResult* result = queue.next_result()) {
        writer.take(*result);
        queue.release(*result);
    }
}

}  // namespace morvask

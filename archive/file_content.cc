#include "file_content.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive_error.h"
#include "chunk_reader.h"

namespace vfs {

namespace {
// Payloads are read and inflated in pieces of this size: a chunk's payload is
// untrusted and may be far longer than anything it inflates to.
constexpr std::size_t INPUT_PIECE = 64 << 10;
constexpr std::size_t WINDOW = SUPPORTED_WINDOW_SIZE;
}  // namespace

bool operator==(const ChunkIndexEntry& a, const ChunkIndexEntry& b) {
    return a.data_offset == b.data_offset && a.length == b.length && a.content_offset == b.content_offset &&
           a.inflated == b.inflated;
}

FileContent::FileContent(const VfsArchive& archive, const DirEntry& entry)
    : archive_(archive), entry_(entry), walker_(archive, entry) {}

FileContent::FileContent(const VfsArchive& archive, const DirEntry& entry, std::vector<ChunkIndexEntry> index)
    : FileContent(archive, entry) {
    if (compressed() && adopt_index(index)) {
        index_ = std::move(index);
        indexed_size_ = index_.empty() ? 0 : index_.back().content_offset + index_.back().inflated;
        indexed_ = true;
    }
}

FileContent::~FileContent() = default;

// A seeded index must lay its chunks one after another from the start of the data, each
// behind its length field, within the entry's size, each inflating within the window,
// with the content offsets adding up.
bool FileContent::adopt_index(std::vector<ChunkIndexEntry>& index) const {
    std::uint64_t data = 0;
    std::uint64_t content = 0;
    for (const ChunkIndexEntry& chunk : index) {
        data += 4;
        if (chunk.data_offset != data || chunk.length == 0 || chunk.content_offset != content ||
            chunk.inflated > WINDOW) {
            return false;
        }
        data += chunk.length;
        content += chunk.inflated;
    }
    return data <= entry_.size;
}

std::uint64_t FileContent::size() {
    if (!compressed()) return entry_.size;
    if (!indexed_) build_index();
    if (index_failure_) fail_at(indexed_size_, index_failure_);
    return indexed_size_;
}

const std::vector<ChunkIndexEntry>& FileContent::chunk_index() {
    if (compressed()) size();
    return index_;
}

std::size_t FileContent::read_at(std::uint64_t offset, void* dest, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(dest);
    return compressed() ? read_compressed(offset, out, count) : read_stored(offset, out, count);
}

void FileContent::fail_at(std::uint64_t content_offset, std::exception_ptr failure) {
    if (!damage_offset_ || content_offset < *damage_offset_) damage_offset_ = content_offset;
    std::rethrow_exception(failure);
}

void FileContent::ensure_buffers() {
    if (!inflater_) inflater_ = std::make_unique<ChunkInflater>();
    // Not value-initialised: every byte is written before it is read.
    if (!input_) input_.reset(new std::uint8_t[INPUT_PIECE]);
    if (!output_) output_.reset(new std::uint8_t[WINDOW]);
}

// ---- Stored data ----

void FileContent::locate_data(std::uint64_t end) {
    end = std::min<std::uint64_t>(end, entry_.size);
    if (located_ >= end) return;
    if (chain_failure_) std::rethrow_exception(chain_failure_);
    try {
        // Bounded: every step locates at least one byte, or ends the data.
        while (located_ < end) {
            const ResourceFile::Extent extent = walker_.next_extent(static_cast<std::uint32_t>(end - located_));
            if (extent.length == 0) break;
            if (!runs_.empty() && runs_.back().file_offset + runs_.back().length == extent.offset) {
                runs_.back().length += extent.length;  // the walk stopped mid-run last time
            } else {
                runs_.push_back({static_cast<std::uint32_t>(located_), extent.length, extent.offset});
            }
            located_ += extent.length;
        }
    } catch (const DataError&) {
        chain_failure_ = std::current_exception();
        throw;
    }
}

void FileContent::read_data(std::uint64_t position, std::uint8_t* dest, std::size_t count, std::size_t& copied) {
    copied = 0;
    const std::uint64_t end = position + count;
    std::exception_ptr walk_failure;
    try {
        locate_data(end);
    } catch (const DataError&) {
        walk_failure = std::current_exception();
    }
    // The run holding `position`: the last one starting at or before it.
    auto run = std::upper_bound(runs_.begin(), runs_.end(), position,
                                [](std::uint64_t at, const Run& r) { return at < r.data_offset; });
    if (run != runs_.begin()) --run;
    const std::uint64_t readable = std::min(end, located_);
    while (position + copied < readable && run != runs_.end()) {
        const std::uint64_t at = position + copied;
        const std::uint64_t into = at - run->data_offset;
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(run->length - into, readable - at));
        const std::size_t got = archive_.source().read_at(run->file_offset + into, dest + copied, length);
        copied += got;
        // Bytes the source cannot supply are damaged data, as for a stream.
        if (got < length) throw DataError();
        ++run;
    }
    if (position + copied < end && walk_failure) std::rethrow_exception(walk_failure);
}

std::size_t FileContent::read_stored(std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
    if (offset >= entry_.size) return 0;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, entry_.size - offset));
    std::size_t copied = 0;
    try {
        read_data(offset, dest, count, copied);
    } catch (const DataError&) {
        fail_at(offset + copied, std::current_exception());
    }
    return count;
}

// ---- Compressed data ----

// Reads the chunk sequence once from the start, as extraction reads it, inflating each
// chunk to learn its size. Damage stops the index: the chunks before it stay usable.
void FileContent::build_index() {
    indexed_ = true;
    index_.clear();
    indexed_size_ = 0;
    ensure_buffers();
    ResourceFile stream(archive_, entry_);
    ChunkReader chunks(stream);
    try {
        while (const std::uint32_t length = chunks.next_length()) {
            const auto data_offset = static_cast<std::uint32_t>(chunks.consumed());
            const ChunkInflater::Result result = inflate_next(chunks, length);
            if (result.status != ChunkInflater::Status::Ok) throw DataError(ChunkInflater::failure(result.status));
            index_.push_back({data_offset, length, indexed_size_, static_cast<std::uint32_t>(result.produced)});
            indexed_size_ += result.produced;
            loaded_chunk_ = index_.size() - 1;
        }
    } catch (const DataError&) {
        index_failure_ = std::current_exception();
    }
}

ChunkInflater::Result FileContent::inflate_next(ChunkReader& chunks, std::uint32_t length) {
    loaded_chunk_ = NO_CHUNK;  // output_ is about to be overwritten
    inflater_->begin(output_.get(), WINDOW);
    ChunkInflater::Result result{ChunkInflater::Status::Pending, 0};
    for (std::uint32_t left = length; left > 0;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, INPUT_PIECE));
        chunks.read_payload(input_.get(), piece);
        left -= piece;
        result = inflater_->feed(input_.get(), piece, left == 0);
    }
    ++chunks_inflated_;
    return result;
}

// As build_index, but a chunk zlib refuses is kept (its place in the data is still known)
// and the walk goes on to the next one.
FileContent::LocatedChunks FileContent::locate_chunks() {
    LocatedChunks located;
    if (!compressed()) return located;
    ensure_buffers();
    ResourceFile stream(archive_, entry_);
    ChunkReader chunks(stream);
    std::uint64_t content = 0;
    bool last_damaged = false;
    try {
        while (const std::uint32_t length = chunks.next_length()) {
            const auto data_offset = static_cast<std::uint32_t>(chunks.consumed());
            const ChunkInflater::Result result = inflate_next(chunks, length);
            last_damaged = result.status != ChunkInflater::Status::Ok;
            const auto inflated = static_cast<std::uint32_t>(last_damaged ? WINDOW : result.produced);
            located.chunks.push_back({data_offset, length, content, inflated});
            content += inflated;
        }
    } catch (const DataError&) {
        located.cut_short = true;
    }
    // Nothing follows a damaged last chunk, so no offset depends on its length.
    if (last_damaged && !located.cut_short) located.chunks.back().inflated = 1;
    return located;
}

void FileContent::load_chunk(std::size_t index) {
    if (loaded_chunk_ == index) return;
    ensure_buffers();
    loaded_chunk_ = NO_CHUNK;
    const ChunkIndexEntry& chunk = index_[index];
    // The length field goes with the payload: a seeded index is checked against it.
    std::uint8_t length_bytes[4];
    std::size_t copied = 0;
    read_data(chunk.data_offset - 4u, length_bytes, sizeof length_bytes, copied);
    if (load_le32(length_bytes) != chunk.length) throw DataError(DataFailure::StaleChunkIndex);
    inflater_->begin(output_.get(), WINDOW);
    ChunkInflater::Result result{ChunkInflater::Status::Pending, 0};
    for (std::uint32_t done = 0; done < chunk.length;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(chunk.length - done, INPUT_PIECE));
        read_data(std::uint64_t{chunk.data_offset} + done, input_.get(), piece, copied);
        done += piece;
        result = inflater_->feed(input_.get(), piece, done == chunk.length);
    }
    ++chunks_inflated_;
    if (result.status != ChunkInflater::Status::Ok) throw DataError(ChunkInflater::failure(result.status));
    if (result.produced != chunk.inflated) throw DataError(DataFailure::StaleChunkIndex);
    loaded_chunk_ = index;
}

std::size_t FileContent::read_compressed(std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
    if (!indexed_) build_index();
    const std::uint64_t end = offset + std::min<std::uint64_t>(count, UINT64_MAX - offset);
    const std::uint64_t wanted_end = index_failure_ ? end : std::min(end, indexed_size_);
    if (offset >= wanted_end) return 0;
    // The first chunk holding `offset`: the last one starting at or before it, passing
    // over chunks that inflate to nothing.
    auto chunk = std::upper_bound(index_.begin(), index_.end(), offset,
                                  [](std::uint64_t at, const ChunkIndexEntry& c) { return at < c.content_offset; });
    if (chunk != index_.begin()) --chunk;
    std::uint64_t at = offset;
    const std::uint64_t covered_end = std::min(wanted_end, indexed_size_);
    for (; at < covered_end && chunk != index_.end(); ++chunk) {
        const std::uint64_t chunk_end = chunk->content_offset + chunk->inflated;
        if (chunk_end <= at) continue;
        try {
            load_chunk(static_cast<std::size_t>(chunk - index_.begin()));
        } catch (const DataError&) {
            fail_at(at, std::current_exception());
        }
        const std::uint64_t into = at - chunk->content_offset;
        const auto length = static_cast<std::size_t>(std::min(chunk_end, covered_end) - at);
        std::memcpy(dest + (at - offset), output_.get() + into, length);
        at += length;
    }
    // The range goes on past the chunks the index could read: that is the damage.
    if (at < wanted_end && index_failure_) fail_at(indexed_size_, index_failure_);
    return static_cast<std::size_t>(at - offset);
}

}  // namespace vfs

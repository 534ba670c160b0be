/*
 * Wraps one zlib inflate stream, set up once and reset for each chunk. begin() resets it and fixes
 * the output buffer, feed() hands input over in pieces zlib can count, and inflate_piece() turns
 * zlib's return codes into verdict_. inflate() runs begin() then a single final feed() for a chunk
 * held whole. verdict_ stays Pending until the stream ends or fails, so feed() can be called again
 * with more input.
 */
#include "chunk_inflater.h"

#include <algorithm>
#include <limits>
#include <new>

namespace vfs {

ChunkInflater::ChunkInflater() {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
    // inflateEnd is called only for a stream that initialised.
    ready_ = true;
}

ChunkInflater::~ChunkInflater() {
    if (ready_) inflateEnd(&stream_);
}

ChunkInflater::Result ChunkInflater::inflate(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                                             std::size_t capacity) {
    begin(out, capacity);
    return feed(data, length, true);
}

void ChunkInflater::begin(std::uint8_t* out, std::size_t capacity) {
    verdict_ = {Status::Pending, 0};
    capacity_ = capacity;
    // zlib counts in uInt; the output is one chunk's window, far below that.
    if (capacity > std::numeric_limits<uInt>::max() || inflateReset(&stream_) != Z_OK) {
        // A failed setup leaves verdict_ set, so the following feed() skips its loop and returns
        // this error.
        verdict_ = {Status::UnknownError, 0};
        return;
    }
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(capacity);
}

ChunkInflater::Result ChunkInflater::feed(const std::uint8_t* data, std::size_t length, bool last) {
    // Runs at least once while pending, even for empty input, so a final feed with no bytes still
    // tells zlib to finish.
    while (verdict_.status == Status::Pending) {
        const std::size_t piece = std::min<std::size_t>(length, std::numeric_limits<uInt>::max());
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(piece);
        data += piece;
        length -= piece;
        // Only the last piece of a feed marked last asks zlib to finish the stream.
        const bool final_piece = last && length == 0;
        inflate_piece(final_piece);
        if (length == 0) break;
    }
    return verdict_;
}

// Inflates while zlib makes progress. Without progress, input left over means the
// output is full; no input left means the stream goes on in the next piece, or, after
// the final piece, never ends.
void ChunkInflater::inflate_piece(bool final_piece) {
    for (;;) {
        switch (::inflate(&stream_, final_piece ? Z_FINISH : Z_NO_FLUSH)) {
            case Z_STREAM_END:
                // The output length is the capacity given to begin() minus what zlib left unused.
                verdict_ = {Status::Ok, capacity_ - stream_.avail_out};
                return;
            case Z_OK:
                // All input taken mid-stream: stay Pending and wait for the next piece or feed.
                if (stream_.avail_in == 0 && !final_piece) return;
                continue;
            case Z_BUF_ERROR:
                // No progress with input left means the output is full; with none left after the
                // final piece, the stream never ended. Otherwise it stays Pending.
                if (stream_.avail_in > 0 || final_piece) verdict_ = {Status::BufError, 0};
                return;
            case Z_MEM_ERROR:
                verdict_ = {Status::MemError, 0};
                return;
            case Z_DATA_ERROR:
                verdict_ = {Status::DataError, 0};
                return;
            default:  // Z_NEED_DICT among others
                verdict_ = {Status::UnknownError, 0};
                return;
        }
    }
}

// Any other status, Ok and Pending included, maps to InflateUnknownError.
DataFailure ChunkInflater::failure(Status status) {
    switch (status) {
        case Status::BufError:
            return DataFailure::InflateBufError;
        case Status::MemError:
            return DataFailure::InflateMemError;
        case Status::DataError:
            return DataFailure::InflateDataError;
        default:
            return DataFailure::InflateUnknownError;
    }
}

}  // namespace vfs

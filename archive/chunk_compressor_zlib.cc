// The zlib engine: one deflate stream kept for the object's life and reset per chunk, so
// its working memory is allocated once rather than per chunk.
#include <zlib.h>

#include <limits>
#include <new>

#include "chunk_compressor_engines.h"

namespace vfs {

namespace {

class ZlibCompressor final : public ChunkCompressor {
public:
    explicit ZlibCompressor(int level) {
        if (deflateInit(&stream_, level) != Z_OK) throw std::bad_alloc();
    }
    ~ZlibCompressor() override { deflateEnd(&stream_); }
    ZlibCompressor(const ZlibCompressor&) = delete;
    ZlibCompressor& operator=(const ZlibCompressor&) = delete;

    std::size_t max_compressed_size(std::size_t size) const override {
        return compressBound(static_cast<uLong>(size));
    }

    std::size_t compress(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                         std::size_t capacity) override {
        // Chunks are small, but zlib counts in uInt: never hand it more than it can count.
        constexpr std::size_t most = std::numeric_limits<uInt>::max();
        if (size > most) return 0;
        if (capacity > most) capacity = most;
        if (deflateReset(&stream_) != Z_OK) return 0;
        stream_.next_in = const_cast<Bytef*>(input);  // zlib's API is not const-correct
        stream_.avail_in = static_cast<uInt>(size);
        stream_.next_out = output;
        stream_.avail_out = static_cast<uInt>(capacity);
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return 0;  // did not fit
        return capacity - stream_.avail_out;
    }

private:
    z_stream stream_{};
};

}  // namespace

std::unique_ptr<ChunkCompressor> make_zlib_compressor(int level) { return std::make_unique<ZlibCompressor>(level); }

}  // namespace vfs

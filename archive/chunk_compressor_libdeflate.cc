// The libdeflate engine: one-shot compression of a whole chunk in memory, which is all a
// chunk needs and what libdeflate does fastest.
#include <libdeflate.h>

#include <new>

#include "chunk_compressor_engines.h"

namespace vfs {

namespace {

class LibdeflateCompressor final : public ChunkCompressor {
public:
    explicit LibdeflateCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
        if (compressor_ == nullptr) throw std::bad_alloc();
    }
    ~LibdeflateCompressor() override { libdeflate_free_compressor(compressor_); }
    LibdeflateCompressor(const LibdeflateCompressor&) = delete;
    LibdeflateCompressor& operator=(const LibdeflateCompressor&) = delete;

    std::size_t max_compressed_size(std::size_t size) const override {
        return libdeflate_zlib_compress_bound(compressor_, size);
    }

    std::size_t compress(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                         std::size_t capacity) override {
        return libdeflate_zlib_compress(compressor_, input, size, output, capacity);
    }

private:
    libdeflate_compressor* compressor_;
};

}  // namespace

std::unique_ptr<ChunkCompressor> make_libdeflate_compressor(int level) {
    return std::make_unique<LibdeflateCompressor>(level);
}

}  // namespace vfs

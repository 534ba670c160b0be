// ChunkCompressor: turns one chunk of a compressed file (at most SUPPORTED_WINDOW_SIZE
// bytes) into one complete zlib stream, the form every chunk of an ENTRY_COMPRESSED entry
// takes. Each chunk is compressed on its own, with no state carried between chunks, so
// chunks can be compressed on any thread in any order and give the same bytes.
//
// Two engines sit behind this interface: libdeflate where the build found it (faster,
// and at the same level at least as small), zlib's deflate everywhere else. Both write
// standard zlib streams that any inflater reads. One object is not safe for concurrent
// use: give each thread its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vfs {

class ChunkCompressor {
public:
    enum class Engine { Best, Zlib };

    // A compressor at `level` 1 (fastest) to 9 (smallest). Best is libdeflate where the
    // build has it, zlib otherwise. Throws std::invalid_argument for a level outside
    // 1 ... 9 and std::bad_alloc when the engine cannot get its working memory.
    static std::unique_ptr<ChunkCompressor> create(int level, Engine engine = Engine::Best);

    // The engine Best stands for and its version, as a program's --version shows it:
    // "libdeflate 1.19" or "zlib 1.3" (the zlib linked).
    static std::string best_engine();

    virtual ~ChunkCompressor() = default;

    // The largest stream compress() can write for `size` input bytes.
    virtual std::size_t max_compressed_size(std::size_t size) const = 0;

    // Compresses `size` bytes (0 ... SUPPORTED_WINDOW_SIZE) into one zlib stream written to
    // `output`, which has room for `capacity` bytes. Returns the stream's length, or 0 if
    // it does not fit in `capacity` (never when capacity >= max_compressed_size(size)).
    virtual std::size_t compress(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                                 std::size_t capacity) = 0;
};

}  // namespace vfs

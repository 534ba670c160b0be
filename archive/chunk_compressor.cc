#include "chunk_compressor.h"

#include <stdexcept>

#include "chunk_compressor_engines.h"

namespace vfs {

std::unique_ptr<ChunkCompressor> ChunkCompressor::create(int level, Engine engine) {
    if (level < 1 || level > 9) throw std::invalid_argument("compression level must be 1 to 9");
#ifdef VFS_HAVE_LIBDEFLATE
    if (engine == Engine::Best) return make_libdeflate_compressor(level);
#else
    (void)engine;
#endif
    return make_zlib_compressor(level);
}

}  // namespace vfs

/*
 * Picks the compression engine for a level at run time, limited to the engines built in.
 */
#include "chunk_compressor.h"

#include <stdexcept>

#include "chunk_compressor_engines.h"

#include <zlib.h>
#ifdef VFS_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace vfs {

std::unique_ptr<ChunkCompressor> ChunkCompressor::create(int level, Engine engine) {
    // The level is checked before any engine is chosen, so both engines refuse the same levels.
    if (level < 1 || level > 9) throw std::invalid_argument("compression level must be 1 to 9");
#ifdef VFS_HAVE_LIBDEFLATE
    if (engine == Engine::Best) return make_libdeflate_compressor(level);
#else
    (void)engine;
#endif
    // Reached for Engine::Zlib, and for every engine when the build lacks libdeflate.
    return make_zlib_compressor(level);
}

std::string ChunkCompressor::best_engine() {
#ifdef VFS_HAVE_LIBDEFLATE
    return std::string("libdeflate ") + LIBDEFLATE_VERSION_STRING;
#else
    return std::string("zlib ") + zlibVersion();
#endif
}

}  // namespace vfs

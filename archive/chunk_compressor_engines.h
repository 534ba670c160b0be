// The engines behind ChunkCompressor, each in a source file of its own so that a build
// without libdeflate simply leaves that file out. Private to the library.
#pragma once

#include <memory>

#include "chunk_compressor.h"

namespace vfs {

std::unique_ptr<ChunkCompressor> make_zlib_compressor(int level);
#ifdef VFS_HAVE_LIBDEFLATE
std::unique_ptr<ChunkCompressor> make_libdeflate_compressor(int level);
#endif

}  // namespace vfs

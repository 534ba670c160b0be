// The limits every part of the library applies to an archive, in one place: the readers
// (VfsArchive, ResourceDir, ResourceFile, the tree walk), the writer and the editor use
// these and no others, so that what one writes the others read, and what one refuses
// the others refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vfs {

// Paths inside an archive: names separated by '\\' or '/', runs of separators counting
// as one. A lookup takes at most MAX_PATH_LENGTH bytes of path and follows at most
// MAX_PATH_COMPONENTS names of it, as the game's own reader does: a longer path finds
// nothing, and names after the 40th are ignored. So an entry deeper than 40 names, or
// with a longer path, could be listed but never opened: the writer refuses to make one,
// the editor refuses to keep one, and the tree walk reports one as damaged.
constexpr std::size_t MAX_PATH_LENGTH = 1023;
constexpr std::size_t MAX_PATH_COMPONENTS = 40;

// A name fills at most its 64-byte field less the 0 byte that ends it.
constexpr std::size_t MAX_NAME_LENGTH = 63;

// Sizes and block offsets are compared as signed 32-bit values by 32-bit readers: an
// entry of 2 GiB or more, or a block starting that far into the file, is read by none
// of them. The writer and the editor make neither unless asked to (allow_large), and the
// editor refuses an archive whose records claim such a size.
constexpr std::uint64_t SIGNED_32_LIMIT = std::uint64_t{1} << 31;

// Block numbers are 32-bit and 0 names no block, so an archive has at most 2^32 - 1
// blocks, and its block table at most as many records.
constexpr std::uint64_t MAX_BLOCKS = std::numeric_limits<std::uint32_t>::max();

}  // namespace vfs

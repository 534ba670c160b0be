/*
 * Gives ByteSource a one-by-one default for scattered reads, and MemorySource positioned reads
 * over a byte vector it owns.
 */
#include "byte_source.h"

#include <algorithm>
#include <cstring>

namespace vfs {

std::size_t ByteSource::read_spans(const Span* spans, std::size_t count, std::size_t& got) const {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t read = read_at(spans[i].offset, spans[i].dest, spans[i].length);
        // A short span stops the loop: its index is returned as the count of whole spans.
        if (read != spans[i].length) {
            got = read;
            return i;
        }
    }
    return count;
}

std::size_t MemorySource::read_at(std::uint64_t offset, void* dest, std::size_t count) const {
    // Reads at or past the end return 0; a read crossing the end is clamped to the bytes left.
    if (offset >= bytes_.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
    std::memcpy(dest, bytes_.data() + offset, n);
    return n;
}

}  // namespace vfs

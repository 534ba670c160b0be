#include "chunk_reader.h"

#include "archive_error.h"

namespace vfs {

std::uint32_t ChunkReader::next_length() {
    const std::uint64_t size = stream_.size();
    if (consumed_ >= size) return 0;
    std::uint8_t length_bytes[4];
    if (read(length_bytes, sizeof length_bytes) != sizeof length_bytes) {
        throw DataError(DataFailure::ShortLengthField, consumed_, size);
    }
    consumed_ += sizeof length_bytes;
    const std::uint32_t length = load_le32(length_bytes);
    const std::uint64_t left = size - consumed_;
    // A length of 0, or nothing left to read, ends the content. A length beyond what is
    // left cannot be a chunk of this entry: it is refused before anything is allocated.
    if (length == 0 || left == 0) {
        consumed_ = size;
        return 0;
    }
    if (length > left) throw DataError(DataFailure::ChunkPastEnd);
    return length;
}

void ChunkReader::read_payload(std::uint8_t* dest, std::uint32_t length) {
    if (read(dest, length) != length) throw DataError(DataFailure::ChunkPastEnd);
    consumed_ += length;
}

void ChunkReader::locate_payload(std::uint32_t length, std::vector<ResourceFile::Extent>& runs) {
    runs.clear();
    if (stream_.next_extents(length, runs) != length) throw DataError(DataFailure::ChunkPastEnd);
    consumed_ += length;
}

std::size_t ChunkReader::read(std::uint8_t* dest, std::size_t count) {
    if (!direct_) return stream_.read(dest, count);
    // Run by run, as the stream would, with the same verdicts: the data ends only at the
    // entry's end, and bytes the source cannot supply are damaged data.
    std::size_t total = 0;
    while (total < count) {
        const ResourceFile::Extent extent = stream_.next_extent(static_cast<std::uint32_t>(count - total));
        if (extent.length == 0) break;
        if (direct_->read_at(extent.offset, dest + total, extent.length) != extent.length) throw DataError();
        total += extent.length;
    }
    return total;
}

}  // namespace vfs

/*
 * copy calls copy_piece until a piece comes back short. Each piece asks next_extent for runs until
 * it holds COPY_PIECE bytes. Long runs go straight from the archive's native handle into the
 * output, and short runs are read into buffer_. Gathered bytes are written before any direct copy
 * and at the piece's end, so the output keeps the data's order.
 */
#include "stored_copier.h"

#include "archive_error.h"
#include "failure.h"

namespace morvask {

StoredCopier::StoredCopier(const vfs::VfsArchive& archive)
    : archive_(archive), direct_copy_(archive.source().native_handle() >= 0), buffer_(COPY_PIECE) {}

void StoredCopier::copy(vfs::ResourceFile& stream, OutputFile& out) {
    piece_start_ = 0;
    while (copy_piece(stream, out)) piece_start_ += COPY_PIECE;
}

bool StoredCopier::copy_piece(vfs::ResourceFile& stream, OutputFile& out) {
    piece_written_ = false;
    std::size_t taken = 0;
    while (taken < COPY_PIECE) {
        vfs::ResourceFile::Extent extent{};
        try {
            // Asking only for the room left keeps each piece within COPY_PIECE.
            extent = stream.next_extent(static_cast<std::uint32_t>(COPY_PIECE - taken));
        } catch (const vfs::DataError&) {
            damaged(out);
        }
        if (extent.length == 0) break;
        if (direct_copy_ && extent.length >= DIRECT_COPY_MIN) {
            append_direct(extent, out);
        } else {
            append_buffered(extent.offset, extent.length, out);
        }
        taken += extent.length;
    }
    flush(out);
    // A full piece means more may follow. If the data ends exactly on a boundary, the next piece
    // finds nothing and stops the loop.
    return taken == COPY_PIECE;
}

void StoredCopier::append_direct(const vfs::ResourceFile::Extent& extent, OutputFile& out) {
    flush(out);  // bytes gathered earlier come first
    // Set before the copy so that a copy stopped partway is still cut back.
    piece_written_ = true;
    const auto result = out.copy_from(archive_.source().native_handle(), extent.offset, extent.length);
    switch (result.status) {
        case OutputFile::CopyStatus::Copied:
            return;
        case OutputFile::CopyStatus::SourceEnded:
            damaged(out);
        case OutputFile::CopyStatus::WriteFailed:
            throw Failure(Message::FailedToWritePlainFile);
        case OutputFile::CopyStatus::Unsupported:
            // Once refused, the host's copy is not tried again. This run's remainder goes through
            // the buffer from where the copy stopped: 40 KiB copied of 100 KiB leaves 60 KiB at
            // offset plus 40 KiB.
            direct_copy_ = false;
            append_buffered(extent.offset + result.copied, extent.length - result.copied, out);
            return;
    }
}

void StoredCopier::append_buffered(std::uint64_t offset, std::size_t length, OutputFile& out) {
    // A piece never holds more than the buffer, so what is gathered always fits.
    if (archive_.source().read_at(offset, buffer_.data() + buffered_, length) != length) damaged(out);
    buffered_ += length;
}

void StoredCopier::flush(OutputFile& out) {
    if (buffered_ == 0) return;
    const std::size_t size = buffered_;
    // Reset before writing, so a failed write leaves no stale count.
    buffered_ = 0;
    piece_written_ = true;
    if (!out.write(buffer_.data(), size)) throw Failure(Message::FailedToWritePlainFile);
}

void StoredCopier::damaged(OutputFile& out) {
    buffered_ = 0;
    // Bytes only gathered in the buffer are dropped by resetting buffered_. The output is cut back
    // only if something was written.
    if (piece_written_) out.truncate(piece_start_);
    throw vfs::DataError();
}

}  // namespace morvask

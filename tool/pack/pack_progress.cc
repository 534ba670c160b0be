/*
 * Counts packing progress for the status line and the summary, and copies byte ranges into the
 * output in bounded pieces. Counts that arrive before start() are kept in early_bytes_ and
 * early_files_. start() replays them once a status line exists, after the empty files. Both
 * copy_in_pieces overloads share one template loop.
 */
#include "pack/pack_progress.h"

#include <algorithm>

namespace morvask {

namespace {
// A piece of a copy: large enough that its cost is the copy's own, small enough that an
// interrupt is obeyed within a fraction of a second.
constexpr std::uint64_t COPY_PIECE = std::uint64_t{8} << 20;

template <typename Source>
PackFile::CopyStatus copy_pieces(PackFile& output, const Source& source, std::uint64_t offset, std::uint64_t length,
                                 PackProgress& progress, bool counted) {
    for (std::uint64_t done = 0; done < length;) {
        // An interrupt is checked before each piece, so a 20 MiB copy runs as 8, 8 and 4 MiB with
        // a check before each. The first status other than Copied is returned and leaves the rest
        // uncopied.
        progress.check_stop();
        const std::uint64_t piece = std::min(COPY_PIECE, length - done);
        const PackFile::CopyStatus status = output.append_from(source, offset + done, piece);
        if (status != PackFile::CopyStatus::Copied) return status;
        done += piece;
        // Only counted copies advance the status line; the compression stage's recopy of a file's
        // raw bytes passes false, its input already counted per piece.
        if (counted) progress.bytes_done(piece);
    }
    return PackFile::CopyStatus::Copied;
}

}  // namespace

void PackProgress::start(std::uint64_t files, std::uint64_t bytes, std::uint64_t empty) {
    started_ = true;
    if (settings_.status_line) line_ = settings_.status_line(files, bytes);
    if (!line_) return;
    for (std::uint64_t k = 0; k < empty; ++k) line_->file_done(0);
    if (early_bytes_ > 0) line_->bytes_done(early_bytes_);
    // Early files replay as file_done(0), because their bytes are already in early_bytes_.
    for (std::uint64_t k = 0; k < early_files_; ++k) line_->file_done(0);
}

void PackProgress::bytes_done(std::uint64_t bytes) {
    if (!started_) early_bytes_ += bytes;
    if (line_) line_->bytes_done(bytes);
}

void PackProgress::file_done(std::uint64_t bytes) {
    if (!started_) {
        // The file's bytes join early_bytes_, so start() can replay the file itself as a zero-byte
        // completion.
        early_bytes_ += bytes;
        ++early_files_;
    }
    if (line_) line_->file_done(bytes);
}

void PackProgress::file_written(std::uint64_t bytes_in, std::uint64_t bytes_out) {
    if (settings_.summary) settings_.summary->file_done(bytes_in, bytes_out);
}

void PackProgress::clear() {
    if (line_) line_->clear();
}

PackFile::CopyStatus copy_in_pieces(PackFile& output, const host::HostFile& source, std::uint64_t offset,
                                    std::uint64_t length, PackProgress& progress, bool counted) {
    return copy_pieces(output, source, offset, length, progress, counted);
}

PackFile::CopyStatus copy_in_pieces(PackFile& output, const PackFile& source, std::uint64_t offset,
                                    std::uint64_t length, PackProgress& progress, bool counted) {
    return copy_pieces(output, source, offset, length, progress, counted);
}

}  // namespace morvask

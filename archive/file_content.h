// FileContent: the content of one file entry, readable at any offset.
//
// The content of an ENTRY_FILE entry is its stored data; that of an ENTRY_COMPRESSED
// entry is its chunks inflated and joined (vfs_records.h). Reading at an offset costs
// only what the range touches:
//   - stored data: block arithmetic over the entry's chain. The chain is walked once,
//     forward and only as far as reads have needed, and kept as runs of consecutive
//     blocks; a read then finds its bytes by a binary search over the runs and reads
//     each run it touches with one read of the source.
//   - compressed data: a chunk index (each chunk's place in the entry's data and the
//     offset of its inflated bytes in the content), built on first use by reading and
//     inflating every chunk once. A read then inflates only the chunks it touches; the
//     last chunk inflated is kept, so reads that walk forward in small pieces inflate
//     each chunk once.
// The index can be taken out (chunk_index) and handed to a later FileContent of the same
// entry of the same archive (the seeding constructor), which then reads at once without
// inflating everything first: a cache of sizes across runs, for instance.
//
// The chunk sequence is read exactly as extraction reads it (ChunkReader: a length of 0
// ends the content, the 4 + L of the chunks add up to the entry's size, a chunk
// inflating to more than the 50000-byte window is refused), so the content, and the
// place and kind of any damage, are the ones extraction finds.
//
// Failures: DataError with its code, where the data is damaged (archive_error.h):
//   BrokenChain, ZeroBlockSize, TooManyBlocks   the blocks cannot be read where the
//                                               bytes lie (as ResourceFile reports them)
//   ShortLengthField, ChunkPastEnd              the chunk sequence is broken (ChunkReader)
//   Inflate{Buf,Mem,Data,Unknown}Error          zlib refused a chunk (ChunkInflater)
//   StaleChunkIndex                             a seeded index does not fit the data
// Damage is reported only by the calls that need the bytes behind it: bytes before the
// damaged spot stay readable. Once met, damage_offset() tells where the content stops
// being readable. std::bad_alloc passes through.
//
// Thread rule: a FileContent belongs to one thread at a time (it keeps a cursor, runs
// and buffers). Any number of FileContents, on any threads, may read the same archive at
// once: VfsArchive is only read, through ByteSource::read_at, which is safe concurrently.
// The archive must outlive every FileContent made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "chunk_inflater.h"
#include "resource_file.h"
#include "vfs_archive.h"
#include "vfs_records.h"

namespace vfs {

class ChunkReader;

// One chunk of a compressed entry, as the index knows it.
struct ChunkIndexEntry {
    std::uint32_t data_offset;     // where its payload begins in the entry's stored data
                                   // (after its 4-byte length field)
    std::uint32_t length;          // payload bytes: the length field's value, never 0
    std::uint64_t content_offset;  // where its inflated bytes begin in the content
    std::uint32_t inflated;        // bytes it inflates to: at most the 50000-byte window
};

bool operator==(const ChunkIndexEntry& a, const ChunkIndexEntry& b);

class FileContent {
public:
    // The content of `entry` (a record of `archive`). An ENTRY_COMPRESSED entry is read as
    // its inflated chunks; any other type as its stored bytes. Nothing is read yet.
    FileContent(const VfsArchive& archive, const DirEntry& entry);

    // The same, with the chunk index of an earlier FileContent of this entry (chunk_index),
    // so that nothing needs inflating up front. An index that cannot describe the entry's
    // data (out of order, gaps, past the entry's size, chunks over the window) is ignored
    // and the index is built as usual. One that fits the layout but not the data (another
    // archive's, for instance) shows when its chunks are read: StaleChunkIndex.
    FileContent(const VfsArchive& archive, const DirEntry& entry, std::vector<ChunkIndexEntry> index);

    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;
    ~FileContent();

    const DirEntry& entry() const { return entry_; }
    bool compressed() const { return entry_.type == ENTRY_COMPRESSED; }

    // Bytes of content: stored: entry.size; compressed: the inflated length (builds the
    // chunk index on first use, inflating each chunk once). Throws DataError (with a
    // code) where the data is damaged: for compressed data, damage anywhere in the chunk
    // sequence, since the length depends on every chunk.
    std::uint64_t size();

    // Copies up to `count` bytes of content starting at `offset` into `dest`; returns how
    // many (fewer only at the end: 0 from the end on). Costs only the blocks / chunks the
    // range touches (plus building the index once). Throws DataError only for damage
    // inside what this read needs: then the bytes of the range before the damaged spot
    // have been copied to `dest`, and damage_offset() says how many that is.
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count);

    // The chunk index of a compressed entry, built if it is not yet (empty for stored
    // data). Throws as size() does: an index stopped by damage is not handed out, so a
    // seeded FileContent never mistakes a damaged entry for a shorter one.
    const std::vector<ChunkIndexEntry>& chunk_index();

    // The chunks of a compressed entry that can be located, damaged ones included: for a
    // reader that wants every byte still readable, at its own offset. A chunk zlib
    // refuses counts as a full window (what every chunk but the last inflates to), so
    // the chunks after it keep their offsets; when it is the last chunk of the sequence
    // it counts as one byte. The list stops where the chunk sequence itself is broken
    // (the chain, a length field, a chunk past the data), and `cut_short` says so. A
    // FileContent seeded with `chunks` reads them, and fails on a damaged one as on any
    // damage. Empty for stored data. Inflates every chunk once; std::bad_alloc passes
    // through.
    struct LocatedChunks {
        std::vector<ChunkIndexEntry> chunks;
        bool cut_short = false;
    };
    LocatedChunks locate_chunks();

    // The content offset where damage was met, once a call has met it: bytes before it
    // are readable, bytes from it on are not.
    std::optional<std::uint64_t> damage_offset() const { return damage_offset_; }

    // Chunks inflated so far, building the index included: what reading has cost.
    std::uint64_t chunks_inflated() const { return chunks_inflated_; }

private:
    // Stored data: where the entry's data bytes lie in the archive file.
    struct Run {
        std::uint32_t data_offset;  // in the entry's data
        std::uint32_t length;
        std::uint64_t file_offset;  // in the archive file
    };

    // Walks the chain on until the runs cover the data up to `end` (or the data ends).
    // Throws the chain's damage; runs found before it are kept.
    void locate_data(std::uint64_t end);
    // Copies `count` bytes of the entry's data from `position` (all inside the data).
    // Throws DataError at the first byte that cannot be read; the bytes before it are
    // copied and `copied` says how many.
    void read_data(std::uint64_t position, std::uint8_t* dest, std::size_t count, std::size_t& copied);

    void build_index();
    // Reads the payload of the chunk whose length `chunks` just gave and inflates it
    // into output_. Throws the payload's DataError; zlib's refusal is in the result.
    ChunkInflater::Result inflate_next(ChunkReader& chunks, std::uint32_t length);
    bool adopt_index(std::vector<ChunkIndexEntry>& index) const;
    // The chunk `index`, inflated into output_ (kept for the next read).
    void load_chunk(std::size_t index);
    std::size_t read_compressed(std::uint64_t offset, std::uint8_t* dest, std::size_t count);
    std::size_t read_stored(std::uint64_t offset, std::uint8_t* dest, std::size_t count);
    [[noreturn]] void fail_at(std::uint64_t content_offset, std::exception_ptr failure);
    void ensure_buffers();

    const VfsArchive& archive_;
    DirEntry entry_;

    // The chain walk and the runs it found, in data order.
    ResourceFile walker_;
    std::vector<Run> runs_;
    std::uint64_t located_ = 0;
    std::exception_ptr chain_failure_;  // the chain's damage, once met

    // The chunk index and what ended it.
    bool indexed_ = false;
    std::vector<ChunkIndexEntry> index_;
    std::uint64_t indexed_size_ = 0;      // content covered by index_
    std::exception_ptr index_failure_;   // damage that stopped the index, if any

    std::unique_ptr<ChunkInflater> inflater_;  // made by the first chunk inflated
    std::unique_ptr<std::uint8_t[]> input_;   // pieces of a payload
    std::unique_ptr<std::uint8_t[]> output_;  // one inflated chunk
    std::size_t loaded_chunk_ = NO_CHUNK;     // the chunk in output_
    static constexpr std::size_t NO_CHUNK = static_cast<std::size_t>(-1);

    std::optional<std::uint64_t> damage_offset_;
    std::uint64_t chunks_inflated_ = 0;
};

}  // namespace vfs

// ResourceFile: one entry's data read forward as a flat byte sequence, hiding its block
// chain. The same stream serves stored files, compressed files and directory tables.
//
// Failures: reads throw DataError (codes BrokenChain, ZeroBlockSize, TooManyBlocks) as
// described at read(); making a stream never fails but for std::bad_alloc.
//
// Thread rule: a stream keeps a position and a read-ahead window, so it belongs to one
// thread at a time. Any number of streams over one archive may be read on different
// threads at once (VfsArchive's rule). The archive must outlive the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "vfs_records.h"

namespace vfs {

class VfsArchive;

class ResourceFile {
public:
    // Bytes that read() fetches ahead of what it was asked for, at most: the next blocks
    // of the chain, read from the archive in order of their place in the file.
    static constexpr std::size_t READ_AHEAD = 256 << 10;

    // A stream at position 0 over `entry`'s data. The archive must outlive the stream.
    ResourceFile(const VfsArchive& archive, const DirEntry& entry);

    std::uint32_t size() const { return entry_.size; }
    std::uint32_t position() const { return position_; }
    const DirEntry& entry() const { return entry_; }

    // Copies the next min(count, size - position) bytes into `dest`, advances past them
    // and returns how many were copied: fewer than `count` only at the end of the data.
    // Throws DataError if the data is damaged where these bytes lie: block_size 0, an
    // entry needing more blocks than the archive holds, a chain that leaves the block
    // table or the data area, or bytes past the end of the archive file. The bytes
    // before the damaged spot are copied and passed first, exactly as a block-by-block
    // reading would pass them; bytes not needed by the entry are never checked.
    //
    // Reads fetch up to READ_AHEAD bytes of the following blocks at once, sorted by
    // their place in the archive file and merged where they touch, so that a chain that
    // jumps about costs few reads. Damage met while fetching ahead is held back until a
    // read needs the bytes behind it.
    std::size_t read(void* dest, std::size_t count);

    // Where the next bytes of the data lie in the archive file.
    struct Extent {
        std::uint64_t offset;  // in the archive file
        std::uint32_t length;  // 0 at the end of the data
    };

    // The longest run of the next bytes (at most `max`) that lies contiguously in the
    // archive file, checked as for read, and advances past it. As for read, a block is
    // checked as a whole: one whose needed bytes are not all in the file fails even
    // when `max` asks for fewer of them. A run spans consecutive
    // blocks of the chain; it stops before a block that cannot be used, whose failure is
    // then reported by the next call. Bytes that read() has fetched ahead are given out
    // as their extents again (the fetched copy is dropped).
    Extent next_extent(std::uint32_t max);

    // Appends to `runs` the extents of the next `length` bytes (fewer only where the data
    // ends), as repeated next_extent calls give them, and returns how many bytes they
    // cover. Throws as next_extent does; the runs found before the damage are kept.
    std::uint32_t next_extents(std::uint32_t length, std::vector<Extent>& runs);

private:
    // The next run found by walking the chain from the cursor, as next_extent describes.
    Extent locate(std::uint32_t max);
    // Moves the cursor to the block that holds byte `located_`.
    void seek_cursor();
    // Fetches the next bytes ahead into window_; damage is kept in held_failure_.
    void fill_window();
    void keep_what_arrived();

    const VfsArchive& archive_;
    DirEntry entry_;
    std::uint32_t position_ = 0;  // bytes passed to the caller
    std::uint32_t located_ = 0;   // bytes whose place the chain walk has found
    // The chain is walked once: the cursor remembers a block of the chain and its ordinal,
    // so reading a whole entry costs time linear in its size.
    std::uint32_t cursor_block_ = 0;
    std::uint32_t cursor_ordinal_ = 0;
    bool blocks_checked_ = false;

    // The read-ahead window: the runs of the bytes from position_ to located_, in the
    // order of the data, and their bytes in window_, laid out in file order. A run is
    // taken from the front, possibly in parts (`taken_` bytes of the front run are gone).
    struct Run {
        std::uint64_t offset;   // in the archive file
        std::uint32_t length;
        std::uint32_t at;       // where its bytes lie in window_
    };
    std::vector<Run> runs_;
    std::size_t front_ = 0;
    std::uint32_t taken_ = 0;
    std::unique_ptr<std::uint8_t[]> window_;  // allocated by the first read
    std::size_t window_size_ = 0;
    std::vector<std::uint32_t> order_;  // run indices sorted by file offset
    std::exception_ptr held_failure_;   // damage found right after the last run
};

}  // namespace vfs

// VfsTables: an archive's header, block table and root table as loaded from its bytes,
// and the rules for following a chain of blocks through them. This is the one loader
// and the one chain rule of the library: VfsArchive (and through it ResourceDir,
// ResourceFile, the path lookup and the tree walk) and ArchiveEditor both load an
// archive here, so that the editor sees every entry exactly as readers do.
//
// Every number is untrusted. The header is checked before anything else is read, and
// each table is compared with what the file can hold before anything is allocated for
// it; offsets are computed in 64 bits.
//
// Failures: load throws OpenError (codes listed at load); std::bad_alloc passes through.
//
// Thread rule: loaded tables are only read; their members may be called from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "byte_source.h"
#include "vfs_limits.h"
#include "vfs_records.h"

namespace vfs {

class VfsTables {
public:
    // Validates the first bytes of `source` as a header and loads the tables. The checks
    // run in this order and the first that fails throws OpenError with its code:
    //   fewer than 308 bytes                          OpenFailure::ShortHeader
    //   version other than 1.0                        OpenFailure::WrongVersion
    //   name_length other than 64                     OpenFailure::UnsupportedNameLength
    //   window_size other than 50000                  OpenFailure::UnsupportedWindowSize
    //   file too short for fat_count records          OpenFailure::ShortFat
    //   file too short for root_count records         OpenFailure::ShortRootTable
    // The data area is not checked here: missing blocks show when they are read. With
    // `keep_fat_records`, the whole block table records are kept (fat_record), for a
    // caller that writes some of them back; readers keep only the links.
    static VfsTables load(const ByteSource& source, bool keep_fat_records = false);

    const VfsHeader& header() const { return header_; }
    std::uint32_t block_size() const { return header_.block_size; }
    std::uint32_t block_count() const { return header_.block_count; }
    std::uint32_t fat_count() const { return static_cast<std::uint32_t>(next_blocks_.size()); }
    const std::vector<DirEntry>& root() const { return root_; }
    // The length of the source when it was loaded, and where its data area starts.
    std::uint64_t file_size() const { return file_size_; }
    std::uint64_t data_offset() const { return data_offset_; }

    // Block table record of block `block` (1 ... fat_count), as loaded with
    // keep_fat_records.
    const FatEntry& fat_record(std::uint32_t block) const { return fat_records_[block - 1]; }

    // The block after `block` in its chain, or 0 (which never names a block) when the
    // chain leaves the block table: `block` has no record there, or its record names no
    // block of the table (0 or above fat_count).
    std::uint32_t next_block(std::uint32_t block) const {
        if (block < 1 || block > next_blocks_.size()) return 0;
        const std::uint32_t next = next_blocks_[block - 1];
        return next <= next_blocks_.size() ? next : 0;
    }

    // File offset of `count` bytes from the start of block `block`, if the block lies in
    // the data area (1 ... block_count) and those bytes lie within the file.
    std::optional<std::uint64_t> block_bytes(std::uint32_t block, std::uint64_t count) const;

    // Whether the archive really holds `count` blocks: no more than block_count, nor than
    // fit in the file after the tables (a short last block counts as one). An entry that
    // needs more is damaged, whatever its chain says; this bounds every entry's data by
    // the size of the data area.
    bool holds_blocks(std::uint64_t count) const { return count <= available_blocks_; }

    // Drops the tables (VfsArchive::close); only the geometry stays.
    void release() {
        next_blocks_ = {};
        fat_records_ = {};
        root_ = {};
    }

    // How much of an entry's data readers get, and over which blocks.
    struct Chain {
        std::vector<std::uint32_t> blocks;  // the blocks readers read, in order
        std::uint64_t readable = 0;         // bytes readers deliver before failing
        bool whole = false;                 // readable == the entry's size: it reads whole
    };
    // Follows `entry`'s chain as ResourceFile reads it: no data at all when block_size is
    // 0 or the entry needs more blocks than the archive holds; otherwise block by block,
    // each usable only when every byte the entry needs from it is in the file, until the
    // chain leaves the block table or the data area. The walk takes at most as many steps
    // as the entry has blocks, which holds_blocks bounds.
    Chain chain_of(const DirEntry& entry) const;

private:
    VfsTables() = default;

    VfsHeader header_{};
    std::vector<std::uint32_t> next_blocks_;  // next_block of each FAT record
    std::vector<FatEntry> fat_records_;       // only with keep_fat_records
    std::vector<DirEntry> root_;
    std::uint64_t file_size_ = 0;
    std::uint64_t data_offset_ = 0;
    std::uint64_t available_blocks_ = 0;
};

// Splits `path` at '\\' and '/' into its non-empty names, at most `most` of them (the
// rest is not looked at). Nothing for a path longer than MAX_PATH_LENGTH. Lookups take
// MAX_PATH_COMPONENTS names; the editor asks for one more, to refuse a deeper path.
std::optional<std::vector<std::string_view>> split_path_names(std::string_view path, std::size_t most);

}  // namespace vfs

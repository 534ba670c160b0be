/*
 * Decodes and encodes the archive's fixed-size records field by field at their byte offsets
 * through the little-endian helpers. It also builds headers of the supported format and directory
 * records from a name.
 */
#include "vfs_records.h"

#include <algorithm>
#include <cstring>

namespace vfs {

VfsHeader VfsHeader::decode(const std::uint8_t* bytes) {
    VfsHeader h{};
    // The version's four bytes are copied raw, not read as a float, so has_version_1_0 can compare
    // bit patterns.
    std::copy_n(bytes, h.version.size(), h.version.begin());
    h.block_size = load_le32(bytes + 4);
    h.fat_count = load_le32(bytes + 8);
    h.root_count = load_le32(bytes + 12);
    h.unused_16 = load_le32(bytes + 16);
    h.name_length = load_le32(bytes + 20);
    h.window_size = load_le32(bytes + 24);
    // unused_28 spans bytes 28 to 303 (28 + 276 = 304), so block_count at 304 ends the 308-byte
    // header.
    std::copy_n(bytes + 28, h.unused_28.size(), h.unused_28.begin());
    h.block_count = load_le32(bytes + 304);
    return h;
}

void VfsHeader::encode(std::uint8_t* bytes) const {
    std::copy(version.begin(), version.end(), bytes);
    store_le32(bytes + 4, block_size);
    store_le32(bytes + 8, fat_count);
    store_le32(bytes + 12, root_count);
    store_le32(bytes + 16, unused_16);
    store_le32(bytes + 20, name_length);
    store_le32(bytes + 24, window_size);
    std::copy(unused_28.begin(), unused_28.end(), bytes + 28);
    store_le32(bytes + 304, block_count);
}

VfsHeader VfsHeader::supported(std::uint32_t block_size, std::uint32_t fat_count, std::uint32_t root_count,
                               std::uint32_t block_count) {
    // Value-initialising zeroes unused_16 and unused_28, which encode then writes back as zeros.
    VfsHeader h{};
    h.version = VERSION_1_0;
    h.block_size = block_size;
    h.fat_count = fat_count;
    h.root_count = root_count;
    h.name_length = SUPPORTED_NAME_LENGTH;
    h.window_size = SUPPORTED_WINDOW_SIZE;
    h.block_count = block_count;
    return h;
}

// The version is a float that must equal 1.0 exactly. Comparing its bit pattern is the
// same test (no other pattern, NaNs included, compares equal to 1.0f) without relying on
// the host's floating-point format.
bool VfsHeader::has_version_1_0() const { return version == VERSION_1_0; }

// The unused word comes first, so next_block is read from offset 4.
FatEntry FatEntry::decode(const std::uint8_t* bytes) {
    return FatEntry{load_le32(bytes), load_le32(bytes + 4)};
}

void FatEntry::encode(std::uint8_t* bytes) const {
    store_le32(bytes, unused_0);
    store_le32(bytes + 4, next_block);
}

DirEntry DirEntry::decode(const std::uint8_t* bytes) {
    DirEntry e{};
    // All 64 name bytes are copied with no check for a terminator; name_view copes with a field
    // that has none.
    std::memcpy(e.name.data(), bytes, e.name.size());
    e.unused_64 = load_le32(bytes + 64);
    e.type = load_le32(bytes + 68);
    e.unused_72 = load_le32(bytes + 72);
    e.first_block = load_le32(bytes + 76);
    e.size = load_le32(bytes + 80);
    e.unused_84 = load_le32(bytes + 84);
    return e;
}

void DirEntry::encode(std::uint8_t* bytes) const {
    std::memcpy(bytes, name.data(), name.size());
    store_le32(bytes + 64, unused_64);
    store_le32(bytes + 68, type);
    store_le32(bytes + 72, unused_72);
    store_le32(bytes + 76, first_block);
    store_le32(bytes + 80, size);
    store_le32(bytes + 84, unused_84);
}

DirEntry DirEntry::named(std::string_view entry_name, std::uint32_t type, std::uint32_t first_block,
                         std::uint32_t size) {
    // e{} leaves the three unused fields 0.
    DirEntry e{};
    e.set_name(entry_name);
    e.type = type;
    e.first_block = first_block;
    e.size = size;
    return e;
}

void DirEntry::set_name(std::string_view new_name) {
    // Clearing first leaves no bytes of a longer old name behind the new one.
    name.fill('\0');
    // At most 63 bytes are copied, so the last byte stays 0; a 70-byte name keeps its first 63
    // with no error.
    std::copy_n(new_name.begin(), std::min(new_name.size(), name.size() - 1), name.begin());
}

std::string_view DirEntry::name_view() const {
    // Without a 0 byte, find returns name.end() and the view covers all 64 bytes.
    const auto end = std::find(name.begin(), name.end(), '\0');
    return std::string_view(name.data(), static_cast<std::size_t>(end - name.begin()));
}

}  // namespace vfs

// ArchiveSink: where ArchiveWriter puts an archive's bytes. The library never touches the
// disk itself: the caller decides where the bytes go and where file data comes from.
//
// Thread rule: ArchiveWriter::write calls its sink on the writing thread only, one call
// at a time, so a sink needs no lock of its own unless the caller shares it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vfs {

class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;

    // Appends `size` bytes to the archive. Throws whatever the caller likes on failure;
    // ArchiveWriter::write passes it on.
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;

    // Appends the data of the file entry tagged `id` (TreeEntry::id): exactly `size`
    // bytes, as stored. Called once per non-empty file, in the order of the file.
    virtual void write_file_data(std::uint64_t id, std::uint64_t size) = 0;
};

}  // namespace vfs

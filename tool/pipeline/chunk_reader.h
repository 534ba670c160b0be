// ChunkReader: splits a compressed entry's data into its chunks, each a 4-byte length
// and that many bytes of payload, and reports a broken sequence with the compressed
// writer's messages. It only reads: what becomes of a payload is the caller's affair.
//
// It reads through the stream (which reads ahead in large pieces: best when the data
// is read here), or, given the archive's source, only what it is asked for, straight
// from the source: then a payload can also be located without being read, so that
// whoever inflates it reads it (spreading the reads of a fragmented archive, one per
// block, over the threads that inflate).
#pragma once

#include <cstdint>
#include <vector>

#include "byte_source.h"
#include "resource_file.h"

namespace morvask {

class ChunkReader {
public:
    explicit ChunkReader(vfs::ResourceFile& stream, const vfs::ByteSource* direct = nullptr)
        : stream_(stream), direct_(direct) {}

    // Reads the next length field and returns the payload length, or 0 when the content
    // ends here (a length of 0, or the entry's data used up). Throws
    // Failure(CompressMarker) (with the detail "<consumed> <size>") when fewer than 4
    // bytes are left, Failure(CompressStream) for a length beyond the rest of the entry,
    // and vfs::DataError for damaged data.
    std::uint32_t next_length();

    // Reads the next `length` bytes of the payload whose length next_length returned
    // into `dest` (all of it at once, or in pieces). Throws Failure(CompressStream) if it
    // falls short, vfs::DataError for damaged data.
    void read_payload(std::uint8_t* dest, std::uint32_t length);

    // Whether locate_payload may be used: the reader was given the source.
    bool locates() const { return direct_ != nullptr; }

    // Instead of reading them, replaces `runs` with where the payload's `length` bytes
    // lie in the archive file, in order; the failures are read_payload's, except that
    // the source may still fail to supply the bytes when they are read.
    void locate_payload(std::uint32_t length, std::vector<vfs::ResourceFile::Extent>& runs);

private:
    // Up to `count` next bytes of the data, as the stream's read gives them.
    std::size_t read(std::uint8_t* dest, std::size_t count);

    vfs::ResourceFile& stream_;
    const vfs::ByteSource* direct_;
    std::uint64_t consumed_ = 0;
};

}  // namespace morvask

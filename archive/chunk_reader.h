// ChunkReader: splits a compressed entry's data into its chunks, each a 4-byte length L
// and L bytes of payload. It only reads: what becomes of a payload is the caller's
// affair (ChunkInflater decodes it).
//
// The sequence rules, the ones every reader of compressed content follows:
//   - a length of 0 ends the content; whatever follows it is ignored;
//   - a length field that uses up the entry's data (nothing after it) ends the content;
//   - fewer than 4 bytes left where a length field begins is a broken sequence;
//   - a length beyond the rest of the entry's data is a broken sequence, refused before
//     anything is allocated for it.
// So the 4 + L of the chunks read add up to the entry's size, or stop early at a 0.
//
// It reads through the stream (which reads ahead in large pieces: best when the data
// is read here), or, given the archive's source, only what it is asked for, straight
// from the source: then a payload can also be located without being read, so that
// whoever inflates it reads it.
//
// Failures (vfs::DataError with its code):
//   ShortLengthField  fewer than 4 bytes for a length field; data_position() is the
//                     bytes of the entry's data before it, data_size() the entry's size
//   ChunkPastEnd      a length beyond the rest of the data, or a payload that falls short
//   BrokenChain, ZeroBlockSize, TooManyBlocks
//                     the entry's blocks cannot be read where the bytes lie (ResourceFile)
//
// Thread rule: a ChunkReader, like its stream, belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "byte_source.h"
#include "resource_file.h"

namespace vfs {

class ChunkReader {
public:
    // Reads the chunks of `stream`'s entry from its current position (the start of the
    // data). With `direct`, reads bypass the stream's read-ahead and go to the source.
    explicit ChunkReader(ResourceFile& stream, const ByteSource* direct = nullptr)
        : stream_(stream), direct_(direct) {}

    // Reads the next length field and returns the payload length, or 0 when the content
    // ends here (a length of 0, or the entry's data used up). Throws DataError:
    // ShortLengthField or ChunkPastEnd as above, or the stream's failure.
    std::uint32_t next_length();

    // Reads the next `length` bytes of the payload whose length next_length returned
    // into `dest` (all of it at once, or in pieces). Throws DataError(ChunkPastEnd) if
    // it falls short, or the stream's failure.
    void read_payload(std::uint8_t* dest, std::uint32_t length);

    // Whether locate_payload may be used: the reader was given the source.
    bool locates() const { return direct_ != nullptr; }

    // Instead of reading them, replaces `runs` with where the payload's `length` bytes
    // lie in the archive file, in order; the failures are read_payload's, except that
    // the source may still fail to supply the bytes when they are read.
    void locate_payload(std::uint32_t length, std::vector<ResourceFile::Extent>& runs);

    // Bytes of the entry's data consumed so far: length fields and payloads.
    std::uint64_t consumed() const { return consumed_; }

private:
    // Up to `count` next bytes of the data, as the stream's read gives them.
    std::size_t read(std::uint8_t* dest, std::size_t count);

    ResourceFile& stream_;
    const ByteSource* direct_;
    std::uint64_t consumed_ = 0;
};

}  // namespace vfs

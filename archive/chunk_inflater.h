// ChunkInflater: decodes one compressed chunk, a complete zlib stream, into a buffer of
// fixed capacity. The chunk may arrive whole or in pieces of any size: the verdict is
// the same either way. One inflate state serves every chunk of the run (reset between
// chunks, not set up anew). zlib is the decoder; its verdicts are passed on as they are.
//
// A chunk of an archive inflates to at most the archive's window (50000 bytes): give
// that as the capacity, and a chunk that inflates to more is refused with BufError.
//
// Failures: the constructor throws std::bad_alloc when zlib cannot set up its state;
// everything else is a Status, turned into a DataError code by failure().
//
// Thread rule: one inflater per thread; separate inflaters share nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "archive_error.h"

namespace vfs {

class ChunkInflater {
public:
    enum class Status {
        Ok,            // the stream ended; bytes after its end are ignored
        BufError,      // the output is full, or the input ended, before the stream did
        MemError,      // zlib ran out of memory
        DataError,     // damaged data or a wrong check value
        UnknownError,  // anything else, for instance a stream that asks for a preset dictionary
        Pending,       // (feed only) the stream goes on in the next piece
    };

    struct Result {
        Status status;
        std::size_t produced;  // inflated bytes in the output buffer, when Ok
    };

    ChunkInflater();
    ~ChunkInflater();
    ChunkInflater(const ChunkInflater&) = delete;
    ChunkInflater& operator=(const ChunkInflater&) = delete;

    // Inflates the whole chunk `data` into `out`, which holds `capacity` bytes.
    Result inflate(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t capacity);

    // The same in pieces: begin with the output buffer, then feed the chunk's pieces in
    // order, the last with `last` set. Every feed returns Pending until the verdict is
    // known; after that, further pieces are ignored and the verdict is returned again.
    void begin(std::uint8_t* out, std::size_t capacity);
    Result feed(const std::uint8_t* data, std::size_t length, bool last);

    // The DataError code of a failed status (Inflate*Error); Pending and Ok have none
    // and give InflateUnknownError.
    static DataFailure failure(Status status);

private:
    void inflate_piece(bool final_piece);

    z_stream stream_{};
    bool ready_ = false;
    std::size_t capacity_ = 0;
    Result verdict_{Status::Pending, 0};
};

}  // namespace vfs

// Sha256: the SHA-256 digest of a stream of bytes (FIPS 180-4), for the checksums of
// `-l --json --checksum`. Small and dependency-free: the tool links no crypto library.
// On x86 processors with the SHA extensions the blocks are compressed with those
// instructions (about four times faster); elsewhere in portable code. Same digest either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvask {

class Sha256 {
public:
    Sha256();

    void update(const void* data, std::size_t size);

    // The digest of everything given, as 64 lower-case hex digits. Ends the stream: call
    // no more update() after it.
    std::string hex_digest();

private:
    // `count` 64-byte blocks from `blocks`, on the fastest way the processor offers.
    void compress_blocks(const std::uint8_t* blocks, std::size_t count);
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace morvask

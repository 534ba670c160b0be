// Sha256: the SHA-256 digest of a stream of bytes (FIPS 180-4), for the checksums of
// `-l --json --checksum`. Small and dependency-free: the tool links no crypto library.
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
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace morvask

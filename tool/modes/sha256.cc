/*
 * Computes SHA-256 by keeping eight 32-bit state words, a pending block of up to 64 bytes and a
 * running byte count. update() tops up the pending block and hands whole 64-byte blocks to
 * compress_blocks(). compress_blocks() uses the processor's SHA instructions when the startup
 * check found them, and the portable compress() otherwise; both change state_ in the same way.
 * hex_digest() appends the padding and the length through update() itself, so it ends the stream.
 */
#include "modes/sha256.h"

#include <algorithm>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Set only for x86 builds with GCC or Clang, whose cpuid.h and target attribute the fast path
// needs; any other build compiles only the portable path.
#define MORVASK_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace morvask {

namespace {

constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotate_right(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

#ifdef MORVASK_SHA_EXTENSIONS

// Whether the processor has the SHA extensions and the SSSE3 and SSE4.1 they are used with.
bool has_sha_extensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1 reports SSSE3 and SSE4.1 in ECX; if the query fails, the fast path is not used.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    // Leaf 7, subleaf 0 reports the SHA extensions in EBX.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// Checked once, during static initialization, rather than on every call.
const bool SHA_EXTENSIONS = has_sha_extensions();

// The 64 rounds of each block, four at a time, with the message schedule kept in four
// vectors of four words. The state is held as ABEF and CDGH, the order the round
// instruction takes.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_with_sha_extensions(std::uint32_t state[8],
                                                                              const std::uint8_t* blocks,
                                                                              std::size_t count) {
    // A byte shuffle that reverses the bytes of each 32-bit lane, so the block's big-endian words
    // load in host order.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (std::size_t n = 0; n < count; ++n, blocks += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i schedule[4];
        // Each group does four rounds. schedule is a ring of four vectors, and slot group % 4 is
        // replaced by the four words that group needs.
        for (int group = 0; group < 16; ++group) {
            __m128i& words = schedule[group % 4];
            if (group < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                                         byte_swap);
            } else {
                // Slot (group+3)%4 holds the words of group-1, and slot (group+2)%4 the words of
                // group-2.
                const __m128i& previous = schedule[(group + 3) % 4];
                const __m128i& before_previous = schedule[(group + 2) % 4];
                __m128i next = _mm_sha256msg1_epu32(words, schedule[(group + 1) % 4]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(previous, before_previous, 4));
                words = _mm_sha256msg2_epu32(next, previous);
            }
            __m128i message = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ROUND_CONSTANTS[4 * group])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // Each rnds2 call does two rounds from the low two words of message, so this shuffle
            // moves the upper two words down for the next two rounds.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

#endif

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::compress_blocks(const std::uint8_t* blocks, std::size_t count) {
#ifdef MORVASK_SHA_EXTENSIONS
    if (SHA_EXTENSIONS) {
        compress_with_sha_extensions(state_.data(), blocks, count);
        return;
    }
#endif
    // Portable path, one block at a time, when the SHA extensions are not built in or not present.
    for (std::size_t n = 0; n < count; ++n) compress(blocks + 64 * n);
}

void Sha256::compress(const std::uint8_t* block) {
    // The message schedule: the first 16 words are read big-endian from the block, and the other
    // 48 are derived from earlier words.
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + w[i];
        const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// total_bytes_ counts every byte, padding included, so hex_digest reads it before padding.
// Example: with 10 bytes pending, update(100) takes 54, compresses that block, finds no whole
// block in the remaining 46 and keeps them pending.
void Sha256::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    total_bytes_ += size;
    if (pending_size_ > 0) {
        const std::size_t take = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        size -= take;
        if (pending_size_ < pending_.size()) return;
        compress_blocks(pending_.data(), 1);
        pending_size_ = 0;
    }
    // Whole blocks are compressed straight from the caller's buffer, with no copy into pending_.
    const std::size_t whole = size / 64;
    compress_blocks(bytes, whole);
    bytes += 64 * whole;
    size -= 64 * whole;
    std::memcpy(pending_.data(), bytes, size);
    pending_size_ = size;
}

// Example: a 55-byte stream becomes 56 bytes after the 0x80 byte, so no zeros follow and the
// length completes the block. A 56-byte stream becomes 57, takes 7 zeros to finish that block and
// then 56 more.
std::string Sha256::hex_digest() {
    const std::uint64_t bits = total_bytes_ * 8;
    const std::uint8_t one = 0x80;
    update(&one, 1);
    const std::uint8_t zero = 0;
    while (pending_size_ != 56) update(&zero, 1);
    std::uint8_t length[8];
    // The bit length is written as 8 bytes, most significant first, filling pending_ to exactly 64
    // bytes so the last block is compressed.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    update(length, sizeof length);
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : state_) {
        // Each word gives eight hex digits, most significant nibble first, so 64 digits in all.
        for (int shift = 28; shift >= 0; shift -= 4) hex += DIGITS[(word >> shift) & 0xF];
    }
    return hex;
}

}  // namespace morvask

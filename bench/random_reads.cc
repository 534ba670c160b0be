// random_reads: the cost of reading every block of a file in a random order, which is
// how an archive whose blocks are placed at random must be read, by three means:
//
//   pread     one read per block into a buffer
//   map       the whole file mapped, each block copied out of the mapping
//   map-trim  the same, with the mapped pages dropped (madvise MADV_DONTNEED) after
//             every N blocks, to keep the resident memory down
//   gather    the whole file mapped and populated, the blocks copied out of the mapping
//             into a buffer of 1 MiB with the cache lines of the block N places ahead
//             prefetched (N = 0: no prefetch), so that the misses of several blocks are
//             in flight at once instead of one after the other
//
//   random_reads FILE BLOCK_SIZE pread|map|map-trim|gather [N]
//
// Prints the seconds the reads took and the process's peak resident memory (VmHWM,
// which counts the pages of a mapped file the process has touched). One mode per run,
// so that each peak is its own. The file should be in the page cache (read it once).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

int usage() {
    std::fprintf(stderr, "usage: random_reads FILE BLOCK_SIZE pread|map|map-trim|gather [N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string mode = argv[3];
    const std::size_t block = std::strtoul(argv[2], nullptr, 10);
    const std::size_t trim_every = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024;
    const std::size_t ahead = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 16;
    if (block == 0 || block > (1 << 20) || (mode != "gather" && trim_every == 0)) return usage();

    const int fd = ::open(argv[1], O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t blocks = size / block;
    std::vector<std::uint32_t> order(blocks);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(13));
    std::vector<unsigned char> buffer(block);

    const bool gather = mode == "gather";
    const bool mapped = mode == "map" || mode == "map-trim" || gather;
    if (!mapped && mode != "pread") return usage();
    unsigned char* map = nullptr;
    if (mapped) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        map = static_cast<unsigned char*>(p);
        ::madvise(map, size, MADV_RANDOM);
#ifdef MADV_POPULATE_READ
        // As the extractor does: every page mapped before the copies, none faulted in.
        if (gather) ::madvise(map, size, MADV_POPULATE_READ);
#endif
    }
    if (gather) buffer.resize(std::max<std::size_t>(block, 1 << 20));
    const std::size_t per_buffer = buffer.size() / block;

    unsigned sum = 0;  // keeps the copies from being optimised away
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint64_t offset = std::uint64_t{order[i]} * block;
        if (gather) {
            if (ahead > 0 && i + ahead < blocks) {
                const unsigned char* const next = map + std::uint64_t{order[i + ahead]} * block;
                for (std::size_t line = 0; line < block; line += 64) __builtin_prefetch(next + line);
            }
            std::memcpy(buffer.data() + i % per_buffer * block, map + offset, block);
        } else if (mapped) {
            std::memcpy(buffer.data(), map + offset, block);
            if (mode == "map-trim" && (i + 1) % trim_every == 0) ::madvise(map, size, MADV_DONTNEED);
        } else if (::pread(fd, buffer.data(), block, static_cast<off_t>(offset)) != static_cast<ssize_t>(block)) {
            std::perror("pread");
            return 1;
        }
        sum += buffer[i % block];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s block %zu%s: %zu reads in %.3f s, peak resident %ld KiB (%u)\n", mode.c_str(), block,
                mode == "map-trim" ? (" trim every " + std::to_string(trim_every)).c_str()
                : gather          ? (" ahead " + std::to_string(ahead)).c_str()
                                  : "", blocks, seconds,
                peak_resident_kib(), sum & 1);
    return 0;
}

// What reading a file's content at random offsets costs with FileContent, against
// inflating from the start of the file up to each offset (all a forward stream allows).
//
//   content_reads ARCHIVE PATH [READS] [SIZE]
//
// Opens the compressed (or stored) file PATH of ARCHIVE, builds its chunk index (timed),
// then makes READS reads (default 1000) of SIZE bytes (default 4096) at random offsets
// and reports the mean time and chunks inflated per read; then the same offsets, the
// first 20 of them, reached by inflating forward from the start; then a FileContent
// seeded with the index, whose first read needs no index built. One line each:
//   index_seconds 0.412 chunks 1342 content_bytes 67108864
//   random_read_us 61.3 chunks_per_read 1.000 reads 1000 size 4096
//   from_start_read_us 151234.0 reads 20
//   seeded_first_read_us 70.2

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chunk_inflater.h"
#include "chunk_reader.h"
#include "file_content.h"
#include "host/host.h"
#include "vfs_archive.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The content byte at `offset` reached the forward way: every chunk inflated from the
// start until the one that holds it.
std::uint8_t byte_from_start(const vfs::VfsArchive& archive, const vfs::DirEntry& entry, std::uint64_t offset) {
    vfs::ResourceFile stream(archive, entry);
    vfs::ChunkReader chunks(stream);
    vfs::ChunkInflater inflater;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output(vfs::SUPPORTED_WINDOW_SIZE);
    std::uint64_t at = 0;
    while (const std::uint32_t length = chunks.next_length()) {
        input.resize(length);
        chunks.read_payload(input.data(), length);
        const auto result = inflater.inflate(input.data(), length, output.data(), output.size());
        if (result.status != vfs::ChunkInflater::Status::Ok) break;
        if (offset < at + result.produced) return output[offset - at];
        at += result.produced;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: content_reads ARCHIVE PATH [READS] [SIZE]\n");
        return 2;
    }
    const int reads = argc > 3 ? std::atoi(argv[3]) : 1000;
    const std::size_t size = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 4096;
    try {
        const auto archive = vfs::open_archive(morvask::host::open_input(argv[1]));
        const auto entry = archive->find_entry(argv[2]);
        if (!entry || entry->type == vfs::ENTRY_DIRECTORY) {
            std::fprintf(stderr, "%s: no such file in the archive\n", argv[2]);
            return 1;
        }
        vfs::FileContent content(*archive, *entry);
        Clock::time_point start = Clock::now();
        const std::uint64_t content_size = content.size();
        std::printf("index_seconds %.3f chunks %zu content_bytes %llu\n", seconds_since(start),
                    content.chunk_index().size(), static_cast<unsigned long long>(content_size));
        if (content_size <= size) return 0;

        std::mt19937_64 random(1);
        std::vector<std::uint64_t> offsets(static_cast<std::size_t>(reads));
        for (std::uint64_t& offset : offsets) offset = random() % (content_size - size);
        std::vector<std::uint8_t> buffer(size);
        const std::uint64_t inflated_before = content.chunks_inflated();
        start = Clock::now();
        for (const std::uint64_t offset : offsets) content.read_at(offset, buffer.data(), size);
        const double random_seconds = seconds_since(start);
        std::printf("random_read_us %.1f chunks_per_read %.3f reads %d size %zu\n", random_seconds * 1e6 / reads,
                    static_cast<double>(content.chunks_inflated() - inflated_before) / reads, reads, size);

        if (entry->type == vfs::ENTRY_COMPRESSED) {
            const int forward = std::min(reads, 20);
            unsigned sum = 0;
            start = Clock::now();
            for (int i = 0; i < forward; ++i) sum += byte_from_start(*archive, *entry, offsets[i]);
            std::printf("from_start_read_us %.1f reads %d (checksum %u)\n", seconds_since(start) * 1e6 / forward,
                        forward, sum);
        }

        vfs::FileContent seeded(*archive, *entry, content.chunk_index());
        start = Clock::now();
        seeded.read_at(offsets[0], buffer.data(), size);
        std::printf("seeded_first_read_us %.1f\n", seconds_since(start) * 1e6);
    } catch (const vfs::OpenError& e) {
        std::fprintf(stderr, "%s: cannot be opened (code %d)\n", argv[1], static_cast<int>(e.failure()));
        return 1;
    } catch (const vfs::DataError& e) {
        std::fprintf(stderr, "%s: damaged data (code %d)\n", argv[1], static_cast<int>(e.failure()));
        return 1;
    }
    return 0;
}

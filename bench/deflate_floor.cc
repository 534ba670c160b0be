// The floor for packing a folder: every chunk of every file compressed in memory, with
// no reading and no output, on every core.
//
//   deflate_floor FOLDER [LEVEL] [THREADS]
//
// First every regular file below FOLDER (links not followed) is read into memory and cut
// into chunks of SUPPORTED_WINDOW_SIZE bytes, as morvask -c cuts them (not timed). Then
// THREADS threads (default: one per core) take the chunks in turn and compress each at
// LEVEL (default 6) into a buffer of their own with the same ChunkCompressor. Prints the
// compressing time, the processor time of the whole process over that time, the number
// of chunks and the bytes in and out, one line:
//   deflate_seconds 1.012 cpu_seconds 2.001 threads 2 chunks 20113 input 208744006 output 53412345
// Packing on N cores can take no less wall time than cpu_seconds / N plus what it must
// do besides compressing (listing, reading, writing the archive).

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chunk_compressor.h"
#include "vfs_records.h"

namespace {

struct Chunk {
    std::size_t start;  // in the input store
    std::size_t length;
};

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Appends `path`'s bytes to `store` and its chunks to `chunks`; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& store, std::vector<Chunk>& chunks) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    const auto size = static_cast<std::size_t>(file.tellg());
    const std::size_t start = store.size();
    store.resize(start + size);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(store.data() + start), static_cast<std::streamsize>(size))) return false;
    for (std::size_t at = 0; at < size; at += vfs::SUPPORTED_WINDOW_SIZE) {
        chunks.push_back({start + at, std::min<std::size_t>(vfs::SUPPORTED_WINDOW_SIZE, size - at)});
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: deflate_floor FOLDER [LEVEL] [THREADS]\n");
        return 2;
    }
    const int level = argc > 2 ? std::stoi(argv[2]) : 6;
    unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;

    std::vector<std::uint8_t> store;
    std::vector<Chunk> chunks;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(argv[1], error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        if (!read_file(it->path(), store, chunks)) {
            std::fprintf(stderr, "cannot read %s\n", it->path().string().c_str());
            return 1;
        }
    }
    if (error) {
        std::fprintf(stderr, "cannot list %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> output{0};
    std::atomic<bool> failed{false};
    const double cpu_started = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            const auto compressor = vfs::ChunkCompressor::create(level);
            std::vector<std::uint8_t> out(compressor->max_compressed_size(vfs::SUPPORTED_WINDOW_SIZE));
            std::uint64_t produced = 0;
            for (std::size_t i; (i = next.fetch_add(1)) < chunks.size();) {
                const std::size_t packed =
                    compressor->compress(store.data() + chunks[i].start, chunks[i].length, out.data(), out.size());
                if (packed == 0) failed = true;
                produced += packed;
            }
            output += produced;
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu_seconds = process_cpu_seconds() - cpu_started;
    if (failed) {
        std::fprintf(stderr, "a chunk failed to compress\n");
        return 1;
    }
    std::printf("deflate_seconds %.3f cpu_seconds %.3f threads %u chunks %zu input %zu output %llu\n", seconds,
                cpu_seconds, threads, chunks.size(), store.size(), static_cast<unsigned long long>(output.load()));
    return 0;
}

// The floor for extracting a compressed archive: every chunk of every compressed file
// inflated in memory, with no output, on every core.
//
//   inflate_floor ARCHIVE [THREADS]
//
// First all chunk payloads are read into memory (not timed); then THREADS threads
// (default: one per core) take the chunks in turn and inflate each into a buffer of
// their own, exactly as morvask's workers do, with the same ChunkInflater. Prints the
// inflating time, the number of chunks and the bytes in and out, one line:
//   inflate_seconds 1.634 threads 2 chunks 21475 compressed 379123456 inflated 1073741824
// bench/run reports the first number beside morvask's wall time.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chunk_inflater.h"
#include "resource_dir.h"
#include "resource_file.h"
#include "vfs_archive.h"

namespace {

struct Chunk {
    std::size_t start;  // in the payload store
    std::uint32_t length;
};

// A source over the archive file, read with the standard library.
class FileSource final : public vfs::ByteSource {
public:
    explicit FileSource(const std::string& path) : file_(path, std::ios::binary) {
        file_.seekg(0, std::ios::end);
        size_ = static_cast<std::uint64_t>(file_.tellg());
    }
    bool good() const { return static_cast<bool>(file_); }
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(static_cast<char*>(dest), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(file_.gcount());
    }

private:
    mutable std::ifstream file_;
    std::uint64_t size_ = 0;
};

// Collects the payloads of every compressed file below `dir`, walking the whole tree.
void collect(const vfs::VfsArchive& archive, vfs::ResourceDir& dir, std::vector<std::uint8_t>& store,
             std::vector<Chunk>& chunks, int depth) {
    if (depth > 64) return;  // the benchmark's archives are sound; this only bounds the walk
    vfs::DirEntry entry;
    while (dir.next(entry)) {
        if (entry.type == vfs::ENTRY_DIRECTORY) {
            vfs::ResourceDir sub(archive, entry);
            collect(archive, sub, store, chunks, depth + 1);
        } else if (entry.type == vfs::ENTRY_COMPRESSED) {
            vfs::ResourceFile stream(archive, entry);
            std::uint64_t left = stream.size();
            while (left >= 4) {
                std::uint8_t length_bytes[4];
                if (stream.read(length_bytes, 4) != 4) break;
                left -= 4;
                const std::uint32_t length = vfs::load_le32(length_bytes);
                if (length == 0 || length > left) break;
                const std::size_t start = store.size();
                store.resize(start + length);
                if (stream.read(store.data() + start, length) != length) break;
                left -= length;
                chunks.push_back({start, length});
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: inflate_floor ARCHIVE [THREADS]\n");
        return 2;
    }
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;

    auto source = std::make_unique<FileSource>(argv[1]);
    if (!source->good()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<std::uint8_t> store;
    std::vector<Chunk> chunks;
    try {
        const auto archive = vfs::open_archive(std::move(source));
        vfs::ResourceDir root(*archive);
        collect(*archive, root, store, chunks, 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> inflated{0};
    std::atomic<bool> failed{false};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            vfs::ChunkInflater inflater;
            std::vector<std::uint8_t> out(50000);
            std::uint64_t produced = 0;
            for (std::size_t i; (i = next.fetch_add(1)) < chunks.size();) {
                const auto result = inflater.inflate(store.data() + chunks[i].start, chunks[i].length, out.data(), out.size());
                if (result.status != vfs::ChunkInflater::Status::Ok) failed = true;
                produced += result.produced;
            }
            inflated += produced;
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failed) {
        std::fprintf(stderr, "a chunk failed to inflate\n");
        return 1;
    }
    std::printf("inflate_seconds %.3f threads %u chunks %zu compressed %zu inflated %llu\n", seconds, threads,
                chunks.size(), store.size(), static_cast<unsigned long long>(inflated.load()));
    return 0;
}

// Fuzz target: trees built from the input, laid out by ArchiveWriter, read back through
// the library.
//
// The input gives the block size, the compression level and a tree: for each entry its
// kind (directory, stored file, compressed file), its name (any bytes) and, for a file,
// its size and the seed of its content. The tree is judged here on its own first (names,
// duplicates, depth, path length); then the writer must refuse exactly the trees judged
// wrong, and every archive it writes must read back, through the archive's own reading
// side, as the same tree: the same names, kinds and stored sizes in every directory, the
// same content in every file, each entry found by its path. Anything else (a crash, a
// sanitizer report, another exception, a broken promise) is a fault.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "byte_source.h"
#include "chunk_compressor.h"
#include "file_content.h"
#include "resource_dir.h"
#include "vfs_archive.h"
#include "vfs_records.h"

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// Bounds that keep one input fast: entries, content bytes and tree depth.
constexpr std::size_t MAX_ENTRIES = 64;
constexpr std::size_t MAX_CONTENT = 256 << 10;
constexpr std::size_t MAX_DEPTH = 44;  // a little past the 40 levels the writer allows

// One entry as the input describes it, with what its file holds.
struct Planned {
    std::string name;
    std::uint32_t type = vfs::ENTRY_FILE;
    std::string content;  // files: what a reader must get back
    std::string stored;   // files: the bytes in the archive (the chunks, when compressed)
    std::vector<Planned> children;
};

// Content that is partly runs of one byte and partly noise, so that compressed chunks
// come in every kind.
std::string make_content(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed | 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>((x >> 24) % 3 == 0 ? 'a' + (i / 64) % 3 : x & 0xFF);
    }
    return bytes;
}

// The chunk sequence of `content`: for each 50000-byte piece a 4-byte length and a zlib
// stream.
std::string compress_chunks(const std::string& content, vfs::ChunkCompressor& compressor) {
    std::string chunks;
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < content.size(); at += vfs::SUPPORTED_WINDOW_SIZE) {
        const std::size_t size = std::min<std::size_t>(vfs::SUPPORTED_WINDOW_SIZE, content.size() - at);
        out.resize(compressor.max_compressed_size(size));
        const std::size_t length = compressor.compress(reinterpret_cast<const std::uint8_t*>(content.data() + at),
                                                       size, out.data(), out.size());
        require(length > 0, "a chunk fits max_compressed_size");
        for (int shift = 0; shift < 32; shift += 8) chunks += static_cast<char>((length >> shift) & 0xFF);
        chunks.append(reinterpret_cast<const char*>(out.data()), length);
    }
    return chunks;
}

class TreeReader {
public:
    TreeReader(FuzzedDataProvider& input, vfs::ChunkCompressor& compressor) : input_(input), compressor_(compressor) {}

    std::vector<Planned> directory(std::size_t depth) {
        std::vector<Planned> entries;
        const std::size_t count = input_.ConsumeIntegralInRange<std::size_t>(0, depth == 0 ? 8 : 4);
        for (std::size_t i = 0; i < count && entries_ < MAX_ENTRIES && input_.remaining_bytes() > 0; ++i) {
            ++entries_;
            entries.push_back(entry(depth));
        }
        return entries;
    }

private:
    Planned entry(std::size_t depth) {
        Planned planned;
        planned.name = name();
        switch (input_.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                if (depth < MAX_DEPTH) {
                    planned.type = vfs::ENTRY_DIRECTORY;
                    planned.children = directory(depth + 1);
                    return planned;
                }
                break;
            case 2:
                planned.type = vfs::ENTRY_COMPRESSED;
                break;
            default:
                break;
        }
        // Mostly small files; one in eight spans several chunks and many blocks.
        const std::size_t wanted = input_.ConsumeIntegralInRange<int>(0, 7) != 0
                                       ? input_.ConsumeIntegralInRange<std::size_t>(0, 600)
                                       : input_.ConsumeIntegralInRange<std::size_t>(0, 150000);
        const std::size_t size = std::min(wanted, MAX_CONTENT - content_);
        content_ += size;
        planned.content = make_content(size, input_.ConsumeIntegral<std::uint32_t>());
        planned.stored =
            planned.type == vfs::ENTRY_COMPRESSED ? compress_chunks(planned.content, compressor_) : planned.content;
        return planned;
    }

    // Mostly names a writer takes, sometimes any bytes at all.
    std::string name() {
        switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                return input_.ConsumeRandomLengthString(80);
            case 1:
                return std::string(input_.ConsumeIntegralInRange<std::size_t>(1, 63),
                                   static_cast<char>('a' + input_.ConsumeIntegralInRange<int>(0, 3)));
            default: {
                std::string name = "n" + std::to_string(input_.ConsumeIntegralInRange<int>(0, 40));
                if (input_.ConsumeBool()) name += "\x01\xff.";
                return name;
            }
        }
    }

    FuzzedDataProvider& input_;
    vfs::ChunkCompressor& compressor_;
    std::size_t entries_ = 0;
    std::size_t content_ = 0;
};

// Whether the tree breaks a rule of the archive format, judged without the writer.
bool name_is_wrong(const std::string& name) {
    return name.empty() || name.size() > 63 || name.find_first_of(std::string("\\/\0", 3)) != std::string::npos ||
           name == "." || name == "..";
}

bool tree_is_wrong(const std::vector<Planned>& entries, const std::string& parent, std::size_t depth) {
    std::set<std::string> names;
    for (const Planned& entry : entries) {
        if (!names.insert(entry.name).second) return true;
        const std::string path = parent.empty() ? entry.name : parent + "/" + entry.name;
        if (name_is_wrong(entry.name) || path.size() > vfs::MAX_PATH_LENGTH || depth + 1 > vfs::MAX_PATH_COMPONENTS) {
            return true;
        }
        if (entry.type == vfs::ENTRY_DIRECTORY && tree_is_wrong(entry.children, path, depth + 1)) return true;
    }
    return false;
}

// The tree as the writer takes it; each file's id is its place in `files`.
std::vector<vfs::TreeEntry> tree_entries(const std::vector<Planned>& entries, std::vector<const Planned*>& files) {
    std::vector<vfs::TreeEntry> tree;
    for (const Planned& planned : entries) {
        vfs::TreeEntry entry;
        entry.name = planned.name;
        entry.type = planned.type;
        if (planned.type == vfs::ENTRY_DIRECTORY) {
            entry.children = tree_entries(planned.children, files);
        } else {
            entry.size = planned.stored.size();
            entry.id = files.size();
            files.push_back(&planned);
        }
        tree.push_back(std::move(entry));
    }
    return tree;
}

class MemorySink final : public vfs::ArchiveSink {
public:
    explicit MemorySink(const std::vector<const Planned*>& files) : files_(files) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
    }
    void write_file_data(std::uint64_t id, std::uint64_t size) override {
        require(id < files_.size(), "file data is asked for by a known id");
        const Planned& file = *files_[id];
        require(size == file.stored.size() && size > 0, "file data is asked for with its size, never empty");
        bytes += file.stored;
    }
    std::string bytes;

private:
    const std::vector<const Planned*>& files_;
};

std::string content_of(const vfs::VfsArchive& archive, const vfs::DirEntry& record) {
    vfs::FileContent content(archive, record);
    std::string bytes(static_cast<std::size_t>(content.size()), '\0');
    require(content.read_at(0, bytes.data(), bytes.size()) == bytes.size(), "content reads whole");
    return bytes;
}

void compare(const vfs::VfsArchive& archive, vfs::ResourceDir& directory, const std::vector<Planned>& entries,
             const std::string& parent) {
    std::map<std::string, const Planned*> expected;
    for (const Planned& entry : entries) expected[entry.name] = &entry;
    std::string previous;
    std::size_t listed = 0;
    vfs::DirEntry record;
    while (directory.next(record)) {
        require(++listed <= entries.size(), "a directory lists what was packed, no more");
        const std::string name(record.name_view());
        require(listed == 1 || previous < name, "a directory lists its names sorted");
        previous = name;
        const auto found = expected.find(name);
        require(found != expected.end(), "every listed name was packed");
        const Planned& planned = *found->second;
        require(record.type == planned.type, "an entry keeps its kind");
        const std::string path = parent.empty() ? name : parent + "/" + name;
        const std::optional<vfs::DirEntry> looked_up = archive.find_entry(path);
        require(looked_up && looked_up->first_block == record.first_block && looked_up->size == record.size,
                "an entry is found by its path");
        if (planned.type == vfs::ENTRY_DIRECTORY) {
            require(record.size == planned.children.size() * vfs::DIR_ENTRY_SIZE, "a directory's size is its table");
            vfs::ResourceDir sub_directory(archive, record);
            compare(archive, sub_directory, planned.children, path);
        } else {
            require(record.size == planned.stored.size(), "a file keeps its stored size");
            require(content_of(archive, record) == planned.content, "a file keeps its content");
        }
    }
    require(listed == entries.size(), "a directory lists everything packed in it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    vfs::ArchiveWriter::Options options;
    options.block_size = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(1, 600)
                                             : input.ConsumeIntegralInRange<std::uint32_t>(1, 65536);
    const int level = input.ConsumeIntegralInRange<int>(1, 9);
    const auto compressor = vfs::ChunkCompressor::create(level);
    TreeReader reader(input, *compressor);
    const std::vector<Planned> tree = reader.directory(0);
    const bool wrong = tree_is_wrong(tree, std::string(), 0);

    std::vector<const Planned*> files;
    std::unique_ptr<vfs::ArchiveWriter> writer;
    try {
        writer = std::make_unique<vfs::ArchiveWriter>(tree_entries(tree, files), options);
    } catch (const vfs::WriteError&) {
        require(wrong, "the writer refuses only a tree that breaks a rule");
        return 0;
    }
    require(!wrong, "the writer refuses a tree that breaks a rule");

    MemorySink sink(files);
    writer->write(sink);
    require(sink.bytes.size() == writer->archive_size(), "the archive is as long as announced");

    const auto archive = vfs::open_archive(std::make_unique<vfs::MemorySource>(sink.bytes));
    require(archive->block_size() == options.block_size, "the header keeps the block size");
    vfs::ResourceDir root(*archive);
    compare(*archive, root, tree, std::string());
    return 0;
}

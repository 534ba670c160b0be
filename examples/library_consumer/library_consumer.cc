// Uses the installed archive library as any other program would.
//
//   library_consumer ARCHIVE
//       lists the archive through the library's walk: one path a line, directories
//       ending in '/'; a damaged tree ends the listing with status 1
//   library_consumer ARCHIVE PATH OFFSET COUNT
//       writes COUNT bytes of the content of the file PATH, from OFFSET on, to standard
//       output, and says on standard error what the read cost
//
// Exit status 0 on success, 1 on any failure, 2 for a wrong command line.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <morvask/file_content.h>
#include <morvask/tree_walk.h>
#include <morvask/vfs_archive.h>

namespace {

// The library reads through a ByteSource; this one reads a file with a stream, one read
// at a time (read_at must be safe from several threads).
class FileSource final : public vfs::ByteSource {
public:
    explicit FileSource(const std::string& path) : file_(path, std::ios::binary) {
        file_.seekg(0, std::ios::end);
        size_ = file_ ? static_cast<std::uint64_t>(file_.tellg()) : 0;
    }
    bool is_open() const { return static_cast<bool>(file_); }
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(static_cast<char*>(dest), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(file_.gcount());
    }

private:
    mutable std::mutex mutex_;
    mutable std::ifstream file_;
    std::uint64_t size_ = 0;
};

// Lists through the library's walk, which ends on any archive: a damaged tree stops it
// with a DataError rather than making it recurse or print without end.
class Lister final : public vfs::TreeVisitor {
public:
    void enter_directory(const vfs::DirEntry&, const std::string& path) override { std::cout << path << "/\n"; }
    void file(const vfs::DirEntry&, const std::optional<vfs::DirEntry>&, const std::string& path) override {
        std::cout << path << "\n";
    }
};

int read_middle(const vfs::VfsArchive& archive, const std::string& path, std::uint64_t offset, std::size_t count) {
    const std::optional<vfs::DirEntry> entry = archive.find_entry(path);
    if (!entry || entry->type == vfs::ENTRY_DIRECTORY) {
        std::cerr << path << ": no such file in the archive\n";
        return 1;
    }
    vfs::FileContent content(archive, *entry);
    const std::uint64_t size = content.size();  // builds the chunk index of a compressed file
    const std::uint64_t before = content.chunks_inflated();
    std::vector<char> buffer(count);
    const std::size_t got = content.read_at(offset, buffer.data(), count);
    std::cout.write(buffer.data(), static_cast<std::streamsize>(got));
    std::cerr << path << ": " << size << " bytes of content in " << content.chunk_index().size()
              << " chunks; read " << got << " bytes at " << offset << ", inflating "
              << content.chunks_inflated() - before << " chunk(s)\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 5) {
        std::cerr << "usage: library_consumer ARCHIVE [PATH OFFSET COUNT]\n";
        return 2;
    }
    auto source = std::make_unique<FileSource>(argv[1]);
    if (!source->is_open()) source.reset();  // open_archive reports a missing source
    try {
        const std::unique_ptr<vfs::VfsArchive> archive = vfs::open_archive(std::move(source));
        if (argc == 2) {
            Lister lister;
            vfs::walk_tree(*archive, lister);
            return 0;
        }
        return read_middle(*archive, argv[2], std::stoull(argv[3]), std::stoul(argv[4]));
    } catch (const vfs::OpenError& e) {
        std::cerr << argv[1] << ": not an archive (code " << static_cast<int>(e.failure()) << ")\n";
    } catch (const vfs::DataError& e) {
        std::cerr << argv[1] << ": damaged data (code " << static_cast<int>(e.failure()) << ")\n";
    }
    return 1;
}

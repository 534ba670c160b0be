#include "modes/mount.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <unordered_map>

#include "file_content.h"
#include "pipeline/directory_walk.h"
#include "report/failure.h"

#ifndef O_ACCMODE
#define O_ACCMODE (O_RDONLY | O_WRONLY | O_RDWR)
#endif

namespace morvask {

struct ArchiveFileSystem::Node {
    std::string name;
    Inode parent = ROOT_INODE;
    bool directory = false;
    // Files: where the content lies (the record a lookup of the path finds).
    std::uint32_t type = 0;
    std::uint32_t first_block = 0;
    std::uint32_t size = 0;
    // Directories: entries in the archive's order, and the same sorted by name.
    std::vector<Inode> children;
    std::vector<Inode> by_name;
    std::uint32_t subdirectories = 0;

    vfs::DirEntry record() const {
        vfs::DirEntry entry{};
        entry.type = type;
        entry.first_block = first_block;
        entry.size = size;
        return entry;
    }
};

// What is known of a file's content once it was first asked for: its size, and for a
// compressed file the chunk index that later readers start from.
struct ArchiveFileSystem::ContentSlot {
    std::once_flag once;
    std::uint64_t size = 0;
    std::vector<vfs::ChunkIndexEntry> index;  // empty: stored, or no chunk could be located
    bool damaged = false;
    int error = 0;
    std::atomic<bool> sized{false};  // the fields above are set for good
};

ArchiveFileSystem::OpenFile::OpenFile(const ArchiveFileSystem& file_system, Inode inode, std::uint64_t size,
                                     bool damaged)
    : file_system_(file_system), inode_(inode), size_(size), damaged_(damaged) {}

ArchiveFileSystem::OpenFile::~OpenFile() = default;

std::unique_ptr<vfs::FileContent> ArchiveFileSystem::OpenFile::take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<vfs::FileContent> content = std::move(idle_.back());
            idle_.pop_back();
            return content;
        }
    }
    return file_system_.make_content(inode_);
}

void ArchiveFileSystem::OpenFile::put(std::unique_ptr<vfs::FileContent> content) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(content));
}

// Builds the nodes from what the walk meets. The walk gives every directory before
// what lies below it, with paths joined by '/'. A path met again (a second record of
// a name in one directory) keeps the node of the first, as extraction keeps one file or
// folder of that name; whatever lies below a path that was left out is left out too.
class ArchiveFileSystem::TreeBuilder final : public WalkVisitor {
public:
    TreeBuilder(std::vector<Node>& nodes,
                const std::function<void(const std::string&, std::exception_ptr)>& failed)
        : nodes_(nodes), failed_(failed) {
        nodes_.emplace_back();
        nodes_.back().directory = true;
        paths_.emplace(std::string(), ROOT_INODE);
    }

    void progress(std::string_view) override {}

    void directory(const vfs::DirEntry&, const std::string& path, bool) override {
        const Inode parent = parent_of(path);
        if (parent == 0 || paths_.count(path) != 0) return;
        ++nodes_[parent - 1].subdirectories;
        add(parent, path, true);
    }

    void file(const vfs::DirEntry&, const std::optional<vfs::DirEntry>& target, const std::string& path) override {
        if (!target || (target->type != vfs::ENTRY_FILE && target->type != vfs::ENTRY_COMPRESSED)) {
            failed_(path, std::make_exception_ptr(Failure(Message::FailedToOpenResourceFile)));
            return;
        }
        const Inode parent = parent_of(path);
        if (parent == 0 || paths_.count(path) != 0) return;
        Node& node = nodes_[add(parent, path, false) - 1];
        node.type = target->type;
        node.first_block = target->first_block;
        node.size = target->size;
    }

    void failed(const std::string& path, std::exception_ptr failure) override { failed_(path, failure); }

private:
    // The directory node that holds `path`, or 0 when there is none.
    Inode parent_of(const std::string& path) const {
        const std::size_t slash = path.rfind('/');
        const auto found = paths_.find(slash == std::string::npos ? std::string() : path.substr(0, slash));
        if (found == paths_.end() || !nodes_[found->second - 1].directory) return 0;
        return found->second;
    }

    Inode add(Inode parent, const std::string& path, bool directory) {
        const std::size_t slash = path.rfind('/');
        nodes_.emplace_back();
        const Inode inode = nodes_.size();
        Node& node = nodes_.back();
        node.name = slash == std::string::npos ? path : path.substr(slash + 1);
        node.parent = parent;
        node.directory = directory;
        nodes_[parent - 1].children.push_back(inode);
        paths_.emplace(path, inode);
        return inode;
    }

    std::vector<Node>& nodes_;
    const std::function<void(const std::string&, std::exception_ptr)>& failed_;
    std::unordered_map<std::string, Inode> paths_;
};

ArchiveFileSystem::ArchiveFileSystem(const vfs::VfsArchive& archive,
                                     const std::function<void(const std::string&, std::exception_ptr)>& failed,
                                     NameRule accepts_name)
    : archive_(archive) {
    {
        TreeBuilder builder(nodes_, failed);
        try {
            DirectoryWalk(archive, builder, nullptr, accepts_name).extract_archive();
        } catch (const Failure&) {
            // A tree too damaged to go on with: what was built before stays.
            failed(std::string(), std::current_exception());
        }
    }
    for (Node& node : nodes_) {
        if (!node.directory) {
            stored_bytes_ += node.size;
            continue;
        }
        node.by_name = node.children;
        std::sort(node.by_name.begin(), node.by_name.end(),
                  [this](Inode a, Inode b) { return nodes_[a - 1].name < nodes_[b - 1].name; });
    }
    contents_ = std::make_unique<ContentSlot[]>(nodes_.size());
}

ArchiveFileSystem::~ArchiveFileSystem() = default;

std::uint64_t ArchiveFileSystem::node_count() const { return nodes_.size(); }

const ArchiveFileSystem::Node* ArchiveFileSystem::find(Inode inode) const {
    if (inode == 0 || inode > nodes_.size()) return nullptr;
    return &nodes_[inode - 1];
}

ArchiveFileSystem::Attributes ArchiveFileSystem::attributes_of(Inode inode, const Node& node) const {
    Attributes attributes;
    attributes.inode = inode;
    attributes.directory = node.directory;
    if (node.directory) {
        attributes.size = node.children.size();
        attributes.links = 2 + node.subdirectories;
    } else {
        attributes.size = node.size;
    }
    return attributes;
}

int ArchiveFileSystem::file_size(Inode inode, std::uint64_t& size) {
    const Node& node = nodes_[inode - 1];
    if (node.type != vfs::ENTRY_COMPRESSED) {
        size = node.size;
        return 0;
    }
    ContentSlot& slot = contents_[inode - 1];
    // Other requests for this file's size wait here while it is worked out.
    std::call_once(slot.once, [&] {
        vfs::FileContent content(archive_, node.record());
        try {
            try {
                slot.size = content.size();
                slot.index = content.chunk_index();
            } catch (const vfs::DataError&) {
                // Damaged: the chunks that can be located keep their offsets, and a chunk
                // sequence that breaks off shows one byte past them, so that every reader
                // that gets there meets the failure instead of an end of file.
                vfs::FileContent::LocatedChunks located = content.locate_chunks();
                const std::vector<vfs::ChunkIndexEntry>& chunks = located.chunks;
                slot.size = chunks.empty() ? 0 : chunks.back().content_offset + chunks.back().inflated;
                if (located.cut_short) ++slot.size;
                slot.index = std::move(located.chunks);
                slot.damaged = true;
            }
        } catch (const std::bad_alloc&) {
            slot.error = ENOMEM;
        }
        slot.sized.store(true, std::memory_order_release);
    });
    size = slot.size;
    return slot.error;
}

std::unique_ptr<vfs::FileContent> ArchiveFileSystem::make_content(Inode inode) const {
    const vfs::DirEntry record = nodes_[inode - 1].record();
    const std::vector<vfs::ChunkIndexEntry>& index = contents_[inode - 1].index;
    if (index.empty()) return std::make_unique<vfs::FileContent>(archive_, record);
    return std::make_unique<vfs::FileContent>(archive_, record, index);
}

int ArchiveFileSystem::lookup(Inode parent, std::string_view name, Attributes& out) {
    const Node* directory = find(parent);
    if (!directory) return ENOENT;
    if (!directory->directory) return ENOTDIR;
    const auto found = std::lower_bound(directory->by_name.begin(), directory->by_name.end(), name,
                                        [this](Inode child, std::string_view key) { return nodes_[child - 1].name < key; });
    if (found == directory->by_name.end() || nodes_[*found - 1].name != name) return ENOENT;
    return getattr(*found, out);
}

int ArchiveFileSystem::getattr(Inode inode, Attributes& out) {
    const Node* node = find(inode);
    if (!node) return ENOENT;
    out = attributes_of(inode, *node);
    return node->directory ? 0 : file_size(inode, out.size);
}

bool ArchiveFileSystem::known_attributes(Inode inode, Attributes& out) const {
    const Node* node = find(inode);
    if (!node) return false;
    out = attributes_of(inode, *node);
    if (node->directory || node->type != vfs::ENTRY_COMPRESSED) return true;
    const ContentSlot& slot = contents_[inode - 1];
    if (!slot.sized.load(std::memory_order_acquire) || slot.error != 0) return false;
    out.size = slot.size;
    return true;
}

int ArchiveFileSystem::readdir(Inode directory, std::uint64_t from, const DirectoryFiller& add) {
    const Node* node = find(directory);
    if (!node) return ENOENT;
    if (!node->directory) return ENOTDIR;
    const std::uint64_t end = node->children.size() + 2;
    for (std::uint64_t position = from; position < end; ++position) {
        bool more = true;
        if (position == 0) {
            more = add(".", directory, true, 1);
        } else if (position == 1) {
            more = add("..", node->parent, true, 2);
        } else {
            const Inode child = node->children[position - 2];
            more = add(nodes_[child - 1].name, child, nodes_[child - 1].directory, position + 1);
        }
        if (!more) break;
    }
    return 0;
}

int ArchiveFileSystem::open(Inode inode, int flags, std::unique_ptr<OpenFile>& out) {
    const Node* node = find(inode);
    if (!node) return ENOENT;
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return node->directory ? EISDIR : EROFS;
    if (node->directory) return EISDIR;
    std::uint64_t size = 0;
    if (const int error = file_size(inode, size)) return error;
    try {
        out = std::make_unique<OpenFile>(*this, inode, size, contents_[inode - 1].damaged);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

int ArchiveFileSystem::read(OpenFile& file, std::uint64_t offset, void* dest, std::size_t count, std::size_t& got) {
    got = 0;
    if (offset >= file.size() || count == 0) return 0;
    // The kernel takes a short answer for the end of the file and asks no further, so a
    // range that reaches damaged data fails whole, even after good bytes: whoever reads
    // it (a read() of any size, or the kernel's read-ahead of the pages around it) must
    // meet EIO, never a shorter file.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, file.size() - offset));
    try {
        std::unique_ptr<vfs::FileContent> content = file.take();
        std::size_t copied = 0;
        bool damaged = false;
        try {
            copied = content->read_at(offset, dest, wanted);
        } catch (const vfs::DataError&) {
            damaged = true;
        }
        file.put(std::move(content));
        // Fewer bytes than the file shows: the range runs past the chunks that could be
        // located.
        if (damaged || copied < wanted) return EIO;
        got = copied;
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace morvask

#include "modes/diff.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "file_content.h"
#include "host/host.h"
#include "report/escape.h"
#include "pipeline/directory_walk.h"
#include "report/failure.h"
#include "vfs_archive.h"

namespace morvask {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PIECE = 1 << 16;
// Folders nested deeper than an archive can hold are not followed (a loop of bind mounts
// would otherwise go on for ever).
constexpr std::size_t MAX_FOLDER_DEPTH = 64;

// One entry of a side: from an archive (its record), or from a folder (its place).
struct Node {
    bool directory = false;
    vfs::DirEntry record{};
    fs::path file;                          // a folder's file
    std::uint64_t size = 0;                 // a folder's file: its length when listed
    std::optional<host::FileIdentity> identity;
};

// Paths in the order a listing shows them: '/' before every other byte, so that a
// folder's entries follow it before any sibling whose name extends the folder's.
struct PathOrder {
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] == b[i]) continue;
            if (a[i] == '/') return true;
            if (b[i] == '/') return false;
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }
};
using Tree = std::map<std::string, Node, PathOrder>;

class Trouble {
public:
    explicit Trouble(Console& errors) : errors_(errors) {}
    void report(const std::string& side, const std::string& path, const std::string& text) {
        errors_.print("morvask: " + escape_controls(side, false) + ": " +
                      (path.empty() ? std::string() : escape_controls(path, true) + ": ") + text + "\n");
        met_ = true;
    }
    bool met() const { return met_; }

private:
    Console& errors_;
    bool met_ = false;
};

// The entries of an archive, as extraction finds them.
class ArchiveTree final : public WalkVisitor {
public:
    ArchiveTree(Tree& tree, Trouble& trouble, std::string side) : tree_(tree), trouble_(trouble), side_(side) {}

    void progress(std::string_view) override {}
    void directory(const vfs::DirEntry& record, const std::string& path, bool) override {
        Node node;
        node.directory = true;
        node.record = record;
        tree_[path] = node;
    }
    void file(const vfs::DirEntry&, const std::optional<vfs::DirEntry>& target, const std::string& path) override {
        if (!target) {
            trouble_.report(side_, path, option_text(Message::FailedToOpenResourceFile));
            return;
        }
        Node node;
        node.record = *target;
        tree_[path] = node;
    }
    void failed(const std::string& path, std::exception_ptr failure) override {
        trouble_.report(side_, path, option_text(message_of(failure)));
    }

private:
    Tree& tree_;
    Trouble& trouble_;
    std::string side_;
};

std::unique_ptr<vfs::VfsArchive> open_side(const std::string& path, Trouble& trouble) {
    std::string why;
    std::unique_ptr<vfs::ByteSource> source = host::open_input(path, &why);
    if (!source) {
        trouble.report(path, "", std::string(option_text(Message::CouldntOpenFile)) + ": " + why);
        return nullptr;
    }
    try {
        return vfs::open_archive(std::move(source));
    } catch (const vfs::OpenError& e) {
        trouble.report(path, "", option_text(open_message(e.failure())));
        return nullptr;
    }
}

void read_archive(const vfs::VfsArchive& archive, const std::string& side, Tree& tree, Trouble& trouble) {
    ArchiveTree visitor(tree, trouble, side);
    try {
        DirectoryWalk(archive, visitor).extract_archive();
    } catch (const Failure& failure) {
        trouble.report(side, "", option_text(failure.message()));
    }
}

void read_folder(const fs::path& folder, const std::string& prefix, std::size_t depth, const std::string& side,
                 Tree& tree, Trouble& trouble) {
    if (depth > MAX_FOLDER_DEPTH) {
        trouble.report(side, prefix, "folders nested too deeply");
        return;
    }
    std::string error;
    const auto entries = host::list_folder(folder, false, error);
    if (!entries) {
        trouble.report(side, prefix, "cannot read folder: " + error);
        return;
    }
    for (const host::FolderEntry& entry : *entries) {
        const std::optional<std::string> name = host::archive_name(entry.name);
        if (!name) continue;  // no archive could hold it: it shows as nothing
        const std::string path = prefix.empty() ? *name : prefix + "/" + *name;
        if (entry.kind == host::FolderEntry::Kind::Folder) {
            Node node;
            node.directory = true;
            tree[path] = node;
            read_folder(folder / entry.name, path, depth + 1, side, tree, trouble);
        } else if (entry.kind == host::FolderEntry::Kind::File) {
            Node node;
            node.file = folder / entry.name;
            node.size = entry.size;
            node.identity = entry.identity;
            tree[path] = node;
        }
        // Links, devices, FIFOs and sockets are not files an archive holds.
    }
}

// Reads the whole of `count` bytes at `offset`, or fewer at the end.
template <class Source>
std::size_t read_full(Source& source, std::uint64_t offset, std::uint8_t* dest, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        const std::size_t got = source.read_at(offset + total, dest + total, count - total);
        if (got == 0) break;
        total += got;
    }
    return total;
}

// Whether two sources hold the same `size` bytes.
template <class A, class B>
bool same_bytes(A& a, B& b, std::uint64_t size) {
    std::vector<std::uint8_t> left(PIECE), right(PIECE);
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - at));
        const std::size_t got_a = read_full(a, at, left.data(), want);
        const std::size_t got_b = read_full(b, at, right.data(), want);
        if (got_a != got_b || !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(got_a),
                                          right.begin())) {
            return false;
        }
        if (got_a < want) return got_a == want;
        at += want;
    }
    return true;
}

vfs::DirEntry as_stored(vfs::DirEntry record) {
    record.type = vfs::ENTRY_FILE;
    return record;
}

// A folder's file read through the host, as a source of bytes.
struct HostSource {
    host::HostFile& file;
    std::size_t read_at(std::uint64_t offset, void* dest, std::size_t count) { return file.read_at(offset, dest, count); }
};

class Comparer {
public:
    Comparer(const vfs::VfsArchive& first, const vfs::VfsArchive* second, Trouble& trouble, std::string first_name,
             std::string second_name)
        : first_(first), second_(second), trouble_(trouble), first_name_(first_name), second_name_(second_name) {}

    // Whether the files differ; nothing when one cannot be read (reported).
    std::optional<bool> differ(const std::string& path, const Node& a, const Node& b) {
        const std::string* side = &first_name_;
        try {
            if (second_) return differ_in_archives(a.record, b.record, side);
            return differ_from_file(path, a.record, b, side);
        } catch (const vfs::DataError&) {
            trouble_.report(*side, path, option_text(message_of(std::current_exception())));
        }
        return std::nullopt;
    }

private:
    bool differ_in_archives(const vfs::DirEntry& a, const vfs::DirEntry& b, const std::string*& side) {
        // The same stored bytes are the same content, whatever they inflate to.
        if (a.type == b.type && a.size == b.size) {
            vfs::FileContent raw_a(first_, as_stored(a));
            vfs::FileContent raw_b(*second_, as_stored(b));
            if (same_bytes(raw_a, raw_b, a.size)) return false;
        }
        vfs::FileContent content_a(first_, a);
        vfs::FileContent content_b(*second_, b);
        const std::uint64_t size_a = content_a.size();
        side = &second_name_;
        const std::uint64_t size_b = content_b.size();
        if (size_a != size_b) return true;
        side = &first_name_;
        return !same_bytes(content_a, content_b, size_a);
    }

    bool differ_from_file(const std::string& path, const vfs::DirEntry& a, const Node& b, const std::string*& side) {
        if (a.type == vfs::ENTRY_FILE && a.size != b.size) return true;
        vfs::FileContent content(first_, a);
        const std::uint64_t size = content.size();
        if (size != b.size) return true;
        bool changed = false;
        const std::unique_ptr<host::HostFile> file = host::HostFile::open_listed(b.file, b.identity, false, changed);
        if (!file) {
            side = &second_name_;
            trouble_.report(second_name_, path, changed ? "file changed while being compared" : "cannot open file");
            throw NotCompared();
        }
        HostSource source{*file};
        return !same_bytes(content, source, size);
    }

public:
    struct NotCompared {};

private:
    const vfs::VfsArchive& first_;
    const vfs::VfsArchive* second_;
    Trouble& trouble_;
    std::string first_name_;
    std::string second_name_;
};

std::string shown(const std::string& path, const Node& node) {
    return escape_controls(path, true) + (node.directory ? "/" : "");
}

}  // namespace

int diff_archive(const std::string& first, const std::string& second, Console& out, Console& errors) {
    Trouble trouble(errors);
    const std::unique_ptr<vfs::VfsArchive> archive = open_side(first, trouble);
    if (!archive) return 2;
    Tree a, b;
    read_archive(*archive, first, a, trouble);

    std::unique_ptr<vfs::VfsArchive> other;
    const fs::path second_path = host::path_from_bytes(second);
    if (host::status_of(second_path).kind == host::PathStatus::Kind::Folder) {
        read_folder(host::reachable(second_path), std::string(), 0, second, b, trouble);
    } else {
        other = open_side(second, trouble);
        if (!other) return 2;
        read_archive(*other, second, b, trouble);
    }

    Comparer comparer(*archive, other.get(), trouble, first, second);
    bool differences = false;
    const auto line = [&](char mark, const std::string& text) {
        out.print(std::string(1, mark) + " " + text + "\n");
        differences = true;
    };
    auto ia = a.begin();
    auto ib = b.begin();
    const PathOrder before;
    while (ia != a.end() || ib != b.end()) {
        if (ib == b.end() || (ia != a.end() && before(ia->first, ib->first))) {
            line('-', shown(ia->first, ia->second));
            ++ia;
        } else if (ia == a.end() || before(ib->first, ia->first)) {
            line('+', shown(ib->first, ib->second));
            ++ib;
        } else {
            const Node& na = ia->second;
            const Node& nb = ib->second;
            if (na.directory != nb.directory) {
                line('T', escape_controls(ia->first, true));
            } else if (!na.directory) {
                std::optional<bool> differ;
                try {
                    differ = comparer.differ(ia->first, na, nb);
                } catch (const Comparer::NotCompared&) {
                }
                if (differ && *differ) line('M', escape_controls(ia->first, true));
            }
            ++ia;
            ++ib;
        }
    }
    if (trouble.met()) return 2;
    return differences ? 1 : 0;
}

}  // namespace morvask

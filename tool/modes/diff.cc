#include "modes/diff.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "chunk_inflater.h"
#include "chunk_reader.h"
#include "resource_file.h"
#include "host/host.h"
#include "host/stream_kind.h"
#include "pack/update.h"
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
    // A word about one side that is no trouble with the comparison.
    void notice(const std::string& side, const std::string& text) {
        errors_.print("morvask: " + escape_controls(side, false) + ": " + text + "\n");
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
    ReadableArchive readable = open_for_reading(path);
    if (!readable.notice.empty()) trouble.notice(path, readable.notice);
    if (!readable.unfinished.empty()) {
        trouble.report(path, "", readable.unfinished);
        return nullptr;
    }
    if (!readable.source) {
        const std::string stream = host::stream_kind(path);
        trouble.report(path, "",
                       stream.empty() ? std::string(option_text(Message::CouldntOpenFile)) + ": " + readable.open_failure
                                      : message_with(Message::NotSeekable, {stream}));
        return nullptr;
    }
    try {
        return vfs::open_archive(std::move(readable.source));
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

// One side's content, read forward once, a piece at a time: a stored file's data, a
// compressed file's chunks (each payload read once and inflated only when its content is
// asked for), or a folder's file.
class ContentStream {
public:
    ContentStream(const vfs::VfsArchive& archive, const vfs::DirEntry& entry)
        : stream_(std::make_unique<vfs::ResourceFile>(archive, entry)),
          compressed_(entry.type == vfs::ENTRY_COMPRESSED) {
        if (compressed_) chunks_ = std::make_unique<vfs::ChunkReader>(*stream_);
    }
    explicit ContentStream(host::HostFile& file) : file_(&file) {}

    bool compressed() const { return compressed_; }

    // Reads the next piece; false at the end of the content. Throws DataError.
    bool next() {
        raw_.clear();
        content_ = nullptr;
        content_size_ = 0;
        inflated_ = false;
        if (compressed_) return next_chunk();
        raw_.resize(PIECE);
        const std::size_t got = file_ ? file_->read_some_at(file_offset_, raw_.data(), PIECE) : stream_->read(raw_.data(), PIECE);
        file_offset_ += got;
        raw_.resize(got);
        content_ = raw_.data();
        content_size_ = got;
        return got > 0;
    }

    // Whether this piece and `other`'s are chunks whose payloads are the same bytes, and
    // so inflate to the same content (or fail the same way).
    bool same_chunk(const ContentStream& other) const {
        return compressed_ && other.compressed_ && raw_whole_ && other.raw_whole_ && raw_ == other.raw_;
    }

    // The piece's content: inflated once for a chunk. Throws DataError.
    std::pair<const std::uint8_t*, std::size_t> content() {
        if (compressed_ && !inflated_) {
            output_.resize(CHUNK_OUTPUT);
            const vfs::ChunkInflater::Result result =
                inflater_.inflate(raw_.data(), raw_.size(), output_.data(), output_.size());
            if (result.status != vfs::ChunkInflater::Status::Ok) {
                throw vfs::DataError(vfs::ChunkInflater::failure(result.status));
            }
            content_ = output_.data();
            content_size_ = result.produced;
            inflated_ = true;
        }
        return {content_, content_size_};
    }

private:
    // A chunk of at most RAW_CHUNK payload bytes is kept whole, to be compared with the
    // other side's; a longer one (longer than any chunk that inflates within the window)
    // is inflated as it is read, in pieces.
    bool next_chunk() {
        const std::uint32_t length = chunks_->next_length();
        if (length == 0) return false;
        if (length <= RAW_CHUNK) {
            raw_.resize(length);
            chunks_->read_payload(raw_.data(), length);
            raw_whole_ = true;
            return true;
        }
        raw_whole_ = false;
        output_.resize(CHUNK_OUTPUT);
        inflater_.begin(output_.data(), output_.size());
        std::vector<std::uint8_t> piece(PIECE);
        vfs::ChunkInflater::Result result{vfs::ChunkInflater::Status::Pending, 0};
        for (std::uint32_t left = length; left > 0;) {
            const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(left, PIECE));
            chunks_->read_payload(piece.data(), size);
            left -= size;
            result = inflater_.feed(piece.data(), size, left == 0);
        }
        if (result.status != vfs::ChunkInflater::Status::Ok) throw vfs::DataError(vfs::ChunkInflater::failure(result.status));
        content_ = output_.data();
        content_size_ = result.produced;
        inflated_ = true;
        return true;
    }

    static constexpr std::size_t CHUNK_OUTPUT = vfs::SUPPORTED_WINDOW_SIZE;
    static constexpr std::uint32_t RAW_CHUNK = 1 << 17;

    std::unique_ptr<vfs::ResourceFile> stream_;
    std::unique_ptr<vfs::ChunkReader> chunks_;
    host::HostFile* file_ = nullptr;
    std::uint64_t file_offset_ = 0;
    bool compressed_ = false;
    std::vector<std::uint8_t> raw_;
    bool raw_whole_ = false;
    std::vector<std::uint8_t> output_;
    vfs::ChunkInflater inflater_;
    bool inflated_ = false;
    const std::uint8_t* content_ = nullptr;
    std::size_t content_size_ = 0;
};

// Whether two contents differ, each read once, forward, until they part. `failing` is
// set to the side (0 or 1) being read, so that its failure can be told. Chunks at the
// same place of both whose payloads are the same bytes are passed without inflating.
bool contents_differ(ContentStream& a, ContentStream& b, int& failing) {
    ContentStream* const sides[2] = {&a, &b};
    const std::uint8_t* at[2] = {nullptr, nullptr};
    std::size_t left[2] = {0, 0};
    bool ended[2] = {false, false};
    const auto take = [&](int side) {
        failing = side;
        if (!sides[side]->next()) {
            ended[side] = true;
            return;
        }
        std::tie(at[side], left[side]) = sides[side]->content();
    };
    for (;;) {
        if (left[0] == 0 && left[1] == 0 && !ended[0] && !ended[1]) {
            failing = 0;
            ended[0] = !a.next();
            failing = 1;
            ended[1] = !b.next();
            if (!ended[0] && !ended[1] && a.same_chunk(b)) continue;
            for (int side = 0; side < 2; ++side) {
                failing = side;
                if (!ended[side]) std::tie(at[side], left[side]) = sides[side]->content();
            }
            continue;
        }
        if (left[0] == 0 && !ended[0]) {
            take(0);
            continue;
        }
        if (left[1] == 0 && !ended[1]) {
            take(1);
            continue;
        }
        if (ended[0] || ended[1]) return !(ended[0] && ended[1]);
        const std::size_t n = std::min(left[0], left[1]);
        if (std::memcmp(at[0], at[1], n) != 0) return true;
        at[0] += n;
        at[1] += n;
        left[0] -= n;
        left[1] -= n;
    }
}

class Comparer {
public:
    Comparer(const vfs::VfsArchive& first, const vfs::VfsArchive* second, Trouble& trouble, std::string first_name,
             std::string second_name)
        : first_(first), second_(second), trouble_(trouble), first_name_(first_name), second_name_(second_name) {}

    // Whether the files differ; nothing when one cannot be read (reported).
    std::optional<bool> differ(const std::string& path, const Node& a, const Node& b) {
        int failing = 0;
        try {
            if (second_) {
                if (a.record.type == vfs::ENTRY_FILE && b.record.type == vfs::ENTRY_FILE && a.record.size != b.record.size) {
                    return true;
                }
                ContentStream content_a(first_, a.record);
                ContentStream content_b(*second_, b.record);
                return contents_differ(content_a, content_b, failing);
            }
            if (a.record.type == vfs::ENTRY_FILE && a.record.size != b.size) return true;
            bool changed = false;
            const std::unique_ptr<host::HostFile> file = host::HostFile::open_listed(b.file, b.identity, false, changed);
            if (!file) {
                trouble_.report(second_name_, path, changed ? "file changed while being compared" : "cannot open file");
                return std::nullopt;
            }
            ContentStream content_a(first_, a.record);
            ContentStream content_b(*file);
            return contents_differ(content_a, content_b, failing);
        } catch (const vfs::DataError&) {
            trouble_.report(failing == 0 ? first_name_ : second_name_, path,
                            option_text(message_of(std::current_exception())));
        }
        return std::nullopt;
    }

private:
    const vfs::VfsArchive& first_;
    const vfs::VfsArchive* second_;
    Trouble& trouble_;
    std::string first_name_;
    std::string second_name_;
};

// Whether `path` lies below the directory `folder`.
bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}

// Leaves in `tree` what `selection` selects and its filters leave. The tree is in path
// order, so a directory comes before everything below it: the decisions of the
// directories above an entry are on `decided`, innermost last.
void narrow(Tree& tree, Selection& selection) {
    enum class Verdict { Selected, Excluded };
    std::vector<std::pair<std::string, Verdict>> decided;
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& path = it->first;
        const bool directory = it->second.directory;
        while (!decided.empty() && !below(path, decided.back().first)) decided.pop_back();
        bool keep = false;
        if (!decided.empty() && decided.back().second == Verdict::Excluded) {
            keep = false;
        } else if (selection.excludes(path, directory)) {
            if (directory) decided.emplace_back(path, Verdict::Excluded);
        } else if (selection.selects_every_path() || !decided.empty() || selection.selects(path)) {
            keep = true;
            if (directory) decided.emplace_back(path, Verdict::Selected);
        }
        it = keep ? std::next(it) : tree.erase(it);
    }
}

std::string shown(const std::string& path, const Node& node) {
    return escape_controls(path, true) + (node.directory ? "/" : "");
}

}  // namespace

bool entry_contents_differ(const vfs::VfsArchive& first, const vfs::DirEntry& a, const vfs::VfsArchive& second,
                           const vfs::DirEntry& b) {
    ContentStream content_a(first, a);
    ContentStream content_b(second, b);
    int failing = 0;
    return contents_differ(content_a, content_b, failing);
}

int diff_archive(const std::string& first, const std::string& second, Console& out, Console& errors,
                 Selection* selection) {
    Trouble trouble(errors);
    const std::unique_ptr<vfs::VfsArchive> archive = open_side(first, trouble);
    if (!archive) return 2;
    Tree a, b;
    read_archive(*archive, first, a, trouble);

    std::unique_ptr<vfs::VfsArchive> other;
    const fs::path second_path = host::path_from_bytes(second);
    if (host::status_of(second_path).kind == vfs::Disk::Status::Kind::Folder) {
        read_folder(host::reachable(second_path), std::string(), 0, second, b, trouble);
    } else {
        other = open_side(second, trouble);
        if (!other) return 2;
        read_archive(*other, second, b, trouble);
    }

    if (selection != nullptr && !selection->selects_everything()) {
        narrow(a, *selection);
        narrow(b, *selection);
        for (const std::string& path : selection->unmatched()) {
            trouble.report(first, path, option_text(Message::NotFoundInEither));
        }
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
                const std::optional<bool> differ = comparer.differ(ia->first, na, nb);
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

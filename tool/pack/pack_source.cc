#include "pack/pack_source.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <tuple>

#include "archive_writer.h"
#include "pack/pack_failure.h"
#include "vfs_archive.h"
#include "vfs_records.h"

namespace morvask {

namespace fs = std::filesystem;

namespace {

using Kind = host::FolderEntry::Kind;

Message skipped_kind(Kind kind) {
    switch (kind) {
        case Kind::SymbolicLink:
            return Message::SkippedLink;
        case Kind::Device:
            return Message::SkippedDevice;
        case Kind::Fifo:
            return Message::SkippedFifo;
        case Kind::Socket:
            return Message::SkippedSocket;
        default:
            return Message::SkippedOther;
    }
}

[[noreturn]] void fail(const std::string& display, Message message, std::string_view argument = {}) {
    throw PackFailure(display, message, {argument});
}

// Counts the blocks the archive will need as the folder is read, to refuse a tree too
// large for it before all of it is read (followed links can make a small folder list
// without end). Directory tables count always, files when stored as they are: a
// compressed file's size is known only later, and the writer checks it then.
class BlockBudget {
public:
    explicit BlockBudget(const PackSource::Limits& limits) : limits_(limits) {}

    void add(std::uint64_t bytes, const std::string& display) {
        const std::uint64_t size = limits_.block_size;
        blocks_ += (bytes + size - 1) / size;
        if (blocks_ > vfs::MAX_BLOCKS) fail(display, Message::TooManyBlocks);
        // Some block then starts 2 GiB or more into the file, whatever the header's size.
        if (!limits_.allow_large && blocks_ * size >= vfs::SIGNED_32_LIMIT + size) {
            fail(display, Message::PastTwoGiB);
        }
    }

private:
    PackSource::Limits limits_;
    std::uint64_t blocks_ = 0;
};

// Folder identities in some fixed order, to count the paths that reach each.
struct IdentityOrder {
    bool operator()(const host::FileIdentity& a, const host::FileIdentity& b) const {
        return std::tie(a.volume, a.index) < std::tie(b.volume, b.index);
    }
};

class FolderReader {
public:
    FolderReader(bool follow, const PackOutput& output, const PackSource::Limits& limits,
                 const PackSource::Warning& warn, const PackFilters& filters,
                 const PackSource::Progress& between_folders, std::vector<SourceItem>& items)
        : follow_(follow), output_(output), limits_(limits), budget_(limits), warn_(warn), filters_(filters),
          between_folders_(between_folders), items_(items) {}

    // Names found that an archive cannot hold: each with its message.
    const std::vector<PackFailure>& bad_names() const { return bad_names_; }

    // The entries of `folder`, whose path in the archive is `archive_path` ("" for the
    // root) at `depth` names.
    std::vector<vfs::TreeEntry> read(const std::shared_ptr<const host::ListedFolder>& folder,
                                     const host::OpenFolder& opened, const std::string& display,
                                     const std::string& archive_path, std::size_t depth);

private:
    struct Found {
        std::string name;
        fs::path path;
        std::string display;
        bool is_directory;
        std::uint64_t size;
        std::optional<host::FileIdentity> identity;
        bool store_as_is = false;
    };
    std::vector<Found> list(const host::ListedFolder& folder, const host::OpenFolder& opened,
                            const std::string& display, const std::string& archive_path);
    bool is_own_file(const Found& found, const fs::path& name, const host::FileIdentity& folder) const;
    void check_path(const Found& found, const std::string& archive_path, std::size_t depth) const;

    bool follow_;
    const PackOutput& output_;
    PackSource::Limits limits_;
    BlockBudget budget_;
    const PackSource::Warning& warn_;
    const PackFilters& filters_;
    const PackSource::Progress& between_folders_;
    std::vector<SourceItem>& items_;
    std::vector<PackFailure> bad_names_;
    // Identities of the folders being read, outermost first: a followed link that leads
    // to one of them would make the tree endless.
    std::vector<host::FileIdentity> open_folders_;
    // How many paths have reached each folder read so far: links that fan out reach
    // the same few folders again and again.
    std::map<host::FileIdentity, std::uint32_t, IdentityOrder> paths_to_folder_;
    std::uint64_t entries_read_ = 0;
};

std::vector<vfs::TreeEntry> FolderReader::read(const std::shared_ptr<const host::ListedFolder>& folder,
                                               const host::OpenFolder& opened, const std::string& display,
                                               const std::string& archive_path, std::size_t depth) {
    const host::FileIdentity* identity = &folder->identity();
    if (std::find(open_folders_.begin(), open_folders_.end(), *identity) != open_folders_.end()) {
        // Without a link on the way, the folder is mounted inside itself (a bind mount).
        const bool through_link = host::status_of(folder->path()).kind == vfs::Disk::Status::Kind::Link;
        fail(display, through_link ? Message::LinkLeadsBack : Message::FolderLeadsBack);
    }
    // Each path to a folder packs a copy of all below it: refused as soon as one folder
    // is reached by more paths than any tree made by hand would need, before its copies
    // take the time, memory and archive space of a tree many times larger.
    if (++paths_to_folder_[*identity] > limits_.max_paths_per_folder) {
        fail(display, Message::FolderReachedTooOften, std::to_string(limits_.max_paths_per_folder));
    }
    open_folders_.push_back(*identity);
    if (between_folders_) between_folders_(items_);

    std::vector<Found> found = list(*folder, opened, display, archive_path);
    entries_read_ += found.size();
    if (entries_read_ > limits_.max_entries) {
        fail(display, Message::TooManyEntries, std::to_string(limits_.max_entries));
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    // The folder's own table: the root's lies in the header, every other in blocks.
    if (depth > 0) budget_.add(found.size() * vfs::DIR_ENTRY_SIZE, display);
    for (const Found& f : found) {
        check_path(f, archive_path, depth);
        if (!f.is_directory && (limits_.stored || f.store_as_is)) budget_.add(f.size, f.display);
    }

    std::vector<vfs::TreeEntry> entries;
    entries.reserve(found.size());
    for (Found& f : found) {
        vfs::TreeEntry entry;
        entry.id = items_.size();
        SourceItem item{f.path.native(), f.display, f.is_directory, f.size, 0, 0, 0, std::nullopt, follow_,
                        f.store_as_is, nullptr};
        if (!f.is_directory) {
            item.identity = f.identity;
            item.folder = folder;
        }
        items_.push_back(std::move(item));
        entry.name = std::move(f.name);
        entry.type = f.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
        entry.size = f.size;
        if (f.is_directory) {
            const std::string path = archive_path.empty() ? entry.name : archive_path + '/' + entry.name;
            // The sub-folder is reached through this one, and must be the one listed.
            if (!f.identity) f.identity = host::identity_of(f.path, follow_);
            if (!f.identity) fail(f.display, Message::CannotReadFolder);
            const auto child = host::ListedFolder::below(folder, f.path.filename(), *f.identity, follow_);
            bool changed = false;
            std::string error;
            const std::unique_ptr<host::OpenFolder> sub = opened.open_folder(*child, changed, error);
            if (!sub) {
                if (changed) fail(f.display, Message::FileChanged);
                fail(f.display, Message::CannotReadFolderBecause, error);
            }
            entry.children = read(child, *sub, f.display, path, depth + 1);
        }
        entries.push_back(std::move(entry));
    }
    open_folders_.pop_back();
    return entries;
}

// The readers' limits on a path, checked as soon as the entry is met: a followed link
// can make a tree deeper than any name the host would allow.
void FolderReader::check_path(const Found& found, const std::string& archive_path, std::size_t depth) const {
    const std::size_t length = archive_path.size() + (archive_path.empty() ? 0 : 1) + found.name.size();
    if (length > vfs::MAX_PATH_LENGTH) fail(found.display, Message::WritePathTooLong);
    if (depth + 1 > vfs::MAX_PATH_COMPONENTS) {
        fail(found.display, Message::TooDeep);
    }
}

// The archive under its own name, and what the packer is writing beside it: skipped.
// The archive under another name (a hard link of it inside the folder) is refused: it
// would be left out of the archive without a word, and replaced under its other name.
bool FolderReader::is_own_file(const Found& found, const fs::path& name, const host::FileIdentity& folder) const {
    if (!found.identity) return false;
    const bool in_archive_folder = output_.folder && *output_.folder == folder;
    if (std::find(output_.own_files.begin(), output_.own_files.end(), *found.identity) != output_.own_files.end()) {
        return true;
    }
    if (output_.archive && *found.identity == *output_.archive) {
        if (in_archive_folder && name == output_.target.filename()) return true;
        fail(found.display, Message::HardLinkOfArchive, output_.display);
    }
    if (in_archive_folder && host::is_temporary_name_of(output_.target, name)) {
        warn_(found.display, Message::SkippedLeftover, output_.display);
        return true;
    }
    return false;
}

// The entries of `folder` that go into the archive, with their names checked.
std::vector<FolderReader::Found> FolderReader::list(const host::ListedFolder& listed_folder,
                                                    const host::OpenFolder& opened, const std::string& display,
                                                    const std::string& archive_path) {
    const fs::path folder = listed_folder.path();
    const host::FileIdentity& identity = listed_folder.identity();
    std::string error;
    const std::optional<std::vector<host::FolderEntry>> listed = opened.list(follow_, error);
    if (!listed) fail(display, Message::CannotReadFolderBecause, error);

    std::vector<Found> found;
    for (const host::FolderEntry& entry : *listed) {
        Found f{std::string(), folder / entry.name,
                display + static_cast<char>(fs::path::preferred_separator) + host::display_path(entry.name),
                entry.kind == Kind::Folder, entry.size, entry.identity};
        const std::optional<std::string> name = host::archive_name(entry.name);
        // What the user leaves out is not looked at any further. The path filters see is
        // the archive's, or with the host's bytes for a name that has none.
        std::string path;
        if (filters_.excluded || filters_.stored) {
            path = filters_.inside;
            for (const std::string& piece : {archive_path, name ? *name : host::display_path(entry.name)}) {
                if (piece.empty()) continue;
                if (!path.empty()) path += '/';
                path += piece;
            }
            if (filters_.excluded && filters_.excluded(path, entry.kind == Kind::Folder)) continue;
        }
        if (entry.kind == Kind::Dangling) fail(f.display, Message::LinkLeadsNowhere);
        if (entry.kind != Kind::Folder && entry.kind != Kind::File) {
            warn_(f.display, skipped_kind(entry.kind), std::string());
            continue;
        }
        if (!f.is_directory) {
            if (!f.identity) f.identity = host::identity_of(f.path, follow_);
            if (is_own_file(f, entry.name, identity)) continue;
        }
        // Names an archive cannot hold are all found before the packing is refused, or
        // left out (with what is below them) when the user asked for the rest.
        const std::size_t bad_before = bad_names_.size();
        if (!name) {
            bad_names_.emplace_back(f.display, Message::NameNotInCodePage);
        } else if (const auto problem = vfs::ArchiveWriter::name_problem(*name)) {
            bad_names_.emplace_back(f.display, write_message(*problem));
        }
        if (bad_names_.size() != bad_before && filters_.leave_out_unstorable) continue;
        f.name = name ? *name : host::display_path(entry.name);
        f.store_as_is = !f.is_directory && filters_.stored && filters_.stored(path);
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace

std::unique_ptr<host::HostFile> open_source_file(const SourceItem& item) {
    bool changed = false;
    std::unique_ptr<host::HostFile> file =
        item.folder ? host::HostFile::open_listed(*item.folder, item.path().filename(), item.identity, item.source_size,
                                                  item.followed, changed)
                    : host::HostFile::open_listed(item.path(), item.identity, item.followed, changed);
    if (file && !item.folder && file->size() != item.source_size) {
        changed = true;
        file.reset();
    }
    if (!file) throw PackFailure(item.display, changed ? Message::FileChanged : Message::CannotOpenSourceFile);
    return file;
}

void check_still_empty(const SourceItem& item) {
    const std::unique_ptr<host::HostFile> file = open_source_file(item);
    char byte = 0;
    if (file->read_some_at(0, &byte, 1) != 0) throw PackFailure(item.display, Message::FileChanged);
}

PackSource PackSource::read(const std::string& folder, bool follow_links, const PackOutput& output,
                            const Limits& limits, const Warning& warn, const PackFilters& filters,
                            const Progress& between_folders) {
    const fs::path path = host::reachable(host::path_from_bytes(folder));
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        if (ec) fail(folder, Message::CannotReadFolderBecause, ec.message());
        fail(folder, Message::NotAFolder);
    }
    std::string error;
    const std::shared_ptr<const host::ListedFolder> root = host::ListedFolder::open_root(path, error);
    if (!root) fail(folder, Message::CannotReadFolderBecause, error);
    bool changed = false;
    const std::unique_ptr<host::OpenFolder> opened = root->open(changed, error);
    if (!opened) fail(folder, Message::CannotReadFolderBecause, error);
    PackSource source;
    FolderReader reader(follow_links, output, limits, warn, filters, between_folders, source.items);
    source.root = reader.read(root, *opened, folder, std::string(), 0);
    std::vector<PackFailure> bad = reader.bad_names();
    std::stable_sort(bad.begin(), bad.end(),
                     [](const PackFailure& a, const PackFailure& b) { return a.path() < b.path(); });
    if (bad.empty()) return source;
    const std::string count = std::to_string(bad.size()) + (bad.size() == 1 ? " name" : " names");
    if (filters.leave_out_unstorable) {
        for (const PackFailure& name : bad) warn(name.path(), Message::SkippedUnstorable, name.text());
        source.left_out = bad.size();
        return source;
    }
    for (const PackFailure& name : bad) warn(name.path(), name.message(), std::string());
    fail(folder, Message::BadNames, count);
    return source;
}

}  // namespace morvask

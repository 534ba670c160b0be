/*
 * Walks a host folder into a tree of vfs::TreeEntry plus a flat list of SourceItem, where each
 * entry's id is its item's index in that list. PackSource::read checks that the root is a folder.
 * FolderReader::read then lists each folder, sorts it by name, appends one item per entry and
 * recurses into subfolders. Links and special files go to `warn` and are left out, excluded files
 * are dropped, and any other problem throws PackFailure with the path's display form.
 */
#include "pack_source.h"

#include <algorithm>
#include <system_error>

#include "archive_writer.h"
#include "pack_failure.h"

namespace morvask {

namespace fs = std::filesystem;

namespace {

// Only reached for entries that are neither regular files nor folders; when links are followed the
// target's type is seen, so "symbolic link" is reported only without following.
const char* kind_of(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::symlink:
            return "symbolic link";
        case fs::file_type::block:
        case fs::file_type::character:
            return "device";
        case fs::file_type::fifo:
            return "FIFO";
        case fs::file_type::socket:
            return "socket";
        default:
            return "not a regular file or folder";
    }
}

class FolderReader {
public:
    FolderReader(bool follow, const std::vector<pack_host::FileIdentity>& excluded, const PackSource::Warning& warn,
                 std::vector<SourceItem>& items)
        : follow_(follow), excluded_(excluded), warn_(warn), items_(items) {}

    std::vector<vfs::TreeEntry> read(const fs::path& folder);

private:
    // One entry accepted by examine; size stays 0 for a folder.
    struct Found {
        std::string name;
        fs::path path;
        bool is_directory;
        std::uint64_t size;
    };
    std::vector<Found> list(const fs::path& folder);
    bool examine(const fs::directory_entry& entry, Found& found);
    bool is_excluded(const fs::path& path) const;

    bool follow_;
    const std::vector<pack_host::FileIdentity>& excluded_;
    const PackSource::Warning& warn_;
    std::vector<SourceItem>& items_;
    // Identities of the folders being read, outermost first: a followed link that leads
    // to one of them would make the tree endless.
    std::vector<pack_host::FileIdentity> open_folders_;
};

[[noreturn]] void fail(const fs::path& path, const std::string& message) {
    throw PackFailure(pack_host::display_path(path), message);
}

// Items are appended before recursing, so ids run in preorder: a root holding folder "a" (with
// file "x") and file "b" numbers a=0, x=1, b=2.
std::vector<vfs::TreeEntry> FolderReader::read(const fs::path& folder) {
    // The identity follows links, so a followed link reaching an ancestor matches that ancestor's
    // recorded identity.
    const std::optional<pack_host::FileIdentity> identity = pack_host::identity_of(folder, true);
    if (!identity) fail(folder, "cannot read folder");
    if (std::find(open_folders_.begin(), open_folders_.end(), *identity) != open_folders_.end()) {
        fail(folder, "symbolic link leads back into a folder being packed");
    }
    open_folders_.push_back(*identity);

    std::vector<Found> found = list(folder);
    // Plain string order on archive names, so the host's listing order never affects the tree or
    // the ids.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    std::vector<vfs::TreeEntry> entries;
    entries.reserve(found.size());
    for (Found& f : found) {
        vfs::TreeEntry entry;
        entry.id = items_.size();
        items_.push_back(SourceItem{f.path, f.is_directory, f.size, 0, 0, 0});
        entry.name = std::move(f.name);
        entry.type = f.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
        entry.size = f.size;
        if (f.is_directory) entry.children = read(f.path);
        entries.push_back(std::move(entry));
    }
    // Only the chain of ancestors is checked; popping lets sibling folders, or two links to the
    // same folder, be read without being taken for a loop.
    open_folders_.pop_back();
    return entries;
}

std::vector<FolderReader::Found> FolderReader::list(const fs::path& folder) {
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // increment(ec) reports errors instead of throwing; the loop stops at the first one and the
    // check after it fails the whole read.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        Found f;
        if (examine(*it, f)) found.push_back(std::move(f));
    }
    if (ec) fail(folder, "cannot read folder: " + ec.message());
    return found;
}

// Whether `entry` goes into the archive; fills `found` if so.
bool FolderReader::examine(const fs::directory_entry& entry, Found& found) {
    std::error_code ec;
    // With follow set a link is judged by its target, otherwise by itself, so an unfollowed link
    // always takes the skipped branch below.
    const fs::file_status status = follow_ ? entry.status(ec) : entry.symlink_status(ec);
    if (ec) {
        std::error_code link_ec;
        // A status error on an entry that is itself a link means its target is missing.
        const bool dangling = follow_ && entry.is_symlink(link_ec);
        fail(entry.path(), dangling ? "symbolic link leads nowhere" : "cannot examine: " + ec.message());
    }
    found.is_directory = fs::is_directory(status);
    if (!found.is_directory && !fs::is_regular_file(status)) {
        warn_(entry.path(), std::string("skipped: ") + kind_of(status));
        return false;
    }
    // Exclusion is checked for files only; folders are always read.
    if (!found.is_directory && is_excluded(entry.path())) return false;

    const std::optional<std::string> name = pack_host::archive_name(entry.path().filename());
    if (!name) fail(entry.path(), "name has characters the active code page cannot write");
    // A name the writer would refuse fails the run rather than being skipped.
    if (const char* problem = vfs::ArchiveWriter::name_problem(*name)) fail(entry.path(), problem);
    found.name = *name;
    found.path = entry.path();
    found.size = 0;
    if (!found.is_directory) {
        found.size = entry.file_size(ec);
        if (ec) fail(entry.path(), "cannot examine: " + ec.message());
    }
    return true;
}

bool FolderReader::is_excluded(const fs::path& path) const {
    // An empty list spares one identity lookup per file.
    if (excluded_.empty()) return false;
    const std::optional<pack_host::FileIdentity> identity = pack_host::identity_of(path, follow_);
    return identity && std::find(excluded_.begin(), excluded_.end(), *identity) != excluded_.end();
}

}  // namespace

PackSource PackSource::read(const fs::path& folder, bool follow_links,
                            const std::vector<pack_host::FileIdentity>& excluded, const Warning& warn) {
    std::error_code ec;
    // is_directory follows links, so a root given as a link to a folder is accepted.
    if (!fs::is_directory(folder, ec)) fail(folder, ec ? "cannot read folder: " + ec.message() : "not a folder");
    PackSource source;
    FolderReader reader(follow_links, excluded, warn, source.items);
    source.root = reader.read(folder);
    return source;
}

}  // namespace morvask

#include "pack/pack_source.h"

#include <algorithm>
#include <system_error>

#include "archive_writer.h"
#include "pack/pack_failure.h"

namespace morvask {

namespace fs = std::filesystem;

namespace {

using Kind = pack_host::FolderEntry::Kind;

const char* skipped_kind(Kind kind) {
    switch (kind) {
        case Kind::SymbolicLink:
            return "symbolic link";
        case Kind::Device:
            return "device";
        case Kind::Fifo:
            return "FIFO";
        case Kind::Socket:
            return "socket";
        default:
            return "not a regular file or folder";
    }
}

[[noreturn]] void fail(const std::string& display, const std::string& message) { throw PackFailure(display, message); }

class FolderReader {
public:
    FolderReader(bool follow, const std::vector<pack_host::FileIdentity>& excluded, const PackSource::Warning& warn,
                 std::vector<SourceItem>& items)
        : follow_(follow), excluded_(excluded), warn_(warn), items_(items) {}

    std::vector<vfs::TreeEntry> read(const fs::path& folder, const std::string& display,
                                     std::optional<pack_host::FileIdentity> identity);

private:
    struct Found {
        std::string name;
        fs::path path;
        std::string display;
        bool is_directory;
        std::uint64_t size;
        std::optional<pack_host::FileIdentity> identity;
    };
    std::vector<Found> list(const fs::path& folder, const std::string& display);
    bool is_excluded(const Found& found) const;

    bool follow_;
    const std::vector<pack_host::FileIdentity>& excluded_;
    const PackSource::Warning& warn_;
    std::vector<SourceItem>& items_;
    // Identities of the folders being read, outermost first: a followed link that leads
    // to one of them would make the tree endless.
    std::vector<pack_host::FileIdentity> open_folders_;
};

std::vector<vfs::TreeEntry> FolderReader::read(const fs::path& folder, const std::string& display,
                                               std::optional<pack_host::FileIdentity> identity) {
    if (!identity) identity = pack_host::identity_of(folder, true);
    if (!identity) fail(display, "cannot read folder");
    if (std::find(open_folders_.begin(), open_folders_.end(), *identity) != open_folders_.end()) {
        fail(display, "symbolic link leads back into a folder being packed");
    }
    open_folders_.push_back(*identity);

    std::vector<Found> found = list(folder, display);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    std::vector<vfs::TreeEntry> entries;
    entries.reserve(found.size());
    for (Found& f : found) {
        vfs::TreeEntry entry;
        entry.id = items_.size();
        items_.push_back(SourceItem{f.path.native(), f.display, f.is_directory, f.size, 0, 0, 0});
        entry.name = std::move(f.name);
        entry.type = f.is_directory ? vfs::ENTRY_DIRECTORY : vfs::ENTRY_FILE;
        entry.size = f.size;
        if (f.is_directory) entry.children = read(f.path, f.display, f.identity);
        entries.push_back(std::move(entry));
    }
    open_folders_.pop_back();
    return entries;
}

// The entries of `folder` that go into the archive, with their names checked.
std::vector<FolderReader::Found> FolderReader::list(const fs::path& folder, const std::string& display) {
    std::string error;
    const std::optional<std::vector<pack_host::FolderEntry>> listed = pack_host::list_folder(folder, follow_, error);
    if (!listed) fail(display, "cannot read folder: " + error);

    std::vector<Found> found;
    for (const pack_host::FolderEntry& entry : *listed) {
        Found f{std::string(), folder / entry.name,
                display + static_cast<char>(fs::path::preferred_separator) + pack_host::display_path(entry.name),
                entry.kind == Kind::Folder, entry.size, entry.identity};
        if (entry.kind == Kind::Dangling) fail(f.display, "symbolic link leads nowhere");
        if (entry.kind != Kind::Folder && entry.kind != Kind::File) {
            warn_(f.display, std::string("skipped: ") + skipped_kind(entry.kind));
            continue;
        }
        if (!f.is_directory && is_excluded(f)) continue;

        const std::optional<std::string> name = pack_host::archive_name(entry.name);
        if (!name) fail(f.display, "name has characters the active code page cannot write");
        if (const char* problem = vfs::ArchiveWriter::name_problem(*name)) fail(f.display, problem);
        f.name = *name;
        found.push_back(std::move(f));
    }
    return found;
}

bool FolderReader::is_excluded(const Found& found) const {
    if (excluded_.empty()) return false;
    const std::optional<pack_host::FileIdentity> identity =
        found.identity ? found.identity : pack_host::identity_of(found.path, follow_);
    return identity && std::find(excluded_.begin(), excluded_.end(), *identity) != excluded_.end();
}

}  // namespace

PackSource PackSource::read(const std::string& folder, bool follow_links,
                            const std::vector<pack_host::FileIdentity>& excluded, const Warning& warn) {
    const fs::path path = pack_host::reachable(pack_host::path_from_bytes(folder));
    std::error_code ec;
    if (!fs::is_directory(path, ec)) fail(folder, ec ? "cannot read folder: " + ec.message() : "not a folder");
    PackSource source;
    FolderReader reader(follow_links, excluded, warn, source.items);
    source.root = reader.read(path, folder, std::nullopt);
    return source;
}

}  // namespace morvask

// The parts of the host layer that every host shares.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/host.h"

namespace morvask::host {

std::shared_ptr<const ListedFolder> ListedFolder::below(std::shared_ptr<const ListedFolder> parent,
                                                        const std::filesystem::path& name, const FileIdentity& identity,
                                                        bool follow) {
    auto folder = std::make_shared<ListedFolder>(Key());
    folder->path_ = (std::filesystem::path(parent->path_) / name).native();
    folder->parent_ = std::move(parent);
    folder->name_ = name.native();
    folder->identity_ = identity;
    folder->follow_ = follow;
    folder->opened_ = folder->parent_->opened_;
    return folder;
}

// The folders last used through open_shared. Bounded so that a deep or wide tree never
// holds more than a handful of descriptors; keyed by the listed folder's record, whose
// entry goes with it (so that no other folder is ever taken for it). The folder used
// longest ago goes first, and a use counts for the folders above it too: they are what
// opens the next folder beside it, and so stay open while the files below them are read
// instead of being opened again from the root.
struct ListedFolder::OpenedFolders {
    static constexpr std::size_t MOST = 16;
    struct Kept {
        const ListedFolder* folder;
        std::shared_ptr<const OpenFolder> opened;
        std::uint64_t used;
    };
    std::mutex mutex;
    std::vector<Kept> folders;
    std::uint64_t uses = 0;

    std::shared_ptr<const OpenFolder> find(const ListedFolder* folder) {
        const std::lock_guard<std::mutex> lock(mutex);
        Kept* found = kept(folder);
        if (found == nullptr) return nullptr;
        mark_used(folder);
        return found->opened;
    }
    // The folder as kept: the one another thread opened meanwhile, if one did.
    std::shared_ptr<const OpenFolder> keep(const ListedFolder* folder, std::shared_ptr<const OpenFolder> opened) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (Kept* found = kept(folder)) return found->opened;
        if (folders.size() == MOST) {
            folders.erase(std::min_element(folders.begin(), folders.end(),
                                           [](const Kept& a, const Kept& b) { return a.used < b.used; }));
        }
        folders.push_back({folder, std::move(opened), 0});
        mark_used(folder);
        return folders.back().opened;
    }
    void forget(const ListedFolder* folder) {
        const std::lock_guard<std::mutex> lock(mutex);
        folders.erase(
            std::remove_if(folders.begin(), folders.end(), [&](const Kept& entry) { return entry.folder == folder; }),
            folders.end());
    }

private:
    Kept* kept(const ListedFolder* folder) {
        for (Kept& entry : folders) {
            if (entry.folder == folder) return &entry;
        }
        return nullptr;
    }
    // The folder and every kept folder above it; the walk up is as long as the path.
    void mark_used(const ListedFolder* folder) {
        ++uses;
        for (const ListedFolder* at = folder; at != nullptr; at = at->parent_.get()) {
            if (Kept* entry = kept(at)) entry->used = uses;
        }
    }
};

void ListedFolder::keep_folders_open() { opened_ = std::make_shared<OpenedFolders>(); }

void ListedFolder::forget_opened() const {
    if (opened_) opened_->forget(this);
}

std::shared_ptr<const OpenFolder> ListedFolder::open_shared(bool& changed, std::string& error) const {
    changed = false;
    if (!opened_) return open(changed, error);
    if (std::shared_ptr<const OpenFolder> kept = opened_->find(this)) return kept;
    std::shared_ptr<const OpenFolder> opened;
    if (!parent_) {
        opened = open_root_again(error);
    } else {
        const std::shared_ptr<const OpenFolder> parent = parent_->open_shared(changed, error);
        if (!parent) return nullptr;
        opened = parent->open_folder(*this, changed, error);
    }
    if (!opened) return nullptr;
    return opened_->keep(this, std::move(opened));
}

std::unique_ptr<OpenFolder> ListedFolder::open(bool& changed, std::string& error) const {
    changed = false;
    if (!parent_) return open_root_again(error);
    std::unique_ptr<OpenFolder> parent = parent_->open(changed, error);
    if (!parent) return nullptr;
    return parent->open_folder(*this, changed, error);
}

// Temporaries are named "<target>.part-XXXXXX" and "<target>.scratch-XXXXXX", with six
// letters or digits (what mkstemp puts in place of XXXXXX, and what the Windows host
// draws), so that a leftover is told apart from files the user named.
bool is_temporary_name_of(const std::filesystem::path& target, const std::filesystem::path& name) {
    const auto base = target.filename().native();
    const auto candidate = name.native();
    if (candidate.size() <= base.size() || candidate.compare(0, base.size(), base) != 0) return false;
    const auto rest = candidate.substr(base.size());
    for (const std::string_view kind : {".part-", ".scratch-"}) {
        if (rest.size() != kind.size() + 6) continue;
        if (!std::equal(kind.begin(), kind.end(), rest.begin())) continue;
        if (std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(kind.size()), rest.end(), [](auto c) {
                return c < 128 && std::isalnum(static_cast<unsigned char>(c));
            })) {
            return true;
        }
    }
    return false;
}

namespace {

// The host's files, locks and folders, as the library opens archives through them.
class HostArchiveAccess final : public vfs::ArchiveHost {
public:
    std::unique_ptr<vfs::ByteSource> open_shared(const std::string& path, std::string& why) override {
        return open_input(path, &why);
    }
    std::optional<vfs::FileIdentity> identity(const vfs::ByteSource& source) override { return identity_of(source); }
    std::unique_ptr<vfs::RandomAccessFile> open_exclusive(const std::string& path, bool& busy) override {
        return open_for_update(path, busy);
    }
    std::unique_ptr<vfs::JournalFolder> journal_beside(const std::string& path) override {
        return host::journal_beside(path);
    }
};

}  // namespace

vfs::ArchiveHost& archive_host() {
    static HostArchiveAccess host;
    return host;
}

}  // namespace morvask::host

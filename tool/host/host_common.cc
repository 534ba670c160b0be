// The parts of the host layer that every host shares.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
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

// The host's files, locks and folders, as the library reaches them.
class HostDisk final : public vfs::Disk {
public:
    std::unique_ptr<vfs::ByteSource> open_shared(const std::string& path, std::string& why) override {
        return open_input(path, &why);
    }
    std::optional<vfs::FileIdentity> identity(const vfs::ByteSource& source) override { return identity_of(source); }
    std::unique_ptr<vfs::File> open_exclusive(const std::string& path, bool& busy) override {
        return open_for_update(path, busy);
    }
    std::unique_ptr<vfs::JournalFolder> journal_beside(const std::string& path) override {
        return host::journal_beside(path);
    }
    std::unique_ptr<vfs::ByteSource> reader_of(vfs::File& file) override {
        std::unique_ptr<vfs::ByteSource> source = host::reader_of(file);
        return source ? std::move(source) : vfs::source_of(file);
    }

    Status status(const std::string& path, bool follow) override {
        const std::filesystem::path native = path_from_bytes(path);
        Status found = status_of(native);
        if (follow && found.kind == Status::Kind::Link) {
            // Of what a link leads to, the host tells the identity only.
            found = Status();
            found.identity = identity_of(native, true);
            found.kind = found.identity ? Status::Kind::Unknown : Status::Kind::Missing;
        }
        return found;
    }
    std::optional<std::uint64_t> user() override { return current_user(); }
    // Names only: a writer lists the archive's folder at every opening, which may hold
    // many thousands of files, and asks nothing about them but their names.
    bool list(const std::string& folder, std::vector<std::string>& names) override {
        std::error_code error;
        std::filesystem::directory_iterator entries(reachable(path_from_bytes(folder.empty() ? "." : folder)), error);
        for (const std::filesystem::directory_iterator end; !error && entries != end; entries.increment(error)) {
            if (const std::optional<std::string> name = archive_name(entries->path().filename())) {
                names.push_back(*name);
            }
        }
        return !error;
    }
    std::unique_ptr<vfs::File> open_existing(const std::string& path) override { return file_place(path)->open(); }
    std::unique_ptr<vfs::File> create_new(const std::string& path) override { return file_place(path)->create(); }
    bool remove(const std::string& path) override { return file_place(path)->remove(); }
    bool remove_abandoned(const std::string& path, const vfs::FileIdentity& identity) override {
        return host::remove_abandoned(path, identity);
    }
    bool flush_folder(const std::string& path) override { return file_place(path)->flush_folder(); }

    std::unique_ptr<vfs::File> create_temporary_beside(const std::string& target) override {
        std::unique_ptr<HostFile> file = HostFile::create_beside(path_from_bytes(target));
        // Locked from the start: the next writer of the target takes a temporary for a
        // killed run's only when no one holds it.
        if (file && !file->lock_for_update()) return nullptr;
        return file;
    }
    std::unique_ptr<vfs::File> create_scratch_beside(const std::string& target) override {
        return HostFile::create_scratch_beside(path_from_bytes(target));
    }
    bool unnamed_temporaries() override { return unnamed_temporaries_here(); }
    void take_permissions_of(vfs::File& temporary, const std::string& original) override {
        if (HostFile* file = host_file_of(temporary)) file->take_permissions_of(path_from_bytes(original));
    }
    bool put_in_place(vfs::File& temporary, const std::string&, std::unique_ptr<vfs::File> replaced) override {
        HostFile* file = host_file_of(temporary);
        return file != nullptr && file->commit_replacing(std::move(replaced));
    }
};

}  // namespace

HostFile* host_file_of(vfs::File& file) { return dynamic_cast<HostFile*>(&file); }

// Only another of the host's files can be copied from the host's way.
vfs::CopyStatus HostFile::copy_from(vfs::File& source, std::uint64_t offset, std::uint64_t length) {
    HostFile* from = host_file_of(source);
    if (from == nullptr) return vfs::CopyStatus::Unsupported;
    return append_from(*from, offset, length);
}

vfs::Disk& host_disk() {
    static HostDisk disk;
    return disk;
}

vfs::Disk& archive_host() { return host_disk(); }

}  // namespace morvask::host

// The parts of the host layer that every host shares.
#include <algorithm>
#include <cctype>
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

// The last few folders opened by open_shared, newest last. Bounded so that a deep or
// wide tree never holds more than a handful of descriptors; keyed by the listed folder's
// record, whose entry goes with it (so that no other folder is ever taken for it).
struct ListedFolder::OpenedFolders {
    static constexpr std::size_t MOST = 16;
    std::mutex mutex;
    std::vector<std::pair<const ListedFolder*, std::shared_ptr<const OpenFolder>>> folders;

    std::shared_ptr<const OpenFolder> find(const ListedFolder* folder) {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : folders) {
            if (entry.first == folder) return entry.second;
        }
        return nullptr;
    }
    void keep(const ListedFolder* folder, std::shared_ptr<const OpenFolder> opened) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (folders.size() == MOST) folders.erase(folders.begin());
        folders.emplace_back(folder, std::move(opened));
    }
    void forget(const ListedFolder* folder) {
        const std::lock_guard<std::mutex> lock(mutex);
        folders.erase(std::remove_if(folders.begin(), folders.end(), [&](const auto& entry) { return entry.first == folder; }),
                      folders.end());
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
    if (opened) opened_->keep(this, opened);
    return opened;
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

}  // namespace morvask::host

// The parts of the host layer that every host shares.
#include <algorithm>
#include <cctype>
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
    return folder;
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

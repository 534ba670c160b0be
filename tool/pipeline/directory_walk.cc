#include "pipeline/directory_walk.h"

#include <algorithm>

#include "report/failure.h"
#include "name_index.h"

namespace morvask {

// Names that would leave the directory they belong to, or name it again, and names the
// destination cannot hold. An empty name is refused for a directory only, which would
// list its parent again; a file of an empty name just fails its lookup.
bool DirectoryWalk::is_refused_name(const vfs::DirEntry& record) const {
    const std::string_view name = record.name_view();
    if (name.empty()) return record.type == vfs::ENTRY_DIRECTORY;
    return name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
           !accepts_name_(name);
}

DirectoryWalk::DirectoryWalk(const vfs::VfsArchive& archive, WalkVisitor& visitor, Selection* selection,
                             NameRule accepts_name)
    : archive_(archive),
      visitor_(visitor),
      selection_(selection && !selection->selects_everything() ? selection : nullptr),
      accepts_name_(accepts_name),
      replay_budget_(archive),
      // Every record a real writer puts in an archive takes 88 bytes of its file, so no
      // sound archive lists more records than this, however its directories are shared.
      record_limit_(archive.source().size() / vfs::DIR_ENTRY_SIZE) {}

void DirectoryWalk::extract_archive() {
    vfs::ResourceDir root(archive_);
    extract_tree(root, std::string(), 0, selection_ == nullptr || selection_->selects_every_path());
}

void DirectoryWalk::count_listed_record() {
    // Fatal: past this point nothing in the tree can be trusted.
    if (++records_listed_ > record_limit_) throw Failure(Message::DamagedDirectoryTree, std::string(), true);
}

// Hands the failure being handled to the visitor with the path of the entry it belongs
// to; the visitor ends the walk by throwing if the run stops there. A fatal failure, and
// anything that is not a failure of the archive (the visitor's own stop, exhausted
// memory), ends the walk at once.
void DirectoryWalk::report(const std::string& path) {
    try {
        throw;
    } catch (const Failure& failure) {
        if (failure.fatal()) throw;
    } catch (const vfs::DataError&) {
    }
    visitor_.failed(path, std::current_exception());
}

void DirectoryWalk::extract_tree(vfs::ResourceDir& directory, const std::string& parent, std::size_t depth,
                                 bool selected) {
    vfs::NameIndex index;
    vfs::DirEntry record;
    for (;;) {
        try {
            if (!directory.next(record)) return;
        } catch (...) {
            report(parent);  // the rest of this listing is lost
            return;
        }
        std::optional<vfs::DirEntry> target = index.add_and_resolve(record);
        // A lookup uses at most MAX_PATH_COMPONENTS components of a path, so a deeper
        // path finds the directory at that depth: the one being listed.
        if (depth + 1 > vfs::MAX_PATH_COMPONENTS) target = directory.entry();

        const std::string_view name = record.name_view();
        const std::string path = parent.empty() ? std::string(name) : parent + '/' + std::string(name);
        if (selection_ && selection_->excludes(path, record.type == vfs::ENTRY_DIRECTORY)) {
            count_listed_record();
            continue;
        }
        const bool record_selected = selected || selection_->selects(path);
        if (!record_selected && !(record.type == vfs::ENTRY_DIRECTORY && selection_->may_select_below(path))) {
            count_listed_record();
            continue;
        }
        if (record_selected) {
            emit_pending_directories();
            visitor_.progress(name);
        }
        count_listed_record();
        try {
            take_record(record, target, path, depth, record_selected);
        } catch (...) {
            report(path);
        }
    }
}

void DirectoryWalk::take_record(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                                const std::string& path, std::size_t depth, bool selected) {
    if (is_refused_name(record)) throw Failure(Message::InvalidEntryName);
    if (path.size() > vfs::MAX_PATH_LENGTH) throw Failure(Message::PathTooLong);

    switch (record.type) {
        case vfs::ENTRY_FILE:
        case vfs::ENTRY_COMPRESSED:
            if (target && !replay_budget_.admit(*target)) throw Failure(Message::DamagedDirectoryTree);
            ++files_extracted_;
            visitor_.file(record, target, path);
            break;
        case vfs::ENTRY_DIRECTORY:
            enter_directory(record, target, path, depth, selected);
            break;
        default:
            throw Failure(Message::UnknownType);
    }
}

bool DirectoryWalk::is_open_ancestor(const vfs::DirEntry& directory) const {
    if (directory.size == 0) return false;
    return std::find(open_directories_.begin(), open_directories_.end(),
                     std::make_pair(directory.first_block, directory.size)) != open_directories_.end();
}

void DirectoryWalk::emit_pending_directories() {
    for (const auto& [record, path] : pending_directories_) visitor_.directory(record, path, true);
    pending_directories_.clear();
}

void DirectoryWalk::enter_directory(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                                    const std::string& path, std::size_t depth, bool selected) {
    if (!selected) {
        // Created only if something below it is selected.
        pending_directories_.emplace_back(record, path);
        try {
            descend(target, path, depth, selected);
        } catch (...) {
            drop_pending(path);
            throw;
        }
        drop_pending(path);
        return;
    }
    visitor_.directory(record, path, false);
    descend(target, path, depth, selected);
}

void DirectoryWalk::descend(const std::optional<vfs::DirEntry>& target, const std::string& path, std::size_t depth,
                            bool selected) {
    if (!target || target->type != vfs::ENTRY_DIRECTORY) throw Failure(Message::FailedToOpenDirectory);
    if (is_open_ancestor(*target)) throw Failure(Message::DamagedDirectoryTree);

    vfs::ResourceDir sub_directory(archive_, *target);
    open_directories_.emplace_back(target->first_block, target->size);
    extract_tree(sub_directory, path, depth + 1, selected);
    open_directories_.pop_back();
}

void DirectoryWalk::drop_pending(const std::string& path) {
    if (!pending_directories_.empty() && pending_directories_.back().second == path) pending_directories_.pop_back();
}

}  // namespace morvask

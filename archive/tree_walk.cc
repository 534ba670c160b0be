#include "tree_walk.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "archive_error.h"
#include "name_index.h"
#include "replay_budget.h"
#include "resource_dir.h"
#include "vfs_archive.h"

namespace vfs {

namespace {

class TreeWalker {
public:
    TreeWalker(const VfsArchive& archive, TreeVisitor& visitor, NameRule accepts_name)
        : archive_(archive),
          visitor_(visitor),
          accepts_name_(accepts_name),
          replay_budget_(archive),
          // Every record a real writer puts in an archive takes 88 bytes of its file, so no
          // sound archive lists more records than this, however its directories are shared.
          record_limit_(archive.source().size() / DIR_ENTRY_SIZE) {}

    void walk() {
        ResourceDir root(archive_);
        list(root, std::string(), 0);
    }

private:
    void list(ResourceDir& directory, const std::string& parent, std::size_t depth);
    void take(const DirEntry& record, const std::optional<DirEntry>& target, const std::string& path,
              std::size_t depth);
    void enter(const DirEntry& record, const std::optional<DirEntry>& target, const std::string& path,
               std::size_t depth);
    void descend(const std::optional<DirEntry>& target, const std::string& path, std::size_t depth);
    void count_listed_record();
    void hand_over(const std::string& path);
    bool is_refused_name(const DirEntry& record) const;
    bool is_open_ancestor(const DirEntry& directory) const;

    const VfsArchive& archive_;
    TreeVisitor& visitor_;
    NameRule accepts_name_;
    ReplayBudget replay_budget_;
    std::uint64_t records_listed_ = 0;
    std::uint64_t record_limit_;
    // Set once the walk is ending: what is thrown then passes every level untouched.
    bool ending_ = false;
    // The data (first_block, size) of each directory on the current path; no more than
    // MAX_PATH_COMPONENTS, so a linear search is enough.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> open_directories_;
};

// Each turn lists one record and counts it, and the count is bounded, so the listings
// end however the directories share their data.
void TreeWalker::list(ResourceDir& directory, const std::string& parent, std::size_t depth) {
    NameIndex index;
    DirEntry record;
    for (;;) {
        try {
            if (!directory.next(record)) return;
        } catch (...) {
            hand_over(parent);  // the rest of this listing is lost
            return;
        }
        std::optional<DirEntry> target = index.add_and_resolve(record);
        // A lookup uses at most MAX_PATH_COMPONENTS components of a path, so a deeper
        // path finds the directory at that depth: the one being listed.
        if (depth + 1 > MAX_PATH_COMPONENTS) target = directory.entry();

        const std::string_view name = record.name_view();
        const std::string path = parent.empty() ? std::string(name) : parent + '/' + std::string(name);
        const bool included = visitor_.include(record, path);
        count_listed_record();
        if (!included) continue;
        try {
            take(record, target, path, depth);
        } catch (...) {
            if (ending_) throw;
            hand_over(path);
        }
    }
}

void TreeWalker::count_listed_record() {
    // Past this point nothing in the tree can be trusted, so the walk ends here.
    if (++records_listed_ > record_limit_) {
        ending_ = true;
        throw DataError(DataFailure::TooManyRecords);
    }
}

// Hands the failure being handled to the visitor, which ends the walk by throwing.
void TreeWalker::hand_over(const std::string& path) {
    try {
        visitor_.failed(path, std::current_exception());
    } catch (...) {
        ending_ = true;
        throw;
    }
}

// Names that would leave the directory they belong to, or name it again, and names the
// caller cannot hold. An empty name is refused for a directory only, which would list
// its parent again; a file of an empty name just finds nothing.
bool TreeWalker::is_refused_name(const DirEntry& record) const {
    const std::string_view name = record.name_view();
    if (name.empty()) return record.type == ENTRY_DIRECTORY;
    return name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
           (accepts_name_ != nullptr && !accepts_name_(name));
}

void TreeWalker::take(const DirEntry& record, const std::optional<DirEntry>& target, const std::string& path,
                      std::size_t depth) {
    if (is_refused_name(record)) throw DataError(DataFailure::BadEntryName);
    if (path.size() > MAX_PATH_LENGTH) throw DataError(DataFailure::PathTooLong);

    switch (record.type) {
        case ENTRY_FILE:
        case ENTRY_COMPRESSED:
            if (target && !replay_budget_.admit(*target)) throw DataError(DataFailure::DataReplayed);
            visitor_.file(record, target, path);
            break;
        case ENTRY_DIRECTORY:
            enter(record, target, path, depth);
            break;
        default:
            throw DataError(DataFailure::UnknownType);
    }
}

void TreeWalker::enter(const DirEntry& record, const std::optional<DirEntry>& target, const std::string& path,
                       std::size_t depth) {
    visitor_.enter_directory(record, path);
    try {
        descend(target, path, depth);
    } catch (...) {
        visitor_.leave_directory(record, path);
        throw;
    }
    visitor_.leave_directory(record, path);
}

bool TreeWalker::is_open_ancestor(const DirEntry& directory) const {
    if (directory.size == 0) return false;  // lists nothing, so cannot lead back
    return std::find(open_directories_.begin(), open_directories_.end(),
                     std::make_pair(directory.first_block, directory.size)) != open_directories_.end();
}

void TreeWalker::descend(const std::optional<DirEntry>& target, const std::string& path, std::size_t depth) {
    if (!target || target->type != ENTRY_DIRECTORY) throw DataError(DataFailure::NotADirectory);
    // Below MAX_PATH_COMPONENTS every directory resolves to the one being listed, an open
    // ancestor; the depth is checked as well so that the bound does not rest on that alone.
    if (depth + 1 > MAX_PATH_COMPONENTS || is_open_ancestor(*target)) throw DataError(DataFailure::DirectoryLoop);

    ResourceDir sub_directory(archive_, *target);
    open_directories_.emplace_back(target->first_block, target->size);
    try {
        list(sub_directory, path, depth + 1);
    } catch (...) {
        open_directories_.pop_back();
        throw;
    }
    open_directories_.pop_back();
}

}  // namespace

void walk_tree(const VfsArchive& archive, TreeVisitor& visitor, NameRule accepts_name) {
    TreeWalker(archive, visitor, accepts_name).walk();
}

}  // namespace vfs

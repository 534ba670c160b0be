#include "pipeline/directory_walk.h"

#include "report/failure.h"

namespace morvask {

namespace {

// The tool's failure for what the library's walk refuses at an entry, as the rest of the
// tool reports it; nothing for a DataError of the data itself.
std::optional<Message> walk_message(vfs::DataFailure failure) {
    switch (failure) {
        case vfs::DataFailure::BadEntryName:
        case vfs::DataFailure::PathTooLong:
        case vfs::DataFailure::NotADirectory:
        case vfs::DataFailure::UnknownType:
        case vfs::DataFailure::DirectoryLoop:
        case vfs::DataFailure::DataReplayed:
        case vfs::DataFailure::TooManyRecords:
            return data_message(failure);
        default:
            return std::nullopt;
    }
}

}  // namespace

DirectoryWalk::DirectoryWalk(const vfs::VfsArchive& archive, WalkVisitor& visitor, Selection* selection,
                             NameRule accepts_name)
    : archive_(archive),
      visitor_(visitor),
      selection_(selection && !selection->selects_everything() ? selection : nullptr),
      accepts_name_(accepts_name) {}

void DirectoryWalk::extract_archive() {
    selected_.assign(1, selection_ == nullptr || selection_->selects_every_path());
    pending_directories_.clear();
    try {
        vfs::walk_tree(archive_, *this, accepts_name_);
    } catch (const vfs::DataError& error) {
        // Fatal: past this point nothing in the tree can be trusted.
        if (error.failure() == vfs::DataFailure::TooManyRecords) {
            throw Failure(Message::DamagedDirectoryTree, std::string(), true);
        }
        throw;
    }
}

bool DirectoryWalk::include(const vfs::DirEntry& record, const std::string& path) {
    const bool is_directory = record.type == vfs::ENTRY_DIRECTORY;
    if (selection_ && selection_->excludes(path, is_directory)) return false;
    // Without a selection every directory is selected, so selection_ is not asked.
    const bool selected = selected_.back() || selection_->selects(path);
    if (!selected && !(is_directory && selection_->may_select_below(path))) return false;
    if (selected) {
        emit_pending_directories();
        visitor_.progress(record.name_view());
    }
    record_selected_ = selected;
    return true;
}

void DirectoryWalk::enter_directory(const vfs::DirEntry& record, const std::string& path) {
    if (record_selected_) {
        visitor_.directory(record, path, false);
    } else {
        pending_directories_.emplace_back(record, path);  // created only if something below it is selected
    }
    selected_.push_back(record_selected_);
}

void DirectoryWalk::leave_directory(const vfs::DirEntry&, const std::string& path) {
    selected_.pop_back();
    if (!pending_directories_.empty() && pending_directories_.back().second == path) pending_directories_.pop_back();
}

void DirectoryWalk::file(const vfs::DirEntry& record, const std::optional<vfs::DirEntry>& target,
                         const std::string& path) {
    ++files_extracted_;
    visitor_.file(record, target, path);
}

// Hands the failure to the visitor with the path of the entry it belongs to; the visitor
// ends the walk by throwing if the run stops there. A fatal failure, and anything that
// is not a failure of the archive (the visitor's own stop, exhausted memory), ends the
// walk at once.
//
// The visitor gets a copy of the failure, never the exception being handled: that one is
// freed by this thread when its handler ends, while the copy is moved on to whichever
// thread reports it and freed there, so no exception object is shared between threads.
void DirectoryWalk::failed(const std::string& path, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& error) {
        if (error.fatal()) throw;
        failure = std::make_exception_ptr(error);
    } catch (const vfs::DataError& error) {
        const std::optional<Message> message = walk_message(error.failure());
        failure = message ? std::make_exception_ptr(Failure(*message)) : std::make_exception_ptr(error);
    }
    visitor_.failed(path, std::move(failure));
}

void DirectoryWalk::emit_pending_directories() {
    for (const auto& [record, path] : pending_directories_) visitor_.directory(record, path, true);
    pending_directories_.clear();
}

}  // namespace morvask

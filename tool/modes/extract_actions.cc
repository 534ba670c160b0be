#include "modes/extract_actions.h"

#include "report/failure.h"

namespace morvask {

void ExtractActions::progress(std::string_view name) {
    if (settings_.progress_lines) settings_.progress_lines->print_progress(name);
}

void ExtractActions::make_directory(const std::string& path) {
    // Something of that name that is not a directory counts as made: what goes inside
    // then fails with its own message.
    if (disk_.make_directory(path) == MakeDirectory::Failed) throw Failure(Message::FailedToCreateDirectory);
}

std::unique_ptr<OutputFile> ExtractActions::create_file(const std::string& path, Message open_failure) {
    if (settings_.keep_old_files && disk_.exists(path)) throw Failure(Message::FileExists);
    std::unique_ptr<OutputFile> file = disk_.create_file(path);
    if (!file) throw Failure(open_failure);
    return file;
}

void ExtractActions::file_done(const std::string&, const vfs::DirEntry& entry, std::uint64_t) {
    if (settings_.status) settings_.status->file_done(entry.size);
}

void ExtractActions::entry_failed(const std::string&) {
    if (settings_.status) settings_.status->file_done(0);
}

}  // namespace morvask

/*
 * Turns each walked entry into a directory or file on the OutputDisk, after dropping
 * strip_components leading folders from its archive path. create_file and create_new_file decide
 * whether an existing file is replaced, refused or skipped. A skipped file gets a CountingFile
 * that swallows its bytes, and its archive path waits in skipped_ until file_done or discard_file
 * erases it, so the user's file is neither listed as made nor removed. The status line counts a
 * file when it completes or when its entry fails.
 */
#include "modes/extract_actions.h"

#include "modes/counting_file.h"
#include "report/escape.h"
#include "report/failure.h"

namespace morvask {

void ExtractActions::progress(std::string_view name) {
    if (settings_.progress_lines) settings_.progress_lines->print_progress(name);
}

// Skips one '/'-separated folder per strip_components. With 2, "a/b/c.txt" gives "c.txt", while
// "a/b" gives "" because no second slash is found.
std::string ExtractActions::output_path(const std::string& path) const {
    std::size_t start = 0;
    for (unsigned i = 0; i < settings_.strip_components; ++i) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) return {};
        start = slash + 1;
    }
    return path.substr(start);
}

void ExtractActions::make_directory(const std::string& archive_path) {
    const std::string path = output_path(archive_path);
    if (path.empty()) return;  // stripped away
    // Something of that name that is not a directory counts as made: what goes inside
    // then fails with its own message.
    if (disk_.make_directory(path) == MakeDirectory::Failed) {
        throw Failure::because(Message::FailedToCreateDirectory, disk_.failure_reason());
    }
}

void ExtractActions::directory(const std::string& path, const vfs::DirEntry&) {
    make_directory(path);
    // The directory is listed, with a trailing '/', only when stripping left it a name;
    // make_directory skipped it otherwise.
    if (!output_path(path).empty()) list(path + "/");
}

void ExtractActions::list(const std::string& shown) {
    if (!settings_.listing) return;
    if (settings_.status) settings_.status->clear();
    settings_.listing->print(escape_controls(shown, true) + "\n");
}

std::unique_ptr<vfs::File> ExtractActions::create_file(const std::string& archive_path, Message open_failure) {
    // The selection leaves out files that stripping would leave without a name.
    const std::string path = output_path(archive_path);
    if (path.empty()) throw Failure(open_failure);
    // keep_old_files is checked before skip_old_files, so with both set an existing file is a
    // FileExists failure rather than left alone.
    if (settings_.keep_old_files && disk_.exists(path)) throw Failure(Message::FileExists);
    if (settings_.skip_old_files && disk_.exists(path)) return skip(archive_path);
    std::unique_ptr<vfs::File> file = disk_.create_file(path);
    // A null file from the disk becomes the caller's open failure, with the disk's own reason
    // attached.
    if (!file) throw Failure::because(open_failure, disk_.failure_reason());
    return file;
}

std::unique_ptr<vfs::File> ExtractActions::create_new_file(const std::string& archive_path, Message open_failure) {
    const std::string path = output_path(archive_path);
    if (path.empty()) throw Failure(open_failure);
    bool taken = false;
    // `taken` tells a name already in use apart from a failure to create the file.
    std::unique_ptr<vfs::File> file = disk_.create_new_file(path, taken);
    if (file) return file;
    if (!taken) throw Failure::because(open_failure, disk_.failure_reason());
    if (settings_.keep_old_files && disk_.exists(path)) throw Failure(Message::FileExists);
    if (settings_.skip_old_files && disk_.exists(path)) return skip(archive_path);
    // The name is in use and neither keep nor skip applies, so nullptr sends the entry back to
    // create_file, which replaces the file.
    return nullptr;
}

// The file already on disk stays as it is: the entry's data goes nowhere.
std::unique_ptr<vfs::File> ExtractActions::skip(const std::string& archive_path) {
    // The key is the archive path, since file_done and discard_file are given archive paths, not
    // output paths.
    skipped_.insert(archive_path);
    return std::make_unique<CountingFile>();
}

void ExtractActions::discard_file(const std::string& path) {
    // What was left alone is the user's file, not something this run wrote.
    if (skipped_.erase(path) != 0) return;
    // The path is never empty here, because create_file throws before any output exists for a name
    // that stripping empties.
    disk_.remove_file(output_path(path));
}

void ExtractActions::file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t) {
    // erase doubles as the membership test, so each skipped file is reported once and the set
    // keeps only entries still under way.
    if (skipped_.erase(path) != 0) {
        if (settings_.skipped) {
            if (settings_.status) settings_.status->clear();
            settings_.skipped(path);
        }
    } else {
        list(path);
    }
    // The status line advances by the entry's size as recorded in the archive, not by the bytes
    // written.
    if (settings_.status) settings_.status->file_done(entry.size);
}

void ExtractActions::entry_failed(const std::string&) {
    // A failed entry still counts as one file done, with 0 bytes.
    if (settings_.status) settings_.status->file_done(0);
}

}  // namespace morvask

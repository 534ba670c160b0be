// ExtractActions: entries become directories and files on an OutputDisk. An existing
// file is replaced, refused (keep_old_files) or left alone (skip_old_files).
#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "report/console.h"
#include "modes/entry_actions.h"
#include "report/status_line.h"

namespace morvask {

class ExtractActions final : public EntryActions {
public:
    struct Settings {
        Console* progress_lines = nullptr;  // the one-argument form's progress line per record
        StatusLine* status = nullptr;       // the option form's status line
        bool keep_old_files = false;        // never replace an existing file: a failure
        Console* listing = nullptr;         // -v: each directory and file made, one line each
        unsigned strip_components = 0;      // leading folders dropped from each output path
        bool skip_old_files = false;        // never replace an existing file: left alone
        // With skip_old_files: told the archive path of each file left alone.
        std::function<void(const std::string& path)> skipped;
    };

    ExtractActions(OutputDisk& disk, Settings settings) : disk_(disk), settings_(settings) {}

    void progress(std::string_view name) override;
    void directory(const std::string& path, const vfs::DirEntry&) override;
    void parent_directory(const std::string& path) override { make_directory(path); }
    std::unique_ptr<vfs::File> create_file(const std::string& path, Message open_failure) override;
    std::unique_ptr<vfs::File> create_new_file(const std::string& path, Message open_failure) override;
    bool writes_ahead() const override { return disk_.writes_on_any_thread(); }
    bool prints_between_files() const override { return settings_.progress_lines || settings_.listing; }
    void file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t size) override;
    // A file left alone (skip_old_files) is never removed, whatever becomes of its entry.
    void discard_file(const std::string& path) override;
    void entry_failed(const std::string& path) override;

private:
    // Where the entry at `path` goes on disk: empty when stripping leaves nothing.
    std::string output_path(const std::string& path) const;
    void make_directory(const std::string& path);
    void list(const std::string& shown);
    std::unique_ptr<vfs::File> skip(const std::string& archive_path);

    OutputDisk& disk_;
    Settings settings_;
    std::unordered_set<std::string> skipped_;  // files left alone whose entries are under way
};

}  // namespace morvask

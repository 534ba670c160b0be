// EntryActions: what a mode does with the entries the engine walks through. The engine
// (ExtractionEngine) walks, reads and inflates the same way in every mode; a mode is
// where the progress goes, what a directory becomes and where a file's bytes go:
// extract (ExtractActions), list (ListActions), test (TestActions), standard output
// (StdoutActions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/messages.h"
#include "host/output_disk.h"
#include "vfs_records.h"

namespace morvask {

class EntryActions {
public:
    virtual ~EntryActions() = default;

    // Whether file data is read at all. When not, files reach file_listed only.
    virtual bool reads_data() const { return true; }

    // The record `name` is next.
    virtual void progress(std::string_view /*name*/) {}

    // The directory `record` at `path`. Throws Failure when it cannot be made.
    virtual void directory(const std::string& /*path*/, const vfs::DirEntry& /*record*/) {}

    // The directory `path`, not selected itself, above entries that are.
    virtual void parent_directory(const std::string& /*path*/) {}

    // Where the bytes of the file at `path` go. Throws Failure(open_failure) when they
    // have nowhere to go (or another Failure that says why).
    virtual std::unique_ptr<vfs::File> create_file(const std::string& path, Message open_failure) = 0;

    // Files written on another thread (see writes_ahead) are created here while files
    // made before them may still fail. Only a new name is made: nullptr, with nothing
    // touched, when the name is already in use (create_file is then the way to replace
    // it). Throws as create_file does when the file cannot be made.
    virtual std::unique_ptr<vfs::File> create_new_file(const std::string& /*path*/, Message /*open_failure*/) {
        return nullptr;
    }

    // Whether the outputs of create_file and create_new_file may be written and closed on
    // another thread, while this one goes on with the next entries.
    virtual bool writes_ahead() const { return false; }

    // Whether progress() or directory() print anything, which must come after the reports
    // of every file before them: files are then not written ahead.
    virtual bool prints_between_files() const { return true; }

    // The file at `path` is complete: `size` bytes went to its output.
    virtual void file_done(const std::string& /*path*/, const vfs::DirEntry& /*entry*/, std::uint64_t /*size*/) {}

    // The file `record` at `path` whose lookup found `target`, when no data is read.
    virtual void file_listed(const std::string& /*path*/, const vfs::DirEntry& /*record*/,
                             const std::optional<vfs::DirEntry>& /*target*/) {}

    // The file at `path` failed after create_file gave it an output; the output is
    // closed. Extraction removes what it wrote, unless asked to keep it.
    virtual void discard_file(const std::string& /*path*/) {}

    // The file `entry` at `path` failed after it was given an output (before the failure
    // is reported).
    virtual void file_failed(const std::string& /*path*/, const vfs::DirEntry& /*entry*/) {}

    // The entry at `path` failed, and the run goes on.
    virtual void entry_failed(const std::string& /*path*/) {}
};

// Where failures go when the run goes on after them: the tool prints each one.
class FailureReport {
public:
    virtual ~FailureReport() = default;
    // `reason`: the system's own word on why, where it gave one (see Failure), else "".
    virtual void report(const std::string& path, Message message, const std::string& reason) = 0;
    void report(const std::string& path, Message message) { report(path, message, std::string()); }
};

}  // namespace morvask

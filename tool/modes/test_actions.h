// TestActions: every selected entry is read and decoded, and nothing is written. Counts
// the files that came through whole and the entries that failed.
#pragma once

#include "modes/entry_actions.h"
#include "modes/list_actions.h"
#include "report/status_line.h"

namespace morvask {

class TestActions final : public EntryActions {
public:
    explicit TestActions(StatusLine* status) : status_(status) {}

    std::unique_ptr<OutputFile> create_file(const std::string&, Message) override {
        return std::make_unique<CountingFile>();
    }
    void file_done(const std::string&, const vfs::DirEntry& entry, std::uint64_t) override {
        ++files_ok_;
        if (status_) status_->file_done(entry.size);
    }
    void entry_failed(const std::string&) override {
        ++damaged_;
        if (status_) status_->file_done(0);
    }

    std::uint64_t files_ok() const { return files_ok_; }
    std::uint64_t damaged() const { return damaged_; }

private:
    StatusLine* status_;
    std::uint64_t files_ok_ = 0;
    std::uint64_t damaged_ = 0;
};

}  // namespace morvask

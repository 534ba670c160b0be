// TestActions: every selected entry is read and decoded, and nothing is written. Counts
// the files that came through whole; the failures are counted where they are reported.
// With a listing console (-v), each entry that came through is one line "OK PATH" there
// (directories ending in '/'); failures are reported elsewhere.
#pragma once

#include "modes/entry_actions.h"
#include "modes/counting_file.h"
#include "report/escape.h"
#include "report/status_line.h"

namespace morvask {

class TestActions final : public EntryActions {
public:
    explicit TestActions(StatusLine* status, Console* listing = nullptr) : status_(status), listing_(listing) {}

    void directory(const std::string& path, const vfs::DirEntry&) override { list(path + "/"); }
    std::unique_ptr<vfs::File> create_file(const std::string&, Message) override {
        return std::make_unique<CountingFile>();
    }
    void file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t) override {
        ++files_ok_;
        list(path);
        if (status_) status_->file_done(entry.size);
    }
    void entry_failed(const std::string&) override {
        if (status_) status_->file_done(0);
    }

    std::uint64_t files_ok() const { return files_ok_; }

private:
    void list(const std::string& shown) {
        if (!listing_) return;
        if (status_) status_->clear();
        listing_->print("OK " + escape_controls(shown, true) + "\n");
    }

    StatusLine* status_;
    Console* listing_;
    std::uint64_t files_ok_ = 0;
};

}  // namespace morvask

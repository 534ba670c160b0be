// StdoutActions: the selected files' contents, in walk order, on standard output and
// nothing else there.
#pragma once

#include "report/console.h"
#include "modes/entry_actions.h"

namespace morvask {

class StdoutActions final : public EntryActions {
public:
    explicit StdoutActions(Console& out) : out_(out) {}

    std::unique_ptr<OutputFile> create_file(const std::string&, Message) override {
        return std::make_unique<StdoutFile>(out_);
    }

private:
    // A file's bytes appended to standard output, which stays open after it. Nothing
    // already written can be taken back.
    class StdoutFile final : public OutputFile {
    public:
        explicit StdoutFile(Console& out) : out_(out) {}
        bool write(const void* data, std::size_t size) override {
            out_.write(data, size);
            written_ += size;
            return true;
        }
        bool truncate(std::uint64_t size) override { return size == written_; }
        bool close() override { return true; }

    private:
        Console& out_;
        std::uint64_t written_ = 0;
    };

    Console& out_;
};

}  // namespace morvask

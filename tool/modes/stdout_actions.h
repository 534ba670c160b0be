// StdoutActions: the selected files' contents, in walk order, on standard output and
// nothing else there.
#pragma once

#include "report/console.h"
#include "modes/entry_actions.h"

namespace morvask {

class StdoutActions final : public EntryActions {
public:
    explicit StdoutActions(Console& out) : out_(out) {}

    std::unique_ptr<vfs::File> create_file(const std::string&, Message) override {
        return std::make_unique<StdoutFile>(out_);
    }

private:
    // A file's bytes appended to standard output, which stays open after it. Nothing
    // already written can be taken back.
    class StdoutFile final : public vfs::StreamFile {
    public:
        explicit StdoutFile(Console& out) : out_(out) {}

    protected:
        bool take(const void* data, std::size_t size) override {
            out_.write(data, size);
            return true;
        }
        bool cut(std::uint64_t size) override { return size == written(); }

    private:
        Console& out_;
    };

    Console& out_;
};

}  // namespace morvask

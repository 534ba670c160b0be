// ListActions: one line per entry on standard output, in walk order: the '/'-joined
// path, directories ending in '/'. Verbose, a table: type (dir, stored, zlib), bytes in
// the archive, blocks, path; twice verbose, also each file's real size, which means
// reading and inflating the data. Names are printed safely: control bytes and
// backslashes escaped C-style; or raw, each ended by a NUL byte, for xargs -0.
#pragma once

#include <string>
#include <string_view>

#include "report/console.h"
#include "report/escape.h"
#include "modes/entry_actions.h"

namespace morvask {

class ListActions final : public EntryActions {
public:
    struct Settings {
        int verbose = 0;
        bool null_terminated = false;
        std::uint32_t block_size = 0;
    };

    ListActions(Console& out, Settings settings) : out_(out), settings_(settings) {}

    bool reads_data() const override { return settings_.verbose >= 2; }
    void directory(const std::string& path, const vfs::DirEntry& record) override;
    std::unique_ptr<OutputFile> create_file(const std::string& path, Message open_failure) override;
    void file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t size) override;
    // A file whose data could not be read whole keeps its row, its real size shown as '?'.
    void file_failed(const std::string& path, const vfs::DirEntry& entry) override;
    void file_listed(const std::string& path, const vfs::DirEntry& record,
                     const std::optional<vfs::DirEntry>& target) override;

    // `name` with control bytes, bytes 0x7F and backslashes escaped C-style.
    static std::string escaped(const std::string& name);

private:
    void print_row(const char* type, std::uint32_t stored, const std::string& real_size, const std::string& path);
    void print_path(const std::string& path);

    Console& out_;
    Settings settings_;
};

// The outputs of modes that only read: data is counted and dropped.
class CountingFile final : public OutputFile {
public:
    bool write(const void*, std::size_t size) override {
        written_ += size;
        return true;
    }
    bool truncate(std::uint64_t size) override {
        written_ = size;
        return true;
    }
    bool close() override { return true; }

private:
    std::uint64_t written_ = 0;
};

}  // namespace morvask

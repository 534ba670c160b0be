#include "modes/list_actions.h"

#include <cstdio>

namespace morvask {

namespace {

const char* type_name(std::uint32_t type) {
    switch (type) {
        case vfs::ENTRY_DIRECTORY:
            return "dir";
        case vfs::ENTRY_FILE:
            return "stored";
        case vfs::ENTRY_COMPRESSED:
            return "zlib";
        default:
            return "?";
    }
}

}  // namespace

std::string ListActions::escaped(const std::string& name) { return escape_controls(name, true); }

void ListActions::print_path(const std::string& path) {
    if (settings_.null_terminated) {
        out_.write(path.data(), path.size() + 1);  // with the string's terminating NUL
    } else {
        out_.print(escaped(path) + "\n");
    }
}

void ListActions::print_row(const char* type, std::uint32_t stored, const std::string& real_size,
                            const std::string& path) {
    if (settings_.verbose == 0) {
        print_path(path);
        return;
    }
    const std::uint64_t blocks =
        settings_.block_size == 0 ? 0 : (std::uint64_t{stored} + settings_.block_size - 1) / settings_.block_size;
    char row[96];
    if (settings_.verbose >= 2) {
        std::snprintf(row, sizeof row, "%-6s %12u %8llu %12s  ", type, stored, static_cast<unsigned long long>(blocks),
                      real_size.c_str());
    } else {
        std::snprintf(row, sizeof row, "%-6s %12u %8llu  ", type, stored, static_cast<unsigned long long>(blocks));
    }
    out_.print(row);
    print_path(path);
}

void ListActions::directory(const std::string& path, const vfs::DirEntry& record) {
    print_row("dir", record.size, "-", path + "/");
}

std::unique_ptr<OutputFile> ListActions::create_file(const std::string&, Message) {
    return std::make_unique<CountingFile>();
}

void ListActions::file_done(const std::string& path, const vfs::DirEntry& entry, std::uint64_t size) {
    print_row(type_name(entry.type), entry.size, std::to_string(size), path);
}

void ListActions::file_failed(const std::string& path, const vfs::DirEntry& entry) {
    print_row(type_name(entry.type), entry.size, "?", path);
}

void ListActions::file_listed(const std::string& path, const vfs::DirEntry& record,
                              const std::optional<vfs::DirEntry>& target) {
    const vfs::DirEntry& shown = target ? *target : record;
    const std::string real = shown.type == vfs::ENTRY_FILE ? std::to_string(shown.size) : "-";
    print_row(type_name(shown.type), shown.size, real, path);
}

}  // namespace morvask

// WriteError: a tree that cannot be written as an archive, and which entry is to blame.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vfs {

class WriteError : public std::runtime_error {
public:
    WriteError(std::uint64_t entry_id, std::string entry_path, const std::string& message)
        : std::runtime_error(message), entry_id_(entry_id), entry_path_(std::move(entry_path)) {}

    // The TreeEntry::id of the entry at fault.
    std::uint64_t entry_id() const { return entry_id_; }
    // Its path in the archive: names from the root down, joined with '/'.
    const std::string& entry_path() const { return entry_path_; }

private:
    std::uint64_t entry_id_;
    std::string entry_path_;
};

}  // namespace vfs

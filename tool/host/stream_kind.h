// What stands at a path where a file that can be read at any offset was wanted: a pipe,
// a socket or a device (after following links), named as a message names it, or nothing
// for a regular file, a folder, or a path that leads nowhere.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "host/host.h"

namespace morvask::host {

inline std::string stream_kind(const std::string& path) {
    std::error_code ec;
    switch (std::filesystem::status(path_from_bytes(path), ec).type()) {
        case std::filesystem::file_type::fifo: return "a pipe";
        case std::filesystem::file_type::socket: return "a socket";
        case std::filesystem::file_type::character:
        case std::filesystem::file_type::block: return "a device";
        default: return {};
    }
}

}  // namespace morvask::host

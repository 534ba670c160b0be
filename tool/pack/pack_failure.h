// PackFailure: why packing stopped, and the file or folder it is about. pack_folder
// reports it as one line "morvask: PATH: message".
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace morvask {

class PackFailure : public std::runtime_error {
public:
    PackFailure(std::string path, const std::string& message)
        : std::runtime_error(message), path_(std::move(path)) {}

    // The path as the user gave it or as it lies below the source folder, in bytes.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace morvask

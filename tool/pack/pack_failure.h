// PackFailure: why packing (or a change in place) stopped, as a code of the message
// table with its arguments, and the file or folder it is about. The packer reports it as
// one line "morvask: PATH: message".
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_access.h"
#include "report/messages.h"

namespace morvask {

class PackFailure : public std::runtime_error {
public:
    PackFailure(std::string path, Message message, std::initializer_list<std::string_view> arguments = {})
        : std::runtime_error("packing failed"),
          path_(std::move(path)),
          message_(message),
          arguments_(arguments.begin(), arguments.end()) {}

    // The path as the user gave it or as it lies below the source folder, in bytes.
    const std::string& path() const { return path_; }
    Message message() const { return message_; }
    // The message's words, with its arguments in place.
    std::string text() const { return message_with(message_, arguments_); }

private:
    std::string path_;
    Message message_;
    std::vector<std::string> arguments_;
};

// The failure of a run that could not open the archive at `path` to change or replace it,
// nor to read it where a change left unfinished had to be put back first.
PackFailure archive_access_failure(const std::string& path, vfs::AccessFailure failure);

}  // namespace morvask

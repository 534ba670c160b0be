// escape_controls: how a name is shown in a message or a listing, whoever prints it (the
// extractor's modes and reports, the packer).
#pragma once

#include <string>
#include <string_view>

namespace morvask {

// `text` with control bytes and 0x7F escaped C-style ("\\n", "\\033"), and with each
// backslash doubled if `with_backslashes`: a name that is shown cannot move the cursor or
// send a terminal a command.
std::string escape_controls(std::string_view text, bool with_backslashes);

}  // namespace morvask

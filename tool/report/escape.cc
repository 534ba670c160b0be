/*
 * Builds a printable copy of a name by escaping each control byte and 0x7F, using C's named escape
 * where there is one and three octal digits otherwise. Bytes from 0x80 up pass unchanged.
 */
#include "report/escape.h"

#include <cstdio>

namespace morvask {

std::string escape_controls(std::string_view text, bool with_backslashes) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\': out += with_backslashes ? "\\\\" : "\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F) {
                    char octal[5];
                    // Five bytes hold the backslash, three digits and the NUL; the largest byte
                    // escaped here, 0x7F, becomes "\177".
                    std::snprintf(octal, sizeof octal, "\\%03o", byte);
                    out += octal;
                } else {
                    out += c;
                }
            }
        }
    }
    return out;
}

}  // namespace morvask

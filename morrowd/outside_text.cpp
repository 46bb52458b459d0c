/*
 * Cuts the text to `cap` bytes and then escapes it byte by byte, so the result can reach four
 * times `cap`, plus the three dots.
 */
#include "morrowd/outside_text.h"

#include <cstdio>

namespace morrow {

std::string outside_text(std::string_view text, std::size_t cap)
{
    bool cut = text.size() > cap;
    if (cut)
        text = text.substr(0, cap);
    std::string shown;
    shown.reserve(text.size() + 3);
    for (char c : text) {
        // Without the cast, a byte from 0x80 up could be negative and print as eight hex digits.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': shown += "\\n"; continue;
        case '\t': shown += "\\t"; continue;
        case '\r': shown += "\\r"; continue;
        case '\\': shown += "\\\\"; continue;
        default: break;
        }
        if (byte < 0x20 || byte >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    if (cut)
        shown += "...";
    return shown;
}

}  // namespace morrow

// Mac OS Roman, the 8-bit encoding that registered names arrive in.
#pragma once

#include <string>
#include <string_view>

namespace morrow {

// Every byte value has a character, so decoding never fails. The upper
// half follows Apple's current table (0xDB is the euro sign, 0xF0 the
// Apple logo in the private use area).
std::string mac_roman_to_utf8(std::string_view bytes);

}  // namespace morrow

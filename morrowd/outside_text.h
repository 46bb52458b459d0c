// Text that comes from other programs (a lock holder's name and reason, a
// terminal's name, logind's error messages) as the service shows it in its
// log, on a dry run or on a terminal: every byte that is not printable
// ASCII escaped, so that it can neither forge a line nor drive a terminal,
// and the whole capped, so that one holder cannot crowd out the line that
// names it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morrow {

// Longer text is cut there and ends with "...".
inline constexpr std::size_t kOutsideTextCap = 120;

// Control characters as \n, \t, \r, \\, other bytes outside printable
// ASCII as \xHH; at most `cap` bytes of the original shown.
std::string outside_text(std::string_view text, std::size_t cap = kOutsideTextCap);

}  // namespace morrow

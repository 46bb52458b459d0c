// Rows of text in aligned columns, as the listing programs print them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morrow {

// The terminal columns UTF-8 text takes: each character's wcwidth where
// the locale reads UTF-8 (a wide character two, a combining one none),
// else one a code point. A byte that is not UTF-8 takes one.
std::size_t display_width(std::string_view text);

// Each row on a line, each cell padded to the widest of its column plus two
// blanks; the last cell of a row is not padded. Rows have the same number
// of cells.
std::string format_table(const std::vector<std::vector<std::string>> &rows);

}  // namespace morrow

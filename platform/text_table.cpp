/*
 * Lays out rows in two passes, the first finding each column's widest cell, the second padding to
 * it. Both measure with display_width, which depends on the thread's current locale, so
 * format_table keeps one locale in force across them.
 */
#include "platform/text_table.h"

#include <langinfo.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

namespace morrow {

namespace {

// Skips continuation bytes (10xxxxxx): the two bytes c3 a9 count as one.
std::size_t code_points(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

std::size_t display_width(std::string_view text)
{
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        return code_points(text);
    std::size_t width = 0;
    mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t character = 0;
        std::size_t length = mbrtowc(&character, text.data() + i, text.size() - i, &state);
        // An invalid sequence (-1) or one cut off by the end (-2) leaves the state unusable, so it
        // is reset and reading resumes one byte on.
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            state = mbstate_t{};
            width++;
            i++;
            continue;
        }
        int columns = wcwidth(character);
        width += columns < 0 ? 1 : static_cast<std::size_t>(columns);
        // A zero character gives length 0, which would otherwise loop forever.
        i += std::max<std::size_t>(length, 1);
    }
    return width;
}

std::string format_table(const std::vector<std::vector<std::string>> &rows)
{
    // The user's character set (LC_ALL, LC_CTYPE, LANG) for this table
    // alone: the programs otherwise read every byte in the C locale.
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    locale_t previous = user ? uselocale(user) : static_cast<locale_t>(nullptr);
    std::vector<std::size_t> widths;
    for (const auto &row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t column = 0; column < row.size(); column++)
            widths[column] = std::max(widths[column], display_width(row[column]));
    }
    std::string out;
    for (const auto &row : rows) {
        // Not size() - 1, which would wrap around for an empty row.
        for (std::size_t column = 0; column + 1 < row.size(); column++)
            out += row[column] + std::string(widths[column] - display_width(row[column]) + 2, ' ');
        if (!row.empty())
            out += row.back();
        out += '\n';
    }
    if (user) {
        // The previous locale goes back first, since one in use must not be freed.
        uselocale(previous);
        freelocale(user);
    }
    return out;
}

}  // namespace morrow

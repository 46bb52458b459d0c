/*
 * Checks how morrow::format_table pads its columns when LC_ALL names the C locale and when it
 * names a UTF-8 one. Each test holds a Locale object while it formats, so the variable is back to
 * its former state before the next test.
 */
#include "platform/text_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

// Sets LC_ALL for one test and puts back what it was.
class Locale {
public:
    explicit Locale(const char *name)
    {
        // Copied at once, since the setenv below may invalidate the pointer getenv returned.
        if (const char *old = getenv("LC_ALL"))
            saved_ = old;
        setenv("LC_ALL", name, 1);
    }
    ~Locale()
    {
        if (saved_)
            setenv("LC_ALL", saved_->c_str(), 1);
        else
            unsetenv("LC_ALL");
    }

private:
    // Empty when LC_ALL was unset, which the destructor restores as unset, not as an empty value.
    std::optional<std::string> saved_;
};

TEST(TextTableTest, ColumnsLineUpByCharactersNotBytes)
{
    const char *const locales[] = {"C", "C.UTF-8"};
    for (const char *name : locales) {
        SCOPED_TRACE(name);
        Locale locale(name);
        EXPECT_EQ(morrow::format_table({{"NAME", "TYPE"}, {"caf\u00e9", "wake"}, {"x", "sleep"}}),
                  "NAME  TYPE\n"
                  "caf\u00e9  wake\n"
                  "x     sleep\n");
    }
}

TEST(TextTableTest, WideAndCombiningCharactersTakeTheirColumnsInAUtf8Locale)
{
    Locale locale("C.UTF-8");
    // Two CJK characters take four columns; "e" and a combining acute one.
    EXPECT_EQ(morrow::format_table({{"\u65e5\u672c", "a"}, {"e\u0301", "b"}, {"abcde", "c"}}),
              "\u65e5\u672c   a\n"
              "e\u0301      b\n"
              "abcde  c\n");
}

TEST(TextTableTest, WithoutAUtf8LocaleEachCodePointIsOneColumn)
{
    Locale locale("C");
    // Two code points against three: one space of padding and two between the columns make three.
    EXPECT_EQ(morrow::format_table({{"\u65e5\u672c", "a"}, {"abc", "b"}}),
              "\u65e5\u672c   a\n"
              "abc  b\n");
}

TEST(TextTableTest, AByteThatIsNotUtf8TakesOneColumn)
{
    for (const char *name : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(name);
        Locale locale(name);
        // The byte 0xff occurs nowhere in valid UTF-8; counted as one column, it makes the first
        // cell four wide, like "abcd".
        EXPECT_EQ(morrow::format_table({{"caf\xff", "a"}, {"abcd", "b"}}), "caf\xff  a\nabcd  b\n");
    }
}

}  // namespace

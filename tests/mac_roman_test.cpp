/*
 * Checks how CFStringCreateWithCString decodes Mac OS Roman, by turning bytes into a string and
 * comparing its UTF-8 form with a separate table. The tests share decode and kOracle: single bytes
 * are tried first, then all of them in one string, then chosen sequences. Byte 0 is left out
 * throughout, because it ends a C string.
 */
#include "platform/string.h"

#include <gtest/gtest.h>

#include <string>

#include "platform_support.h"

namespace {

using String = morrow::test::Owned<morrow::String>;

// Reports a null string as a failure and returns empty text, so the calling loop goes on to its
// next byte.
std::string decode(const std::string &bytes)
{
    String s(CFStringCreateWithCString(kCFAllocatorDefault, bytes.c_str(), kCFStringEncodingMacRoman));
    if (!s)
        ADD_FAILURE() << "no string for " << testing::PrintToString(bytes);
    return s ? s->utf8() : std::string();
}

// Bytes 0x80 to 0xFF as Python's 'mac_roman' codec decodes them (Apple's
// current table), one row of 16 per line; the compiler encodes each as
// UTF-8.
const char *const kOracle[128] = {
    "\u00C4", "\u00C5", "\u00C7", "\u00C9", "\u00D1", "\u00D6", "\u00DC", "\u00E1",
    "\u00E0", "\u00E2", "\u00E4", "\u00E3", "\u00E5", "\u00E7", "\u00E9", "\u00E8",
    "\u00EA", "\u00EB", "\u00ED", "\u00EC", "\u00EE", "\u00EF", "\u00F1", "\u00F3",
    "\u00F2", "\u00F4", "\u00F6", "\u00F5", "\u00FA", "\u00F9", "\u00FB", "\u00FC",
    "\u2020", "\u00B0", "\u00A2", "\u00A3", "\u00A7", "\u2022", "\u00B6", "\u00DF",
    "\u00AE", "\u00A9", "\u2122", "\u00B4", "\u00A8", "\u2260", "\u00C6", "\u00D8",
    "\u221E", "\u00B1", "\u2264", "\u2265", "\u00A5", "\u00B5", "\u2202", "\u2211",
    "\u220F", "\u03C0", "\u222B", "\u00AA", "\u00BA", "\u03A9", "\u00E6", "\u00F8",
    "\u00BF", "\u00A1", "\u00AC", "\u221A", "\u0192", "\u2248", "\u2206", "\u00AB",
    "\u00BB", "\u2026", "\u00A0", "\u00C0", "\u00C3", "\u00D5", "\u0152", "\u0153",
    "\u2013", "\u2014", "\u201C", "\u201D", "\u2018", "\u2019", "\u00F7", "\u25CA",
    "\u00FF", "\u0178", "\u2044", "\u20AC", "\u2039", "\u203A", "\uFB01", "\uFB02",
    "\u2021", "\u00B7", "\u201A", "\u201E", "\u2030", "\u00C2", "\u00CA", "\u00C1",
    "\u00CB", "\u00C8", "\u00CD", "\u00CE", "\u00CF", "\u00CC", "\u00D3", "\u00D4",
    "\uF8FF", "\u00D2", "\u00DA", "\u00DB", "\u00D9", "\u0131", "\u02C6", "\u02DC",
    "\u00AF", "\u02D8", "\u02D9", "\u02DA", "\u00B8", "\u02DD", "\u02DB", "\u02C7",
};

TEST(MacRoman, LowerHalfIsAscii)
{
    for (int byte = 1; byte < 0x80; byte++)
        EXPECT_EQ(decode(std::string(1, static_cast<char>(byte))), std::string(1, static_cast<char>(byte)))
            << "byte " << byte;
}

TEST(MacRoman, UpperHalfMatchesTheOracle)
{
    // The table starts at 0x80, so byte 0x8E is compared with entry 14, U+00E9.
    for (int byte = 0x80; byte <= 0xFF; byte++)
        EXPECT_EQ(decode(std::string(1, static_cast<char>(byte))), kOracle[byte - 0x80])
            << "byte " << std::hex << byte;
}

// Covers what single bytes cannot: characters of one, two and three UTF-8 bytes follow one another
// in a result longer than its input.
TEST(MacRoman, EveryByteInOneString)
{
    std::string bytes, expected;
    for (int byte = 1; byte <= 0xFF; byte++) {
        bytes += static_cast<char>(byte);
        expected += byte < 0x80 ? std::string(1, static_cast<char>(byte)) : kOracle[byte - 0x80];
    }
    EXPECT_EQ(decode(bytes), expected);
}

TEST(MacRoman, BytesThatOtherTablesMapDifferently)
{
    // The expected text is written out rather than taken from kOracle, so these entries also stand
    // if that table is edited.
    struct Case {
        const char *bytes;
        const char *utf8;
    } const cases[] = {
        // UTF-8 "ä" read as Mac OS Roman.
        {"\xC3\xA4", "\u221A\u00A7"},
        // The euro sign replaced the generic currency sign.
        {"\xDB", "\u20AC"},
        // The Apple logo, in the private use area; iconv's MACINTOSH differs.
        {"\xF0", "\uF8FF"},
        {"\xCA", "\u00A0"},
        {"caf\x8E 5\xDB", "caf\u00E9 5\u20AC"},
        {"", ""},
    };
    // The message prints the bytes escaped, since an input such as 0xDB alone is not valid UTF-8.
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.bytes), c.utf8) << testing::PrintToString(std::string(c.bytes));
}

}  // namespace

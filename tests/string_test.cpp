/*
 * Checks string creation and comparison through the CFString calls, with an exact-match table, a
 * sweep over byte pairs, creation limits and constants. Runtime strings come from the create
 * helper, which decodes bytes as Mac Roman, while CFSTR supplies the constants. The tests share no
 * state, so they can run in any order.
 */
#include "platform/string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_support.h"

namespace {

using String = morrow::test::Owned<morrow::String>;

String create(const char *bytes)
{
    return String(CFStringCreateWithCString(kCFAllocatorDefault, bytes, kCFStringEncodingMacRoman));
}

TEST(String, CompareIsEqualExactlyForTheSameCharacters)
{
    struct Case {
        const char *a;
        const char *b;
        bool equal;
    } const cases[] = {
        {"", "", true},
        {"root", "root", true},
        {"root", "Root", false},
        {"ROOT", "root", false},
        {"", "a", false},
        {"a", "a ", false},
        {"ab", "ba", false},
        {"caf\x8E", "caf\x8E", true},
        {"caf\x8E", "cafe", false},
        {"\xDB", "\xF0", false},
    };
    for (const Case &c : cases) {
        // Wrapping in std::string makes the trace print the text alone; a bare char pointer would
        // print its address too.
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(c.a)) << " vs "
                                        << testing::PrintToString(std::string(c.b)));
        String a = create(c.a), b = create(c.b);
        ASSERT_TRUE(a && b);
        // Both directions are checked, so a comparison that stops at the end of its first argument
        // fails on "a" against "a ".
        EXPECT_EQ(CFStringCompare(a.get(), b.get(), 0) == kCFCompareEqualTo, c.equal);
        EXPECT_EQ(CFStringCompare(b.get(), a.get(), 0) == kCFCompareEqualTo, c.equal);
    }
}

// No two byte values decode to the same character, so one-byte strings
// are equal exactly when their bytes are; the order is antisymmetric.
TEST(String, EveryByteIsItsOwnCharacter)
{
    std::vector<String> strings;
    // Starts at 1 because a zero byte would end the C string and give an empty one. Byte b
    // therefore sits at index b - 1, which is why failures print i + 1.
    for (int byte = 1; byte <= 0xFF; byte++) {
        const char bytes[] = {static_cast<char>(byte), 0};
        strings.push_back(create(bytes));
        ASSERT_TRUE(strings.back());
    }
    for (std::size_t i = 0; i < strings.size(); i++)
        for (std::size_t j = 0; j < strings.size(); j++) {
            CFComparisonResult forward = CFStringCompare(strings[i].get(), strings[j].get(), 0);
            CFComparisonResult backward = CFStringCompare(strings[j].get(), strings[i].get(), 0);
            ASSERT_EQ(forward == kCFCompareEqualTo, i == j) << i + 1 << " vs " << j + 1;
            // Holds because the results are -1, 0 and 1: if one order gives -1, the other must
            // give 1.
            ASSERT_EQ(forward, -backward) << i + 1 << " vs " << j + 1;
        }
}

TEST(String, CreationStopsAtTheZeroByteAndRefusesWhatItCannotRead)
{
    String cut = create("ab\0cd");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->utf8(), "ab");
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingMacRoman), nullptr);
    // 0x08000100 is UTF-8's encoding number.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "ab", 0x08000100), nullptr);
}

TEST(String, ConstantsAreBuiltInAndCompareByContent)
{
    // Both calls run the same CFSTR expression, so equal pointers show that it doesn't build a new
    // object each time.
    auto wake = [] { return CFSTR("wake"); };
    CFStringRef first = wake();
    EXPECT_EQ(wake(), first);
    // Releasing a constant does nothing, however often.
    for (int i = 0; i < 3; i++)
        CFRelease(first);
    EXPECT_EQ(first->utf8(), "wake");
    String created = create("wake");
    EXPECT_EQ(CFStringCompare(first, created.get(), 0), kCFCompareEqualTo);
    EXPECT_EQ(CFStringCompare(CFSTR(""), create("").get(), 0), kCFCompareEqualTo);
    EXPECT_NE(CFStringCompare(CFSTR("Wake"), first, 0), kCFCompareEqualTo);
}

}  // namespace

/*
 * Checks the type-to-word and word-to-type functions against one table, in both directions, and
 * then that near misses match nothing.
 */
#include "platform/power_event.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using morrow::EventType;

// The words are what stores hold and programs show: they never change.
TEST(PowerEventTest, EachTypeHasItsOneWord)
{
    const std::pair<EventType, const char *> words[] = {
        {EventType::wake, "wake"},       {EventType::poweron, "poweron"}, {EventType::wakepoweron, "wakepoweron"},
        {EventType::sleep, "sleep"},     {EventType::shutdown, "shutdown"},
    };
    // A type added to the count but not to this table fails here, so the loop below cannot pass
    // over it unnoticed.
    ASSERT_EQ(std::size(words), static_cast<std::size_t>(kPowerEventTypeCount));
    for (const auto &[type, word] : words) {
        SCOPED_TRACE(word);
        EXPECT_STREQ(morrow::type_word(type), word);
        const PowerEventType *found = find_power_event_type(word);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->type, type);
        EXPECT_TRUE(morrow::is_type(word, type));
        // Crosses each word with each type: "wakepoweron" must match neither wake nor poweron,
        // though it contains both words.
        for (const auto &[other, other_word] : words)
            EXPECT_EQ(morrow::is_type(other_word, type), other == type) << other_word;
    }
    for (const char *text : {"Sleep", "sleep ", "", "wakepower", "power-off"}) {
        EXPECT_FALSE(morrow::is_type(text, EventType::sleep)) << text;
        EXPECT_EQ(find_power_event_type(text), nullptr) << text;
    }
}

}  // namespace

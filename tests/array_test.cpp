// Lists of records: each state less one record is a view of the same
// records, checked against a plain vector that has the records removed.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/array.h"
#include "platform/power_event.h"

namespace {

std::string name_at(const morrow::EventList &list, std::size_t index)
{
    auto name = static_cast<CFStringRef>(CFDictionaryGetValue(&list.at(index), kPowerEventScheduledByKey));
    return name ? name->utf8() : "-";
}

// Removals from the front, the back and anywhere between, in every mix,
// leave exactly the records a vector would keep, each found where it is.
TEST(EventList, RemovingRecordsKeepsTheRestInOrderAndFindable)
{
    constexpr int kRecords = 300;
    std::mt19937 random(7);
    for (const char *pattern : {"front", "back", "random", "second", "mixed"}) {
        SCOPED_TRACE(pattern);
        auto list = std::make_shared<morrow::EventList>();
        std::vector<int> model;
        for (int i = 0; i < kRecords; i++) {
            // Pairs of records share a time and differ by key.
            list->add(1000.0 + i / 2, i % 2, "r" + std::to_string(i), "wake");
            model.push_back(i);
        }
        std::shared_ptr<const morrow::EventList> state = list;
        while (!model.empty()) {
            std::size_t index = 0;
            std::string kind = pattern;
            if (kind == "mixed")
                kind = random() % 2 ? "front" : "random";
            if (kind == "back")
                index = model.size() - 1;
            else if (kind == "random")
                index = random() % model.size();
            else if (kind == "second")
                index = model.size() > 1 ? 1 : 0;
            std::shared_ptr<const morrow::EventList> before = state;
            state = state->without(index);
            int removed = model[index];
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));

            ASSERT_EQ(state->size(), model.size());
            ASSERT_EQ(before->size(), model.size() + 1) << "an earlier state changed";
            for (std::size_t i = 0; i < model.size(); i++) {
                ASSERT_EQ(name_at(*state, i), "r" + std::to_string(model[i])) << i;
                ASSERT_EQ(state->position_of(1000.0 + model[i] / 2, model[i] % 2), i);
            }
            EXPECT_FALSE(state->position_of(1000.0 + removed / 2, removed % 2));
            EXPECT_EQ(before->position_of(1000.0 + removed / 2, removed % 2), index);
        }
    }
}

}  // namespace

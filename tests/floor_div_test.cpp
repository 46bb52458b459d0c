/*
 * Checks morrow::floor_div against a table of signed 64-bit divisions whose expected quotients
 * round toward negative infinity, up to both ends of the range.
 */
#include "platform/floor_div.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(FloorDivTest, RoundsDownWhateverTheSigns)
{
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t a, b, quotient;
    };
    // C++ division truncates, so where kMin / 1000000 leaves a remainder the expected floor is one
    // lower.
    const Case cases[] = {
        {7, 2, 3},    {-7, 2, -4},  {7, -2, -4},     {-7, -2, 3},        {6, 2, 3},
        {-6, 2, -3},  {0, 5, 0},    {-1, 86400, -1}, {-86400, 86400, -1}, {-86401, 86400, -2},
        {kMin, 1, kMin}, {kMin, 1000000, kMin / 1000000 - 1}, {kMax, 1000000, kMax / 1000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
        EXPECT_EQ(morrow::floor_div(c.a, c.b), c.quotient);
    }
}

}  // namespace

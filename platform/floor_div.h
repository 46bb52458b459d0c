// Integer division rounded down, as calendar arithmetic needs for instants
// before an epoch (C++ rounds a quotient toward zero).
#pragma once

#include <cstdint>

namespace morrow {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace morrow

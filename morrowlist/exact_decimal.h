// Exact decimal text of a binary floating-point value plus a whole number.
#pragma once

#include <cstdint>
#include <string>

// The decimal that equals value + shift exactly, with no exponent and no
// trailing zeros after the point ("1.25", "-3", "1797...0"). Every finite
// double plus a whole number has a finite decimal expansion. value must be
// finite.
std::string exact_decimal_sum(double value, std::int64_t shift);

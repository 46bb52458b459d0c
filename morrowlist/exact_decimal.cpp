#include "exact_decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Non-negative whole numbers in base 10^9, least significant limb first.
using Big = std::vector<std::uint32_t>;
constexpr std::uint32_t kBase = 1000000000;

Big from_u64(std::uint64_t value)
{
    Big big;
    do {
        big.push_back(static_cast<std::uint32_t>(value % kBase));
        value /= kBase;
    } while (value != 0);
    return big;
}

void multiply(Big &big, std::uint32_t factor, int times)
{
    for (int i = 0; i < times; i++) {
        std::uint64_t carry = 0;
        for (std::uint32_t &limb : big) {
            std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product % kBase);
            carry = product / kBase;
        }
        if (carry != 0)
            big.push_back(static_cast<std::uint32_t>(carry));
    }
}

void trim(Big &big)
{
    while (big.size() > 1 && big.back() == 0)
        big.pop_back();
}

int compare(const Big &a, const Big &b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

Big add(const Big &a, const Big &b)
{
    Big sum;
    std::uint32_t carry = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        std::uint32_t limb = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        carry = limb >= kBase;
        sum.push_back(limb - (carry ? kBase : 0));
    }
    if (carry)
        sum.push_back(carry);
    return sum;
}

// a - b for a >= b.
Big subtract(const Big &a, const Big &b)
{
    Big difference;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
        std::int64_t limb = std::int64_t{a[i]} - borrow - (i < b.size() ? b[i] : 0);
        borrow = limb < 0;
        difference.push_back(static_cast<std::uint32_t>(limb + (borrow ? kBase : 0)));
    }
    trim(difference);
    return difference;
}

std::string digits(const Big &big)
{
    std::string text = std::to_string(big.back());
    char limb[16];
    for (std::size_t i = big.size() - 1; i-- > 0;) {
        std::snprintf(limb, sizeof limb, "%09u", static_cast<unsigned>(big[i]));
        text += limb;
    }
    return text;
}

}  // namespace

std::string exact_decimal_sum(double value, std::int64_t shift)
{
    // A whole value, as most stored instants are, adds up in a machine
    // word when both terms stay below 2^62.
    constexpr double kWordSafe = 0x1p62;
    if (std::trunc(value) == value && std::fabs(value) < kWordSafe && shift > -(std::int64_t{1} << 62) &&
        shift < (std::int64_t{1} << 62))
        return std::to_string(static_cast<std::int64_t>(value) + shift);
    // value = mantissa * 2^exponent with a whole mantissa below 2^53.
    int exponent = 0;
    double fraction = std::frexp(value, &exponent);
    std::int64_t mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    while (mantissa != 0 && mantissa % 2 == 0 && exponent < 0) {
        mantissa /= 2;
        exponent++;
    }
    // Scaled by 2^places, both terms are whole; the sum is then
    // total / 2^places = total * 5^places / 10^places.
    int places = std::max(0, -exponent);
    Big a = from_u64(static_cast<std::uint64_t>(mantissa < 0 ? -mantissa : mantissa));
    multiply(a, 2, exponent + places);
    Big b = from_u64(shift < 0 ? 0 - static_cast<std::uint64_t>(shift) : static_cast<std::uint64_t>(shift));
    multiply(b, 2, places);
    bool a_negative = mantissa < 0, b_negative = shift < 0;
    Big total;
    bool negative;
    if (a_negative == b_negative) {
        total = add(a, b);
        negative = a_negative;
    } else if (compare(a, b) >= 0) {
        total = subtract(a, b);
        negative = a_negative;
    } else {
        total = subtract(b, a);
        negative = b_negative;
    }
    multiply(total, 5, places);
    std::string text = digits(total);
    if (places > 0) {
        if (text.size() <= static_cast<std::size_t>(places))
            text.insert(0, static_cast<std::size_t>(places) + 1 - text.size(), '0');
        text.insert(text.size() - static_cast<std::size_t>(places), ".");
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    if (negative && text != "0")
        text.insert(0, "-");
    return text;
}

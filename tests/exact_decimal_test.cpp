// The exact decimal text of a double plus a whole number, which morrowlist
// writes as the Unix time of an event.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_decimal.h"
#include "platform/date.h"

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// DBL_MAX in full, all 309 digits of it. The last digit is 8, so adding 1 to -DBL_MAX turns just
// that digit into 7, without a borrow.
const std::string kDblMax =
    "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781715404589"
    "5351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586850845513394230458"
    "3236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";

// The double nearest to 10^300, which is not 10^300 itself. Adding 978307200 changes digits within
// the last 13 alone: 5459400540160 becomes 5460378847360.
const std::string k1e300 =
    "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443"
    "8328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689532349707999450811"
    "19038967640880074652742780142494579258788820056842838115669472196386865459400540160";

// The sign belongs to the sum, not to the value: 0.5 - 1 gives -0.5, and a zero sum has no sign
// even from -0.0. The magnitude of kInt64Min, 2^63, doesn't fit a signed 64-bit word. Sums around
// 2^62 cross that same limit: 2^62 + (2^62 - 1) still fits, one more does not.
TEST(ExactDecimalSum, KnownValues)
{
    struct Case {
        double value;
        std::int64_t shift;
        std::string text;
    };
    const Case cases[] = {
        {0.5, 0, "0.5"},
        {0.0, 0, "0"},
        {-0.0, 0, "0"},
        {123.0, 0, "123"},
        {0.1, 0, "0.1000000000000000055511151231257827021181583404541015625"},
        {-0.1, 0, "-0.1000000000000000055511151231257827021181583404541015625"},
        {-0.5, 0, "-0.5"},
        {0.5, -1, "-0.5"},
        {-1.5, 1, "-0.5"},
        {-0.5, 1, "0.5"},
        {1.0, -1, "0"},
        {-0.5, kUnixSecondsAtReference, "978307199.5"},
        {-978307200.25, kUnixSecondsAtReference, "-0.25"},
        {0.0, -kUnixSecondsAtReference, "-978307200"},
        {978307200.75, -kUnixSecondsAtReference, "0.75"},
        // Sums that no double holds: they need more than 53 bits.
        {0.1, kUnixSecondsAtReference, "978307200.1000000000000000055511151231257827021181583404541015625"},
        {-0.1, kUnixSecondsAtReference, "978307199.8999999999999999944488848768742172978818416595458984375"},
        {std::ldexp(1.0, -30), kUnixSecondsAtReference, "978307200.000000000931322574615478515625"},
        {819127820.1953852176666259765625, kUnixSecondsAtReference, "1797435020.1953852176666259765625"},
        {9007199254740992.0, 1, "9007199254740993"},
        {1e22, 0, "10000000000000000000000"},
        {1e300, 0, k1e300},
        {1e300, kUnixSecondsAtReference, k1e300.substr(0, k1e300.size() - 13) + "5460378847360"},
        {-1e300, 0, "-" + k1e300},
        {DBL_MAX, 0, kDblMax},
        {-DBL_MAX, 1, "-" + kDblMax.substr(0, kDblMax.size() - 1) + "7"},
        {0.0, kInt64Min, "-9223372036854775808"},
        {-0.5, kInt64Min, "-9223372036854775808.5"},
        {0.5, kInt64Max, "9223372036854775807.5"},
        {9223372036854775808.0, kInt64Min, "0"},
        {-9223372036854775808.0, kInt64Max, "-1"},
        // Whole values either side of where the sum stops fitting a word.
        {4611686018427387392.0, 4611686018427387903, "9223372036854775295"},
        {-4611686018427387392.0, -4611686018427387903, "-9223372036854775295"},
        {4611686018427387904.0, 4611686018427387903, "9223372036854775807"},
        {4611686018427387904.0, 4611686018427387904, "9223372036854775808"},
        {-4611686018427387904.0, -4611686018427387905, "-9223372036854775809"},
        {-0.0, 5, "5"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exact_decimal_sum(c.value, c.shift), c.text) << c.value << " + " << c.shift;
}

TEST(ExactDecimalSum, SmallestValues)
{
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::string text = exact_decimal_sum(tiny, 0);
    // 2^-1074 has 1074 digits after the point, the first 323 of them zero.
    ASSERT_EQ(text.size(), 2u + 1074u);
    EXPECT_EQ(text.substr(0, 2 + 323), "0." + std::string(323, '0'));
    EXPECT_EQ(text.substr(2 + 323, 20), "49406564584124654417");
    EXPECT_EQ(text.substr(text.size() - 17), "18265533447265625");
    EXPECT_EQ(exact_decimal_sum(-tiny, 0), "-" + text);
    EXPECT_EQ(exact_decimal_sum(tiny, 1), "1" + text.substr(1));
    // 1 - 0.d...d: every digit's nine's complement, the last one's ten's.
    std::string complement = "0.";
    // Starts past the "0." and stops before the last digit. In small, 1 - 0.25 gives 9 - 2 = 7 and
    // 10 - 5 = 5, so 0.75. The last digit must not be 0, or its ten's complement would take two
    // digits.
    for (std::size_t i = 2; i + 1 < text.size(); i++)
        complement += static_cast<char>('9' - (text[i] - '0'));
    complement += static_cast<char>('0' + 10 - (text.back() - '0'));
    EXPECT_EQ(exact_decimal_sum(-tiny, 1), complement);
}

// glibc's printf writes the exact binary value for any precision; its text
// with the trailing zeros dropped is the reference.
std::string printed(const char *format, auto value)
{
    // Room for the longest text asked for: a sign, 309 digits, the point and 1074 decimals make
    // 1385 characters. The string below takes length bytes from the buffer, so a longer format
    // needs a bigger one.
    std::vector<char> buffer(2048);
    int length = std::snprintf(buffer.data(), buffer.size(), format, value);
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    // Without a point the zeros are part of the number, as in 100. With one, 0.500 becomes 0.5,
    // while 5.000 is cut to "5." and then loses the point too.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    // printf keeps the sign of a negative zero; exact_decimal_sum doesn't.
    return text == "-0" ? "0" : text;
}

TEST(ExactDecimalSum, AgreesWithPrintfOnRandomDoubles)
{
    std::mt19937_64 random(20300701);
    for (int i = 0; i < 2000; i++) {
        // Random bits rather than random numbers spread the values over the whole range of
        // exponents and both signs. About one in 2048 is an infinity or a NaN, which has no
        // decimal text and is skipped.
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        // No finite double has a bit below 2^-1074, so 1074 decimals lose nothing. The bits in the
        // message name the failing value exactly.
        ASSERT_EQ(exact_decimal_sum(value, 0), printed("%.1074f", value)) << bits;
    }
}

// Values with at most 10 fractional bits and shifts below 2^40 sum to at
// most 63 significant bits, which a long double holds exactly.
TEST(ExactDecimalSum, AgreesWithLongDoubleSums)
{
    std::mt19937_64 random(978307200);
    std::uniform_int_distribution<std::int64_t> mantissa(-(std::int64_t{1} << 52), std::int64_t{1} << 52);
    std::uniform_int_distribution<int> fraction_bits(0, 10);
    // Magnitudes of every size, so that many sums change sign.
    std::uniform_int_distribution<int> dropped_bits(0, 52);
    std::uniform_int_distribution<std::int64_t> shift(-(std::int64_t{1} << 40), std::int64_t{1} << 40);
    for (int i = 0; i < 5000; i++) {
        // The division truncates to a whole number of at most 53 bits, which a double holds
        // exactly, and ldexp then moves the binary point without rounding. No error enters before
        // the sum.
        double whole = static_cast<double>(mantissa(random) / (std::int64_t{1} << dropped_bits(random)));
        double value = std::ldexp(whole, -fraction_bits(random));
        // Every other round uses the shift that turns seconds since 2001 into Unix time.
        std::int64_t by = i % 2 ? kUnixSecondsAtReference : shift(random);
        long double sum = static_cast<long double>(value) + static_cast<long double>(by);
        std::string text = exact_decimal_sum(value, by);
        // Ten decimals suffice for 10 fractional bits: 2^-10 is 0.0009765625. Reading the text
        // back is a second check, one that doesn't depend on printf.
        ASSERT_EQ(text, printed("%.10Lf", sum)) << value << " + " << by;
        ASSERT_EQ(std::strtold(text.c_str(), nullptr), sum) << text;
    }
}

}  // namespace

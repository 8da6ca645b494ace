// Engineering-format text of measured values.
#include "uEngStr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Checks three number-to-text functions against tables of exact strings. Two write a value with an
// SI prefix and differ in whether rounding can change that prefix; the third writes plain
// decimals. The cases sit close to the limits where a digit count or prefix changes.
TEST(FloatToEngStr, PrefixesAndThreeDigits)
{
    const struct
    {
        long double Value;
        const char* Text;
    } cases[] = {
        {1234.5L, "1.23 k"},
        {2500000, "2.5 M"},
        {1000, "1E3 "},
        {22, "22 "},
        {0.0012L, "1.2 m"},
        {4.7e-7L, "470 n"},
        {0.000998752L, "999 \u00B5"},
        {1e-12L, "1 p"},
        {0, "0 p"},
        {-0.5L, "-500 m"},
        {999.6L, "1E3 "},
        {1000000, "1E3 k"},
        {1000001, "1 M"},
        {3.42e7L, "34.2 M"},
        {1e-5L, "10 \u00B5"},
        {0.001L, "1 m"},
        {0.00022L, "220 \u00B5"},
        {1e-9L, "1 n"},
        {1.5e-15L, "0.0015 p"},
        {1e-17L, "1E-5 p"},
        {-2200, "-2.2 k"},
        {1, "1 "},
        {0.9999L, "1E3 m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatToEngStr(c.Value), c.Text) << double(c.Value);
}

// Rounding comes first here: 999.96 becomes 1000.0 at four digits and so moves on to "1.000 k",
// while 999.94 stays "999.9 ". FloatToEngStr keeps the smaller prefix and writes 999.6 as "1E3 ".
// Trailing zeros stay, and a negative zero loses its sign.
TEST(FormatEngineering, FourDigitsWithThePrefixChosenAfterRounding)
{
    const struct
    {
        long double Value;
        const char* Text;
    } cases[] = {
        {0.001L, "1.000 m"},
        {1e-5L, "10.00 \u00B5"},
        {470, "470.0 "},
        {1, "1.000 "},
        // Values that round up across a prefix take the next one.
        {0.00099996L, "1.000 m"},
        {999.96L, "1.000 k"},
        {999.94L, "999.9 "},
        {0.99996L, "1.000 "},
        {9999.6L, "10.00 k"},
        {999999.7L, "1.000 M"},
        // Negative values, rounding half to even, large and small ends.
        {-9.11L, "-9.110 "},
        {-0.0000231L, "-23.10 \u00B5"},
        {1234.5L, "1.234 k"},
        {1.5e13L, "15.00 T"},
        {2.2e-13L, "220.0 f"},
        {0, "0.000 "},
        {-0.0L, "0.000 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatEngineering(c.Value), c.Text) << double(c.Value);
    // The digit count is the total of significant digits: 9985 at two digits rounds to 10
    // thousand, so no decimals are left.
    EXPECT_EQ(FormatEngineering(1e-5L, 3), "10.0 \u00B5");
    EXPECT_EQ(FormatEngineering(9985, 2), "10 k");
    EXPECT_EQ(FormatEngineering(std::numeric_limits<double>::infinity()), "?");
    EXPECT_EQ(FormatEngineering(std::nan("")), "?");
}

// Digits beyond the requested count become zeros before the decimal point (12345 gives 12300) and
// are dropped after it, as are trailing zeros.
TEST(FormatPlain, NeverAnExponent)
{
    const struct
    {
        long double Value;
        int Digits;
        const char* Text;
    } cases[] = {
        {0.02311L, 3, "0.0231"},
        {6.5449L, 3, "6.54"},
        {12345, 3, "12300"},
        {0.000123456L, 3, "0.000123"},
        {-0.627L, 3, "-0.627"},
        {1, 3, "1"},
        {0, 3, "0"},
        {0.99996L, 3, "1"},
        {73.0149L, 4, "73.01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatPlain(c.Value, c.Digits), c.Text) << double(c.Value);
    EXPECT_EQ(FormatPlain(std::numeric_limits<double>::quiet_NaN()), "?");
}

} // namespace

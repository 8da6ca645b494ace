// Engineering-format text of measured values.
#include "uEngStr.h"

#include <gtest/gtest.h>

namespace {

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

} // namespace

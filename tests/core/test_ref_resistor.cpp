// The reference resistor's value type: the texts it reads and the values it
// refuses.
#include "uRefResistor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Each text is parsed, then the text written from the result is parsed again, so what Text() gives
// must itself be within the accepted forms.
TEST(RefResistor, ReadsResistorTexts)
{
    const struct
    {
        const char* Text;
        // A unit letter between digits also marks the decimal point: "4k7" is 4.7 * 1000 = 4700
        // and "3m3" is 3.3 / 1000 = 0.0033. Case matters for m: "1M" is 1e6, while "22m" is 0.022.
        long double Ohms;
    } cases[] = {
        {"10", 10},           {"4k7", 4700},        {"4.7k", 4700},   {"2.2 k", 2200},
        {"1M", 1e6L},         {"2M2", 2.2e6L},      {"4R7", 4.7L},    {"0.47", 0.47L},
        {".5", 0.5L},         {"470 Ohm", 470},     {"470ohm", 470},  {"1k\xCE\xA9", 1000},
        {"1 kOhm", 1000},     {"4k7 Ohm", 4700},    {"100R", 100},    {"1e3", 1000},
        {"1.5E-2", 0.015L},   {"22m", 0.022L},      {"3m3", 0.0033L}, {"1u", 1e-6L},
        {"1\xC2\xB5", 1e-6L}, {"10n", 1e-8L},       {"1p", 1e-12L},   {"  100  ", 100},
        {"+22", 22},          {"1000000000", 1e9L}, {"1e9", 1e9L},    {"1000M", 1e9L},
    };
    for (const auto& c : cases) {
        TRefResistor R;
        std::string Error;
        // A failed parse ends the test here, as the comparisons below need a parsed value.
        ASSERT_TRUE(TRefResistor::Parse(c.Text, R, Error)) << c.Text << ": " << Error;
        // The ratio makes the tolerance relative, so one bound serves values from 1e-12 to 1e9; an
        // absolute 1e-15 would be far too strict for the large ones.
        EXPECT_NEAR(static_cast<double>(R.Ohms() / c.Ohms), 1.0, 1e-15) << c.Text;
        // The text it writes reads back to the same value.
        TRefResistor Back;
        ASSERT_TRUE(TRefResistor::Parse(R.Text(), Back, Error)) << R.Text() << ": " << Error;
        EXPECT_NEAR(static_cast<double>(Back.Ohms() / R.Ohms()), 1.0, 1e-15) << R.Text();
    }
}

TEST(RefResistor, RefusesEachBadValueWithItsLine)
{
    const struct
    {
        // Exponents beyond the range of long double are still sorted by size: "1e-99999" counts as
        // zero and "1e99999" as too large, but the seven-digit exponent of "1e1234567" is refused
        // as malformed.
        const char* Text;
        const char* Line;
    } cases[] = {
        {"0", "\"0\" is not above 0 ohms"},
        {"0k", "\"0k\" is not above 0 ohms"},
        {"0.000", "\"0.000\" is not above 0 ohms"},
        {"1e-99999", "\"1e-99999\" is not above 0 ohms"},
        {"-10", "\"-10\" is negative: the reference resistor is above 0 ohms"},
        {"-4k7", "\"-4k7\" is negative: the reference resistor is above 0 ohms"},
        {"1000000001", "\"1000000001\" is above 1 GOhm, the largest reference resistor"},
        {"1e10", "\"1e10\" is above 1 GOhm, the largest reference resistor"},
        {"1e99999", "\"1e99999\" is above 1 GOhm, the largest reference resistor"},
        {"2000M", "\"2000M\" is above 1 GOhm, the largest reference resistor"},
        {"", "\"\" is not a resistance"},
        {"   ", "\"   \" is not a resistance"},
        {"abc", "\"abc\" is not a resistance"},
        {"nan", "\"nan\" is not a resistance"},
        {"inf", "\"inf\" is not a resistance"},
        {"10 x", "\"10 x\" is not a resistance"},
        {"1G", "\"1G\" is not a resistance"},
        {"4.7k7", "\"4.7k7\" is not a resistance"},
        {"1e3k5", "\"1e3k5\" is not a resistance"},
        {"4k 7", "\"4k 7\" is not a resistance"},
        {"10,5", "\"10,5\" is not a resistance"},
        {"1e", "\"1e\" is not a resistance"},
        {"1e1234567", "\"1e1234567\" is not a resistance"},
        {"1kk", "\"1kk\" is not a resistance"},
        {"1 Ohm Ohm", "\"1 Ohm Ohm\" is not a resistance"},
        {"1H", "\"1H\" is not a resistance"},
        {".", "\".\" is not a resistance"},
        {"--1", "\"--1\" is not a resistance"},
    };
    for (const auto& c : cases) {
        TRefResistor R;
        std::string Error;
        // A known value goes in first, so that a refused text which still wrote to R would show
        // below.
        ASSERT_TRUE(TRefResistor::Parse("33", R, Error));
        EXPECT_FALSE(TRefResistor::Parse(c.Text, R, Error)) << c.Text;
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and the message may go on after it.
        EXPECT_EQ(Error.rfind(c.Line, 0), 0u) << c.Text << " gave: " << Error;
        EXPECT_EQ(R.Ohms(), 33) << c.Text << " changed the value";
    }
}

TEST(RefResistor, NumbersFromFilesGoThroughTheSameCheck)
{
    const struct
    {
        // The limit of 1e9 is itself accepted. Infinity is refused as too large, whereas NaN,
        // which has no order, is refused as no resistance.
        long double Ohms;
        bool Good;
        const char* Line;
    } cases[] = {
        {10, true, ""},
        {1e9L, true, ""},
        {1e-3L, true, ""},
        {0, false, "0 is not above 0 ohms"},
        {-1, false, "-1 is negative"},
        {2e9L, false, "2000000000 is above 1 GOhm"},
        {std::numeric_limits<long double>::infinity(), false, "INF is above 1 GOhm"},
        {std::numeric_limits<long double>::quiet_NaN(), false, "NAN is not a resistance"},
    };
    for (const auto& c : cases) {
        TRefResistor R;
        std::string Error;
        EXPECT_EQ(TRefResistor::FromOhms(c.Ohms, R, Error), c.Good) << c.Line;
        // An accepted number must come back exactly, with no tolerance, since no text is parsed on
        // the way.
        if (c.Good)
            EXPECT_EQ(R.Ohms(), c.Ohms);
        else
            EXPECT_EQ(Error.rfind(c.Line, 0), 0u) << Error;
    }
}

} // namespace

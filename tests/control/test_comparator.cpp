// The comparator: nominal values as users write them, and the verdict and
// bin of readings inside, outside and across the limits and on every bin edge.
#include "uComparator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using LD = long double;

// Follows a reading through the comparator: text becomes a value and a unit, a TNominal and a
// reading go into Compare, and its TComparison feeds a TPartTally. The table of compare cases is
// written around a nominal of 100, so the distance of a reading from 100 is its deviation in
// percent; the parameterized test then scales nominal, reading and uncertainty together.
TEST(Nominal, ParsesValuesAsUsersWriteThem)
{
    struct Case
    {
        const char* Text;
        LD Value;
        // Any where the text names no unit, as in 4k7; the R of 4R7 already says ohms.
        TNominalUnit Unit;
    };
    const Case Cases[] = {
        {"100nF", 100e-9L, TNominalUnit::Farad},  {"4k7", 4700, TNominalUnit::Any},
        {"4.7k", 4700, TNominalUnit::Any},        {"470R", 470, TNominalUnit::Ohm},
        {"4R7", 4.7L, TNominalUnit::Ohm},         {"10 mH", 10e-3L, TNominalUnit::Henry},
        {"2u2F", 2.2e-6L, TNominalUnit::Farad},   {"10\u00B5F", 10e-6L, TNominalUnit::Farad},
        {"1M", 1e6L, TNominalUnit::Any},          {"220 Ohm", 220, TNominalUnit::Ohm},
        {"1.5 k\u03A9", 1500, TNominalUnit::Ohm}, {" 33pF ", 33e-12L, TNominalUnit::Farad},
    };
    for (const Case& c : Cases) {
        LD v = 0;
        TNominalUnit u = TNominalUnit::Any;
        std::string Error;
        ASSERT_TRUE(ParseNominalValue(c.Text, v, u, Error)) << c.Text << ": " << Error;
        // The quotient makes the tolerance relative, so 33 pF and 1M are held to the same number
        // of digits.
        EXPECT_NEAR(double(v / c.Value), 1.0, 1e-15) << c.Text;
        EXPECT_EQ(u, c.Unit) << c.Text;
    }
    // Among the refused forms are a second multiplier (4k7k), a decimal point together with an
    // infix multiplier (1.5k7), and an exponent.
    for (const char* Bad : {"", "F", "abc", "0", "-5k", "1x", "4k7k", "1.5k7", "1e-6F", "inf"}) {
        LD v = 7;
        TNominalUnit u = TNominalUnit::Henry;
        std::string Error;
        EXPECT_FALSE(ParseNominalValue(Bad, v, u, Error)) << Bad;
        EXPECT_FALSE(Error.empty()) << Bad;
        EXPECT_EQ(v, 7) << Bad; // untouched
    }
}

TEST(Nominal, Tolerance)
{
    for (const auto& [Text, Pct] :
         {std::pair<const char*, LD>{"5", 5}, {"5%", 5}, {"0.1 %", 0.1L}, {"100", 100}}) {
        LD p = 0;
        std::string Error;
        ASSERT_TRUE(ParseTolerance(Text, p, Error)) << Text;
        EXPECT_NEAR(double(p), double(Pct), 1e-12) << Text;
    }
    // Zero and 101 are refused while 100 is accepted above, so the upper end belongs to the range
    // and the lower does not.
    for (const char* Bad : {"", "0", "-1", "101", "5%%", "five"}) {
        LD p = 3;
        std::string Error;
        EXPECT_FALSE(ParseTolerance(Bad, p, Error)) << Bad;
        EXPECT_EQ(p, 3) << Bad;
    }
}

struct TCompareCase
{
    const char* Name;
    LD Reading;     // nominal 100 (of the nominal's unit)
    LD Uncertainty; // absolute
    LD TolerancePct;
    TVerdict Verdict;
    // Outer edge of the bin in percent; 0 when the reading lies beyond the last one, 20 %.
    int BinPct;
};

// A verdict looks at the whole interval: 105.2 with 0.4 reaches down to 104.8, so it straddles 105
// although the reading itself is outside, while 104 with 1 ends exactly on 105 and passes. The bin
// follows the reading alone. The edge rows use a tolerance of 50 % so that the verdict stays Pass
// while the bin changes.
const TCompareCase CompareCases[] = {
    {"InsideNoUncertainty", 100.3L, 0, 5, TVerdict::Pass, 1},
    {"InsideWithUncertainty", 96, 0.5L, 5, TVerdict::Pass, 5},
    {"OutsideHigh", 107, 0.5L, 5, TVerdict::Fail, 10},
    {"OutsideLow", 93, 0, 5, TVerdict::Fail, 10},
    {"StraddlesUpperLimit", 104.9L, 0.3L, 5, TVerdict::Straddles, 5},
    {"StraddlesLowerLimit", 95.2L, 0.4L, 5, TVerdict::Straddles, 5},
    {"OutsideButIntervalReachesIn", 105.2L, 0.4L, 5, TVerdict::Straddles, 10},
    {"OnTheLimitExactly", 105, 0, 5, TVerdict::Pass, 5},
    {"IntervalEndsOnTheLimit", 104, 1, 5, TVerdict::Pass, 5},
    {"BeyondTheLastBin", 125, 0, 50, TVerdict::Pass, 0},
    // Every bin edge counts as inside its bin; just beyond it, the next.
    {"Edge1", 101, 0, 50, TVerdict::Pass, 1},
    {"Beyond1", 101.001L, 0, 50, TVerdict::Pass, 2},
    {"Edge2", 98, 0, 50, TVerdict::Pass, 2},
    {"Beyond2", 97.999L, 0, 50, TVerdict::Pass, 5},
    {"Edge5", 105, 0, 50, TVerdict::Pass, 5},
    {"Beyond5", 105.001L, 0, 50, TVerdict::Pass, 10},
    {"Edge10", 90, 0, 50, TVerdict::Pass, 10},
    {"Beyond10", 89.999L, 0, 50, TVerdict::Pass, 20},
    {"Edge20", 120, 0, 50, TVerdict::Pass, 20},
    {"Beyond20", 120.001L, 0, 50, TVerdict::Pass, 0},
};

class CompareCase : public ::testing::TestWithParam<TCompareCase>
{
};

TEST_P(CompareCase, VerdictAndBin)
{
    const TCompareCase& c = GetParam();
    // The same in ohms and in farads of nanofarad size: the rounding of a
    // small value does not move an edge.
    for (const LD Scale : {1.0L, 1e-9L}) {
        // A nominal of unit Any accepts the farad reading, so units do not stop the comparison
        // here.
        const TNominal N{100 * Scale, TNominalUnit::Any, c.TolerancePct};
        const TComparison C =
            Compare(N, true, c.Reading * Scale, TNominalUnit::Farad, c.Uncertainty * Scale);
        EXPECT_EQ(C.Verdict, c.Verdict) << Scale << " " << C.Text;
        EXPECT_EQ(C.BinPct, c.BinPct) << Scale << " " << C.Text;
        EXPECT_NEAR(double(C.DeviationPct), double(c.Reading - 100), 1e-9);
    }
}

// The names become part of the gtest names, so they must be distinct and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, CompareCase, ::testing::ValuesIn(CompareCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Compare, TextsAndNoComparison)
{
    const TNominal N{100e-9L, TNominalUnit::Farad, 5};
    EXPECT_EQ(Compare(N, true, 100.21e-9L, TNominalUnit::Farad, 0).Text,
              "PASS   +0.21 %   bin \u00B11 %");
    // 92.7 against 100 is -7.30 %, past the 5 % edge and within the 10 % one; with 0.1 % of
    // uncertainty the interval stays outside the limit.
    EXPECT_EQ(Compare(N, true, 92.7e-9L, TNominalUnit::Farad, 0.1e-9L).Text,
              "FAIL   -7.30 %   bin \u00B110 %");
    // 4.98 % with 0.05 % spans 4.93 to 5.03 % and crosses the limit; the text then gives the
    // uncertainty in place of a bin.
    EXPECT_EQ(Compare(N, true, 104.98e-9L, TNominalUnit::Farad, 0.05e-9L).Text,
              "AT LIMIT   +4.98 % \u00B1 0.05 %: the reading straddles the 5 % limit");
    // A reading of another kind, or none, is not compared.
    const TComparison L = Compare(N, true, 1e-3L, TNominalUnit::Henry, 0);
    EXPECT_EQ(L.Verdict, TVerdict::None);
    EXPECT_EQ(L.Text, "no comparison: the nominal value is in F, the reading in H");
    // The second argument says whether there is a reading at all; false gives no verdict even with
    // matching units, and so does a NaN passed as present.
    EXPECT_EQ(Compare(N, false, 0, TNominalUnit::Farad, 0).Verdict, TVerdict::None);
    EXPECT_EQ(Compare(N, true, NAN, TNominalUnit::Farad, 0).Verdict, TVerdict::None);
    EXPECT_EQ(NominalText(N), "100.0 nF \u00B15 %");
    EXPECT_EQ(NominalText(TNominal{4700, TNominalUnit::Ohm, 1}), "4.700 k\u03A9 \u00B11 %");
}

TEST(PartTally, CountsAndSpread)
{
    const TNominal N{100, TNominalUnit::Any, 5};
    TPartTally T;
    // Without parts there is no mean to divide by, so the spread is 0.
    EXPECT_EQ(T.SpreadPct(), 0);
    // 99 and 101 pass and 110 fails; 104.9 is given an uncertainty of 0.5, reaches 105.4 and so
    // straddles.
    for (const LD v : {99.0L, 101.0L, 110.0L, 104.9L})
        T.Add(Compare(N, true, v, TNominalUnit::Ohm, v == 104.9L ? 0.5L : 0), v);
    T.Add(Compare(N, false, 0, TNominalUnit::Ohm, 0), 0); // not counted
    EXPECT_EQ(T.Count(), 4u);
    EXPECT_EQ(T.Passed(), 2u);
    EXPECT_EQ(T.Failed(), 1u);
    EXPECT_EQ(T.Straddled(), 1u);
    EXPECT_EQ(T.Lowest(), 99);
    EXPECT_EQ(T.Highest(), 110);
    // The spread is highest minus lowest over the mean: 414.9 / 4 = 103.725, and 11 / 103.725 is
    // 10.60 %.
    EXPECT_NEAR(double(T.SpreadPct()), 11 / 103.725 * 100, 1e-9);
    EXPECT_EQ(T.Text(), "4 parts: 2 pass, 1 fail, 1 at the limit; spread 10.60 %");
    T.Reset();
    EXPECT_EQ(T.Count(), 0u);
}

} // namespace

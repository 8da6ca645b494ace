// The impedance estimate on exact synthetic blocks of one signal period.
#include "uEstimate.h"
#include "uFour1.h"

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace {

using LD = long double;
using CLD = std::complex<LD>;

// Feeds synthetic two-channel blocks to the impedance estimate and compares its display with
// impedances known in closed form. Channel 0 carries ten cosines, channel 1 the same cosines after
// a voltage divider of the component and the resistor R, so the right answer can be computed for
// each frequency. A hand-driven clock decides when accumulated blocks turn into a display, which
// lets the tests separate what one block adds from what is shown. Later tests cover timing,
// refused blocks, series values, noise and peaks.
constexpr std::uint32_t Rate = 44100;
constexpr std::uint32_t L = 2048;
constexpr LD R = 10;

// The tones sit on FFT bins 1, 2, 4 up to 512, each with a whole number of periods in the block.
// At 44100 frames per second and 2048 frames, k = 0 gives 21.53 Hz and k = 9 gives 11025 Hz, both
// times 2 pi.
LD Omega(int k)
{
    return TwoPi * Rate * LD(1u << k) / L;
}

// Zx as a function of the angular frequency.
using TZx = std::function<CLD(LD)>;

// One block: G = sum_k 0.4 cos(2 pi 2^k n / L); V the same sines times
// R / (Zx + R). Components whose bit is set in VSilentMask are left out of
// V, components below FirstComponent out of both.
TDataMatrix MakeBlock(const TZx& Zx, bool Swapped = false, unsigned VSilentMask = 0, LD VScale = 1,
                      int FirstComponent = 0)
{
    TDataMatrix m(2, TDataVector(L, 0));
    for (int k = FirstComponent; k < EstimateFrequencyCount; ++k) {
        // The divider V / G. A shorted component (Zx = 0) gives h = 1 and equal channels. Solving
        // for the component gives Zx = R (1 / h - 1), the value the estimate is expected to
        // recover.
        const CLD h = R / (Zx(Omega(k)) + R);
        const LD mag = std::abs(h), ph = std::arg(h);
        const bool silent = (VSilentMask >> k) & 1u;
        for (std::uint32_t n = 0; n < L; ++n) {
            // The phase is reduced modulo L in integers before it becomes a floating-point angle.
            // The angle thus stays below one turn even for k = 9 and n = 2047, and the tones
            // repeat exactly, on which the exact-zero bins of a later test depend.
            const LD a = TwoPi * LD((std::uint64_t(1) << k) * n % L) / L;
            m[0][n] += 0.4L * std::cos(a);
            if (!silent)
                m[1][n] += VScale * 0.4L * mag * std::cos(a + ph);
        }
    }
    // Swapping comes last, so the two channels hold the same samples as in a plain block, only in
    // the other order.
    if (Swapped)
        std::swap(m[0], m[1]);
    return m;
}

TZx Inductor(LD H)
{
    return [H](LD w) { return CLD(0, w * H); };
}
TZx Capacitor(LD F)
{
    return [F](LD w) { return CLD(0, -1 / (w * F)); };
}
TZx Series(LD Ohm, TZx Other)
{
    return [Ohm, Other](LD w) { return CLD(Ohm, 0) + Other(w); };
}

// A clock that moves only when a test changes Now. The returned function holds a pointer to this
// object, so the object must stay in place and outlive the estimate that uses it.
struct ManualClock
{
    std::int64_t Now = 5000000;
    TImpedanceEstimate::TClock Fn()
    {
        return [this] { return Now; };
    }
};

// Clock must be declared before Est, because the initializer of Est calls Clock.Fn() and members
// are built in declaration order. Displays counts the callbacks, so a test can tell a block that
// was only accumulated from one that was shown.
struct EstimateFixture : ::testing::Test
{
    ManualClock Clock;
    TImpedanceEstimate Est{Clock.Fn()};
    std::vector<std::string> Log;
    int Displays = 0;
    void SetUp() override
    {
        Est.SetSampleRate(Rate);
        Est.SetRefResistance(R);
        Est.OnDisplay = [this](const TImpedanceDisplay&) { ++Displays; };
        Est.OnLog = [this](const std::string& t, bool) { Log.push_back(t); };
    }
    // The block is taken by value because EstimateImpedance receives a non-const reference; the
    // caller's block stays usable for later comparisons.
    void Feed(TDataMatrix m) { EXPECT_EQ(Est.EstimateImpedance(m), 0); }
};

struct ComponentCase
{
    const char* Name;
    TZx Zx;
    TFitKind Fit;
    LD Value;
    const char* Caption;
    // For 1 mH the lowest tone gives 135.30 rad/s times 0.001 H = 0.1353 ohm. These literals check
    // Omega and the component functions independently, which a comparison with the same formulas
    // could not.
    LD ImZx0, ImZx9; // rounded figures for a readable cross-check
};

class EstimateComponents : public EstimateFixture,
                           public ::testing::WithParamInterface<std::tuple<int, bool>>
{
};

// The table is static so that the returned reference stays valid after the call. A new entry is
// run only if the Range in the instantiation below is extended too.
const ComponentCase& CaseAt(int i)
{
    static const ComponentCase cases[] = {
        {"1 mH", Inductor(0.001L), TFitKind::Inductance, 0.001L, "Lx= 1 mH", 0.13530L, 69.272L},
        {"10 uF", Capacitor(1e-5L), TFitKind::Capacitance, 1e-5L, "Cx= 10 \u00B5F", -739.11L,
         -1.4436L},
        {"2 ohm + 220 uH", Series(2, Inductor(0.00022L)), TFitKind::Inductance, 0.00022L,
         "Lx= 220 \u00B5H", 0.029766L, 15.240L},
        {"5 ohm + 2.2 uF", Series(5, Capacitor(2.2e-6L)), TFitKind::Capacitance, 2.2e-6L,
         "Cx= 2.2 \u00B5F", -3359.6L, -6.5617L},
    };
    return cases[i];
}

TEST_P(EstimateComponents, OneBlock_GivesExactImpedanceAndFit)
{
    const auto [index, swap] = GetParam();
    const ComponentCase& c = CaseAt(index);
    Est.SetSwap(swap);
    // The block and the estimate get the same swap flag, so both runs of a component must give
    // identical expectations.
    Feed(MakeBlock(c.Zx, swap));
    ASSERT_EQ(Displays, 1) << "the first block is displayed at once";
    const TImpedanceDisplay& d = Est.GetDisplay();
    EXPECT_EQ(d.BlockCount, 1);
    EXPECT_EQ(d.ValidCount, EstimateFrequencyCount);
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const CLD z = c.Zx(Omega(k));
        EXPECT_TRUE(d.Valid[k]);
        EXPECT_NEAR(double(d.Frequency[k]), 21.533203125 * (1 << k), 1e-9) << k;
        // The tolerance scales with the magnitude of z, not with its real part, which is 0 for a
        // pure coil or capacitor and would leave no room for rounding.
        EXPECT_NEAR(double(d.Zx[k].Re), double(z.real()), 1e-12 * double(std::abs(z)))
            << c.Name << " k " << k;
        EXPECT_NEAR(double(d.Zx[k].Im), double(z.imag()), 1e-12 * double(std::abs(z)))
            << c.Name << " k " << k;
    }
    // The figures are given to five digits, so the relative tolerance is 5e-5 instead of the 1e-12
    // used above.
    EXPECT_NEAR(double(d.Zx[0].Im), double(c.ImZx0), 5e-5 * std::fabs(double(c.ImZx0)));
    EXPECT_NEAR(double(d.Zx[9].Im), double(c.ImZx9), 5e-5 * std::fabs(double(c.ImZx9)));
    EXPECT_EQ(d.Fit, c.Fit);
    const LD fitted = c.Fit == TFitKind::Inductance ? d.Lx : d.Cx;
    EXPECT_NEAR(double(fitted / c.Value), 1, 1e-12) << c.Name;
    EXPECT_EQ(d.Caption, c.Caption);
    EXPECT_EQ(d.FitTitle, c.Fit == TFitKind::Inductance ? "Lx" : "Cx");
    ASSERT_EQ(d.FitPointCount, EstimateFrequencyCount);
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const LD w = Omega(k);
        // The fitted curve is the reactance alone: a series resistance must not shift it, which
        // the cases with 2 and 5 ohm test.
        const LD expect = c.Fit == TFitKind::Inductance ? w * c.Value : -1 / (w * c.Value);
        EXPECT_NEAR(double(d.FitX[k]), double(w / TwoPi), 1e-9);
        EXPECT_NEAR(double(d.FitY[k] / expect), 1, 1e-12) << c.Name << " k " << k;
    }
    // A capacitor's reactance is negative, so reading it as w times Lx yields a negative Lx. The
    // sign tells the two kinds of component apart.
    if (c.Fit == TFitKind::Capacitance) {
        EXPECT_LT(d.Lx, 0) << "a capacitance gives a negative Lx";
    }
}

// Four components times two channel orders give eight tests, named such as Case0_Plain and
// Case0_Swapped.
INSTANTIATE_TEST_SUITE_P(Components, EstimateComponents,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Bool()),
                         [](const auto& param) {
                             return "Case" + std::to_string(std::get<0>(param.param)) +
                                    (std::get<1>(param.param) ? "_Swapped" : "_Plain");
                         });

// Exchanged channels invert the ratio, so the estimate sees -R Zx / (Zx + R) in place of Zx, which
// is no longer a 1 mH coil.
TEST_F(EstimateFixture, SwappedChannelsWithoutSwap_GiveADifferentResult)
{
    Feed(MakeBlock(Inductor(0.001L), true));
    EXPECT_NE(Est.GetDisplay().Caption, "Lx= 1 mH");
}

TEST_F(EstimateFixture, SilentResistorSideBlock_AddsNothing)
{
    Feed(MakeBlock(Series(2, Inductor(0.00022L)))); // displayed alone
    const TImpedanceDisplay alone = Est.GetDisplay();
    Clock.Now += 100;
    // Mask 0x3FF sets ten bits, one for each tone, so the resistor channel is all zeros while the
    // other channel keeps its signal.
    TDataMatrix silent = MakeBlock(Inductor(0.001L), false, 0x3FF);
    Feed(silent);
    EXPECT_EQ(Displays, 1);
    // The zero weights also show that the first display cleared the sums, since its own block had
    // signal.
    for (const TBinAccumulator& a : Est.GetAccumulators())
        EXPECT_EQ(a.Weight, 0);
    Clock.Now += 1000;
    Feed(MakeBlock(Series(2, Inductor(0.00022L))));
    ASSERT_EQ(Displays, 2);
    const TImpedanceDisplay& d = Est.GetDisplay();
    // The silent block counts as a block but carries no weight, so the impedance equals that of
    // the first display.
    EXPECT_EQ(d.BlockCount, 2);
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        EXPECT_NEAR(double(d.Zx[k].Re), double(alone.Zx[k].Re), 1e-15);
        EXPECT_NEAR(double(d.Zx[k].Im), double(alone.Zx[k].Im), 1e-15);
    }
    EXPECT_EQ(d.Caption, alone.Caption);
}

TEST_F(EstimateFixture, UndefinedCases_ShowQuestionMarkWithoutFloatingPointFault)
{
    const struct
    {
        const char* Name;
        // Goes only to the estimate; the blocks are still made with the constant R. In the last
        // case the signals are therefore ordinary and only the reference is zero.
        LD RefR;
        std::function<TDataMatrix()> Block;
        int ValidCount;
    } cases[] = {
        {"resistor side silent", R, [] { return MakeBlock(Inductor(0.001L), false, 0x3FF); }, 0},
        {"both silent", R, [] { return TDataMatrix(2, TDataVector(L, 0)); }, 0},
        {"Zx shorted (equal channels)", R, [] { return MakeBlock([](LD) { return CLD(0, 0); }); },
         0},
        {"R = 0", 0, [] { return MakeBlock(Inductor(0.001L)); }, 0},
    };
    for (const auto& c : cases) {
        TImpedanceEstimate est([] { return std::int64_t(0); });
        est.SetSampleRate(Rate);
        est.SetRefResistance(c.RefR);
        TDataMatrix m = c.Block();
        // The flags are cleared after the block is built, so that arithmetic in MakeBlock cannot
        // be mistaken for a fault in the estimate.
        std::feclearexcept(FE_ALL_EXCEPT);
        EXPECT_EQ(est.EstimateImpedance(m), 0);
        EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID)) << c.Name;
        const TImpedanceDisplay& d = est.GetDisplay();
        EXPECT_EQ(est.GetDisplayCount(), 1u) << c.Name;
        EXPECT_EQ(d.ValidCount, c.ValidCount) << c.Name;
        EXPECT_EQ(d.Caption, "Lx, Cx= ?") << c.Name;
        EXPECT_EQ(d.FitTitle, " ") << c.Name;
        EXPECT_EQ(d.Fit, TFitKind::None) << c.Name;
        EXPECT_EQ(d.FitPointCount, 0) << c.Name;
    }
}

TEST_F(EstimateFixture, FrequencyWithoutSignal_IsLeftOutOfPlotAndFit)
{
    // Without components 0 and 1 both channels repeat exactly every L/4
    // frames, so bins 1 and 2 of both transforms are exactly 0: weight 0.
    Feed(MakeBlock(Inductor(0.001L), false, 0, 1, 2));
    const TImpedanceDisplay& d = Est.GetDisplay();
    EXPECT_EQ(d.ValidCount, 8);
    EXPECT_FALSE(d.Valid[0]);
    EXPECT_FALSE(d.Valid[1]);
    EXPECT_EQ(d.Weight[0], 0);
    EXPECT_EQ(d.Zx[1].Re, 0);
    EXPECT_EQ(d.Zx[1].Im, 0);
    EXPECT_EQ(d.Caption, "Lx= 1 mH");
    EXPECT_NEAR(double(d.Lx), 0.001, 1e-15);
    ASSERT_EQ(d.FitPointCount, 8);
    // The fit points are packed without gaps: point 0 belongs to frequency 2 and point 7 to
    // frequency 9.
    for (int i = 0; i < d.FitPointCount; ++i)
        EXPECT_EQ(d.FitX[i], d.Frequency[i + 2]);
}

// The recovered impedance is proportional to the reference resistance. The block was made with 10
// ohm, so a setting of 20 ohm doubles 1 mH to 2 mH.
TEST_F(EstimateFixture, ReferenceResistance_ScalesAtNextDisplay)
{
    Est.SetRefResistance(2 * R);
    Feed(MakeBlock(Inductor(0.001L)));
    EXPECT_NEAR(double(Est.GetDisplay().Lx), 0.002, 1e-15);
}

TEST_F(EstimateFixture, Display_EveryThousandMilliseconds)
{
    // Blocks every 46 ms: the first is displayed at once, the next display
    // follows the 22nd block after it (22 * 46 = 1012 ms).
    std::vector<int> displayedAt;
    for (int b = 0; b < 50; ++b) {
        const int before = Displays;
        Feed(MakeBlock(Inductor(0.001L)));
        if (Displays != before)
            displayedAt.push_back(b);
        Clock.Now += 46;
    }
    EXPECT_EQ(displayedAt, (std::vector<int>{0, 22, 44}));
    // The last display covers blocks 23 to 44, which are 22 blocks. Blocks 45 to 49 are still
    // waiting, hence the 5 on the next line.
    EXPECT_EQ(Est.GetDisplay().BlockCount, 22);
    EXPECT_EQ(Est.GetBlockCount(), 5);
}

// The expected results follow the size of the time difference with whole days dropped. Going back
// 500 ms is too little and going back 2000 ms is enough, while exactly one day counts as no time
// at all. Across midnight the difference is large and negative, and the true 1050 ms do call for a
// display.
TEST_F(EstimateFixture, Display_ElapsedTimeRules)
{
    const struct
    {
        const char* Name;
        std::int64_t First, Second;
        bool SecondDisplays;
    } cases[] = {
        {"999 ms later", 10000, 10999, false},
        {"1000 ms later", 10000, 11000, true},
        {"clock went back", 10000, 9500, false},
        {"clock went back by more than a second", 10000, 8000, true},
        {"across midnight on a time-of-day clock", 86399900, 950, true},
        {"exactly one day later", 10000, 10000 + 86400000, false},
    };
    for (const auto& c : cases) {
        std::int64_t now = c.First;
        TImpedanceEstimate est([&now] { return now; });
        TDataMatrix m = MakeBlock(Inductor(0.001L));
        // Copied before the first estimate, which may change the block it is given.
        TDataMatrix m2 = m;
        est.EstimateImpedance(m);
        now = c.Second;
        est.EstimateImpedance(m2);
        EXPECT_EQ(est.GetDisplayCount(), c.SecondDisplays ? 2u : 1u) << c.Name;
    }
}

// The capacitor block is pending when the measurement restarts. Were its sums kept, the next
// display would count two blocks and mix both components.
TEST_F(EstimateFixture, StartMeasurement_ClearsSumsWithNextBlock)
{
    Feed(MakeBlock(Inductor(0.001L))); // display
    Clock.Now += 10;
    Feed(MakeBlock(Capacitor(1e-5L))); // accumulated, not shown
    EXPECT_EQ(Est.GetBlockCount(), 1);
    Est.StartMeasurement();
    EXPECT_EQ(Est.GetBlockCount(), 0);
    Clock.Now += 2000;
    Feed(MakeBlock(Inductor(0.001L)));
    EXPECT_EQ(Est.GetDisplay().BlockCount, 1);
    EXPECT_EQ(Est.GetDisplay().Caption, "Lx= 1 mH");
}

// A length set beforehand decides the frequencies even though the block has 2048 frames: bin 1 is
// shown at 44100 / 4096 = 10.77 Hz.
TEST_F(EstimateFixture, BlockLength_TakenFromSetterOrBlocks)
{
    Est.SetBlockLength(4096);
    Feed(MakeBlock(Inductor(0.001L)));
    EXPECT_NEAR(double(Est.GetDisplay().Frequency[0]), 44100.0 / 4096, 1e-12);
    EXPECT_EQ(Est.GetDisplay().BlockLength, 4096u);
}

TEST_F(EstimateFixture, BlocksOfWrongShape_AreIgnoredWithOneLine)
{
    // In order: no channels, one channel, channels of unequal length, a power of two that is too
    // short, and a length that is not a power of two.
    const std::vector<TDataMatrix> bad = {
        TDataMatrix{},
        TDataMatrix(1, TDataVector(L, 0.1L)),
        TDataMatrix{TDataVector(L, 0.1L), TDataVector(L / 2, 0.1L)},
        TDataMatrix(2, TDataVector(1024, 0.1L)),
        TDataMatrix(2, TDataVector(3000, 0.1L)),
    };
    for (TDataMatrix m : bad) {
        const TDataMatrix before = m;
        EXPECT_EQ(Est.EstimateImpedance(m), 0);
        EXPECT_EQ(m, before) << "the block is left as it was";
    }
    EXPECT_EQ(Displays, 0);
    EXPECT_EQ(Est.GetBlockCount(), 0);
    // Five refused blocks give one log line, so a steady stream of them does not flood the log.
    EXPECT_EQ(Log.size(), 1u);
}

TEST_F(EstimateFixture, LargerBlocks_UseTheirOwnBins)
{
    // L = 4096 at 96000 frames per second: same bins 1 .. 512.
    Est.SetSampleRate(96000);
    const std::uint32_t len = 4096;
    TDataMatrix m(2, TDataVector(len, 0));
    const LD H = 0.0047L;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const LD w = TwoPi * 96000 * LD(1u << k) / len;
        const CLD h = R / (CLD(0, w * H) + R);
        for (std::uint32_t n = 0; n < len; ++n) {
            const LD a = TwoPi * LD((std::uint64_t(1) << k) * n % len) / len;
            m[0][n] += 0.4L * std::cos(a);
            m[1][n] += 0.4L * std::abs(h) * std::cos(a + std::arg(h));
        }
    }
    Feed(m);
    EXPECT_EQ(Est.GetDisplay().Caption, "Lx= 4.7 mH");
    EXPECT_NEAR(double(Est.GetDisplay().Frequency[9]), 12000, 1e-9);
}

// --- equivalent-series values ------------------------------------------------

TEST_F(EstimateFixture, EquivalentSeries_ResistanceAndQualityFromTheFit)
{
    // Q is reactance over resistance and D is its inverse with the sign turned, so both come out
    // positive. For 1.5 ohm + 1 mH at the top tone, Q would be 69.27 / 1.5 = 46.2.
    const struct
    {
        const char* Name;
        TZx Zx;
        LD Rs;
        TFitKind Kind;
    } cases[] = {
        {"2 ohm + 220 uH", Series(2, Inductor(0.00022L)), 2, TFitKind::Inductance},
        {"1.5 ohm + 1 mH", Series(1.5L, Inductor(0.001L)), 1.5L, TFitKind::Inductance},
        {"5 ohm + 1 uF", Series(5, Capacitor(1e-6L)), 5, TFitKind::Capacitance},
        {"0.1 ohm + 10 uF", Series(0.1L, Capacitor(1e-5L)), 0.1L, TFitKind::Capacitance},
    };
    for (const auto& c : cases) {
        TImpedanceEstimate est([] { return std::int64_t(0); });
        est.SetSampleRate(Rate);
        est.SetRefResistance(R);
        TDataMatrix m = MakeBlock(c.Zx);
        est.EstimateImpedance(m);
        const TImpedanceDisplay& d = est.GetDisplay();
        const TSeriesValues s = EquivalentSeries(d);
        ASSERT_TRUE(s.RsDefined) << c.Name;
        EXPECT_NEAR(double(s.Rs), double(c.Rs), 1e-12) << c.Name;
        EXPECT_EQ(s.Kind, c.Kind) << c.Name;
        ASSERT_GE(s.RefIndex, 0);
        ASSERT_LT(s.RefIndex, EstimateFrequencyCount);
        EXPECT_EQ(s.RefFrequency, d.Frequency[s.RefIndex]);
        // The expected value is taken at the frequency the function reports, so the test does not
        // fix which one it picks.
        const CLD z = c.Zx(Omega(s.RefIndex));
        if (c.Kind == TFitKind::Inductance) {
            ASSERT_TRUE(s.QDefined);
            EXPECT_FALSE(s.DDefined);
            EXPECT_NEAR(double(s.Q / (z.imag() / c.Rs)), 1, 1e-10) << c.Name;
        } else {
            ASSERT_TRUE(s.DDefined);
            EXPECT_FALSE(s.QDefined);
            EXPECT_NEAR(double(s.D / (c.Rs / -z.imag())), 1, 1e-10) << c.Name;
        }
    }
}

TEST(EquivalentSeries, NoValidFrequency_GivesNothing)
{
    TImpedanceDisplay d; // as before the first display
    const TSeriesValues s = EquivalentSeries(d);
    EXPECT_FALSE(s.RsDefined);
    EXPECT_EQ(s.Kind, TFitKind::None);
    EXPECT_FALSE(s.QDefined);
    EXPECT_FALSE(s.DDefined);
}

TEST_F(EstimateFixture, EquivalentSeries_PureInductance_HasNoQ)
{
    Feed(MakeBlock(Inductor(0.001L)));
    const TSeriesValues s = EquivalentSeries(Est.GetDisplay());
    ASSERT_TRUE(s.RsDefined);
    EXPECT_NEAR(double(s.Rs), 0, 1e-12);
    // Rounding decides whether Rs is exactly 0 or merely tiny, so both outcomes are accepted. With
    // Rs within 1e-12, even the lowest tone gives 0.135 / 1e-12, far above 1e9; the sign of Rs is
    // open, hence the absolute value.
    if (s.Rs == 0) {
        EXPECT_FALSE(s.QDefined);
    } else {
        EXPECT_GT(std::fabs(double(s.Q)), 1e9) << "Q of a lossless coil is huge";
    }
}

} // namespace

namespace {

// A block of MakeBlock with Gaussian noise of rms Sigma added to both
// channels (a fixed seed, so the case is repeatable).
TDataMatrix NoisyBlock(const TDataMatrix& Clean, LD Sigma, std::uint64_t& Seed)
{
    TDataMatrix m = Clean;
    // Seed is advanced in place, so successive blocks get different noise while the whole sequence
    // repeats on every run. The product wraps modulo 2^64. The added 0.5 keeps the result strictly
    // between 0 and 1, so the logarithm below is finite.
    const auto Uniform = [&Seed] {
        Seed = Seed * 6364136223846793005ull + 1442695040888963407ull;
        return (LD((Seed >> 11) & ((1ull << 53) - 1)) + 0.5L) / LD(1ull << 53);
    };
    // The Box-Muller transform: two uniform numbers give one normal sample of unit variance, which
    // Sigma then scales.
    for (TDataVector& ch : m)
        for (LD& x : ch)
            x += Sigma * std::sqrt(-2 * std::log(Uniform())) * std::cos(TwoPi * Uniform());
    return m;
}

} // namespace

TEST_F(EstimateFixture, Noise_MatchesTheScatterOfTheDisplays)
{
    // Displays of 10 noisy blocks each: the standard error that each display
    // states agrees with the spread of Zx over many such displays.
    const TDataMatrix Zx = MakeBlock(Series(2, Inductor(0.001L)));
    std::uint64_t Seed = 12345;
    Feed(NoisyBlock(Zx, 0.01L, Seed)); // the first display is a single block
    ASSERT_EQ(Displays, 1);
    // A single block shows no scatter between blocks, so no standard error can be stated yet.
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        EXPECT_FALSE(Est.GetDisplay().NoiseDefined[k]) << k;

    constexpr int Runs = 40;
    std::array<LD, EstimateFrequencyCount> SumSq{}, StatedSq{};
    std::array<CLD, EstimateFrequencyCount> Sum{};
    std::vector<std::array<CLD, EstimateFrequencyCount>> Values;
    for (int r = 0; r < Runs; ++r) {
        // Ten steps of 100 ms reach the 1000 ms limit exactly at the tenth block, so each run ends
        // in one display. With the display made before the loop, run r leaves the count at r + 2.
        for (int b = 0; b < 10; ++b) {
            Clock.Now += 100;
            Feed(NoisyBlock(Zx, 0.01L, Seed));
        }
        ASSERT_EQ(Displays, r + 2);
        const TImpedanceDisplay& D = Est.GetDisplay();
        ASSERT_EQ(D.BlockCount, 10);
        std::array<CLD, EstimateFrequencyCount> v{};
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            ASSERT_TRUE(D.NoiseDefined[k]) << k;
            v[k] = CLD(D.Zx[k].Re, D.Zx[k].Im);
            Sum[k] += v[k];
            // Squares are summed because variances average, not standard errors; the root is taken
            // after the loop.
            StatedSq[k] += D.Noise[k] * D.Noise[k];
        }
        Values.push_back(v);
    }
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const CLD Mean = Sum[k] / LD(Runs);
        for (const auto& v : Values)
            SumSq[k] += std::norm(v[k] - Mean);
        // The squared distance in the complex plane joins the spread of the real and imaginary
        // parts, so Noise is compared as one figure for both. Division by Runs - 1 allows for the
        // mean having been taken from the same values.
        const LD Observed = std::sqrt(SumSq[k] / (Runs - 1));
        const LD Stated = std::sqrt(StatedSq[k] / Runs);
        // 40 samples of a two-dimensional spread: within about 25 %.
        EXPECT_NEAR(double(Stated / Observed), 1.0, 0.25) << "k = " << k;
    }
}

TEST_F(EstimateFixture, Peak_IsTheLargestSampleOfEachChannelSinceTheLastDisplay)
{
    const auto MaxAbs = [](const TDataVector& v) {
        LD p = 0;
        for (const LD x : v)
            p = std::max(p, std::fabs(x));
        return p;
    };
    TDataMatrix Loud = MakeBlock(Inductor(0.001L));
    // Ten tones of at most 0.4 each cannot exceed 4, so 5 is the largest magnitude; its negative
    // sign checks that the peak uses absolute values.
    Loud[1][9] = -5; // beyond every other sample of the block
    const LD LoudG = MaxAbs(Loud[0]);
    Feed(Loud);
    EXPECT_EQ(Est.GetDisplay().Peak[0], LoudG);
    EXPECT_EQ(Est.GetDisplay().Peak[1], 5);

    // The next display counts only its own blocks: the loudest of them.
    const TDataMatrix Quiet = MakeBlock(Inductor(0.001L), false, 0, 0.25L);
    // VScale affects only channel 1, so channel 0 is equally loud in both blocks and the check
    // below looks at channel 1.
    TDataMatrix Quieter = MakeBlock(Inductor(0.001L), false, 0, 0.125L);
    const LD QuietV = MaxAbs(Quiet[1]);
    // The first step of 500 ms only accumulates and the second completes the 1000 ms. The louder
    // block comes first, so a peak that merely kept the latest block would fail.
    Clock.Now += 500;
    Feed(Quiet);
    Clock.Now += 500;
    Feed(Quieter);
    ASSERT_EQ(Displays, 2);
    EXPECT_EQ(Est.GetDisplay().Peak[1], QuietV);
    EXPECT_LT(Est.GetDisplay().Peak[1], 5);
}

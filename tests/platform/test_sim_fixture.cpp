// The simulated measuring fixture: component texts, the filter against the
// circuit's exact response, the recorded ratio of the two inputs, the core's
// impedance estimate on recorded blocks, the converter faults, and the
// "Simulator" settings.
#include "PlatformTestSupport.h"
#include "uAppPaths.h"
#include "uEstimate.h"
#include "uIniFile.h"
#include "uSimConvolver.h"
#include "uSimFft.h"
#include "uSimFixtureDesign.h"
#include "uSimFrontEnd.h"
#include "uSimNoise.h"
#include "uSimSettingsFile.h"
#include "uSimTestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <regex>
#include <unistd.h>

using namespace platform_test;
using namespace vornik::platform;
using namespace vornik::platform::sim;
using TC = std::complex<long double>;

namespace {

constexpr long double Pi = std::numbers::pi_v<long double>;

TC Zx(const TComponent& c, long double f)
{
    const auto z = c.Impedance(2 * Pi * f);
    return {z.Re, z.Im};
}

TC H(const TComponent& c, long double f, long double R)
{
    long double re = 0, im = 0;
    c.Response(2 * Pi * f, R, re, im);
    return {re, im};
}

// ---- component texts ----------------------------------------------------------

struct TZCase
{
    const char* Text;
    TC Z1k; // at 1 kHz
};

TEST(Component, Texts_ReadAsNetworks)
{
    const long double w = 2 * Pi * 1000;
    const TC jw(0, w);
    auto par = [](TC a, TC b) { return a * b / (a + b); };
    const TZCase cases[] = {
        {"1mH + 1.5", 1.5L + jw * 1e-3L},
        {"10uF", 1.0L / (jw * 10e-6L)},
        {"220uH + 2", 2.0L + jw * 220e-6L},
        {"100 || 1uF", par(100, 1.0L / (jw * 1e-6L))},
        {"(1mH + 2) || 10nF", par(2.0L + jw * 1e-3L, 1.0L / (jw * 10e-9L))},
        {"4.7k", 4700},
        {"2R + 3Ohm + 1ohm", 6},
        {"1 mH", jw * 1e-3L},
        {"1\xC2\xB5"
         "F",
         1.0L / (jw * 1e-6L)},
        {"3.3e-6F", 1.0L / (jw * 3.3e-6L)},
        {"1M || 1M", 5e5L},
        {"0", 0},
        {"1mH+1uF", jw * 1e-3L + 1.0L / (jw * 1e-6L)},
    };
    for (const auto& c : cases) {
        const TComponent zx = TComponent::Parse(c.Text);
        ASSERT_TRUE(zx.Valid()) << c.Text << ": " << zx.Error();
        const TC z = Zx(zx, 1000);
        EXPECT_LT(std::abs(z - c.Z1k), 1e-12L * std::max(1.0L, std::abs(c.Z1k))) << c.Text;
    }
    EXPECT_TRUE(TComponent::Parse("10uF").Impedance(0).Open); // a capacitor at DC
    EXPECT_EQ(Zx(TComponent::Parse("10uF || 1"), 0), TC(1));
}

TEST(Component, BadTexts_ClearMessage)
{
    for (const char* t : {"", "abc", "1mX", "1mH +", "(1mH", "-1", "0F", "1uF ||", "1mH 2", "1..2",
                          "1mH + + 2", "1 kF H", "1)", "1e4932MH", "2 + 1e4930 M"}) {
        const TComponent c = TComponent::Parse(t);
        EXPECT_FALSE(c.Valid()) << t;
        EXPECT_NE(c.Error().find("position"), std::string::npos) << t << ": " << c.Error();
        EXPECT_NE(c.Error().find(std::string("\"") + t + "\""), std::string::npos) << c.Error();
    }
    TSimOptions o = TSimOptions::Exact();
    o.Component = "1mX";
    EXPECT_THROW(TSimCard{o}, std::invalid_argument);
    TSimCard card(TSimOptions::Exact());
    EXPECT_NE(card.SetComponent("1 q"), "");
    EXPECT_EQ(card.Component(), "1mH + 1.5");
    EXPECT_EQ(card.SetComponent("10uF"), "");
    EXPECT_FALSE(card.SetReferenceResistor(0));
    EXPECT_FALSE(card.SetReferenceResistor(NAN));
}

TEST(Component, ValueBeyondTheLargestNumber_RefusedAsTooLarge)
{
    // A value its prefix takes to infinity would give an inductance whose
    // impedance at DC is not a number, or an "open" resistor.
    const struct
    {
        const char* Text;
        bool Valid;
    } Cases[] = {{"1e4932MH", false}, {"2 + 1e4930 M", false}, {"1e4932kF || 1", false},
                 {"1e4900 k", true},  {"1e4932 H", true},      {"1e-4900 pF", true}};
    for (const auto& c : Cases) {
        const TComponent Zx = TComponent::Parse(c.Text);
        EXPECT_EQ(Zx.Valid(), c.Valid) << c.Text << ": " << Zx.Error();
        if (!c.Valid) {
            EXPECT_NE(Zx.Error().find("is too large"), std::string::npos) << Zx.Error();
            continue;
        }
        for (const long double w : {0.0L, 1.0L, 1e5L}) {
            const TComponent::TZ z = Zx.Impedance(w);
            EXPECT_TRUE(z.Open || (!std::isnan(z.Re) && !std::isnan(z.Im)))
                << c.Text << " at " << w;
        }
    }
}

TEST(Component, DeepOrLongTexts_RefusedWithoutExhaustingTheStack)
{
    const auto Nested = [](int Depth, const std::string& Inner) {
        return std::string(static_cast<std::size_t>(Depth), '(') + Inner +
               std::string(static_cast<std::size_t>(Depth), ')');
    };
    std::string Chain = "1"; // 1 + (1 + (1 + ...)): a network as deep as its text
    for (int i = 0; i < TComponent::MaxDepth; ++i)
        Chain = "1 + (" + Chain + ")";
    struct TCase
    {
        std::string Text;
        bool Valid;
        const char* Reason;
    };
    const TCase Cases[] = {
        {Nested(15000, "1"), false, "longer than 1000 characters"},
        {Nested(450, "1"), false, "nested deeper than 32"},
        {Nested(TComponent::MaxDepth + 1, "1mH"), false, "nested deeper than 32"},
        {Nested(TComponent::MaxDepth, "1mH"), true, ""},
        {Chain, true, ""},
        {"1 + (" + Chain + ")", false, "nested deeper than 32"},
        {std::string(TComponent::MaxLength + 1, '1'), false, "longer than 1000 characters"},
        {"1" + std::string(TComponent::MaxLength - 1, ' '), true, ""},
    };
    for (const TCase& C : Cases) {
        const TComponent Zx = TComponent::Parse(C.Text);
        ASSERT_EQ(Zx.Valid(), C.Valid) << C.Text.substr(0, 60) << ": " << Zx.Error();
        if (!C.Valid) {
            EXPECT_NE(Zx.Error().find(C.Reason), std::string::npos) << Zx.Error();
            EXPECT_LT(Zx.Error().size(), 300u) << "the message quotes the text's beginning only";
        }
    }
    EXPECT_EQ(Zx(TComponent::Parse(Chain), 0), TC(TComponent::MaxDepth + 1));
}

// ---- the filter -----------------------------------------------------------------

struct TFilterCase
{
    const char* Component;
    double Rate;
};

class FixtureFilter : public ::testing::TestWithParam<TFilterCase>
{
};

// The filter's steady-state response (its taps' transform, summed directly)
// at frequencies between the FFT bins, against the exact response.
TEST_P(FixtureFilter, MatchesTheCircuitAtEveryFrequencyOfTheBand)
{
    const auto p = GetParam();
    const TComponent zx = TComponent::Parse(p.Component);
    const TFixtureDesign d = DesignFixture(zx, 10, p.Rate);
    double worst = 0;
    for (double frac = 1.0 / 8192; frac <= FixtureExactBand; frac *= 1.0317) {
        TC s = 0;
        for (size_t n = 0; n < d.Taps.size(); ++n)
            s += (long double)d.Taps[n] * std::polar(1.0L, -2 * Pi * frac * (long double)n);
        const TC want = H(zx, frac * p.Rate, 10) * std::polar(1.0L, -2 * Pi * frac * d.PreDelay);
        worst = std::max(worst, double(std::abs(s - want) / std::abs(want)));
    }
    EXPECT_LT(worst, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Components, FixtureFilter,
                         ::testing::Values(TFilterCase{"1mH", 44100}, TFilterCase{"10uF", 44100},
                                           TFilterCase{"220uH + 2", 100000},
                                           TFilterCase{"1uF", 8000},
                                           TFilterCase{"100 || 1uF", 192000},
                                           TFilterCase{"1mH + 1uF", 44100}));

// Components whose responses last long (slow decays, a resonance) at the
// rates the card offers, each with input 1's impedance across R as the card
// loads it: the filter's response against R || Zin / (Zx + R || Zin), worked
// out here from the component's impedance.
TEST(FixtureFilter, LongResponses_MatchTheLoadedCircuitAtEveryRate)
{
    struct TCase
    {
        const char* Component;
        double R;
    };
    const TCase Cases[] = {
        {"100mH + 20", 100},       {"10uF + 0.05", 10}, {"47nF", 1000},
        {"(1mH + 2) || 10nF", 10}, {"1mH + 1.5", 10},
    };
    const TSimInputFrontEnd load = TSimFrontEnd{}.Input[1];
    for (const TCase& c : Cases)
        for (const double rate : {8000.0, 44100.0, 100000.0, 192000.0}) {
            const TComponent zx = TComponent::Parse(c.Component);
            const TFixtureDesign d = DesignFixture(zx, c.R, rate, load);
            double worst = 0;
            for (double frac = 1.0 / 8192; frac <= FixtureExactBand; frac *= 1.0317) {
                TC s = 0;
                for (size_t n = 0; n < d.Taps.size(); ++n)
                    if (d.Taps[n] != 0)
                        s += (long double)d.Taps[n] *
                             std::polar(1.0L, -2 * Pi * frac * (long double)n);
                const long double w = 2 * Pi * frac * rate;
                const TC yin =
                    1.0L / (long double)load.InputOhms + TC(0, w * (long double)load.InputFarads);
                const TC rl = 1.0L / (1.0L / (long double)c.R + yin);
                const TC want =
                    rl / (Zx(zx, frac * rate) + rl) * std::polar(1.0L, -2 * Pi * frac * d.PreDelay);
                worst = std::max(worst, double(std::abs(s - want) / std::abs(want)));
            }
            EXPECT_LT(worst, 1e-5) << c.Component << " at " << rate;
        }
}

// The card's real transform (FFTW's, as the convolver and the design call
// it) against the DFT summed directly, at the convolver's size and others:
// the forward spectrum's N / 2 + 1 bins, and the inverse of a real signal's
// spectrum, N times the true one.
TEST(RealFft, EqualsTheDirectTransform)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const std::size_t N : {2u, 6u, 32u, 256u, 4096u}) {
        TRealFft fft(N);
        std::vector<double> x(N);
        for (auto& v : x)
            v = u(rng);
        std::copy(x.begin(), x.end(), fft.Values());
        fft.Forward();
        for (std::size_t k = 0; k <= N / 2; k += 1 + k / 8) {
            TC want = 0;
            for (std::size_t j = 0; j < N; ++j)
                want += (long double)x[j] *
                        std::polar(1.0L, -2 * Pi * (long double)((j * k) % N) / (long double)N);
            const std::complex<double> got = fft.Bins()[k];
            ASSERT_LT(std::abs(TC(got.real(), got.imag()) - want), 1e-11L)
                << "N " << N << ", bin " << k;
        }
        fft.Inverse();
        for (std::size_t j = 0; j < N; ++j)
            ASSERT_NEAR(fft.Values()[j] / double(N), x[j], 1e-14) << "N " << N << ", value " << j;
    }
    EXPECT_THROW(TRealFft(3), std::invalid_argument);
    EXPECT_THROW(TRealFft(0), std::invalid_argument);
}

// Filters whose first partitions are all 0 (the convolver leaves those
// out), also when one such filter follows another on the kept input.
TEST(BlockConvolver, LeadingZeroPartitions_SameAsTheDirectConvolution)
{
    const unsigned B = FixtureBlock;
    struct TCase
    {
        unsigned Zeros, Taps;         // the first filter: leading zeros, length
        unsigned NextZeros, NextTaps; // the one set after 6 blocks (0 taps: none)
        unsigned Trailing = 0;        // zeros at the end of the first filter
    };
    const TCase Cases[] = {
        {B, 4 * B, 0, 0},             // one whole partition of zeros
        {2 * B + 10, 5 * B, 0, 0},    // two and a bit
        {B - 1, 3 * B, 0, 0},         // not a whole partition: nothing left out
        {3 * B, 4 * B, 0, 4 * B},     // lead 3, then none, same length
        {0, 2 * B, 2 * B, 6 * B},     // none, then two of six
        {4 * B, 6 * B, B, 3 * B},     // a longer lead, then a shorter filter
        {10, 5 * B, 0, 0, 2 * B + 3}, // two and a bit partitions of zeros at the end
        {0, 6 * B, 0, 6 * B, 4 * B},  // zeros at the end, then a filter that needs the input kept
        {B, 4 * B, 0, 0, 3 * B - 1},  // zeros at both ends, one partition left
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    const auto filter = [&](unsigned Zeros, unsigned Taps, unsigned Trailing = 0) {
        std::vector<double> t(Taps, 0.0);
        for (unsigned i = Zeros; i + Trailing < Taps; ++i)
            t[i] = u(rng);
        return t;
    };
    for (const TCase& c : Cases) {
        const std::vector<double> first = filter(c.Zeros, c.Taps, c.Trailing);
        const std::vector<double> next = c.NextTaps ? filter(c.NextZeros, c.NextTaps) : first;
        std::vector<double> x(B * 16);
        for (auto& v : x)
            v = u(rng);
        TBlockConvolver conv;
        conv.SetTaps(first);
        std::vector<double> y(x.size());
        for (unsigned j = 0; j < 16; ++j) {
            if (j == 6 && c.NextTaps)
                conv.SetTaps(next);
            conv.Process(&x[j * B], &y[j * B]);
        }
        // Before the change the first filter; after it the next one, at once
        // when the input it needs was kept, else once it has passed anew.
        const size_t from = next.size() <= first.size() ? 6 : 6 + next.size() / B;
        for (size_t n = 0; n < x.size(); ++n) {
            const size_t j = n / B;
            if (j >= 6 && j < from)
                continue;
            const std::vector<double>& t = j < 6 ? first : next;
            double want = 0;
            for (size_t k = 0; k < t.size() && k <= n; ++k)
                want += t[k] * x[n - k];
            ASSERT_NEAR(y[n], want, 1e-12) << "case zeros " << c.Zeros << ", frame " << n;
        }
    }
}

TEST(BlockConvolver, EqualsDirectConvolution)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> taps(300), x(FixtureBlock * 20);
    for (auto& t : taps)
        t = u(rng);
    for (auto& v : x)
        v = u(rng);
    TBlockConvolver conv;
    conv.SetTaps(taps);
    std::vector<double> y(x.size());
    for (size_t b = 0; b < x.size(); b += FixtureBlock)
        conv.Process(&x[b], &y[b]);
    for (size_t n = 0; n < x.size(); ++n) {
        double want = 0;
        for (size_t k = 0; k < taps.size() && k <= n; ++k)
            want += taps[k] * x[n - k];
        ASSERT_NEAR(y[n], want, 1e-12) << n;
    }
}

TEST(BlockConvolver, LongerFilter_TakesOverWithTheKeptInput)
{
    // Two partitions first (two past blocks kept), then five: partitions
    // whose input block came before the kept ones count as silence.
    const unsigned B = FixtureBlock;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> shortTaps(2 * B), longTaps(5 * B), x(B * 15);
    for (auto& t : shortTaps)
        t = u(rng);
    for (auto& t : longTaps)
        t = u(rng);
    for (auto& v : x)
        v = u(rng);
    TBlockConvolver conv;
    conv.SetTaps(shortTaps);
    std::vector<double> y(x.size());
    for (unsigned j = 0; j < 15; ++j) {
        if (j == 5)
            conv.SetTaps(longTaps);
        conv.Process(&x[j * B], &y[j * B]);
    }
    for (size_t n = 5 * B; n < x.size(); ++n) {
        const size_t j = n / B;
        double want = 0;
        for (size_t p = 0; p < 5 && j >= 3 + p; ++p)
            for (size_t k = p * B; k < (p + 1) * B && k <= n; ++k)
                want += longTaps[k] * x[n - k];
        ASSERT_NEAR(y[n], want, 1e-12) << n;
    }
}

// The converter noise: a standard normal distribution, repeatable by seed.
TEST(GaussNoise, StandardNormal_RepeatableBySeed)
{
    constexpr int N = 2000000;
    TGaussNoise g(3);
    double sum = 0, sq = 0, quad = 0;
    const double limits[] = {0.1, 0.5, 1, 2, 3, 3.5, 4};
    int beyond[std::size(limits)] = {};
    for (int i = 0; i < N; ++i) {
        const double v = g();
        sum += v;
        sq += v * v;
        quad += v * v * v * v;
        for (size_t b = 0; b < std::size(limits); ++b)
            beyond[b] += std::abs(v) > limits[b];
    }
    EXPECT_NEAR(sum / N, 0, 5 / std::sqrt(double(N)));
    EXPECT_NEAR(sq / N, 1, 5 * std::sqrt(2.0 / N));
    EXPECT_NEAR(quad / N, 3, 5 * std::sqrt(96.0 / N));
    for (size_t b = 0; b < std::size(limits); ++b) {
        const double p = std::erfc(limits[b] / std::numbers::sqrt2);
        EXPECT_NEAR(double(beyond[b]) / N, p, 5 * std::sqrt(p * (1 - p) / N)) << limits[b];
    }

    TGaussNoise a(5), b(5), c(6);
    std::vector<double> first;
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        first.push_back(a());
        EXPECT_EQ(first.back(), b());
        differs = differs || first.back() != c();
    }
    EXPECT_TRUE(differs);
    a.Reseed(5);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a(), first[size_t(i)]);
}

// Successive values are independent: no correlation between a value and the
// ones after it, neither of the values nor of their squares (two values of
// one random draw must not depend on each other).
TEST(GaussNoise, SuccessiveValues_Uncorrelated)
{
    constexpr int N = 1000000;
    TGaussNoise g(11);
    std::vector<double> v(N);
    g.Fill(v.data(), N);
    for (int lag : {1, 2, 3, 64}) {
        double c = 0, c2 = 0;
        for (int i = 0; i + lag < N; ++i) {
            c += v[size_t(i)] * v[size_t(i + lag)];
            c2 += (v[size_t(i)] * v[size_t(i)] - 1) * (v[size_t(i + lag)] * v[size_t(i + lag)] - 1);
        }
        const double n = N - lag;
        // Standard errors: 1 / sqrt(n) for the values, 2 / sqrt(n) for the squares.
        EXPECT_NEAR(c / n, 0, 5 / std::sqrt(n)) << "lag " << lag;
        EXPECT_NEAR(c2 / n, 0, 5 * 2 / std::sqrt(n)) << "lag " << lag;
    }
}

// A block of values is the same sequence as one value at a time, whatever
// the lengths of the blocks.
TEST(GaussNoise, Fill_SameSequenceAsSingleValues)
{
    TGaussNoise single(7);
    std::vector<double> want(5000);
    for (double& x : want)
        x = single();
    for (const std::vector<unsigned>& blocks :
         {std::vector<unsigned>{5000}, {1, 2, 3, 4, 990, 4000}, {0, 7, 0, 4993}}) {
        TGaussNoise g(7);
        std::vector<double> got(want.size());
        size_t at = 0;
        for (unsigned b : blocks) {
            g.Fill(got.data() + at, b);
            at += b;
        }
        ASSERT_EQ(at, got.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << i;
    }
    // Single values after a block of odd length go on with the sequence.
    TGaussNoise g(7);
    double first[3];
    g.Fill(first, 3);
    EXPECT_EQ(g(), want[3]);
    EXPECT_EQ(g(), want[4]);
}

// The quantile table: symmetric about the median, and each entry the
// quantile of the normal distribution at its probability.
TEST(GaussNoise, QuantileTable_SymmetricNormalQuantiles)
{
    constexpr unsigned N = TGaussNoise::Intervals;
    EXPECT_EQ(TGaussNoise::QuantileAt(N / 2), 0.0);
    for (unsigned i = 1; i < N; ++i) {
        const double q = TGaussNoise::QuantileAt(i);
        ASSERT_EQ(q, -TGaussNoise::QuantileAt(N - i)) << i;
        if (i > 1) {
            ASSERT_LT(TGaussNoise::QuantileAt(i - 1), q) << i;
        }
        const double below = 0.5 * std::erfc(-q / std::numbers::sqrt2);
        ASSERT_NEAR(below, double(i) / N, 1e-13) << i;
    }
}

// Inside the table each value is the interpolation between the quantiles of
// its interval, q[i] + f (q[i + 1] - q[i]), bit for bit, on either side of
// the median: every interval but the two outermost ones (the tails), at the
// ends of its fractions and between.
TEST(GaussNoise, ValuesInsideTable_InterpolateQuantiles)
{
    constexpr unsigned N = TGaussNoise::Intervals;
    const auto bits = [](double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    const std::uint32_t fractions[] = {0, 1, 0x5A5A5, 0x7FFFF, 0x80000, 0xC3A1F, 0xFFFFE, 0xFFFFF};
    TGaussNoise g(1);
    for (unsigned i = 1; i < N - 1; ++i)
        for (const std::uint32_t f : fractions) {
            const double x = double(f) * 0x1.0p-20 + 0x1.0p-21;
            const double a = TGaussNoise::QuantileAt(i), b = TGaussNoise::QuantileAt(i + 1);
            ASSERT_EQ(bits(g.ValueOf(std::uint32_t(i) << 20 | f)), bits(a + x * (b - a)))
                << "interval " << i << ", fraction " << f;
        }
    // The outermost intervals: values beyond the outermost quantiles.
    const double edge = TGaussNoise::QuantileAt(N - 1);
    for (const std::uint32_t f : fractions) {
        EXPECT_LT(g.ValueOf(f), -edge) << f;
        EXPECT_GT(g.ValueOf(std::uint32_t(N - 1) << 20 | f), edge) << f;
    }
}

// ---- through the card --------------------------------------------------------------

// Plays the ten-sine signal (bins 1, 2, ... 512 of L frames) looping, records
// both inputs (32-bit float: no quantisation) and returns one steady block of
// each input.
struct TRecording
{
    std::vector<double> A, B;
};

TRecording RecordMultiSine(TSimTestRig& Rig, DWORD Rate, DWORD L, WORD InTag, WORD InBits,
                           std::uint64_t Settle = 0, const std::function<void()>& Running = {})
{
    // The output in the input's sample type: float output keeps 16-bit
    // steps out of the measurement too.
    const WAVEFORMATEX fo = Format(2, InBits, Rate, InTag);
    TBuffer out(fo, L);
    for (DWORD i = 0; i < L; ++i) {
        double s = 0;
        for (int k = 0; k < 10; ++k)
            s += 0.09 * std::sin(2 * std::numbers::pi * double(1 << k) * i / L + k);
        for (int ch = 0; ch < 2; ++ch) {
            if (InTag == WaveFormatFloat) {
                const float v = float(s);
                std::memcpy(out.Data.data() + (size_t(i) * 2 + ch) * 4, &v, 4);
            } else {
                out.Set16(i, ch, 2, std::int16_t(std::lround(s * 32767)));
            }
        }
    }
    out.Hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    out.Hdr.dwLoops = 0xFFFFFFFF;
    const WAVEFORMATEX fi = Format(2, InBits, Rate, InTag);
    HWAVEOUT ho = nullptr;
    HWAVEIN hi = nullptr;
    EXPECT_EQ(waveOutOpen(&ho, 0, &fo, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInOpen(&hi, 0, &fi, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    waveOutPrepareHeader(ho, &out.Hdr, sizeof(WAVEHDR));
    waveOutWrite(ho, &out.Hdr, sizeof(WAVEHDR));
    if (Running)
        Running();                                       // the streams open, the card running
    Rig.Advance(std::max<std::uint64_t>(4 * L, Settle)); // past the latency and the settling
    TBuffer in(fi, L);
    waveInPrepareHeader(hi, &in.Hdr, sizeof(WAVEHDR));
    waveInAddBuffer(hi, &in.Hdr, sizeof(WAVEHDR));
    waveInStart(hi);
    Rig.Advance(L);
    EXPECT_EQ(in.Hdr.dwBytesRecorded, in.Hdr.dwBufferLength);
    TRecording r;
    for (DWORD i = 0; i < L; ++i) {
        if (InTag == WaveFormatFloat) {
            r.A.push_back(in.SampleF(i, 0, 2));
            r.B.push_back(in.SampleF(i, 1, 2));
        } else {
            r.A.push_back(in.Sample16(i, 0, 2) / 32768.0);
            r.B.push_back(in.Sample16(i, 1, 2) / 32768.0);
        }
    }
    waveOutReset(ho);
    waveOutClose(ho);
    waveInReset(hi);
    waveInClose(hi);
    return r;
}

TC Bin(const std::vector<double>& x, int k)
{
    TC s = 0;
    const long double n = (long double)x.size();
    for (size_t i = 0; i < x.size(); ++i)
        s += (long double)x[i] * std::polar(1.0L, -2 * Pi * k * (long double)i / n);
    return s;
}

struct TPhysicsCase
{
    const char* Component;
    DWORD Rate, L;
};

class Physics : public ::testing::TestWithParam<TPhysicsCase>
{
};

// With every fault off, the ratio of the two inputs at the ten measuring
// frequencies is R / (Zx(jw) + R).
TEST_P(Physics, InputRatio_IsTheCircuitResponse)
{
    const auto p = GetParam();
    TSimOptions o = TSimOptions::Exact();
    o.Component = p.Component;
    o.ReferenceResistor = 10;
    TSimTestRig rig(o);
    const TRecording r = RecordMultiSine(rig, p.Rate, p.L, WaveFormatFloat, 32);
    const TComponent zx = TComponent::Parse(p.Component);
    for (int k = 0; k < 10; ++k) {
        const int bin = 1 << k;
        const TC ratio = Bin(r.B, bin) / Bin(r.A, bin);
        const TC want = H(zx, (long double)bin * p.Rate / p.L, 10);
        EXPECT_LT(std::abs(ratio / want - 1.0L), 1e-5L) << "bin " << bin;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Circuits, Physics,
    ::testing::Values(TPhysicsCase{"1mH", 44100, 2048}, TPhysicsCase{"10uF", 44100, 2048},
                      TPhysicsCase{"220uH + 2", 44100, 2048}, TPhysicsCase{"1mH", 100000, 4096},
                      TPhysicsCase{"10uF", 100000, 4096}, TPhysicsCase{"220uH + 2", 100000, 4096}));

// An ordinary card's inputs, through the card's capture path: at each of the
// ten measuring frequencies the generator input gets A Hin0 and the
// resistor input (B + c A) Hin1, B / A the fixture's response with input 1's
// impedance across R, c the crosstalk, Hin the inputs' filters (high-pass,
// low-pass, skew; their delay of whole frames is the same in both).
struct TFrontEndCase
{
    const char* Name;
    const char* Component;
    double R;
    DWORD Rate, L;
    std::function<void(TSimOptions&)> Change;
    // Set through the fixture control once the card runs.
    TFixtureControl::TTerminals Terminals = TFixtureControl::TTerminals::Component;
};

class CardFrontEnd : public ::testing::TestWithParam<TFrontEndCase>
{
};

TC HighPassOf(double Fc, long double F, double Rate)
{
    if (Fc <= 0)
        return 1;
    const long double w = std::tan(Pi * F / Rate), wc = std::tan(Pi * Fc / Rate);
    return TC(0, w) / TC(wc, w);
}

TC LowPassOf(double Corner, long double F, double Rate)
{
    if (Corner <= 0)
        return 1;
    const TC s = TC(0, std::tan(Pi * F / Rate) / std::tan(Pi * (long double)Corner));
    return 1.0L / (s * s + std::numbers::sqrt2_v<long double> * s + 1.0L);
}

TC InputOf(const TSimInputFrontEnd& In, long double F, double Rate)
{
    return HighPassOf(In.HighPassHz, F, Rate) * LowPassOf(In.LowPass, F, Rate) *
           std::polar(1.0L, -2 * Pi * F / Rate * (long double)In.SkewFrames);
}

TEST_P(CardFrontEnd, InputsAreTheCircuitThroughEachFrontEnd)
{
    const auto& p = GetParam();
    TSimOptions o = TSimOptions::Exact();
    o.FrontEnd = TSimFrontEnd();
    o.Component = p.Component;
    o.ReferenceResistor = p.R;
    if (p.Change)
        p.Change(o);
    TSimTestRig rig(o);
    using TT = TFixtureControl::TTerminals;
    const auto terminals = [&] {
        if (p.Terminals == TT::Component)
            return;
        rig.Advance(1000);
        EXPECT_TRUE(rig.Card().SetTerminals(p.Terminals, 0));
    };
    // Settled for 40 time constants of the 4 Hz coupling.
    const TRecording r = RecordMultiSine(rig, p.Rate, p.L, WaveFormatFloat, 32,
                                         std::uint64_t(40 * p.Rate / (2 * Pi * 4)), terminals);
    const TComponent zx = TComponent::Parse(p.Component);
    const TSimFrontEnd& fe = o.FrontEnd;
    const long double c = fe.Crosstalk ? std::pow(10.0L, (long double)fe.CrosstalkDb / 20) : 0;
    for (int k = 0; k < 10; ++k) {
        const int bin = 1 << k;
        const long double f = (long double)bin * p.Rate / p.L;
        // What the card played at this bin (the same on both outputs).
        TC played = 0;
        for (DWORD i = 0; i < p.L; ++i)
            played += (long double)float(
                          0.09 * std::sin(2 * std::numbers::pi * double(bin) * i / p.L + k)) *
                      std::polar(1.0L, -2 * Pi * bin * (long double)i / p.L);
        const TC a = Bin(r.A, bin), b = Bin(r.B, bin);
        const TC h0 = InputOf(fe.Input[0], f, p.Rate), h1 = InputOf(fe.Input[1], f, p.Rate);
        const TC node = o.Shorted || p.Terminals == TT::Shorted ? TC(1)
                        : p.Terminals == TT::Open
                            ? TC(0)
                            : LoadedResponse(zx, p.R, fe.Input[1], 2 * Pi * f);
        const TC want = (node + c) * h1 / h0;
        EXPECT_LT(std::abs((b / a) / want - 1.0L), 2e-5L)
            << p.Name << " bin " << bin << ": ratio " << b / a << " want " << want;
        EXPECT_LT(std::abs(std::abs(a) / std::abs(played) - std::abs(h0)), 2e-5L)
            << p.Name << " bin " << bin << ": generator input's gain";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CardFrontEnd,
    ::testing::Values(TFrontEndCase{"Ordinary_1mH_10R", "1mH + 1.5", 10, 100000, 4096, {}},
                      TFrontEndCase{"Ordinary_47nF_1k", "47nF", 1000, 100000, 4096, {}},
                      TFrontEndCase{"Ordinary_100mH_100R_44k1", "100mH + 20", 100, 44100, 2048, {}},
                      TFrontEndCase{"Ordinary_Shorted", "10uF + 0.05", 10, 100000, 4096,
                                    [](TSimOptions& o) { o.Shorted = true; }},
                      TFrontEndCase{"Ordinary_ShortedOnceRunning",
                                    "1mH + 1.5",
                                    10,
                                    100000,
                                    4096,
                                    {},
                                    TFixtureControl::TTerminals::Shorted},
                      TFrontEndCase{"Ordinary_OpenOnceRunning_OnlyTheCrosstalk",
                                    "1mH + 1.5",
                                    10,
                                    48000,
                                    2048,
                                    {},
                                    TFixtureControl::TTerminals::Open},
                      TFrontEndCase{"StrongCrosstalkAndNegativeSkew", "1mH + 1.5", 10, 44100, 2048,
                                    [](TSimOptions& o) {
                                        o.FrontEnd.CrosstalkDb = -30;
                                        o.FrontEnd.Input[0].SkewFrames = -0.3;
                                    }},
                      TFrontEndCase{"LoadOnly_1k", "10k", 1000, 48000, 2048,
                                    [](TSimOptions& o) {
                                        o.FrontEnd = TSimFrontEnd::Ideal();
                                        o.FrontEnd.Input[1].InputOhms = 20e3;
                                        o.FrontEnd.Input[1].InputFarads = 1e-9;
                                    }},
                      TFrontEndCase{"FiltersOnly_NoLoadNoCrosstalk", "220uH + 2", 10, 100000, 4096,
                                    [](TSimOptions& o) {
                                        for (auto& in : o.FrontEnd.Input)
                                            in.InputOhms = std::numeric_limits<double>::infinity(),
                                            in.InputFarads = 0;
                                        o.FrontEnd.Crosstalk = false;
                                    }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// What the program can put between the Zx terminals: the ratio of the two
// inputs is 1 for a wire, nothing for open terminals (the junction at
// ground), R / (Rk + R) for a known resistor, and the component's response
// again once the component is back.
struct TTerminalsCase
{
    TFixtureControl::TTerminals Terminals;
    double LoadOhms;
    const char* Expected; // component text of what the ratio must show; "" for none
};

class Terminals : public ::testing::TestWithParam<TTerminalsCase>
{
};

TEST_P(Terminals, InputRatio_ShowsWhatIsBetweenTheTerminals)
{
    const auto p = GetParam();
    TSimOptions o = TSimOptions::Exact();
    o.Component = "1mH + 1.5";
    o.ReferenceResistor = 10;
    TSimTestRig rig(o);
    // Through a known resistor first, so that the case also shows that the
    // component comes back after a load step.
    ASSERT_TRUE(rig.Card().SetTerminals(TFixtureControl::TTerminals::Load, 47));
    ASSERT_TRUE(rig.Card().SetTerminals(p.Terminals, p.LoadOhms));
    const TRecording r = RecordMultiSine(rig, 44100, 2048, WaveFormatFloat, 32);
    for (int k = 0; k < 10; ++k) {
        const int bin = 1 << k;
        const TC ratio = Bin(r.B, bin) / Bin(r.A, bin);
        if (*p.Expected == 0) {
            EXPECT_LT(std::abs(ratio), 1e-9L) << "bin " << bin;
            continue;
        }
        const TC want = H(TComponent::Parse(p.Expected), (long double)bin * 44100 / 2048, 10);
        EXPECT_LT(std::abs(ratio / want - 1.0L), 1e-5L) << "bin " << bin;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, Terminals,
    ::testing::Values(TTerminalsCase{TFixtureControl::TTerminals::Component, 0, "1mH + 1.5"},
                      TTerminalsCase{TFixtureControl::TTerminals::Shorted, 0, "0"},
                      TTerminalsCase{TFixtureControl::TTerminals::Open, 0, ""},
                      TTerminalsCase{TFixtureControl::TTerminals::Load, 22, "22"},
                      TTerminalsCase{TFixtureControl::TTerminals::Load, 0.25, "0.25"}));

TEST(Terminals, BadKnownResistor_RefusedAndNothingChanges)
{
    TSimOptions o = TSimOptions::Exact();
    o.Component = "1mH";
    TSimTestRig rig(o);
    ASSERT_TRUE(rig.Card().SetTerminals(TFixtureControl::TTerminals::Shorted));
    for (double Ohms : {0.0, -5.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(rig.Card().SetTerminals(TFixtureControl::TTerminals::Load, Ohms)) << Ohms;
    EXPECT_TRUE(rig.Card().Shorted());
}

// Recorded blocks into the core's estimate give Zx back to 0.01 %. The
// signal has its ten components exactly on the block's bins, as the card
// plays one period back again and again. Without quantisation (float
// recording) for every circuit; with the program's 16-bit recording where
// the resistor side is not tiny (a 10 uF capacitor leaves only a few tens
// of steps at the lowest frequency, which 16 bits resolve to 2e-4 only).
struct TEstimateCase
{
    const char* Component;
    WORD Tag, Bits;
};

class CoreEstimate : public ::testing::TestWithParam<TEstimateCase>
{
};

TEST_P(CoreEstimate, GivesZxBack)
{
    const auto p = GetParam();
    TSimOptions o = TSimOptions::Exact();
    o.Component = p.Component;
    TSimTestRig rig(o);
    const DWORD rate = 44100, L = 2048;
    const TRecording r = RecordMultiSine(rig, rate, L, p.Tag, p.Bits);
    std::int64_t ms = 0;
    TImpedanceEstimate est([&ms] { return ms += 2000; });
    est.SetSampleRate(rate);
    est.SetRefResistance(10);
    est.StartMeasurement();
    TDataMatrix m(2, TDataVector(L));
    for (DWORD i = 0; i < L; ++i) {
        m[0][i] = r.A[i];
        m[1][i] = r.B[i];
    }
    est.EstimateImpedance(m);
    const TImpedanceDisplay& d = est.GetDisplay();
    ASSERT_EQ(d.ValidCount, 10);
    const TComponent zx = TComponent::Parse(p.Component);
    for (int k = 0; k < 10; ++k) {
        const TC want = Zx(zx, d.Frequency[size_t(k)]);
        const TC got(d.Zx[size_t(k)].Re, d.Zx[size_t(k)].Im);
        EXPECT_LT(std::abs(got / want - 1.0L), 1e-4L)
            << "k " << k << " got " << got.real() << " " << got.imag();
    }
}

INSTANTIATE_TEST_SUITE_P(Circuits, CoreEstimate,
                         ::testing::Values(TEstimateCase{"1mH", WaveFormatFloat, 32},
                                           TEstimateCase{"10uF", WaveFormatFloat, 32},
                                           TEstimateCase{"220uH + 2", WaveFormatFloat, 32},
                                           TEstimateCase{"1mH + 1.5", WAVE_FORMAT_PCM, 16},
                                           TEstimateCase{"220uH + 2", WAVE_FORMAT_PCM, 16}));

// ---- converter faults ----------------------------------------------------------

TEST(Faults, OffsetGainNoiseAndDelay_AsSet)
{
    TSimOptions o = TSimOptions::Exact();
    o.Faults.Offset[0] = 0.01;
    o.Faults.Offset[1] = -0.02;
    o.Faults.Gain[1] = 0.9;
    o.Faults.Noise = true;
    o.Faults.NoiseDb = -60;
    o.Faults.DelayFrames = 100;
    o.Shorted = true;
    TSimTestRig rig(o);
    const TSimCard plain(TSimOptions::Exact());
    EXPECT_EQ(rig.Card().Latency(), plain.Latency() + 100);
    // Silence in: offset plus noise out.
    const WAVEFORMATEX f = Format(2, 32, 48000, WaveFormatFloat);
    HWAVEIN h = nullptr;
    ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    TBuffer in(f, 48000);
    waveInPrepareHeader(h, &in.Hdr, sizeof(WAVEHDR));
    waveInAddBuffer(h, &in.Hdr, sizeof(WAVEHDR));
    waveInStart(h);
    rig.Advance(48000);
    for (int ch = 0; ch < 2; ++ch) {
        double sum = 0, sq = 0;
        for (DWORD i = 0; i < 48000; ++i)
            sum += in.SampleF(i, ch, 2);
        const double mean = sum / 48000;
        for (DWORD i = 0; i < 48000; ++i)
            sq += std::pow(in.SampleF(i, ch, 2) - mean, 2);
        EXPECT_NEAR(mean, o.Faults.Offset[ch], 1e-4);
        EXPECT_NEAR(std::sqrt(sq / 48000), 1e-3, 0.05e-3); // -60 dB
    }
    waveInReset(h);
    waveInClose(h);
}

TEST(Faults, DefaultsResembleAGood16BitCard)
{
    const TSimFaults d;
    EXPECT_TRUE(d.Noise);
    EXPECT_NEAR(d.NoiseDb, -90, 3);
    EXPECT_GT(std::abs(d.Gain[1] / d.Gain[0] - 1), 0.005);
    EXPECT_GT(std::abs(d.Offset[0]), 0.0005);
    const TSimFaults n = TSimFaults::None();
    EXPECT_FALSE(n.Noise || n.Quantise || n.Clip);
    EXPECT_EQ(n.Offset[0], 0);
    EXPECT_EQ(n.DelayFrames, 0u);
}

// ---- settings ------------------------------------------------------------------

TEST(SimSettings, SectionSimulator_ReadWithDefaultsAndClearLines)
{
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vornik_sim_" + std::to_string(::getpid()) + ".ini"))
                                 .string();
    std::ofstream(path) << "[Vornik]\nOutput=1\n[simulator]\nComponent = 10uF\n"
                           "Reference resistor=4.7\nShort=1\nNoise=off\nOffset 0=0.001\n"
                           "Offset 1=abc\nGain mismatch=0.02\nDelay=3.5\nSpeed=20\n";
    TSimOptions o;
    std::vector<std::string> lines;
    ReadSimOptions(TIniFile(path), o, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(o.Component, "10uF");
    EXPECT_EQ(o.ReferenceResistor, 4.7);
    EXPECT_TRUE(o.Shorted);
    EXPECT_FALSE(o.Faults.Noise);
    EXPECT_EQ(o.Faults.Offset[0], 0.001);
    EXPECT_EQ(o.Faults.Offset[1], TSimFaults().Offset[1]); // bad: default kept
    EXPECT_DOUBLE_EQ(o.Faults.Gain[1], 1.02);
    EXPECT_EQ(o.Faults.DelayFrames, TSimFaults().DelayFrames);
    EXPECT_EQ(o.Speed, 20);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"abc\" of key \"Offset 1\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"Delay\""), std::string::npos) << lines[1];

    std::ofstream(path) << "[Simulator]\nComponent=1mX\nReference resistor=-1\nSpeed=0\n"
                           "Noise=5\nShort=yes\n";
    TSimOptions d;
    lines.clear();
    ReadSimOptions(TIniFile(path), d, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(d.Component, "1mH + 1.5");
    EXPECT_EQ(d.ReferenceResistor, 10);
    EXPECT_EQ(d.Speed, 1);
    EXPECT_NE(lines[0].find("position"), std::string::npos) << lines[0];
    std::filesystem::remove(path);

    TSimOptions none;
    lines.clear();
    ReadSimOptions(TIniFile(path), none, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(none.Component, "1mH + 1.5");
}

// The fault kinds: the card's README lists each with its description, in
// the table's order (the table is what the settings, vornik-measure and the
// fault script read), and every one of them is injected by its name.
TEST(SimFaults, ReadmeListsTheTable_EveryKindInjects)
{
    std::ifstream readme(VORNIK_SIM_README);
    ASSERT_TRUE(readme) << VORNIK_SIM_README;
    std::vector<std::pair<std::string, std::string>> listed;
    const std::regex row(R"(^\| `([a-z-]+)` \| (.*) \|$)");
    for (std::string line; std::getline(readme, line);)
        if (std::smatch m; std::regex_match(line, m, row))
            listed.emplace_back(m[1], m[2]);
    EXPECT_EQ(listed, SimFaultKinds());
    ASSERT_FALSE(SimFaultKinds().empty());
    for (const auto& [kind, what] : SimFaultKinds()) {
        TSimCard card(TSimOptions::Exact());
        EXPECT_TRUE(card.InjectFault(kind)) << kind;
    }
    TSimCard card(TSimOptions::Exact());
    EXPECT_FALSE(card.InjectFault("output"));
    EXPECT_FALSE(card.InjectFault("input-open@start"));
}

// A fault's text: its kind, and the moment after an "@".
TEST(SimFaults, Texts_ReadOrRefusedWithTheReason)
{
    struct TCase
    {
        const char* Text;
        const char* Error; // nullptr: read
        TFaultMoment Moment = TFaultMoment::Start;
    };
    const TCase cases[] = {
        {"input-open", nullptr},
        {"mixer-write@start", nullptr},
        {"hold-output-volume@measure", nullptr, TFaultMoment::Measure},
        {"input-open@later", "the moment \"later\" of fault \"input-open@later\""},
        {"bogus", "unknown fault \"bogus\" (faults: output-open, "},
        {"", "unknown fault \"\""},
        {"Input-Open", "unknown fault \"Input-Open\""},
    };
    for (const TCase& c : cases) {
        TSimFaultPlan plan;
        plan.Kind = "before";
        const std::string why = ParseSimFault(c.Text, plan);
        if (!c.Error) {
            EXPECT_EQ(why, "") << c.Text;
            EXPECT_EQ(plan.Kind, std::string(c.Text).substr(0, std::string(c.Text).find('@')));
            EXPECT_EQ(plan.Moment, c.Moment) << c.Text;
        } else {
            EXPECT_NE(why.find(c.Error), std::string::npos) << c.Text << ": " << why;
            EXPECT_EQ(plan.Kind, "before") << c.Text;
        }
    }
    // The settings' key takes the same texts; a bad one keeps no fault.
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"input-slow@measure", "input-slow"}, {"none", ""}, {"slow", ""}}) {
        const std::string& value = c.first;
        const std::string& kind = c.second;
        TSimOptions o;
        TSimOptionSource src;
        src.Value = [Wanted = value](const std::string& Key, std::string& Text) {
            Text = Wanted;
            return Key == "Fault";
        };
        std::vector<std::string> lines;
        ReadSimOptions(src, o, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(o.Fault.Kind, kind) << value;
        EXPECT_EQ(lines.size(), value == "slow" ? 1u : 0u) << value;
    }
}

// The card the program gets: options from its own settings file.
TEST(SimSettings, ProgramCard_TakesTheSettingsFileOfTheProgram)
{
    const std::string path = SettingsFilePath();
    ASSERT_FALSE(std::filesystem::exists(path)) << "a settings file is in the way: " << path;
    std::ofstream(path) << "[Simulator]\nComponent=47uF\nReference resistor=22\nShort=1\n";
    auto card = CreateSimCardFromSettings();
    EXPECT_EQ(card->Component(), "47uF");
    EXPECT_EQ(card->ReferenceResistor(), 22);
    EXPECT_TRUE(card->Shorted());
    EXPECT_EQ(card->Speed(), 1);
    std::filesystem::remove(path);
    card = CreateSimCardFromSettings(); // no file: the defaults
    EXPECT_EQ(card->Component(), "1mH + 1.5");
    EXPECT_FALSE(card->Shorted());
}

} // namespace

namespace {

// The front-end keys: each value read, each bad value one line with the
// key and the default kept; Card sets all of them, the keys after it
// change that start.
TEST(SimSettings, FrontEndKeys_ReadOverTheCardTheyStartFrom)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Keys;
        std::function<bool(const TSimFrontEnd&)> Holds;
        int Lines;
    };
    const TSimFrontEnd ordinary;
    auto same = [](const TSimFrontEnd& a, const TSimFrontEnd& b) {
        for (int i = 0; i < 2; ++i)
            if (a.Input[i].HighPassHz != b.Input[i].HighPassHz ||
                a.Input[i].LowPass != b.Input[i].LowPass ||
                a.Input[i].SkewFrames != b.Input[i].SkewFrames ||
                a.Input[i].InputOhms != b.Input[i].InputOhms ||
                a.Input[i].InputFarads != b.Input[i].InputFarads)
                return false;
        return a.Crosstalk == b.Crosstalk && a.CrosstalkDb == b.CrosstalkDb;
    };
    const TCase cases[] = {
        {"NoKeys_Ordinary", {}, [&](const TSimFrontEnd& f) { return same(f, ordinary); }, 0},
        {"Ideal", {{"Card", "ideal"}}, [](const TSimFrontEnd& f) { return f.IsIdeal(); }, 0},
        {"IdealCaseBlind",
         {{"Card", "IDEAL"}},
         [](const TSimFrontEnd& f) { return f.IsIdeal(); },
         0},
        {"IdealThenOnePart",
         {{"Card", "ideal"}, {"Skew 1", "0.25"}},
         [](const TSimFrontEnd& f) {
             return f.Input[1].SkewFrames == 0.25 && f.Input[0].HighPassHz == 0 && !f.Crosstalk;
         },
         0},
        {"EveryKey",
         {{"High-pass 0", "2"},
          {"High-pass 1", "0"},
          {"Low-pass 0", "off"},
          {"Low-pass 1", "0.3"},
          {"Skew 0", "-0.5"},
          {"Skew 1", "1"},
          {"Input resistance 0", "off"},
          {"Input resistance 1", "1e6"},
          {"Input capacitance 0", "0"},
          {"Input capacitance 1", "470"},
          {"Crosstalk", "-60"}},
         [](const TSimFrontEnd& f) {
             return f.Input[0].HighPassHz == 2 && f.Input[1].HighPassHz == 0 &&
                    f.Input[0].LowPass == 0 && f.Input[1].LowPass == 0.3 &&
                    f.Input[0].SkewFrames == -0.5 && f.Input[1].SkewFrames == 1 &&
                    std::isinf(f.Input[0].InputOhms) && f.Input[1].InputOhms == 1e6 &&
                    f.Input[0].InputFarads == 0 &&
                    std::abs(f.Input[1].InputFarads - 470e-12) < 1e-24 && f.Crosstalk &&
                    f.CrosstalkDb == -60;
         },
         0},
        {"CrosstalkOff",
         {{"Crosstalk", "off"}},
         [](const TSimFrontEnd& f) { return !f.Crosstalk; },
         0},
        {"BadValues_DefaultsKept",
         {{"Card", "perfect"},
          {"High-pass 0", "-1"},
          {"Low-pass 1", "0.5"},
          {"Skew 1", "1.5"},
          {"Input resistance 1", "0"},
          {"Input capacitance 0", "-3"},
          {"Crosstalk", "6"},
          {"Skew 0", "abc"}},
         [&](const TSimFrontEnd& f) { return same(f, ordinary); },
         8},
    };
    for (const TCase& c : cases) {
        TSimOptions o;
        TSimOptionSource src;
        src.Value = [&](const std::string& Key, std::string& Text) {
            for (const auto& [k, v] : c.Keys)
                if (k == Key) {
                    Text = v;
                    return true;
                }
            return false;
        };
        std::vector<std::string> lines;
        ReadSimOptions(src, o, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_TRUE(c.Holds(o.FrontEnd)) << c.Name;
        EXPECT_EQ(int(lines.size()), c.Lines) << c.Name;
        for (const std::string& l : lines) {
            bool named = false;
            for (const auto& [k, v] : c.Keys)
                named = named || l.find("\"" + v + "\" of key \"" + k + "\"") != std::string::npos;
            EXPECT_TRUE(named) << l;
            EXPECT_NE(l.find("the default"), std::string::npos) << l;
        }
        // Every set of options that was read makes a card.
        EXPECT_NO_THROW(TSimCard{o}) << c.Name;
    }
}

// The front ends delay both inputs alike by whole frames, which the card's
// latency counts; ideal inputs add nothing.
TEST(FrontEnd, Latency_CountsTheFrontEndsDelay)
{
    TSimOptions ideal = TSimOptions::Exact(), ordinary = TSimOptions::Exact();
    ordinary.FrontEnd = TSimFrontEnd();
    EXPECT_EQ(TSimCard(ordinary).Latency(),
              TSimCard(ideal).Latency() + TFrontEndFilter::FrontEndDelay);
}

} // namespace

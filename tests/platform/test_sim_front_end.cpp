// The simulated card's input front ends: each filter, and the chain of one
// input, against the analytic response of its analog prototype (bilinear,
// so on the frequency axis tan(pi f / rate)), measured from long sines at
// the ten measuring frequencies; the input load in the fixture's response.
#include "uSimFrontEnd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace vornik::platform::sim;
using TC = std::complex<long double>;

namespace {

constexpr long double Pi = std::numbers::pi_v<long double>;
const TC J(0, 1);

// The analog prototypes on the warped frequency axis.
TC HighPassModel(double CornerHz, double F, double Rate)
{
    const long double w = std::tan(Pi * F / Rate), wc = std::tan(Pi * CornerHz / Rate);
    return J * w / (J * w + wc);
}

TC LowPassModel(double Corner, double F, double Rate)
{
    const long double w = std::tan(Pi * F / Rate), wc = std::tan(Pi * (long double)Corner);
    const TC s = J * w / wc;
    return 1.0L / (s * s + std::numbers::sqrt2_v<long double> * s + 1.0L);
}

TC DelayModel(double Frames, double F, double Rate)
{
    return std::polar(1.0L, -2 * Pi * F / Rate * (long double)Frames);
}

// One input's whole front end: high-pass, low-pass and skew in turn, each
// off when not set.
TC InputModel(const TSimInputFrontEnd& In, double F, double Rate)
{
    TC h = DelayModel(SkewWholeDelay + In.SkewFrames, F, Rate);
    if (In.HighPassHz > 0)
        h *= HighPassModel(In.HighPassHz, F, Rate);
    if (In.LowPass > 0)
        h *= LowPassModel(In.LowPass, F, Rate);
    return h;
}

// The complex gain of a filter at F: a cosine through it, settled for
// Settle frames, then correlated over Periods whole periods of F (F = m Rate / L).
TC MeasuredGain(const std::function<double(double)>& Filter, double F, double Rate,
                std::size_t Settle, std::size_t Frames)
{
    const long double w = 2 * Pi * F / Rate;
    TC s = 0;
    for (std::size_t n = 0; n < Settle + Frames; ++n) {
        const double y = Filter(double(std::cos(w * (long double)n)));
        if (n >= Settle)
            s += (long double)y * std::polar(1.0L, -w * (long double)n);
    }
    return s * (2.0L / (long double)Frames);
}

struct TInputCase
{
    const char* Name;
    TSimInputFrontEnd Input;
    double Rate;
    unsigned L;       // block length of the measuring frequencies 2^k Rate / L
    double Tolerance; // of |H measured - H model|
};

TSimInputFrontEnd Part(double Hp, double Lp, double Skew)
{
    TSimInputFrontEnd p;
    p.HighPassHz = Hp;
    p.LowPass = Lp;
    p.SkewFrames = Skew;
    return p;
}

class InputFrontEnd : public ::testing::TestWithParam<TInputCase>
{
};

TEST_P(InputFrontEnd, MatchesItsAnalyticResponseAtTheTenFrequencies)
{
    const TInputCase& c = GetParam();
    // Settled for 40 time constants of the slowest part (the high-pass).
    const std::size_t settle =
        c.Input.HighPassHz > 0 ? std::size_t(40 * c.Rate / (2 * Pi * c.Input.HighPassHz)) : 256;
    for (int k = 0; k < 10; ++k) {
        const double f = double(1 << k) * c.Rate / c.L;
        TInputChain filter(c.Input, c.Rate);
        const TC got = MeasuredGain([&](double x) { return filter.ProcessBlock(&x, 1), x; }, f,
                                    c.Rate, settle, c.L);
        const TC want = InputModel(c.Input, f, c.Rate);
        EXPECT_LT(double(std::abs(got - want)), c.Tolerance)
            << c.Name << " at " << f << " Hz: |H| " << double(std::abs(got)) << " want "
            << double(std::abs(want)) << ", phase " << double(std::arg(got / want)) << " rad off";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, InputFrontEnd,
    ::testing::Values(
        TInputCase{"HighPass4Hz_100k", Part(4, 0, 0), 100000, 4096, 1e-9},
        TInputCase{"HighPass5Hz_44k1", Part(5, 0, 0), 44100, 2048, 1e-9},
        TInputCase{"HighPass100Hz_8k", Part(100, 0, 0), 8000, 4096, 1e-9},
        TInputCase{"LowPass040_100k", Part(0, 0.40, 0), 100000, 4096, 1e-9},
        TInputCase{"LowPass036_44k1", Part(0, 0.36, 0), 44100, 2048, 1e-9},
        TInputCase{"LowPass010_48k", Part(0, 0.10, 0), 48000, 2048, 1e-9},
        TInputCase{"Skew01_100k", Part(0, 0, 0.1), 100000, 4096, 1e-5},
        TInputCase{"Skew005_44k1", Part(0, 0, 0.05), 44100, 2048, 1e-5},
        TInputCase{"SkewMinus037_44k1", Part(0, 0, -0.37), 44100, 2048, 1e-5},
        TInputCase{"SkewWholeFrame_100k", Part(0, 0, 1.0), 100000, 4096, 1e-5},
        TInputCase{"SkewHalfFrame_44k1_HighestBandAt028", Part(0, 0, 0.5), 44100, 1830, 1e-5},
        TInputCase{"NoSkew_WholeFramesOnly", Part(0, 0, 0), 100000, 4096, 1e-12},
        TInputCase{"OrdinaryInput0_100k", TSimFrontEnd().Input[0], 100000, 4096, 1e-5},
        TInputCase{"OrdinaryInput1_100k", TSimFrontEnd().Input[1], 100000, 4096, 1e-5},
        TInputCase{"OrdinaryInput1_44k1", TSimFrontEnd().Input[1], 44100, 2048, 1e-5}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The two inputs of the front end together: input 1 also carries input 0
// at the crosstalk's level, through input 1's filters.
TEST(FrontEnd, BothInputsWithCrosstalk_AsTheModel)
{
    struct TCase
    {
        const char* Name;
        double CrosstalkDb;
        double Rate;
        unsigned L;
    };
    const TCase cases[] = {{"Ordinary", -90, 100000, 4096}, {"StrongCrosstalk", -20, 44100, 2048}};
    for (const TCase& c : cases) {
        TSimFrontEnd o;
        o.CrosstalkDb = c.CrosstalkDb;
        const long double x = std::pow(10.0L, (long double)c.CrosstalkDb / 20);
        for (int k = 0; k < 10; k += 3) {
            const double f = double(1 << k) * c.Rate / c.L;
            // A on input 0 and B = A / 2 on input 1: each output correlated alone.
            for (int out = 0; out < 2; ++out) {
                TFrontEndFilter fe(o, c.Rate);
                ASSERT_TRUE(fe.Active());
                const TC got = MeasuredGain(
                    [&](double a) {
                        double y[2] = {a, a / 2};
                        fe.Process(&y[0], &y[1], 1);
                        return y[out];
                    },
                    f, c.Rate, std::size_t(40 * c.Rate / (2 * Pi * 4)), c.L);
                const TC want = out == 0 ? InputModel(o.Input[0], f, c.Rate)
                                         : (0.5L + x) * InputModel(o.Input[1], f, c.Rate);
                EXPECT_LT(double(std::abs(got - want)), 1e-5)
                    << c.Name << " input " << out << " at " << f << " Hz";
            }
        }
    }
}

// The ideal card's front end does nothing: not active, no delay; any one
// part set makes it active.
TEST(FrontEnd, IdealOptions_AreInactive_AnyPartMakesItActive)
{
    EXPECT_FALSE(TFrontEndFilter(TSimFrontEnd::Ideal(), 48000).Active());
    EXPECT_EQ(TFrontEndFilter(TSimFrontEnd::Ideal(), 48000).Delay(), 0u);
    EXPECT_TRUE(TFrontEndFilter(TSimFrontEnd(), 48000).Active());
    const std::function<void(TSimFrontEnd&)> parts[] = {
        [](TSimFrontEnd& f) { f.Input[0].HighPassHz = 1; },
        [](TSimFrontEnd& f) { f.Input[1].LowPass = 0.45; },
        [](TSimFrontEnd& f) { f.Input[1].SkewFrames = -0.01; },
        [](TSimFrontEnd& f) { f.Input[1].InputOhms = 1e6; },
        [](TSimFrontEnd& f) { f.Input[0].InputFarads = 1e-12; },
        [](TSimFrontEnd& f) { f.Crosstalk = true; },
    };
    for (const auto& set : parts) {
        TSimFrontEnd f = TSimFrontEnd::Ideal();
        set(f);
        EXPECT_FALSE(f.IsIdeal());
        EXPECT_EQ(TFrontEndFilter(f, 48000).Delay(), TFrontEndFilter::FrontEndDelay);
    }
}

// The junction loaded by input 1: R parallel to Rin and Cin, in series
// with Zx; without a load the fixture's own response.
TEST(FrontEnd, InputLoad_InTheFixtureResponse)
{
    struct TCase
    {
        const char* Component;
        long double R, Rin, Cin, F;
    };
    const TCase cases[] = {
        {"1mH + 1.5", 10, 20e3L, 100e-12L, 1000},
        {"47nF", 1000, 20e3L, 100e-12L, 12500},
        {"100mH + 20", 100, 20e3L, 100e-12L, 24.4L},
        {"10uF", 10, 1e6L, 0, 50},
        {"1k", 1000, std::numeric_limits<double>::infinity(), 1e-9L, 10000},
    };
    for (const TCase& c : cases) {
        const TComponent zx = TComponent::Parse(c.Component);
        ASSERT_TRUE(zx.Valid());
        TSimInputFrontEnd in;
        in.InputOhms = double(c.Rin);
        in.InputFarads = double(c.Cin);
        const long double w = 2 * Pi * c.F;
        const auto z = zx.Impedance(w);
        const TC yl = 1.0L / c.R + (std::isfinite(c.Rin) ? 1.0L / c.Rin : 0.0L) + J * w * c.Cin;
        const TC want = (1.0L / yl) / (TC(z.Re, z.Im) + 1.0L / yl);
        const TC got = LoadedResponse(zx, c.R, in, w);
        EXPECT_LT(std::abs(got / want - 1.0L), 1e-15L) << c.Component;
    }
    // No load: exactly the fixture's own response.
    const TComponent zx = TComponent::Parse("220uH + 2");
    long double re = 0, im = 0;
    zx.Response(2 * Pi * 3000, 10, re, im);
    EXPECT_EQ(LoadedResponse(zx, 10, TSimInputFrontEnd{}, 2 * Pi * 3000), TC(re, im));
    // A capacitor at DC stays an open circuit with a load.
    EXPECT_EQ(LoadedResponse(TComponent::Parse("1uF"), 10, TSimFrontEnd().Input[1], 0), TC(0));
}

// Both inputs through the front end in runs of any length (as the card
// feeds it), bit for bit what each input's parts give in turn, frame by
// frame; input 1 with the crosstalk before its filters.
TEST(FrontEnd, Runs_BitForBitThePartsInTurn)
{
    struct TCase
    {
        const char* Name;
        double Skew0, Skew1;
        double Rate;
    };
    const TCase cases[] = {
        {"Ordinary", 0, 0.1, 100000},
        {"BothSkewed", -0.6, 1, 44100},
        {"Input1Whole", 0.35, 0, 8000},
    };
    const unsigned runs[] = {1, 31, 32, 5, 64, 128, 3, 100, 17, 2, 65};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSimFrontEnd o;
        o.Input[0].SkewFrames = c.Skew0;
        o.Input[1].SkewFrames = c.Skew1;
        o.CrosstalkDb = -20; // strong enough to change input 1 where it is added
        TFrontEndFilter fe(o, c.Rate);
        ASSERT_TRUE(fe.Active());
        const double crosstalk = std::pow(10.0, o.CrosstalkDb / 20);
        // The reference: each part on its own, frame by frame.
        TBiquad hp[2], lp[2];
        TFractionalDelay skew[2] = {TFractionalDelay(c.Skew0), TFractionalDelay(c.Skew1)};
        for (int i = 0; i < 2; ++i) {
            hp[i] = TBiquad::HighPass1(o.Input[i].HighPassHz, c.Rate);
            lp[i] = TBiquad::LowPass2(o.Input[i].LowPass);
        }
        std::uint64_t state = 12345;
        std::size_t frame = 0;
        for (int pass = 0; pass < 3; ++pass)
            for (const unsigned n : runs) {
                double x[2][128], want[2][128];
                for (unsigned k = 0; k < n; ++k) {
                    for (int i = 0; i < 2; ++i) {
                        state = state * 6364136223846793005ull + 1442695040888963407ull;
                        x[i][k] = double(std::int64_t(state >> 11) - (std::int64_t(1) << 52)) /
                                  double(std::int64_t(1) << 52);
                    }
                    for (int i = 0; i < 2; ++i) {
                        const double v = i == 1 ? x[1][k] + crosstalk * x[0][k] : x[0][k];
                        want[i][k] = lp[i].Process(hp[i].Process(v));
                        skew[i].ProcessBlock(&want[i][k], 1);
                    }
                }
                fe.Process(x[0], x[1], n);
                for (int i = 0; i < 2; ++i)
                    for (unsigned k = 0; k < n; ++k)
                        ASSERT_EQ(x[i][k], want[i][k]) << "input " << i << " frame " << frame + k;
                frame += n;
            }
    }
}

// The skew over blocks of any length gives the plain convolution with its
// impulse response, frame for frame; a delay by whole frames gives the
// frames as they came in.
TEST(FractionalDelay, Blocks_AsTheImpulseResponse)
{
    const unsigned blocks[] = {32, 4, 64, 60, 8, 1, 28, 100, 12, 64, 37, 200};
    for (const double frames : {0.0, 0.1, -0.45, 1.0}) {
        SCOPED_TRACE(frames);
        TFractionalDelay skew(frames);
        const std::vector<double> h = skew.Impulse();
        ASSERT_EQ(h.size(), SkewTaps);
        std::vector<double> in;
        double phase = 0.1;
        for (int pass = 0; pass < 6; ++pass)
            for (const unsigned n : blocks) {
                std::vector<double> x(n);
                for (unsigned k = 0; k < n; ++k) {
                    phase += 0.77;
                    x[k] = std::sin(phase) + 0.25 * std::cos(3.1 * phase);
                    in.push_back(x[k]);
                }
                skew.ProcessBlock(x.data(), n);
                for (unsigned k = 0; k < n; ++k) {
                    const std::size_t at = in.size() - n + k;
                    double want = 0;
                    for (unsigned j = 0; j < SkewTaps; ++j) {
                        const std::size_t age = SkewTaps - 1 - j;
                        want += h[age] * (at >= age ? in[at - age] : 0.0);
                    }
                    if (frames == 0) {
                        EXPECT_EQ(want, at >= SkewWholeDelay ? in[at - SkewWholeDelay] : 0.0);
                    }
                    ASSERT_EQ(x[k], want) << "block of " << n << ", frame " << at;
                }
            }
    }
}

} // namespace

// The measuring signal through an ideal fixture: one period of the multi-sine,
// unquantised, passed through the exact steady-state response of Zx in series
// with R, must give the exact impedance at the ten frequencies and the exact
// fitted inductance or capacitance. This holds only when every component of
// the period falls exactly on its analysis bin; any leakage mixes bin c with
// its mirror bin in the paired-sample transform and shows up here.
#include "uEstimate.h"
#include "uFour1.h"
#include "uSignalGen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace {

using LD = long double;
using CLD = std::complex<LD>;

constexpr LD R = 10;

// Relative tolerance of the exactness checks. The chain is computed in long
// double throughout; what remains is rounding, far below this.
constexpr LD Tolerance = 1e-9L;

// Zx = Rs + j w Ls + 1 / (j w Cs); Cs = 0 means no capacitor.
struct TComponent
{
    const char* Name;
    LD Rs, Ls, Cs;
    TFitKind Fit;

    CLD Zx(LD Omega) const
    {
        CLD z(Rs, Omega * Ls);
        if (Cs > 0)
            z += CLD(0, -1 / (Omega * Cs));
        return z;
    }
    // Resistor-side transfer R / (Zx + R); a series capacitor blocks DC.
    CLD H(LD Omega) const
    {
        if (Omega == 0 && Cs > 0)
            return 0;
        return R / (Zx(Omega) + R);
    }
};

// Stores the unquantised value: one long double per sample.
void LongDoubleWriter(void* Dest, long double Value)
{
    std::memcpy(Dest, &Value, sizeof Value);
}

// One period of FillMultiSin's output at Rate, as generated (no rounding).
std::vector<LD> MultiSinPeriod(std::uint32_t Rate)
{
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nSamplesPerSec = Rate;
    f.nChannels = 1;
    f.wBitsPerSample = WORD(8 * sizeof(LD));
    UpdateWaveFormat(f);
    const std::uint32_t L = MultiSinLength(Rate);
    std::vector<LD> period(L);
    EXPECT_TRUE(FillMultiSin(period.data(), period.size() * sizeof(LD), f, 9, 1, 1024, "Op", {},
                             &LongDoubleWriter));
    return period;
}

// Table of cos and sin of 2 pi m / N, m = 0 .. N-1.
struct TRoots
{
    std::vector<LD> Cos, Sin;
    explicit TRoots(std::size_t N) : Cos(N), Sin(N)
    {
        for (std::size_t m = 0; m < N; ++m) {
            const LD a = TwoPi * LD(m) / LD(N);
            Cos[m] = std::cos(a);
            Sin[m] = std::sin(a);
        }
    }
};

// Direct DFT X_k = sum_n x_n exp(-2 pi i n k / N) of the real x.
std::vector<CLD> Spectrum(const std::vector<LD>& x, const TRoots& W)
{
    const std::size_t N = x.size();
    std::vector<CLD> X(N);
    for (std::size_t k = 0; k < N; ++k) {
        LD re = 0, im = 0;
        for (std::size_t n = 0, m = 0; n < N; ++n, m = (m + k < N ? m + k : m + k - N)) {
            re += x[n] * W.Cos[m];
            im -= x[n] * W.Sin[m];
        }
        X[k] = CLD(re, im);
    }
    return X;
}

// Real part of the inverse DFT (1/N) sum_k X_k exp(2 pi i n k / N).
std::vector<LD> RealInverse(const std::vector<CLD>& X, const TRoots& W)
{
    const std::size_t N = X.size();
    std::vector<LD> x(N);
    for (std::size_t n = 0; n < N; ++n) {
        LD re = 0;
        for (std::size_t k = 0, m = 0; k < N; ++k, m = (m + n < N ? m + n : m + n - N))
            re += X[k].real() * W.Cos[m] - X[k].imag() * W.Sin[m];
        x[n] = re / LD(N);
    }
    return x;
}

// The resistor-side signal in steady state for the periodic generator-side
// signal of spectrum G at sample rate Rate: bin n (frequency n * Rate / L) times H, the
// negative frequencies times conj(H), the Nyquist bin times Re(H).
std::vector<LD> FixtureResponse(const std::vector<CLD>& G, const TComponent& C, std::uint32_t Rate,
                                const TRoots& W)
{
    const std::size_t L = G.size();
    std::vector<CLD> Y(L);
    for (std::size_t n = 0; n <= L / 2; ++n) {
        const CLD h = C.H(TwoPi * Rate * LD(n) / LD(L));
        if (n == 0) {
            Y[0] = G[0] * h;
        } else if (n == L / 2) {
            Y[n] = G[n] * h.real();
        } else {
            Y[n] = G[n] * h;
            Y[L - n] = G[L - n] * std::conj(h);
        }
    }
    return RealInverse(Y, W);
}

struct TRateCase
{
    std::uint32_t Rate;
};

class MultiSinThroughFixture : public ::testing::TestWithParam<TRateCase>
{
};

TEST_P(MultiSinThroughFixture, GivesExactImpedanceAndFit)
{
    const std::uint32_t rate = GetParam().Rate;
    const std::vector<LD> g = MultiSinPeriod(rate);
    const std::size_t L = g.size();
    ASSERT_EQ(L, MultiSinLength(rate));
    const TRoots roots(L);
    const std::vector<CLD> spectrum = Spectrum(g, roots);

    static const TComponent components[] = {
        {"1 mH + 1.5 ohm", 1.5L, 1e-3L, 0, TFitKind::Inductance},
        {"10 uF", 0, 0, 1e-5L, TFitKind::Capacitance},
        {"220 uH + 2 ohm", 2, 220e-6L, 0, TFitKind::Inductance},
        {"100 ohm", 100, 0, 0, TFitKind::None},
    };
    for (const TComponent& c : components) {
        SCOPED_TRACE(c.Name);
        TImpedanceEstimate est([] { return std::int64_t(0); });
        est.SetSampleRate(rate);
        est.SetRefResistance(R);
        TDataMatrix block{g, FixtureResponse(spectrum, c, rate, roots)};
        est.EstimateImpedance(block);
        const TImpedanceDisplay& d = est.GetDisplay();
        ASSERT_EQ(d.ValidCount, EstimateFrequencyCount);

        LD smallest = HUGE_VALL; // smallest |Zx| measured, the scale of Rs
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            const LD omega = TwoPi * rate * LD(1u << k) / LD(L);
            const CLD z = c.Zx(omega);
            smallest = std::min(smallest, std::abs(z));
            const LD err = std::abs(CLD(d.Zx[k].Re, d.Zx[k].Im) - z) / std::abs(z);
            EXPECT_LT(double(err), double(Tolerance)) << "frequency " << k;
        }
        switch (c.Fit) {
        case TFitKind::Inductance:
            ASSERT_EQ(d.Fit, TFitKind::Inductance);
            EXPECT_NEAR(double(d.Lx / c.Ls), 1.0, double(Tolerance));
            break;
        case TFitKind::Capacitance:
            ASSERT_EQ(d.Fit, TFitKind::Capacitance);
            EXPECT_NEAR(double(d.Cx / c.Cs), 1.0, double(Tolerance));
            break;
        case TFitKind::None:
            // A resistor: no reactance to fit; what is left must be rounding.
            EXPECT_LT(double(std::fabs(d.Lx) * TwoPi * rate / c.Rs), double(Tolerance));
            break;
        }
        const TSeriesValues s = EquivalentSeries(d);
        ASSERT_TRUE(s.RsDefined);
        EXPECT_NEAR(double(s.Rs), double(c.Rs), double(Tolerance * smallest));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, MultiSinThroughFixture,
                         ::testing::Values(TRateCase{44100}, TRateCase{96000}),
                         [](const ::testing::TestParamInfo<TRateCase>& i) {
                             return "Rate" + std::to_string(i.param.Rate);
                         });

} // namespace

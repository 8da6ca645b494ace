// The standard tone set: its block lengths and frequencies, its measuring
// signal, the direct transform of its bins and the estimate and channel
// ratio that take their frequencies from it. References are independent:
// Four1 on the same data, the closed form of a cosine's bin, and the
// impedance of the component itself.
#include "uCompensation.h"
#include "uEstimate.h"
#include "uFour1.h"
#include "uSignalGen.h"
#include "uToneBins.h"
#include "uToneSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using LD = long double;
using CLD = std::complex<LD>;

// Indexed by tone number, in the same order as the cycle counts. The values are whole hertz, exact
// in long double, so the tests can compare frequencies with plain equality.
constexpr std::array<LD, ToneCount> StandardHz{20, 50, 100, 120, 200, 500, 1000, 2000, 5000, 10000};

TEST(ToneSet, BlockLengthAndFrequencies_PerRate)
{
    struct Case
    {
        std::uint32_t Rate, Length;
    };
    // Each length is a tenth of a second of frames, which puts the bins 10 Hz apart: at 44100 the
    // block has 4410 frames, 20 Hz is 2 cycles and 10 kHz is 1000 cycles.
    for (const Case c : {Case{44100, 4410}, Case{48000, 4800}, Case{96000, 9600},
                         Case{100000, 10000}, Case{22050, 2205}}) {
        SCOPED_TRACE(c.Rate);
        ASSERT_EQ(ToneBlockLength(TToneSet::Standard, c.Rate), c.Length);
        EXPECT_TRUE(IsToneBlockLength(TToneSet::Standard, c.Length));
        for (int k = 0; k < ToneCount; ++k)
            EXPECT_EQ(ToneFrequency(TToneSet::Standard, c.Rate, c.Length, k), StandardHz[k]);
    }
    // Too slow for the 10 kHz tone.
    for (const std::uint32_t Rate : {0u, 8000u, 11025u, 22049u})
        EXPECT_EQ(ToneBlockLength(TToneSet::Standard, Rate), 0u) << Rate;
    // An unusable rate is explained by a text naming both the needed and the actual rate; an empty
    // text means the set can run at that rate.
    EXPECT_EQ(ToneRateError(TToneSet::Standard, 11025),
              "the standard tones need at least 22050 frames per second, the devices run at 11025");
    EXPECT_EQ(ToneRateError(TToneSet::Standard, 44100), "");
    EXPECT_EQ(ToneRateError(TToneSet::Octave, 8000), "");
    // The octave set keeps its periods and tones.
    for (const std::uint32_t Rate : {44100u, 74999u, 75000u, 100000u, 150001u})
        EXPECT_EQ(ToneBlockLength(TToneSet::Octave, Rate), MultiSinLength(Rate)) << Rate;
    // Octave tone k makes 2^k cycles per block, so k = 9 gives 44100 * 512 / 2048 = 11025 Hz.
    // Dividing by a power of two is exact, so equality holds.
    for (int k = 0; k < ToneCount; ++k)
        EXPECT_EQ(ToneFrequency(TToneSet::Octave, 44100, 2048, k), LD(44100) * LD(1u << k) / 2048);
    // Tone numbers run from 0 to 9, so 10 is one past the end and must answer 0 instead of a
    // frequency.
    EXPECT_EQ(ToneFrequency(TToneSet::Standard, 44100, 4410, 10), 0);
    // A block length of 0 must give 0 as well, not a division by zero.
    EXPECT_EQ(ToneFrequency(TToneSet::Standard, 44100, 0, 3), 0);
}

TEST(ToneSet, BlockLengthCheck_PerSet)
{
    struct Case
    {
        TToneSet Set;
        std::size_t Length;
        bool Usable;
    };
    // The highest standard tone makes 1000 cycles per block and needs more than two frames per
    // cycle, so 2000 is refused and 2001 is the shortest length accepted. The length need not be a
    // tenth of a second of a real rate: 2048 passes. The last row lies just above 2^22 frames and
    // is refused.
    const Case cases[] = {
        {TToneSet::Octave, 2048, true},    {TToneSet::Octave, 4096, true},
        {TToneSet::Octave, 1024, false},   {TToneSet::Octave, 4410, false},
        {TToneSet::Standard, 4410, true},  {TToneSet::Standard, 2048, true},
        {TToneSet::Standard, 2000, false}, {TToneSet::Standard, 2001, true},
        {TToneSet::Standard, 0, false},    {TToneSet::Standard, (1u << 22) + 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsToneBlockLength(c.Set, c.Length), c.Usable)
            << ToneSetName(c.Set) << " " << c.Length;
}

TEST(ToneSet, Names_RoundTrip)
{
    for (const TToneSet Set : {TToneSet::Octave, TToneSet::Standard})
        EXPECT_EQ(ParseToneSet(ToneSetName(Set)), Set);
    EXPECT_EQ(ParseToneSet("Standard"), TToneSet::Standard);
    // The whole word has to match: one letter too many gives no value, not the nearest set.
    EXPECT_FALSE(ParseToneSet("octaves").has_value());
    EXPECT_FALSE(ParseToneSet("").has_value());
}

// Bins of Four1 on a real block taken as complex points with zero imaginary
// parts: X_c = sum x_n exp(+2 pi i c n / L), what TToneBins computes.
TEST(ToneBins, PowerOfTwoLength_MatchesFour1)
{
    constexpr std::uint32_t L = 2048;
    // The fixed seed gives the same block on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<LD> x(L);
    for (LD& v : x)
        v = u(gen);
    // Real and imaginary parts alternate, hence 2 * L values. Four1 overwrites this array with its
    // result, so the samples stay in x for the second transform.
    std::vector<LD> points(2 * L, 0);
    for (std::uint32_t n = 0; n < L; ++n)
        points[2 * n] = x[n];
    Four1(points.data(), std::int32_t(L), 1);
    // The list takes in the edges: 0 is the mean, 1024 is half the block length, and 2047 is the
    // last bin, the conjugate of bin 1 for real input.
    const std::vector<std::uint32_t> bins{0, 1, 2, 5, 12, 100, 511, 1023, 1024, 2047};
    const TToneBins t(L, bins);
    std::vector<TComplex> out(bins.size());
    t.Transform(x.data(), out.data());
    for (std::size_t b = 0; b < bins.size(); ++b) {
        SCOPED_TRACE(bins[b]);
        EXPECT_NEAR(double(out[b].Re), double(points[2 * bins[b]]), 1e-12);
        EXPECT_NEAR(double(out[b].Im), double(points[2 * bins[b] + 1]), 1e-12);
    }
}

// A cosine of c cycles and phase phi: (L/2) e^{-i phi} at bin c, nothing at
// the other tone bins, at every standard length.
TEST(ToneBins, Cosine_GivesConjugatedPhasorOnItsBinOnly)
{
    const TToneCycles& c = ToneCycles(TToneSet::Standard);
    const std::vector<std::uint32_t> bins(c.begin(), c.end());
    for (const std::uint32_t L : {2205u, 4410u, 4800u, 9600u, 10000u}) {
        const TToneBins t(L, bins);
        // These are the tones of 2, 12, 100 and 1000 cycles, from the lowest to the highest.
        for (const int k : {0, 3, 6, 9}) {
            SCOPED_TRACE(testing::Message() << L << " tone " << k);
            // The phase is never zero here, because at phase 0 the bin would be real and a wrong
            // sign in the exponent would go unseen.
            const LD phi = 0.3L + k;
            std::vector<LD> x(L);
            for (std::uint32_t n = 0; n < L; ++n)
                x[n] = std::cos(TwoPi * LD(bins[k]) * LD(n) / LD(L) + phi);
            std::vector<TComplex> out(bins.size());
            t.Transform(x.data(), out.data());
            for (std::size_t b = 0; b < bins.size(); ++b) {
                // The cosine is half e^{i(a + phi)} plus half e^{-i(a + phi)}. The kernel e^{+i a}
                // cancels the rotation of the second half, which adds up to (L/2) e^{-i phi},
                // while the first half sums to zero over whole cycles.
                const CLD want = b == std::size_t(k) ? std::polar(LD(L) / 2, -phi) : CLD(0);
                // The bound grows with L as the bin itself does: for 2205 frames it is about
                // 2.2e-6 against a peak of 1102.5.
                EXPECT_NEAR(double(out[b].Re), double(want.real()), 1e-9 * L) << b;
                EXPECT_NEAR(double(out[b].Im), double(want.imag()), 1e-9 * L) << b;
            }
        }
    }
}

TEST(ToneBins, BadShape_Throws)
{
    EXPECT_THROW(TToneBins(0, {}), std::invalid_argument);
    // Bins are counted from 0, so for 100 points bin 99 is the last one and 100 is out of range.
    EXPECT_THROW(TToneBins(100, {1, 100}), std::invalid_argument);
}

WAVEFORMATEX Format16(std::uint32_t Rate)
{
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nChannels = 2;
    f.nSamplesPerSec = Rate;
    f.wBitsPerSample = 16;
    UpdateWaveFormat(f);
    return f;
}

std::vector<std::int16_t> Fill(TToneSet Set, std::uint32_t Rate, std::uint32_t Frames)
{
    const WAVEFORMATEX f = Format16(Rate);
    std::vector<std::int16_t> s(2 * std::size_t(Frames), 0);
    // The size is passed in bytes: 4410 frames are 8820 samples and 17640 bytes.
    const bool ok = FillToneSignal(s.data(), s.size() * 2, f, Set, "Test", {});
    // A function that returns a value cannot use ASSERT_TRUE, so a failed fill is reported and the
    // test goes on with the buffer as it stands.
    EXPECT_TRUE(ok);
    return s;
}

// The standard signal: peak 0.45 of full scale, odd, both channels equal,
// the same amplitude at every tone and nothing at other bins.
TEST(ToneSignal, Standard_OddPeakAndOnItsBins)
{
    for (const std::uint32_t Rate : {44100u, 48000u, 96000u}) {
        SCOPED_TRACE(Rate);
        const std::uint32_t L = ToneBlockLength(TToneSet::Standard, Rate);
        const std::vector<std::int16_t> s = Fill(TToneSet::Standard, Rate, L);
        std::vector<LD> x(L);
        int peak = 0, trough = 0;
        for (std::uint32_t i = 0; i < L; ++i) {
            ASSERT_EQ(s[2 * i], s[2 * i + 1]);
            x[i] = s[2 * i] / 32767.5L;
            peak = std::max<int>(peak, s[2 * i]);
            trough = std::min<int>(trough, s[2 * i]);
        }
        EXPECT_EQ(s[0], 0);
        // 0.45 * 32767.5 is 14745.375, which becomes 14745 as a 16-bit sample.
        EXPECT_EQ(peak, 14745);
        EXPECT_EQ(trough, -14745);
        // Sample i mirrors sample L - i with the opposite sign, for example 1 and 4409 at 44100.
        // The loop starts at 1 because sample 0 has no partner inside the block; it is checked
        // above.
        for (std::uint32_t i = 1; i < L; ++i)
            ASSERT_EQ(s[2 * i], -s[2 * (L - i)]) << i;
        const TToneCycles& c = ToneCycles(TToneSet::Standard);
        std::vector<std::uint32_t> bins(c.begin(), c.end());
        // Most of these bins sit right beside a tone (1 and 3 around 2, 999 and 1001 around 1000),
        // where leakage from a tone that misses its bin would be strongest.
        const std::vector<std::uint32_t> off{1, 3, 11, 13, 150, 999, 1001};
        // The empty bins go behind the tones, so an index below ToneCount means a tone in the loop
        // below.
        bins.insert(bins.end(), off.begin(), off.end());
        std::vector<TComplex> out(bins.size());
        TToneBins(L, bins).Transform(x.data(), out.data());
        const LD first = std::sqrt(ComplexSqrAbs(out[0]));
        // The first tone is the divisor for all the others, so a silent signal has to stop the
        // test here.
        ASSERT_GT(first, 0);
        for (std::size_t b = 0; b < bins.size(); ++b) {
            const LD m = std::sqrt(ComplexSqrAbs(out[b]));
            if (b < std::size_t(ToneCount))
                EXPECT_NEAR(double(m / first), 1.0, 2e-3) << bins[b];
            else
                EXPECT_LT(double(m / first), 2e-3) << bins[b]; // quantisation only
        }
    }
}

TEST(ToneSignal, Octave_IsTheMultiSine)
{
    for (const std::uint32_t Rate : {44100u, 100000u}) {
        const std::uint32_t L = MultiSinLength(Rate);
        const WAVEFORMATEX f = Format16(Rate);
        // The samples start at 1 while Fill starts at 0, so any sample that either function left
        // unwritten would show as a difference.
        std::vector<std::int16_t> want(2 * L, 1);
        ASSERT_TRUE(FillMultiSin(want.data(), want.size() * 2, f, 9, 1, 1024, "Test", {}));
        EXPECT_EQ(Fill(TToneSet::Octave, Rate, L), want) << Rate;
    }
}

TEST(ToneSignal, RateTooLow_SaysSo)
{
    std::string line;
    bool normal = true;
    const TLogEvent log = [&](const std::string& Text, bool Normal) {
        line = Text;
        normal = Normal;
    };
    // Half of this rate is 5512.5 Hz, well below the 10 kHz tone.
    const WAVEFORMATEX f = Format16(11025);
    std::vector<std::int16_t> s(4096, 0);
    EXPECT_FALSE(FillToneSignal(s.data(), s.size() * 2, f, TToneSet::Standard,
                                "TWaveOut.StandardTones", log));
    EXPECT_FALSE(normal);
    EXPECT_EQ(line, "TWaveOut.StandardTones: Signal creation error. The standard tones need at "
                    "least 22050 frames per second.");
}

using TZx = std::function<CLD(LD)>;

// G = sum 0.4 cos(2 pi c_k n / L), V the same times R / (Zx + R).
TDataMatrix StandardBlock(std::uint32_t L, LD Rate, LD R, const TZx& Zx, bool Swapped = false)
{
    TDataMatrix m(2, TDataVector(L, 0));
    for (const std::uint32_t c : ToneCycles(TToneSet::Standard)) {
        // The component and R form a voltage divider. The angular frequency comes from the cycles:
        // 1000 * 44100 / 4410 is 10000 Hz.
        const CLD h = R / (Zx(TwoPi * c * Rate / L) + R);
        for (std::uint32_t n = 0; n < L; ++n) {
            // Whole turns are removed in integers before the angle is formed, which keeps it below
            // 2 pi and its cosine accurate: 1000 cycles at frame 4409 of 4410 leave 3410 / 4410 of
            // a turn.
            const LD a = TwoPi * LD(std::uint64_t(c) * n % L) / L;
            m[0][n] += 0.4L * std::cos(a);
            m[1][n] += 0.4L * std::abs(h) * std::cos(a + std::arg(h));
        }
    }
    if (Swapped)
        std::swap(m[0], m[1]);
    return m;
}

// Two real parts: a capacitor with its ESR and ESL, and a coil
// with its winding resistance and capacitance.
CLD CapacitorWithLeads(LD w)
{
    // The reactance runs from about -796 ohms at 20 Hz to about -1.59 ohms at 10 kHz, so one case
    // covers a wide range of impedances.
    return CLD(0.05L, w * 20e-9L - 1 / (w * 10e-6L));
}
CLD CoilWithWindingCapacitance(LD w)
{
    const CLD coil(5, w * 10e-3L);
    const CLD cap(0, -1 / (w * 200e-12L));
    // The two branches are in parallel and resonate near 112 kHz, above the highest tone. At 10
    // kHz the capacitance still raises the impedance by about 0.8 %, far more than the tolerance
    // of the test.
    return coil * cap / (coil + cap);
}

TEST(ToneEstimate, Standard_ZxAtTheStandardFrequencies)
{
    struct Case
    {
        std::uint32_t Rate;
        LD R;
        TZx Zx;
        bool Swap;
    };
    // Each component is measured once with the channels in order and once exchanged; the block and
    // the estimator's swap setting change together, so the result must be the same impedance.
    const Case cases[] = {
        {44100, 10, CapacitorWithLeads, false},
        {48000, 10, CapacitorWithLeads, true},
        {96000, 1000, CoilWithWindingCapacitance, false},
        {100000, 1000, CoilWithWindingCapacitance, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rate);
        const std::uint32_t L = ToneBlockLength(TToneSet::Standard, c.Rate);
        // The clock stands still at 0, so the display expected after the single block does not
        // depend on elapsed time.
        TImpedanceEstimate est([] { return std::int64_t(0); });
        est.SetToneSet(TToneSet::Standard);
        est.SetSampleRate(c.Rate);
        est.SetRefResistance(c.R);
        est.SetSwap(c.Swap);
        est.StartMeasurement();
        TDataMatrix block = StandardBlock(L, c.Rate, c.R, c.Zx, c.Swap);
        const TDataMatrix before = block;
        est.EstimateImpedance(block);
        EXPECT_EQ(block, before); // the direct sums leave the block as it was
        ASSERT_EQ(est.GetDisplayCount(), 1u);
        const TImpedanceDisplay& d = est.GetDisplay();
        EXPECT_EQ(d.Tones, TToneSet::Standard);
        EXPECT_EQ(d.BlockLength, L);
        ASSERT_EQ(d.ValidCount, ToneCount);
        for (int k = 0; k < ToneCount; ++k) {
            EXPECT_EQ(d.Frequency[k], StandardHz[k]);
            const CLD want = c.Zx(TwoPi * StandardHz[k]);
            const CLD got(d.Zx[k].Re, d.Zx[k].Im);
            // The error is relative and taken on the complex difference, so small and large
            // impedances are judged alike and a wrong phase fails as well as a wrong magnitude.
            EXPECT_LT(double(std::abs(got - want) / std::abs(want)), 1e-9) << StandardHz[k];
        }
    }
}

TEST(ToneEstimate, WrongLengthForTheSet_IgnoredWithOneLine)
{
    std::vector<std::string> lines;
    TImpedanceEstimate est([] { return std::int64_t(0); });
    est.OnLog = [&](const std::string& Text, bool) { lines.push_back(Text); };
    est.SetToneSet(TToneSet::Standard);
    TDataMatrix small(2, TDataVector(2000, 0.1L));
    est.EstimateImpedance(small);
    est.EstimateImpedance(small);
    EXPECT_EQ(est.GetDisplayCount(), 0u);
    // The second block of the same wrong length is dropped without another line, so a running
    // stream does not flood the log.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("standard tones"), std::string::npos);
    // The octave set refuses the standard set's length.
    est.SetToneSet(TToneSet::Octave);
    // After the change of set and a new start the refusal is reported again, which brings the
    // total to two lines.
    est.StartMeasurement();
    TDataMatrix standard(2, TDataVector(4410, 0.1L));
    est.EstimateImpedance(standard);
    EXPECT_EQ(est.GetDisplayCount(), 0u);
    EXPECT_EQ(lines.size(), 2u);
}

TEST(ToneRatio, Standard_MeasuresTheChannelRatioPerTone)
{
    constexpr std::uint32_t L = 4800;
    // The resistor side as a known complex factor per tone: V = h_k G.
    TChannelRatio ratio;
    std::array<CLD, ToneCount> h{};
    // Every tone gets its own factor, from 1 at tone 0 to 1.09 at 0.18 rad for tone 9, so a result
    // stored under the wrong tone would be noticed.
    for (int k = 0; k < ToneCount; ++k)
        h[k] = std::polar(1 + 0.01L * k, 0.02L * k);
    TDataMatrix m(2, TDataVector(L, 0));
    const TToneCycles& c = ToneCycles(TToneSet::Standard);
    for (int k = 0; k < ToneCount; ++k)
        for (std::uint32_t n = 0; n < L; ++n) {
            const LD a = TwoPi * LD(std::uint64_t(c[k]) * n % L) / L;
            m[0][n] += 0.3L * std::cos(a);
            m[1][n] += 0.3L * std::abs(h[k]) * std::cos(a + std::arg(h[k]));
        }
    // One block is enough for a ratio, and no sample rate is given: the tones are found by their
    // cycles per block.
    ASSERT_TRUE(ratio.AddBlock(m, false, TToneSet::Standard));
    TFrequencyTable r{};
    ASSERT_TRUE(ratio.Ratio(r));
    for (int k = 0; k < ToneCount; ++k) {
        EXPECT_NEAR(double(r[k].Re), double(h[k].real()), 1e-12) << k;
        // The phase has to come back with its own sign: the imaginary part is positive for every
        // tone after the first, so a conjugated ratio would fail.
        EXPECT_NEAR(double(r[k].Im), double(h[k].imag()), 1e-12) << k;
    }
    // Not a block of the octave set.
    EXPECT_FALSE(ratio.AddBlock(m, false, TToneSet::Octave));
}

} // namespace

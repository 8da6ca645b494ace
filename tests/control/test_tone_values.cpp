// The values at one test frequency, from impedances made of known parts.
#include "uToneValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

using LD = long double;
using CLD = std::complex<LD>;

// One full turn in radians: it turns hertz into angular frequency here and radians into degrees in
// the phase check.
constexpr LD Pi2 = 6.283185307179586476925286766559L;

// Fills only index 3 and leaves the other tones at their defaults, so callers ask for tone 3. The
// frequency is set even when Valid is false, because the text for a missing reading still names
// it.
TImpedanceDisplay OneTone(LD Hz, CLD Zx, bool Valid = true)
{
    TImpedanceDisplay D;
    const int k = 3;
    D.Frequency[k] = Hz;
    D.Omega[k] = Pi2 * Hz;
    D.Valid[k] = Valid;
    D.Zx[k] = TComplex{Zx.real(), Zx.imag()};
    D.ValidCount = Valid ? 1 : 0;
    return D;
}

// The impedance of two parts side by side. A + B must not be zero, which a resistor beside a pure
// reactance guarantees.
CLD Parallel(CLD A, CLD B)
{
    return A * B / (A + B);
}

// One impedance and what should be read from it. Where a Defined flag is false, the number after
// it is only a filler and is not compared.
struct TCase
{
    const char* Name;
    LD Hz;
    CLD Zx;
    TEquivalentCircuit Circuit;
    TToneElement Element;
    const char* ElementName;
    LD ElementValue;
    bool ResistanceDefined;
    LD Resistance;
    const char* QDName;
    bool QDDefined;
    LD QD;
};

LD W(LD Hz)
{
    return Pi2 * Hz;
}

// Q is X/R in series and R/X in parallel, and D is its inverse. The series coil has 6.283 / 1.5 =
// 4.19, the parallel coil 10000 / 628.3 = 15.9, and the parallel capacitor a D of 1591.5 / 1000 =
// 1.59.
const TCase Cases[] = {
    {"SeriesCoil", 1000, CLD(1.5L, W(1000) * 1e-3L), TEquivalentCircuit::Series,
     TToneElement::Inductance, "Ls", 1e-3L, true, 1.5L, "Q", true, W(1000) * 1e-3L / 1.5L},
    {"SeriesCapacitor", 120, CLD(0.05L, -1 / (W(120) * 10e-6L)), TEquivalentCircuit::Series,
     TToneElement::Capacitance, "Cs", 10e-6L, true, 0.05L, "D", true, W(120) * 10e-6L * 0.05L},
    {"ParallelCapacitor", 1000, Parallel(CLD(1000, 0), CLD(0, -1 / (W(1000) * 100e-9L))),
     TEquivalentCircuit::Parallel, TToneElement::Capacitance, "Cp", 100e-9L, true, 1000, "D", true,
     1 / (W(1000) * 100e-9L * 1000)},
    {"ParallelCoil", 10000, Parallel(CLD(10000, 0), CLD(0, W(10000) * 10e-3L)),
     TEquivalentCircuit::Parallel, TToneElement::Inductance, "Lp", 10e-3L, true, 10000, "Q", true,
     10000 / (W(10000) * 10e-3L)},
    // A lossless coil: Q is infinite in series, Rp infinite in parallel.
    {"LosslessSeries", 1000, CLD(0, 6.2832L), TEquivalentCircuit::Series, TToneElement::Inductance,
     "Ls", 6.2832L / W(1000), true, 0, "Q", false, 0},
    {"LosslessParallel", 1000, CLD(0, 6.2832L), TEquivalentCircuit::Parallel,
     TToneElement::Inductance, "Lp", 6.2832L / W(1000), false, 0, "Q", false, 0},
    {"Resistor", 100, CLD(470, 0), TEquivalentCircuit::Series, TToneElement::None, "", 0, true, 470,
     "", false, 0},
};

class ToneValuesCase : public ::testing::TestWithParam<TCase>
{
};

TEST_P(ToneValuesCase, FromTheImpedance)
{
    const TCase& c = GetParam();
    const TToneValues V = ToneValues(OneTone(c.Hz, c.Zx), 3, c.Circuit);
    ASSERT_TRUE(V.Valid);
    EXPECT_EQ(V.Frequency, c.Hz);
    EXPECT_EQ(V.Element, c.Element);
    EXPECT_EQ(V.ElementName, c.ElementName);
    // Compares the ratio to 1, so that 1e-12 is a relative limit for 100 nF as much as for 10 mH.
    // The resistor has no element and an expected 0; dividing by 1 then checks the value itself
    // against 0.
    EXPECT_NEAR(double(V.ElementValue / (c.ElementValue == 0 ? 1 : c.ElementValue)),
                c.ElementValue == 0 ? 0.0 : 1.0, 1e-12);
    EXPECT_EQ(V.ResistanceDefined, c.ResistanceDefined);
    if (c.ResistanceDefined) {
        // The small constant keeps the limit above zero for the lossless series coil, whose
        // expected resistance is 0.
        EXPECT_NEAR(double(V.Resistance), double(c.Resistance),
                    1e-9 * double(c.Resistance) + 1e-15);
    }
    EXPECT_EQ(V.QDName, c.QDName);
    EXPECT_EQ(V.QDDefined, c.QDDefined);
    if (c.QDDefined) {
        EXPECT_NEAR(double(V.QD / c.QD), 1.0, 1e-12);
    }
    EXPECT_NEAR(double(V.AbsZ), double(std::abs(c.Zx)), 1e-9 * double(std::abs(c.Zx)));
    EXPECT_NEAR(double(V.ThetaDeg), double(std::arg(c.Zx) * 360 / Pi2), 1e-9);
}

// The names become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ToneValuesCase, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ToneValues, Texts)
{
    struct Case
    {
        TImpedanceDisplay D;
        TEquivalentCircuit Circuit;
        const char* Text;
    };
    // The texts round to four digits, so 6.2832 ohms at 1 kHz, slightly over 1 mH, still reads
    // 1.000 mH. For 10.02 uF, D = 754 * 10.02e-6 * 0.05 = 0.000378. The resistor has neither
    // element nor Q or D, and its text leaves both out.
    const Case Texts[] = {
        {OneTone(120, CLD(0.05L, -1 / (W(120) * 10.02e-6L))), TEquivalentCircuit::Series,
         "Cs = 10.02 \u00b5F   Rs = 50.00 m\u03A9   D = 0.000378   at 120.0 Hz"},
        {OneTone(1000, CLD(1.5L, W(1000) * 1e-3L)), TEquivalentCircuit::Series,
         "Ls = 1.000 mH   Rs = 1.500 \u03A9   Q = 4.19   at 1.000 kHz"},
        {OneTone(1000, CLD(0, 6.2832L)), TEquivalentCircuit::Parallel,
         "Lp = 1.000 mH   Rp = \u221E   Q = \u221E   at 1.000 kHz"},
        {OneTone(100, CLD(470, 0)), TEquivalentCircuit::Series, "Rs = 470.0 \u03A9   at 100.0 Hz"},
        {OneTone(100, CLD(470, 0), false), TEquivalentCircuit::Series, "no reading at 100.0 Hz"},
    };
    for (const Case& c : Texts)
        EXPECT_EQ(ToneValuesText(ToneValues(c.D, 3, c.Circuit)), c.Text);
}

TEST(ToneValues, AllTones_LowestFirstAndIndexClamped)
{
    // Only tone 3 has a reading, yet the list below holds an entry for every tone, the others
    // marked not valid.
    TImpedanceDisplay D = OneTone(120, CLD(1, -10));
    const std::vector<TToneValues> All = AllToneValues(D, TEquivalentCircuit::Series);
    ASSERT_EQ(All.size(), std::size_t(EstimateFrequencyCount));
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        EXPECT_EQ(All[k].Index, k);
        EXPECT_EQ(All[k].Valid, k == 3);
    }
    // An index outside the range is moved to the nearest end: 42 gives the last tone and -1 the
    // first.
    EXPECT_EQ(ToneValues(D, 42, TEquivalentCircuit::Series).Index, EstimateFrequencyCount - 1);
    EXPECT_EQ(ToneValues(D, -1, TEquivalentCircuit::Series).Index, 0);
}

} // namespace

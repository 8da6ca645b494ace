// The readout (primary and secondary values, equivalent circuits, resistor
// reading, spot) and the plausibility hints, on displays built by hand.
#include "DisplayFixture.h"
#include "uHints.h"
#include "uReadout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace displayfixture;

// One row of the readout table: an impedance, the circuit asked for, and the kind and texts the
// readout must give for it. A null text leaves that line unchecked, so a row can test the kind
// alone.
struct TReadoutCase
{
    const char* Name;
    std::function<CLD(LD)> Zx;
    // Handed to MakeDisplay as it stands; the rows without noise give -1.
    LD Noise;
    TEquivalentCircuit Circuit;
    TReadoutKind Kind;
    const char* Primary;
    const char* Secondary;
};

const TReadoutCase ReadoutCases[] = {
    {"InductorSeries", RL(1.5L, 1e-3L), -1, TEquivalentCircuit::Series, TReadoutKind::Inductance,
     "Ls = 1.000 mH", "Rs = 1.500 \u03A9   Q = 46.2   at 11.02 kHz"},
    // Lp = Ls (1 + 1/Q^2), Rp = Rs (1 + Q^2) at the same frequency (values
    // from an independent computation of the weighted fit).
    {"InductorParallel", RL(1.5L, 1e-3L), -1, TEquivalentCircuit::Parallel,
     TReadoutKind::Inductance, "Lp = 1.000 mH", "Rp = 3.201 k\u03A9   Q = 46.2   at 11.02 kHz"},
    {"CapacitorSeries", RC(0.5L, 10e-6L), -1, TEquivalentCircuit::Series, TReadoutKind::Capacitance,
     "Cs = 10.00 \u00B5F", "Rs = 500.0 m\u03A9   D = 0.000676   at 21.53 Hz"},
    {"CapacitorParallel", RC(0.5L, 10e-6L), -1, TEquivalentCircuit::Parallel,
     TReadoutKind::Capacitance, "Cp = 10.00 \u00B5F",
     "Rp = 1.093 M\u03A9   D = 0.000676   at 21.53 Hz"},
    // 999.97 uH rounds up across the prefix.
    {"RoundsUpToTheNextPrefix", RL(2, 999.97e-6L), -1, TEquivalentCircuit::Series,
     TReadoutKind::Inductance, "Ls = 1.000 mH", "Rs = 2.000 \u03A9   Q = 34.6   at 11.02 kHz"},
    // Swapped inputs: a negative series resistance is shown as it is.
    {"NegativeRs", RL(-9.11L, 80e-6L), -1, TEquivalentCircuit::Series, TReadoutKind::Inductance,
     "Ls = 80.00 \u00B5H", "Rs = -9.110 \u03A9   Q = -0.608   at 11.02 kHz"},
    // A reactance of 0.4 % of R: no resistor without noise to hide it...
    {"SlightlyInductiveResistor", Resistor(10000, 0.004L), -1, TEquivalentCircuit::Series,
     TReadoutKind::Inductance, nullptr, nullptr},
    // ...but within three standard errors it is noise: the reading is R.
    // Its reactance (40 ohms) scatters twice the noise: the uncertainty grows
    // with it (t 2.07 x 4.5 ohms x 2.05, plus 10 ohms an unknown input load
    // could shift R = 10 ohms by).
    {"NoisyResistor", Resistor(10000, 0.004L), 20, TEquivalentCircuit::Series,
     TReadoutKind::Resistance, "R = 10.00 k\u03A9 \u00B1 0.29 %",
     "|\u03B8| \u2264 0.23\u00B0 at every frequency"},
    // The largest angle, 0.0229 degrees, as a bound that holds.
    {"ResistorParallel", Resistor(470, 0.0004L), -1, TEquivalentCircuit::Parallel,
     TReadoutKind::Resistance, "R = 470.0 \u03A9", "|\u03B8| \u2264 0.03\u00B0 at every frequency"},
    // Below the hundredths that are shown: the smallest bound, not "0°".
    {"PureResistor", Resistor(470), -1, TEquivalentCircuit::Series, TReadoutKind::Resistance,
     "R = 470.0 \u03A9", "|\u03B8| < 0.01\u00B0 at every frequency"},
    {"ResistorUnderAHundredth", Resistor(470, 0.0001L), -1, TEquivalentCircuit::Series,
     TReadoutKind::Resistance, "R = 470.0 \u03A9", "|\u03B8| < 0.01\u00B0 at every frequency"},
};

// Holds no state: the test body builds a fresh display for each row. ReadoutCases is already the
// name of the table, so the class needs one of its own.
class ReadoutCases_ : public ::testing::TestWithParam<TReadoutCase>
{
};

TEST_P(ReadoutCases_, PrimaryAndSecondaryTexts)
{
    const TReadoutCase& c = GetParam();
    const TImpedanceDisplay D = MakeDisplay(c.Zx, 10, c.Noise);
    // The parallel rows hand over the series values too; the conversion to Lp, Cp and Rp is
    // MakeReadout's work.
    const TReadout R = MakeReadout(D, EquivalentSeries(D), c.Circuit, DefaultSpotIndex);
    // The primary text is printed on a failure, because a row without expected texts would
    // otherwise not show what the part was taken for.
    EXPECT_EQ(R.Kind, c.Kind) << R.PrimaryText;
    if (c.Primary) {
        EXPECT_EQ(R.PrimaryText, c.Primary);
    }
    if (c.Secondary) {
        EXPECT_EQ(R.SecondaryText, c.Secondary);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Readout, ReadoutCases_, ::testing::ValuesIn(ReadoutCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Readout, ParallelValues_GiveTheSameImpedanceAtTheReferenceFrequency)
{
    // Lp || Rp and Cp || Rp are the series circuits' impedance at f_ref.
    for (const auto& Zx : {RL(1.5L, 1e-3L), RC(0.5L, 10e-6L), RL(30, 220e-6L)}) {
        // The third circuit is the hard one. At 11.02 kHz its Q is 15.24 / 30 = 0.508, so Lp = Ls
        // x (1 + 1 / Q^2) is nearly five times Ls. With the first one, at Q = 46.2, Lp and Ls
        // differ by 0.05 % and a missing conversion would hardly show in a text.
        const TImpedanceDisplay D = MakeDisplay(Zx);
        const TSeriesValues S = EquivalentSeries(D);
        // The spot index is 0 for no special reason: the checks below use the reference index, not
        // the spot.
        const TReadout P = MakeReadout(D, S, TEquivalentCircuit::Parallel, 0);
        const LD w = D.Omega[P.RefIndex];
        // The kind decides the unit of Primary: henries give the reactance +wL, farads give -1 /
        // (wC).
        const CLD Xp = P.Kind == TReadoutKind::Inductance ? CLD(0, w * P.Primary)
                                                          : CLD(0, -1 / (w * P.Primary));
        // Two parts in parallel: the reciprocal of the sum of their admittances.
        const CLD Zp = LD(1) / (LD(1) / Xp + LD(1) / CLD(P.Secondary, 0));
        // The display's own point at f_ref, not the fitted values in S, so the fit and the
        // conversion are checked together. The difference is taken relative to |Zs|, which lets
        // one tolerance serve all three circuits.
        const CLD Zs = D.Zx[P.RefIndex].Re + CLD(0, D.Zx[P.RefIndex].Im);
        EXPECT_NEAR(double(std::abs(Zp - Zs) / std::abs(Zs)), 0, 1e-9) << P.PrimaryText;
    }
}

TEST(Readout, SpotReading_AtThePickedFrequency)
{
    const TImpedanceDisplay D = MakeDisplay(RL(1.5L, 1e-3L));
    // Index 9 is the last of the ten frequencies, 11025 Hz. There |Z| = sqrt(1.5^2 + 69.27^2) =
    // 69.29 ohms and the angle is atan(69.27 / 1.5) = 88.76 degrees.
    const TReadout R = MakeReadout(D, EquivalentSeries(D), TEquivalentCircuit::Series, 9);
    EXPECT_EQ(R.Spot.Index, 9);
    EXPECT_EQ(R.SpotText,
              "at 11.02 kHz:   |Z| = 69.29 \u03A9   \u03B8 = 88.76\u00B0   Rs = 1.500 \u03A9   "
              "Xs = 69.27 \u03A9");
    // Out of range picks are clamped; a frequency without estimate says so.
    TImpedanceDisplay Gap = D;
    // The pick of -3 below is clamped to index 0, the very frequency marked here, so one call
    // covers both the clamping and the missing estimate.
    Gap.Valid[0] = false;
    EXPECT_EQ(MakeReadout(Gap, EquivalentSeries(Gap), TEquivalentCircuit::Series, -3).SpotText,
              "at 21.53 Hz:   no reading");
    EXPECT_EQ(MakeReadout(D, EquivalentSeries(D), TEquivalentCircuit::Series, 42).Spot.Index, 9);
}

// The spot's phase angle keeps its hundredths, as the other values keep
// their digits.
TEST(Readout, SpotAngle_KeepsTwoDecimals)
{
    // The cases sit where rounding to two decimals is delicate. -0.001 rounds to zero and must
    // lose its sign, while -0.1 keeps it; -89.996 rounds away from zero to -90.00; 3 and 0 still
    // get both decimals.
    const struct
    {
        LD Degrees;
        const char* Text;
    } Cases[] = {{3, "3.00\u00B0"},       {0, "0.00\u00B0"},          {-0.001L, "0.00\u00B0"},
                 {73.01L, "73.01\u00B0"}, {-89.996L, "-90.00\u00B0"}, {179.5L, "179.50\u00B0"},
                 {-0.1L, "-0.10\u00B0"}};
    for (const auto& c : Cases) {
        const LD a = c.Degrees * std::numbers::pi_v<LD> / 180;
        // An impedance of magnitude 1 with the same angle at every frequency, so the pick of index
        // 3 has no influence on the result.
        const TImpedanceDisplay D = MakeDisplay([a](LD) { return CLD(std::cos(a), std::sin(a)); });
        const TReadout R = MakeReadout(D, EquivalentSeries(D), TEquivalentCircuit::Series, 3);
        EXPECT_EQ(R.Spot.ThetaText, c.Text) << double(c.Degrees);
    }
}

TEST(Readout, NoValidFrequency_SaysNoReading)
{
    TImpedanceDisplay D = MakeDisplay(RL(1.5L, 1e-3L));
    // The flags and ValidCount are separate fields. A display built by hand must change both, or
    // they would contradict each other.
    D.Valid.fill(false);
    D.ValidCount = 0;
    const TReadout R = MakeReadout(D, EquivalentSeries(D), TEquivalentCircuit::Series, 5);
    EXPECT_EQ(R.Kind, TReadoutKind::None);
    EXPECT_EQ(R.PrimaryText, "no reading");
    // A display without any estimate must not pass for a resistor either.
    EXPECT_FALSE(IsResistive(D));
}

TEST(Readout, NearestFrequencyIndex_OnALogarithmicScale)
{
    const TImpedanceDisplay D = MakeDisplay(RL(1, 1e-3L));
    // What counts is the ratio: 1378 / 1000 = 1.38 is less than 1000 / 689 = 1.45. By plain
    // difference 689 Hz would win, with 311 Hz against 378 Hz, so this value tells the two scales
    // apart.
    EXPECT_EQ(NearestFrequencyIndex(D, 1000), 6); // 1378 Hz is nearer than 689 Hz
    // Frequencies beyond either end give the first or the last index.
    EXPECT_EQ(NearestFrequencyIndex(D, 1), 0);
    EXPECT_EQ(NearestFrequencyIndex(D, 1e6L), 9);
    // Zero has no logarithm, and the empty display in the next check has no frequency to compare
    // with: both fall back to the default spot.
    EXPECT_EQ(NearestFrequencyIndex(D, 0), DefaultSpotIndex);
    EXPECT_EQ(NearestFrequencyIndex(TImpedanceDisplay{}, 1000), DefaultSpotIndex);
}

TEST(Readout, EquivalentCircuitNames_ReadBack)
{
    // Every name that is written must be read back as the same circuit.
    for (const auto c : {TEquivalentCircuit::Series, TEquivalentCircuit::Parallel})
        EXPECT_EQ(ParseEquivalentCircuit(EquivalentCircuitName(c)), c);
    EXPECT_EQ(ParseEquivalentCircuit("Parallel"), TEquivalentCircuit::Parallel);
    // An unknown name gives an empty result, not a default circuit, so the caller can tell that it
    // was not understood.
    EXPECT_FALSE(ParseEquivalentCircuit("serial"));
}

// ---------------------------------------------------------------------------
// Hints

std::vector<THintCause> Causes(const std::vector<THint>& Hints)
{
    std::vector<THintCause> v;
    for (const THint& h : Hints)
        v.push_back(h.Cause);
    return v;
}

// One row of the hint table: a measured situation and the causes it must raise. An empty Raised
// means a plausible display; FirstText, where it is not null, is the full text of the first hint.
struct THintCase
{
    const char* Name;
    std::function<CLD(LD)> Zx;
    LD R;
    // Given to both inputs alike; a single weak input is tested in SeveralCauses.
    LD Peak;
    bool Calibrated;
    std::vector<THintCause> Raised;
    const char* FirstText;
};

// The percentages follow from R and the assumed 10 kOhm. Reading high is R / 10 kOhm: 1000 / 10000
// = 10 % and 470 / 10000 = 4.7 %. The capacitor reads low by 1 - 1 / 1.1 = 9.1 %, because its
// value moves by the inverse factor.
const THintCase HintCases[] = {
    {"Plausible", RL(1.5L, 1e-3L), 10, 0.8L, true, {}, nullptr},
    {"NegativeRs",
     RL(-9.11L, 80e-6L),
     10,
     0.8L,
     true,
     {THintCause::NegativeRs},
     "Rs is negative: are the inputs swapped? See Swap."},
    // A slightly negative Rs (calibration residue) is no cause.
    {"RsJustBelowZero", RL(-0.05L, 1e-3L), 10, 0.8L, true, {}, nullptr},
    {"FarAboveR",
     Resistor(10000),
     10,
     0.8L,
     true,
     {THintCause::RangeHigh},
     "Zx is about 10 k\u03A9: a reference resistor nearer to it measures better."},
    {"FarBelowR", RL(0.01L, 1e-6L), 10, 0.8L, true, {THintCause::RangeLow}, nullptr},
    {"LowInput",
     RL(1.5L, 1e-3L),
     10,
     0.05L,
     true,
     {THintCause::LowLevel},
     "The left input (peak 0.05 of full scale) and the right input (peak 0.05 of full scale) "
     "are far below the range: check the wiring and the input source."},
    {"Uncalibrated",
     RL(1.5L, 1e-3L),
     10,
     0.8L,
     false,
     {THintCause::NoCalibration},
     "Measuring without a calibration in this run: calibrate first for exact readings."},
    // Without a Load step: what an input of 10 kOhm would do at this R.
    {"UnknownInputLoad",
     RL(20, 0.1L),
     1000,
     0.8L,
     true,
     {THintCause::InputLoad},
     "R = 1 k\u03A9: a card input of 10 k\u03A9 would make this read up to 10 % high. Run Load "
     "once for this card."},
    {"UnknownInputLoadOnACapacitor",
     RC(0, 150e-9L),
     1000,
     0.8L,
     true,
     {THintCause::InputLoad},
     "R = 1 k\u03A9: a card input of 10 k\u03A9 would make this read up to 9.1 % low. Run Load "
     "once for this card."},
    {"UnknownInputLoadOnAResistor",
     Resistor(4700),
     470,
     0.8L,
     true,
     {THintCause::InputLoad},
     "R = 470 \u03A9: a card input of 10 k\u03A9 would make this read up to 4.7 % high. Run "
     "Load once for this card."},
    // At R = 10 ohms 10 kOhm shifts by 0.1 % exactly: no cause yet.
    {"InputLoadAtTheShare", RL(1.5L, 1e-3L), 10, 0.8L, true, {}, nullptr},
};

class HintCases_ : public ::testing::TestWithParam<THintCase>
{
};

// One TPlausibilityHints goes through the whole test, since its memory of earlier displays is what
// is tested. Update returns the newly raised hints, Active and Note what holds now. The steps
// build on each other and cannot be reordered.
TEST_P(HintCases_, RaisedOnceWhileTheCauseHolds_AgainAfterItWentAway)
{
    const THintCase& c = GetParam();
    TImpedanceDisplay D = MakeDisplay(c.Zx, c.R);
    D.Peak = {c.Peak, c.Peak};
    const TSeriesValues S = EquivalentSeries(D);
    TPlausibilityHints Hints;
    const std::vector<THint> First = Hints.Update(D, S, c.Calibrated);
    EXPECT_EQ(Causes(First), c.Raised);
    if (c.FirstText) {
        // Stops the test here if nothing was raised; First[0] on an empty vector would be
        // undefined.
        ASSERT_FALSE(First.empty());
        EXPECT_EQ(First[0].Text, c.FirstText);
    }
    EXPECT_EQ(Causes(Hints.Active()), c.Raised);
    // The same cause on the next displays: no new line, the note stays.
    EXPECT_TRUE(Hints.Update(D, S, c.Calibrated).empty());
    EXPECT_EQ(Hints.Note().empty(), c.Raised.empty());

    // Gone, then back: raised again.
    const TImpedanceDisplay Good = MakeDisplay(RL(1.5L, 1e-3L));
    // The good display must be passed as calibrated, or the Uncalibrated row's cause would still
    // hold and could not be raised again below.
    EXPECT_TRUE(Hints.Update(Good, EquivalentSeries(Good), true).empty());
    EXPECT_TRUE(Hints.Active().empty());
    EXPECT_EQ(Causes(Hints.Update(D, S, c.Calibrated)), c.Raised);

    // Reset forgets the causes.
    Hints.Reset();
    // The display is the one of the update just before, which without the Reset would raise
    // nothing.
    EXPECT_EQ(Causes(Hints.Update(D, S, c.Calibrated)), c.Raised);
}

INSTANTIATE_TEST_SUITE_P(Hints, HintCases_, ::testing::ValuesIn(HintCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Hints, InputLoad_NoneWithTheLoadKnown_AgainForANewR)
{
    TImpedanceDisplay D = MakeDisplay(RL(20, 0.1L), 1000);
    TPlausibilityHints Hints;
    ASSERT_EQ(Causes(Hints.Update(D, EquivalentSeries(D), true)),
              std::vector<THintCause>{THintCause::InputLoad});
    // A copy that differs in LoadCorrected alone, so the flag must be what ends the cause.
    TImpedanceDisplay Known = D;
    Known.LoadCorrected = true;
    EXPECT_TRUE(Hints.Update(Known, EquivalentSeries(Known), true).empty());
    EXPECT_TRUE(Hints.Active().empty());
    EXPECT_EQ(Causes(Hints.Update(D, EquivalentSeries(D), true)),
              std::vector<THintCause>{THintCause::InputLoad});
    // Another R while the cause holds: its own line.
    const TImpedanceDisplay Other = MakeDisplay(RL(20, 0.1L), 470);
    // The cause has not gone away since the last update, yet a line is due: its text names R, and
    // the one written for 1 kOhm no longer fits. 470 / 10000 gives the 4.7 %.
    const auto Raised = Hints.Update(Other, EquivalentSeries(Other), true);
    ASSERT_EQ(Causes(Raised), std::vector<THintCause>{THintCause::InputLoad});
    EXPECT_NE(Raised[0].Text.find("up to 4.7 % high"), std::string::npos) << Raised[0].Text;
    // The new R counts as reported from now on.
    EXPECT_TRUE(Hints.Update(Other, EquivalentSeries(Other), true).empty());
}

TEST(Hints, RangeThatChangesSide_RaisesTheOtherLine)
{
    TPlausibilityHints Hints;
    const TImpedanceDisplay High = MakeDisplay(Resistor(10000));
    const TImpedanceDisplay Low = MakeDisplay(Resistor(0.1L));
    EXPECT_EQ(Causes(Hints.Update(High, EquivalentSeries(High), true)),
              std::vector<THintCause>{THintCause::RangeHigh});
    // No plausible display comes between the two. Too high and too low are causes of their own, so
    // the change is reported at once.
    EXPECT_EQ(Causes(Hints.Update(Low, EquivalentSeries(Low), true)),
              std::vector<THintCause>{THintCause::RangeLow});
}

TEST(Hints, SeveralCauses_InCauseOrderAndOneNoteLineEach)
{
    TImpedanceDisplay D = MakeDisplay(RL(-9.11L, 80e-6L));
    // A weak right input beside a good left one: the text below must name the right one alone.
    D.Peak = {0.8L, 0.02L};
    TPlausibilityHints Hints;
    const auto Raised = Hints.Update(D, EquivalentSeries(D), false);
    // The parentheses keep the macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(Causes(Raised), (std::vector<THintCause>{THintCause::NegativeRs, THintCause::LowLevel,
                                                       THintCause::NoCalibration}));
    EXPECT_EQ(Raised[1].Text, "The right input (peak 0.02 of full scale) is far below the range: "
                              "check the wiring and the input source.");
    const std::string Note = Hints.Note();
    // Three lines have two breaks between them: none follows the last one.
    EXPECT_EQ(std::count(Note.begin(), Note.end(), '\n'), 2);
}

} // namespace

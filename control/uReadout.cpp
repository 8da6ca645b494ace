/*
 * Turns a display and its series values into the readout: a primary value, a secondary value and
 * the reading at one chosen frequency, as numbers and as text. MakeReadout first has MakeValues
 * choose the kind and fill in everything without uncertainty. ShapeOf then describes that result
 * to the uncertainty functions, and AddUncertaintyTexts writes the texts anew when an uncertainty
 * is defined. The kind is settled in a fixed order: no reading, resistor, no usable fit, then
 * inductor or capacitor. The remaining functions name circuits and kinds and handle frequencies.
 */
#include "uReadout.h"

#include "uEngStr.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <numbers>

namespace {

const char* const Ohm = "\u03A9";

bool Finite(long double V)
{
    return std::isfinite(V);
}

std::string Value(long double V, const std::string& Unit)
{
    return Finite(V) ? FormatEngineering(V, 4) + Unit : std::string("?");
}

// atan2 looks at both signs, so the angle covers the full circle from -180 to 180 degrees, and a
// negative real part gives more than 90 in size.
long double PhaseDeg(const TComplex& Z)
{
    return std::atan2(Z.Im, Z.Re) * 180 / std::numbers::pi_v<long double>;
}

// Hundredths of a degree, trailing zeros kept ("3.00°", "-89.95°"), as every
// other value keeps its digits.
std::string Hundredths(long double V)
{
    // Rounding comes first so that a negative zero can be replaced: -0.004 rounds to -0, which
    // would print as "-0.00" and is written as "0.00".
    const double Rounded = static_cast<double>(std::nearbyint(V * 100) / 100);
    char Text[32];
    const auto [End, Error] =
        std::to_chars(std::begin(Text), std::end(Text), Rounded == 0 ? 0.0 : Rounded,
                      std::chars_format::fixed, 2);
    return Error == std::errc() ? std::string(Text, End) : std::string("?");
}

std::string Degrees(long double V)
{
    return Finite(V) ? Hundredths(V) + "\u00B0" : std::string("?");
}

// The largest phase angle of a resistor as a bound that holds: rounded up to
// the next hundredth ("|θ| ≤ 0.23°"), and below the smallest step shown
// "|θ| < 0.01°".
std::string PhaseBound(long double MaxDeg)
{
    if (!Finite(MaxDeg))
        return "|\u03B8| = ?";
    // From here on the angle is rounded up, never to nearest, since the text promises a limit.
    // 0.2301 gives 23.01 hundredths and so 0.24, while 0.23 stays 0.23 thanks to the small amount
    // taken off before the ceiling.
    if (MaxDeg < 0.01L)
        return "|\u03B8| < 0.01\u00B0";
    // A hair above a hundredth is that hundredth, not the next one up.
    return "|\u03B8| \u2264 " + Degrees(std::ceil(MaxDeg * 100 - 1e-6L) / 100);
}

} // namespace

const char* EquivalentCircuitName(TEquivalentCircuit Circuit)
{
    return Circuit == TEquivalentCircuit::Parallel ? "parallel" : "series";
}

// Accepts the two names of EquivalentCircuitName in upper or lower case. Spaces are not trimmed,
// so " series" gives no value. The cast to unsigned char is needed because tolower is undefined
// for negative character values.
std::optional<TEquivalentCircuit> ParseEquivalentCircuit(const std::string& Text)
{
    std::string t;
    for (const char c : Text)
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "series")
        return TEquivalentCircuit::Series;
    if (t == "parallel")
        return TEquivalentCircuit::Parallel;
    return std::nullopt;
}

long double MeasuringFrequency(std::uint32_t Rate, std::uint32_t Length, int k, TToneSet Tones)
{
    return ToneFrequency(Tones, Rate, Length, k);
}

std::string FrequencyText(long double Hz)
{
    return Value(Hz, "Hz");
}

int NearestFrequencyIndex(const TImpedanceDisplay& D, long double Hz)
{
    // Written as a negation so that NaN is caught as well as zero and negative values.
    if (!(Hz > 0) || !std::isfinite(Hz))
        return DefaultSpotIndex;
    int Best = -1;
    long double BestDistance = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!(D.Frequency[k] > 0))
            continue;
        // Distance is measured by ratio, not by difference. For 200 Hz between tones at 100 and
        // 350 Hz the logarithms are 0.69 and 0.56, so 350 is chosen although 100 is fewer hertz
        // away. On a tie the lower index stays.
        const long double d = std::fabs(std::log(D.Frequency[k] / Hz));
        if (Best < 0 || d < BestDistance) {
            Best = k;
            BestDistance = d;
        }
    }
    return Best < 0 ? DefaultSpotIndex : Best;
}

const char* ReadoutKindName(TReadoutKind Kind)
{
    switch (Kind) {
    case TReadoutKind::Inductance:
        return "inductance";
    case TReadoutKind::Capacitance:
        return "capacitance";
    case TReadoutKind::Resistance:
        return "resistance";
    case TReadoutKind::None:
        break;
    }
    return "none";
}

// True when the reactance is negligible at every valid frequency; a single one above its limit is
// enough to say no. With no valid frequency the answer is also no, so an empty display does not
// pass as a resistor.
bool IsResistive(const TImpedanceDisplay& D)
{
    int Checked = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        const TComplex& Z = D.Zx[k];
        if (!Finite(Z.Re) || !Finite(Z.Im))
            return false;
        const long double AbsZ = std::hypot(Z.Re, Z.Im);
        long double Limit = ResistorRelativeFloor * AbsZ;
        // The larger limit applies, so that noise in the reactance does not turn a resistor into a
        // coil or capacitor. Where the noise is not defined, the share of |Z| stands alone.
        if (D.NoiseDefined[k])
            Limit = std::max(Limit, ResistorNoiseFactor * D.Noise[k]);
        if (std::fabs(Z.Im) > Limit)
            return false;
        ++Checked;
    }
    return Checked > 0;
}

namespace {

TReadout MakeValues(const TImpedanceDisplay& D, const TSeriesValues& S, TEquivalentCircuit Circuit,
                    int Spot);

// Has to run after MakeValues, because it copies the kind, the reference index and the spot index
// already brought into range. For a readout without a kind, Shape.Kind keeps its default.
TReadingShape ShapeOf(const TReadout& R)
{
    TReadingShape Shape;
    switch (R.Kind) {
    case TReadoutKind::Inductance:
        Shape.Kind = TValueKind::Inductance;
        break;
    case TReadoutKind::Capacitance:
        Shape.Kind = TValueKind::Capacitance;
        break;
    case TReadoutKind::Resistance:
        Shape.Kind = TValueKind::Resistance;
        break;
    case TReadoutKind::None:
        break;
    }
    Shape.Parallel = R.Circuit == TEquivalentCircuit::Parallel;
    Shape.RefIndex = R.RefIndex;
    Shape.Spot = R.Spot.Index;
    return Shape;
}

// " ± 1.2 %" for a plain number (Q, D), " ± 0.0031" when U is not below it.
std::string PlainSuffix(long double Value, long double U)
{
    if (!std::isfinite(U) || !(U > 0))
        return {};
    // Q = 20 with U = 0.24 gives 1.2 %. A value of zero fails this test and takes the absolute
    // form, so the division by Value is not reached with zero.
    if (U < std::fabs(Value))
        return " \u00B1 " + FormatPlain(100 * U / std::fabs(Value), 2) + " %";
    return " \u00B1 " + FormatPlain(U, 2);
}

// The texts again, each value with its expanded uncertainty.
void AddUncertaintyTexts(TReadout& R)
{
    // The texts are built again from the numbers instead of being extended, so their wording
    // repeats that of MakeValues; a change to a label or to the spacing belongs in both places.
    const auto& U = R.Uncertainty.U;
    if (R.Spot.Valid) {
        R.Spot.AbsZText = ValueWithUncertainty(R.Spot.AbsZ, U[ValueSpotAbsZ], Ohm);
        R.Spot.ThetaText = DegreesWithUncertainty(R.Spot.ThetaDeg, U[ValueSpotTheta]);
        R.Spot.RsText = ValueWithUncertainty(R.Spot.Rs, U[ValueSpotRs], Ohm);
        R.Spot.XsText = ValueWithUncertainty(R.Spot.Xs, U[ValueSpotXs], Ohm);
        R.SpotText = "at " + FrequencyText(R.Spot.Frequency) + ":   |Z| = " + R.Spot.AbsZText +
                     "   \u03B8 = " + R.Spot.ThetaText + "   Rs = " + R.Spot.RsText +
                     "   Xs = " + R.Spot.XsText;
    }
    // Without a kind only the Rs text changes and the primary text from MakeValues stays. For a
    // resistor the secondary text stays, so both cases return before the general form below.
    switch (R.Kind) {
    case TReadoutKind::None:
        if (R.SecondaryDefined)
            R.SecondaryText = "Rs = " + ValueWithUncertainty(R.Secondary, U[ValueSecondary], Ohm);
        return;
    case TReadoutKind::Resistance:
        // The phase stays a bound: "|θ| ≤ 0.02° at every frequency".
        R.PrimaryText = "R = " + ValueWithUncertainty(R.Primary, U[ValuePrimary], Ohm);
        return;
    default:
        break;
    }
    R.PrimaryText =
        R.PrimaryName + " = " +
        (R.PrimaryDefined ? ValueWithUncertainty(R.Primary, U[ValuePrimary], R.PrimaryUnit)
                          : std::string("?"));
    R.SecondaryText =
        R.SecondaryName + " = " +
        (R.SecondaryDefined ? ValueWithUncertainty(R.Secondary, U[ValueSecondary], Ohm)
                            : std::string("\u221E"));
    if (R.QDefined)
        R.SecondaryText += "   Q = " + FormatPlain(R.Q, 3) + PlainSuffix(R.Q, U[ValueQ]);
    else if (R.DDefined)
        R.SecondaryText += "   D = " + FormatPlain(R.D, 3) + PlainSuffix(R.D, U[ValueD]);
    R.SecondaryText += "   at " + FrequencyText(R.RefFrequency);
}

} // namespace

TReadout MakeReadout(const TImpedanceDisplay& D, const TSeriesValues& S, TEquivalentCircuit Circuit,
                     int Spot)
{
    TReadout R = MakeValues(D, S, Circuit, Spot);
    // Without a reading there is nothing to attach an uncertainty to; the texts of MakeValues are
    // final and the uncertainty and load fields keep their initial state.
    if (D.ValidCount == 0 || !S.RsDefined)
        return R;
    const TReadingShape Shape = ShapeOf(R);
    R.Uncertainty = ReadingUncertainty(D, Shape);
    R.InputLoadNote = InputLoadNote(D, Shape);
    // The load note and shift are filled in before the test below and do not depend on it, so they
    // are available even when the uncertainty is undefined.
    R.InputLoadShift = InputLoadShift(D, Shape, ValuePrimary);
    if (R.Uncertainty.Defined)
        AddUncertaintyTexts(R);
    return R;
}

namespace {

TReadout MakeValues(const TImpedanceDisplay& D, const TSeriesValues& S, TEquivalentCircuit Circuit,
                    int Spot)
{
    TReadout R;
    R.Circuit = Circuit;
    const bool Parallel = Circuit == TEquivalentCircuit::Parallel;

    // The spot reading.
    const int k = std::clamp(Spot, 0, EstimateFrequencyCount - 1);
    R.Spot.Index = k;
    R.Spot.Frequency = D.Frequency[k];
    // An invalid spot affects only the spot texts; the primary and secondary values below can
    // still be complete.
    R.Spot.Valid = D.Valid[k] && Finite(D.Zx[k].Re) && Finite(D.Zx[k].Im);
    if (R.Spot.Valid) {
        R.Spot.Rs = D.Zx[k].Re;
        R.Spot.Xs = D.Zx[k].Im;
        R.Spot.AbsZ = std::hypot(D.Zx[k].Re, D.Zx[k].Im);
        R.Spot.ThetaDeg = PhaseDeg(D.Zx[k]);
        R.Spot.AbsZText = Value(R.Spot.AbsZ, Ohm);
        R.Spot.ThetaText = Degrees(R.Spot.ThetaDeg);
        R.Spot.RsText = Value(R.Spot.Rs, Ohm);
        R.Spot.XsText = Value(R.Spot.Xs, Ohm);
        R.SpotText = "at " + FrequencyText(R.Spot.Frequency) + ":   |Z| = " + R.Spot.AbsZText +
                     "   \u03B8 = " + R.Spot.ThetaText + "   Rs = " + R.Spot.RsText +
                     "   Xs = " + R.Spot.XsText;
    } else {
        R.Spot.AbsZText = R.Spot.ThetaText = R.Spot.RsText = R.Spot.XsText = "?";
        R.SpotText = "at " + FrequencyText(R.Spot.Frequency) + ":   no reading";
    }

    if (D.ValidCount == 0 || !S.RsDefined) {
        R.PrimaryText = "no reading";
        R.SecondaryText = "no signal at the measuring frequencies";
        return R;
    }

    // Asked before the fit is looked at, so a resistor is shown as R even if a small L or a large
    // C was fitted to it. The chosen circuit makes no difference here.
    if (IsResistive(D)) {
        R.Kind = TReadoutKind::Resistance;
        R.PrimaryName = "R";
        R.PrimaryUnit = Ohm;
        R.Primary = S.Rs;
        R.PrimaryDefined = Finite(S.Rs);
        // Collects the largest angle by size, whatever its sign, so that the bound in the text
        // covers all valid frequencies.
        long double MaxPhase = 0;
        for (int i = 0; i < EstimateFrequencyCount; ++i)
            if (D.Valid[i])
                MaxPhase = std::max(MaxPhase, std::fabs(PhaseDeg(D.Zx[i])));
        R.SecondaryName = "|\u03B8|";
        R.Secondary = MaxPhase;
        R.SecondaryDefined = true;
        R.PrimaryText = "R = " + Value(R.Primary, Ohm);
        R.SecondaryText = PhaseBound(MaxPhase) + " at every frequency";
        return R;
    }

    // Rs is known but neither L nor C could be settled. Kind stays None and the primary value
    // undefined, which readers of the readout must allow for.
    if (S.Kind == TFitKind::None || S.RefIndex < 0) {
        R.SecondaryName = "Rs";
        R.Secondary = S.Rs;
        R.SecondaryDefined = true;
        R.PrimaryText = "L, C = ?";
        R.SecondaryText = "Rs = " + Value(S.Rs, Ohm);
        return R;
    }

    const bool Inductor = S.Kind == TFitKind::Inductance;
    R.Kind = Inductor ? TReadoutKind::Inductance : TReadoutKind::Capacitance;
    R.RefIndex = S.RefIndex;
    R.RefFrequency = S.RefFrequency;
    // Q goes with an inductor and D with a capacitor, so at most one of them is marked as defined,
    // although both numbers are copied.
    R.QDefined = Inductor && S.QDefined;
    R.Q = S.Q;
    R.DDefined = !Inductor && S.DDefined;
    R.D = S.D;
    const long double Element = Inductor ? D.Lx : D.Cx;
    R.PrimaryUnit = Inductor ? "H" : "F";
    if (!Parallel) {
        R.PrimaryName = Inductor ? "Ls" : "Cs";
        R.Primary = Element;
        R.PrimaryDefined = Finite(Element);
        R.SecondaryName = "Rs";
        R.Secondary = S.Rs;
        R.SecondaryDefined = true;
    } else if (Inductor) {
        R.PrimaryName = "Lp";
        R.SecondaryName = "Rp";
        // Without Q (Rs = 0) the parallel resistance is infinite and Lp = Ls.
        const long double Q = S.Q;
        // With Ls = 1 mH, Rs = 10 Ohm and Q = 2 this gives Lp = 1.25 mH, and Rp below becomes 10 *
        // 5 = 50 Ohm. The test for zero keeps the division out of reach when Q is 0.
        R.Primary = R.QDefined && Q != 0 ? Element * (1 + 1 / (Q * Q)) : Element;
        R.PrimaryDefined = Finite(R.Primary);
        R.Secondary = R.QDefined ? S.Rs * (1 + Q * Q) : 0;
        R.SecondaryDefined = R.QDefined && Finite(R.Secondary);
    } else {
        R.PrimaryName = "Cp";
        R.SecondaryName = "Rp";
        const long double Dv = S.D;
        // With Cs = 10 µF, Rs = 10 Ohm and D = 0.5 this gives Cp = 8 µF and Rp = 50 Ohm. When D is
        // 0, Cp equals Cs and Rp is left undefined, to be shown as infinite.
        R.Primary = Element / (1 + Dv * Dv);
        R.PrimaryDefined = Finite(R.Primary);
        R.Secondary = Dv != 0 ? S.Rs * (1 + 1 / (Dv * Dv)) : 0;
        R.SecondaryDefined = Dv != 0 && Finite(R.Secondary);
    }

    R.PrimaryText = R.PrimaryName + " = " +
                    (R.PrimaryDefined ? Value(R.Primary, R.PrimaryUnit) : std::string("?"));
    // An undefined secondary value is shown as infinity and not as a question mark, because at
    // this point it stands for a parallel resistance without loss.
    R.SecondaryText = R.SecondaryName + " = " +
                      (R.SecondaryDefined ? Value(R.Secondary, Ohm) : std::string("\u221E"));
    if (R.QDefined)
        R.SecondaryText += "   Q = " + FormatPlain(R.Q, 3);
    else if (R.DDefined)
        R.SecondaryText += "   D = " + FormatPlain(R.D, 3);
    R.SecondaryText += "   at " + FrequencyText(R.RefFrequency);
    return R;
}

} // namespace

/*
 * Turns the measured impedance of one tone into meter values for the chosen circuit, then into a
 * line of text. ToneValues does the calculation and leaves flags for what has no finite value;
 * ToneValuesText reads those flags and formats without recalculating. AllToneValues repeats the
 * calculation for each tone.
 */
#include "uToneValues.h"

#include "uEngStr.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

const char* const Ohm = "\u03A9";

bool Finite(long double V)
{
    return std::isfinite(V);
}

std::string Quantity(const std::string& Name, bool Defined, long double V, const char* Unit)
{
    return Name + " = " + (Defined && Finite(V) ? FormatEngineering(V, 4) + Unit : "?");
}

} // namespace

TToneValues ToneValues(const TImpedanceDisplay& D, int k, TEquivalentCircuit Circuit)
{
    TToneValues V;
    // An index outside the table is clamped rather than refused, so -1 reads tone 0; V.Index tells
    // the caller which tone was used.
    V.Index = std::clamp(k, 0, EstimateFrequencyCount - 1);
    V.Frequency = D.Frequency[V.Index];
    V.Circuit = Circuit;
    const bool Parallel = Circuit == TEquivalentCircuit::Parallel;
    V.ResistanceName = Parallel ? "Rp" : "Rs";
    const TComplex Z = D.Zx[V.Index];
    const long double omega = D.Omega[V.Index];
    V.Valid = D.Valid[V.Index] && omega > 0 && Finite(Z.Re) && Finite(Z.Im);
    // The early return keeps the index, frequency, circuit and resistance name, while the numbers
    // stay at their zero defaults.
    if (!V.Valid)
        return V;
    const long double Rs = Z.Re, Xs = Z.Im;
    V.AbsZ = std::hypot(Rs, Xs);
    V.ThetaDeg = std::atan2(Xs, Rs) * 180 / std::numbers::pi_v<long double>;
    // Yx = 1 / Zx, formed without |Zx|^2 overflowing.
    TComplex Y;
    ComplexInv(Z, Y);
    const long double Gp = Y.Re, Bp = Y.Im;
    if (Parallel) {
        // A lossless part has Rs = 0 and so Gp = 0: its parallel resistance is infinite, which the
        // flag records in place of a division by zero.
        V.ResistanceDefined = Gp != 0;
        V.Resistance = V.ResistanceDefined ? 1 / Gp : 0;
    } else {
        V.ResistanceDefined = true;
        V.Resistance = Rs;
    }
    // Worked example: Z = 3 + 4j gives Y = 0.12 - 0.16j, so Ls = 4 / omega, Lp = 6.25 / omega, Rp
    // = 8.33 and Q = 1.33.
    if (Xs > 0) {
        V.Element = TToneElement::Inductance;
        V.ElementName = Parallel ? "Lp" : "Ls";
        V.ElementValue = Parallel ? -1 / (omega * Bp) : Xs / omega;
        V.QDName = 'Q';
        V.QDDefined = Rs != 0;
        V.QD = V.QDDefined ? Xs / Rs : 0;
    } else if (Xs < 0) {
        V.Element = TToneElement::Capacitance;
        V.ElementName = Parallel ? "Cp" : "Cs";
        V.ElementValue = Parallel ? Bp / omega : -1 / (omega * Xs);
        V.QDName = 'D';
        V.QDDefined = true;
        V.QD = -Rs / Xs;
    }
    return V;
}

std::vector<TToneValues> AllToneValues(const TImpedanceDisplay& D, TEquivalentCircuit Circuit)
{
    std::vector<TToneValues> All;
    All.reserve(EstimateFrequencyCount);
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        All.push_back(ToneValues(D, k, Circuit));
    return All;
}

std::string ToneValuesText(const TToneValues& V)
{
    const std::string At = "at " + FrequencyText(V.Frequency);
    if (!V.Valid)
        return "no reading " + At;
    std::string Text;
    if (V.Element != TToneElement::None)
        Text = Quantity(V.ElementName, true, V.ElementValue,
                        V.Element == TToneElement::Inductance ? "H" : "F") +
               "   ";
    // An undefined resistance is written as infinity, not as the "?" that Quantity gives for a
    // value that is not finite.
    Text += V.ResistanceDefined ? Quantity(V.ResistanceName, true, V.Resistance, Ohm)
                                : V.ResistanceName + " = \u221E";
    if (!V.QDName.empty())
        Text += "   " + V.QDName + " = " + (V.QDDefined ? FormatPlain(V.QD, 3) : "\u221E");
    return Text + "   " + At;
}

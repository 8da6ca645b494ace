// The instrument's readout, as a bench meter shows it, made from one display
// of the estimate: the primary value (an inductance, a capacitance or, for a
// part whose reactance is lost in the noise, a resistance) in the equivalent
// circuit the user picked, the secondary values (the circuit's resistance,
// Q or D) at the frequency they refer to, and a spot reading at one of the
// ten measuring frequencies. Every front end shows these texts; none makes
// its own.
//
// Plain functions and values, any thread.
#pragma once

#include "uEstimate.h"
#include "uUncertainty.h"

#include <optional>
#include <string>

// Series: Ls-Rs or Cs-Rs, the values of the fit. Parallel: Lp-Rp or Cp-Rp,
// the same element converted at the reference frequency of Q or D
// (Rp = Rs (1 + Q^2), Lp = Ls (1 + 1/Q^2); Cp = Cs / (1 + D^2),
// Rp = Rs (1 + 1/D^2)). Numbered as the circuit selector's items.
enum class TEquivalentCircuit { Series = 0, Parallel = 1 };

// "series" / "parallel"; the parser accepts those words in any case.
const char* EquivalentCircuitName(TEquivalentCircuit Circuit);
std::optional<TEquivalentCircuit> ParseEquivalentCircuit(const std::string& Text);

enum class TReadoutKind {
    None,        // no display yet, or nothing can be shown
    Inductance,  // primary Ls or Lp
    Capacitance, // primary Cs or Cp
    Resistance   // primary R: the reactance is negligible at every frequency
};

// Relative floor of the resistor decision: a reactance below this fraction
// of |Zx| counts as negligible even when the noise is lower still.
inline constexpr long double ResistorRelativeFloor = 1e-3L;
// A reactance within this many standard errors of Zx counts as noise.
inline constexpr long double ResistorNoiseFactor = 3;

// True when the reactance of D is negligible at every valid frequency:
// |Im Zx_k| <= max(ResistorNoiseFactor * Noise_k, ResistorRelativeFloor * |Zx_k|).
// At least one frequency must be valid.
bool IsResistive(const TImpedanceDisplay& D);

// The spot frequency shown until the user picks another: k = 5 (689 Hz at
// 44100 frames per second, 781 Hz at 100000), near the 1 kHz of bench meters.
inline constexpr int DefaultSpotIndex = 5;

struct TSpotReading
{
    int Index = 0;             // k, 0 .. 9
    long double Frequency = 0; // Hz
    bool Valid = false;        // the frequency has an estimate
    long double AbsZ = 0;      // |Zx|, ohms
    long double ThetaDeg = 0;  // phase of Zx in degrees, -180 .. 180
    long double Rs = 0;        // Re Zx, ohms
    long double Xs = 0;        // Im Zx, ohms
    // The four values as shown ("5.133 Ω", "73.01°"), "?" without a reading.
    std::string AbsZText, ThetaText, RsText, XsText;
};

struct TReadout
{
    TReadoutKind Kind = TReadoutKind::None;
    TEquivalentCircuit Circuit = TEquivalentCircuit::Series;

    // The primary value: name "Ls", "Cs", "Lp", "Cp" or "R"; value in henry,
    // farad or ohm; unit "H", "F" or "Ω".
    std::string PrimaryName;
    long double Primary = 0;
    bool PrimaryDefined = false;
    std::string PrimaryUnit;

    // The circuit's resistance ("Rs" or "Rp", ohms); for a resistor the
    // series reactance at the reference frequency ("Xs").
    std::string SecondaryName;
    long double Secondary = 0;
    bool SecondaryDefined = false;

    // Q (inductor) or D (capacitor), the same in both circuits.
    bool QDefined = false;
    long double Q = 0;
    bool DDefined = false;
    long double D = 0;

    // The frequency the secondary values refer to (-1: none).
    int RefIndex = -1;
    long double RefFrequency = 0;

    TSpotReading Spot;

    // The expanded uncertainty of each value (uUncertainty.h), and the note
    // for a reading that the card's unknown input load could shift by more
    // than 0.1 % (empty otherwise).
    TReadingUncertainty Uncertainty;
    std::string InputLoadNote;
    // How much an input of 10 kOhm would shift the primary value (a
    // fraction, above 0: it would read high); 0 with the load known.
    long double InputLoadShift = 0;

    // The texts: "Ls = 1.000 mH"; "Rs = 1.500 Ω   Q = 6.54   at 1.563 kHz";
    // "at 781.3 Hz:   |Z| = 5.133 Ω   θ = 73.01°   Rs = 1.500 Ω   Xs = 4.909 Ω";
    // with an uncertainty each value carries it: "Ls = 1.000 mH ± 0.021 %",
    // "Rs = -1.2 mΩ ± 3.0 mΩ", "Q = 6.54 ± 0.12 %", "θ = 73.01° ± 0.012°" (a
    // resistor's phase bound stays as it is).
    std::string PrimaryText;
    std::string SecondaryText;
    std::string SpotText;
};

// The readout of one display. Spot is clamped to 0 .. 9. Without any valid
// frequency the kind is None and the texts say so ("no reading").
TReadout MakeReadout(const TImpedanceDisplay& D, const TSeriesValues& S, TEquivalentCircuit Circuit,
                     int Spot);

// A frequency of the spot selector, "21.53 Hz", "1.378 kHz".
std::string FrequencyText(long double Hz);

// The index k whose frequency in D is nearest to Hz on a logarithmic scale
// (DefaultSpotIndex when D has no frequencies yet or Hz is not above 0).
int NearestFrequencyIndex(const TImpedanceDisplay& D, long double Hz);

// "inductance", "capacitance", "resistance" or "none".
const char* ReadoutKindName(TReadoutKind Kind);

// The ten measuring frequencies at Rate frames per second with blocks of
// Length frames (rate * 2^k / Length for the octave tones; ToneFrequency).
long double MeasuringFrequency(std::uint32_t Rate, std::uint32_t Length, int k,
                               TToneSet Tones = TToneSet::Octave);

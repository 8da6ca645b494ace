// How far a reading can be trusted: the expanded uncertainty (about 95 %
// coverage) of each value of the readout, and the bound of what an unknown
// input load of the card could change.
//
// Method. Each measuring frequency k carries the standard error of its Zx
// from the scatter of the blocks averaged into the display (Noise) and from
// the corrections in force, carried from the scatter of their own
// calibration blocks (CorrectionNoise); the two are independent, and the
// errors of different frequencies too. Every value of the readout (the fit
// of L or C, Rs, Q or D, the parallel values, the spot values) is a function
// of the ten Zx; its standard error is the linearised propagation of the
// frequencies' errors through that function (derivatives by central
// differences, the fit's weights and reference frequency held). When the
// fit's residuals scatter more than those errors explain (chi-squared over
// its degrees of freedom beyond what chance gives, 1 + 2 sqrt(2 / dof)),
// every error is scaled up by the square root of that ratio. The expanded uncertainty is that
// standard error times Student's t for 95 % at the blocks' degrees of freedom, plus, while the
// card's input load is not known (no Load step), the whole shift that an input of LowestLineInput
// ohms would cause.
//
// Plain functions, any thread.
#pragma once

#include "uEstimate.h"

#include <string>

// The lowest input resistance of an ordinary line input, ohms: the bound of
// the input load a card without a Load step may have.
inline constexpr long double LowestLineInput = 10000;

// A reading an input of LowestLineInput could shift by more than this
// fraction carries a note.
inline constexpr long double InputLoadNoteShare = 0.001L;

// What a readout shows, for the uncertainty: the kind of value and the
// circuit decide the functions, RefIndex the frequency of Q, D and the
// parallel values, Spot the spot frequency.
enum class TValueKind { None, Inductance, Capacitance, Resistance };

struct TReadingShape
{
    TValueKind Kind = TValueKind::None;
    bool Parallel = false;
    int RefIndex = -1;
    int Spot = 0;
};

// The values of a readout, in the order of TValueIndex.
enum TValueIndex {
    ValuePrimary = 0, // L, C or R
    ValueSecondary,   // Rs or Rp; |theta| for a resistor
    ValueQ,
    ValueD,
    ValueSpotAbsZ,
    ValueSpotTheta, // degrees
    ValueSpotRs,
    ValueSpotXs,
    ValueCount
};

struct TReadingUncertainty
{
    // False when the display has no scatter to go by (a single block).
    bool Defined = false;
    // The expanded uncertainty of each value, in its unit.
    std::array<long double, ValueCount> U{};
    // The part of U that is the unknown input load's bound (all zero with
    // the load known).
    std::array<long double, ValueCount> LoadBound{};
    long double Coverage = 0; // the factor the standard errors were multiplied by
    long double Birge = 1;    // the factor of the fit's residuals (1 when they agree)
};

// The uncertainty of the readout of shape Shape made from D.
TReadingUncertainty ReadingUncertainty(const TImpedanceDisplay& D, const TReadingShape& Shape);

// How much an input of LowestLineInput ohms loading R would shift the value
// of index Index, as a fraction of the value (above 0: it would read high);
// 0 with the load known or where the value is 0.
long double InputLoadShift(const TImpedanceDisplay& D, const TReadingShape& Shape, int Index);

// The note for a reading an unknown input load could shift by more than
// InputLoadNoteShare: "R = 1 kΩ: a card input of 10 kΩ would make this read
// up to 10 % high. Run Load once for this card." Empty when no value of the
// primary and the secondary resistance moves that much.
std::string InputLoadNote(const TImpedanceDisplay& D, const TReadingShape& Shape);

// Student's t for a two-sided 95 % interval at Dof degrees of freedom
// (1.96 for very many).
long double Student95(long double Dof);

// "1.000 mH ± 0.021 %" / "-1.2 mΩ ± 3.0 mΩ": the value (four digits) with
// its uncertainty, relative (two significant digits) when it is below the
// value, else both in the uncertainty's prefix and to its second digit. A
// U that is not above 0 or not finite gives the value alone.
std::string ValueWithUncertainty(long double Value, long double U, const std::string& Unit);
// "73.01° ± 0.012°".
std::string DegreesWithUncertainty(long double Degrees, long double U);

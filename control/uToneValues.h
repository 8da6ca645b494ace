// The values a bench meter shows at one test frequency, from the impedance
// measured at one tone of a display: the element (Ls or Cs in the series
// circuit, Lp or Cp in the parallel one), the circuit's resistance (Rs or
// Rp), Q for an inductive reading or D for a capacitive one, |Z| and the
// phase angle. Each tone on its own: no fit over the others.
//
// With Zx = Rs + j Xs at omega = 2 pi f and Yx = 1/Zx = Gp + j Bp:
//   Xs > 0: Ls = Xs / omega, Lp = -1 / (omega Bp), Q = Xs / Rs
//   Xs < 0: Cs = -1 / (omega Xs), Cp = Bp / omega, D = -Rs / Xs
//   Rp = 1 / Gp; Q and D are the same in both circuits.
//
// Plain functions and values, any thread.
#pragma once

#include "uEstimate.h"
#include "uReadout.h"

#include <string>
#include <vector>

enum class TToneElement { None, Inductance, Capacitance };

struct TToneValues
{
    int Index = 0;             // k, 0 .. 9
    long double Frequency = 0; // Hz
    bool Valid = false;        // the tone has an estimate (and a frequency above 0)
    TEquivalentCircuit Circuit = TEquivalentCircuit::Series;
    // Inductance when Xs > 0, Capacitance when Xs < 0, None for Xs = 0 (a
    // pure resistance) or no estimate.
    TToneElement Element = TToneElement::None;
    std::string ElementName;        // "Ls", "Cs", "Lp", "Cp"; empty for None
    long double ElementValue = 0;   // henry or farad
    std::string ResistanceName;     // "Rs" or "Rp"
    bool ResistanceDefined = false; // Rp needs Gp != 0
    long double Resistance = 0;     // ohms
    // Q (Inductance) or D (Capacitance); QD undefined for Q with Rs = 0.
    std::string QDName; // "Q", "D" or empty
    bool QDDefined = false;
    long double QD = 0;
    long double AbsZ = 0;     // ohms
    long double ThetaDeg = 0; // -180 .. 180
};

// The values of tone k (clamped to 0 .. 9) of D in Circuit.
TToneValues ToneValues(const TImpedanceDisplay& D, int k, TEquivalentCircuit Circuit);

// The values of every tone, lowest first.
std::vector<TToneValues> AllToneValues(const TImpedanceDisplay& D, TEquivalentCircuit Circuit);

// "Cs = 10.02 µF   D = 0.0810   at 120.0 Hz" (four digits for the element and
// the resistance, three for Q and D); "Rs = 1.500 Ω   at 1.000 kHz" for a
// pure resistance; "no reading at 120.0 Hz" without an estimate.
std::string ToneValuesText(const TToneValues& V);

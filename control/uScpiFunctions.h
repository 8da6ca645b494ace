// The pairs of values a remote fetch can return (FUNCtion:IMPedance:TYPE),
// each computed from the complex impedance Zx = R + jX at one frequency:
//   CPD CPQ CPG CPRP  Cp with D, Q, G or Rp   (parallel capacitance)
//   CSD CSQ CSRS      Cs with D, Q or Rs      (series capacitance)
//   LPD LPQ LPG LPRP  Lp with D, Q, G or Rp   (parallel inductance)
//   LSD LSQ LSRS      Ls with D, Q or Rs      (series inductance)
//   RX                R and X, ohms
//   ZTD ZTR           |Z| and its angle in degrees or radians
//   GB                G and B, siemens (Y = 1/Zx = G + jB)
//   YTD YTR           |Y| and its angle in degrees or radians
// Q = |X| / R and D = R / |X| (the same in both circuits); Cs = -1/(wX),
// Ls = X/w, Cp = B/w, Lp = -1/(wB), Rp = 1/G. A value with a zero
// denominator is infinite (the protocol writes it as 9.9E37).
//
// Plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class TScpiFunction {
    CPD,
    CPQ,
    CPG,
    CPRP,
    CSD,
    CSQ,
    CSRS,
    LPD,
    LPQ,
    LPG,
    LPRP,
    LSD,
    LSQ,
    LSRS,
    RX,
    ZTD,
    ZTR,
    GB,
    YTD,
    YTR
};

// "CPD", ...
const char* ScpiFunctionName(TScpiFunction F);
// The function named Name (capitals), or nothing.
std::optional<TScpiFunction> ScpiFunctionFromName(std::string_view Name);

struct TScpiPair
{
    double Primary = 0;
    double Secondary = 0;
};

// The pair of F for Zx = R + jX at Hz (above 0).
TScpiPair ScpiFunctionValues(TScpiFunction F, double R, double X, double Hz);

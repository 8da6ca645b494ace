// Nominal value, deviation and comparator, as a bench meter sorts parts: a
// reading is held against a nominal value and a tolerance in per cent, with
// its uncertainty taken into account, and put in the first of the bins
// +-1, +-2, +-5, +-10, +-20 % that holds its deviation. A tally counts the
// parts measured since its reset and their spread, for matching.
//
// Plain functions and values, any thread.
#pragma once

#include "uReadout.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

// What the nominal value is of: a capacitance, an inductance, a resistance,
// or a value given without its unit (held against any reading).
enum class TNominalUnit { Any, Farad, Henry, Ohm };

struct TNominal
{
    long double Value = 0; // above 0, in the unit's base (farad, henry, ohm)
    TNominalUnit Unit = TNominalUnit::Any;
    long double TolerancePct = 0; // above 0 and at most 100
};

// Reads a nominal value: a number with an optional SI prefix (p, n, u or µ,
// m, k, M, G), the prefix also standing for the decimal point ("4k7",
// "2u2"), and an optional unit (F, H, Ohm, Ω or R: "100nF", "4k7",
// "10 mH", "470R"). Nothing else may follow. False, with Error saying why,
// for a value that is not above 0 and finite.
bool ParseNominalValue(const std::string& Text, long double& Value, TNominalUnit& Unit,
                       std::string& Error);

// Reads a tolerance in per cent ("5", "5%", "0.1 %"): above 0, at most 100.
bool ParseTolerance(const std::string& Text, long double& Pct, std::string& Error);

// "100.0 nF ±5 %", "4.700 kΩ ±1 %".
std::string NominalText(const TNominal& N);

enum class TVerdict {
    None,     // no comparison: no reading, or a reading of another kind
    Pass,     // the whole interval of the reading lies inside the limits
    Fail,     // the whole interval lies outside them
    Straddles // the interval holds a limit: neither pass nor fail for sure
};

// The bins, narrowest first.
inline constexpr std::array<int, 5> ComparatorBinsPct{1, 2, 5, 10, 20};

struct TComparison
{
    TVerdict Verdict = TVerdict::None;
    long double DeviationPct = 0;   // (reading - nominal) / nominal, per cent
    long double UncertaintyPct = 0; // the reading's uncertainty, per cent of nominal
    int BinPct = 0;                 // 1, 2, 5, 10 or 20; 0 beyond 20 %
    // "PASS   +0.21 %   bin ±1 %", "FAIL   -7.30 %   bin ±10 %",
    // "AT LIMIT   +4.98 % ± 0.05 %: the reading straddles the 5 % limit",
    // or the reason there is none ("no reading to compare").
    std::string Text;
};

// Compares Reading (in the nominal's base unit; Unit the reading's own) with
// N. Uncertainty: the reading's expanded uncertainty, absolute, 0 when it is
// not known. A value on a limit or a bin edge counts as inside (to rounding:
// within one part in 10^12 of the edge).
TComparison Compare(const TNominal& N, bool ReadingDefined, long double Reading,
                    TNominalUnit ReadingUnit, long double Uncertainty);

// The readout's primary value (Ls, Cs, Lp, Cp or R) against N, with its
// expanded uncertainty when the readout has one.
TComparison CompareReadout(const TNominal& N, const TReadout& R);

// "PASS", "FAIL", "AT LIMIT" or "NONE"; "pass", "fail", "limit", "none" for
// machine output.
const char* VerdictText(TVerdict V);
const char* VerdictName(TVerdict V);

// The parts measured since the last reset: counts per verdict and the
// spread of their values (for matching parts).
class TPartTally
{
public:
    void Reset() { *this = TPartTally{}; }
    // A part's comparison and value; a comparison with no verdict is not
    // counted.
    void Add(const TComparison& C, long double Value);
    std::size_t Passed() const { return FPassed; }
    std::size_t Failed() const { return FFailed; }
    std::size_t Straddled() const { return FStraddled; }
    std::size_t Count() const { return FPassed + FFailed + FStraddled; }
    long double Lowest() const { return FLow; }
    long double Highest() const { return FHigh; }
    long double Mean() const { return Count() ? FSum / Count() : 0; }
    // (highest - lowest) / mean in per cent; 0 for fewer than two parts.
    long double SpreadPct() const;
    // "12 parts: 10 pass, 1 fail, 1 at the limit; spread 0.84 %".
    std::string Text() const;

private:
    std::size_t FPassed = 0, FFailed = 0, FStraddled = 0;
    long double FLow = 0, FHigh = 0, FSum = 0;
};

/*
 * Turns typed nominal values and tolerances into numbers, compares a reading with them and counts
 * the verdicts over a batch of parts. The parsers write their results only on success and
 * otherwise fill an error text. Compare expresses deviation and uncertainty in percent of the
 * nominal value and derives from them the bin, the verdict and the line to show; CompareReadout
 * feeds it from a measured readout. TPartTally takes the finished comparisons and keeps counts,
 * extremes and a sum.
 */
#include "uComparator.h"

#include "uEngStr.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

namespace {

// Relative rounding allowed at a limit or a bin edge.
constexpr long double EdgeSlack = 1e-12L;

// std::to_chars ignores the locale, so the decimal separator is always a point.
std::string FormatFixed(long double Value, int Digits)
{
    char Buf[64];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, static_cast<double>(Value),
                                 std::chars_format::fixed, Digits);
    return std::string(Buf, R.ptr);
}

// The slack absorbs rounding: a part exactly 5 % off may compute as a hair more than 5 and still
// counts as inside a 5 % limit.
bool Inside(long double AbsPct, long double LimitPct)
{
    return AbsPct <= LimitPct * (1 + EdgeSlack);
}

std::string Signed(long double Pct)
{
    std::string Text = FormatFixed(Pct, 2) + " %";
    if (Pct >= 0)
        Text.insert(Text.begin(), '+');
    return Text;
}

const char* UnitSymbol(TNominalUnit U)
{
    switch (U) {
    case TNominalUnit::Farad:
        return "F";
    case TNominalUnit::Henry:
        return "H";
    case TNominalUnit::Ohm:
        return "\u03A9";
    case TNominalUnit::Any:
        break;
    }
    return "";
}

// Case matters: m is 1e-3 and M is 1e6, while k and K mean the same. An unknown letter returns 1,
// so the caller must test Known.
long double PrefixFactor(char c, bool& Known)
{
    Known = true;
    switch (c) {
    case 'p':
        return 1e-12L;
    case 'n':
        return 1e-9L;
    case 'u':
        return 1e-6L;
    case 'm':
        return 1e-3L;
    case 'k':
    case 'K':
        return 1e3L;
    case 'M':
        return 1e6L;
    case 'G':
        return 1e9L;
    default:
        Known = false;
        return 1;
    }
}

std::string Trimmed(const std::string& Text)
{
    const std::size_t b = Text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const std::size_t e = Text.find_last_not_of(" \t");
    return Text.substr(b, e - b + 1);
}

} // namespace

// Accepts forms such as 100nF, 4k7 and 4R7. The unit comes off the end first, then the rest is
// split into digits, one letter and further digits.
bool ParseNominalValue(const std::string& Text, long double& Value, TNominalUnit& Unit,
                       std::string& Error)
{
    std::string t = Trimmed(Text);
    // "µ" (U+00B5) and "Ω" (U+03A9) as one letter each.
    for (const auto& [From, To] : {std::pair<const char*, const char*>{"\u00B5", "u"},
                                   {"\u03A9", "R"},
                                   {"Ohm", "R"},
                                   {"ohm", "R"}}) {
        // The signs become single characters because the code below looks at one char at a time.
        // No replacement contains the text it replaces, so the loop ends.
        for (std::size_t at; (at = t.find(From)) != std::string::npos;)
            t.replace(at, std::string(From).size(), To);
    }
    t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
    TNominalUnit unit = TNominalUnit::Any;
    if (!t.empty() && (t.back() == 'F' || t.back() == 'H')) {
        unit = t.back() == 'F' ? TNominalUnit::Farad : TNominalUnit::Henry;
        t.pop_back();
    }
    // A trailing R is the ohm; an R between digits is the decimal point.
    if (!t.empty() && t.back() == 'R') {
        unit = TNominalUnit::Ohm;
        t.pop_back();
    }
    t = Trimmed(t);
    // The digits, an optional prefix, and digits after a prefix that stands
    // for the decimal point.
    std::size_t i = 0;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.'))
        ++i;
    std::string number = t.substr(0, i);
    long double factor = 1;
    if (i < t.size()) {
        bool known = false;
        const char p = t[i] == 'R' ? 'R' : t[i];
        factor = p == 'R' ? 1 : PrefixFactor(p, known);
        if (p == 'R') {
            known = true;
            unit = TNominalUnit::Ohm;
        }
        const std::string rest = t.substr(i + 1);
        const bool restDigits =
            !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
        // Digits after the letter need a number without a point before them: 4k7 passes, but 4.7k5
        // would have two decimal points and is refused.
        if (!known || (!rest.empty() && (!restDigits || number.find('.') != std::string::npos))) {
            Error = "not a value with an SI prefix and unit: " + Text;
            return false;
        }
        // The letter's place becomes the decimal point: 4k7 gives 4.7 times 1e3, or 4700. With
        // nothing before the letter, R47 gives .47 and so 0.47 Ohm.
        if (!rest.empty())
            number += "." + rest;
    }
    const char* first = number.data();
    const char* last = first + number.size();
    double d = 0;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    // The whole number has to be consumed, so 1.2.3, where parsing stops at the second point, is
    // refused.
    if (number.empty() || ec != std::errc() || ptr != last) {
        Error = "not a value with an SI prefix and unit: " + Text;
        return false;
    }
    const long double v = static_cast<long double>(d) * factor;
    if (!(v > 0) || !std::isfinite(v)) {
        Error = "the nominal value must be above 0: " + Text;
        return false;
    }
    Value = v;
    Unit = unit;
    return true;
}

bool ParseTolerance(const std::string& Text, long double& Pct, std::string& Error)
{
    std::string t = Trimmed(Text);
    if (!t.empty() && t.back() == '%')
        t = Trimmed(t.substr(0, t.size() - 1));
    double d = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The form !(d > 0) also refuses NaN, which from_chars can read from text. A lone % sign
    // leaves nothing to parse and is refused too.
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !(d > 0) || d > 100) {
        Error = "not a tolerance above 0 and at most 100 %: " + Text;
        return false;
    }
    Pct = d;
    return true;
}

std::string NominalText(const TNominal& N)
{
    return FormatEngineering(N.Value, 4) + UnitSymbol(N.Unit) + " \u00B1" +
           FormatPlain(N.TolerancePct, 3) + " %";
}

const char* VerdictText(TVerdict V)
{
    switch (V) {
    case TVerdict::Pass:
        return "PASS";
    case TVerdict::Fail:
        return "FAIL";
    case TVerdict::Straddles:
        return "AT LIMIT";
    case TVerdict::None:
        break;
    }
    return "NONE";
}

const char* VerdictName(TVerdict V)
{
    switch (V) {
    case TVerdict::Pass:
        return "pass";
    case TVerdict::Fail:
        return "fail";
    case TVerdict::Straddles:
        return "limit";
    case TVerdict::None:
        break;
    }
    return "none";
}

TComparison Compare(const TNominal& N, bool ReadingDefined, long double Reading,
                    TNominalUnit ReadingUnit, long double Uncertainty)
{
    TComparison C;
    // The percentages below divide by N.Value, so a nominal value that is not above 0 is treated
    // like a missing reading.
    if (!ReadingDefined || !std::isfinite(Reading) || !(N.Value > 0)) {
        C.Text = "no reading to compare";
        return C;
    }
    // A nominal value without a unit is compared with whatever the reading is in; one with a unit
    // refuses other units and readings without one.
    if (N.Unit != TNominalUnit::Any && ReadingUnit != N.Unit) {
        C.Text = std::string("no comparison: the nominal value is in ") + UnitSymbol(N.Unit) +
                 ", the reading in " +
                 (ReadingUnit == TNominalUnit::Any ? "no unit" : UnitSymbol(ReadingUnit));
        return C;
    }
    C.DeviationPct = (Reading - N.Value) / N.Value * 100;
    C.UncertaintyPct =
        std::isfinite(Uncertainty) && Uncertainty > 0 ? Uncertainty / N.Value * 100 : 0;
    const long double absDev = std::fabs(C.DeviationPct);
    // The first bin that holds the deviation wins, so the bins must be listed from narrow to wide.
    // The uncertainty plays no part here.
    for (const int b : ComparatorBinsPct)
        if (Inside(absDev, b)) {
            C.BinPct = b;
            break;
        }
    // These are the ends of the uncertainty band. With a 5 % tolerance and 0.5 % uncertainty, a
    // deviation of 4 % reaches 4.5 and passes, 4.8 % spans 4.3 to 5.3 and straddles, and 6 %
    // starts at 5.5 and fails. Without uncertainty both ends agree and nothing straddles.
    const long double near = absDev - C.UncertaintyPct, far = absDev + C.UncertaintyPct;
    if (Inside(far, N.TolerancePct))
        C.Verdict = TVerdict::Pass;
    else if (!Inside(near, N.TolerancePct))
        C.Verdict = TVerdict::Fail;
    else
        C.Verdict = TVerdict::Straddles;
    const std::string bin = C.BinPct ? "bin \u00B1" + std::to_string(C.BinPct) + " %"
                                     : std::string("beyond \u00B120 %");
    if (C.Verdict == TVerdict::Straddles)
        C.Text = std::string("AT LIMIT   ") + Signed(C.DeviationPct) + " \u00B1 " +
                 FormatFixed(C.UncertaintyPct, 2) + " %: the reading straddles the " +
                 FormatPlain(N.TolerancePct, 3) + " % limit";
    else
        C.Text = std::string(VerdictText(C.Verdict)) + "   " + Signed(C.DeviationPct) + "   " + bin;
    return C;
}

TComparison CompareReadout(const TNominal& N, const TReadout& R)
{
    TNominalUnit Unit = TNominalUnit::Any;
    switch (R.Kind) {
    case TReadoutKind::Inductance:
        Unit = TNominalUnit::Henry;
        break;
    case TReadoutKind::Capacitance:
        Unit = TNominalUnit::Farad;
        break;
    case TReadoutKind::Resistance:
        Unit = TNominalUnit::Ohm;
        break;
    case TReadoutKind::None:
        return Compare(N, false, 0, Unit, 0);
    }
    // An undefined uncertainty counts as 0, which makes the verdict a plain pass or fail.
    const long double U = R.Uncertainty.Defined ? R.Uncertainty.U[ValuePrimary] : 0;
    return Compare(N, R.PrimaryDefined, R.Primary, Unit, U);
}

void TPartTally::Add(const TComparison& C, long double Value)
{
    if (C.Verdict == TVerdict::None || !std::isfinite(Value))
        return;
    // Read before the counters change; the first part then sets both extremes instead of being
    // compared with the old FLow and FHigh.
    const bool first = Count() == 0;
    if (C.Verdict == TVerdict::Pass)
        ++FPassed;
    else if (C.Verdict == TVerdict::Fail)
        ++FFailed;
    else
        ++FStraddled;
    FLow = first ? Value : std::min(FLow, Value);
    FHigh = first ? Value : std::max(FHigh, Value);
    FSum += Value;
}

long double TPartTally::SpreadPct() const
{
    const long double m = Mean();
    // Values of 98, 100 and 102 differ by 4 around a mean of 100, which gives 4 %. A single part
    // has no spread and a mean of 0 cannot be a divisor, so both give 0.
    return Count() < 2 || m == 0 ? 0 : (FHigh - FLow) / std::fabs(m) * 100;
}

std::string TPartTally::Text() const
{
    return std::to_string(Count()) + (Count() == 1 ? " part: " : " parts: ") +
           std::to_string(FPassed) + " pass, " + std::to_string(FFailed) + " fail, " +
           std::to_string(FStraddled) + " at the limit; spread " + FormatFixed(SpreadPct(), 2) +
           " %";
}

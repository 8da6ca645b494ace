#include "uEngStr.h"

#include "uCommon.h"

#include <algorithm>
#include <cmath>

std::string FloatToEngStr(long double Value)
{
    const long double a = std::fabs(Value);
    if (a > 1000 && a > 1000000)
        return FloatToStrG(Value * 1e-6L, 3) + " M";
    if (a > 1000)
        return FloatToStrG(Value * 0.001L, 3) + " k";
    if (a >= 1)
        return FloatToStrG(Value, 3) + " ";
    if (a >= 0.001L)
        return FloatToStrG(Value * 1000, 3) + " m";
    if (a >= 1e-6L)
        return FloatToStrG(Value * 1000000, 3) + " \u00B5";
    if (a >= 1e-9L)
        return FloatToStrG(Value * 1e9L, 3) + " n";
    return FloatToStrG(Value * 1e12L, 3) + " p";
}

namespace {

// The text of Value rounded to Decimals places after the separator, "."
// always (the C library's formatting would follow the numeric locale).
std::string FixedText(long double Value, int Decimals)
{
    const bool Negative = std::signbit(Value) && Value != 0;
    long double a = std::fabs(Value);
    long double Scale = 1;
    for (int i = 0; i < Decimals; ++i)
        Scale *= 10;
    // Round half to even on the scaled value, in extended precision.
    const long double Scaled = std::nearbyint(a * Scale);
    std::string Digits;
    if (Scaled < 1) {
        Digits = "0";
    } else {
        long double v = Scaled;
        while (v >= 1) {
            const long double q = std::floor(v / 10);
            const int d = static_cast<int>(v - q * 10);
            Digits.insert(Digits.begin(), static_cast<char>('0' + std::clamp(d, 0, 9)));
            v = q;
        }
    }
    if (Decimals > 0) {
        if (static_cast<int>(Digits.size()) <= Decimals)
            Digits.insert(0, static_cast<std::size_t>(Decimals + 1) - Digits.size(), '0');
        Digits.insert(Digits.size() - static_cast<std::size_t>(Decimals), 1, '.');
    }
    const bool AllZero = Digits.find_first_not_of("0.") == std::string::npos;
    return (Negative && !AllZero ? "-" : "") + Digits;
}

// The decimal exponent e of a > 0, 10^e <= a < 10^(e+1), exact at the
// powers of ten themselves.
int Exponent10(long double a)
{
    int e = static_cast<int>(std::floor(std::log10(a)));
    while (std::pow(10.0L, e + 1) <= a)
        ++e;
    while (e > -5000 && std::pow(10.0L, e) > a)
        --e;
    return e;
}

// Decimals that give Digits significant digits for a magnitude a > 0 that
// has already been rounded into [10^(e), 10^(e+1)).
int DecimalsFor(long double a, int Digits)
{
    const int e = Exponent10(a);
    return std::max(0, Digits - 1 - e);
}

// a rounded to Digits significant digits.
long double RoundSignificant(long double a, int Digits)
{
    if (a == 0)
        return 0;
    const int e = Exponent10(a);
    const long double Scale = std::pow(10.0L, Digits - 1 - e);
    return std::nearbyint(a * Scale) / Scale;
}

} // namespace

std::string FormatEngineering(long double Value, int Digits)
{
    if (!std::isfinite(Value))
        return "?";
    Digits = std::max(1, Digits);
    static const char* const Prefixes[] = {"f", "p", "n", "\u00B5", "m", "", "k", "M", "G", "T"};
    constexpr int Unit = 5; // index of the empty prefix
    const long double a = std::fabs(Value);
    if (a == 0)
        return FixedText(0, Digits - 1) + " ";
    const int e = Exponent10(a);
    int Group = e >= 0 ? e / 3 : -((2 - e) / 3);
    Group = std::clamp(Group, -Unit, 9 - Unit);
    long double m = a / std::pow(1000.0L, Group);
    long double r = RoundSignificant(m, Digits);
    if (r >= 1000 && Group < 9 - Unit) {
        ++Group;
        m = a / std::pow(1000.0L, Group);
        r = RoundSignificant(m, Digits);
    }
    const int Decimals = r > 0 ? DecimalsFor(r, Digits) : Digits - 1;
    std::string T = FixedText(std::signbit(Value) ? -r : r, Decimals);
    return T + " " + Prefixes[Group + Unit];
}

std::string FormatPlain(long double Value, int Digits)
{
    if (!std::isfinite(Value))
        return "?";
    Digits = std::max(1, Digits);
    const long double a = std::fabs(Value);
    if (a == 0)
        return "0";
    const long double r = RoundSignificant(a, Digits);
    std::string T = FixedText(std::signbit(Value) ? -r : r, DecimalsFor(r, Digits));
    // Plain decimals drop the trailing zeros of the fraction.
    if (T.find('.') != std::string::npos) {
        while (T.back() == '0')
            T.pop_back();
        if (T.back() == '.')
            T.pop_back();
    }
    return T;
}

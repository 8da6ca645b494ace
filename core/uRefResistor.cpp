/*
 * Turns typed text or a number into a checked resistance, and a resistance back into text. Parse
 * hands the text to Scan, which rewrites it as one plain decimal string with the prefix folded
 * into the exponent; std::from_chars converts that string in a single step, and Check decides
 * whether the result may be stored. FromOhms enters directly at Check, so both routes obey the
 * same limits.
 */
#include "uRefResistor.h"

#include "uCommon.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

const char* const Examples = " (for example 10, 470 Ohm, 4.7k, 4k7, 2.2 k or 1M)";

bool IsDigit(char C)
{
    return C >= '0' && C <= '9';
}

bool IsBlank(char C)
{
    return C == ' ' || C == '\t';
}

// The decimal exponent of the SI prefix at P, and its length in bytes (0
// when there is none).
std::size_t PrefixAt(const std::string& S, std::size_t P, int& Exponent)
{
    if (P >= S.size())
        return 0;
    // The micro sign takes two bytes in UTF-8, so it is matched as a string before the switch,
    // which sees one byte.
    if (S.compare(P, 2, "\xC2\xB5") == 0)
        return Exponent = -6, 2;
    switch (S[P]) {
    case 'p':
        return Exponent = -12, 1;
    case 'n':
        return Exponent = -9, 1;
    case 'u':
        return Exponent = -6, 1;
    // Case matters: 4m becomes 4.e-3, 4M becomes 4.e6.
    case 'm':
        return Exponent = -3, 1;
    case 'k':
        return Exponent = 3, 1;
    case 'M':
        return Exponent = 6, 1;
    default:
        return 0;
    }
}

// The length of the unit at P ("Ohm", "ohm", "OHM", "Ω", "R"), 0 when none.
std::size_t UnitAt(const std::string& S, std::size_t P)
{
    for (const char* U : {"Ohm", "ohm", "OHM", "\xCE\xA9", "R"}) {
        const std::size_t N = std::strlen(U);
        if (S.compare(P, N, U) == 0)
            return N;
    }
    return 0;
}

std::size_t Digits(const std::string& S, std::size_t P)
{
    std::size_t E = P;
    while (E < S.size() && IsDigit(S[E]))
        ++E;
    return E - P;
}

std::size_t SkipBlanks(const std::string& S, std::size_t P)
{
    while (P < S.size() && IsBlank(S[P]))
        ++P;
    return P;
}

// Reads S as sign, mantissa, exponent, prefix and unit into the decimal text
// Number ("-4.7e3"), so that one correctly rounded conversion makes the value.
bool Scan(const std::string& S, std::string& Number)
{
    std::size_t P = SkipBlanks(S, 0);
    std::string Sign;
    if (P < S.size() && (S[P] == '-' || S[P] == '+'))
        Sign = S[P++];
    std::string Whole = S.substr(P, Digits(S, P));
    P += Whole.size();
    std::string Fraction;
    bool Point = false;
    if (P < S.size() && S[P] == '.') {
        Point = true;
        Fraction = S.substr(P + 1, Digits(S, P + 1));
        P += 1 + Fraction.size();
    }
    // One side of the point may be missing, so .5 and 5. pass, but a lone sign or point does not.
    if (Whole.empty() && Fraction.empty())
        return false;
    long Exponent = 0;
    bool HasExponent = false;
    if (P < S.size() && (S[P] == 'e' || S[P] == 'E')) {
        std::size_t X = P + 1;
        const bool Minus = X < S.size() && S[X] == '-';
        if (X < S.size() && (S[X] == '-' || S[X] == '+'))
            ++X;
        const std::size_t N = Digits(S, X);
        // An e needs digits after it; the cap of six, leading zeros included, keeps std::stol in
        // range.
        if (N == 0 || N > 6)
            return false;
        Exponent = std::stol(S.substr(X, N)) * (Minus ? -1 : 1);
        HasExponent = true;
        P = X + N;
    }
    P = SkipBlanks(S, P);
    // A prefix, or R, directly followed by digits stands for the decimal
    // point ("4k7", "4R7"), in a number written without one.
    const bool LetterMayBePoint = !Point && !HasExponent;
    int PrefixExponent = 0;
    const std::size_t PrefixLen = PrefixAt(S, P, PrefixExponent);
    if (PrefixLen != 0) {
        P += PrefixLen;
        // Without a point Fraction is still empty and can take these digits: 4k7 gives Whole 4,
        // Fraction 7 and Number 4.7e3.
        if (LetterMayBePoint && P < S.size() && IsDigit(S[P])) {
            Fraction = S.substr(P, Digits(S, P));
            P += Fraction.size();
            P = SkipBlanks(S, P);
        }
        P += UnitAt(S, P);
    } else {
        const std::size_t UnitLen = UnitAt(S, P);
        P += UnitLen;
        // Length 1 singles out R; the other units, Ω with its two UTF-8 bytes included, cannot
        // stand for the point.
        if (UnitLen == 1 && LetterMayBePoint && P < S.size() && IsDigit(S[P])) {
            Fraction = S.substr(P, Digits(S, P));
            P += Fraction.size();
        }
    }
    P = SkipBlanks(S, P);
    // Anything left over, as in 10 V or 4.7k7, refuses the whole text.
    if (P != S.size())
        return false;
    // The written exponent and the prefix add up: 1e3k becomes 1.e6, and .5 becomes 0.5e0.
    Number = Sign + (Whole.empty() ? "0" : Whole) + "." + Fraction + "e" +
             std::to_string(Exponent + PrefixExponent);
    return true;
}

} // namespace

bool TRefResistor::Parse(const std::string& Text, TRefResistor& Value, std::string& Error)
{
    std::string Number;
    const std::string Quoted = "\"" + Text + "\"";
    if (!Scan(Text, Number)) {
        Error = Quoted + " is not a resistance" + Examples;
        return false;
    }
    long double Ohms = 0;
    const char* First = Number.data();
    const char* Last = First + Number.size();
    // from_chars accepts a leading minus but not a plus.
    if (*First == '+')
        ++First;
    const auto R = std::from_chars(First, Last, Ohms);
    if (R.ptr != Last) {
        Error = Quoted + " is not a resistance" + Examples;
        return false;
    }
    // Here from_chars has consumed the whole number but left Ohms unmodified, so infinity or zero
    // is put in for Check to refuse with its own message.
    if (R.ec == std::errc::result_out_of_range) {
        // Too large or too small for any number: the exponent tells which.
        const bool Large = Number.find("e-") == std::string::npos;
        Ohms = Large ? HUGE_VALL : 0;
        if (Number[0] == '-')
            Ohms = -Ohms;
    } else if (R.ec != std::errc()) {
        Error = Quoted + " is not a resistance" + Examples;
        return false;
    }
    return Check(Ohms, Quoted, Value, Error);
}

bool TRefResistor::FromOhms(long double Ohms, TRefResistor& Value, std::string& Error)
{
    return Check(Ohms, FloatToStr(Ohms), Value, Error);
}

bool TRefResistor::Check(long double Ohms, const std::string& Written, TRefResistor& Value,
                         std::string& Error)
{
    // NaN has to be caught first: every comparison below is false for it, so it would otherwise be
    // stored.
    if (std::isnan(Ohms)) {
        Error = Written + " is not a resistance" + Examples;
        return false;
    }
    if (Ohms < 0) {
        Error = Written + " is negative: the reference resistor is above 0 ohms";
        return false;
    }
    if (Ohms == 0) {
        Error = Written + " is not above 0 ohms";
        return false;
    }
    if (Ohms > MaxOhms) {
        Error = Written + " is above 1 GOhm, the largest reference resistor";
        return false;
    }
    // The readings are shown and exported as doubles.
    if (Ohms < std::numeric_limits<double>::min()) {
        Error = Written + " is too small for the program's arithmetic";
        return false;
    }
    // Value is written only here, after the last test, which is what leaves it unchanged on
    // refusal.
    Value = TRefResistor(Ohms);
    return true;
}

std::string TRefResistor::Text() const
{
    char Buf[64];
    // Without a precision argument to_chars gives the shortest text that converts back to the same
    // value. It adds no terminating null, so R.ptr marks the end.
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, FOhms);
    return std::string(Buf, R.ptr);
}

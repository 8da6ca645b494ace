// The reference resistor R: one value type with one check, for every place
// a value of R comes from (the window's entry field, the settings file,
// vornik-measure's -R, the corrections file).
//
// Text as the component text writes a resistor: a decimal number with "."
// and an optional exponent, blanks allowed between the parts, an optional SI
// prefix (p n u µ m k M; µ as U+00B5, or u) and an optional unit (Ohm, ohm,
// OHM, Ω, R). The prefix (or R) may stand for the decimal point, as on a
// resistor's label: "4k7" is 4.7 kΩ, "2M2" 2.2 MΩ, "4R7" 4.7 Ω. Examples:
// "10", "4.7k", "4k7", "2.2 k", "1M", "470 Ohm", "1e3".
//
// A value is above 0 ohms and at most MaxOhms; zero, a negative value, text
// that is not a number, a value above that and one too small for a double
// (below about 2.2e-308) are refused, each with its own line.
#pragma once

#include <string>

class TRefResistor
{
public:
    // The largest reference resistor the program works with, ohms.
    static constexpr long double MaxOhms = 1e9L;

    // 10 ohms.
    TRefResistor() = default;

    // Reads Text (leading and trailing blanks allowed). False, Value
    // unchanged, with Error saying why ("\"0\" is not above 0 ohms").
    static bool Parse(const std::string& Text, TRefResistor& Value, std::string& Error);
    // The same check for a value that is already a number (a file's).
    static bool FromOhms(long double Ohms, TRefResistor& Value, std::string& Error);

    long double Ohms() const { return FOhms; }
    // Plain decimal text that Parse reads back to the same value ("4700",
    // "0.47", "1E-5").
    std::string Text() const;

    bool operator==(const TRefResistor& Other) const { return FOhms == Other.FOhms; }

private:
    explicit TRefResistor(long double Ohms) : FOhms(Ohms) {}
    static bool Check(long double Ohms, const std::string& Written, TRefResistor& Value,
                      std::string& Error);

    long double FOhms = 10;
};

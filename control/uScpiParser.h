// The syntax of one remote command line: program message units separated
// by ';', each a header (":FUNCtion:IMPedance:TYPE", "FREQ?", "*IDN?") and
// its parameters separated by ','. Parameters are numbers with an optional
// suffix ("1kHz", "1E3", "-2.5 mV"), character data ("CPD", "ON") or
// quoted strings. What a header means is the command table's business
// (uScpiHeader.h); this only reads the text.
//
// Plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TScpiParam
{
    enum class TKind { Number, Text, String };
    TKind Kind = TKind::Text;
    double Value = 0;   // Number: the value as written, without the suffix
    std::string Suffix; // Number: the suffix in capitals ("KHZ", "MV"), or empty
    std::string Text;   // Text: in capitals; String: the contents, quotes undone
};

struct TScpiUnit
{
    bool Common = false;            // "*IDN?": a common command
    bool Absolute = false;          // starts with ':' (the path is the root)
    bool Query = false;             // ends with '?'
    std::vector<std::string> Nodes; // the mnemonics in capitals
    std::vector<TScpiParam> Params;
};

// The units of Line in order, up to the first unit that cannot be read:
// ErrorCode is then -102 and Units holds the valid units before it.
struct TScpiLine
{
    std::vector<TScpiUnit> Units;
    int ErrorCode = 0;
};

// Reads a whole line. An empty or blank line has no units and no error.
TScpiLine ParseScpiLine(std::string_view Line);

// A numeric parameter's value in the base unit: Suffix must be empty or a
// multiplier ("K", "M" milli, "MA" mega, "U", "N", "P", ...) followed by
// Unit (capitals, "HZ", "OHM", "V", "A"); "MHZ" and "MOHM" are mega.
// Nothing (nullopt) when the suffix does not fit.
std::optional<double> ScpiValueIn(const TScpiParam& Param, std::string_view Unit);

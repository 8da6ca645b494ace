/*
 * Turns a command line into units of header nodes and typed parameters, and converts numeric
 * parameters to a base unit. ParseScpiLine splits at semicolons outside quotes and gives each part
 * to ParseUnit, which reads the header and then the comma-separated parameters. Parsing works on
 * views into the caller's line; text that ends up in the result is copied into strings. The first
 * malformed part stops the line with a syntax error. ScpiValueIn is a separate step, because the
 * caller has to say which unit it expects.
 */
#include "uScpiParser.h"

#include "uScpiErrors.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

bool IsAlpha(char c)
{
    // The cast matters: a byte above 127 can be a negative char, which std::isalpha must not be
    // given.
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

bool IsAlnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string Upper(std::string_view Text)
{
    std::string Out(Text);
    for (char& c : Out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Out;
}

std::string_view Trim(std::string_view Text)
{
    while (!Text.empty() && IsSpace(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && IsSpace(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// Splits at Separator outside quoted strings; false when a quote is not closed.
bool SplitOutsideQuotes(std::string_view Text, char Separator, std::vector<std::string_view>& Parts)
{
    char Quote = 0;
    std::size_t Start = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (Quote) {
            if (c == Quote)
                Quote = 0; // a doubled quote closes and opens again
        } else if (c == '"' || c == '\'') {
            Quote = c;
        } else if (c == Separator) {
            Parts.push_back(Text.substr(Start, i - Start));
            Start = i + 1;
        }
    }
    // The tail is added even when empty, so N separators give N + 1 parts; the empty part in 1,,2
    // is later refused by ParseParam.
    Parts.push_back(Text.substr(Start));
    return Quote == 0;
}

// The length of a decimal number at the start of Text (0: none).
std::size_t NumberLength(std::string_view Text)
{
    std::size_t i = 0;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-'))
        ++i;
    std::size_t Digits = 0;
    while (i < Text.size() && IsDigit(Text[i]))
        ++i, ++Digits;
    if (i < Text.size() && Text[i] == '.') {
        ++i;
        while (i < Text.size() && IsDigit(Text[i]))
            ++i, ++Digits;
    }
    if (Digits == 0)
        return 0;
    // The exponent counts only when digits follow. In 1EXHZ the E is left alone, the length is 1
    // and EXHZ becomes the suffix; in 1E 3 the space is skipped and the length is 4.
    if (i < Text.size() && (Text[i] == 'E' || Text[i] == 'e')) {
        std::size_t j = i + 1;
        while (j < Text.size() && IsSpace(Text[j]))
            ++j;
        if (j < Text.size() && (Text[j] == '+' || Text[j] == '-'))
            ++j;
        const std::size_t ExpStart = j;
        while (j < Text.size() && IsDigit(Text[j]))
            ++j;
        if (j > ExpStart)
            i = j;
    }
    return i;
}

bool ParseNumber(std::string_view Text, TScpiParam& Param)
{
    const std::size_t Length = NumberLength(Text);
    if (Length == 0)
        return false;
    std::string Digits;
    // std::from_chars takes no leading plus and no inner spaces, so both are stripped: +1.5E +3 is
    // read as 1.5E3.
    for (char c : Text.substr(0, Length))
        if (!IsSpace(c) && c != '+')
            Digits += c;
    double Value = 0;
    const auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value);
    // A number too large for a double, such as 1E999, fails here and so makes the line a syntax
    // error.
    if (Error != std::errc() || End != Digits.data() + Digits.size() || !std::isfinite(Value))
        return false;
    std::string_view Suffix = Trim(Text.substr(Length));
    for (char c : Suffix)
        if (!IsAlpha(c))
            return false;
    Param.Kind = TScpiParam::TKind::Number;
    Param.Value = Value;
    Param.Suffix = Upper(Suffix);
    return true;
}

bool ParseString(std::string_view Text, TScpiParam& Param)
{
    const char Quote = Text.front();
    if (Text.size() < 2 || Text.back() != Quote)
        return false;
    std::string Out;
    for (std::size_t i = 1; i + 1 < Text.size(); ++i) {
        if (Text[i] == Quote) {
            // Inside the string its own quote must come as a pair and stands for one: "a""b" gives
            // a"b. The second test keeps the closing quote from being used as half of a pair.
            if (Text[i + 1] != Quote || i + 2 >= Text.size())
                return false;
            ++i;
        }
        Out += Text[i];
    }
    Param.Kind = TScpiParam::TKind::String;
    Param.Text = std::move(Out);
    return true;
}

bool ParseParam(std::string_view Text, TScpiParam& Param)
{
    Text = Trim(Text);
    if (Text.empty())
        return false;
    if (Text.front() == '"' || Text.front() == '\'')
        return ParseString(Text, Param);
    if (IsAlpha(Text.front())) {
        for (char c : Text)
            if (!IsAlnum(c))
                return false;
        Param.Kind = TScpiParam::TKind::Text;
        Param.Text = Upper(Text);
        return true;
    }
    return ParseNumber(Text, Param);
}

// The header of Unit from the start of Text; the rest (parameters) in Rest.
bool ParseHeader(std::string_view Text, TScpiUnit& Unit, std::string_view& Rest)
{
    std::size_t i = 0;
    if (i < Text.size() && Text[i] == '*') {
        Unit.Common = true;
        ++i;
    } else if (i < Text.size() && Text[i] == ':') {
        Unit.Absolute = true;
        ++i;
    }
    for (;;) {
        const std::size_t Start = i;
        if (i >= Text.size() || !IsAlpha(Text[i]))
            return false;
        while (i < Text.size() && IsAlnum(Text[i]))
            ++i;
        Unit.Nodes.push_back(Upper(Text.substr(Start, i - Start)));
        // A common header such as *RST has a single node: a colon after it ends the loop and is
        // then refused by the last check, since parameters must be set off by a space or tab.
        if (i < Text.size() && Text[i] == ':' && !Unit.Common) {
            ++i;
            continue;
        }
        break;
    }
    if (i < Text.size() && Text[i] == '?') {
        Unit.Query = true;
        ++i;
    }
    Rest = Text.substr(i);
    return Rest.empty() || IsSpace(Rest.front());
}

bool ParseUnit(std::string_view Text, TScpiUnit& Unit)
{
    std::string_view Rest;
    if (!ParseHeader(Trim(Text), Unit, Rest))
        return false;
    Rest = Trim(Rest);
    if (Rest.empty())
        return true;
    std::vector<std::string_view> Parts;
    if (!SplitOutsideQuotes(Rest, ',', Parts))
        return false;
    for (std::string_view Part : Parts) {
        TScpiParam Param;
        if (!ParseParam(Part, Param))
            return false;
        Unit.Params.push_back(std::move(Param));
    }
    return true;
}

// The power of ten of a suffix's multiplier, or nullopt.
std::optional<int> Multiplier(std::string_view Prefix)
{
    struct TEntry
    {
        const char* Name;
        int Power;
    };
    // The whole prefix has to match, so the order of entries does not matter and MA (mega) is not
    // mistaken for M (milli). The empty name covers a bare unit.
    static constexpr TEntry Table[] = {{"", 0},    {"EX", 18}, {"PE", 15}, {"T", 12}, {"G", 9},
                                       {"MA", 6},  {"K", 3},   {"M", -3},  {"U", -6}, {"N", -9},
                                       {"P", -12}, {"F", -15}, {"A", -18}};
    for (const TEntry& E : Table)
        if (Prefix == E.Name)
            return E.Power;
    return std::nullopt;
}

} // namespace

TScpiLine ParseScpiLine(std::string_view Line)
{
    TScpiLine Out;
    if (Trim(Line).empty())
        return Out;
    std::vector<std::string_view> Parts;
    const bool Closed = SplitOutsideQuotes(Line, ';', Parts);
    for (std::size_t k = 0; k < Parts.size(); ++k) {
        TScpiUnit Unit;
        const bool Last = k + 1 == Parts.size();
        // An unclosed quote swallows the rest of the text, so only the last part can hold it.
        // Units parsed before the bad one stay in the result beside the error code.
        if ((Last && !Closed) || !ParseUnit(Parts[k], Unit)) {
            Out.ErrorCode = ScpiError::Syntax;
            return Out;
        }
        Out.Units.push_back(std::move(Unit));
    }
    return Out;
}

std::optional<double> ScpiValueIn(const TScpiParam& Param, std::string_view Unit)
{
    if (Param.Kind != TScpiParam::TKind::Number)
        return std::nullopt;
    const std::string& S = Param.Suffix;
    if (S.empty())
        return Param.Value;
    // Unit must be in capitals, as the suffix is. What stands before it is the multiplier: 1.5 KHZ
    // with HZ leaves K, power 3, giving 1500.
    if (S.size() < Unit.size() || std::string_view(S).substr(S.size() - Unit.size()) != Unit)
        return std::nullopt;
    const std::string_view Prefix = std::string_view(S).substr(0, S.size() - Unit.size());
    std::optional<int> Power = Multiplier(Prefix);
    // M means mega before HZ and OHM, so 2 MHZ is 2e6, while 2 MV read in V stays 0.002.
    if (Prefix == "M" && (Unit == "HZ" || Unit == "OHM"))
        Power = 6;
    if (!Power)
        return std::nullopt;
    const double Value = Param.Value * std::pow(10.0, *Power);
    if (!std::isfinite(Value))
        return std::nullopt;
    return Value;
}

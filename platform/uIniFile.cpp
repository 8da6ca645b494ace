#include "uIniFile.h"

#include "uSafeFile.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>

namespace {

std::string Trim(const std::string& s)
{
    const char* blanks = " \t\r\n";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Folds only A to Z, whatever the locale; all other bytes, UTF-8 letters among them, must match
// exactly.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The file's lines; none for a missing file, or for anything but a regular
// file of a sane size (Error then says why).
std::vector<std::string> ReadLines(const std::string& FileName, std::string& Error)
{
    std::string Text;
    std::vector<std::string> lines;
    if (vornik::platform::ReadRegularFile(FileName, Text, Error) !=
        vornik::platform::TReadResult::Read)
        return lines;
    std::istringstream in(Text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (lines.empty() && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3); // a UTF-8 byte order mark
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ReadLines(const std::string& FileName)
{
    std::string Error;
    return ReadLines(FileName, Error);
}

// The lines a write starts from; a file that is there but cannot be read is
// never replaced.
std::vector<std::string> LinesToRewrite(const std::string& FileName)
{
    std::string Error;
    auto lines = ReadLines(FileName, Error);
    if (!Error.empty())
        throw EIniFileError("Cannot write the file " + Error);
    return lines;
}

// "[Name]" -> Name; false for any other line.
bool SectionOf(const std::string& Line, std::string& Name)
{
    const std::string t = Trim(Line);
    if (t.size() < 2 || t.front() != '[')
        return false;
    // Text after the first "]" is ignored: "[Card] old" is the section Card.
    const auto close = t.find(']');
    if (close == std::string::npos)
        return false;
    Name = Trim(t.substr(1, close - 1));
    return true;
}

// "Key=Value" -> Key, Value (trimmed); false for comments and other lines.
bool KeyOf(const std::string& Line, std::string& Key, std::string& Value)
{
    const std::string t = Trim(Line);
    if (t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[')
        return false;
    const auto eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    // Only the first "=" divides the line: "a=b=c" is the key a with the value "b=c".
    Key = Trim(t.substr(0, eq));
    Value = Trim(t.substr(eq + 1));
    // One pair of enclosing quotes is not part of the value.
    if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') &&
        Value.back() == Value.front())
        Value = Value.substr(1, Value.size() - 2);
    // A line such as "=5" has no key and does not count as an entry.
    return !Key.empty();
}

// Line index range [Begin, End) of the first section with this name (Begin
// is the header line); false when absent.
bool FindSection(const std::vector<std::string>& Lines, const std::string& Section, size_t& Begin,
                 size_t& End)
{
    std::string name;
    for (size_t i = 0; i < Lines.size(); ++i) {
        if (SectionOf(Lines[i], name) && SameName(name, Section)) {
            Begin = i;
            End = i + 1;
            // The section runs to the next header or the end of the file. Reusing name here is
            // harmless, as the match is already made.
            while (End < Lines.size() && !SectionOf(Lines[End], name))
                ++End;
            return true;
        }
    }
    return false;
}

// Starts below the header, and the first of duplicate keys wins, so WriteString replaces the very
// line that ReadString reads. Value may be null when only the place is wanted.
bool FindKey(const std::vector<std::string>& Lines, size_t Begin, size_t End,
             const std::string& Key, size_t& At, std::string* Value)
{
    std::string k, v;
    for (size_t i = Begin + 1; i < End; ++i) {
        if (KeyOf(Lines[i], k, v) && SameName(k, Key)) {
            At = i;
            if (Value)
                *Value = v;
            return true;
        }
    }
    return false;
}

void WriteLines(const std::string& Name, const std::vector<std::string>& Lines)
{
    // Written beside the file and renamed over it, so that a failure never
    // leaves a half-written settings file; a symbolic link stays one (its
    // target is written), and only a regular file is ever replaced.
    std::string Text;
    for (const auto& l : Lines)
        Text += l + '\n';
    std::string Error;
    if (!vornik::platform::WriteFileAtomically(Name, Text, Error))
        throw EIniFileError("Cannot write the file " + Error);
}

// Takes an optional sign, then decimal or 0x digits, with nothing after them: "-0x10" is -16 and
// "010" is 10, not octal. Result is left alone on failure.
bool ParseInteger(const std::string& Text, int& Result)
{
    std::string t = Trim(Text);
    bool negative = false;
    size_t p = 0;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
        negative = t[p] == '-';
        ++p;
    }
    int base = 10;
    if (t.size() >= p + 2 && t[p] == '0' && (t[p + 1] == 'x' || t[p + 1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p >= t.size())
        return false;
    long long v = 0;
    const char* first = t.data() + p;
    const char* last = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(first, last, v, base);
    // from_chars accepts a minus of its own, so without the last test "--5" and "0x-5" would pass.
    if (ec != std::errc() || ptr != last || (*first == '-' || *first == '+'))
        return false;
    // v is not negative here, so the negation cannot overflow. The range is tested afterwards,
    // which lets -2147483648 in and keeps 2147483648 out.
    if (negative)
        v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    Result = static_cast<int>(v);
    return true;
}

bool ParseFloat(const std::string& Text, long double& Result)
{
    std::string t = Trim(Text);
    size_t p = 0;
    // from_chars does not take a leading plus, so it is skipped here; the next test then refuses
    // "+-1".
    if (!t.empty() && t[0] == '+')
        p = 1;
    if (p >= t.size() || (t[p] == '-' && p == 1))
        return false;
    long double v = 0;
    const char* first = t.data() + p;
    const char* last = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // The decimal sign is "." in any locale, so "1,5" stops at the comma and is refused.
    // from_chars also reads "inf" and "nan", which isfinite turns away.
    if (ec != std::errc() || ptr != last || !std::isfinite(v))
        return false;
    Result = v;
    return true;
}

} // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const
{
    const auto lines = ReadLines(FFileName);
    size_t b = 0, e = 0, at = 0;
    std::string value;
    // A key that is present with nothing after its "=" answers the empty string, not Default.
    if (FindSection(lines, Section, b, e) && FindKey(lines, b, e, Key, at, &value))
        return value;
    return Default;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const
{
    int v = 0;
    // A missing key and an empty value both arrive as empty text, which does not parse, so both
    // give Default.
    return ParseInteger(ReadString(Section, Key, ""), v) ? v : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const
{
    int v = 0;
    // Only numbers count: 0 is false and any other integer true, while a word such as "true" gives
    // Default.
    return ParseInteger(ReadString(Section, Key, ""), v) ? v != 0 : Default;
}

long double TIniFile::ReadFloat(const std::string& Section, const std::string& Key,
                                long double Default) const
{
    long double v = 0;
    return ParseFloat(ReadString(Section, Key, ""), v) ? v : Default;
}

bool TIniFile::SectionExists(const std::string& Section) const
{
    size_t b = 0, e = 0;
    return FindSection(ReadLines(FFileName), Section, b, e);
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const
{
    const auto lines = ReadLines(FFileName);
    size_t b = 0, e = 0, at = 0;
    return FindSection(lines, Section, b, e) && FindKey(lines, b, e, Key, at, nullptr);
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const
{
    const auto lines = ReadLines(FFileName);
    std::vector<std::string> keys;
    size_t b = 0, e = 0;
    if (!FindSection(lines, Section, b, e))
        return keys;
    std::string k, v;
    // Keys come in file order and as spelled there, duplicates included.
    for (size_t i = b + 1; i < e; ++i)
        if (KeyOf(lines[i], k, v))
            keys.push_back(k);
    return keys;
}

bool TIniFile::ValidSectionName(const std::string& Section)
{
    // Read back as Trim of what lies between "[" and the first "]".
    return !Section.empty() && Trim(Section) == Section &&
           Section.find_first_of("]\r\n") == std::string::npos;
}

bool TIniFile::ValidKeyName(const std::string& Key)
{
    // Read back as Trim of what comes before the first "="; a line that
    // starts with ";", "#" or "[" is a comment or a section.
    return !Key.empty() && Trim(Key) == Key && Key.find_first_of("=\r\n") == std::string::npos &&
           Key.front() != ';' && Key.front() != '#' && Key.front() != '[';
}

bool TIniFile::WriteString(const std::string& Section, const std::string& Key,
                           const std::string& Value)
{
    if (!ValidSectionName(Section) || !ValidKeyName(Key) ||
        Value.find_first_of("\r\n") != std::string::npos)
        return false;
    // The reader trims a value and drops one pair of enclosing quotes: a
    // value that either would change is written inside one more pair.
    const bool Quote = Trim(Value) != Value ||
                       (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') &&
                        Value.back() == Value.front());
    const std::string value = Quote ? "\"" + Value + "\"" : Value;
    const std::string& key = Key;
    const std::string& section = Section;
    auto lines = LinesToRewrite(FFileName);
    const std::string line = key + "=" + value;
    size_t b = 0, e = 0, at = 0;
    if (FindSection(lines, section, b, e)) {
        if (FindKey(lines, b, e, key, at, nullptr)) {
            lines[at] = line;
        } else {
            // After the section's last non-blank line.
            size_t insert = e;
            while (insert > b + 1 && Trim(lines[insert - 1]).empty())
                --insert;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), line);
        }
    } else {
        if (!lines.empty() && !Trim(lines.back()).empty())
            lines.emplace_back();
        lines.push_back("[" + section + "]");
        lines.push_back(line);
    }
    WriteLines(FFileName, lines);
    return true;
}

bool TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value)
{
    return WriteString(Section, Key, std::to_string(Value));
}

bool TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value)
{
    return WriteString(Section, Key, Value ? "1" : "0");
}

bool TIniFile::WriteFloat(const std::string& Section, const std::string& Key, long double Value)
{
    // The reader takes finite numbers in the normal range only: NaN,
    // infinities and subnormal values would read back as the default.
    const std::string Text = FloatToText(Value);
    long double Back = 0;
    // Tries the text with the reader's own parser, so whatever is written is sure to be read as a
    // number.
    if (!std::isfinite(Value) || !ParseFloat(Text, Back))
        return false;
    return WriteString(Section, Key, Text);
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Key)
{
    // Every line of the key goes, in every section of that name: a second
    // "Key=" left behind would be read in place of the one removed.
    auto lines = LinesToRewrite(FFileName);
    bool removed = false;
    bool inSection = false;
    std::string name, k, v;
    for (size_t i = 0; i < lines.size();) {
        if (SectionOf(lines[i], name)) {
            inSection = SameName(name, Section);
        } else if (inSection && KeyOf(lines[i], k, v) && SameName(k, Key)) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
            continue;
        }
        ++i;
    }
    if (removed)
        WriteLines(FFileName, lines);
}

std::string TIniFile::FloatToText(long double Value)
{
    char buf[64];
    // Fifteen significant digits without trailing zeros: 0.1 gives "0.1" and 1e15 gives "1e+15".
    // Digits beyond these are lost, so a value may read back slightly changed.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
    if (ec != std::errc())
        return "0";
    return std::string(buf, ptr);
}

std::string TIniFile::Problem() const
{
    std::string Error;
    ReadLines(FFileName, Error);
    return Error.empty() ? vornik::platform::WhyNotWritable(FFileName) : Error;
}

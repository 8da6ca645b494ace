// Settings files in the Windows profile format: "[Section]" lines, then
// "Key=Value" lines. Section and key names compare without regard to case;
// names and values are trimmed of blanks, and one pair of quotes enclosing a
// value is dropped when it is read. Text is UTF-8 (a byte order mark is
// skipped); lines starting with ";" are comments.
//
// Every write goes straight to the file: the file is read, the one value
// changed, and the file written back, keeping every other section, key,
// comment and blank line as it was. A write that cannot reach the file
// throws EIniFileError; reads never throw (a missing file reads as empty, and
// so does anything but a regular file of at most 1 MB: a folder, a FIFO, a
// device), and a write to such a file throws rather than replace it. A
// symbolic link is followed, and its target written.
// Not thread-safe: one object per thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

class EIniFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TIniFile
{
public:
    explicit TIniFile(std::string FileName);

    const std::string& FileName() const { return FFileName; }

    // The value of Key in Section, trimmed; Default when the file, the
    // section or the key is missing.
    std::string ReadString(const std::string& Section, const std::string& Key,
                           const std::string& Default) const;
    // Decimal, or hexadecimal after "0x"/"0X"; an optional sign. Default when
    // missing, empty, not a number, trailing garbage, or out of the int range.
    int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
    // Any non-zero integer is true (as ReadInteger); Default when unreadable.
    bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;
    // "." decimal separator whatever the locale, optional exponent; Default
    // when missing or unreadable (also for "nan" and "inf").
    long double ReadFloat(const std::string& Section, const std::string& Key,
                          long double Default) const;

    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Key) const;
    // Key names of Section in file order.
    std::vector<std::string> ReadSection(const std::string& Section) const;

    // Replace the key's value in place, or append the key to its section, or
    // append the section at the end of the file. What is written reads back
    // as it was given: a value with blanks at either end, or enclosed in
    // quotes, is written inside one more pair of quotes. Names and values
    // that cannot be read back the same are refused (false, nothing
    // written): an empty name, blanks at either end of a name, a line break
    // anywhere, "]" in a section name, "=" in a key, a key beginning with
    // ";", "#" or "[". Throws EIniFileError when the file cannot be written.
    bool WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
    // Decimal.
    bool WriteInteger(const std::string& Section, const std::string& Key, int Value);
    // "1" or "0".
    bool WriteBool(const std::string& Section, const std::string& Key, bool Value);
    // Shortest general form with up to 15 significant digits and "." as
    // decimal separator: 10, 4.7, 0.22, 1e-07. NaN, infinities and subnormal
    // values (which would read back as the default) are refused.
    bool WriteFloat(const std::string& Section, const std::string& Key, long double Value);

    static bool ValidSectionName(const std::string& Section);
    static bool ValidKeyName(const std::string& Key);

    // Removes every line of the key in every section of that name (or
    // nothing when it is missing). Throws EIniFileError.
    void DeleteKey(const std::string& Section, const std::string& Key);

    // "" when the file is a regular file of a sane size or missing; else
    // the line saying why it is neither read (it reads as empty) nor
    // written ("<file>: a FIFO, not a regular file").
    std::string Problem() const;

    // The text a float is written as (shared with other writers of numbers).
    static std::string FloatToText(long double Value);

private:
    std::string FFileName;
};

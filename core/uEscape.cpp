/*
 * Writes chosen bytes as a marker with two hex digits and reads them back. One writer and one
 * reader do the work for every format; the public functions supply only the marker, the digit case
 * and the test for bytes to escape. A format can be read back exactly only if its own marker
 * character is escaped as well.
 */
#include "uEscape.h"

namespace {

bool IsControl(unsigned char C)
{
    return C < 0x20 || C == 0x7f;
}

// Text with each byte for which Escaped holds written as Marker and two hex
// digits.
template <class TEscaped>
std::string EscapeBytes(const std::string& Text, const char* Marker, const char* Digits,
                        TEscaped Escaped)
{
    std::string Out;
    Out.reserve(Text.size());
    for (const char C : Text) {
        // Where char is signed, bytes from 0x80 up are negative and would index Digits out of
        // range.
        const unsigned char B = static_cast<unsigned char>(C);
        if (Escaped(B)) {
            Out += Marker;
            Out += Digits[B >> 4];
            Out += Digits[B & 0xf];
        } else {
            Out += C;
        }
    }
    return Out;
}

bool UnescapeBytes(const std::string& Text, const std::string& Marker, std::string& Out)
{
    // Text and Out must be different strings, as this would empty the input. After a refusal Out
    // keeps what was decoded so far.
    Out.clear();
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != Marker[0]) {
            Out += Text[i];
            continue;
        }
        int Hi = 0, Lo = 0;
        const std::size_t At = i + Marker.size();
        if (At + 1 >= Text.size() || Text.compare(i, Marker.size(), Marker) != 0 ||
            !HexDigitValue(Text[At], Hi) || !HexDigitValue(Text[At + 1], Lo))
            return false;
        Out += static_cast<char>(Hi * 16 + Lo);
        // Continues after the last digit, so decoded bytes are not read again: "%2541" gives
        // "%41", not "A".
        i = At + 1;
    }
    return true;
}

const char Lower[] = "0123456789abcdef";
const char Upper[] = "0123456789ABCDEF";

} // namespace

bool HexDigitValue(char C, int& Value)
{
    if (C >= '0' && C <= '9')
        Value = C - '0';
    else if (C >= 'A' && C <= 'F')
        Value = C - 'A' + 10;
    else if (C >= 'a' && C <= 'f')
        Value = C - 'a' + 10;
    else
        return false;
    return true;
}

std::string PrintableText(const std::string& Text)
{
    return EscapeBytes(Text, "\\x", Lower, IsControl);
}

std::string EscapeBackslash(const std::string& Text)
{
    return EscapeBytes(Text, "\\x", Lower,
                       [](unsigned char C) { return IsControl(C) || C == '\\'; });
}

bool UnescapeBackslash(const std::string& Text, std::string& Out)
{
    return UnescapeBytes(Text, "\\x", Out);
}

std::string EscapePercent(const std::string& Text)
{
    return EscapeBytes(Text, "%", Upper, [](unsigned char C) {
        return C == '\t' || C == '\n' || C == '\r' || C == '%';
    });
}

bool UnescapePercent(const std::string& Text, std::string& Out)
{
    return UnescapeBytes(Text, "%", Out);
}

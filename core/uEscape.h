// Byte escapes for text that goes where some bytes must not: a terminal, a
// field of a line-based file. Each escaped byte becomes a marker and two hex
// digits; what is escaped, and how, is one of three uses:
//
//   PrintableText        control characters (below 0x20) and DEL as "\x1b"
//                        (lower-case hex): log lines and device names shown
//                        on a terminal; not read back.
//   EscapeBackslash      the same and the backslash itself, so that
//                        UnescapeBackslash reads the text back exactly: the
//                        fields of an INI-style file ("Input device=").
//   EscapePercent        tab, line break, carriage return and "%" as "%09",
//                        "%0A", "%0D", "%25" (upper-case hex): the fields of
//                        a tab-separated line; UnescapePercent reads it back.
//
// The readers accept either case of hex digit and refuse (false) a marker
// that is not followed by its two digits. Plain functions, any thread.
#pragma once

#include <string>

std::string PrintableText(const std::string& Text);

std::string EscapeBackslash(const std::string& Text);
bool UnescapeBackslash(const std::string& Text, std::string& Out);

std::string EscapePercent(const std::string& Text);
bool UnescapePercent(const std::string& Text, std::string& Out);

// The value of one hex digit (0-9, A-F, a-f); false for any other character.
bool HexDigitValue(char C, int& Value);

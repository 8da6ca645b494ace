// Engineering-format text for measured values.
#pragma once

#include <string>

// Value with three significant digits and an SI prefix: " M" above 1e6,
// " k" above 1000, " " from 1, " m" from 0.001, " µ" (U+00B5) from 1e-6,
// " n" from 1e-9, " p" below. The digits follow FloatToStrG(v, 3), so 1000
// gives "1E3 ", 1234.5 gives "1.23 k" and 0 gives "0 p". "." is always the
// decimal separator. The caller appends the unit.
std::string FloatToEngStr(long double Value);

// Value in engineering notation with Digits significant digits (at least 1),
// the SI prefix chosen after rounding, so that a value rounding up to the
// next power of 1000 takes the next prefix: 0.00099996 gives "1.000 m",
// 999.96 gives "1.000 k", 470 gives "470.0 ", 1e-5 gives "10.00 µ". The
// text is the number, one space and the prefix letter (none from 1 up to
// 1000); prefixes from f (1e-15) to T (1e12), beyond which the mantissa
// grows or shrinks. 0 gives "0.000 " (for four digits); not finite gives
// "?". The caller appends the unit.
std::string FormatEngineering(long double Value, int Digits = 4);

// Value as a plain decimal (never an exponent) rounded to Digits
// significant digits: 0.02311 gives "0.0231", 6.5449 gives "6.54", 12345
// gives "12300" for three digits. Not finite gives "?".
std::string FormatPlain(long double Value, int Digits = 3);

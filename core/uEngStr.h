// Engineering-format text for measured values.
#pragma once

#include <string>

// Value with three significant digits and an SI prefix: " M" above 1e6,
// " k" above 1000, " " from 1, " m" from 0.001, " µ" (U+00B5) from 1e-6,
// " n" from 1e-9, " p" below. The digits follow FloatToStrG(v, 3), so 1000
// gives "1E3 ", 1234.5 gives "1.23 k" and 0 gives "0 p". "." is always the
// decimal separator. The caller appends the unit.
std::string FloatToEngStr(long double Value);

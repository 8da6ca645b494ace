#include "uEngStr.h"

#include "uCommon.h"

#include <cmath>

std::string FloatToEngStr(long double Value)
{
    const long double a = std::fabs(Value);
    if (a > 1000 && a > 1000000)
        return FloatToStrG(Value * 1e-6L, 3) + " M";
    if (a > 1000)
        return FloatToStrG(Value * 0.001L, 3) + " k";
    if (a >= 1)
        return FloatToStrG(Value, 3) + " ";
    if (a >= 0.001L)
        return FloatToStrG(Value * 1000, 3) + " m";
    if (a >= 1e-6L)
        return FloatToStrG(Value * 1000000, 3) + " \u00B5";
    if (a >= 1e-9L)
        return FloatToStrG(Value * 1e9L, 3) + " n";
    return FloatToStrG(Value * 1e12L, 3) + " p";
}

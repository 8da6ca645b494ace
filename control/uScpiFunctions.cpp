/*
 * Converts one complex impedance into the pair of values a named function asks for.
 * ScpiFunctionFromName and ScpiFunctionName translate through one shared table, so a function has
 * to be listed there to be reachable by name. ScpiFunctionValues works out the series and parallel
 * quantities first and then returns the two requested, with Ratio guarding the divisions that can
 * meet a zero.
 */
#include "uScpiFunctions.h"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

struct TNamed
{
    TScpiFunction F;
    const char* Name;
};

constexpr TNamed Names[] = {
    {TScpiFunction::CPD, "CPD"},   {TScpiFunction::CPQ, "CPQ"},   {TScpiFunction::CPG, "CPG"},
    {TScpiFunction::CPRP, "CPRP"}, {TScpiFunction::CSD, "CSD"},   {TScpiFunction::CSQ, "CSQ"},
    {TScpiFunction::CSRS, "CSRS"}, {TScpiFunction::LPD, "LPD"},   {TScpiFunction::LPQ, "LPQ"},
    {TScpiFunction::LPG, "LPG"},   {TScpiFunction::LPRP, "LPRP"}, {TScpiFunction::LSD, "LSD"},
    {TScpiFunction::LSQ, "LSQ"},   {TScpiFunction::LSRS, "LSRS"}, {TScpiFunction::RX, "RX"},
    {TScpiFunction::ZTD, "ZTD"},   {TScpiFunction::ZTR, "ZTR"},   {TScpiFunction::GB, "GB"},
    {TScpiFunction::YTD, "YTD"},   {TScpiFunction::YTR, "YTR"}};

// Num / Den, infinite (with Num's sign) when Den is 0.
double Ratio(double Num, double Den)
{
    // 0/0 gives 0 instead of NaN. The sign of a zero Den is ignored, so -1 over either zero is
    // minus infinity.
    if (Den == 0)
        return Num == 0 ? 0 : std::copysign(std::numeric_limits<double>::infinity(), Num);
    return Num / Den;
}

double Degrees(double Radians)
{
    return Radians * 180 / std::numbers::pi;
}

} // namespace

const char* ScpiFunctionName(TScpiFunction F)
{
    for (const TNamed& N : Names)
        if (N.F == F)
            return N.Name;
    return "";
}

std::optional<TScpiFunction> ScpiFunctionFromName(std::string_view Name)
{
    for (const TNamed& N : Names)
        if (Name == N.Name)
            return N.F;
    return std::nullopt;
}

TScpiPair ScpiFunctionValues(TScpiFunction F, double R, double X, double Hz)
{
    const double w = 2 * std::numbers::pi * Hz;
    const std::complex<double> Z(R, X);
    // std::norm is the squared magnitude, so G and B below are the parts of the conjugate over
    // |Z|². For R = 3, X = 4: Z2 = 25, G = 0.12, B = -0.16, Q = 1.33, D = 0.75 and Rp = 8.33.
    const double Z2 = std::norm(Z);
    const double G = Ratio(R, Z2);
    const double B = Ratio(-X, Z2);
    const double Q = Ratio(std::fabs(X), R);
    const double D = Ratio(R, std::fabs(X));
    // The sign tells the kind of reactance: at 1000 Hz, X = -159.155 gives w * X of about -1e6 and
    // Cs = 1 µF, while Ls comes out negative.
    const double Cs = Ratio(-1, w * X);
    const double Ls = Ratio(X, w);
    const double Cp = Ratio(B, w);
    const double Lp = Ratio(-1, w * B);
    const double Rp = Ratio(1, G);
    switch (F) {
    case TScpiFunction::CPD:
        return {Cp, D};
    case TScpiFunction::CPQ:
        return {Cp, Q};
    case TScpiFunction::CPG:
        return {Cp, G};
    case TScpiFunction::CPRP:
        return {Cp, Rp};
    case TScpiFunction::CSD:
        return {Cs, D};
    case TScpiFunction::CSQ:
        return {Cs, Q};
    case TScpiFunction::CSRS:
        return {Cs, R};
    case TScpiFunction::LPD:
        return {Lp, D};
    case TScpiFunction::LPQ:
        return {Lp, Q};
    case TScpiFunction::LPG:
        return {Lp, G};
    case TScpiFunction::LPRP:
        return {Lp, Rp};
    case TScpiFunction::LSD:
        return {Ls, D};
    case TScpiFunction::LSQ:
        return {Ls, Q};
    case TScpiFunction::LSRS:
        return {Ls, R};
    case TScpiFunction::RX:
        return {R, X};
    case TScpiFunction::ZTD:
        return {std::abs(Z), Degrees(std::arg(Z))};
    case TScpiFunction::ZTR:
        return {std::abs(Z), std::arg(Z)};
    case TScpiFunction::GB:
        return {G, B};
    case TScpiFunction::YTD:
        // Inverting an impedance inverts its magnitude and negates its angle; at Z = 0 the
        // magnitude is infinite.
        return {Ratio(1, std::abs(Z)), Degrees(-std::arg(Z))};
    case TScpiFunction::YTR:
        return {Ratio(1, std::abs(Z)), -std::arg(Z)};
    }
    return {};
}

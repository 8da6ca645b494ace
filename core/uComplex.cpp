/*
 * Does complex arithmetic through result references. Operands are copied first, or each part is
 * written from its own counterpart alone, so Result may be the same record as an operand.
 */
#include "uComplex.h"

#include <cmath>

void ComplexCopy(const TComplex& Src, TComplex& Dst)
{
    Dst = Src;
}

long double ComplexSqrAbs(const TComplex& Z)
{
    return Z.Re * Z.Re + Z.Im * Z.Im;
}

void ComplexAdd(const TComplex& A, const TComplex& B, TComplex& Result)
{
    const TComplex a = A, b = B;
    Result.Re = a.Re + b.Re;
    Result.Im = a.Im + b.Im;
}

void ComplexSub(const TComplex& A, const TComplex& B, TComplex& Result)
{
    const TComplex a = A, b = B;
    Result.Re = a.Re - b.Re;
    Result.Im = a.Im - b.Im;
}

void ComplexInv(const TComplex& Z, TComplex& Result)
{
    // Z is read before Result is cleared, as both may be one record.
    const long double a = Z.Re, b = Z.Im;
    Result = TComplex{};
    if (a == 0 && b == 0)
        return;
    // Dividing the smaller part by the larger keeps |r| at most 1. For 3 + 4i the other branch
    // gives r = 0.75, den = 6.25 and 0.12 - 0.16i.
    if (std::fabs(a) >= std::fabs(b)) {
        const long double r = b / a;
        const long double den = r * b + a;
        Result.Re = 1 / den;
        Result.Im = -r / den;
    } else {
        const long double r = a / b;
        const long double den = r * a + b;
        Result.Re = r / den;
        Result.Im = -1 / den;
    }
}

void ComplexDiv(const TComplex& A, const TComplex& B, TComplex& Result)
{
    const long double a = A.Re, b = A.Im, c = B.Re, d = B.Im;
    Result = TComplex{};
    if (a == 0 && b == 0)
        return;
    if (c == 0 && d == 0)
        return;
    // (1 + 2i) / (3 + 4i) takes the other branch: r = 0.75, den = 6.25, result 0.44 + 0.08i.
    if (std::fabs(c) >= std::fabs(d)) {
        const long double r = d / c;
        const long double den = r * d + c;
        Result.Re = (b * r + a) / den;
        Result.Im = (b - a * r) / den;
    } else {
        const long double r = c / d;
        const long double den = r * c + d;
        Result.Re = (a * r + b) / den;
        Result.Im = (b * r - a) / den;
    }
}

void ComplexScale(const TComplex& Z, long double X, TComplex& Result)
{
    Result.Re = X * Z.Re;
    Result.Im = X * Z.Im;
}

void ComplexConj(const TComplex& Z, TComplex& Result)
{
    Result.Re = Z.Re;
    Result.Im = -Z.Im;
}

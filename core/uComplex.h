// Complex values in long double and the small operations the impedance
// estimate uses. Operands are taken by reference and not changed; the result
// goes to a separate record. A value is zero when both parts compare equal to
// 0 (so -0 counts as zero); division by zero and the reciprocal of zero give
// zero instead of a floating-point fault.
#pragma once

struct TComplex
{
    long double Re = 0;
    long double Im = 0;
};

// Dst := Src.
void ComplexCopy(const TComplex& Src, TComplex& Dst);
// Re^2 + Im^2 (no square root).
long double ComplexSqrAbs(const TComplex& Z);
// Result := A + B.
void ComplexAdd(const TComplex& A, const TComplex& B, TComplex& Result);
// Result := A - B.
void ComplexSub(const TComplex& A, const TComplex& B, TComplex& Result);
// Result := 1 / Z, scaled so that |Z|^2 is never formed; zero gives zero.
void ComplexInv(const TComplex& Z, TComplex& Result);
// Result := A / B, scaled division; a zero A or a zero B gives zero.
void ComplexDiv(const TComplex& A, const TComplex& B, TComplex& Result);
// Result := X * Z.
void ComplexScale(const TComplex& Z, long double X, TComplex& Result);
// Result := (Z.Re, -Z.Im).
void ComplexConj(const TComplex& Z, TComplex& Result);

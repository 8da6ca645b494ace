/*
 * Estimates how uncertain each value of a readout is by recalculating the readout from slightly
 * changed impedances. Evaluate is the shared core: ReadingUncertainty calls it with each valid
 * tone's real and imaginary parts moved up and down, and again with the impedances scaled for a
 * card input load. BirgeRatio and Student95 supply the factors that widen the statistical part,
 * and the load shift is added on top. InputLoadNote uses the same load model to word a warning,
 * and the last two functions format a value with its uncertainty.
 */
#include "uUncertainty.h"

#include "uEngStr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace {

using TZ = std::array<TComplex, EstimateFrequencyCount>;
using TValues = std::array<long double, ValueCount>;

// Value with Decimals decimals, "." whatever the locale.
std::string Fixed(long double Value, int Decimals)
{
    char Buf[64];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, static_cast<double>(Value),
                                 std::chars_format::fixed, Decimals);
    return std::string(Buf, R.ptr);
}

// A resistance as few digits as it needs: "1 k", "4.7 k", "470 ", "10 k".
std::string Compact(long double Ohms)
{
    std::string T = FormatEngineering(Ohms, 4);
    const std::size_t Space = T.find(' ');
    std::string Number = T.substr(0, Space);
    // Zeros are stripped only after a decimal point, so "4.700 k" becomes "4.7 k" and "10.00 k"
    // becomes "10 k", while a whole number such as "100" keeps its zeros.
    if (Number.find('.') != std::string::npos) {
        while (!Number.empty() && Number.back() == '0')
            Number.pop_back();
        if (!Number.empty() && Number.back() == '.')
            Number.pop_back();
    }
    return Number + (Space == std::string::npos ? std::string(" ") : T.substr(Space));
}

long double Degrees(const TComplex& Z)
{
    return std::atan2(Z.Im, Z.Re) * 180 / std::numbers::pi_v<long double>;
}

// The readout's values from the ten impedances Z, with the fit's weights and
// frequencies of D and the shape's reference and spot frequencies: the
// estimate's fit (Lx = -S4/S3, Cx = S5/S6) and series resistance, the
// readout's conversions.
TValues Evaluate(const TImpedanceDisplay& D, const TReadingShape& Shape, const TZ& Z)
{
    // The sums reproduce an ideal part exactly: for an inductor Y.Im = -1 / (w L) and |Y|^2 = 1 /
    // (w L)^2, so S3 adds W / L^2, S4 adds -W / L, and -S4 / S3 is L. For a capacitor S5 adds W
    // C^2 and S6 adds W C, which gives C. Rs is the mean of the real parts weighted by W |Y|^2.
    long double S3 = 0, S4 = 0, S5 = 0, S6 = 0, SumA = 0, SumAR = 0, MaxPhase = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        TComplex Y;
        ComplexInv(Z[k], Y);
        const long double m = ComplexSqrAbs(Y), W = D.Weight[k], w = D.Omega[k];
        S3 += W * m * w * w;
        S4 += W * Y.Im * w;
        S5 += W * m / (w * w);
        S6 += W * Y.Im / w;
        SumA += W * m;
        SumAR += W * m * Z[k].Re;
        MaxPhase = std::max(MaxPhase, std::fabs(Degrees(Z[k])));
    }
    // Values that do not belong to the shape's kind stay 0, so they also get a zero derivative and
    // a zero load shift.
    TValues V{};
    const long double Lx = -S4 / S3, Cx = S5 / S6, Rs = SumAR / SumA;
    const long double w = Shape.RefIndex >= 0 ? D.Omega[Shape.RefIndex] : 0;
    switch (Shape.Kind) {
    case TValueKind::Inductance: {
        const long double Q = w * Lx / Rs;
        V[ValueQ] = Q;
        // Series to parallel at the reference frequency: with Q = 2 the inductance grows by 1.25
        // and the resistance by 5. The capacitance case below mirrors it: D = 0.5 divides Cx by
        // 1.25 and multiplies Rs by 5.
        V[ValuePrimary] = Shape.Parallel ? Lx * (1 + 1 / (Q * Q)) : Lx;
        V[ValueSecondary] = Shape.Parallel ? Rs * (1 + Q * Q) : Rs;
        break;
    }
    case TValueKind::Capacitance: {
        const long double Dv = w * Cx * Rs;
        V[ValueD] = Dv;
        V[ValuePrimary] = Shape.Parallel ? Cx / (1 + Dv * Dv) : Cx;
        V[ValueSecondary] = Shape.Parallel ? Rs * (1 + 1 / (Dv * Dv)) : Rs;
        break;
    }
    case TValueKind::Resistance:
        V[ValuePrimary] = Rs;
        // For a resistor the second value is the largest phase magnitude over the valid tones, in
        // degrees, not a resistance.
        V[ValueSecondary] = MaxPhase;
        break;
    case TValueKind::None:
        V[ValueSecondary] = Rs;
        break;
    }
    const TComplex& S = Z[std::clamp(Shape.Spot, 0, EstimateFrequencyCount - 1)];
    V[ValueSpotAbsZ] = std::hypot(S.Re, S.Im);
    V[ValueSpotTheta] = Degrees(S);
    V[ValueSpotRs] = S.Re;
    V[ValueSpotXs] = S.Im;
    return V;
}

// The impedances an input of LowestLineInput would have made read as Z:
// Z / (1 + R / Zin).
TZ WithoutInputLoad(const TImpedanceDisplay& D)
{
    TZ Z = D.Zx;
    // With R = 1000 ohms and the 10000 ohm bound, F is 1.1 and each impedance shrinks by that
    // factor. F is real, so the phase angles do not change.
    const long double F = 1 + D.RefResistance / LowestLineInput;
    for (TComplex& z : Z)
        z = TComplex{z.Re / F, z.Im / F};
    return Z;
}

// Chi-squared of the fit's residuals over its degrees of freedom, at least 1:
// Re Zx against Rs and Im Zx against the fitted reactance (0 for a
// resistor), each part with half the frequency's variance.
long double BirgeRatio(const TImpedanceDisplay& D, const TReadingShape& Shape)
{
    if (Shape.Kind == TValueKind::None)
        return 1;
    const long double Rs = EquivalentSeries(D).Rs, Lx = D.Lx, Cx = D.Cx;
    long double Chi2 = 0;
    int Terms = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        const long double Var2 =
            (D.Noise[k] * D.Noise[k] + D.CorrectionNoise[k] * D.CorrectionNoise[k]) / 2;
        // Written as a negation so that a NaN variance is skipped along with a zero one; either
        // would spoil the sum.
        if (!(Var2 > 0))
            continue;
        const long double w = D.Omega[k];
        long double X = 0;
        if (Shape.Kind == TValueKind::Inductance)
            X = w * Lx;
        else if (Shape.Kind == TValueKind::Capacitance)
            X = -1 / (w * Cx);
        const long double Re = D.Zx[k].Re - Rs, Im = D.Zx[k].Im - X;
        Chi2 += (Re * Re + Im * Im) / Var2;
        Terms += 2;
    }
    // Each tone used adds two terms, and the fitted parameters are taken off: Rs alone for a
    // resistor, Rs and the reactive element otherwise. Ten tones of an inductor give 20 - 2 = 18.
    const int Dof = Terms - (Shape.Kind == TValueKind::Resistance ? 1 : 2);
    if (Dof < 1)
        return 1;
    // Only a scatter beyond what chance gives the noise alone (chi-squared
    // over its degrees of freedom above its upper 97.5 % point, about
    // 1 + 2 sqrt(2 / Dof)) says the fit does not hold.
    const long double Reduced = Chi2 / Dof;
    // With 18 degrees of freedom the limit is 1 + 2 * sqrt(2 / 18) = 1.67. A reduced value of 1.5
    // leaves the errors alone, while 4 returns a factor of 2.
    if (!std::isfinite(Reduced) || Reduced <= 1 + 2 * std::sqrt(2.0L / Dof))
        return 1;
    return std::sqrt(Reduced);
}

} // namespace

long double Student95(long double Dof)
{
    // t(0.975) at 1, 2, 3, 4, 5, 6, 8, 10, 15, 20, 30, 60 degrees of freedom,
    // interpolated in 1 / Dof (exact at the table's points, within 0.5 %
    // between them).
    static const struct
    {
        long double Dof, T;
    } Table[] = {{1, 12.706L}, {2, 4.303L},  {3, 3.182L},  {4, 2.776L},
                 {5, 2.571L},  {6, 2.447L},  {8, 2.306L},  {10, 2.228L},
                 {15, 2.131L}, {20, 2.086L}, {30, 2.042L}, {60, 2.000L}};
    // The negated test sends NaN here as well as values below 1; both get the widest factor in the
    // table.
    if (!(Dof >= 1))
        return Table[0].T;
    for (std::size_t i = 1; i < std::size(Table); ++i)
        if (Dof <= Table[i].Dof) {
            const auto& A = Table[i - 1];
            const auto& B = Table[i];
            // F runs from 0 at A to 1 at B in terms of 1 / Dof. For 12 degrees of freedom, between
            // 10 and 15, F is 0.5 and the result is about 2.18.
            const long double F = (1 / A.Dof - 1 / Dof) / (1 / A.Dof - 1 / B.Dof);
            return A.T + F * (B.T - A.T);
        }
    // Beyond 60: towards the normal's 1.96 as 1 / Dof goes to 0.
    return 1.959964L + (2.000L - 1.959964L) * 60 / Dof;
}

TReadingUncertainty ReadingUncertainty(const TImpedanceDisplay& D, const TReadingShape& Shape)
{
    TReadingUncertainty U;
    long double MinDof = 0;
    bool Any = false;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        // One valid tone without a defined scatter leaves the whole result undefined, because the
        // values are computed from all valid tones together.
        if (!D.NoiseDefined[k])
            return U;
        // The tone with the fewest blocks decides the coverage factor, the cautious choice since
        // Student's t grows as the degrees of freedom fall.
        const long double Dof = D.NoiseBlocks[k] - 1;
        MinDof = Any ? std::min(MinDof, Dof) : Dof;
        Any = true;
    }
    if (!Any)
        return U;

    const TValues V = Evaluate(D, Shape, D.Zx);
    TValues Var{};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!D.Valid[k])
            continue;
        const long double Sigma2 =
            D.Noise[k] * D.Noise[k] + D.CorrectionNoise[k] * D.CorrectionNoise[k];
        const long double Abs = std::hypot(D.Zx[k].Re, D.Zx[k].Im);
        // The step is a hundredth of the standard error, small enough for a linear estimate. The
        // floor relative to |Z| keeps the step from vanishing in rounding when the noise is tiny.
        const long double H = std::max(std::sqrt(Sigma2) * 1e-2L, Abs * 1e-12L);
        if (!(Sigma2 > 0) || !(H > 0))
            continue;
        // The real and imaginary parts are moved one at a time, each carrying half of the tone's
        // variance, and their squared contributions add because the errors are taken as
        // independent.
        for (int Part = 0; Part < 2; ++Part) {
            TZ Up = D.Zx, Down = D.Zx;
            (Part == 0 ? Up[k].Re : Up[k].Im) += H;
            (Part == 0 ? Down[k].Re : Down[k].Im) -= H;
            const TValues A = Evaluate(D, Shape, Up), B = Evaluate(D, Shape, Down);
            for (int i = 0; i < ValueCount; ++i) {
                const long double G = (A[i] - B[i]) / (2 * H);
                if (std::isfinite(G))
                    Var[i] += G * G * Sigma2 / 2;
            }
        }
    }
    U.Birge = BirgeRatio(D, Shape);
    U.Coverage = Student95(MinDof);
    // With the load corrected, V is compared with itself, so the load bounds come out as 0.
    const TValues Loaded = D.LoadCorrected ? V : Evaluate(D, Shape, WithoutInputLoad(D));
    for (int i = 0; i < ValueCount; ++i) {
        const long double Bound = std::fabs(V[i] - Loaded[i]);
        U.LoadBound[i] = std::isfinite(Bound) ? Bound : 0;
        // The load bound is added outside the statistical product: it is a limit on a systematic
        // shift, so neither the coverage nor the fit factor scales it.
        U.U[i] = U.Coverage * U.Birge * std::sqrt(Var[i]) + U.LoadBound[i];
    }
    U.Defined = true;
    return U;
}

long double InputLoadShift(const TImpedanceDisplay& D, const TReadingShape& Shape, int Index)
{
    if (D.LoadCorrected || Index < 0 || Index >= ValueCount)
        return 0;
    // The sign gives the direction. With F = 1.1 a series inductance reads 0.1 high, while a
    // capacitance, which varies as 1 / Z, reads 1 / 1.1 - 1 = -0.091, or low. A true value of 0
    // gives a quotient that is not finite and returns 0.
    const long double Now = Evaluate(D, Shape, D.Zx)[Index];
    const long double True = Evaluate(D, Shape, WithoutInputLoad(D))[Index];
    const long double Shift = (Now - True) / std::fabs(True);
    return std::isfinite(Shift) ? Shift : 0;
}

std::string InputLoadNote(const TImpedanceDisplay& D, const TReadingShape& Shape)
{
    if (D.LoadCorrected || Shape.Kind == TValueKind::None)
        return {};
    const long double Primary = InputLoadShift(D, Shape, ValuePrimary);
    // A resistor's secondary value is its phase, which the load leaves.
    const long double Secondary =
        Shape.Kind == TValueKind::Resistance ? 0 : InputLoadShift(D, Shape, ValueSecondary);
    // Exactly the share (R = 10 ohms against 10 kOhm) is no cause: rounding
    // must not raise it.
    const long double Share = InputLoadNoteShare * (1 + 1e-9L);
    if (std::max(std::fabs(Primary), std::fabs(Secondary)) <= Share)
        return {};
    // The primary value decides the wording whenever it exceeds the share itself; the secondary
    // one is quoted only if it alone does.
    const long double Shift = std::fabs(Primary) > Share ? Primary : Secondary;
    return "R = " + Compact(D.RefResistance) + "\u03A9: a card input of " +
           Compact(LowestLineInput) + "\u03A9 would make this read up to " +
           FormatPlain(100 * std::fabs(Shift), 2) + " % " + (Shift > 0 ? "high" : "low") +
           ". Run Load once for this card.";
}

std::string ValueWithUncertainty(long double Value, long double U, const std::string& Unit)
{
    const std::string Plain = FormatEngineering(Value, 4) + Unit;
    if (!std::isfinite(U) || !std::isfinite(Value) || !(U > 0))
        return Plain;
    if (U < std::fabs(Value))
        return Plain + " \u00B1 " + FormatPlain(100 * U / std::fabs(Value), 2) + " %";
    // Both in the prefix of the uncertainty, to its second digit.
    static const char* const Names[] = {"f", "p", "n", "\u00B5", "m", "", "k", "M", "G", "T"};
    // Worked example: Value = -0.0012 and U = 0.003 give Lead = -3, Prefix = -3, Slot = 4 ("m")
    // and one decimal, so "-1.2 m" and "3.0 m" before the unit.
    const int Lead = static_cast<int>(std::floor(std::log10(U)));
    // Dividing by 3.0 and flooring rounds towards minus infinity. Integer division would turn Lead
    // = -2 into prefix 0 instead of -3, and 0.03 would lose its "m".
    const int Prefix = 3 * static_cast<int>(std::floor(Lead / 3.0));
    const int Slot = Prefix / 3 + 5;
    if (Slot < 0 || Slot >= static_cast<int>(std::size(Names)))
        return Plain + " \u00B1 " + FormatEngineering(U, 2) + Unit;
    const int Decimals = std::max(0, Prefix - (Lead - 1));
    const long double Scale = std::pow(10.0L, static_cast<long double>(Prefix));
    const std::string P = std::string(" ") + Names[Slot] + Unit;
    return Fixed(Value / Scale, Decimals) + P + " \u00B1 " + Fixed(U / Scale, Decimals) + P;
}

std::string DegreesWithUncertainty(long double Degrees, long double U)
{
    // The angle is rounded to hundredths of a degree first, so 73.014 shows as 73.01 whatever the
    // size of the uncertainty.
    const std::string Plain = FormatPlain(std::nearbyint(Degrees * 100) / 100, 6) + "\u00B0";
    if (!std::isfinite(U) || !std::isfinite(Degrees) || !(U > 0))
        return Plain;
    return Plain + " \u00B1 " + FormatPlain(U, 2) + "\u00B0";
}

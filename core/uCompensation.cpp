/*
 * Turns blocks of two-channel samples into a complex channel ratio per measuring frequency, and
 * ratios into correction tables, their standard errors, checks and text. TChannelRatio sums cross
 * and power spectra block by block, and Ratio then divides them into a mean. LoadReference takes
 * such a ratio, removes response and crosstalk through NodeRatio and gives the effective
 * reference, which InputAdmittance converts into a value independent of the resistor. The response
 * and open tables must therefore be in the TCompensation before the load step.
 */
#include "uCompensation.h"

#include "uEngStr.h"
#include "uFour1.h"

#include <charconv>
#include <cmath>

namespace {

std::string Fixed(long double Value, int Digits)
{
    char Buf[64];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, static_cast<double>(Value),
                                 std::chars_format::fixed, Digits);
    // to_chars writes no terminating zero, so the text ends at R.ptr. It also ignores the locale,
    // which keeps "." as the separator.
    return std::string(Buf, R.ptr);
}

bool Finite(const TComplex& Z)
{
    return std::isfinite(Z.Re) && std::isfinite(Z.Im);
}

// The node ratio B / A at frequency k from a measured channel ratio:
// (Ratio - Ko) / (Ks - Ko), with Ko = 0 and Ks = 1 where the open or the
// response table is missing. Den is Ks - Ko.
TComplex NodeRatio(const TCompensation& C, const TComplex& Ratio, int k, TComplex& Den)
{
    // With Ks = 1, Ko = 0.01 and a measured ratio of 0.505, Den is 0.99 and the result 0.495 /
    // 0.99 = 0.5.
    const TComplex Ko = C.HasOpen ? C.Open[k] : TComplex{};
    const TComplex Ks = C.HasResponse ? C.Response[k] : TComplex{1, 0};
    TComplex Num, Rho;
    ComplexSub(Ratio, Ko, Num);
    ComplexSub(Ks, Ko, Den);
    ComplexDiv(Num, Den, Rho);
    return Rho;
}

} // namespace

TComplex ComplexMul(const TComplex& A, const TComplex& B)
{
    return TComplex{A.Re * B.Re - A.Im * B.Im, A.Re * B.Im + A.Im * B.Re};
}

bool IsEstimateBlockLength(std::size_t L)
{
    // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 3072 & 3071
    // leaves 2048. The lower bound also keeps out 0, which would pass the bit test.
    return L >= 2048 && L <= 0x40000000u && (L & (L - 1)) == 0;
}

void TChannelRatio::Clear()
{
    // FToneBins stays, since it holds no sums and AddBlock checks its length before each use.
    FCross = {};
    FPower = {};
    FPowerB = {};
    FPowerSqr = {};
    FBlocks = 0;
}

bool TChannelRatio::AddBlock(TDataMatrix& Data, bool Swap, TToneSet Tones)
{
    // The shape is checked before anything is transformed or summed, so a refused block changes
    // neither Data nor the running sums.
    if (Data.size() < 2 || Data[0].size() != Data[1].size() ||
        !IsToneBlockLength(Tones, Data[0].size()))
        return false;
    std::array<TComplex, EstimateFrequencyCount> G{}, V{};
    if (Tones == TToneSet::Octave) {
        const std::int32_t Points = std::int32_t(Data[0].size() / 2);
        Four1(Data[0].data(), Points, 1);
        Four1(Data[1].data(), Points, 1);
        const TDataVector& g = Swap ? Data[1] : Data[0];
        const TDataVector& v = Swap ? Data[0] : Data[1];
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            // Frequency k sits in bin 2^k, stored as a pair at 2p and 2p + 1. The last, k = 9,
            // reads elements 1024 and 1025, within the shortest accepted block.
            const std::size_t p = std::size_t(1) << k;
            G[k] = TComplex{g[2 * p], g[2 * p + 1]};
            V[k] = TComplex{v[2 * p], v[2 * p + 1]};
        }
    } else {
        const std::uint32_t L = std::uint32_t(Data[0].size());
        if (!FToneBins || FToneBins->Length() != L) {
            const TToneCycles& c = ToneCycles(Tones);
            FToneBins.emplace(L, std::vector<std::uint32_t>(c.begin(), c.end()));
        }
        FToneBins->Transform((Swap ? Data[1] : Data[0]).data(), G.data());
        FToneBins->Transform((Swap ? Data[0] : Data[1]).data(), V.data());
    }
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const TComplex& A = G[k];
        const TComplex& B = V[k];
        // Multiplying by conj(A) cancels the phase common to both channels, so blocks that start
        // at different points of the signal still add up in step.
        const TComplex Cross = ComplexMul(B, TComplex{A.Re, -A.Im});
        FCross[k].Re += Cross.Re;
        FCross[k].Im += Cross.Im;
        const long double P = ComplexSqrAbs(A);
        FPower[k] += P;
        FPowerB[k] += ComplexSqrAbs(B);
        FPowerSqr[k] += P * P;
    }
    ++FBlocks;
    return true;
}

bool TChannelRatio::Ratio(TFrequencyTable& Out, TFrequencyValues* Error) const
{
    Out = {};
    if (Error)
        *Error = {};
    if (FBlocks == 0)
        return false;
    // Results gather in R, so a failure at a later frequency leaves Out all zero instead of half
    // filled.
    TFrequencyTable R{};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        // Written as a negated comparison so that a NaN power is refused too.
        if (!(FPower[k] > 0) || !std::isfinite(FPower[k]))
            return false;
        // The transform conjugates the phasors: conj(B / A) is b / a.
        R[k] = TComplex{FCross[k].Re / FPower[k], -FCross[k].Im / FPower[k]};
        if (!Finite(R[k]))
            return false;
    }
    Out = R;
    if (Error) {
        // Each block's ratio B / A weighted by |A|^2 (the least-squares mean
        // above): their weighted variance over the effective number of blocks
        // less one.
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            const long double W = FPower[k];
            // Blocks of equal power count fully, four of them giving 16 / 4 = 4; powers 3 and 1
            // give only 16 / 10 = 1.6. A single block gives 1, and its error stays 0.
            const long double Neff = FPowerSqr[k] > 0 ? W * W / FPowerSqr[k] : 0;
            if (!(Neff > 1.0001L))
                continue;
            // Mean square less squared mean, held at 0 because rounding can take it slightly
            // below. Two blocks with A = 1 and B = 1 and 3 give a ratio of 2, a variance of 10 / 2
            // - 4 = 1 and an error of 1.
            const long double Var = std::max(0.0L, FPowerB[k] / W - ComplexSqrAbs(R[k]));
            (*Error)[k] = std::sqrt(Var / (Neff - 1));
        }
    }
    return true;
}

TComplex EffectiveReference(long double R, const TComplex& Yin)
{
    TComplex Y{1 / R + Yin.Re, Yin.Im}, Z;
    ComplexInv(Y, Z);
    return Finite(Z) ? Z : TComplex{};
}

TFrequencyTable InputAdmittance(const TFrequencyTable& Reff, long double R)
{
    TFrequencyTable Yin{};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        TComplex Y;
        ComplexInv(Reff[k], Y);
        // Undoes EffectiveReference: Reff = 50 with R = 100 gives 0.02 - 0.01 = 0.01 siemens.
        Yin[k] = TComplex{Y.Re - 1 / R, Y.Im};
    }
    return Yin;
}

TFrequencyValues LoadAdmittanceError(const TCompensation& C, const TFrequencyTable& Ratio,
                                     const TFrequencyValues& RatioError, long double Zk)
{
    TFrequencyValues Out{};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        TComplex Den;
        const TComplex Rho = NodeRatio(C, Ratio[k], k, Den);
        // Yin contains 1 / (Zk rho), whose slope in rho has the size 1 / (Zk |rho|^2); dividing by
        // |Den| carries the error over from the raw ratio. Zk = 100, rho = 0.5 and Den = 1 turn
        // 0.001 into 0.00004 siemens.
        const long double Scale = Zk * ComplexSqrAbs(Rho) * std::sqrt(ComplexSqrAbs(Den));
        Out[k] = Scale > 0 ? RatioError[k] / Scale : 0;
    }
    return Out;
}

std::string CheckTables(const TCompensation& C, long double RAtLoad)
{
    auto Bad = [](const char* Table, int k) {
        return std::string(Table) + " at measuring frequency " + std::to_string(k + 1) +
               " is not what a calibration measures";
    };
    auto ErrorBad = [](long double E) { return !std::isfinite(E) || E < 0; };
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (C.HasResponse) {
            const long double M = std::sqrt(ComplexSqrAbs(C.Response[k]));
            if (!Finite(C.Response[k]) || !(M >= ResponseLimitLow && M <= ResponseLimitHigh) ||
                ErrorBad(C.ResponseError[k]))
                return Bad("the response", k);
        }
        if (C.HasOpen) {
            const long double M = std::sqrt(ComplexSqrAbs(C.Open[k]));
            if (!Finite(C.Open[k]) || !(M <= OpenLimit) || ErrorBad(C.OpenError[k]))
                return Bad("the crosstalk", k);
        }
        if (C.HasLoad) {
            // A passive input: R acts as a resistance of about its value.
            const TComplex Reff = EffectiveReference(RAtLoad, C.InputLoad[k]);
            const long double M = std::sqrt(ComplexSqrAbs(Reff));
            // The lower limit applies to the real part, the upper to the magnitude. For 100 ohms,
            // 60 + 30i passes, but 40 + 90i is refused although its magnitude is about 98.
            if (!Finite(C.InputLoad[k]) || !(RAtLoad > 0) ||
                !(Reff.Re >= LoadLimitLow * RAtLoad && M <= LoadLimitHigh * RAtLoad) ||
                ErrorBad(C.InputLoadError[k]))
                return Bad("the input load", k);
        }
    }
    return {};
}

bool LoadReference(const TCompensation& C, const TFrequencyTable& Ratio, long double Zk,
                   TFrequencyTable& Reff, std::string& Error)
{
    if (!(Zk > 0) || !std::isfinite(Zk)) {
        Error = "the known resistor must be above 0 ohms";
        return false;
    }
    TFrequencyTable Out{};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        TComplex Den;
        const TComplex Rho = NodeRatio(C, Ratio[k], k, Den);
        TComplex OneMinus, Q;
        ComplexSub(TComplex{1, 0}, Rho, OneMinus);
        ComplexDiv(Rho, OneMinus, Q);
        ComplexScale(Q, Zk, Out[k]);
        // ComplexDiv answers zero for a zero divisor instead of failing, so rho = 1 (no voltage
        // across Zk) has to be caught here explicitly. For Zk = 100, rho = 0.6 gives a usable 150
        // ohms.
        if (ComplexSqrAbs(Rho) == 0 || ComplexSqrAbs(OneMinus) == 0 || !Finite(Out[k]) ||
            ComplexSqrAbs(Out[k]) == 0) {
            Error = "no usable signal at measuring frequency " + std::to_string(k + 1);
            return false;
        }
    }
    Reff = Out;
    return true;
}

void ResponseSpread(const TFrequencyTable& Response, long double& MaxDb, long double& MaxDegrees)
{
    MaxDb = 0;
    MaxDegrees = 0;
    for (const TComplex& K : Response) {
        const long double M = std::sqrt(ComplexSqrAbs(K));
        // A zero entry has no finite level in dB and is left out of both maxima.
        if (!(M > 0))
            continue;
        MaxDb = std::max(MaxDb, std::fabs(20 * std::log10(M)));
        MaxDegrees = std::max(MaxDegrees, std::fabs(std::atan2(K.Im, K.Re)) * 360 / TwoPi);
    }
}

std::string ResponseSummary(const TFrequencyTable& Response, std::uint32_t Rate, std::uint32_t L,
                            TToneSet Tones)
{
    long double Db = 0, Deg = 0;
    ResponseSpread(Response, Db, Deg);
    std::string Text =
        "channels differ by up to " + Fixed(Db, 2) + " dB and " + Fixed(Deg, 1) + "\u00b0";
    if (Rate > 0 && L > 0) {
        const long double F0 = ToneFrequency(Tones, Rate, L, 0);
        const long double F9 = ToneFrequency(Tones, Rate, L, EstimateFrequencyCount - 1);
        // FloatToEngStr already ends in a space and any prefix, so "Hz" follows directly: 12500
        // becomes "12.5 kHz".
        Text += " (" + FloatToEngStr(F0) + "Hz to " + FloatToEngStr(F9) + "Hz)";
    }
    return Text;
}

bool TableUsable(const TFrequencyTable& Table, bool NonZero)
{
    // Zero is allowed unless NonZero is set, because a channel without crosstalk has a true open
    // ratio of 0.
    for (const TComplex& Z : Table)
        if (!Finite(Z) || (NonZero && ComplexSqrAbs(Z) == 0))
            return false;
    return true;
}

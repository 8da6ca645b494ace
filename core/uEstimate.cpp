/*
 * Accumulates weighted admittance-like ratios from two-channel blocks and periodically turns them
 * into impedances, a reactance fit and a caption. EstimateImpedance is the hub: it checks the
 * block, extracts ten bins per channel, feeds Accumulate, and lets ComputeDisplay run when the
 * display interval has passed. Acc serves two roles: running sums between displays, then
 * admittance and finally impedance while a display is computed, which is why BlockCount = 0 makes
 * the next block clear it. EquivalentSeries works later, from a finished display alone.
 */
#include "uEstimate.h"

#include "uEngStr.h"
#include "uFour1.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

// Modulus for the time between displays: a gap of 86400500 ms counts as 500 ms.
constexpr std::int64_t DayMs = 86400000;

std::int64_t MonotonicMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

TImpedanceEstimate::TImpedanceEstimate(TClock AClock)
{
    SetClock(std::move(AClock));
    // Room for any caption, so that a display does not allocate.
    Display.Caption.reserve(64);
    Display.FitTitle.reserve(16);
}

void TImpedanceEstimate::SetClock(TClock AClock)
{
    // An empty std::function would throw when called, so it is replaced here and Clock() can be
    // called without a check.
    Clock = AClock ? std::move(AClock) : TClock(&MonotonicMilliseconds);
}

TProcessingEvent TImpedanceEstimate::ProcessingEvent()
{
    // The callback captures this, so the object must outlive it and stay at the same address.
    return [this](TDataMatrix& Data) { return EstimateImpedance(Data); };
}

void TImpedanceEstimate::SetCompensation(const TCompensation& Value)
{
    Compensation = Value;
    // The flags are narrowed to the usable tables, so GetCompensation and the display report what
    // is really applied, not what was asked for.
    Compensation.HasResponse = Value.HasResponse && TableUsable(Value.Response, true);
    Compensation.HasOpen = Value.HasOpen && TableUsable(Value.Open, false);
    Compensation.HasLoad = Value.HasLoad && TableUsable(Value.InputLoad, false);
    // The input load is absent here because it alters the reference resistance at display time,
    // not the bins.
    CorrectBins = Compensation.HasResponse || Compensation.HasOpen;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const TComplex Ks = Compensation.HasResponse ? Compensation.Response[k] : TComplex{1, 0};
        const TComplex Ko = Compensation.HasOpen ? Compensation.Open[k] : TComplex{};
        TComplex D;
        ComplexSub(Ks, Ko, D);
        // The bins come out conjugated, so the factors are too. With Ks = 0.5 + 0.1i and Ko = 0.1,
        // D is 0.4 + 0.1i and the stored generator factor 0.4 - 0.1i.
        GeneratorFactor[k] = TComplex{D.Re, -D.Im};
        CrosstalkFactor[k] = TComplex{Ko.Re, -Ko.Im};
    }
}

void TImpedanceEstimate::StartMeasurement()
{
    // The sums stay readable until the next usable block clears them. The display timer is not
    // reset, so a restart within the interval still waits for the rest of it.
    BlockCount = 0;
    ShapeReported = false;
}

std::int32_t TImpedanceEstimate::EstimateImpedance(TDataMatrix& Data)
{
    if (!BlockShapeUsable(Data))
        return 0;

    // The clearing cannot be skipped after a display: ComputeDisplay leaves impedances in
    // Acc[k].Sum, and adding new blocks to those would mix units.
    if (BlockCount == 0) {
        for (TBinAccumulator& a : Acc)
            a = TBinAccumulator{};
        Peak = {};
    }

    // Peaks are taken before the transform, because the octave path overwrites samples in Data.
    // They follow the recorded channels and ignore Swap.
    const std::uint32_t frames = std::uint32_t(Data[0].size());
    for (int ch = 0; ch < 2; ++ch)
        Peak[ch] = PeakMagnitude(Data[ch].data(), Data[ch].size(), Peak[ch]);
    if (Tones == TToneSet::Octave) {
        // Two successive frames form one complex point, hence frames / 2. Bins must run before
        // Transform because it also sizes FWork. 2048 frames give 1024 points, enough for the
        // highest bin, 512.
        const TFour1Bins& bins = Bins(std::int32_t(frames / 2));
        bins.Transform(Data[0].data(), FWork.data());
        bins.Transform(Data[1].data(), FWork.data());
        const TDataVector& g = Swap ? Data[1] : Data[0];
        const TDataVector& v = Swap ? Data[0] : Data[1];
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            // Bin p lies at floats 2p (Re) and 2p + 1 (Im): k = 3 gives p = 8, floats 16 and 17.
            const std::size_t p = std::size_t(1) << k;
            Accumulate(k, TComplex{g[2 * p], g[2 * p + 1]}, TComplex{v[2 * p], v[2 * p + 1]});
        }
    } else {
        const TToneBins& bins = ToneBins(frames);
        bins.Transform((Swap ? Data[1] : Data[0]).data(), FToneG.data());
        bins.Transform((Swap ? Data[0] : Data[1]).data(), FToneV.data());
        for (int k = 0; k < EstimateFrequencyCount; ++k)
            Accumulate(k, FToneG[k], FToneV[k]);
    }
    ++BlockCount;

    const std::int64_t now = Clock();
    // The very first block is displayed without waiting, so that display averages one block and
    // has no noise figure.
    if (Displayed) {
        // |now - last| can only overflow for a clock that jumps by centuries.
        const std::int64_t diff = now - LastDisplayTime;
        // The absolute value lets a clock that was set back still count as elapsed time instead of
        // blocking displays until it catches up.
        const std::int64_t elapsed = (diff < 0 ? -diff : diff) % DayMs;
        if (elapsed < DisplayInterval)
            return 0;
    }

    ComputeDisplay(frames);
    // Uses the time read before the computation, so the work of a display does not stretch the
    // interval.
    LastDisplayTime = now;
    Displayed = true;
    BlockCount = 0;
    ++DisplayCount;
    // Called last, when counters and timer are already settled. The reference passed is to the
    // member that the next display overwrites, so a receiver that keeps values must copy them.
    if (OnDisplay)
        OnDisplay(Display);
    return 0;
}

// The corrections' own errors carried to Zx = Reff (1 / rho - 1), rho =
// (r - Ko) / (Ks - Ko), to first order: dZx = (Zx + Reff) dKs for the
// response, Zx (Zx + Reff) / Reff dKo for the crosstalk and -Zx Reff dYin for
// the input load (Ks near 1). The three are independent.
long double TImpedanceEstimate::CorrectionNoise(int k, const TComplex& Zx,
                                                const TComplex& Reff) const
{
    // Independent errors add as variances. With Zx = Reff = 10 ohms and a response error of 0.001,
    // Sum2 is 400, Var 0.0004 and the result 0.02 ohms.
    const TCompensation& C = Compensation;
    const long double Z2 = ComplexSqrAbs(Zx), Ref2 = ComplexSqrAbs(Reff);
    const long double Sum2 = ComplexSqrAbs(TComplex{Zx.Re + Reff.Re, Zx.Im + Reff.Im});
    long double Var = 0;
    if (C.HasResponse)
        Var += Sum2 * C.ResponseError[k] * C.ResponseError[k];
    if (C.HasOpen && Ref2 > 0)
        Var += Z2 * Sum2 / Ref2 * C.OpenError[k] * C.OpenError[k];
    if (C.HasLoad)
        Var += Z2 * Ref2 * C.InputLoadError[k] * C.InputLoadError[k];
    const long double Se = std::sqrt(Var);
    // An overflow or NaN is reported as 0, the same value as without corrections.
    return std::isfinite(Se) ? Se : 0;
}

bool TImpedanceEstimate::BlockShapeUsable(const TDataMatrix& Data)
{
    // The channel count is tested first, since the later operands index Data[0] and Data[1].
    // Further channels are accepted and ignored.
    if (Data.size() >= 2 && Data[0].size() == Data[1].size() &&
        IsToneBlockLength(Tones, Data[0].size()))
        return true;
    if (!ShapeReported) {
        ShapeReported = true;
        WriteLog(OnLog,
                 Tones == TToneSet::Octave
                     ? "EstimateImpedance: block ignored; two channels of equal length, a power "
                       "of two of at least 2048 frames, expected."
                     : "EstimateImpedance: block ignored; two channels of equal length, 2001 "
                       "to 4194304 frames, expected for the standard tones.",
                 false);
    }
    return false;
}

void TImpedanceEstimate::Accumulate(int k, TComplex A, TComplex B)
{
    // B is corrected first because the crosstalk term needs the uncorrected A; scaling A earlier
    // would apply the generator factor to it as well.
    if (CorrectBins) {
        TComplex Corrected;
        ComplexSub(B, ComplexMul(CrosstalkFactor[k], A), Corrected);
        B = Corrected;
        A = ComplexMul(GeneratorFactor[k], A);
    }
    // T is reused for three quotients: B / A, D / A and finally B / D, the estimate itself. With A
    // = 2 and B = 1, w1 = 1, w = 0.25 and B / D = 1, so 0.25 is added to both Sum and Weight. The
    // weight falls to 0 as B nears 0 or A, where the ratio says little about Zx.
    TComplex T, D, E;
    ComplexDiv(B, A, T);
    const long double w1 = ComplexSqrAbs(A) * ComplexSqrAbs(T);
    ComplexSub(A, B, D);
    ComplexDiv(D, A, T);
    const long double w = ComplexSqrAbs(T) * w1;
    ComplexDiv(B, D, T);
    ComplexScale(T, w, E);
    TComplex sum;
    ComplexAdd(Acc[k].Sum, E, sum);
    Acc[k].Sum = sum;
    Acc[k].Weight = Acc[k].Weight + w;
    // T holds B / D here, so this sums w |t|^2, from which ComputeDisplay derives the scatter
    // between blocks.
    Acc[k].SumSqrAbs += w * ComplexSqrAbs(T);
    Acc[k].WeightSqr += w * w;
}

const TToneBins& TImpedanceEstimate::ToneBins(std::uint32_t Length)
{
    // Rebuilt only when the block length changes, which keeps steady measuring free of allocation.
    // The reference returned is valid until a call with another length.
    if (!FToneBins || FToneBins->Length() != Length) {
        const TToneCycles& c = ToneCycles(Tones);
        FToneBins =
            std::make_unique<TToneBins>(Length, std::vector<std::uint32_t>(c.begin(), c.end()));
    }
    return *FToneBins;
}

const TFour1Bins& TImpedanceEstimate::Bins(std::int32_t Points)
{
    // The work buffer is resized together with the transform, so the two cannot disagree. The bins
    // are 1, 2, 4 up to 512, and TFour1Bins throws if one lies outside Points.
    if (!FBins || FBins->Points() != Points) {
        std::vector<std::int32_t> bins;
        for (int k = 0; k < EstimateFrequencyCount; ++k)
            bins.push_back(std::int32_t(1) << k);
        FBins = std::make_unique<TFour1Bins>(Points, bins);
        FWork.assign(2 * std::size_t(Points), 0);
    }
    return *FBins;
}

void TImpedanceEstimate::ComputeDisplay(std::uint32_t BlockFrames)
{
    TImpedanceDisplay& d = Display;
    // A length set by the caller overrides the block's own for the frequencies only; the bins were
    // already taken from the real block.
    const std::uint32_t length = BlockLength != 0 ? BlockLength : BlockFrames;
    const long double R = RefResistance;
    d.BlockCount = BlockCount;
    d.SampleRate = SampleRate;
    d.BlockLength = length;
    d.Tones = Tones;
    d.RefResistance = R;
    d.Peak = Peak;
    d.ResponseCorrected = Compensation.HasResponse;
    d.OpenCorrected = Compensation.HasOpen;
    d.LoadCorrected = Compensation.HasLoad;

    // Mean admittance per frequency; a frequency without weight, or R = 0,
    // has no estimate. With the card's input load known, R as that input
    // loads it replaces R: the mean of Reff / Zx divided by Reff.
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        d.Weight[k] = Acc[k].Weight;
        if (Compensation.HasLoad) {
            const TComplex Reff = EffectiveReference(R, Compensation.InputLoad[k]);
            d.Reference[k] = Reff;
            const long double W = Acc[k].Weight;
            d.Valid[k] = W != 0 && std::isfinite(W) && ComplexSqrAbs(Reff) > 0;
            if (d.Valid[k]) {
                TComplex Mean, Y;
                ComplexScale(Acc[k].Sum, 1 / W, Mean);
                // The sums are conjugated but Reff is not, so the mean is conjugated before the
                // division; in the other order a complex Reff would turn the phase the wrong way.
                ComplexConj(Mean, Mean);
                ComplexDiv(Mean, Reff, Y);
                Acc[k].Sum = Y;
                // Checked again because the division can overflow even when weight and reference
                // passed.
                d.Valid[k] = std::isfinite(Y.Re) && std::isfinite(Y.Im);
            }
            if (!d.Valid[k])
                Acc[k].Sum = TComplex{};
            continue;
        }
        d.Reference[k] = TComplex{R, 0};
        // One product covers both failures, no weight and R = 0. With Sum = Weight = 0.25 and R =
        // 10, den is 2.5 and Y 0.1 siemens, so Zx is 10 ohms.
        const long double den = Acc[k].Weight * R;
        d.Valid[k] = den != 0 && std::isfinite(den);
        if (d.Valid[k]) {
            TComplex scaled;
            ComplexScale(Acc[k].Sum, 1 / den, scaled);
            ComplexConj(scaled, Acc[k].Sum);
        } else {
            Acc[k].Sum = TComplex{};
        }
    }

    // Angular frequency of one cycle per block. At 44100 Hz and 2048 frames that is 21.53 Hz, and
    // 512 cycles give 11025 Hz. A zero length or rate gives 0, which invalidates every frequency
    // below.
    const long double dOmega = length != 0 ? (SampleRate * TwoPi) / length : 0;
    long double S3 = 0, S4 = 0, S5 = 0, S6 = 0;
    d.ValidCount = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const long double omega = static_cast<long double>(ToneCycles(Tones)[k]) * dOmega;
        d.Omega[k] = omega;
        // The standard tones are shown at their exact frequencies (120 Hz,
        // not 120 Hz to rounding of 2 pi).
        d.Frequency[k] =
            Tones == TToneSet::Octave ? omega / TwoPi : ToneFrequency(Tones, SampleRate, length, k);
        d.Valid[k] = d.Valid[k] && omega > 0;
        // Display is reused, so results of an earlier display must be zeroed explicitly.
        if (!d.Valid[k]) {
            d.Y[k] = TComplex{};
            d.Zx[k] = TComplex{};
            d.Noise[k] = 0;
            d.NoiseDefined[k] = false;
            d.NoiseBlocks[k] = 0;
            d.CorrectionNoise[k] = 0;
            Acc[k].Sum = TComplex{};
            continue;
        }
        ++d.ValidCount;
        const TComplex Yk = Acc[k].Sum;
        const long double m = ComplexSqrAbs(Yk);
        const long double W = Acc[k].Weight;
        // Since Im Y = -Im Zx |Y|^2, these sums are the normal equations of both fits. One
        // frequency with omega = 1000 and Y = -0.1i gives S3 = 10000 W and S4 = -100 W, so Lx =
        // 0.01 H, matching Zx = 10i.
        S3 = S3 + W * m * omega * omega;
        S4 = S4 + W * Yk.Im * omega;
        S5 = S5 + W * m / (omega * omega);
        S6 = S6 + W * Yk.Im / omega;
        d.Y[k] = Yk;
        ComplexInv(Yk, Acc[k].Sum);
        d.Zx[k] = Acc[k].Sum;
        // Standard error of the weighted mean of the per-block estimates t
        // (t = Reff Y conjugated): their weighted variance over the effective
        // number of blocks less one, then carried through Zx = 1/Y to first
        // order (|dZ| = |dY| |Zx|^2).
        d.NoiseDefined[k] = false;
        d.Noise[k] = 0;
        // Four blocks of equal weight give 4, a single one gives 1. The threshold just above 1
        // keeps neff - 1 from dividing by zero or by rounding residue.
        const long double neff = Acc[k].WeightSqr > 0 ? W * W / Acc[k].WeightSqr : 0;
        d.NoiseBlocks[k] = neff;
        if (neff > 1.0001L) {
            const long double refSqr = ComplexSqrAbs(d.Reference[k]);
            const long double meanSqr = m * refSqr;
            // Mean square less squared mean, clamped because rounding can make it slightly
            // negative. Equal weights with t = 1 and 1.2 give 1.22 - 1.21 = 0.01; with neff = 2
            // and R = 10, seY is 0.01 siemens, and Zx = 9.09 ohms gives a noise of about 0.83
            // ohms.
            const long double var = std::max(0.0L, Acc[k].SumSqrAbs / W - meanSqr);
            const long double seY = std::sqrt(var / (neff - 1) / refSqr);
            d.Noise[k] = seY * ComplexSqrAbs(d.Zx[k]);
            d.NoiseDefined[k] = std::isfinite(d.Noise[k]);
        }
        d.CorrectionNoise[k] = CorrectionNoise(k, d.Zx[k], d.Reference[k]);
    }

    d.LxDefined = S3 != 0 && std::isfinite(S3);
    d.CxDefined = S6 != 0 && std::isfinite(S6);
    d.Lx = d.LxDefined ? -S4 / S3 : 0;
    d.Cx = d.CxDefined ? S5 / S6 : 0;

    // Only the count is reset: FitX and FitY entries from FitPointCount on may hold older values.
    // Clearing the strings normally keeps their reserved capacity.
    d.FitPointCount = 0;
    d.Caption.clear();
    d.FitTitle.clear();
    // Inductance is tried first and wins when both values are positive. A pure capacitor has Im Y
    // > 0, which makes S4 positive and Lx negative, so it reaches the second branch.
    if (d.LxDefined && d.Lx >= 0) {
        d.Fit = TFitKind::Inductance;
        d.Caption += "Lx= ";
        d.Caption += FloatToEngStr(d.Lx);
        d.Caption += "H";
        d.FitTitle += "Lx";
        for (int k = 0; k < EstimateFrequencyCount; ++k)
            if (d.Valid[k]) {
                d.FitX[d.FitPointCount] = d.Frequency[k];
                d.FitY[d.FitPointCount] = d.Omega[k] * d.Lx;
                ++d.FitPointCount;
            }
    } else if (d.CxDefined && d.Cx >= 0) {
        d.Fit = TFitKind::Capacitance;
        d.Caption += "Cx= ";
        d.Caption += FloatToEngStr(d.Cx);
        d.Caption += "F";
        d.FitTitle += "Cx";
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            const long double x = d.Omega[k] * d.Cx;
            // Points are packed without gaps, so index FitPointCount is not the frequency index k.
            // The test on x avoids dividing by a zero capacitance.
            if (d.Valid[k] && x != 0) {
                d.FitX[d.FitPointCount] = d.Frequency[k];
                d.FitY[d.FitPointCount] = -1 / x;
                ++d.FitPointCount;
            }
        }
    } else {
        d.Fit = TFitKind::None;
        d.Caption += "Lx, Cx= ?";
        d.FitTitle += " ";
    }
}

TSeriesValues EquivalentSeries(const TImpedanceDisplay& Display)
{
    TSeriesValues s;
    long double sumA = 0, sumAR = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        if (!Display.Valid[k])
            continue;
        const long double a = Display.Weight[k] * ComplexSqrAbs(Display.Y[k]);
        sumA += a;
        sumAR += a * Display.Zx[k].Re;
    }
    // Written as a negation so that NaN also leaves with Rs undefined and Kind None.
    if (!(sumA > 0) || !std::isfinite(sumA))
        return s;
    s.RsDefined = true;
    // Weights 3 and 1 with real parts 2 and 6 ohms give 12 / 4 = 3 ohms.
    s.Rs = sumAR / sumA;

    if (Display.Fit == TFitKind::None)
        return s;
    // Starting below 0 lets a frequency of zero weight be chosen if nothing better exists. The
    // strict comparison keeps the lowest frequency on a tie and passes over NaN.
    long double best = -1;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const long double omega = Display.Omega[k];
        if (!Display.Valid[k] || !(omega > 0))
            continue;
        const long double a = Display.Weight[k] * ComplexSqrAbs(Display.Y[k]);
        const long double fitWeight =
            Display.Fit == TFitKind::Inductance ? a * omega * omega : a / (omega * omega);
        if (fitWeight > best) {
            best = fitWeight;
            s.RefIndex = k;
        }
    }
    if (s.RefIndex < 0)
        return s;
    s.Kind = Display.Fit;
    s.RefFrequency = Display.Frequency[s.RefIndex];
    const long double omega = Display.Omega[s.RefIndex];
    if (s.Kind == TFitKind::Inductance) {
        // Rs can be negative from noise, and Q then is negative too; only 0 leaves it undefined.
        // Omega 1000, Lx 0.01 H and Rs 2 ohms give Q = 5.
        s.QDefined = s.Rs != 0;
        s.Q = s.QDefined ? omega * Display.Lx / s.Rs : 0;
    } else {
        // No division by Rs here, so D is defined even for Rs = 0. Omega 1000, Cx 1 µF and Rs 5
        // ohms give 0.005.
        s.DDefined = true;
        s.D = omega * Display.Cx * s.Rs;
    }
    return s;
}

// The inputs' front ends: the filters' design and the input load.
#include "uSimFrontEnd.h"
#include "uSimPair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

namespace vornik::platform::sim {

TSimFrontEnd TSimFrontEnd::Ideal()
{
    TSimFrontEnd f;
    f.Input[0] = f.Input[1] = TSimInputFrontEnd{};
    f.Crosstalk = false;
    return f;
}

bool TSimFrontEnd::IsIdeal() const
{
    for (const auto& i : Input)
        if (i.HighPassHz > 0 || i.LowPass > 0 || i.SkewFrames != 0 || std::isfinite(i.InputOhms) ||
            i.InputFarads > 0)
            return false;
    return !Crosstalk;
}

TBiquad TBiquad::HighPass1(double CornerHz, double Rate)
{
    // s / (s + 1) with s = (1 - z^-1) / (k (1 + z^-1)), k = tan(pi fc / fs).
    const double k = std::tan(std::numbers::pi * CornerHz / Rate);
    const double n = 1 / (1 + k);
    return TBiquad(n, -n, 0, (k - 1) * n, 0);
}

TBiquad TBiquad::LowPass2(double Corner)
{
    // 1 / (s^2 + sqrt2 s + 1) with s = (1 - z^-1) / (k (1 + z^-1)).
    const double k = std::tan(std::numbers::pi * Corner);
    const double k2 = k * k, q = std::numbers::sqrt2 * k;
    const double n = 1 / (1 + q + k2);
    return TBiquad(k2 * n, 2 * k2 * n, k2 * n, 2 * (k2 - 1) * n, (1 - q + k2) * n);
}

namespace {

using TLanes = TCascadePair::TLanes;

// Count frames through both cascades. The two sections' recurrences run
// side by side, each waiting only for its own last output. FirstOrder: the
// first sections' second input and output weigh 0 (their term is a zero,
// which changes no other value; they are not kept).
template <bool FirstOrder>
[[gnu::always_inline]] inline void RunCascades(TLanes& S, const double* In0, const double* In1,
                                               double* Out0, double* Out1, unsigned Count)
{
    // In registers for the loop (taken one by one: a copy of the whole
    // would go through memory).
    const TPair hb0 = S.hb0, hb1 = S.hb1, hb2 = S.hb2, ha1 = S.ha1, ha2 = S.ha2;
    const TPair lb0 = S.lb0, lb1 = S.lb1, lb2 = S.lb2, la1 = S.la1, la2 = S.la2;
    TPair hx1 = S.hx1, hx2 = S.hx2, hy1 = S.hy1, hy2 = S.hy2;
    TPair lx1 = S.lx1, lx2 = S.lx2, ly1 = S.ly1, ly2 = S.ly2;
    for (unsigned k = 0; k < Count; ++k) {
        const TPair x = {In0[k], In1[k]};
        TPair y;
        if constexpr (FirstOrder) {
            y = (hb0 * x + hb1 * hx1) - ha1 * hy1;
        } else {
            y = ((hb0 * x + hb1 * hx1) + (hb2 * hx2 - ha2 * hy2)) - ha1 * hy1;
            hx2 = hx1;
            hy2 = hy1;
        }
        hx1 = x;
        hy1 = y;
        const TPair z = ((lb0 * y + lb1 * lx1) + (lb2 * lx2 - la2 * ly2)) - la1 * ly1;
        lx2 = lx1;
        lx1 = y;
        ly2 = ly1;
        ly1 = z;
        Out0[k] = z[0];
        Out1[k] = z[1];
    }
    S.hx1 = hx1, S.hx2 = hx2, S.hy1 = hy1, S.hy2 = hy2;
    S.lx1 = lx1, S.lx2 = lx2, S.ly1 = ly1, S.ly2 = ly2;
}

template <bool FirstOrder>
void CascadesPairs(TLanes& S, const double* In0, const double* In1, double* Out0, double* Out1,
                   unsigned Count)
{
    RunCascades<FirstOrder>(S, In0, In1, Out0, Out1, Count);
}

#ifdef VORNIK_SIM_QUADS
// The same operations in AVX's three-operand form: the loop then needs no
// copies of registers, the recurrences no longer wait for them (the same
// values).
template <bool FirstOrder>
VORNIK_SIM_AVX void CascadesAvx(TLanes& S, const double* In0, const double* In1, double* Out0,
                                double* Out1, unsigned Count)
{
    RunCascades<FirstOrder>(S, In0, In1, Out0, Out1, Count);
}
#endif

} // namespace

TCascadePair::TCascadePair(const TBiquad& A0, const TBiquad& A1, const TBiquad& B0,
                           const TBiquad& B1, TVectorPath Path)
    : FLanes{{A0.FB0, B0.FB0}, {A0.FB1, B0.FB1}, {A0.FB2, B0.FB2}, {A0.FA1, B0.FA1},
             {A0.FA2, B0.FA2}, {A1.FB0, B1.FB0}, {A1.FB1, B1.FB1}, {A1.FB2, B1.FB2},
             {A1.FA1, B1.FA1}, {A1.FA2, B1.FA2}, {A0.FX1, B0.FX1}, {A0.FX2, B0.FX2},
             {A0.FY1, B0.FY1}, {A0.FY2, B0.FY2}, {A1.FX1, B1.FX1}, {A1.FX2, B1.FX2},
             {A1.FY1, B1.FY1}, {A1.FY2, B1.FY2}},
      // The high-passes are of first order (or pass the signal as it is).
      FFirstOrder(A0.FB2 == 0 && A0.FA2 == 0 && B0.FB2 == 0 && B0.FA2 == 0), FPath(Path)
{
}

void TCascadePair::Process(const double* In0, const double* In1, double* Out0, double* Out1,
                           unsigned Count)
{
#ifdef VORNIK_SIM_QUADS
    if (FPath == TVectorPath::Quads && FastestVectorPath() == TVectorPath::Quads) {
        (FFirstOrder ? CascadesAvx<true> : CascadesAvx<false>)(FLanes, In0, In1, Out0, Out1,
                                                               Count);
        return;
    }
#endif
    (FFirstOrder ? CascadesPairs<true> : CascadesPairs<false>)(FLanes, In0, In1, Out0, Out1,
                                                               Count);
}

void TCascadePair::Clear()
{
    FLanes.hx1 = FLanes.hx2 = FLanes.hy1 = FLanes.hy2 = TPair{};
    FLanes.lx1 = FLanes.lx2 = FLanes.ly1 = FLanes.ly2 = TPair{};
}

void TCascadePair::StoreStates(TBiquad& A0, TBiquad& A1, TBiquad& B0, TBiquad& B1) const
{
    const auto put = [](TPair V, double& To0, double& To1) {
        To0 = V[0];
        To1 = V[1];
    };
    put(FLanes.hx1, A0.FX1, B0.FX1);
    put(FLanes.hx2, A0.FX2, B0.FX2);
    put(FLanes.hy1, A0.FY1, B0.FY1);
    put(FLanes.hy2, A0.FY2, B0.FY2);
    put(FLanes.lx1, A1.FX1, B1.FX1);
    put(FLanes.lx2, A1.FX2, B1.FX2);
    put(FLanes.ly1, A1.FY1, B1.FY1);
    put(FLanes.ly2, A1.FY2, B1.FY2);
}

void TBiquad::ProcessTwo(TBiquad& A0, TBiquad& A1, TBiquad& B0, TBiquad& B1, const double* In0,
                         const double* In1, double* Out0, double* Out1, unsigned Count,
                         TVectorPath Path)
{
    TCascadePair c(A0, A1, B0, B1, Path);
    c.Process(In0, In1, Out0, Out1, Count);
    c.StoreStates(A0, A1, B0, B1);
}

namespace {

// The modified Bessel function I0, by its series (converges for every x).
double BesselI0(double X)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
        const double h = X / (2 * k);
        term *= h * h;
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

// The Kaiser window's shape: with 24 taps it keeps the delay within 1e-5 up
// to 0.28 of the rate for every skew of +-1 frame.
constexpr double KaiserBeta = 16;

} // namespace

TFractionalDelay::TFractionalDelay(double Frames)
{
    Frames = std::clamp(Frames, -MaxSkewFrames, MaxSkewFrames);
    FWhole = Frames == 0;
    if (FWhole)
        return;
    const double centre = SkewWholeDelay + Frames, half = SkewTaps / 2.0;
    const double norm = 1 / BesselI0(KaiserBeta);
    double sum = 0;
    for (unsigned n = 0; n < SkewTaps; ++n) {
        const double t = double(n) - centre, x = t / half;
        const double w = std::abs(x) < 1 ? BesselI0(KaiserBeta * std::sqrt(1 - x * x)) * norm : 0;
        const double sinc = t == 0 ? 1 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        FTaps[SkewTaps - 1 - n] = sinc * w;
        sum += sinc * w;
    }
    // Unity gain at DC.
    for (double& h : FTaps)
        h /= sum;
    for (unsigned j = 0; j < SkewTaps; ++j)
        FTapPairs[j][0] = FTapPairs[j][1] = FTaps[j];
}

void TFractionalDelay::ProcessBlock(const double* In, double* Out, unsigned Count)
{
    Count = std::min(Count, SkewMaxBlock);
    std::copy_n(In, Count, Staging());
    ProcessStaged(Out, Count);
}

template <bool MayHold> bool TFractionalDelay::ProcessStagedOrHold(double* Out, unsigned Count)
{
    Count = std::min(Count, SkewMaxBlock);
    const double* const line = FLine + FStart;
    const bool held = MayHold && FWhole;
    if (held) {
        FHeld = FStart + History - SkewWholeDelay;
    } else if (FWhole) {
        std::copy_n(line + History - SkewWholeDelay, Count, Out);
    } else {
        // Output k weighs line[k .. k + History]; the outputs do not wait
        // for each other: four at a time, two to a register.
        unsigned k = 0;
        for (; k + 4 <= Count; k += 4) {
            const double* x = line + k;
            TPair y01 = {}, y23 = {};
            for (unsigned j = 0; j < SkewTaps; ++j) {
                const TPair t = Load(FTapPairs[j]);
                y01 += t * Load(x + j);
                y23 += t * Load(x + j + 2);
            }
            Store(Out + k, y01);
            Store(Out + k + 2, y23);
        }
        for (; k < Count; ++k) {
            const double* x = line + k;
            double y0 = 0, y1 = 0, y2 = 0, y3 = 0;
            for (unsigned j = 0; j < SkewTaps; j += 4) {
                y0 += FTaps[j] * x[j];
                y1 += FTaps[j + 1] * x[j + 1];
                y2 += FTaps[j + 2] * x[j + 2];
                y3 += FTaps[j + 3] * x[j + 3];
            }
            Out[k] = (y0 + y1) + (y2 + y3);
        }
    }
    // The block becomes history; the next one follows it, or the history
    // moves down to make room.
    FStart += Count;
    if (FStart + History + SkewMaxBlock > LineSize) {
        std::copy_n(FLine + FStart, History, FLine);
        FStart = 0;
    }
    return held;
}

template bool TFractionalDelay::ProcessStagedOrHold<false>(double*, unsigned);
template bool TFractionalDelay::ProcessStagedOrHold<true>(double*, unsigned);

void TFractionalDelay::Clear()
{
    std::fill(std::begin(FLine), std::end(FLine), 0.0);
    FStart = 0;
}

std::vector<double> TFractionalDelay::Impulse() const
{
    std::vector<double> h(SkewTaps, 0.0);
    if (FWhole)
        h[SkewWholeDelay] = 1;
    else
        for (unsigned n = 0; n < SkewTaps; ++n)
            h[n] = FTaps[SkewTaps - 1 - n];
    return h;
}

TInputFilter::TInputFilter(const TSimInputFrontEnd& Options, double Rate)
    : FSkew(Options.SkewFrames)
{
    if (Options.HighPassHz > 0)
        FHighPass = TBiquad::HighPass1(Options.HighPassHz, Rate);
    if (Options.LowPass > 0)
        FLowPass = TBiquad::LowPass2(Options.LowPass);
}

void TInputFilter::Clear()
{
    FHighPass.Clear();
    FLowPass.Clear();
    FSkew.Clear();
}

namespace {

double CrosstalkGain(const TSimFrontEnd& Options)
{
    return Options.Crosstalk ? std::pow(10.0, Options.CrosstalkDb / 20) : 0.0;
}

} // namespace

std::vector<double> Input1Taps(const TSimFrontEnd& Options, const std::vector<double>& Junction,
                               unsigned NodeTap)
{
    std::vector<double> in = Junction;
    in.resize(std::max<size_t>(in.size(), NodeTap + 1), 0.0);
    in[NodeTap] += CrosstalkGain(Options);
    const std::vector<double> skew = TFractionalDelay(Options.Input[1].SkewFrames).Impulse();
    std::vector<double> out(in.size() + skew.size() - 1, 0.0);
    for (size_t n = 0; n < in.size(); ++n)
        if (in[n] != 0)
            for (size_t k = 0; k < skew.size(); ++k)
                out[n + k] += in[n] * skew[k];
    return out;
}

TFrontEndFilter::TFrontEndFilter(const TSimFrontEnd& Options, double Rate, bool Input1Elsewhere,
                                 TVectorPath Path)
    : FActive(!Options.IsIdeal()), FInput1Elsewhere(Input1Elsewhere),
      FCrosstalk(CrosstalkGain(Options)),
      FInput{TInputFilter(Options.Input[0], Rate), TInputFilter(Options.Input[1], Rate)},
      FShape(TInputFilter::ShapeTwo(FInput[0], FInput[1], Path))
{
}

void TFrontEndFilter::RunBlock(const double* In0, const double* In1)
{
    // The filters write straight into the skews' blocks (input 1's skew
    // left to the caller: into its output); a delay by whole frames leaves
    // its output in its line.
    double* const shaped1 = FInput1Elsewhere ? FOut[1] : FInput[1].SkewStaging();
    FShape.Process(In0, In1, FInput[0].SkewStaging(), shaped1, FrontEndBlock);
    FHeld[0] = FInput[0].SkewStagedOrHold(FOut[0], FrontEndBlock);
    FHeld[1] = !FInput1Elsewhere && FInput[1].SkewStagedOrHold(FOut[1], FrontEndBlock);
    FPos = 0;
}

void TFrontEndFilter::ProcessRun(double* X0, double* X1, unsigned Count)
{
    // Each input frame is in the block being gathered before its place in
    // the run takes the output.
    auto sink = [&](const double* Out0, const double* Out1, unsigned First, unsigned Frames) {
        std::copy_n(Out0, Frames, X0 + First);
        std::copy_n(Out1, Frames, X1 + First);
    };
    Run<false>(X0, X1, Count, sink);
}

void TFrontEndFilter::Clear()
{
    FInput[0].Clear();
    FInput[1].Clear();
    FShape.Clear();
    FPos = 0;
    FHeld[0] = FHeld[1] = false;
    for (int c = 0; c < 2; ++c) {
        std::fill(std::begin(FIn[c]), std::end(FIn[c]), 0.0);
        std::fill(std::begin(FOut[c]), std::end(FOut[c]), 0.0);
    }
}

std::complex<long double> InputAdmittance(const TSimInputFrontEnd& Input, long double W)
{
    const long double g = std::isfinite(Input.InputOhms) && Input.InputOhms > 0
                              ? 1 / (long double)Input.InputOhms
                              : 0;
    return {g, W * (long double)Input.InputFarads};
}

std::complex<long double> LoadedResponse(const TComponent& Zx, long double R,
                                         const TSimInputFrontEnd& Input1, long double W)
{
    const std::complex<long double> y = InputAdmittance(Input1, W);
    if (y == std::complex<long double>()) {
        long double re = 0, im = 0;
        Zx.Response(W, R, re, im);
        return {re, im};
    }
    const TComponent::TZ z = Zx.Impedance(W);
    if (z.Open)
        return 0;
    const std::complex<long double> rl = 1.0L / (1.0L / R + y);
    return rl / (std::complex<long double>(z.Re, z.Im) + rl);
}

} // namespace vornik::platform::sim

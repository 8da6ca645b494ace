// The inputs' front ends: the sections' design, the fractional delay, the
// chains of both inputs and the input load.
#include "uSimFrontEnd.h"

#include "uSimBessel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

void TBiquad::ProcessBlock(double* X, unsigned Count)
{
    // The state in locals for the block (X might alias the members).
    TBiquad s = *this;
    for (unsigned k = 0; k < Count; ++k)
        X[k] = s.Process(X[k]);
    *this = s;
}

namespace {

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
}

void TFractionalDelay::ProcessBlock(double* X, unsigned Count)
{
    while (Count > 0) {
        const unsigned n = std::min(Count, Chunk);
        std::copy_n(X, n, FLine + History);
        if (FWhole) {
            std::copy_n(FLine + History - SkewWholeDelay, n, X);
        } else {
            // Output k weighs FLine[k .. k + History], the oldest frame first
            // (a whole chunk each time: a loop of a known length is one the
            // compiler vectorises; the outputs past n are not used).
            double y[Chunk] = {};
            for (unsigned j = 0; j < SkewTaps; ++j)
                for (unsigned k = 0; k < Chunk; ++k)
                    y[k] += FTaps[j] * FLine[k + j];
            std::copy_n(y, n, X);
        }
        // The newest History frames become the history.
        std::copy_n(FLine + n, History, FLine);
        X += n;
        Count -= n;
    }
}

void TFractionalDelay::Clear()
{
    std::fill(std::begin(FLine), std::end(FLine), 0.0);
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

TInputChain::TInputChain(const TSimInputFrontEnd& Options, double Rate) : FDelay(Options.SkewFrames)
{
    if (Options.HighPassHz > 0)
        FSections.push_back(TBiquad::HighPass1(Options.HighPassHz, Rate));
    if (Options.LowPass > 0)
        FSections.push_back(TBiquad::LowPass2(Options.LowPass));
}

void TInputChain::ProcessBlock(double* X, unsigned Count)
{
    for (TBiquad& s : FSections)
        s.ProcessBlock(X, Count);
    FDelay.ProcessBlock(X, Count);
}

void TInputChain::Clear()
{
    for (TBiquad& s : FSections)
        s.Clear();
    FDelay.Clear();
}

TFrontEndFilter::TFrontEndFilter(const TSimFrontEnd& Options, double Rate)
    : FActive(!Options.IsIdeal()),
      FCrosstalk(Options.Crosstalk ? std::pow(10.0, Options.CrosstalkDb / 20) : 0.0),
      FInput{TInputChain(Options.Input[0], Rate), TInputChain(Options.Input[1], Rate)}
{
}

void TFrontEndFilter::Process(double* X0, double* X1, unsigned Count)
{
    if (!FActive)
        return;
    // Input 1 also carries input 0's node at the crosstalk's level.
    if (FCrosstalk != 0)
        for (unsigned k = 0; k < Count; ++k)
            X1[k] += FCrosstalk * X0[k];
    FInput[0].ProcessBlock(X0, Count);
    FInput[1].ProcessBlock(X1, Count);
}

void TFrontEndFilter::Clear()
{
    FInput[0].Clear();
    FInput[1].Clear();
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

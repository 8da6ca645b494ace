// The input front ends of the simulated card: what stands between a fixture
// node and the converter on each input of a real card. Per input a
// first-order AC-coupling high-pass, a second-order Butterworth low-pass for
// the anti-alias filter (both bilinear, their corners exact), a sampling skew
// as a fractional delay (a Kaiser-windowed sinc of SkewTaps taps) and the
// input impedance, which the fixture's design takes into its response
// (LoadedResponse); crosstalk from input 0 into input 1 is added before input
// 1's filters. Not thread-safe; the card guards it with its lock.
#pragma once

#include "uSimCard.h"

#include <complex>

namespace vornik::platform::sim {

// One second-order section (transposed direct form II):
//   H(z) = (B0 + B1 z^-1 + B2 z^-2) / (1 + A1 z^-1 + A2 z^-2).
// Made by default it passes the signal unchanged.
class TBiquad
{
public:
    TBiquad() = default;
    TBiquad(double B0, double B1, double B2, double A1, double A2)
        : FB0(B0), FB1(B1), FB2(B2), FA1(A1), FA2(A2)
    {
    }
    // First-order high-pass with its -3 dB corner at CornerHz (0 < CornerHz
    // < Rate / 2): j tan(pi f / Rate) / (j tan(pi f / Rate) + tan(pi CornerHz / Rate)).
    static TBiquad HighPass1(double CornerHz, double Rate);
    // Second-order Butterworth low-pass with its -3 dB corner at Corner times
    // the rate (0 < Corner < 0.5).
    static TBiquad LowPass2(double Corner);

    double Process(double X)
    {
        const double y = FB0 * X + FS1;
        FS1 = FB1 * X - FA1 * y + FS2;
        FS2 = FB2 * X - FA2 * y;
        return y;
    }
    void Clear() { FS1 = FS2 = 0; }

private:
    double FB0 = 1, FB1 = 0, FB2 = 0, FA1 = 0, FA2 = 0;
    double FS1 = 0, FS2 = 0;
};

// Taps of the fractional delay, and the whole frames every input of an
// active front end is delayed by, so that a skew of either sign fits.
inline constexpr unsigned SkewTaps = 24;
inline constexpr unsigned SkewWholeDelay = SkewTaps / 2 - 1;
inline constexpr double MaxSkewFrames = 1.0;
static_assert(SkewTaps % 4 == 0);

// Delays a signal by SkewWholeDelay + Frames frames (|Frames| <= MaxSkewFrames):
// within 1e-5 of exp(-j 2 pi f (SkewWholeDelay + Frames) / Rate) up to 0.28 of
// the rate. Frames 0 is an exact delay by whole frames.
class TFractionalDelay
{
public:
    explicit TFractionalDelay(double Frames = 0);
    double Process(double X)
    {
        // The history twice over, so that the newest SkewTaps values are
        // always in one run.
        FPos = FPos == 0 ? SkewTaps - 1 : FPos - 1;
        FHist[FPos] = FHist[FPos + SkewTaps] = X;
        if (FWhole)
            return FHist[FPos + SkewWholeDelay];
        // Four sums side by side, so that the additions need not wait for
        // each other.
        const double* h = FHist + FPos;
        double y[4] = {0, 0, 0, 0};
        for (unsigned i = 0; i < SkewTaps; i += 4)
            for (unsigned j = 0; j < 4; ++j)
                y[j] += FTaps[i + j] * h[i + j];
        return (y[0] + y[1]) + (y[2] + y[3]);
    }
    void Clear();

private:
    double FTaps[SkewTaps] = {};
    double FHist[2 * SkewTaps] = {};
    unsigned FPos = 0;
    bool FWhole = true;
};

// The front end of one input: high-pass, low-pass, skew.
class TInputFilter
{
public:
    TInputFilter() = default;
    TInputFilter(const TSimInputFrontEnd& Options, double Rate);
    double Process(double X) { return FSkew.Process(FLowPass.Process(FHighPass.Process(X))); }
    void Clear();

private:
    TBiquad FHighPass, FLowPass;
    TFractionalDelay FSkew;
};

// Both inputs' front ends and the crosstalk between them, for one rate.
class TFrontEndFilter
{
public:
    TFrontEndFilter() = default;
    TFrontEndFilter(const TSimFrontEnd& Options, double Rate);
    // False when the options are those of the ideal card: then Process must
    // not be called and the inputs are not delayed at all.
    bool Active() const { return FActive; }
    // Frames the front end delays both inputs by (as a whole).
    unsigned Delay() const { return FActive ? SkewWholeDelay : 0; }
    // In: the two fixture nodes; Out: what reaches the converters.
    void Process(const double In[2], double Out[2])
    {
        Out[0] = FInput[0].Process(In[0]);
        Out[1] = FInput[1].Process(In[1] + FCrosstalk * In[0]);
    }
    void Clear();

private:
    bool FActive = false;
    double FCrosstalk = 0;
    TInputFilter FInput[2];
};

// The admittance (siemens) of an input's impedance at angular frequency W.
std::complex<long double> InputAdmittance(const TSimInputFrontEnd& Input, long double W);

// The fixture's response with input 1 loading the junction:
// Rl / (Zx(jw) + Rl), Rl = R parallel to input 1's impedance (input 0 sits
// on the generator node, which the output drives). With no load it is
// TComponent::Response.
std::complex<long double> LoadedResponse(const TComponent& Zx, long double R,
                                         const TSimInputFrontEnd& Input1, long double W);

} // namespace vornik::platform::sim

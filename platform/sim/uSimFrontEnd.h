// The input front ends of the simulated card: what stands between a fixture
// node and the converter on each input of a real card. Each input is a
// chain: its sections in turn (a first-order AC-coupling high-pass, a
// second-order Butterworth low-pass for the anti-alias filter, both
// bilinear with their corners exact), then its delay (the sampling skew, a
// fractional delay by a Kaiser-windowed sinc of SkewTaps taps). Crosstalk
// from input 0 into input 1 is added before input 1's chain; the input
// impedance is in the fixture's response (LoadedResponse). Not thread-safe;
// the card guards it with its lock.
#pragma once

#include "uSimCard.h"

#include <complex>
#include <vector>

namespace vornik::platform::sim {

// One second-order section (direct form I):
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
        // Only the last product waits for the output before it.
        const double y = ((FB0 * X + FB1 * FX1) + (FB2 * FX2 - FA2 * FY2)) - FA1 * FY1;
        FX2 = FX1;
        FX1 = X;
        FY2 = FY1;
        FY1 = y;
        return y;
    }
    // Count frames in place, as Process on each.
    void ProcessBlock(double* X, unsigned Count);
    void Clear() { FX1 = FX2 = FY1 = FY2 = 0; }

private:
    double FB0 = 1, FB1 = 0, FB2 = 0, FA1 = 0, FA2 = 0;
    // The last two inputs and outputs.
    double FX1 = 0, FX2 = 0, FY1 = 0, FY2 = 0;
};

// Taps of the fractional delay, and the whole frames every input of an
// active front end is delayed by, so that a skew of either sign fits.
inline constexpr unsigned SkewTaps = 24;
inline constexpr unsigned SkewWholeDelay = SkewTaps / 2 - 1;
inline constexpr double MaxSkewFrames = 1.0;

// Delays a signal by SkewWholeDelay + Frames frames (|Frames| <= MaxSkewFrames):
// within 1e-5 of exp(-j 2 pi f (SkewWholeDelay + Frames) / Rate) up to 0.28 of
// the rate. Frames 0 is an exact delay by whole frames.
class TFractionalDelay
{
public:
    explicit TFractionalDelay(double Frames = 0);
    // Count frames in place (any number, block after block).
    void ProcessBlock(double* X, unsigned Count);
    void Clear();
    // The impulse response, SkewTaps taps (the newest frame first).
    std::vector<double> Impulse() const;

private:
    static constexpr unsigned History = SkewTaps - 1;
    static constexpr unsigned Chunk = 64; // frames worked at a time
    double FTaps[SkewTaps] = {};          // FTaps[j] weighs the frame SkewTaps - 1 - j old
    // The last History frames, then the chunk being worked.
    double FLine[History + Chunk] = {};
    bool FWhole = true;
};

// The front end of one input: its sections, then its delay. A new effect of
// a card's input is one more section (or a stage of its own) here.
class TInputChain
{
public:
    TInputChain() = default;
    TInputChain(const TSimInputFrontEnd& Options, double Rate);
    // Count frames in place (any number, block after block).
    void ProcessBlock(double* X, unsigned Count);
    void Clear();

private:
    std::vector<TBiquad> FSections;
    TFractionalDelay FDelay;
};

// Both inputs' front ends and the crosstalk between them, for one rate.
class TFrontEndFilter
{
public:
    TFrontEndFilter() = default;
    TFrontEndFilter(const TSimFrontEnd& Options, double Rate);
    // False when the options are those of the ideal card: then the inputs
    // pass as they are, not delayed at all.
    bool Active() const { return FActive; }
    // Frames the front end delays both inputs by (as a whole).
    unsigned Delay() const { return FActive ? FrontEndDelay : 0; }
    static constexpr unsigned FrontEndDelay = SkewWholeDelay;
    // Count frames of both fixture nodes (X0 the generator, X1 the
    // junction) in place into what reaches the converters.
    void Process(double* X0, double* X1, unsigned Count);
    void Clear();

private:
    bool FActive = false;
    double FCrosstalk = 0;
    TInputChain FInput[2];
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

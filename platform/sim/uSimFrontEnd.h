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
#include "uSimPair.h"

#include <algorithm>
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
        // Only the last product waits for the output before: each output
        // takes a multiplication and a subtraction after the one before it.
        const double y = ((FB0 * X + FB1 * FX1) + (FB2 * FX2 - FA2 * FY2)) - FA1 * FY1;
        FX2 = FX1;
        FX1 = X;
        FY2 = FY1;
        FY1 = y;
        return y;
    }
    void Clear() { FX1 = FX2 = FY1 = FY2 = 0; }
    // Count frames of two signals, In0 through A0 and then A1 into Out0, In1
    // through B0 and then B1 into Out1, side by side (as Process on each),
    // on the registers of Path (AVX's only where the processor runs them;
    // the same values).
    static void ProcessTwo(TBiquad& A0, TBiquad& A1, TBiquad& B0, TBiquad& B1, const double* In0,
                           const double* In1, double* Out0, double* Out1, unsigned Count,
                           TVectorPath Path = FastestVectorPath());

private:
    friend class TCascadePair;
    double FB0 = 1, FB1 = 0, FB2 = 0, FA1 = 0, FA2 = 0;
    // The last two inputs and outputs.
    double FX1 = 0, FX2 = 0, FY1 = 0, FY2 = 0;
};

// Two signals, each through two sections in turn, side by side: the first
// signal through A0 and then A1, the second through B0 and then B1, their
// coefficients and states kept side by side between blocks (as Process on
// each section, on the registers of Path; the same values on each).
class TCascadePair
{
public:
    // Both signals pass unchanged.
    TCascadePair() : TCascadePair(TBiquad(), TBiquad(), TBiquad(), TBiquad()) {}
    TCascadePair(const TBiquad& A0, const TBiquad& A1, const TBiquad& B0, const TBiquad& B1,
                 TVectorPath Path = FastestVectorPath());
    void Process(const double* In0, const double* In1, double* Out0, double* Out1,
                 unsigned Count);
    void Clear();
    // The states as the sections would have them now.
    void StoreStates(TBiquad& A0, TBiquad& A1, TBiquad& B0, TBiquad& B1) const;

    // Coefficients (h: the first sections, l: the second) and the last two
    // inputs and outputs of each section, lane 0 the first signal.
    struct TLanes
    {
        TPair hb0, hb1, hb2, ha1, ha2, lb0, lb1, lb2, la1, la2;
        TPair hx1, hx2, hy1, hy2, lx1, lx2, ly1, ly2;
    };

private:
    TLanes FLanes;
    bool FFirstOrder = true; // the first sections are of first order
    TVectorPath FPath = FastestVectorPath();
};

// Taps of the fractional delay, and the whole frames every input of an
// active front end is delayed by, so that a skew of either sign fits.
inline constexpr unsigned SkewTaps = 24;
inline constexpr unsigned SkewWholeDelay = SkewTaps / 2 - 1;
inline constexpr double MaxSkewFrames = 1.0;
static_assert(SkewTaps % 4 == 0);

// The most frames a block of the fractional delay may have.
inline constexpr unsigned SkewMaxBlock = 64;

// Delays a signal by SkewWholeDelay + Frames frames (|Frames| <= MaxSkewFrames):
// within 1e-5 of exp(-j 2 pi f (SkewWholeDelay + Frames) / Rate) up to 0.28 of
// the rate. Frames 0 is an exact delay by whole frames.
class TFractionalDelay
{
public:
    explicit TFractionalDelay(double Frames = 0);
    // Count (at most SkewMaxBlock) frames in, the same frames delayed out
    // (In and Out may be the same).
    void ProcessBlock(const double* In, double* Out, unsigned Count);
    // Where the next block's frames go for ProcessStaged, which then delays
    // them as ProcessBlock would: a block written there needs no copy in.
    double* Staging() { return FLine + FStart + History; }
    void ProcessStaged(double* Out, unsigned Count) { ProcessStagedOrHold<false>(Out, Count); }
    // As ProcessStaged, except that a delay by whole frames leaves its
    // output where it lies in the line: true then, and Held() gives the
    // frames, which stay there while the next block is staged and delayed;
    // false with the output in Out.
    bool ProcessStagedOrHold(double* Out, unsigned Count)
    {
        return ProcessStagedOrHold<true>(Out, Count);
    }
    const double* Held() const { return FLine + FHeld; }
    double Process(double X)
    {
        double y = 0;
        ProcessBlock(&X, &y, 1);
        return y;
    }
    void Clear();
    // The impulse response, SkewTaps taps (the newest frame first).
    std::vector<double> Impulse() const;

private:
    static constexpr unsigned History = SkewTaps - 1;
    // Blocks of SkewMaxBlock the line holds after its history: the blocks
    // follow each other along it, and the history moves down to its start
    // only when the next block would not fit.
    static constexpr unsigned LineBlocks = 8;
    static constexpr unsigned LineSize = History + LineBlocks * SkewMaxBlock;
    double FTaps[SkewTaps] = {};        // reversed: FTaps[j] weighs the frame SkewTaps - 1 - j old
    double FTapPairs[SkewTaps][2] = {}; // each tap twice, for two outputs at a time
    // From FStart on: the last History frames, then the block.
    double FLine[LineSize] = {};
    unsigned FStart = 0;
    unsigned FHeld = 0; // where the output held in the line starts
    // The last block before the history moves down stays where it is,
    // clear of the history's new place and the block after it.
    static_assert(LineSize - History - 2 * SkewMaxBlock >= History + SkewMaxBlock);
    template <bool MayHold> bool ProcessStagedOrHold(double* Out, unsigned Count);
    bool FWhole = true;
};

// The front end of one input: high-pass, low-pass, skew.
class TInputFilter
{
public:
    TInputFilter() = default;
    TInputFilter(const TSimInputFrontEnd& Options, double Rate);
    double Process(double X) { return FSkew.Process(Shape(X)); }
    // The two filters alone, frame by frame, and the skew over a block.
    double Shape(double X) { return FLowPass.Process(FHighPass.Process(X)); }
    void Skew(const double* In, double* Out, unsigned Count) { FSkew.ProcessBlock(In, Out, Count); }
    // The two filters of A and of B, side by side (their states as made).
    static TCascadePair ShapeTwo(const TInputFilter& A, const TInputFilter& B, TVectorPath Path)
    {
        return TCascadePair(A.FHighPass, A.FLowPass, B.FHighPass, B.FLowPass, Path);
    }
    // The skew's block, for the filters to write into (see TFractionalDelay).
    double* SkewStaging() { return FSkew.Staging(); }
    void SkewStaged(double* Out, unsigned Count) { FSkew.ProcessStaged(Out, Count); }
    bool SkewStagedOrHold(double* Out, unsigned Count)
    {
        return FSkew.ProcessStagedOrHold(Out, Count);
    }
    const double* SkewHeld() const { return FSkew.Held(); }
    void Clear();

private:
    TBiquad FHighPass, FLowPass;
    TFractionalDelay FSkew;
};

// Frames the front ends work on at a time; also the delay that adds.
inline constexpr unsigned FrontEndBlock = 32;
static_assert(FrontEndBlock <= SkewMaxBlock);

// Both inputs' front ends and the crosstalk between them, for one rate. The
// filters run a block of FrontEndBlock frames at a time (so the caller gets
// the output one block late), both inputs side by side.
class TFrontEndFilter
{
public:
    TFrontEndFilter() = default;
    // Input1Elsewhere: input 1's crosstalk and skew are left to the caller
    // (Input1Taps puts them into the filter that makes input 1's node);
    // input 1 then gets only its two filters and the block delay here.
    // The filters run on the registers of Path (the same values on each).
    TFrontEndFilter(const TSimFrontEnd& Options, double Rate, bool Input1Elsewhere = false,
                    TVectorPath Path = FastestVectorPath());
    // False when the options are those of the ideal card: then Process must
    // not be called and the inputs are not delayed at all.
    bool Active() const { return FActive; }
    // Frames the front end delays both inputs by (as a whole).
    unsigned Delay() const { return FActive ? FrontEndDelay : 0; }
    static constexpr unsigned FrontEndDelay = SkewWholeDelay + FrontEndBlock;
    // In: the two fixture nodes; Out: what reaches the converters.
    void Process(const double In[2], double Out[2])
    {
        Out[0] = Output(0)[FPos];
        Out[1] = Output(1)[FPos];
        FIn[0][FPos] = In[0];
        FIn[1][FPos] = FInput1Elsewhere ? In[1] : In[1] + FCrosstalk * In[0];
        if (++FPos == FrontEndBlock)
            RunBlock(FIn[0], FIn[1]);
    }
    // Count frames of both inputs at once, in place (as Process frame by
    // frame).
    void ProcessRun(double* X0, double* X1, unsigned Count);
    // As ProcessRun, the output handed over where the filters left it:
    // Sink(Out0, Out1, First, Frames) gets frames First .. First + Frames
    // of the run, in order (valid only during the call). The Sink must
    // leave X0 and X1 as they are: whole blocks are filtered where they lie.
    template <class TSink>
    void ProcessRun(const double* X0, const double* X1, unsigned Count, TSink&& Sink)
    {
        Run<true>(X0, X1, Count, Sink);
    }
    void Clear();

private:
    // InputStays: the Sink leaves the run's input as it is.
    template <bool InputStays, class TSink>
    void Run(const double* X0, const double* X1, unsigned Count, TSink& Sink)
    {
        for (unsigned done = 0; done < Count;) {
            const unsigned n = std::min(Count - done, FrontEndBlock - FPos);
            // In goes to the block being gathered, out comes the one before.
            if (InputStays && n == FrontEndBlock) {
                // A whole block: the filters read it where it lies (input 1
                // with its crosstalk from the gathering block) once the
                // block before it is out.
                const double* in1 = X1 + done;
                if (!FInput1Elsewhere) {
                    for (unsigned i = 0; i < n; ++i)
                        FIn[1][i] = in1[i] + FCrosstalk * X0[done + i];
                    in1 = FIn[1];
                }
                Sink(Output(0), Output(1), done, n);
                RunBlock(X0 + done, in1);
            } else {
                std::copy_n(X0 + done, n, FIn[0] + FPos);
                std::copy_n(X1 + done, n, FIn[1] + FPos);
                if (!FInput1Elsewhere)
                    for (unsigned i = 0; i < n; ++i)
                        FIn[1][FPos + i] += FCrosstalk * FIn[0][FPos + i];
                Sink(Output(0) + FPos, Output(1) + FPos, done, n);
                FPos += n;
                if (FPos == FrontEndBlock)
                    RunBlock(FIn[0], FIn[1]);
            }
            done += n;
        }
    }
    // The filters over a block of FrontEndBlock frames of each input; its
    // output is handed out while the next block is gathered.
    void RunBlock(const double* In0, const double* In1);
    // The block being handed out: in FOut, or held in the skew's line.
    const double* Output(int C) const { return FHeld[C] ? FInput[C].SkewHeld() : FOut[C]; }
    bool FActive = false;
    bool FInput1Elsewhere = false;
    double FCrosstalk = 0;
    TInputFilter FInput[2];
    TCascadePair FShape; // both inputs' two filters (FInput's skews only are used)
    unsigned FPos = 0;
    bool FHeld[2] = {};
    double FIn[2][FrontEndBlock] = {};
    double FOut[2][FrontEndBlock] = {};
};

// The filter that gives input 1's node with its crosstalk and skew from the
// generator (for TFrontEndFilter's Input1Elsewhere): Junction, the taps
// from the generator to the junction (none: the terminals open), plus the
// crosstalk of input 0's node (the generator NodeTap frames late), through
// input 1's fractional delay.
std::vector<double> Input1Taps(const TSimFrontEnd& Options, const std::vector<double>& Junction,
                               unsigned NodeTap);

// The admittance (siemens) of an input's impedance at angular frequency W.
std::complex<long double> InputAdmittance(const TSimInputFrontEnd& Input, long double W);

// The fixture's response with input 1 loading the junction:
// Rl / (Zx(jw) + Rl), Rl = R parallel to input 1's impedance (input 0 sits
// on the generator node, which the output drives). With no load it is
// TComponent::Response.
std::complex<long double> LoadedResponse(const TComponent& Zx, long double R,
                                         const TSimInputFrontEnd& Input1, long double W);

} // namespace vornik::platform::sim

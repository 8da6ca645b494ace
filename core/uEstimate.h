// The impedance estimate: turns recorded two-channel blocks of one signal
// period into the impedance Zx of the component under test at ten
// frequencies an octave apart, averages over about one second, fits a pure
// inductance or capacitance and makes the label text. No widget and no
// device: a window, or any other front end, feeds blocks and shows what the
// estimate yields.
//
// Circuit: Zx in series with the reference resistor R; the generator side G
// sees Zx and R together, the resistor side V sees R alone, so
// Zx = R * (G - V) / V. Channel 0 is G and channel 1 is V unless Swap is set.
//
// Use on one thread (the program's GUI thread); nothing is locked.
#pragma once

#include "uCommon.h"
#include "uCompensation.h"
#include "uComplex.h"
#include "uFour1.h"
#include "uToneBins.h"
#include "uToneSet.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Running sum of the weighted per-block estimates at one frequency.
struct TBinAccumulator
{
    TComplex Sum;           // sum of w * V / (G - V) over the blocks
    long double Weight = 0; // sum of the weights w = |G - V|^2 |V|^2 / |G|^2
    // For the scatter of the per-block estimates: sum of w * |V / (G - V)|^2
    // and sum of w^2.
    long double SumSqrAbs = 0;
    long double WeightSqr = 0;
};

enum class TFitKind { None, Inductance, Capacitance };

// What one display shows, in plain values. Arrays are indexed by frequency
// k = 0 .. 9, lowest first (tone k of the tone set: 2^k cycles per block in
// the octave set).
struct TImpedanceDisplay
{
    std::int32_t BlockCount = 0;       // blocks averaged into this display
    std::uint32_t SampleRate = 0;      // frames per second used for the frequencies
    std::uint32_t BlockLength = 0;     // L, frames per block
    TToneSet Tones = TToneSet::Octave; // the measuring signal's tones
    long double RefResistance = 0;     // R in ohms
    // The channel corrections applied to the blocks of this display.
    bool ResponseCorrected = false;
    bool OpenCorrected = false;
    bool LoadCorrected = false; // R as the card's input loads it stood in for R

    std::array<long double, EstimateFrequencyCount> Frequency{}; // f_k in Hz
    std::array<long double, EstimateFrequencyCount> Omega{};     // 2 pi f_k
    std::array<long double, EstimateFrequencyCount> Weight{};    // accumulated W_k
    // Valid[k] is false when frequency k has no estimate (accumulated weight 0,
    // or R = 0); such a frequency is left out of the plot and the fit, and its
    // Zx and Y are zero.
    std::array<bool, EstimateFrequencyCount> Valid{};
    std::array<TComplex, EstimateFrequencyCount> Y{};  // admittance 1/Zx, siemens
    std::array<TComplex, EstimateFrequencyCount> Zx{}; // impedance, ohms
    int ValidCount = 0;
    // Noise[k]: the standard error of Zx[k] in ohms (rms of the complex
    // error, so each of Re and Im carries about Noise / sqrt 2), from the
    // scatter of the blocks averaged into this display; NoiseDefined[k] is
    // false when there was a single block (or a single block with weight).
    std::array<long double, EstimateFrequencyCount> Noise{};
    std::array<bool, EstimateFrequencyCount> NoiseDefined{};
    // NoiseBlocks[k]: the effective number of blocks behind Noise[k].
    std::array<long double, EstimateFrequencyCount> NoiseBlocks{};
    // CorrectionNoise[k]: the standard error of Zx[k] in ohms (rms of the
    // complex error) that the corrections in force carry, from the scatter
    // of their calibration blocks (0 without corrections).
    std::array<long double, EstimateFrequencyCount> CorrectionNoise{};
    // The reference the estimate divided by: R, or R as the card's input
    // loads it (LoadCorrected).
    std::array<TComplex, EstimateFrequencyCount> Reference{};
    // The largest sample magnitude of each recorded channel (0 and 1 as
    // recorded, after the input correction) over the blocks of this display.
    std::array<long double, 2> Peak{};

    // The two fits: Lx = -S4/S3 (henry) and Cx = S5/S6 (farad); each is
    // defined only when its denominator is not 0.
    bool LxDefined = false;
    bool CxDefined = false;
    long double Lx = 0;
    long double Cx = 0;

    // The fit shown: Inductance when Lx >= 0, else Capacitance when Cx >= 0,
    // else None.
    TFitKind Fit = TFitKind::None;
    std::string Caption;  // lblZ: "Lx= 1 mH", "Cx= 10 µF" or "Lx, Cx= ?"
    std::string FitTitle; // Series3 title: "Lx", "Cx" or " "

    // Series3: the fitted reactance (omega*Lx or -1/(omega*Cx)) at the valid
    // frequencies; empty when Fit is None.
    int FitPointCount = 0;
    std::array<long double, EstimateFrequencyCount> FitX{}; // Hz
    std::array<long double, EstimateFrequencyCount> FitY{}; // ohms
};

// Equivalent-series values from the same weighted data as the fit.
//
// Each valid frequency k carries the fit weight a_k = W_k * |Y_k|^2, the
// weight under which the L fit is the weighted least-squares solution of
// Im Zx_k = omega_k * L (and the C fit that of Im Zx_k = -1/(omega_k C)).
// The series resistance is the weighted least-squares constant under the same
// weights: Rs = sum(a_k Re Zx_k) / sum(a_k).
//
// Q (inductive fit) or D (capacitive fit) is given at the reference frequency
// f_ref: the measuring frequency that carries the greatest weight in the
// fit, a_k * omega_k^2 for an inductance and a_k / omega_k^2 for a
// capacitance. Q = omega_ref * Lx / Rs; D = omega_ref * Cx * Rs (= 1/Q of the
// capacitor).
struct TSeriesValues
{
    bool RsDefined = false; // at least one valid frequency with a_k > 0
    long double Rs = 0;     // ohms
    TFitKind Kind = TFitKind::None;
    int RefIndex = -1;            // k of f_ref, -1 when Kind is None
    long double RefFrequency = 0; // Hz
    bool QDefined = false;        // Kind Inductance and Rs != 0
    long double Q = 0;
    bool DDefined = false; // Kind Capacitance
    long double D = 0;
};

TSeriesValues EquivalentSeries(const TImpedanceDisplay& Display);

class TImpedanceEstimate
{
public:
    // Milliseconds from any clock; only differences are used.
    using TClock = std::function<std::int64_t()>;

    // An empty Clock uses a monotonic clock.
    explicit TImpedanceEstimate(TClock Clock = {});

    // The processing callback: Data holds two vectors of equal length L
    // (channel 0 and channel 1 as recorded) that IsToneBlockLength accepts
    // for the tone set: for the octave set a power of two of at least 2048,
    // both vectors Fourier-transformed as far as the ten bins need
    // (TFour1Bins): bins 2^k then hold what Four1 would leave there, the
    // other floats are left as they were. For the standard set the ten bins
    // are summed directly (TToneBins) and the vectors are left unchanged. The block is added to the
    // running sums; when it is the first block since start-up, or at least
    // 1000 ms have passed since the last display, the display is computed and
    // OnDisplay is called. Always returns 0. A block of any other shape is
    // left unchanged and ignored, with one error line through OnLog (once
    // until the next StartMeasurement). Allocates nothing once warm.
    std::int32_t EstimateImpedance(TDataMatrix& Data);

    // The same as a TProcessingEvent bound to this object.
    TProcessingEvent ProcessingEvent();

    // Makes the next block clear the running sums (call at measurement start).
    void StartMeasurement();

    // Inputs, read at each display (Swap at each block).
    void SetSampleRate(std::uint32_t Rate) { SampleRate = Rate; }
    std::uint32_t GetSampleRate() const { return SampleRate; }
    // L for the frequencies; 0 (the default) takes the length of the blocks.
    void SetBlockLength(std::uint32_t Length) { BlockLength = Length; }
    std::uint32_t GetBlockLength() const { return BlockLength; }
    void SetRefResistance(long double R) { RefResistance = R; }
    long double GetRefResistance() const { return RefResistance; }
    void SetSwap(bool Value) { Swap = Value; }
    // The measuring signal's tones: which bins the blocks carry and the
    // frequencies of a display. Set before the first block of a measurement
    // (with StartMeasurement); the octave set is the default.
    void SetToneSet(TToneSet Value) { Tones = Value; }
    TToneSet GetToneSet() const { return Tones; }
    // The channel corrections (uCompensation.h) applied from the next block
    // on: the response and open tables to every block's two spectra, and at
    // each display R as the card's input loads it, 1 / (1 / R + Yin), in
    // place of R (whatever R is then). A table that is not usable (a value
    // not finite, or a zero response) is left out. With no table the
    // estimate is exactly that of an ideal card.
    void SetCompensation(const TCompensation& Value);
    void ClearCompensation() { SetCompensation(TCompensation{}); }
    const TCompensation& GetCompensation() const { return Compensation; }
    bool GetSwap() const { return Swap; }
    void SetClock(TClock Clock);
    // Milliseconds between displays (1000 by default; at least 1): a
    // display averages the blocks of that time.
    void SetDisplayInterval(std::int64_t Ms) { DisplayInterval = Ms > 0 ? Ms : 1; }
    std::int64_t GetDisplayInterval() const { return DisplayInterval; }

    // Blocks accumulated since the last display.
    std::int32_t GetBlockCount() const { return BlockCount; }
    // Number of displays made so far.
    std::uint64_t GetDisplayCount() const { return DisplayCount; }
    // The last display (all zero and empty before the first one).
    const TImpedanceDisplay& GetDisplay() const { return Display; }
    const std::array<TBinAccumulator, EstimateFrequencyCount>& GetAccumulators() const
    {
        return Acc;
    }

    // Called after each display with the new values.
    std::function<void(const TImpedanceDisplay&)> OnDisplay;
    // Error lines (a block of the wrong shape).
    TLogEvent OnLog;

private:
    void ComputeDisplay(std::uint32_t BlockFrames);
    long double CorrectionNoise(int k, const TComplex& Zx, const TComplex& Reff) const;
    // The transform of the ten bins for blocks of 2 * Points frames, made at
    // the first block of that length.
    const TFour1Bins& Bins(std::int32_t Points);
    // The tone bins of the standard set for blocks of Length frames.
    const TToneBins& ToneBins(std::uint32_t Length);
    // Adds one block's bins A (generator side) and B (resistor side) at
    // frequency k to its sum.
    void Accumulate(int k, TComplex A, TComplex B);
    // The shape check of a block: false (one error line) when it is wrong.
    bool BlockShapeUsable(const TDataMatrix& Data);

    std::unique_ptr<TFour1Bins> FBins;
    std::vector<long double> FWork; // the transform's working points
    std::unique_ptr<TToneBins> FToneBins;
    std::array<TComplex, EstimateFrequencyCount> FToneG{}, FToneV{};

    std::array<TBinAccumulator, EstimateFrequencyCount> Acc{};
    std::int32_t BlockCount = 0;
    bool Displayed = false;
    std::int64_t LastDisplayTime = 0;
    std::uint64_t DisplayCount = 0;
    std::array<long double, 2> Peak{};
    bool ShapeReported = false;

    std::uint32_t SampleRate = 44100;
    std::uint32_t BlockLength = 0;
    long double RefResistance = 10;
    bool Swap = false;
    TToneSet Tones = TToneSet::Octave;
    std::int64_t DisplayInterval = 1000;
    TClock Clock;

    TCompensation Compensation;
    // In the transform's (conjugated) terms: G' = conj(Ks - Ko) G and
    // V' = V - conj(Ko) G.
    bool CorrectBins = false;
    TFrequencyTable GeneratorFactor{};
    TFrequencyTable CrosstalkFactor{};

    TImpedanceDisplay Display;
};

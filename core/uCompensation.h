// Corrections of a real card's two input channels that depend on frequency:
// the tables a calibration measures with the Zx terminals joined (response),
// open (open) and closed by a known resistor (load), and the helpers that
// measure and summarise them. Plain values: no device, no file. The estimate
// (uEstimate.h) applies a TCompensation to every block.
//
// Model, per measuring frequency, after the offset and gain correction: the
// card records a = Ha A on the generator side and b = Hb B + c A on the
// resistor side (A, B the true node voltages, Ha, Hb the channels' complex
// responses, c the crosstalk into the resistor channel). Then
//   joined terminals (B = A):  Ks = b / a = (Hb + c) / Ha
//   open terminals   (B = 0):  Ko = b / a = c / Ha
//   any block:                 rho = B / A = (b / a - Ko) / (Ks - Ko)
//   Zx = Reff (1 / rho - 1), Reff the reference resistor as the resistor
//   channel's input impedance loads it; a known Zk in the place of Zx gives
//   Reff = Zk rho_k / (1 - rho_k).
// Reff is R in parallel with the card's input, so the card's own part is the
// admittance of that input, Yin = 1 / Reff - 1 / R: kept with the card's
// tables, it gives Reff = 1 / (1 / R + Yin) for whatever R is in force.
// Without a table Ks = 1, Ko = 0 and Yin = 0: the estimate of an ideal card.
//
// All ratios and impedances are true phasor ratios (positive phase: b leads
// a), not the conjugated values of the estimate's transform.
//
// Use on one thread; nothing is locked.
#pragma once

#include "uCommon.h"
#include "uComplex.h"
#include "uToneBins.h"
#include "uToneSet.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// Number of measuring frequencies: bins 1, 2, 4, ... 512 of a block.
inline constexpr int EstimateFrequencyCount = 10;

static_assert(EstimateFrequencyCount == ToneCount);

using TFrequencyTable = std::array<TComplex, EstimateFrequencyCount>;
// One real value per measuring frequency.
using TFrequencyValues = std::array<long double, EstimateFrequencyCount>;

// What a calibration can produce, so what a table may hold: inputs' gains
// and a response within 20 dB of equal channels, crosstalk below -20 dB, and
// an input that
// makes the reference resistor act as half to twice its value.
inline constexpr long double GainRatioLow = 0.1L; // of the two inputs' gains
inline constexpr long double GainRatioHigh = 10;
inline constexpr long double ResponseLimitLow = 0.1L;
inline constexpr long double ResponseLimitHigh = 10;
inline constexpr long double OpenLimit = 0.1L;
inline constexpr long double LoadLimitLow = 0.5L;
inline constexpr long double LoadLimitHigh = 2;

struct TCompensation
{
    bool HasResponse = false;    // Response holds Ks
    bool HasOpen = false;        // Open holds Ko
    bool HasLoad = false;        // InputLoad holds Yin
    TFrequencyTable Response{};  // b / a with the Zx terminals joined
    TFrequencyTable Open{};      // b / a with the Zx terminals open
    TFrequencyTable InputLoad{}; // admittance of the input that loads R, siemens
    // The standard error of each table's values (rms of the complex error),
    // from the scatter of the blocks they were averaged from; 0 when unknown.
    TFrequencyValues ResponseError{};
    TFrequencyValues OpenError{};
    TFrequencyValues InputLoadError{};

    bool Any() const { return HasResponse || HasOpen || HasLoad; }
};

// The reference resistor R as an input of admittance Yin loads it:
// 1 / (1 / R + Yin), ohms. Zero when that is not a finite value.
TComplex EffectiveReference(long double R, const TComplex& Yin);
// The admittance of the input that makes R act as Reff: 1 / Reff - 1 / R.
TFrequencyTable InputAdmittance(const TFrequencyTable& Reff, long double R);

// Complex product.
TComplex ComplexMul(const TComplex& A, const TComplex& B);

// Averages the ratio b / a of the two channels over blocks of one signal
// period (the measuring multi-sine playing): per frequency the least-squares
// ratio sum(b conj a) / sum(|a|^2), a the generator side, b the resistor side.
class TChannelRatio
{
public:
    void Clear();
    // Data: two vectors of equal length L, channel 0 and channel 1 as
    // recorded (Swap: channel 1 is the generator side), that
    // IsToneBlockLength accepts for Tones. Octave: L a power of two of at
    // least 2048, both vectors Fourier-transformed in place; standard: the
    // ten tone bins summed directly, the vectors left unchanged. A block of
    // any other shape is left unchanged and answers false.
    bool AddBlock(TDataMatrix& Data, bool Swap, TToneSet Tones = TToneSet::Octave);
    int BlockCount() const { return FBlocks; }
    // The mean ratio per frequency; false (Ratio all zero) when a frequency
    // had no signal on the generator side, or before the first block. Error,
    // when given, receives the standard error of each ratio (rms of the
    // complex error) from the scatter of the blocks (0 from a single block).
    bool Ratio(TFrequencyTable& Ratio, TFrequencyValues* Error = nullptr) const;

private:
    std::array<TComplex, EstimateFrequencyCount> FCross{};     // sum of B conj(A), transform domain
    std::array<long double, EstimateFrequencyCount> FPower{};  // sum of |A|^2
    std::array<long double, EstimateFrequencyCount> FPowerB{}; // sum of |B|^2
    std::array<long double, EstimateFrequencyCount> FPowerSqr{}; // sum of |A|^4
    int FBlocks = 0;
    std::optional<TToneBins> FToneBins; // the standard set's, for the last length
};

// True when L (frames per block) is a block length the estimate accepts.
bool IsEstimateBlockLength(std::size_t L);

// The effective reference impedance from the ratio measured with the known
// resistor Zk (ohms, above 0) in the place of Zx, corrected by the response
// and open tables that C holds. False (Reff untouched) when a frequency gives
// no usable value (rho 0 or 1, or not finite); Error then says which.
bool LoadReference(const TCompensation& C, const TFrequencyTable& Ratio, long double Zk,
                   TFrequencyTable& Reff, std::string& Error);
// The standard error of the input admittance that the load step derives from
// Ratio (measured with Zk in the place of Zx), given the ratio's own
// standard error: sigma / (Zk |rho|^2 |Ks - Ko|).
TFrequencyValues LoadAdmittanceError(const TCompensation& C, const TFrequencyTable& Ratio,
                                     const TFrequencyValues& RatioError, long double Zk);

// Why the tables of C are not what a calibration can produce (a response
// gain outside ResponseLimitLow .. ResponseLimitHigh, crosstalk above
// OpenLimit, an input load that makes RAtLoad act as a resistance below
// LoadLimitLow or an impedance above LoadLimitHigh times itself, a value or
// an error not finite or negative),
// naming the table and the frequency; empty when they are.
std::string CheckTables(const TCompensation& C, long double RAtLoad);

// Largest channel difference of a response table: the greatest |gain| in dB
// and |phase| in degrees over the frequencies.
void ResponseSpread(const TFrequencyTable& Response, long double& MaxDb, long double& MaxDegrees);

// "channels differ by up to 0.31 dB and 2.4° (24.4 Hz to 12.5 kHz)" for the
// measuring frequencies of Tones at Rate and L.
std::string ResponseSummary(const TFrequencyTable& Response, std::uint32_t Rate, std::uint32_t L,
                            TToneSet Tones = TToneSet::Octave);

// True when every value of the table is finite and, for a response table,
// not zero.
bool TableUsable(const TFrequencyTable& Table, bool NonZero);

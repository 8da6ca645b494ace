// Inner parts of the simulated card: the fixture filter (a FIR designed from
// the exact response of the circuit, applied by uniformly partitioned
// overlap-save convolution) and a small FFT. Not thread-safe; the card
// guards them with its lock.
#pragma once

#include "uSimCard.h"

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace vornik::platform::sim {

// In-place radix-2 complex FFT; Inverse scales by 1/N. N a power of two.
void Fft(std::vector<std::complex<double>>& Data, bool Inverse);

// A radix-2 complex FFT of one size with its tables made once, for
// transforms repeated many times. Run does not scale the inverse.
class TFftPlan
{
public:
    explicit TFftPlan(size_t N = 0);
    size_t Size() const { return FN; }
    void Run(std::complex<double>* Data, bool Inverse) const;

private:
    size_t FN = 0;
    std::vector<std::pair<unsigned, unsigned>> FSwaps; // bit-reversal pairs
    std::vector<std::complex<double>> FW;              // exp(-2 pi i k / N), k < N / 2
};

// Gaussian noise with mean 0 and standard deviation 1 from a fast
// generator (xoshiro256++, ziggurat method); the same seed gives the same
// sequence.
class TGaussNoise
{
public:
    explicit TGaussNoise(std::uint64_t Seed = 1) { Reseed(Seed); }
    void Reseed(std::uint64_t Seed);
    double operator()();

private:
    std::uint64_t Next();
    std::uint64_t FS[4] = {};
};

// The taps of the fixture filter for a sample rate. Taps[n] is the response
// to a unit impulse n frames earlier, including the design delay PreDelay.
struct TFixtureDesign
{
    std::vector<double> Taps;
    unsigned PreDelay = 0;
};

// Frames the design puts in front of the response, so that the part of the
// band-limited response that comes before the impulse is kept.
inline constexpr unsigned FixturePreDelay = 160;
// Frames per block of the convolution; also the delay it adds.
inline constexpr unsigned FixtureBlock = 64;
// Longest filter made (longer circuit responses are cut there).
inline constexpr unsigned FixtureMaxTaps = 1u << 15;
// The response is exact up to this fraction of the sample rate and turns
// smoothly into a real value at half the sample rate above it.
inline constexpr double FixtureExactBand = 0.40;

// Load: the input on the junction, whose impedance is in parallel with R
// (none by default).
TFixtureDesign DesignFixture(const TComponent& Zx, double R, double Rate,
                             const TSimInputFrontEnd& Load = TSimInputFrontEnd{});

// Streaming convolution of one channel with a FIR, in blocks of FixtureBlock:
// Push one block of input, get the output of the same frames (so the caller
// sees the output one block late).
class TBlockConvolver
{
public:
    // Keeps the history of past input, so a new filter takes over smoothly.
    void SetTaps(const std::vector<double>& Taps);
    void Clear();
    // In and Out: FixtureBlock frames each.
    void Process(const double* In, double* Out);

private:
    // The signals are real, so a spectrum is kept only up to half the
    // transform size: Bins values of 2 x FixtureBlock.
    static constexpr unsigned Bins = FixtureBlock + 1;
    unsigned FParts = 0;
    unsigned FSlots = 0;                    // past input blocks kept
    std::vector<std::complex<double>> FH;   // spectra of the partitions, scaled for the inverse
    std::vector<std::complex<double>> FFdl; // spectra of past input blocks, FSlots x Bins
    unsigned FHead = 0;
    std::vector<double> FPrev = std::vector<double>(FixtureBlock, 0.0);
    // Transforms of 2 x FixtureBlock real values through a complex FFT of
    // half that size (even frames as real parts, odd ones as imaginary).
    void RealForward(const double* In, std::complex<double>* Out); // Bins values
    void RealInverse(const std::complex<double>* In, double* Out); // unscaled
    std::vector<std::complex<double>> FWork = std::vector<std::complex<double>>(FixtureBlock);
    std::vector<std::complex<double>> FAcc = std::vector<std::complex<double>>(Bins);
    std::vector<double> FReal = std::vector<double>(2 * FixtureBlock);
    std::vector<std::complex<double>> FTwiddle; // exp(-2 pi i k / (2 x FixtureBlock)), k < Bins
    TFftPlan FPlan{FixtureBlock};
    std::vector<const double*> FSlotOrder; // input spectra, newest first
};

} // namespace vornik::platform::sim

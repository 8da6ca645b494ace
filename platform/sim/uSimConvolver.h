// Streaming convolution of one channel of the simulated card with a long FIR
// (the fixture's filter): uniformly partitioned overlap-save in blocks of
// FixtureBlock frames, the transforms from FFTW. Not thread-safe; the card
// guards it with its lock.
#pragma once

#include "uSimFft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace vornik::platform::sim {

// Frames per block of the convolution; also the delay it adds.
inline constexpr unsigned FixtureBlock = 128;

class TBlockConvolver
{
public:
    // Keeps the history of past input, so that a new filter takes over
    // smoothly. Leading and trailing taps of 0 cost nothing.
    void SetTaps(const std::vector<double>& Taps);
    void Clear();
    // In and Out: FixtureBlock frames each. Out is the filter's output for
    // the frames of In (so a caller that hands it on with the next block
    // sees it one block late).
    void Process(const double* In, double* Out);

private:
    static constexpr unsigned Bins = FixtureBlock + 1; // of a real transform of 2 blocks
    using TSpectrum = std::vector<std::complex<double>>;
    // The spectrum of the delayed input's block ending Age blocks before
    // the newest, with the block before it.
    void InputSpectrum(unsigned Age, TSpectrum& Out);

    TRealFft FFft{2 * FixtureBlock};
    // The filter is applied from its first tap that is not 0 (FShift) on, to
    // the input delayed by FShift frames, in FParts partitions of
    // FixtureBlock taps whose spectra (scaled for the inverse) are FH.
    unsigned FShift = 0;
    unsigned FParts = 1;
    std::vector<TSpectrum> FH = std::vector<TSpectrum>(1, TSpectrum(Bins));
    // Spectra of the delayed input's last FParts blocks (each with the block
    // before it); FHead is the newest.
    std::vector<TSpectrum> FInput = std::vector<TSpectrum>(1, TSpectrum(Bins));
    unsigned FHead = 0;
    TSpectrum FSum = TSpectrum(Bins);
    // The input as it came, a ring of a power of two frames, at least the
    // longest filter set and two blocks; frames older than it holds, or
    // before FValidFrom, count as silence.
    std::vector<double> FRaw = std::vector<double>(4 * FixtureBlock, 0.0);
    std::uint64_t FFrames = 0; // input frames so far
    // History counts as long as the longest filter set so far: in blocks,
    // and the first input frame that counts.
    unsigned FKept = 0;
    std::uint64_t FValidFrom = 0;
};

} // namespace vornik::platform::sim

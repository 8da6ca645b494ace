#include "uSimConvolver.h"

#include "uSimDelayLine.h"

#include <algorithm>

namespace vornik::platform::sim {

void TBlockConvolver::InputSpectrum(unsigned Age, TSpectrum& Out)
{
    const unsigned B = FixtureBlock;
    const std::size_t mask = FRaw.size() - 1;
    // Frames [end - 2 B, end) of the delayed input are those of the input
    // FShift frames earlier.
    const std::uint64_t end = FFrames - std::uint64_t(Age) * B;
    const std::uint64_t oldest =
        std::max(FValidFrom, FFrames > FRaw.size() ? FFrames - FRaw.size() : 0);
    double* x = FFft.Values();
    for (unsigned i = 0; i < 2 * B; ++i) {
        const std::uint64_t back = std::uint64_t(2 * B - i) + FShift;
        const bool kept = end >= back && end - back >= oldest;
        x[i] = kept ? FRaw[(end - back) & mask] : 0.0;
    }
    FFft.Forward();
    std::copy_n(FFft.Bins(), Bins, Out.begin());
}

void TBlockConvolver::SetTaps(const std::vector<double>& Taps)
{
    const unsigned B = FixtureBlock;
    std::size_t first = 0, used = Taps.size();
    while (first < used && Taps[first] == 0)
        ++first;
    while (used > first && Taps[used - 1] == 0)
        --used;
    if (first == used) // all taps 0: one partition of zeros
        first = used = 0;
    // The input kept: the whole filter and two blocks.
    std::size_t keep = FRaw.size();
    while (keep < Taps.size() + 2 * B)
        keep *= 2;
    if (keep > FRaw.size())
        GrowRing(FRaw, keep, FFrames);
    // A longer filter than before finds the input before the blocks kept
    // silent, as a filter that had kept no more would.
    const unsigned total = unsigned((Taps.size() + B - 1) / B), keptBefore = FKept;
    if (total > FKept) {
        const std::uint64_t from = std::uint64_t(keptBefore + 1) * B;
        FValidFrom = std::max(FValidFrom, FFrames > from ? FFrames - from : 0);
        FKept = total;
    }
    FShift = unsigned(first);
    FParts = std::max(1u, unsigned((used - first + B - 1) / B));
    // The inverse transform's 1 / (2 B) is taken into the partitions.
    const double scale = 1.0 / (2 * B);
    FH.assign(FParts, TSpectrum(Bins));
    for (unsigned p = 0; p < FParts; ++p) {
        double* x = FFft.Values();
        std::fill_n(x, 2 * B, 0.0);
        const std::size_t from = first + std::size_t(p) * B;
        for (unsigned i = 0; i < B && from + i < used; ++i)
            x[i] = Taps[from + i] * scale;
        FFft.Forward();
        std::copy_n(FFft.Bins(), Bins, FH[p].begin());
    }
    // The delayed input's spectra anew from the input kept.
    FInput.assign(FParts, TSpectrum(Bins));
    FHead = 0;
    for (unsigned i = 0; i < FParts && i < keptBefore && FFrames > 0; ++i)
        InputSpectrum(i, FInput[(FParts - i) % FParts]);
}

void TBlockConvolver::Clear()
{
    for (TSpectrum& s : FInput)
        std::fill(s.begin(), s.end(), std::complex<double>());
    std::fill(FRaw.begin(), FRaw.end(), 0.0);
    FFrames = 0;
    FValidFrom = 0;
    FHead = 0;
}

void TBlockConvolver::Process(const double* In, double* Out)
{
    const unsigned B = FixtureBlock;
    const std::size_t mask = FRaw.size() - 1;
    for (unsigned i = 0; i < B; ++i)
        FRaw[(FFrames + i) & mask] = In[i];
    FFrames += B;
    FHead = (FHead + 1) % FParts;
    InputSpectrum(0, FInput[FHead]);
    // Partition p takes the delayed input's block p old. The products are
    // written out: std::complex's own checks for infinities cost a call each.
    std::fill(FSum.begin(), FSum.end(), std::complex<double>());
    for (unsigned p = 0; p < FParts; ++p) {
        const std::complex<double>* h = FH[p].data();
        const std::complex<double>* x = FInput[(FHead + FParts - p) % FParts].data();
        for (unsigned k = 0; k < Bins; ++k) {
            const double re = h[k].real() * x[k].real() - h[k].imag() * x[k].imag();
            const double im = h[k].real() * x[k].imag() + h[k].imag() * x[k].real();
            FSum[k] += std::complex<double>(re, im);
        }
    }
    std::copy(FSum.begin(), FSum.end(), FFft.Bins());
    FFft.Inverse();
    // The second block of the two is the output (the first wraps around).
    std::copy_n(FFft.Values() + B, B, Out);
}

} // namespace vornik::platform::sim

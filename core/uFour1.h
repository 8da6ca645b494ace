// In-place radix-2 fast Fourier transform on long double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// 2*pi rounded to long double.
inline constexpr long double TwoPi = 6.283185307179586476925286766559L;

// Replaces the NN complex points at Data (interleaved: Re 0, Im 0, Re 1, ...;
// 2*NN floats, provided by the caller) by
//   X_k = sum_n x_n * exp(ISign * 2*pi*i * n*k / NN),  k = 0 .. NN-1,
// without normalisation. NN is 0 or a power of two (1, 2, 4, ...); NN 0 and 1
// leave the buffer unchanged, and any other NN throws std::out_of_range before
// the buffer is touched. ISign is +1 or -1 (0 is refused: the buffer is left
// unchanged). Bit-reversal permutation, then butterfly stages whose
// twiddle factors come from a trigonometric recurrence (two sine calls per stage). No allocation,
// no state; safe to call from any thread on distinct buffers.
void Four1(long double* Data, std::int32_t NN, std::int32_t ISign);

// A few bins of Four1(Data, NN, +1), computed bit for bit as Four1 computes
// them: the same permutation, and of the butterfly stages only the
// butterflies whose results lead to one of the bins, each with the same
// twiddle factor (taken from the same recurrence) and the same operations in
// the same order. Worth it when the bins are few: the ten bins 1, 2, 4, ...
// 512 of 1024 to 4096 points take 33 to 40 % of the butterflies.
//
// The plan is made once by the constructor (it allocates); Transform
// allocates nothing and keeps no state, so one object may serve several
// threads.
class TFour1Bins
{
public:
    // NN: a power of two of at least 2. Bins: point numbers below NN.
    // Throws std::invalid_argument otherwise.
    TFour1Bins(std::int32_t NN, const std::vector<std::int32_t>& Bins);

    // Transforms the 2*NN floats at Data in place as far as the bins need:
    // afterwards point b (Data[2b], Data[2b+1]) of every bin b holds exactly
    // what Four1 leaves there; the other points hold intermediate values.
    void Transform(long double* Data) const;

    // The same bins, worked out in Work (2*NN floats, not overlapping Data):
    // the permutation is folded into the first stage, which reads Data where
    // the permutation would have put each point. Afterwards the bins of Data
    // hold what Four1 leaves there and its other points are unchanged; Work
    // holds intermediate values.
    void Transform(long double* Data, long double* Work) const;

    std::int32_t Points() const { return FNN; }
    const std::vector<std::int32_t>& Bins() const { return FBins; }
    // Butterflies evaluated per transform (Four1: NN/2 per stage).
    std::size_t ButterflyCount() const;

private:
    // The butterflies of a stage that share one twiddle factor. Their lower
    // points' float indices are FLower[Begin, End): [Begin, BothEnd) store
    // both results, [BothEnd, LoEnd) the lower one, the rest the upper one.
    struct TGroup
    {
        long double Wr = 1, Wi = 0;
        std::uint32_t Begin = 0, BothEnd = 0, LoEnd = 0, End = 0;
    };
    struct TStage
    {
        std::int64_t MMax = 0; // span of a butterfly in floats
        bool Full = false;     // every butterfly, both results: Four1's own loop
        std::vector<TGroup> Groups;
    };

    void Stages(long double* Data, std::size_t First) const;

    std::int32_t FNN;
    std::vector<std::int32_t> FBins;
    std::vector<TStage> FStages; // first stage first
    std::vector<std::uint32_t> FLower;
    // Point number that the permutation moves to point 2q, for q < NN/2 (the
    // one it moves to 2q + 1 is NN/2 further on).
    std::vector<std::uint32_t> FEvenSource;
};

// The converter noise of the simulated card: Gaussian values of mean 0 and
// standard deviation 1, the same sequence for the same seed. Not
// thread-safe; the card guards it with its lock.
#pragma once

#include <cstdint>

namespace vornik::platform::sim {

// Two xoshiro256++ streams side by side give four values per step: each
// 64-bit draw gives two, one from each half. The high 12 bits of a half
// choose one of 4096 intervals of equal probability between the quantiles
// of the normal distribution, the low 20 bits a point inside it (uniform,
// close to the density across so narrow an interval); in the two outermost
// intervals the value is drawn from the exact tail (with a third stream).
class TGaussNoise
{
public:
    explicit TGaussNoise(std::uint64_t Seed = 1);
    void Reseed(std::uint64_t Seed);
    double operator()()
    {
        if (FPos == 4) {
            Step();
            FPos = 0;
        }
        return FBuf[FPos++];
    }
    // Count values, the same as Count calls.
    void Fill(double* Out, unsigned Count);

    // Intervals of the quantile table.
    static constexpr unsigned Intervals = 4096;
    // The quantile of the standard normal distribution at i / Intervals,
    // 0 < i < Intervals, as the table holds it.
    static double QuantileAt(unsigned i);
    // The value of 32 random bits (a tail takes values of the tails' stream).
    double ValueOf(std::uint32_t Half);

private:
    // The next four values of the two streams into FBuf.
    void Step();
    // A value beyond the outermost quantile, below it for Lower.
    double Tail(bool Lower);
    std::uint64_t FS[4] = {};    // the tails' stream
    std::uint64_t FV[2][4] = {}; // the two streams' states
    double FBuf[4] = {};         // values of the last step not yet given
    unsigned FPos = 4;
    const double* FQ; // the quantiles at i / Intervals (shared table)
};

} // namespace vornik::platform::sim

// Whole-frame delays of the simulated card's signal chain, in rings of a
// power of two frames indexed by the absolute frame number. Not
// thread-safe; the card guards them with its lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornik::platform::sim {

// Grows Ring, a ring of a power of two frames into which Written frames
// have gone so far, to Size frames (a larger power of two): the frames it
// holds stay at their places, the ones before them are silence.
inline void GrowRing(std::vector<double>& Ring, std::size_t Size, std::uint64_t Written)
{
    std::vector<double> grown(Size, 0.0);
    const std::size_t kept = std::size_t(std::min<std::uint64_t>(Written, Ring.size()));
    for (std::size_t i = 1; i <= kept; ++i)
        grown[(Written - i) & (Size - 1)] = Ring[(Written - i) & (Ring.size() - 1)];
    Ring = std::move(grown);
}

// A signal delayed by a whole number of frames, which may change between
// runs: a frame comes out Delay frames after it went in (silence before
// the first ones).
class TDelayLine
{
public:
    // The longest delay a line takes.
    static constexpr std::size_t MaxDelay = (std::size_t(1) << 17) - 2;

    // Count frames, from absolute frame First on, in place; Delay at most
    // MaxDelay.
    void Process(std::uint64_t First, std::size_t Delay, double* X, unsigned Count)
    {
        Delay = std::min(Delay, MaxDelay);
        std::size_t size = FRing.size();
        while (size < Delay + 1)
            size *= 2;
        if (size > FRing.size())
            GrowRing(FRing, size, First); // the frames kept so far go on
        const std::size_t mask = FRing.size() - 1;
        for (unsigned i = 0; i < Count; ++i) {
            const std::uint64_t a = First + i;
            FRing[a & mask] = X[i];
            X[i] = a >= Delay ? FRing[(a - Delay) & mask] : 0.0;
        }
    }

    // Silence from now on until new frames have passed.
    void Clear() { std::fill(FRing.begin(), FRing.end(), 0.0); }

private:
    std::vector<double> FRing = std::vector<double>(256, 0.0);
};

} // namespace vornik::platform::sim

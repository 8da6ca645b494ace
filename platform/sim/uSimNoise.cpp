#include "uSimNoise.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vornik::platform::sim {

namespace {

std::uint64_t Rotl(std::uint64_t X, int K)
{
    return (X << K) | (X >> (64 - K));
}

// One step of xoshiro256++: the next draw of the stream S.
std::uint64_t NextDraw(std::uint64_t (&S)[4])
{
    const std::uint64_t r = Rotl(S[0] + S[3], 23) + S[0];
    const std::uint64_t t = S[1] << 17;
    S[2] ^= S[0];
    S[3] ^= S[1];
    S[1] ^= S[2];
    S[0] ^= S[3];
    S[2] ^= t;
    S[3] = Rotl(S[3], 45);
    return r;
}

// The probability of a standard normal value above X.
double NormalTail(double X)
{
    return 0.5 * std::erfc(X / std::numbers::sqrt2);
}

// Q[i] = the quantile at i / Intervals, 0 < i < Intervals, by Newton's
// method from the one before (on the upper tail's probability, which keeps
// its precision out there); symmetric about the median, which is 0.
struct TQuantiles
{
    static constexpr unsigned N = TGaussNoise::Intervals;
    double Q[N + 1] = {};
    TQuantiles()
    {
        const double density = 1 / std::sqrt(2 * std::numbers::pi);
        double x = 0;
        for (unsigned i = N / 2 + 1; i < N; ++i) {
            const double above = double(N - i) / N;
            for (int it = 0; it < 50; ++it) {
                const double step = (above - NormalTail(x)) / (density * std::exp(-0.5 * x * x));
                x -= step;
                if (std::abs(step) < 1e-15 * std::max(1.0, std::abs(x)))
                    break;
            }
            Q[i] = x;
            Q[N - i] = -x;
        }
        // The outermost intervals are drawn from the tails; their entries
        // are never read.
        Q[0] = Q[1];
        Q[N] = Q[N - 1];
    }
};

const TQuantiles& Quantiles()
{
    static const TQuantiles q;
    return q;
}

} // namespace

TGaussNoise::TGaussNoise(std::uint64_t Seed) : FQ(Quantiles().Q)
{
    Reseed(Seed);
}

void TGaussNoise::Reseed(std::uint64_t Seed)
{
    // splitmix64 spreads the seed over the states (never all zero).
    const auto next = [&Seed] {
        Seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = Seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    for (auto& s : FS)
        s = next();
    for (auto& stream : FV)
        for (auto& word : stream)
            word = next();
    FPos = 4;
}

double TGaussNoise::QuantileAt(unsigned i)
{
    return Quantiles().Q[i];
}

void TGaussNoise::Fill(double* Out, unsigned Count)
{
    for (unsigned k = 0; k < Count; ++k)
        Out[k] = (*this)();
}

void TGaussNoise::Step()
{
    // Stream 0's low and high half, then stream 1's.
    for (int s = 0; s < 2; ++s) {
        const std::uint64_t r = NextDraw(FV[s]);
        FBuf[2 * s] = ValueOf(std::uint32_t(r));
        FBuf[2 * s + 1] = ValueOf(std::uint32_t(r >> 32));
    }
}

double TGaussNoise::ValueOf(std::uint32_t Half)
{
    const unsigned i = Half >> 20;
    const double f = double(Half & 0xFFFFF) * 0x1.0p-20 + 0x1.0p-21; // in (0, 1)
    if (i - 1 < Intervals - 2)
        return FQ[i] + f * (FQ[i + 1] - FQ[i]);
    return Tail(i == 0);
}

double TGaussNoise::Tail(bool Lower)
{
    // Marsaglia's method for the tail beyond a: a + x with x exponential of
    // rate a, kept with probability exp(-x^2 / 2).
    const double a = FQ[Intervals - 1];
    // In (0, 1], for the logarithms.
    const auto open01 = [this] { return (double(NextDraw(FS) >> 11) + 1) * 0x1.0p-53; };
    double x, y;
    do {
        x = -std::log(open01()) / a;
        y = -std::log(open01());
    } while (2 * y < x * x);
    return Lower ? -(a + x) : a + x;
}

} // namespace vornik::platform::sim

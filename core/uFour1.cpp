#include "uFour1.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Bit-reversal permutation of the NN = n/2 points at e.
void BitReverse(long double* e, std::int64_t n)
{
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < n; i += 2) {
        if (j > i) {
            // Swap the two points as raw bytes: moving 80-bit values through
            // the floating-point unit costs several times more, and a swap
            // needs no arithmetic.
            unsigned char t[2 * sizeof(long double)];
            std::memcpy(t, e + j, sizeof t);
            std::memcpy(e + j, e + i, sizeof t);
            std::memcpy(e + i, t, sizeof t);
        }
        std::int64_t m = n / 2;
        while (m >= 2 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
}

// The recurrence's step for a stage whose butterflies span mmax floats.
struct TStageStep
{
    long double wpr, wpi;
};

TStageStep StageStep(std::int64_t mmax, std::int32_t ISign)
{
    const long double theta = TwoPi / static_cast<long double>(ISign * std::int32_t(mmax));
    const long double s = std::sin(theta / 2);
    return {-2 * s * s, std::sin(theta)};
}

// Advances the twiddle factor (wr, wi) by one step of the recurrence.
inline void NextTwiddle(long double& wr, long double& wi, const TStageStep& Step)
{
    const long double wtemp = wr;
    wr = wr * Step.wpr - wi * Step.wpi + wr;
    wi = wi * Step.wpr + wtemp * Step.wpi + wi;
}

// One butterfly on the points at floats i and k = i + mmax: t = w * x_k,
// x_k := x_i - t, x_i := x_i + t. Each value is loaded once: loads and
// stores of 80-bit values dominate the time. Lo and Hi choose which of the
// two results are stored; the arithmetic of a stored result is always the
// same.
template <bool Lo, bool Hi>
inline void Butterfly(long double* e, std::int64_t i, std::int64_t k, long double wr,
                      long double wi)
{
    const long double xr = e[k], xi = e[k + 1];
    const long double ar = e[i], ai = e[i + 1];
    const long double tr = wr * xr - wi * xi;
    const long double ti = wr * xi + wi * xr;
    if (Hi) {
        e[k] = ar - tr;
        e[k + 1] = ai - ti;
    }
    if (Lo) {
        e[i] = ar + tr;
        e[i + 1] = ai + ti;
    }
}

// Every butterfly of the stage whose butterflies span mmax floats.
void FullStage(long double* e, std::int64_t n, std::int64_t mmax, std::int32_t ISign)
{
    const std::int64_t istep = 2 * mmax;
    const TStageStep step = StageStep(mmax, ISign);
    long double wr = 1;
    long double wi = 0;
    for (std::int64_t m = 0; m < mmax; m += 2) {
        for (std::int64_t i = m; i < n; i += istep)
            Butterfly<true, true>(e, i, i + mmax, wr, wi);
        NextTwiddle(wr, wi, step);
    }
}

} // namespace

void Four1(long double* Data, std::int32_t NN, std::int32_t ISign)
{
    // Any other NN would make the bit-reversal index run past the 2*NN floats.
    if (NN < 0 || (NN & (NN - 1)) != 0)
        throw std::out_of_range("Four1: the number of points (" + std::to_string(NN) +
                                ") must be 0 or a power of two");
    // No point, or one: the transform is the input itself.
    if (NN < 2 || ISign == 0)
        return;
    // The points are numbered from 0 here: Data[2p] is Re and Data[2p+1] Im of
    // point p (one-based e[2p+1], e[2p+2]).
    const std::int64_t n = 2 * std::int64_t(NN);
    BitReverse(Data, n);
    for (std::int64_t mmax = 2; n > mmax; mmax *= 2)
        FullStage(Data, n, mmax, ISign);
}

// ---------------------------------------------------------------------------

TFour1Bins::TFour1Bins(std::int32_t ANN, const std::vector<std::int32_t>& ABins)
    : FNN(ANN), FBins(ABins)
{
    if (ANN < 2 || (ANN & (ANN - 1)) != 0)
        throw std::invalid_argument("TFour1Bins: the number of points must be a power of two");
    for (const std::int32_t b : ABins)
        if (b < 0 || b >= ANN)
            throw std::invalid_argument("TFour1Bins: a bin lies outside the transform");

    // Walk the stages from the last one back to the first: a stage needs the
    // butterflies that make the points its successor reads, and then reads
    // both inputs of each of them.
    const std::int64_t NN = ANN;
    std::vector<char> needOut(std::size_t(NN), 0); // outputs of the current stage read later
    for (const std::int32_t b : ABins)
        needOut[std::size_t(b)] = 1;
    struct TPlanned
    {
        TStage Stage;
        std::vector<std::uint32_t> Lower;
    };
    std::vector<TPlanned> backwards;
    for (std::int64_t h = NN / 2; h >= 1; h /= 2) {
        TPlanned planned;
        TStage& stage = planned.Stage;
        stage.MMax = 2 * h;
        std::size_t stored = 0;
        for (const char c : needOut)
            stored += c != 0;
        stage.Full = stored == std::size_t(NN);
        std::vector<char> needIn(std::size_t(NN), 0);
        if (stage.Full) {
            needIn.assign(std::size_t(NN), 1);
        } else {
            // Per twiddle factor m (the recurrence's m-th value, as Four1
            // takes it): its butterflies storing both results, the lower one,
            // the upper one.
            std::vector<std::vector<std::uint32_t>> lists[3];
            for (auto& l : lists)
                l.resize(std::size_t(h));
            for (std::int64_t lo = 0; lo < NN; ++lo) {
                if (lo & h)
                    continue;
                const std::int64_t hi = lo | h;
                const bool wantLo = needOut[std::size_t(lo)] != 0;
                const bool wantHi = needOut[std::size_t(hi)] != 0;
                if (!wantLo && !wantHi)
                    continue;
                needIn[std::size_t(lo)] = needIn[std::size_t(hi)] = 1;
                const std::size_t m = std::size_t(lo & (h - 1));
                lists[wantLo && wantHi ? 0 : wantLo ? 1 : 2][m].push_back(std::uint32_t(2 * lo));
            }
            const TStageStep step = StageStep(2 * h, 1);
            long double wr = 1, wi = 0;
            for (std::size_t m = 0; m < std::size_t(h); ++m) {
                TGroup g;
                g.Wr = wr;
                g.Wi = wi;
                g.Begin = std::uint32_t(planned.Lower.size());
                for (int t = 0; t < 3; ++t) {
                    planned.Lower.insert(planned.Lower.end(), lists[t][m].begin(),
                                         lists[t][m].end());
                    const std::uint32_t end = std::uint32_t(planned.Lower.size());
                    (t == 0 ? g.BothEnd : t == 1 ? g.LoEnd : g.End) = end;
                }
                if (g.End != g.Begin)
                    stage.Groups.push_back(g);
                NextTwiddle(wr, wi, step);
            }
        }
        backwards.push_back(std::move(planned));
        needOut.swap(needIn);
    }
    for (auto it = backwards.rbegin(); it != backwards.rend(); ++it) {
        const std::uint32_t offset = std::uint32_t(FLower.size());
        for (TGroup& g : it->Stage.Groups) {
            g.Begin += offset;
            g.BothEnd += offset;
            g.LoEnd += offset;
            g.End += offset;
        }
        FLower.insert(FLower.end(), it->Lower.begin(), it->Lower.end());
        FStages.push_back(std::move(it->Stage));
    }

    // Where the permutation takes each even point from: j runs through the
    // bit-reversed numbers as BitReverse counts them.
    FEvenSource.resize(std::size_t(NN / 2));
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < NN; ++i) {
        if ((i & 1) == 0)
            FEvenSource[std::size_t(i / 2)] = std::uint32_t(j);
        std::int64_t m = NN / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }
}

void TFour1Bins::Stages(long double* Data, std::size_t First) const
{
    const std::int64_t n = 2 * std::int64_t(FNN);
    const std::uint32_t* const lower = FLower.data();
    for (std::size_t si = First; si < FStages.size(); ++si) {
        const TStage& s = FStages[si];
        if (s.Full) {
            FullStage(Data, n, s.MMax, 1);
            continue;
        }
        const std::int64_t mmax = s.MMax;
        for (const TGroup& g : s.Groups) {
            // The butterflies of a group are independent of each other, as
            // are all of a stage: their order does not change a result.
            const long double wr = g.Wr, wi = g.Wi;
            std::uint32_t j = g.Begin;
            for (; j < g.BothEnd; ++j)
                Butterfly<true, true>(Data, lower[j], lower[j] + mmax, wr, wi);
            for (; j < g.LoEnd; ++j)
                Butterfly<true, false>(Data, lower[j], lower[j] + mmax, wr, wi);
            for (; j < g.End; ++j)
                Butterfly<false, true>(Data, lower[j], lower[j] + mmax, wr, wi);
        }
    }
}

void TFour1Bins::Transform(long double* Data) const
{
    BitReverse(Data, 2 * std::int64_t(FNN));
    Stages(Data, 0);
}

void TFour1Bins::Transform(long double* Data, long double* Work) const
{
    const std::size_t half = std::size_t(FNN / 2);
    constexpr std::size_t point = 2 * sizeof(long double);
    std::size_t first = 0;
    if (FStages.front().Full && FStages.front().MMax == 2) {
        // The first stage's butterflies pair points 2q and 2q + 1 with the
        // recurrence's first factor, 1 + 0i, straight from where the
        // permutation takes them.
        const long double wr = 1, wi = 0;
        for (std::size_t q = 0; q < half; ++q) {
            const long double* const a = Data + 2 * std::size_t(FEvenSource[q]);
            const long double* const x = a + 2 * half;
            const long double xr = x[0], xi = x[1];
            const long double ar = a[0], ai = a[1];
            const long double tr = wr * xr - wi * xi;
            const long double ti = wr * xi + wi * xr;
            long double* const e = Work + 4 * q;
            e[2] = ar - tr;
            e[3] = ai - ti;
            e[0] = ar + tr;
            e[1] = ai + ti;
        }
        first = 1;
    } else {
        for (std::size_t q = 0; q < half; ++q) {
            const std::size_t src = FEvenSource[q];
            std::memcpy(Work + 4 * q, Data + 2 * src, point);
            std::memcpy(Work + 4 * q + 2, Data + 2 * (src + half), point);
        }
    }
    Stages(Work, first);
    for (const std::int32_t b : FBins)
        std::memcpy(Data + 2 * std::size_t(b), Work + 2 * std::size_t(b), point);
}

std::size_t TFour1Bins::ButterflyCount() const
{
    std::size_t c = 0;
    for (const TStage& s : FStages) {
        if (s.Full) {
            c += std::size_t(FNN / 2);
            continue;
        }
        for (const TGroup& g : s.Groups)
            c += g.End - g.Begin;
    }
    return c;
}

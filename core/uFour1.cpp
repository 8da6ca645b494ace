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
    if (NN < 2 || (NN & (NN - 1)) != 0)
        throw std::out_of_range("Four1: the number of points (" + std::to_string(NN) +
                                ") must be a power of two of at least 2");
    if (ISign == 0)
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
    std::vector<TStage> backwards;
    for (std::int64_t h = NN / 2; h >= 1; h /= 2) {
        TStage stage;
        stage.MMax = 2 * h;
        std::size_t stored = 0;
        for (const char c : needOut)
            stored += c != 0;
        stage.Full = stored == std::size_t(NN);
        std::vector<char> needIn(std::size_t(NN), 0);
        if (stage.Full) {
            needIn.assign(std::size_t(NN), 1);
        } else {
            // The stage's twiddle factors, by the recurrence Four1 uses.
            const TStageStep step = StageStep(2 * h, 1);
            std::vector<long double> wr(static_cast<std::size_t>(h)),
                wi(static_cast<std::size_t>(h));
            long double r = 1, im = 0;
            for (std::int64_t m = 0; m < h; ++m) {
                wr[std::size_t(m)] = r;
                wi[std::size_t(m)] = im;
                NextTwiddle(r, im, step);
            }
            std::vector<std::int32_t> twiddleIndex(std::size_t(h), -1);
            std::vector<TButterfly> lists[3]; // both results, lower only, upper only
            for (std::int64_t lo = 0; lo < NN; ++lo) {
                if (lo & h)
                    continue;
                const std::int64_t hi = lo | h;
                const bool wantLo = needOut[std::size_t(lo)] != 0;
                const bool wantHi = needOut[std::size_t(hi)] != 0;
                if (!wantLo && !wantHi)
                    continue;
                needIn[std::size_t(lo)] = needIn[std::size_t(hi)] = 1;
                const std::int64_t m = lo & (h - 1);
                std::int32_t& w = twiddleIndex[std::size_t(m)];
                if (w < 0) {
                    w = std::int32_t(FTwiddles.size() / 2);
                    FTwiddles.push_back(wr[std::size_t(m)]);
                    FTwiddles.push_back(wi[std::size_t(m)]);
                }
                lists[wantLo && wantHi ? 0
                      : wantLo         ? 1
                                       : 2]
                    .push_back({std::uint32_t(2 * lo), std::uint32_t(w)});
            }
            stage.BothEnd = lists[0].size();
            stage.LoEnd = stage.BothEnd + lists[1].size();
            for (const auto& l : lists)
                stage.Butterflies.insert(stage.Butterflies.end(), l.begin(), l.end());
        }
        backwards.push_back(std::move(stage));
        needOut.swap(needIn);
    }
    FStages.assign(backwards.rbegin(), backwards.rend());
}

void TFour1Bins::Transform(long double* Data) const
{
    const std::int64_t n = 2 * std::int64_t(FNN);
    BitReverse(Data, n);
    for (const TStage& s : FStages) {
        if (s.Full) {
            FullStage(Data, n, s.MMax, 1);
            continue;
        }
        const long double* const w = FTwiddles.data();
        const std::size_t count = s.Butterflies.size();
        const TButterfly* const b = s.Butterflies.data();
        std::size_t j = 0;
        for (; j < s.BothEnd; ++j)
            Butterfly<true, true>(Data, b[j].Lo, b[j].Lo + s.MMax, w[2 * b[j].Twiddle],
                                  w[2 * b[j].Twiddle + 1]);
        for (; j < s.LoEnd; ++j)
            Butterfly<true, false>(Data, b[j].Lo, b[j].Lo + s.MMax, w[2 * b[j].Twiddle],
                                   w[2 * b[j].Twiddle + 1]);
        for (; j < count; ++j)
            Butterfly<false, true>(Data, b[j].Lo, b[j].Lo + s.MMax, w[2 * b[j].Twiddle],
                                   w[2 * b[j].Twiddle + 1]);
    }
}

std::size_t TFour1Bins::ButterflyCount() const
{
    std::size_t c = 0;
    for (const TStage& s : FStages)
        c += s.Full ? std::size_t(FNN / 2) : s.Butterflies.size();
    return c;
}

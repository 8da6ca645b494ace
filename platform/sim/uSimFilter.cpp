#include "uSimFilter.h"

#include "uSimFrontEnd.h"
#include "uSimPair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vornik::platform::sim {

namespace {

// A pair (uSimPair.h) holds a complex value (re, im), or a twiddle's half
// of a product.

// (b, a) of (a, b).
inline TPair Swap(TPair x)
{
    return __builtin_shufflevector(x, x, 1, 0);
}

// x times w, w given as (re w, re w) and (-im w, im w).
inline TPair Mul(TPair x, TPair wr, TPair wi)
{
    return x * wr + Swap(x) * wi;
}

// x times the twiddle at w (re w, re w, -im w, im w).
inline TPair MulBy(TPair x, const double* w)
{
    return Mul(x, Load(w), Load(w + 2));
}

// The twiddle w stored for MulBy.
inline void PutTwiddle(std::vector<double>& To, std::complex<double> w)
{
    To.insert(To.end(), {w.real(), w.real(), -w.imag(), w.imag()});
}

} // namespace

TFftPlan::TFftPlan(size_t N) : FN(N)
{
    for (size_t i = 1, j = 0; i < N; ++i) {
        size_t bit = N >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            FSwaps.emplace_back(unsigned(i), unsigned(j));
    }
    size_t stages = 0;
    while ((size_t(1) << stages) < N)
        ++stages;
    FOddStages = stages % 2 == 1;
    for (int dir = 0; dir < 2; ++dir) {
        const double sign = dir == 0 ? -1.0 : 1.0;
        // From the table of the whole size, as exact as a stride through it.
        const auto w = [&](size_t k, size_t len) {
            return std::polar(1.0, sign * 2 * std::numbers::pi * double(k * (N / len)) / double(N));
        };
        for (size_t len = FOddStages ? 4 : 2; 2 * len <= N; len *= 4)
            for (size_t k = 0; k < len / 2; ++k) {
                PutTwiddle(FTw[dir], w(k, len));
                PutTwiddle(FTw[dir], w(k, 2 * len));
                PutTwiddle(FTw[dir], w(k + len / 2, 2 * len));
            }
    }
}

void TFftPlan::Run(std::complex<double>* Data, bool Inverse) const
{
    const size_t n = FN;
    for (const auto& [i, j] : FSwaps)
        std::swap(Data[i], Data[j]);
    char* a = reinterpret_cast<char*>(Data);
    constexpr size_t C = sizeof(std::complex<double>);
    size_t len = 2;
    if (FOddStages) {
        // The stage of length 2 on its own (its twiddle is 1).
        for (size_t i = 0; i + 1 < n; i += 2) {
            const TPair u = Load(a + i * C), v = Load(a + (i + 1) * C);
            Store(a + i * C, u + v);
            Store(a + (i + 1) * C, u - v);
        }
        len = 4;
    }
    // Two stages at a time (lengths len and 2 len), each butterfly as in a
    // stage of its own: the four values stay in registers between them. The
    // second stage's twiddle for k + len / 2 is the one for k times -i
    // (forward) or i (inverse).
    const double* w = FTw[Inverse ? 1 : 0].data();
    // Times -i: (re, im) -> (im, -re); times i: (-im, re).
    const TPair rot = Inverse ? TPair{-1.0, 1.0} : TPair{1.0, -1.0};
    if (len == 2 && 2 * len <= n) {
        // The first two stages: every twiddle is 1 or -+i.
        for (size_t i = 0; i < n; i += 4) {
            char* x0 = a + i * C;
            const TPair a0 = Load(x0), a1 = Load(x0 + C), a2 = Load(x0 + 2 * C),
                        a3 = Load(x0 + 3 * C);
            const TPair b0 = a0 + a1, b1 = a0 - a1, b2 = a2 + a3, b3 = a2 - a3;
            const TPair u3 = Swap(b3) * rot;
            Store(x0, b0 + b2);
            Store(x0 + 2 * C, b0 - b2);
            Store(x0 + C, b1 + u3);
            Store(x0 + 3 * C, b1 - u3);
        }
        w += 12;
        len = 8;
    }
    for (; 2 * len <= n; len *= 4) {
        const size_t q = len / 2;
        for (size_t i = 0; i < n; i += 2 * len) {
            char* p = a + i * C;
            for (size_t k = 0; k < q; ++k) {
                const double* t = w + 12 * k;
                char* x0 = p + k * C;
                char* x1 = x0 + q * C;
                char* x2 = x1 + q * C;
                char* x3 = x2 + q * C;
                const TPair a0 = Load(x0), a2 = Load(x2);
                const TPair t1 = MulBy(Load(x1), t), t3 = MulBy(Load(x3), t);
                const TPair b0 = a0 + t1, b1 = a0 - t1, b2 = a2 + t3, b3 = a2 - t3;
                const TPair u2 = MulBy(b2, t + 4), u3 = Swap(MulBy(b3, t + 4)) * rot;
                Store(x0, b0 + u2);
                Store(x2, b0 - u2);
                Store(x1, b1 + u3);
                Store(x3, b1 - u3);
            }
        }
        w += 12 * q;
    }
}

void Fft(std::vector<std::complex<double>>& a, bool Inverse)
{
    TFftPlan(a.size()).Run(a.data(), Inverse);
    if (Inverse)
        for (auto& x : a)
            x /= double(a.size());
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
    for (int lane = 0; lane < 2; ++lane)
        for (auto& w : FV)
            w[lane] = next();
    FPos = 4;
}

namespace {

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

#ifdef __SSE2__
namespace {

inline __m128i Rotl(__m128i X, int B)
{
    return _mm_or_si128(_mm_slli_epi64(X, B), _mm_srli_epi64(X, 64 - B));
}

// One step of two xoshiro256++ streams side by side: their next draws.
inline __m128i NextTwo(__m128i& S0, __m128i& S1, __m128i& S2, __m128i& S3)
{
    const __m128i r = _mm_add_epi64(Rotl(_mm_add_epi64(S0, S3), 23), S0);
    const __m128i t = _mm_slli_epi64(S1, 17);
    S2 = _mm_xor_si128(S2, S0);
    S3 = _mm_xor_si128(S3, S1);
    S1 = _mm_xor_si128(S1, S2);
    S0 = _mm_xor_si128(S0, S3);
    S2 = _mm_xor_si128(S2, t);
    S3 = Rotl(S3, 45);
    return r;
}

} // namespace
#endif

void TGaussNoise::Fill(double* Out, unsigned Count)
{
    unsigned k = 0;
    while (k < Count && FPos < 4)
        Out[k++] = FBuf[FPos++];
#ifdef __SSE2__
    // The streams' states in registers for the whole block.
    __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[1]));
    __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[2]));
    __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[3]));
    for (; k + 4 <= Count; k += 4)
        Values(NextTwo(s0, s1, s2, s3), Out + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[1]), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[2]), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[3]), s3);
#else
    for (; k + 4 <= Count; k += 4)
        Step(Out + k);
#endif
    while (k < Count)
        Out[k++] = (*this)();
}

void TGaussNoise::Step(double* Out)
{
#ifdef __SSE2__
    __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[1]));
    __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[2]));
    __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[3]));
    const __m128i r = NextTwo(s0, s1, s2, s3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[1]), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[2]), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[3]), s3);
    Values(r, Out);
#else
    std::uint32_t h[4]; // stream 0's low and high half, then stream 1's
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    for (int lane = 0; lane < 2; ++lane) {
        std::uint64_t& s0 = FV[0][lane];
        std::uint64_t& s1 = FV[1][lane];
        std::uint64_t& s2 = FV[2][lane];
        std::uint64_t& s3 = FV[3][lane];
        const std::uint64_t r = rotl(s0 + s3, 23) + s0;
        const std::uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotl(s3, 45);
        h[2 * lane] = std::uint32_t(r);
        h[2 * lane + 1] = std::uint32_t(r >> 32);
    }
    for (int j = 0; j < 4; ++j)
        Out[j] = FromHalf(h[j]);
#endif
}

#ifdef __SSE2__
void TGaussNoise::Values(__m128i R, double* Out)
{
    const __m128i idx = _mm_srli_epi32(R, 20);
    const __m128i edge = _mm_or_si128(_mm_cmpeq_epi32(idx, _mm_setzero_si128()),
                                      _mm_cmpeq_epi32(idx, _mm_set1_epi32(Intervals - 1)));
    if (_mm_movemask_epi8(edge) != 0) {
        // A tail among them: one at a time.
        std::uint32_t h[4]; // stream 0's low and high half, then stream 1's
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h), R);
        for (int j = 0; j < 4; ++j)
            Out[j] = FromHalf(h[j]);
        return;
    }
    // Inside the table, four values side by side as FromHalf makes them.
    alignas(16) std::int32_t i[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), idx);
    const __m128i frac = _mm_and_si128(R, _mm_set1_epi32(0xFFFFF));
    const __m128d scale = _mm_set1_pd(0x1.0p-20), half = _mm_set1_pd(0x1.0p-21);
    const __m128d f01 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(frac), scale), half);
    const __m128d f23 =
        _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(frac, 0xEE)), scale), half);
    const double* q = FQ;
    const __m128d a01 = _mm_loadh_pd(_mm_load_sd(q + i[0]), q + i[1]);
    const __m128d b01 = _mm_loadh_pd(_mm_load_sd(q + i[0] + 1), q + i[1] + 1);
    const __m128d a23 = _mm_loadh_pd(_mm_load_sd(q + i[2]), q + i[3]);
    const __m128d b23 = _mm_loadh_pd(_mm_load_sd(q + i[2] + 1), q + i[3] + 1);
    _mm_storeu_pd(Out, _mm_add_pd(a01, _mm_mul_pd(f01, _mm_sub_pd(b01, a01))));
    _mm_storeu_pd(Out + 2, _mm_add_pd(a23, _mm_mul_pd(f23, _mm_sub_pd(b23, a23))));
}
#endif

double TGaussNoise::Tail(bool Lower)
{
    // Marsaglia's method for the tail beyond a: a + x with x exponential of
    // rate a, kept with probability exp(-x^2 / 2).
    const double a = FQ[Intervals - 1];
    // In (0, 1], for the logarithms.
    const auto open01 = [this] { return (double(Next() >> 11) + 1) * 0x1.0p-53; };
    double x, y;
    do {
        x = -std::log(open01()) / a;
        y = -std::log(open01());
    } while (2 * y < x * x);
    return Lower ? -(a + x) : a + x;
}

namespace {

// Smooth step from 1 (x <= 0) to 0 (x >= 1): a Gaussian-smoothed edge at
// x = 0.5 (seven standard deviations each side), scaled to meet its limits
// exactly. Its kernel in time is a Gaussian a few tens of frames wide, so the
// design delay holds what comes before the impulse.
double SmoothFall(double x)
{
    if (x <= 0)
        return 1;
    if (x >= 1)
        return 0;
    constexpr double k = 14 / std::numbers::sqrt2;
    const double lo = 0.5 * std::erfc(0.5 * k), hi = 0.5 * std::erfc(-0.5 * k);
    return (0.5 * std::erfc((x - 0.5) * k) - lo) / (hi - lo);
}

std::complex<double> Exact(const TComponent& Zx, double R, const TSimInputFrontEnd& Load, double Hz)
{
    const std::complex<long double> h =
        LoadedResponse(Zx, R, Load, 2 * std::numbers::pi_v<long double> * Hz);
    return {double(h.real()), double(h.imag())};
}

} // namespace

TFixtureDesign DesignFixture(const TComponent& Zx, double R, double Rate,
                             const TSimInputFrontEnd& Load)
{
    TFixtureDesign d;
    d.PreDelay = FixturePreDelay;
    const unsigned D = FixturePreDelay;

    // Error budget per tap sum, relative to the smallest response in the band
    // that is measured.
    double minH = 1;
    for (int i = 0; i <= 200; ++i) {
        const double f = Rate / 8192 * std::pow(0.45 * 8192, i / 200.0);
        minH = std::min(minH, std::abs(Exact(Zx, R, Load, f)));
    }
    const double eps = 1e-9 * std::max(minH, 1e-3);

    const std::complex<double> nyq = Exact(Zx, R, Load, Rate / 2);
    const double c = std::abs(nyq);
    std::vector<std::complex<double>> spec;
    size_t n = 4096;
    for (;;) {
        spec.assign(n, {});
        for (size_t k = 0; k <= n / 2; ++k) {
            const double frac = double(k) / double(n); // of the sample rate
            const double w = SmoothFall((frac - FixtureExactBand) / (0.5 - FixtureExactBand));
            std::complex<double> h = w * Exact(Zx, R, Load, frac * Rate) + (1 - w) * c;
            h *= std::polar(1.0, -2 * std::numbers::pi * frac * D);
            if (k == n / 2)
                h = {h.real(), 0};
            spec[k] = h;
            if (k > 0 && k < n / 2)
                spec[n - k] = std::conj(h);
        }
        Fft(spec, true);
        double tail = 0;
        for (size_t i = 3 * n / 4; i < n; ++i)
            tail += std::abs(spec[i].real());
        if (tail <= eps || n >= (size_t(1) << 17))
            break;
        n *= 2;
    }
    // Cut at both ends where what is left out sums below the truncation
    // budget (1e-7 of the smallest response, each end half of it: far inside
    // the 1e-5 the response keeps); leading taps of 0 cost the convolver
    // nothing.
    const double cut = 0.5e-7 * std::max(minH, 1e-3);
    const size_t limit = 3 * n / 4;
    double suffix = 0;
    size_t len = limit;
    while (len > 0 && suffix + std::abs(spec[len - 1].real()) <= cut) {
        suffix += std::abs(spec[len - 1].real());
        --len;
    }
    len = std::max<size_t>(len, D + 1);
    const size_t cutLen = len;
    len = (len + FixtureBlock - 1) / FixtureBlock * FixtureBlock;
    len = std::min<size_t>(len, FixtureMaxTaps);
    double prefix = 0;
    size_t first = 0;
    while (first < D && prefix + std::abs(spec[first].real()) <= cut) {
        prefix += std::abs(spec[first].real());
        ++first;
    }
    d.Taps.assign(len, 0.0);
    // What lies beyond the cut stays 0, so that it costs the convolver
    // nothing either.
    for (size_t i = first; i < std::min(len, cutLen); ++i)
        d.Taps[i] = spec[i].real();
    return d;
}

void TBlockConvolver::RealForward(const double* In, double* Out)
{
    const unsigned M = FixtureBlock;
    if (FTwiddle.empty())
        for (unsigned k = 0; k < Bins; ++k)
            PutTwiddle(FTwiddle, std::polar(1.0, -std::numbers::pi * double(k) / double(M)));
    // Even frames as real parts, odd ones as imaginary.
    std::copy_n(In, 2 * M, reinterpret_cast<double*>(FWork.data()));
    FPlan.Run(FWork.data(), false);
    const char* z = reinterpret_cast<const char*>(FWork.data());
    constexpr size_t C = sizeof(std::complex<double>);
    const TPair conj = {1.0, -1.0}, half = {0.5, 0.5};
    for (unsigned k = 0; k < Bins; ++k) {
        const unsigned a = k % M, b = (M - k) % M;
        const TPair za = Load(z + a * C), zb = Load(z + b * C) * conj;
        const TPair even = half * (za + zb);
        const TPair odd = half * Swap(za - zb) * conj; // (za - conj zb) / 2i
        Store(Out + 2 * k, even + MulBy(odd, FTwiddle.data() + 4 * k));
    }
}

void TBlockConvolver::RealInverse(const double* In, double* Out)
{
    const unsigned M = FixtureBlock;
    char* z = reinterpret_cast<char*>(FWork.data());
    constexpr size_t C = sizeof(std::complex<double>);
    const TPair conj = {1.0, -1.0}, timesI = {-1.0, 1.0};
    for (unsigned k = 0; k < M; ++k) {
        const TPair y = Load(In + 2 * k), c = Load(In + 2 * (M - k)) * conj;
        // Times the conjugate twiddle: (re, re) as it is, (-im, im) negated.
        const double* t = FTwiddle.data() + 4 * k;
        const TPair odd = Mul(y - c, Load(t), -Load(t + 2));
        Store(z + k * C, (y + c) + Swap(odd) * timesI); // even + i odd
    }
    FPlan.Run(FWork.data(), true);
    std::copy_n(reinterpret_cast<const double*>(FWork.data()), 2 * M, Out);
}

void TBlockConvolver::InputSpectrum(unsigned Age, double* Out)
{
    const unsigned B = FixtureBlock;
    const size_t mask = FRaw.size() - 1;
    // Frames [end - 2 B, end) of the delayed input are those of the input
    // FShift frames earlier.
    const std::uint64_t end = FFrames - std::uint64_t(Age) * B;
    const std::uint64_t oldest =
        std::max(FValidFrom, FFrames > FRaw.size() ? FFrames - FRaw.size() : 0);
    for (unsigned i = 0; i < 2 * B; ++i) {
        const std::uint64_t back = std::uint64_t(2 * B - i) + FShift;
        const bool kept = end >= back && end - back >= oldest;
        FReal[i] = kept ? FRaw[(end - back) & mask] : 0.0;
    }
    RealForward(FReal.data(), Out);
}

void GrowRing(std::vector<double>& Ring, std::size_t Size, std::uint64_t Written)
{
    std::vector<double> grown(Size, 0.0);
    const std::size_t kept = std::size_t(std::min<std::uint64_t>(Written, Ring.size()));
    for (std::size_t i = 1; i <= kept; ++i)
        grown[(Written - i) & (Size - 1)] = Ring[(Written - i) & (Ring.size() - 1)];
    Ring = std::move(grown);
}

void TBlockConvolver::SetTaps(const std::vector<double>& Taps)
{
    const unsigned B = FixtureBlock;
    size_t first = 0, used = Taps.size();
    while (first < used && Taps[first] == 0)
        ++first;
    while (used > first && Taps[used - 1] == 0)
        --used;
    if (first == used) // all taps 0: one partition of zeros
        first = used = 0;
    // The input kept: the whole filter and two blocks.
    size_t keep = FRaw.size();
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
    // The inverse transform's 1/N is taken into the partitions.
    const double scale = 1.0 / (2 * B);
    FH.assign(size_t(FParts) * Bins * 4, 0.0);
    std::vector<double> spectrum(2 * Bins);
    for (unsigned p = 0; p < FParts; ++p) {
        std::fill(FReal.begin(), FReal.end(), 0.0);
        const size_t from = first + size_t(p) * B;
        for (unsigned i = 0; i < B && from + i < used; ++i)
            FReal[i] = Taps[from + i] * scale;
        RealForward(FReal.data(), spectrum.data());
        for (unsigned k = 0; k < Bins; ++k) {
            const double hr = spectrum[2 * k], hi = spectrum[2 * k + 1];
            double* h = FH.data() + (size_t(p) * Bins + k) * 4;
            h[0] = h[1] = hr;
            h[2] = -hi;
            h[3] = hi;
        }
    }
    // The delayed input's spectra anew from the input kept.
    FFdl.assign(size_t(FParts) * 2 * Bins, 0.0);
    FHead = 0;
    for (unsigned i = 0; i < FParts && i < keptBefore && FFrames > 0; ++i)
        InputSpectrum(i, FFdl.data() + size_t((FParts - i) % FParts) * 2 * Bins);
}

void TBlockConvolver::Clear()
{
    std::fill(FFdl.begin(), FFdl.end(), 0.0);
    std::fill(FRaw.begin(), FRaw.end(), 0.0);
    FFrames = 0;
    FValidFrom = 0;
    FHead = 0;
}

void TBlockConvolver::Process(const double* In, double* Out)
{
    const unsigned B = FixtureBlock;
    const size_t mask = FRaw.size() - 1;
    const size_t at = size_t(FFrames & mask);
    std::copy_n(In, B, FRaw.data() + at); // the ring holds whole blocks
    FFrames += B;
    if (FParts == 0) {
        std::fill(Out, Out + B, 0.0);
        return;
    }
    FHead = (FHead + 1) % FParts;
    double* newest = FFdl.data() + size_t(FHead) * 2 * Bins;
    const std::uint64_t end = FFrames - FShift;
    if (end >= 2 * B && end - 2 * B >= FValidFrom && size_t(end & mask) >= 2 * B &&
        FFrames - (end - 2 * B) <= FRaw.size()) {
        // The delayed input's last two blocks in one piece of the ring.
        std::copy_n(FRaw.data() + size_t((end - 2 * B) & mask), 2 * B, FReal.data());
        RealForward(FReal.data(), newest);
    } else {
        InputSpectrum(0, newest);
    }
    // Partition p takes the delayed input's block p old.
    FSlotOrder.resize(FParts);
    for (unsigned p = 0; p < FParts; ++p)
        FSlotOrder[p] = FFdl.data() + size_t((FHead + FParts - p) % FParts) * 2 * Bins;
    // Two bins at a time over the partitions: the sums stay in registers.
    double* acc = FAcc.data();
    const double* h0 = FH.data();
    unsigned k = 0;
    for (; k + 1 < Bins; k += 2) {
        TPair re0 = {}, im0 = {}, re1 = {}, im1 = {};
        const double* h = h0 + 4 * k;
        for (unsigned p = 0; p < FParts; ++p, h += 4 * Bins) {
            const double* x = FSlotOrder[p] + 2 * k;
            const TPair v0 = Load(x), v1 = Load(x + 2);
            re0 += v0 * Load(h);
            im0 += Swap(v0) * Load(h + 2);
            re1 += v1 * Load(h + 4);
            im1 += Swap(v1) * Load(h + 6);
        }
        Store(acc + 2 * k, re0 + im0);
        Store(acc + 2 * k + 2, re1 + im1);
    }
    for (; k < Bins; ++k) {
        TPair re = {}, im = {};
        const double* h = h0 + 4 * k;
        for (unsigned p = 0; p < FParts; ++p, h += 4 * Bins) {
            const TPair v = Load(FSlotOrder[p] + 2 * k);
            re += v * Load(h);
            im += Swap(v) * Load(h + 2);
        }
        Store(acc + 2 * k, re + im);
    }
    RealInverse(FAcc.data(), FReal.data());
    std::copy_n(FReal.begin() + B, B, Out);
}

} // namespace vornik::platform::sim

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
#ifdef VORNIK_SIM_QUADS
#include <immintrin.h>
#endif

namespace vornik::platform::sim {

namespace {

// A pair (uSimPair.h) holds a complex value (re, im), or a twiddle's half
// of a product.

// A pair from memory aligned to its size (the heap's blocks and the bins in
// them are, and the transform's own tables).
inline TPair LoadAligned(const double* p)
{
    return Load(__builtin_assume_aligned(p, 16));
}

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

// The same with w aligned to pairs.
inline TPair MulByAligned(TPair x, const double* w)
{
    const double* a = static_cast<const double*>(__builtin_assume_aligned(w, 16));
    return Mul(x, Load(a), Load(a + 2));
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

double TGaussNoise::QuantileAt(unsigned i)
{
    return Quantiles().Q[i];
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

void TGaussNoise::Fill(double* Out, unsigned Count, TVectorPath Path)
{
    unsigned k = 0;
    while (k < Count && FPos < 4)
        Out[k++] = FBuf[FPos++];
    const unsigned steps = (Count - k) / 4;
#if defined(VORNIK_SIM_QUADS) && defined(__SSE2__)
    if (Path == TVectorPath::Quads && FastestVectorPath() == TVectorPath::Quads)
        StepsQuads(Out + k, steps);
    else
        Steps(Out + k, steps);
#elif defined(__SSE2__)
    (void)Path;
    Steps(Out + k, steps);
#else
    (void)Path;
    for (unsigned n = 0; n < steps; ++n)
        Step(Out + k + 4 * n);
#endif
    k += 4 * steps;
    while (k < Count)
        Out[k++] = (*this)();
}

#ifdef __SSE2__
void TGaussNoise::Steps(double* Out, unsigned Steps)
{
    // The streams' states in registers for the whole block.
    __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[0]));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[1]));
    __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[2]));
    __m128i s3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FV[3]));
    for (unsigned n = 0; n < Steps; ++n)
        Values(NextTwo(s0, s1, s2, s3), Out + 4 * n);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[0]), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[1]), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[2]), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(FV[3]), s3);
}
#endif

#if defined(VORNIK_SIM_QUADS) && defined(__SSE2__)
VORNIK_SIM_AVX void TGaussNoise::StepsQuads(double* Out, unsigned Steps)
{
    // As Steps and Values, the streams on the general registers (the vector
    // units have the values' work).
    std::uint64_t x0 = FV[0][0], x1 = FV[1][0], x2 = FV[2][0], x3 = FV[3][0];
    std::uint64_t y0 = FV[0][1], y1 = FV[1][1], y2 = FV[2][1], y3 = FV[3][1];
    const auto next = [](std::uint64_t& S0, std::uint64_t& S1, std::uint64_t& S2,
                         std::uint64_t& S3) {
        const auto rotl = [](std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
        const std::uint64_t r = rotl(S0 + S3, 23) + S0;
        const std::uint64_t t = S1 << 17;
        S2 ^= S0;
        S3 ^= S1;
        S1 ^= S2;
        S0 ^= S3;
        S2 ^= t;
        S3 = rotl(S3, 45);
        return r;
    };
    QuadsOf(Out, Steps,
            [&] { return std::pair{next(x0, x1, x2, x3), next(y0, y1, y2, y3)}; });
    FV[0][0] = x0, FV[1][0] = x1, FV[2][0] = x2, FV[3][0] = x3;
    FV[0][1] = y0, FV[1][1] = y1, FV[2][1] = y2, FV[3][1] = y3;
}

template <class TDraws>
VORNIK_SIM_AVX void TGaussNoise::QuadsOf(double* Out, unsigned Steps, TDraws&& Draws)
{
    // The interpolation of the four values of a step in one quad (the same
    // operations on each value as FromHalf, so the same bits).
    const double* q = FQ;
    __m128i top = _mm_set1_epi32(Intervals - 1), low20 = _mm_set1_epi32(0xFFFFF);
    __m256d scale = _mm256_set1_pd(0x1.0p-20), half = _mm256_set1_pd(0x1.0p-21);
    // The constants held in registers: made again at every step otherwise
    // (the compiler takes them for cheaper to make than to keep across the
    // tails' calls).
    asm("" : "+x"(top), "+x"(low20), "+x"(scale), "+x"(half));
    const double* const end = Out + 4 * std::size_t(Steps);
    while (Out != end) {
        // The steps inside the table, with no call that would take the
        // constants out of their registers.
        __m128i r;
        for (;; Out += 4) {
            if (Out == end)
                break;
            const auto [r0, r1] = Draws();
            r = _mm_set_epi64x(std::int64_t(r1), std::int64_t(r0));
            const __m128i idx = _mm_srli_epi32(r, 20);
            const __m128i edge =
                _mm_or_si128(_mm_cmpeq_epi32(idx, _mm_setzero_si128()), _mm_cmpeq_epi32(idx, top));
            if (_mm_movemask_epi8(edge) != 0)
                break;
            // Each entry with the next one in one 16-byte load, the pairs of
            // entries taken apart in the quads.
            const __m128d p0 = _mm_loadu_pd(q + (std::uint32_t(r0) >> 20));
            const __m128d p1 = _mm_loadu_pd(q + (r0 >> 52));
            const __m128d p2 = _mm_loadu_pd(q + (std::uint32_t(r1) >> 20));
            const __m128d p3 = _mm_loadu_pd(q + (r1 >> 52));
            const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p0), p2, 1);
            const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(p1), p3, 1);
            const __m256d a = _mm256_unpacklo_pd(p02, p13); // q[i] of the four
            const __m256d b = _mm256_unpackhi_pd(p02, p13); // q[i + 1]
            const __m256d f = _mm256_add_pd(
                _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_and_si128(r, low20)), scale), half);
            _mm256_storeu_pd(Out, _mm256_add_pd(a, _mm256_mul_pd(f, _mm256_sub_pd(b, a))));
        }
        if (Out == end)
            break;
        // A tail among them: one at a time.
        std::uint32_t h[4]; // stream 0's low and high half, then stream 1's
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h), r);
        for (int j = 0; j < 4; ++j)
            Out[j] = FromHalf(h[j]);
        Out += 4;
    }
}
#endif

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
    // Inside the table, four values side by side as FromHalf makes them
    // (each index, below 4096, in the low half of its lane).
    const unsigned i[4] = {unsigned(_mm_extract_epi16(idx, 0)), unsigned(_mm_extract_epi16(idx, 2)),
                           unsigned(_mm_extract_epi16(idx, 4)),
                           unsigned(_mm_extract_epi16(idx, 6))};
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

void TGaussNoise::ValuesForTesting(const std::uint32_t* Halves, unsigned Steps, double* Out,
                                   std::optional<TVectorPath> Path)
{
    if (!Path) {
        for (unsigned j = 0; j < 4 * Steps; ++j)
            Out[j] = FromHalf(Halves[j]);
        return;
    }
#if defined(VORNIK_SIM_QUADS) && defined(__SSE2__)
    if (*Path == TVectorPath::Quads && FastestVectorPath() == TVectorPath::Quads) {
        const auto draw = [Halves](unsigned At) {
            return std::uint64_t(Halves[At]) | std::uint64_t(Halves[At + 1]) << 32;
        };
        unsigned n = 0;
        QuadsOf(Out, Steps, [&] {
            const auto d = std::pair{draw(4 * n), draw(4 * n + 2)};
            ++n;
            return d;
        });
        return;
    }
#endif
#ifdef __SSE2__
    for (unsigned n = 0; n < Steps; ++n)
        Values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Halves + 4 * n)), Out + 4 * n);
#else
    for (unsigned j = 0; j < 4 * Steps; ++j)
        Out[j] = FromHalf(Halves[j]);
#endif
}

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

// The Kaiser window on [0, 1] (shape Beta): I0(2 Beta sqrt(u (1 - u))), from
// the series of I0 in powers of u (1 - u), which converges fast for the
// shapes used here.
double Kaiser01(double u, double Beta)
{
    const double y = Beta * Beta * u * (1 - u); // (argument / 2)^2
    double term = 1, sum = 1;
    for (int m = 1; m < 200 && term > 1e-17 * sum; ++m) {
        term *= y / (double(m) * double(m));
        sum += term;
    }
    return sum;
}

// The Kaiser window's integral over [A, B], inside [0, 1], by Gauss-Legendre
// quadrature of 8 points (the window is an entire function of u, so a short
// interval is integrated to rounding).
double KaiserIntegral(double A, double B, double Beta)
{
    static constexpr double X[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                    0.9602898564975363};
    static constexpr double W[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                    0.1012285362903763};
    const double mid = 0.5 * (A + B), half = 0.5 * (B - A);
    double s = 0;
    for (int i = 0; i < 4; ++i)
        s += W[i] * (Kaiser01(mid - half * X[i], Beta) + Kaiser01(mid + half * X[i], Beta));
    return s * half;
}

// Smooth step from 1 (x <= 0) to 0 (x >= 1) whose slope is a Kaiser window
// over [0, 1]: of all edges of that width it puts the least of its kernel in
// time outside a short span, so that the filter's taps end soon after the
// circuit's own response.
class TKaiserFall
{
public:
    explicit TKaiserFall(double Beta) : FBeta(Beta)
    {
        for (unsigned j = 0; j < Pieces; ++j)
            FBelow[j + 1] =
                FBelow[j] + KaiserIntegral(double(j) / Pieces, double(j + 1) / Pieces, Beta);
    }
    double operator()(double x) const
    {
        if (x <= 0)
            return 1;
        if (x >= 1)
            return 0;
        const unsigned j = std::min(Pieces - 1, unsigned(x * Pieces));
        const double below = FBelow[j] + KaiserIntegral(double(j) / Pieces, x, FBeta);
        return std::max(0.0, 1 - below / FBelow[Pieces]);
    }

private:
    static constexpr unsigned Pieces = 64;
    double FBeta;
    double FBelow[Pieces + 1] = {}; // the integral up to j / Pieces
};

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
    // Cut at both ends where what is left out sums below the truncation
    // budget (1e-7 of the smallest response, each end half of it: far inside
    // the 1e-5 the response keeps); leading taps of 0 cost the convolver
    // nothing. The edge's kernel in time falls below the budget as soon as
    // it can: the Kaiser window's shape for that attenuation (Kaiser's rule,
    // 0.1102 (A - 8.7) for A dB).
    const double cut = 0.5e-7 * std::max(minH, 1e-3);
    const TKaiserFall fall(0.1102 * (-20 * std::log10(cut) - 8.7));
    std::vector<std::complex<double>> spec;
    size_t n = 4096;
    double lastTail = 0;
    for (;;) {
        spec.assign(n, {});
        for (size_t k = 0; k <= n / 2; ++k) {
            const double frac = double(k) / double(n); // of the sample rate
            const double w = fall((frac - FixtureExactBand) / (0.5 - FixtureExactBand));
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
        // What wraps around beyond the kept span is an error of the taps: a
        // quarter of the truncation budget allows for it. The Kaiser edge's
        // kernel keeps a floor of sidelobes, falling as 1 / t, whose sum over
        // the last quarter stays the same as the transform grows (while what
        // of it wraps into each kept tap falls with the size): once doubling
        // no longer lowers that sum and it is inside the budget, a larger
        // transform would be no better.
        const bool floor = tail <= cut && lastTail > 0 && tail > 0.9 * lastTail;
        lastTail = tail;
        if (tail <= std::max(eps, cut / 4) || floor || n >= (size_t(1) << 17))
            break;
        n *= 2;
    }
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

TVectorPath FastestVectorPath()
{
#ifdef VORNIK_SIM_QUADS
    // Also asks whether the system saves the 256-bit registers.
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        return TVectorPath::Quads;
#endif
    return TVectorPath::Pairs;
}

template <unsigned M> TRealFft<M>::TRealFft(TVectorPath Path)
{
    FQuads = Path == TVectorPath::Quads && FastestVectorPath() == TVectorPath::Quads;
    const double sign = -1.0; // the forward transform's
    double* to = FTw;
    for (unsigned len = Radix2First ? 8 : 16; len <= M; len *= 4) {
        // From the angle of the whole size, as exact as a stride through its table.
        const auto w = [&](unsigned k) {
            return std::polar(1.0, sign * 2 * std::numbers::pi * double(k * (M / len)) / double(M));
        };
        for (unsigned k = 0; k < len / 4; k += 2)
            for (unsigned j = 1; j <= 3; ++j, to += 4) {
                const std::complex<double> a = k == 0 ? std::complex<double>(1.0) : w(j * k),
                                           b = w(j * (k + 1));
                to[0] = a.real();
                to[1] = a.imag();
                to[2] = b.real();
                to[3] = b.imag();
            }
    }
    for (unsigned k = 0; k <= M / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, -std::numbers::pi * double(k) / double(M));
        FSplit[2 * k] = w.real();
        FSplit[2 * k + 1] = w.imag();
    }
}

namespace {

// Times -i (forward) or i (inverse): (re, im) -> (im, -re) or (-im, re).
template <bool Inverse> inline TPair TimesMinusI(TPair x)
{
    constexpr TPair sign = Inverse ? TPair{-1.0, 1.0} : TPair{1.0, -1.0};
    return Swap(x) * sign;
}

using TPairBits = long long __attribute__((vector_size(16)));

// x with the signs of its values where Signs has them set flipped (exact).
inline TPair FlipSigns(TPair x, TPairBits Signs)
{
    return TPair(TPairBits(x) ^ Signs);
}

// The sign bit of a double's first or second value in a pair.
constexpr long long SignBit = (long long)(1ull << 63);
constexpr TPairBits FirstSign = {SignBit, 0}, SecondSign = {0, SignBit};

// (a, a) and (b, b) of (a, b).
inline TPair DupFirst(TPair x)
{
    return __builtin_shufflevector(x, x, 0, 0);
}
inline TPair DupSecond(TPair x)
{
    return __builtin_shufflevector(x, x, 1, 1);
}

// x times the twiddle w (Conj: its conjugate) from its (re w, im w) at p,
// aligned to pairs: as Mul with (re w, re w) and (-im w, im w).
template <bool Conj> inline TPair MulByValue(TPair x, const double* p)
{
    const TPair w = LoadAligned(p);
    return Mul(x, DupFirst(w), FlipSigns(DupSecond(w), Conj ? SecondSign : FirstSign));
}

// One radix-4 stage of length Len over N points at Z (in place), with the
// twiddles W of its k = 0 .. Len / 4 - 1 (as TRealFft's table); the last stage only stores its
// second half, into LastOut. The loops stay loops: unrolled in full, the
// transforms of 128 points took 49 KB of code, more than the processor's
// instruction cache, and the card ran slower for it (most of all in its
// first block after a sleep).
template <unsigned N, unsigned Len, bool Inverse, bool Last>
inline void Radix4Stage(double* Z, const double* W, double* LastOut)
{
    constexpr unsigned m = Len / 4;
#pragma GCC unroll 1
    for (unsigned g = 0; g < N; g += Len) {
        double* x = Z + 2 * g;
#pragma GCC unroll 2
        for (unsigned k = 0; k < m; ++k) {
            TPair a0 = LoadAligned(x + 2 * k), a1 = LoadAligned(x + 2 * (k + m)),
                  a2 = LoadAligned(x + 2 * (k + 2 * m)), a3 = LoadAligned(x + 2 * (k + 3 * m));
            if (k > 0) {
                const double* t = W + 12 * (k / 2) + 2 * (k % 2);
                a1 = MulByValue<Inverse>(a1, t);
                a2 = MulByValue<Inverse>(a2, t + 4);
                a3 = MulByValue<Inverse>(a3, t + 8);
            }
            const TPair t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3,
                        t3 = TimesMinusI<Inverse>(a1 - a3);
            if constexpr (Last) {
                Store(LastOut + 2 * k, t0 - t2);
                Store(LastOut + 2 * (k + m), t1 - t3);
            } else {
                Store(x + 2 * k, t0 + t2);
                Store(x + 2 * (k + m), t1 + t3);
                Store(x + 2 * (k + 2 * m), t0 - t2);
                Store(x + 2 * (k + 3 * m), t1 - t3);
            }
        }
    }
}

// The radix-4 stages from length Len on (W their twiddles).
template <unsigned N, unsigned Len, bool Inverse>
inline void Radix4Stages(double* Z, const double* W, double* LastOut)
{
    if constexpr (Len <= N) {
        if (Len == N && LastOut) {
            Radix4Stage<N, Len, Inverse, true>(Z, W, LastOut);
        } else {
            Radix4Stage<N, Len, Inverse, false>(Z, W, nullptr);
            // Each stage from memory: values kept in registers across stages
            // would not fit them.
            asm volatile("" ::: "memory");
            Radix4Stages<N, Len * 4, Inverse>(Z, W + 3 * Len / 2, LastOut);
        }
    }
}

} // namespace

template <unsigned M>
template <bool Inverse>
__attribute__((always_inline)) inline void TRealFft<M>::FirstStage(const double* In, double* Z)
{
    double* z = static_cast<double*>(__builtin_assume_aligned(Z, 32));
    if constexpr (Radix2First) {
        // Length 2 from the input (its twiddle is 1).
#pragma GCC unroll 4
        for (unsigned i = 0; i < M; i += 2) {
            const TPair u = Load(In + 2 * Order.At[i]), v = Load(In + 2 * Order.At[i + 1]);
            Store(z + 2 * i, u + v);
            Store(z + 2 * i + 2, u - v);
        }
    } else {
        // Length 4 from the input: every twiddle is 1.
#pragma GCC unroll 4
        for (unsigned i = 0; i < M; i += 4) {
            const TPair a0 = Load(In + 2 * Order.At[i]), a1 = Load(In + 2 * Order.At[i + 1]),
                        a2 = Load(In + 2 * Order.At[i + 2]), a3 = Load(In + 2 * Order.At[i + 3]);
            const TPair t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3,
                        t3 = TimesMinusI<Inverse>(a1 - a3);
            Store(z + 2 * i, t0 + t2);
            Store(z + 2 * i + 2, t1 + t3);
            Store(z + 2 * i + 4, t0 - t2);
            Store(z + 2 * i + 6, t1 - t3);
        }
    }
    asm volatile("" ::: "memory");
}

template <unsigned M>
template <bool Inverse>
void TRealFft<M>::Stages(const double* In, double* Z, double* LastOut)
{
    FirstStage<Inverse>(In, Z);
    Radix4Stages<M, Radix2First ? 8 : 16, Inverse>(Z, FTw, LastOut);
}

template <unsigned M> void TRealFft<M>::ForwardPairs(const double* In, double* Out, double* Work)
{
    Stages<false>(In, Work, nullptr);
    // Out may be Work: bins 0 and M come from values read first, and each
    // step of the loop reads the values it writes, which no other reads.
    const double* z = Work;
    // Bins k and M - k from Z[k] and Z[M - k]: with E = (Z[k] + conj Z[M -
    // k]) / 2 and O = (Z[k] - conj Z[M - k]) / 2i, X[k] = E + w^k O and X[M
    // - k] = conj(E - w^k O). With D = Z[k] - conj Z[M - k], w^k O is
    // Mul(Swap(D)) by (re w / 2, -re w / 2) and (im w / 2, im w / 2): their
    // halves and signs are exact.
    const TPair conj = {1.0, -1.0}, half = {0.5, 0.5};
    const double z0 = z[0], z1 = z[1];
    Store(Out, TPair{z0 + z1, 0.0});
    Store(Out + 2 * M, TPair{z0 - z1, 0.0});
#pragma GCC unroll 4
    for (unsigned k = 1; k <= M / 2; ++k) {
        const TPair za = LoadAligned(z + 2 * k), zb = LoadAligned(z + 2 * (M - k)) * conj;
        const TPair e = half * (za + zb);
        const TPair w = LoadAligned(FSplit + 2 * k);
        const TPair o =
            Mul(Swap(za - zb), FlipSigns(half * DupFirst(w), SecondSign), half * DupSecond(w));
        Store(Out + 2 * k, e + o);
        Store(Out + 2 * (M - k), (e - o) * conj);
    }
}

namespace {

// i conj w times x, w's (re w, im w) at p aligned to pairs: as Mul with
// (im w, im w) and (-re w, re w).
inline TPair MulByIConj(TPair x, const double* p)
{
    const TPair w = LoadAligned(p);
    return Mul(x, DupSecond(w), FlipSigns(DupFirst(w), FirstSign));
}

} // namespace

template <unsigned M>
void TRealFft<M>::InverseSecondHalfPairs(double* Spectrum, double* Out, double* Work)
{
    // In place: each step reads the bins it writes, which no other reads;
    // the first stage reads them in its order.
    double* z = Spectrum;
    const double* In = Spectrum;
    // Z[k] = S + i O and Z[M - k] = conj(S - i O), with S = Y[k] + conj Y[M
    // - k] and O = (Y[k] - conj Y[M - k]) conj w^k.
    const TPair conj = {1.0, -1.0};
#pragma GCC unroll 4
    for (unsigned k = 0; k < M / 2; ++k) {
        const TPair y = Load(In + 2 * k), c = Load(In + 2 * (M - k)) * conj;
        const TPair io = MulByIConj(y - c, FSplit + 2 * k), s = y + c;
        Store(z + 2 * k, s + io);
        if (k > 0)
            Store(z + 2 * (M - k), (s - io) * conj);
    }
    {
        // Bin M / 2 is its own partner.
        const TPair y = Load(In + M), c = y * conj;
        Store(z + M, (y + c) + MulByIConj(y - c, FSplit + M));
    }
    Stages<true>(z, Work, Out);
}

#ifdef VORNIK_SIM_QUADS
namespace {

// Two complex values side by side in a quad, each as a pair does it.

VORNIK_SIM_AVX inline TQuad LoadQuadAligned(const double* p)
{
    return LoadQuad(__builtin_assume_aligned(p, 32));
}

VORNIK_SIM_AVX inline void StoreQuadAligned(double* p, TQuad v)
{
    StoreQuad(__builtin_assume_aligned(p, 32), v);
}

// Each value's (b, a) of its (a, b).
VORNIK_SIM_AVX inline TQuad SwapEach(TQuad x)
{
    return __builtin_shufflevector(x, x, 1, 0, 3, 2);
}

// The two values in the other order.
VORNIK_SIM_AVX inline TQuad Reverse(TQuad x)
{
    return __builtin_shufflevector(x, x, 2, 3, 0, 1);
}

// The first value of x and the second of y.
VORNIK_SIM_AVX inline TQuad FirstOfSecond(TQuad x, TQuad y)
{
    return __builtin_shufflevector(x, y, 0, 1, 6, 7);
}

// The second value.
VORNIK_SIM_AVX inline TPair Second(TQuad x)
{
    return __builtin_shufflevector(x, x, 2, 3);
}

using TQuadBits = long long __attribute__((vector_size(32)));

// x with the signs of its values where Signs has them set flipped (exact).
VORNIK_SIM_AVX inline TQuad FlipSigns(TQuad x, TQuadBits Signs)
{
    return TQuad(_mm256_xor_pd(__m256d(x), __m256d(Signs)));
}

constexpr TQuadBits FirstSigns = {SignBit, 0, SignBit, 0}, SecondSigns = {0, SignBit, 0, SignBit};

// (a, a, c, c) of the quad at p, (a, b, c, d): re, re, re', re' of two
// complex values, and from p + 1 im, im, im', im' (one load each).
VORNIK_SIM_AVX __attribute__((always_inline)) inline TQuad DupEvenAt(const double* p)
{
    return _mm256_movedup_pd(__m256d(LoadQuad(p)));
}

// Each value times its twiddle, two from their (re w, im w) at p (Conj:
// their conjugates), as Mul: with re w, re w and -im w, im w of each.
VORNIK_SIM_AVX __attribute__((always_inline)) inline TQuad
MulByValuesQuads(TQuad x, const double* p, TQuadBits Signs)
{
    return x * DupEvenAt(p) + SwapEach(x) * FlipSigns(DupEvenAt(p + 1), Signs);
}

// What differs between the directions, in registers, so that one piece of
// code makes both (fewer lines of code to load after a sleep): the signs of
// times -i (forward) or i (inverse), and those flipped in the twiddles' -im
// w, im w (the inverse takes their conjugates).
struct TQuadDirection
{
    TQuad TimesMinusI;
    TQuadBits TwiddleSigns;
};

VORNIK_SIM_AVX inline TQuadDirection QuadDirection(bool Inverse)
{
    if (Inverse)
        return {TQuad{-1.0, 1.0, -1.0, 1.0}, SecondSigns};
    return {TQuad{1.0, -1.0, 1.0, -1.0}, FirstSigns};
}

VORNIK_SIM_AVX inline TQuad TimesMinusIQuads(TQuad x, const TQuadDirection& D)
{
    return SwapEach(x) * D.TimesMinusI;
}

// One radix-4 butterfly on quads, of k and k + 1 (Zero: k = 0, whose
// twiddle is 1 and not applied), t their twiddles: a0 .. a3 become the
// values at k, k + m, k + 2 m, k + 3 m.
template <bool Zero>
VORNIK_SIM_AVX __attribute__((always_inline)) inline void
Butterfly4Quads(TQuad& a0, TQuad& a1, TQuad& a2, TQuad& a3, const double* t,
                const TQuadDirection& D)
{
    const TQuad p1 = MulByValuesQuads(a1, t, D.TwiddleSigns),
                p2 = MulByValuesQuads(a2, t + 4, D.TwiddleSigns),
                p3 = MulByValuesQuads(a3, t + 8, D.TwiddleSigns);
    if constexpr (Zero) {
        // k = 0 as it came.
        a1 = FirstOfSecond(a1, p1);
        a2 = FirstOfSecond(a2, p2);
        a3 = FirstOfSecond(a3, p3);
    } else {
        a1 = p1;
        a2 = p2;
        a3 = p3;
    }
    const TQuad t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3, t3 = TimesMinusIQuads(a1 - a3, D);
    a0 = t0 + t2;
    a1 = t1 + t3;
    a2 = t0 - t2;
    a3 = t1 - t3;
}

template <bool Zero>
VORNIK_SIM_AVX __attribute__((always_inline)) inline void
Butterfly4QuadsAt(double* x, unsigned k, unsigned m, const double* t, double* LastOut,
                  const TQuadDirection& D)
{
    TQuad a0 = LoadQuadAligned(x + 2 * k), a1 = LoadQuadAligned(x + 2 * (k + m)),
          a2 = LoadQuadAligned(x + 2 * (k + 2 * m)), a3 = LoadQuadAligned(x + 2 * (k + 3 * m));
    Butterfly4Quads<Zero>(a0, a1, a2, a3, t, D);
    if (LastOut) {
        StoreQuad(LastOut + 2 * k, a2);
        StoreQuad(LastOut + 2 * (k + m), a3);
    } else {
        StoreQuadAligned(x + 2 * k, a0);
        StoreQuadAligned(x + 2 * (k + m), a1);
        StoreQuadAligned(x + 2 * (k + 2 * m), a2);
        StoreQuadAligned(x + 2 * (k + 3 * m), a3);
    }
}

// Radix4Stage on quads: k and k + 1 at once (m is even in every stage after
// the first), W the stage's quad twiddles. Loops, as on pairs (unrolled in
// full, the transforms on quads took 24 KB of code and the card ran no
// faster for it).
template <unsigned N, unsigned Len, bool Last>
VORNIK_SIM_AVX __attribute__((always_inline)) inline void
Radix4StageQuads(double* Z, const double* W, double* LastOut, const TQuadDirection& D)
{
    constexpr unsigned m = Len / 4;
    static_assert(m % 2 == 0);
#pragma GCC unroll 1
    for (unsigned g = 0; g < N; g += Len) {
        double* x = Z + 2 * g;
        Butterfly4QuadsAt<true>(x, 0, m, W, Last ? LastOut : nullptr, D);
#pragma GCC unroll 2
        for (unsigned k = 2; k < m; k += 2)
            Butterfly4QuadsAt<false>(x, k, m, W + 6 * k, Last ? LastOut : nullptr, D);
    }
}

template <unsigned N, unsigned Len>
VORNIK_SIM_AVX inline void Radix4StagesQuads(double* Z, const double* W, double* LastOut,
                                             const TQuadDirection& D)
{
    if constexpr (Len <= N) {
        if (Len == N && LastOut) {
            Radix4StageQuads<N, Len, true>(Z, W, LastOut, D);
        } else {
            Radix4StageQuads<N, Len, false>(Z, W, nullptr, D);
            asm volatile("" ::: "memory");
            Radix4StagesQuads<N, Len * 4>(Z, W + 3 * Len / 2, LastOut, D);
        }
    }
}

// The butterfly of length 2 of the complex values I and J of In: its
// sum and difference side by side.
VORNIK_SIM_AVX __attribute__((always_inline)) inline TQuad RadixTwoQuad(const double* In,
                                                                        unsigned I, unsigned J)
{
    const TPair u = Load(In + 2 * I), v = Load(In + 2 * J);
    return __builtin_shufflevector(u + v, u - v, 0, 1, 2, 3);
}

} // namespace

template <unsigned M>
VORNIK_SIM_AVX void TRealFft<M>::StagesQuads(const double* In, double* Z, double* LastOut,
                                             bool Inverse)
{
    const double* w = FTw;
    const TQuadDirection d = QuadDirection(Inverse);
    if constexpr (Radix2First) {
        // The stages of length 2 and 8 in one pass, eight values at a time in
        // registers: each pair of the first stage is the quad of one value of
        // the second (k = 0, 1).
        double* z = Z;
#pragma GCC unroll 1
        for (unsigned g = 0; g < M; g += 8) {
            const std::uint8_t* at = Order.At + g;
            TQuad a0 = RadixTwoQuad(In, at[0], at[1]), a1 = RadixTwoQuad(In, at[2], at[3]),
                  a2 = RadixTwoQuad(In, at[4], at[5]), a3 = RadixTwoQuad(In, at[6], at[7]);
            Butterfly4Quads<true>(a0, a1, a2, a3, w, d);
            if (M == 8 && LastOut) {
                StoreQuad(LastOut, a2);
                StoreQuad(LastOut + 4, a3);
            } else {
                StoreQuadAligned(z + 2 * g, a0);
                StoreQuadAligned(z + 2 * g + 4, a1);
                StoreQuadAligned(z + 2 * g + 8, a2);
                StoreQuadAligned(z + 2 * g + 12, a3);
            }
        }
        asm volatile("" ::: "memory");
        Radix4StagesQuads<M, 32>(z, w + 3 * 8 / 2, LastOut, d);
    } else {
        if (Inverse)
            FirstStage<true>(In, Z);
        else
            FirstStage<false>(In, Z);
        Radix4StagesQuads<M, 16>(Z, w, LastOut, d);
    }
}

template <unsigned M>
VORNIK_SIM_AVX void TRealFft<M>::ForwardQuads(const double* In, double* Out, double* Work)
{
    StagesQuads(In, Work, nullptr, false);
    const double* z = Work; // Out may be Work, as on pairs
    // As ForwardPairs, bins k, k + 1 and M - k, M - k - 1 at once.
    const TQuad conj = {1.0, -1.0, 1.0, -1.0}, half = {0.5, 0.5, 0.5, 0.5};
    const double z0 = z[0], z1 = z[1];
    Store(Out, TPair{z0 + z1, 0.0});
    Store(Out + 2 * M, TPair{z0 - z1, 0.0});
#pragma GCC unroll 2
    for (unsigned k = 1; k < M / 2; k += 2) {
        const TQuad za = LoadQuad(z + 2 * k), zb = Reverse(LoadQuad(z + 2 * (M - k - 1))) * conj;
        const TQuad e = half * (za + zb);
        const TQuad d = SwapEach(za - zb);
        const TQuad o = d * FlipSigns(half * DupEvenAt(FSplit + 2 * k), SecondSigns) +
                        SwapEach(d) * (half * DupEvenAt(FSplit + 2 * k + 1));
        // At k = M / 2 - 1 the second store gives bin M / 2 its value, as
        // the pairs' last one does.
        StoreQuad(Out + 2 * k, e + o);
        StoreQuad(Out + 2 * (M - k - 1), Reverse((e - o) * conj));
    }
}

template <unsigned M>
VORNIK_SIM_AVX void TRealFft<M>::InverseSecondHalfQuads(double* Spectrum, double* Out, double* Work)
{
    double* z = Spectrum;
    const double* In = Spectrum;
    // As InverseSecondHalfPairs, bins k, k + 1 and M - k, M - k - 1 at once
    // (in place as there).
    const TQuad conj = {1.0, -1.0, 1.0, -1.0};
#pragma GCC unroll 2
    for (unsigned k = 0; k < M / 2; k += 2) {
        const TQuad y = LoadQuad(In + 2 * k), c = Reverse(LoadQuad(In + 2 * (M - k - 1))) * conj;
        const TQuad io = (y - c) * DupEvenAt(FSplit + 2 * k + 1) +
                         SwapEach(y - c) * FlipSigns(DupEvenAt(FSplit + 2 * k), FirstSigns);
        const TQuad s = y + c;
        StoreQuad(z + 2 * k, s + io);
        const TQuad back = (s - io) * conj;
        if (k > 0)
            StoreQuad(z + 2 * (M - k - 1), Reverse(back));
        else
            Store(z + 2 * (M - 1), Second(back)); // bin 0 has no partner inside
    }
    {
        const TPair pconj = {1.0, -1.0};
        const TPair y = Load(In + M), c = y * pconj;
        Store(z + M, (y + c) + MulByIConj(y - c, FSplit + M));
    }
    StagesQuads(z, Work, Out, true);
}
#endif

template class TRealFft<16>;
template class TRealFft<32>;
template class TRealFft<64>;
template class TRealFft<128>;

void TBlockConvolver::InputSpectrum(unsigned Age, double* Out)
{
    const unsigned B = FixtureBlock;
    const size_t mask = FRing - 1;
    // Frames [end - 2 B, end) of the delayed input are those of the input
    // FShift frames earlier.
    const std::uint64_t end = FFrames - std::uint64_t(Age) * B;
    const std::uint64_t oldest = std::max(FValidFrom, FFrames > FRing ? FFrames - FRing : 0);
    for (unsigned i = 0; i < 2 * B; ++i) {
        const std::uint64_t back = std::uint64_t(2 * B - i) + FShift;
        const bool kept = end >= back && end - back >= oldest;
        FReal[i] = kept ? FRaw[(end - back) & mask] : 0.0;
    }
    FFft.Forward(FReal.data(), Out);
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
    size_t keep = FRing;
    while (keep < Taps.size() + 2 * B)
        keep *= 2;
    if (keep > FRing) {
        // The frames staged for the next block go on too, in its place in
        // the grown ring (a whole block: in one piece).
        double staged[FixtureBlock];
        std::copy_n(Staging(), B, staged);
        FRaw.resize(FRing); // the ring without its copied blocks
        GrowRing(FRaw, keep, FFrames);
        FRing = keep;
        std::copy_n(staged, B, Staging());
        FRaw.resize(FRing + 2 * B);
        std::copy_n(FRaw.begin(), 2 * B, FRaw.begin() + std::ptrdiff_t(FRing));
    }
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
    FH.assign(size_t(FParts) * 2 * Bins, 0.0);
    for (unsigned p = 0; p < FParts; ++p) {
        std::fill(FReal.begin(), FReal.end(), 0.0);
        const size_t from = first + size_t(p) * B;
        for (unsigned i = 0; i < B && from + i < used; ++i)
            FReal[i] = Taps[from + i] * scale;
        FFft.Forward(FReal.data(), FH.data() + size_t(p) * 2 * Bins);
    }
    // The delayed input's spectra anew from the input kept.
    FFdl.assign(size_t(FParts) * SlotValues, 0.0);
    FSlots.assign(FParts, nullptr);
    FHead = 0;
    for (unsigned i = 0; i < FParts && i < keptBefore && FFrames > 0; ++i)
        InputSpectrum(i, Slot((FParts - i) % FParts));
}

void TBlockConvolver::Clear()
{
    std::fill(FFdl.begin(), FFdl.end(), 0.0);
    std::fill(FRaw.begin(), FRaw.end(), 0.0);
    FFrames = 0;
    FValidFrom = 0;
    FHead = 0;
}

template <unsigned FixedParts>
void TBlockConvolver::MultiplyAccumulate(const double* const* Slots, unsigned Parts)
{
    // Two bins at a time over the partitions, the sums in registers: with x
    // = (re, im), the sums of x re h and of x im h; the second, as (-im,
    // re), is the product's part from im h. Slots[p]: the input spectrum
    // partition p takes.
    const unsigned parts = FixedParts ? FixedParts : Parts;
    const TPair timesI = {-1.0, 1.0};
    double* acc = FAcc.data();
    const double* const hAll = FH.data();
    // (a, a) of the value at p.
    const auto dup = [](const double* p) { return TPair{*p, *p}; };
    unsigned k = 0;
    for (; k + 1 < Bins; k += 2) {
        const double* h = hAll + 2 * k;
        const double* x = Slots[0] + 2 * k;
        TPair v0 = LoadAligned(x), v1 = LoadAligned(x + 2);
        TPair re0 = v0 * dup(h), im0 = v0 * dup(h + 1);
        TPair re1 = v1 * dup(h + 2), im1 = v1 * dup(h + 3);
        for (unsigned p = 1; p < parts; ++p) {
            h += 2 * Bins;
            x = Slots[p] + 2 * k;
            v0 = LoadAligned(x);
            v1 = LoadAligned(x + 2);
            re0 += v0 * dup(h);
            im0 += v0 * dup(h + 1);
            re1 += v1 * dup(h + 2);
            im1 += v1 * dup(h + 3);
        }
        Store(acc + 2 * k, re0 + Swap(im0) * timesI);
        Store(acc + 2 * k + 2, re1 + Swap(im1) * timesI);
    }
    for (; k < Bins; ++k) {
        TPair re = {}, im = {};
        const double* h = hAll + 2 * k;
        for (unsigned p = 0; p < parts; ++p, h += 2 * Bins) {
            const TPair v = LoadAligned(Slots[p] + 2 * k);
            re += v * dup(h);
            im += v * dup(h + 1);
        }
        Store(acc + 2 * k, re + Swap(im) * timesI);
    }
}

#ifdef VORNIK_SIM_QUADS
template <unsigned FixedParts>
VORNIK_SIM_AVX void TBlockConvolver::MultiplyAccumulateQuads(const double* const* Slots,
                                                             unsigned Parts)
{
    // As MultiplyAccumulate, four bins at a time, two to a quad.
    const unsigned parts = FixedParts ? FixedParts : Parts;
    const TQuad timesI = {-1.0, 1.0, -1.0, 1.0};
    double* acc = FAcc.data();
    const double* const hAll = FH.data();
    unsigned k = 0;
    for (; k + 3 < Bins; k += 4) {
        const double* h = hAll + 2 * k;
        const double* x = Slots[0] + 2 * k;
        TQuad v0 = LoadQuad(x), v1 = LoadQuad(x + 4);
        TQuad re0 = v0 * DupEvenAt(h), im0 = v0 * DupEvenAt(h + 1);
        TQuad re1 = v1 * DupEvenAt(h + 4), im1 = v1 * DupEvenAt(h + 5);
        for (unsigned p = 1; p < parts; ++p) {
            h += 2 * Bins;
            x = Slots[p] + 2 * k;
            v0 = LoadQuad(x);
            v1 = LoadQuad(x + 4);
            re0 += v0 * DupEvenAt(h);
            im0 += v0 * DupEvenAt(h + 1);
            re1 += v1 * DupEvenAt(h + 4);
            im1 += v1 * DupEvenAt(h + 5);
        }
        StoreQuad(acc + 2 * k, re0 + SwapEach(im0) * timesI);
        StoreQuad(acc + 2 * k + 4, re1 + SwapEach(im1) * timesI);
    }
    static_assert(Bins % 4 == 1);
    {
        // The last bin as the pairs do it.
        const TPair pTimesI = {-1.0, 1.0};
        TPair re = {}, im = {};
        const double* h = hAll + 2 * k;
        for (unsigned p = 0; p < parts; ++p, h += 2 * Bins) {
            const TPair v = LoadAligned(Slots[p] + 2 * k);
            re += v * TPair{h[0], h[0]};
            im += v * TPair{h[1], h[1]};
        }
        Store(acc + 2 * k, re + Swap(im) * pTimesI);
    }
}
#endif

void TBlockConvolver::Process(const double* In, double* Out)
{
    std::copy_n(In, FixtureBlock, Staging());
    ProcessStaged(Out);
}

void TBlockConvolver::ProcessStaged(double* Out)
{
    const unsigned B = FixtureBlock;
    const size_t mask = FRing - 1;
    const size_t at = size_t(FFrames & mask); // the ring holds whole blocks
    if (at < 2 * B)
        std::copy_n(FRaw.data() + at, B, FRaw.data() + FRing + at);
    FFrames += B;
    if (FParts == 0) {
        std::fill(Out, Out + B, 0.0);
        return;
    }
    FHead = (FHead + 1) % FParts;
    double* newest = Slot(FHead);
    const std::uint64_t end = FFrames - FShift;
    if (end >= 2 * B && end - 2 * B >= FValidFrom && FFrames - (end - 2 * B) <= FRing)
        FFft.ForwardOver(FRaw.data() + size_t((end - 2 * B) & mask), newest); // all of it kept
    else
        InputSpectrum(0, newest);
    // Partition p takes the delayed input's block p old.
    for (unsigned p = 0; p < FParts; ++p)
        FSlots[p] = Slot((FHead + FParts - p) % FParts);
    const double* const* const from = FSlots.data();
    // Up to four partitions with their count known when compiled.
    using TMultiply = void (TBlockConvolver::*)(const double* const*, unsigned);
    static constexpr TMultiply Multiply[] = {
        &TBlockConvolver::MultiplyAccumulate<0>, &TBlockConvolver::MultiplyAccumulate<1>,
        &TBlockConvolver::MultiplyAccumulate<2>, &TBlockConvolver::MultiplyAccumulate<3>,
        &TBlockConvolver::MultiplyAccumulate<4>};
    const unsigned fixed = FParts < std::size(Multiply) ? FParts : 0;
#ifdef VORNIK_SIM_QUADS
    static constexpr TMultiply MultiplyQuads[] = {
        &TBlockConvolver::MultiplyAccumulateQuads<0>, &TBlockConvolver::MultiplyAccumulateQuads<1>,
        &TBlockConvolver::MultiplyAccumulateQuads<2>, &TBlockConvolver::MultiplyAccumulateQuads<3>,
        &TBlockConvolver::MultiplyAccumulateQuads<4>};
    static_assert(std::size(MultiplyQuads) == std::size(Multiply));
    if (FFft.Path() == TVectorPath::Quads)
        (this->*MultiplyQuads[fixed])(from, FParts);
    else
#endif
        (this->*Multiply[fixed])(from, FParts);
    // The oldest spectrum is not wanted any more: the next block's goes there.
    FFft.InverseSecondHalfOver(FAcc.data(), Out, Slot((FHead + 1) % FParts));
}

} // namespace vornik::platform::sim

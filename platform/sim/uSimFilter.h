// Inner parts of the simulated card: the fixture filter (a FIR designed from
// the exact response of the circuit, applied by uniformly partitioned
// overlap-save convolution) and a small FFT. Not thread-safe; the card
// guards them with its lock.
#pragma once

#include "uSimCard.h"
#include "uSimPair.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vornik::platform::sim {

// In-place radix-2 complex FFT; Inverse scales by 1/N. N a power of two.
void Fft(std::vector<std::complex<double>>& Data, bool Inverse);

// A radix-2 complex FFT of one size with its tables made once, for
// transforms repeated many times, two stages per pass. Run does not scale
// the inverse.
class TFftPlan
{
public:
    explicit TFftPlan(size_t N = 0);
    size_t Size() const { return FN; }
    void Run(std::complex<double>* Data, bool Inverse) const;

private:
    size_t FN = 0;
    std::vector<std::pair<unsigned, unsigned>> FSwaps; // bit-reversal pairs
    bool FOddStages = false; // an odd number of stages: the first one alone
    // Per direction, the twiddles of the stages taken two at a time (lengths
    // len and 2 len), one pair after the other: for each k < len / 2 those of
    // k in the first, k and k + len / 2 in the second, w = exp(-+2 pi i k /
    // length) each as re w, re w, -im w, im w.
    std::vector<double> FTw[2];
};

// Gaussian noise with mean 0 and standard deviation 1 from a fast
// generator (two xoshiro256++ streams side by side, four values per step);
// the same seed gives the same sequence. Each 64-bit draw gives two values,
// one from each half: the high 12 bits choose one of 4096 intervals of equal
// probability between the quantiles of the normal distribution, the low 20
// bits a point inside it (uniform, close to the density across so narrow an
// interval); in the two outermost intervals the value is drawn from the
// exact tail (with a third stream).
class TGaussNoise
{
public:
    explicit TGaussNoise(std::uint64_t Seed = 1);
    void Reseed(std::uint64_t Seed);
    double operator()()
    {
        if (FPos == 4) {
            Step(FBuf);
            FPos = 0;
        }
        return FBuf[FPos++];
    }
    // Count values, the same as Count calls.
    void Fill(double* Out, unsigned Count) { Fill(Out, Count, FastestVectorPath()); }
    // The same on the registers of Path (quads only where the processor
    // runs them); both give the same values bit for bit.
    void Fill(double* Out, unsigned Count, TVectorPath Path);

    // Intervals of the quantile table.
    static constexpr unsigned Intervals = 4096;

    // The quantile of the standard normal distribution at i / Intervals,
    // 0 < i < Intervals, as the table holds it.
    static double QuantileAt(unsigned i);

    // For tests: the values of given draws, four 32-bit halves a step in
    // the order of a step (stream 0's low and high half, then stream 1's),
    // one value at a time (no Path) or on the registers of Path as Fill
    // makes them. The tails among them take values of the tails' stream.
    void ValuesForTesting(const std::uint32_t* Halves, unsigned Steps, double* Out,
                          std::optional<TVectorPath> Path);

private:
    // The next four values of the two streams.
    void Step(double* Out);
#ifdef __SSE2__
    // The four values of two draws side by side.
    inline void Values(__m128i R, double* Out);
    // Steps steps of the two streams, four values each, into Out.
    void Steps(double* Out, unsigned Steps);
#endif
#ifdef VORNIK_SIM_QUADS
    // The same with the four values of a step in one quad.
    VORNIK_SIM_AVX void StepsQuads(double* Out, unsigned Steps);
    // The values of Steps pairs of draws of Draws() (stream 0's, stream
    // 1's), four a step, on quads.
    template <class TDraws>
    VORNIK_SIM_AVX void QuadsOf(double* Out, unsigned Steps, TDraws&& Draws);
#endif
    std::uint64_t Next() // the tails' stream
    {
        const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
        const std::uint64_t r = rotl(FS[0] + FS[3], 23) + FS[0];
        const std::uint64_t t = FS[1] << 17;
        FS[2] ^= FS[0];
        FS[3] ^= FS[1];
        FS[1] ^= FS[2];
        FS[0] ^= FS[3];
        FS[2] ^= t;
        FS[3] = rotl(FS[3], 45);
        return r;
    }
    // The value of 32 random bits.
    double FromHalf(std::uint32_t H)
    {
        const unsigned i = H >> 20;
        const double f = double(H & 0xFFFFF) * 0x1.0p-20 + 0x1.0p-21; // in (0, 1)
        if (i - 1 < Intervals - 2)
            return FQ[i] + f * (FQ[i + 1] - FQ[i]);
        return Tail(i == 0);
    }
    // A value beyond the outermost quantile, below it for Lower.
    double Tail(bool Lower);
    std::uint64_t FS[4] = {};    // the tails' stream
    std::uint64_t FV[4][2] = {}; // the two streams: state word, stream
    double FBuf[4] = {};         // values of the last step not yet given
    unsigned FPos = 4;
    const double* FQ; // the quantiles at i / Intervals (shared table)
};

// The taps of the fixture filter for a sample rate. Taps[n] is the response
// to a unit impulse n frames earlier, including the design delay PreDelay.
struct TFixtureDesign
{
    std::vector<double> Taps;
    unsigned PreDelay = 0;
};

// Frames the design puts in front of the response, so that the part of the
// band-limited response that comes before the impulse is kept.
inline constexpr unsigned FixturePreDelay = 96;
// Frames per block of the convolution; also the delay it adds.
inline constexpr unsigned FixtureBlock = 128;
// Longest filter made (longer circuit responses are cut there).
inline constexpr unsigned FixtureMaxTaps = 1u << 15;
// The response is exact up to this fraction of the sample rate and turns
// smoothly into a real value at half the sample rate above it.
inline constexpr double FixtureExactBand = 0.40;

// Load: the input on the junction, whose impedance is in parallel with R
// (none by default).
TFixtureDesign DesignFixture(const TComponent& Zx, double R, double Rate,
                             const TSimInputFrontEnd& Load = TSimInputFrontEnd{});

// Grows Ring, a ring of a power of two frames into which Written frames
// have gone so far, to Size frames (a larger power of two): the frames it
// holds stay at their places, the ones before them are silence.
void GrowRing(std::vector<double>& Ring, std::size_t Size, std::uint64_t Written);

// The transform of 2 M real values (M a power of two, at least 8) through a
// complex FFT of M points (even values as real parts, odd ones as imaginary):
// radix 4 (one radix-2 stage first when M is not a power of 4), in the
// order of decimation in time, the first stage reading its input straight
// from where it lies, every loop of a size known when compiled. Spectra hold
// the bins 0 .. M as (re, im). Not thread-safe (working memory of its own).
// Made for M = 16, 32, 64 and 128. On quads the stages after the first and
// the split take two neighbouring values at a time, with the same operations
// on each as on pairs.
template <unsigned M> class TRealFft
{
public:
    static_assert(M >= 8 && (M & (M - 1)) == 0);
    // Quads are taken only where the processor runs them.
    explicit TRealFft(TVectorPath Path = FastestVectorPath());
    TVectorPath Path() const { return FQuads ? TVectorPath::Quads : TVectorPath::Pairs; }
    // In: 2 M values; Out: M + 1 bins.
    void Forward(const double* In, double* Out) { ForwardWith(In, Out, FWork); }
    // The same with Out (aligned to 32 bytes) as its working memory.
    void ForwardOver(const double* In, double* Out) { ForwardWith(In, Out, Out); }
    // The inverse transform, not scaled (2 M times the true one), of a
    // spectrum of M + 1 bins, of which only the second half (values M ..
    // 2 M - 1) is wanted: M values into Out.
    void InverseSecondHalf(const double* In, double* Out)
    {
        alignas(32) double spectrum[2 * (M + 1)];
        std::copy_n(In, 2 * (M + 1), spectrum);
        InverseSecondHalfOver(spectrum, Out, FWork);
    }
    // The same with the spectrum's place and Work (2 M values, aligned to
    // 32 bytes) as working memory: their values are lost.
    void InverseSecondHalfOver(double* Spectrum, double* Out, double* Work)
    {
#ifdef VORNIK_SIM_QUADS
        if (FQuads)
            return InverseSecondHalfQuads(Spectrum, Out, Work);
#endif
        InverseSecondHalfPairs(Spectrum, Out, Work);
    }

private:
    bool FQuads = false;
    void ForwardWith(const double* In, double* Out, double* Work)
    {
#ifdef VORNIK_SIM_QUADS
        if (FQuads)
            return ForwardQuads(In, Out, Work);
#endif
        ForwardPairs(In, Out, Work);
    }
    // Work: M complex values for the stages (may be Out).
    void ForwardPairs(const double* In, double* Out, double* Work);
    void InverseSecondHalfPairs(double* Spectrum, double* Out, double* Work);
    static constexpr unsigned Log2()
    {
        unsigned s = 0;
        while ((1u << s) < M)
            ++s;
        return s;
    }
    static constexpr bool Radix2First = Log2() % 2 == 1; // a stage of length 2 first
    // Twiddles of the radix-4 stages after the first, forward (w = exp(-2 pi
    // i / length)); the inverse takes their conjugates. For k = 0 .. length
    // / 4 - 1 of each, two at a time (k = 0's twiddle is 1 and not applied):
    // for each pair k, k + 1 and j = 1 .. 3, re w^jk, im w^jk, re w^j(k+1),
    // im w^j(k+1). The products take their halves and signs from these in
    // registers.
    static constexpr unsigned TwiddleValues()
    {
        unsigned n = 0;
        for (unsigned len = Radix2First ? 8 : 16; len <= M; len *= 4)
            n += 3 * len / 2;
        return n;
    }
    // The input's complex values in the order the stages want. Decimation
    // in time: a stage of radix r combines r transforms of n / r points, the
    // one of the values q, q + r, q + 2 r, ... lying at q n / r; so the input
    // order of n points is r times that of n / r points, plus q.
    // A byte each (M is at most 256): a table of 2 cache lines at M = 128.
    struct TOrder
    {
        static_assert(M <= 256);
        std::uint8_t At[M] = {};
        constexpr TOrder()
        {
            unsigned n = 1;
            At[0] = 0;
            while (n < M) {
                const unsigned r = n == 1 && Radix2First ? 2 : 4;
                unsigned next[M] = {};
                for (unsigned q = 0; q < r; ++q)
                    for (unsigned i = 0; i < n; ++i)
                        next[q * n + i] = r * At[i] + q;
                n *= r;
                for (unsigned i = 0; i < n; ++i)
                    At[i] = std::uint8_t(next[i]);
            }
        }
    };
    static constexpr TOrder Order{};
    // The tables and the working memory together, in the order a transform
    // reads them. Quads read one value past each table's end.
    alignas(32) double FTw[TwiddleValues() + 4] = {};
    // w = exp(-pi i k / M), k <= M / 2, for the real transform's split, as
    // (re w, im w): the forward transform takes w / 2 (exact), the inverse
    // i conj w.
    alignas(32) double FSplit[2 * (M / 2 + 1) + 2] = {};
    alignas(32) double FWork[2 * M] = {}; // M complex values
    // The first stage, from In (M complex values) in FOrder into Z.
    template <bool Inverse> void FirstStage(const double* In, double* Z);
    // The stages from In into Z (M complex values, aligned to 32 bytes); the
    // last stage's second half into LastOut when it is given.
    template <bool Inverse> void Stages(const double* In, double* Z, double* LastOut);
#ifdef VORNIK_SIM_QUADS
    VORNIK_SIM_AVX void ForwardQuads(const double* In, double* Out, double* Work);
    VORNIK_SIM_AVX void InverseSecondHalfQuads(double* Spectrum, double* Out, double* Work);
    // Both directions in one piece of code (not inlined), the less code a
    // burst loads.
    __attribute__((noinline)) VORNIK_SIM_AVX void StagesQuads(const double* In, double* Z,
                                                              double* LastOut, bool Inverse);
#endif
};

// Streaming convolution of one channel with a FIR, in blocks of FixtureBlock:
// Push one block of input, get the output of the same frames (so the caller
// sees the output one block late).
class TBlockConvolver
{
public:
    // Quads are taken only where the processor runs them.
    explicit TBlockConvolver(TVectorPath Path = FastestVectorPath()) : FFft(Path) {}
    TVectorPath Path() const { return FFft.Path(); }
    // Keeps the history of past input, so a new filter takes over smoothly.
    // Leading and trailing taps of 0 cost nothing.
    void SetTaps(const std::vector<double>& Taps);
    void Clear();
    // In and Out: FixtureBlock frames each.
    void Process(const double* In, double* Out);
    // Where the next block's frames go for ProcessStaged, which then
    // filters them as Process would: a block written there needs no copy
    // in (valid until the filter is set anew).
    double* Staging() { return FRaw.data() + (FFrames & (FRing - 1)); }
    void ProcessStaged(double* Out);
    // The input from Back frames before the block after the last one
    // filtered, in one piece for up to FixtureBlock frames (of the blocks
    // filtered: Back at most KeptAtLeast - FixtureBlock); frames before
    // the first are silence. Valid until the filter is set anew.
    static constexpr unsigned KeptAtLeast = 4 * FixtureBlock;
    const double* Recent(unsigned Back) const
    {
        return FRaw.data() + ((FFrames - Back) & (FRing - 1));
    }

private:
    // The signals are real, so a spectrum is kept only up to half the
    // transform size: Bins values of 2 x FixtureBlock.
    static constexpr unsigned Bins = FixtureBlock + 1;
    // The filter is applied from its first tap that is not 0 (FShift) on,
    // to the input delayed by FShift frames.
    unsigned FShift = 0;
    unsigned FParts = 0; // partitions of FixtureBlock taps from FShift on
    // Spectra of the partitions, scaled for the inverse, FParts x Bins (re,
    // im); the products take re h, re h and im h, im h from them in
    // registers.
    std::vector<double> FH;
    // Memory aligned to 32 bytes, for the transform's quads.
    template <class T> struct TAligned
    {
        using value_type = T;
        TAligned() = default;
        template <class U> TAligned(const TAligned<U>&) {}
        T* allocate(std::size_t n)
        {
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(32)));
        }
        void deallocate(T* p, std::size_t n)
        {
            ::operator delete(p, n * sizeof(T), std::align_val_t(32));
        }
        bool operator==(const TAligned&) const { return true; }
    };
    // Spectra of the delayed input's last FParts blocks (each with the block
    // before it), FParts slots of Bins (re, im), each aligned to 32 bytes
    // (SlotValues apart); FHead is the newest. FSlots: where each
    // partition's spectrum lies for the block being made. The forward
    // transform works in the newest; the oldest, once the product has read
    // it, is the inverse's working memory.
    static constexpr unsigned SlotValues = 2 * Bins + 2;
    std::vector<double, TAligned<double>> FFdl;
    double* Slot(unsigned i) { return FFdl.data() + std::size_t(i) * SlotValues; }
    std::vector<const double*> FSlots;
    unsigned FHead = 0;
    // The input as it came, a ring of a power of two frames (FRing), at
    // least the longest filter set and two blocks, followed by a copy of its
    // first two blocks, so that any two blocks of it lie in one piece;
    // frames older than it holds count as silence.
    std::size_t FRing = KeptAtLeast;
    std::vector<double> FRaw = std::vector<double>(FRing + 2 * FixtureBlock, 0.0);
    std::uint64_t FFrames = 0; // input frames so far
    // History counts as long as the longest filter set so far: in blocks,
    // and the first input frame that counts.
    unsigned FKept = 0;
    std::uint64_t FValidFrom = 0;
    // The spectrum of the delayed input's block ending Age blocks before the
    // newest, with the block before it, into Out.
    void InputSpectrum(unsigned Age, double* Out);
    // The product of the partitions' spectra with the input spectra into
    // FAcc (the inverse transform's working memory after it), partition p's
    // input spectrum at Slots[p]; FixedParts: Parts known when compiled (0:
    // not).
    template <unsigned FixedParts>
    void MultiplyAccumulate(const double* const* Slots, unsigned Parts);
#ifdef VORNIK_SIM_QUADS
    template <unsigned FixedParts>
    VORNIK_SIM_AVX void MultiplyAccumulateQuads(const double* const* Slots, unsigned Parts);
#endif
    std::vector<double> FAcc = std::vector<double>(2 * Bins);
    std::vector<double> FReal = std::vector<double>(2 * FixtureBlock);
    TRealFft<FixtureBlock> FFft;
};

} // namespace vornik::platform::sim

// The simulated card's signal chain: the output converter reading the queued
// playback buffers, the playback mixer gains, the generator node, the fixture
// (Zx and R, or its terminals shorted) as a filter, the inputs' front ends
// (uSimFrontEnd.h), the converter delay, the recording mixer gains and the
// input converter with its faults (offset, gain, noise, quantisation,
// clipping) writing into the queued recording buffers.
#include "uSimCardImpl.h"
#include "uSimPair.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef VORNIK_SIM_QUADS
#include <immintrin.h>
#endif

namespace vornik::platform::sim {

namespace {

// As std::nearbyint in the default rounding mode (to nearest, ties to
// even), without the library call for the values a converter sees.
inline double RoundEven(double v)
{
    constexpr double Magic = 6755399441055744.0; // 1.5 x 2^52
    return std::abs(v) < 0x1p51 ? (v + Magic) - Magic : std::nearbyint(v);
}

// clamp(RoundEven(v), Lo, Hi) for integer limits, as one conversion where
// the value fits an int (the conversion rounds as the default mode does).
inline int RoundEvenClamped(double v, int Lo, int Hi)
{
#ifdef __SSE2__
    if (std::abs(v) < 0x1p30) {
        const int n = _mm_cvtsd_si32(_mm_set_sd(v));
        return n < Lo ? Lo : n > Hi ? Hi : n;
    }
#endif
    return int(std::clamp(RoundEven(v), double(Lo), double(Hi)));
}

// Count values of a ring (a power of two in size) from absolute index
// First on, copied in at most two pieces.
void RingRead(const std::vector<double>& Ring, std::uint64_t First, double* To, size_t Count)
{
    const size_t size = Ring.size(), at = size_t(First & (size - 1));
    const size_t n = std::min(Count, size - at);
    std::copy_n(Ring.data() + at, n, To);
    std::copy_n(Ring.data(), Count - n, To + n);
}

void RingWrite(std::vector<double>& Ring, std::uint64_t First, const double* From, size_t Count)
{
    const size_t size = Ring.size(), at = size_t(First & (size - 1));
    const size_t n = std::min(Count, size - at);
    std::copy_n(From, n, Ring.data() + at);
    std::copy_n(From + n, Count - n, Ring.data());
}

// Count values of a ring at absolute indices A0 - Delay on, 0 for those
// before the first (A0 + i < Delay).
void RingReadDelayed(const std::vector<double>& Ring, std::uint64_t A0, std::uint64_t Delay,
                     double* To, size_t Count)
{
    const size_t zeros = A0 >= Delay ? 0 : size_t(std::min<std::uint64_t>(Delay - A0, Count));
    std::fill_n(To, zeros, 0.0);
    RingRead(Ring, A0 + zeros - Delay, To + zeros, Count - zeros);
}

} // namespace

// ---- output -----------------------------------------------------------------

void TSimCardImpl::SkipOutput(std::uint64_t Frames)
{
    // What is left when the queue runs dry was silence.
    if (Out.Queue)
        Out.Position += Out.Queue->Skip(Frames);
}

namespace {

// Frames taken from the queue or given to it in one go.
constexpr std::uint64_t ChunkFrames = 1024;

// One output frame as the converter reads it, both channels (a mono frame
// drives both).
inline void ReadFrame(const WAVEFORMATEX& F, const char* p, double v[2])
{
    v[0] = v[1] = 0;
    const int ch = F.nChannels;
    for (int c = 0; c < ch && c < 2; ++c) {
        if (F.wFormatTag == WaveFormatIeeeFloat) {
            float f;
            std::memcpy(&f, p + 4 * c, 4);
            v[c] = std::clamp(double(f), -1.0, 1.0);
        } else if (F.wBitsPerSample == 8) {
            v[c] = (double(static_cast<unsigned char>(p[c])) - 128) / 128;
        } else {
            std::int16_t s;
            std::memcpy(&s, p + 2 * c, 2);
            v[c] = double(s) / 32768;
        }
    }
    if (ch == 1)
        v[1] = v[0];
}

} // namespace

namespace {

#ifdef VORNIK_SIM_QUADS

// Count stereo 16-bit frames at P into Line, as ProduceOutput joins them,
// four frames at a time on 256-bit registers (the same operations on each
// value); returns the frames done, a multiple of four.
VORNIK_SIM_AVX std::uint64_t JoinStereo16Quads(const double G[2], const char* P,
                                               std::uint64_t Count, double* Line)
{
    const __m256d gain = _mm256_setr_pd(G[0], G[1], G[0], G[1]);
    const __m256d scale = _mm256_set1_pd(1.0 / 32768), half = _mm256_set1_pd(0.5);
    std::uint64_t i = 0;
    for (; i + 4 <= Count; i += 4, P += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
        const __m128i w01 = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16); // frames 0 and 1
        const __m128i w23 = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16); // frames 2 and 3
        // Frames 0 and 2 in one register, 1 and 3 in the other: summed in
        // pairs, they come out in order.
        const __m256d a = _mm256_mul_pd(
            gain, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_unpacklo_epi64(w01, w23)), scale));
        const __m256d b = _mm256_mul_pd(
            gain, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_unpackhi_epi64(w01, w23)), scale));
        _mm256_storeu_pd(Line + i, _mm256_mul_pd(_mm256_hadd_pd(a, b), half));
    }
    return i;
}
#endif

} // namespace

void TSimCardImpl::ProduceOutput(std::uint64_t Until)
{
    const std::uint64_t end = FrameAt(Until, Out.Fmt.nSamplesPerSec);
    if (end <= LineEnd)
        return;
    double g[2];
    PlaybackGains(g);
    const WORD align = Out.Fmt.nBlockAlign;
    const bool pcm16 = Out.Fmt.wFormatTag != WaveFormatIeeeFloat && Out.Fmt.wBitsPerSample == 16;
    const bool mono = Out.Fmt.nChannels == 1;
    // Count frames at P into the generator node from frame J on: both
    // outputs joined there.
    const auto convert = [&](const char* p, std::uint64_t J, std::uint64_t Count) {
        if (pcm16) {
            // Straight into the ring where the run does not wrap round it.
            double spare[ChunkFrames];
            const size_t at = size_t(J & (LineRingSize - 1));
            const bool direct = at + Count <= LineRingSize;
            double* const line = direct ? LineRing.data() + at : spare;
#ifdef __SSE2__
            if (!mono) {
                // Both samples of a frame side by side, the same operations.
                const __m128d gain = _mm_setr_pd(g[0], g[1]);
                const __m128d scale = _mm_set1_pd(1.0 / 32768), half = _mm_set1_pd(0.5);
                std::uint64_t i = 0;
#ifdef VORNIK_SIM_QUADS
                if (Path == TVectorPath::Quads) {
                    i = JoinStereo16Quads(g, p, Count, line);
                    p += 4 * i;
                }
#endif
                // Two frames at a time: their first samples side by side, then
                // their second ones (halving is exact, as dividing by 2 is).
                for (; i + 2 <= Count; i += 2, p += 8) {
                    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
                    const __m128i w = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
                    const __m128d a = _mm_mul_pd(gain, _mm_mul_pd(_mm_cvtepi32_pd(w), scale));
                    const __m128d b = _mm_mul_pd(
                        gain, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(w, 0xEE)), scale));
                    const __m128d sum = _mm_add_pd(_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b));
                    _mm_storeu_pd(line + i, _mm_mul_pd(sum, half));
                }
                for (; i < Count; ++i, p += 4) {
                    int both;
                    std::memcpy(&both, p, 4);
                    const __m128i s = _mm_cvtsi32_si128(both);
                    const __m128i w = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
                    const __m128d v = _mm_mul_pd(gain, _mm_mul_pd(_mm_cvtepi32_pd(w), scale));
                    line[i] = (_mm_cvtsd_f64(v) + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v))) / 2;
                }
            } else
#endif
                for (std::uint64_t i = 0; i < Count; ++i, p += align) {
                    std::int16_t s[2];
                    std::memcpy(&s[0], p, 2);
                    if (mono)
                        s[1] = s[0];
                    else
                        std::memcpy(&s[1], p + 2, 2);
                    const double v0 = double(s[0]) / 32768, v1 = double(s[1]) / 32768;
                    line[i] = (g[0] * v0 + g[1] * v1) / 2;
                }
            if (!direct)
                RingWrite(LineRing, J, line, size_t(Count));
        } else {
            for (std::uint64_t i = 0; i < Count; ++i, p += align) {
                double v[2];
                ReadFrame(Out.Fmt, p, v);
                LineRing[(J + i) & (LineRingSize - 1)] = (g[0] * v[0] + g[1] * v[1]) / 2;
            }
        }
    };
    // The frames are read where they are queued; this holds them only
    // while the stream's own gain scales them.
    if (OutFrames.size() < ChunkFrames * align)
        OutFrames.resize(ChunkFrames * align);
    for (std::uint64_t j = LineEnd; j < end;) {
        const std::uint64_t want = std::min(end - j, ChunkFrames);
        const std::uint64_t got =
            Out.Queue
                ? Out.Queue->FetchInPlace(size_t(want), OutFrames.data(),
                                          [&](const char* P, std::size_t First, std::size_t Count) {
                                              convert(P, j + First, Count);
                                          })
                : 0;
        Out.Position += got;
        // Nothing queued: the converter plays silence.
        for (std::uint64_t i = got; i < want; ++i)
            LineRing[(j + i) & (LineRingSize - 1)] = 0;
        j += want;
    }
    LineEnd = end;
}

// ---- input ------------------------------------------------------------------

namespace {

// What the input converter does to the analog values, kept in locals for
// the length of a call.
struct TConverter
{
    double Gain[2], Offset[2], Recording[2];
    double Sigma; // 0: no noise
    bool Clip;
    double ClipLevel;
    bool Quantise;
};

enum class TSampleKind { Float, Pcm8, Pcm16 };

// Count frames of both analog inputs (A[0], A[1]) into P as the converter
// records them, Channels channels (1 or 2) of the given kind per frame; the
// noise is drawn channel by channel, frame by frame.
template <TSampleKind Kind, int Channels>
void Convert(const TConverter& C, TGaussNoise& Gauss, const double* const A[2], unsigned Count,
             char* P)
{
    constexpr size_t Size = Kind == TSampleKind::Float ? 4 : Kind == TSampleKind::Pcm8 ? 1 : 2;
    for (unsigned i = 0; i < Count; ++i, P += Channels * Size) {
        for (int c = 0; c < Channels; ++c) {
            double x = C.Gain[c] * (C.Recording[c] * A[c][i]) + C.Offset[c];
            if (C.Sigma > 0)
                x += C.Sigma * Gauss();
            if (C.Clip)
                x = std::clamp(x, -C.ClipLevel, C.ClipLevel);
            if constexpr (Kind == TSampleKind::Float) {
                if (C.Quantise)
                    x = RoundEven(x * 8388608.0) / 8388608.0;
                const float f = static_cast<float>(x);
                std::memcpy(P + 4 * c, &f, 4);
            } else if constexpr (Kind == TSampleKind::Pcm8) {
                // RoundEven(x * 128) + 128 is exact, so the offset can come first.
                const int q = RoundEvenClamped(x * 128, -128, 127) + 128;
                P[c] = static_cast<char>(static_cast<unsigned char>(q));
            } else {
                const std::int16_t v =
                    static_cast<std::int16_t>(RoundEvenClamped(x * 32768, -32768, 32767));
                std::memcpy(P + 2 * c, &v, 2);
            }
        }
    }
}

#ifdef __SSE2__
// Convert<Pcm16, 2> with the noise drawn beforehand (Noise: 2 x Count values,
// frame by frame), both channels of a frame side by side: the same
// operations on each value, so the same samples.
template <bool WithNoise, bool WithClip>
void ConvertStereo16(const TConverter& C, const double* Noise, const double* const A[2],
                     unsigned Count, char* P)
{
    const __m128d gain = _mm_setr_pd(C.Gain[0], C.Gain[1]);
    const __m128d rec = _mm_setr_pd(C.Recording[0], C.Recording[1]);
    const __m128d off = _mm_setr_pd(C.Offset[0], C.Offset[1]);
    const __m128d sigma = _mm_set1_pd(C.Sigma);
    const __m128d clipLo = _mm_set1_pd(-C.ClipLevel), clipHi = _mm_set1_pd(C.ClipLevel);
    // Beyond the 16-bit range either way the sample is the end of the range.
    const __m128d lo = _mm_set1_pd(-40000.0), hi = _mm_set1_pd(40000.0);
    const __m128d scale = _mm_set1_pd(32768.0);
    // One frame, both channels in X: rounded as the default mode does, not
    // yet saturated to 16 bits.
    const auto frame = [&](__m128d x, const double* noise) {
        x = _mm_add_pd(_mm_mul_pd(gain, _mm_mul_pd(rec, x)), off);
        if constexpr (WithNoise)
            x = _mm_add_pd(x, _mm_mul_pd(sigma, _mm_loadu_pd(noise)));
        if constexpr (WithClip)
            x = _mm_min_pd(_mm_max_pd(x, clipLo), clipHi);
        return _mm_cvtpd_epi32(_mm_min_pd(_mm_max_pd(_mm_mul_pd(x, scale), lo), hi));
    };
    unsigned i = 0;
    // Two frames at a time, from the channels' pairs of values.
    for (; i + 2 <= Count; i += 2, P += 8) {
        const __m128d a0 = _mm_loadu_pd(A[0] + i), a1 = _mm_loadu_pd(A[1] + i);
        const __m128i q0 = frame(_mm_unpacklo_pd(a0, a1), Noise + 2 * i);
        const __m128i q1 = frame(_mm_unpackhi_pd(a0, a1), Noise + 2 * i + 2);
        const __m128i q = _mm_unpacklo_epi64(q0, q1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(P), _mm_packs_epi32(q, q));
    }
    for (; i < Count; ++i, P += 4) {
        const __m128i q = frame(_mm_setr_pd(A[0][i], A[1][i]), Noise + 2 * i);
        const int both = _mm_cvtsi128_si32(_mm_packs_epi32(q, q));
        std::memcpy(P, &both, 4);
    }
}
#endif

#ifdef VORNIK_SIM_QUADS
// What ConvertStereo16Quads applies, each value twice (two frames).
struct TQuadConverter
{
    __m256d Gain, Recording, Offset, Sigma, ClipLo, ClipHi, Lo, Hi, Scale;
};

// Frames I and I + 1, both channels each, rounded, not yet saturated.
template <bool WithNoise, bool WithClip>
VORNIK_SIM_AVX inline __m128i TwoFramesQuads(const TQuadConverter& K, const double* Noise,
                                             const double* const A[2], unsigned I)
{
    const __m128d a0 = _mm_loadu_pd(A[0] + I), a1 = _mm_loadu_pd(A[1] + I);
    __m256d x = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpacklo_pd(a0, a1)),
                                     _mm_unpackhi_pd(a0, a1), 1);
    x = _mm256_add_pd(_mm256_mul_pd(K.Gain, _mm256_mul_pd(K.Recording, x)), K.Offset);
    if constexpr (WithNoise)
        x = _mm256_add_pd(x, _mm256_mul_pd(K.Sigma, _mm256_loadu_pd(Noise + 2 * I)));
    if constexpr (WithClip)
        x = _mm256_min_pd(_mm256_max_pd(x, K.ClipLo), K.ClipHi);
    return _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(x, K.Scale), K.Lo), K.Hi));
}

// ConvertStereo16 on 256-bit registers, two frames to a register: the same
// operations on each value (no product and sum in one rounding), so the
// same samples.
template <bool WithNoise, bool WithClip>
VORNIK_SIM_AVX void ConvertStereo16Quads(const TConverter& C, const double* Noise,
                                         const double* const A[2], unsigned Count, char* P)
{
    TQuadConverter k;
    k.Gain = _mm256_setr_pd(C.Gain[0], C.Gain[1], C.Gain[0], C.Gain[1]);
    k.Recording = _mm256_setr_pd(C.Recording[0], C.Recording[1], C.Recording[0], C.Recording[1]);
    k.Offset = _mm256_setr_pd(C.Offset[0], C.Offset[1], C.Offset[0], C.Offset[1]);
    k.Sigma = _mm256_set1_pd(C.Sigma);
    k.ClipLo = _mm256_set1_pd(-C.ClipLevel);
    k.ClipHi = _mm256_set1_pd(C.ClipLevel);
    // Beyond the 16-bit range either way the sample is the end of the range.
    k.Lo = _mm256_set1_pd(-40000.0);
    k.Hi = _mm256_set1_pd(40000.0);
    k.Scale = _mm256_set1_pd(32768.0);
    unsigned i = 0;
    for (; i + 4 <= Count; i += 4, P += 16) {
        const __m128i q0 = TwoFramesQuads<WithNoise, WithClip>(k, Noise, A, i);
        const __m128i q1 = TwoFramesQuads<WithNoise, WithClip>(k, Noise, A, i + 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(P), _mm_packs_epi32(q0, q1));
    }
    if (i + 2 <= Count) {
        const __m128i q = TwoFramesQuads<WithNoise, WithClip>(k, Noise, A, i);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(P), _mm_packs_epi32(q, q));
        i += 2;
        P += 8;
    }
    if (i < Count) {
        const double* const rest[2] = {A[0] + i, A[1] + i};
        ConvertStereo16<WithNoise, WithClip>(C, Noise + 2 * i, rest, Count - i, P);
    }
}
#endif

template <TSampleKind Kind>
void ConvertChannels(int Channels, const TConverter& C, TGaussNoise& Gauss,
                     const double* const A[2], unsigned Count, char* P)
{
    if (Channels == 1)
        Convert<Kind, 1>(C, Gauss, A, Count, P);
    else
        Convert<Kind, 2>(C, Gauss, A, Count, P);
}

} // namespace

void TSimCardImpl::LineValues(std::uint64_t First, unsigned Count, DWORD Rate, double* To) const
{
    if (LineRate == 0) {
        std::fill_n(To, Count, 0.0);
        return;
    }
    if (LineRate != Rate) {
        for (unsigned i = 0; i < Count; ++i) {
            const std::uint64_t n = First + i;
            std::uint64_t j = static_cast<std::uint64_t>(u128(n) * LineRate / Rate);
            double g = 0;
            if (j >= 1) {
                j -= 1;
                if (j >= LineStart && j < LineEnd && LineEnd - j <= LineRingSize)
                    g = LineRing[j & (LineRingSize - 1)];
            }
            To[i] = g;
        }
        return;
    }
    // The frames still in the ring, [lo, hi); the others were silence.
    const std::uint64_t lo =
        std::max(LineStart, LineEnd > LineRingSize ? LineEnd - LineRingSize : 0);
    const std::uint64_t hi = LineEnd;
    const std::uint64_t end = First + Count;
    const std::uint64_t from = std::clamp(lo, First, end), to = std::clamp(hi, from, end);
    std::fill_n(To, from - First, 0.0);
    RingRead(LineRing, from, To + (from - First), size_t(to - from));
    std::fill_n(To + (to - First), end - to, 0.0);
}

namespace {

// Count frames of one channel through the converter delay, in place: the
// frames go into Ring from frame index A0 on and come back Delay frames
// later (0 before the first Delay frames).
void DelayRun(std::vector<double>& Ring, std::uint64_t A0, DWORD Delay, double* X, unsigned Count)
{
    const size_t mask = Ring.size() - 1;
    if (Delay + Count <= Ring.size()) {
        // No frame of the run is overwritten before it is read back (with
        // no delay, the run is what comes back).
        RingWrite(Ring, A0, X, Count);
        if (Delay > 0)
            RingReadDelayed(Ring, A0, Delay, X, Count);
        return;
    }
    for (unsigned i = 0; i < Count; ++i) {
        const std::uint64_t a = A0 + i;
        Ring[a & mask] = X[i];
        X[i] = a >= Delay ? Ring[(a - Delay) & mask] : 0;
    }
}

} // namespace

void TSimCardImpl::ConsumeInput(std::uint64_t Until)
{
    const DWORD rate = In.Fmt.nSamplesPerSec;
    const std::uint64_t end = FrameAt(Until, rate);
    TConverter conv{};
    RecordingGains(conv.Recording);
    if (!(NoiseDbOfSigma == Faults.NoiseDb)) {
        NoiseSigma = std::pow(10.0, Faults.NoiseDb / 20);
        NoiseDbOfSigma = Faults.NoiseDb;
    }
    conv.Sigma = Faults.Noise ? NoiseSigma : 0.0;
    const int channels = std::min<int>(In.Fmt.nChannels, 2);
    const bool isFloat = In.Fmt.wFormatTag == WaveFormatIeeeFloat;
    const int bits = In.Fmt.wBitsPerSample;
    const unsigned genDelay = FixtureBlock + FixturePreDelay;
    // The faults stay as they are during the call; kept in locals, they need
    // no reloading after every sample stored and every noise value drawn.
    for (int c = 0; c < 2; ++c) {
        conv.Gain[c] = Faults.Gain[c];
        conv.Offset[c] = Faults.Offset[c];
    }
    conv.Clip = Faults.Clip;
    conv.ClipLevel = Faults.ClipLevel;
    conv.Quantise = Faults.Quantise;
    const DWORD delayFrames = Faults.DelayFrames;
    for (auto& ring : DelayRing) {
        size_t size = ring.size();
        while (size < size_t(delayFrames) + FixtureBlock + 1 && size < DelayRingSize)
            size *= 2;
        if (size > ring.size())
            GrowRing(ring, size, AnalogIndex); // the frames kept so far go on
    }
    const bool frontEnd = FrontEnd.Active();
    // The analog stage runs a fixture block (or what is left of one) at a
    // time; the converter then records the run in one go, straight into the
    // queued buffers. What finds no buffer queued is lost (converted all the
    // same, so that the noise goes on as it would).
    // Input 0's run (the generator node, delayed) is a copy of its own;
    // input 1's is worked on where the fixture's filter gave it (the filter
    // makes the next block only once the run is recorded).
    double analog0[FixtureBlock];
    double* x[2] = {analog0, nullptr};
    char spare[FixtureBlock * 2 * sizeof(float)]; // the widest frame: two floats
#ifdef __SSE2__
    double noise[2 * FixtureBlock];
    const bool stereo16 = !isFloat && bits == 16 && channels == 2;
#endif
#ifdef VORNIK_SIM_QUADS
    const bool quads = Path == TVectorPath::Quads;
#endif
    // Frames First .. First + Count of the run recorded at P.
    const auto convert = [&](unsigned First, unsigned Count, char* P) {
        const double* const a[2] = {x[0] + First, x[1] + First};
        if (isFloat)
            ConvertChannels<TSampleKind::Float>(channels, conv, Gauss, a, Count, P);
        else if (bits == 8)
            ConvertChannels<TSampleKind::Pcm8>(channels, conv, Gauss, a, Count, P);
#ifdef __SSE2__
        else if (stereo16) {
            const double* const z = noise + 2 * First;
            // The form for the noise and the clipping as they are.
            const auto withFlags = [&](auto Convert) {
                if (conv.Sigma > 0 && conv.Clip)
                    Convert(std::true_type{}, std::true_type{});
                else if (conv.Sigma > 0)
                    Convert(std::true_type{}, std::false_type{});
                else if (conv.Clip)
                    Convert(std::false_type{}, std::true_type{});
                else
                    Convert(std::false_type{}, std::false_type{});
            };
#ifdef VORNIK_SIM_QUADS
            if (quads) {
                withFlags([&](auto Noisy, auto Clipped) {
                    ConvertStereo16Quads<Noisy(), Clipped()>(conv, z, a, Count, P);
                });
                return;
            }
#endif
            withFlags([&](auto Noisy, auto Clipped) {
                ConvertStereo16<Noisy(), Clipped()>(conv, z, a, Count, P);
            });
        }
#endif
        else
            ConvertChannels<TSampleKind::Pcm16>(channels, conv, Gauss, a, Count, P);
    };
    // The run's Count frames recorded into the queued buffers.
    const auto Record = [&](unsigned Count) {
        In.Position += Count;
#ifdef __SSE2__
        if (stereo16 && conv.Sigma > 0)
            Gauss.Fill(noise, 2 * Count, Path);
#endif
        const std::size_t stored =
            In.Queue ? In.Queue->StoreInPlace(Count,
                                              [&](char* P, std::size_t First, std::size_t Frames) {
                                                  convert(unsigned(First), unsigned(Frames), P);
                                              })
                     : 0;
        if (stored < Count) {
            convert(unsigned(stored), Count - unsigned(stored), spare);
            Lost += Count - stored;
        }
    };
    // A run stays inside one block of the filter.
    for (std::uint64_t n = InNext; n < end;) {
        unsigned count = unsigned(std::min<std::uint64_t>(end - n, FixtureBlock - BlockPos));
        const std::uint64_t first = n;
        const std::uint64_t a0 = AnalogIndex; // BlockPos is a0 % FixtureBlock
        x[0] = analog0;
        const bool sinkToDelay =
            frontEnd && delayFrames + count <= std::min(DelayRing[0].size(), DelayRing[1].size());
        // The generator node as it was the filter's delay ago, where the
        // filter keeps its input (a copy where the run is worked in place).
        const double* gen0 = Conv.Recent(genDelay - BlockPos);
        if (!sinkToDelay) {
            std::copy_n(gen0, count, x[0]);
            gen0 = x[0];
        }
        // The generator node at these input frames, straight into the
        // filter's block.
        LineValues(first, count, rate, Conv.Staging() + BlockPos);
        // Fixture: the junction through the filter (one block late).
        x[1] = BlockOut.data() + BlockPos;
        // With front ends the filter gives input 1's node whatever is
        // between the terminals (Input1Taps).
        if (Open && !frontEnd)
            std::fill_n(x[1], count, 0.0);
        if (Shorted && !frontEnd)
            std::copy_n(x[0], count, x[1]);
        BlockPos += count;
        // The front ends, then the converter delay.
        if (sinkToDelay) {
            // The front ends' output straight into the delay's rings; the
            // run comes back from there (no frame of it overwritten first).
            FrontEnd.ProcessRun(
                gen0, x[1], count,
                [&](const double* Out0, const double* Out1, unsigned First, unsigned Frames) {
                    RingWrite(DelayRing[0], a0 + First, Out0, Frames);
                    RingWrite(DelayRing[1], a0 + First, Out1, Frames);
                });
            // The converter reads the run where it lies in the rings (unless
            // a slow input thins it out in place); nothing when it records
            // nothing.
            for (int c = 0; Started && c < 2; ++c) {
                const size_t size = DelayRing[c].size();
                const size_t at = size_t((a0 - delayFrames) & (size - 1));
                if (SlowFactor == 1 && a0 >= delayFrames && at + count <= size)
                    x[c] = DelayRing[c].data() + at;
                else
                    RingReadDelayed(DelayRing[c], a0, delayFrames, x[c], count);
            }
        } else {
            if (frontEnd)
                FrontEnd.ProcessRun(x[0], x[1], count);
            for (int c = 0; c < 2; ++c)
                DelayRun(DelayRing[c], a0, delayFrames, x[c], count);
        }
        AnalogIndex += count;
        n += count;
        if (Started && SlowFactor > 1) {
            // A slow input records one frame in SlowFactor.
            unsigned kept = 0;
            for (unsigned i = 0; i < count; ++i)
                if ((first + i) % SlowFactor == 0) {
                    x[0][kept] = x[0][i];
                    x[1][kept] = x[1][i];
                    ++kept;
                }
            count = kept;
        }
        if (Started && count > 0)
            Record(count);
        if (BlockPos == FixtureBlock) {
            Conv.ProcessStaged(BlockOut.data());
            BlockPos = 0;
        }
    }
    InNext = std::max(InNext, end);
    // A fault planned for the middle of a measurement: one second of sound
    // recorded without a break, the Zx terminals open.
    if (!PendingFault.Kind.empty() && Started && !Shorted && In.Position >= rate) {
        const std::string Kind = PendingFault.Kind;
        PendingFault.Kind.clear();
        Inject(Kind);
        FaultDone = true;
    }
}

void TSimCardImpl::Redesign(DWORD Rate)
{
    if (Rate == 0)
        return;
    FixtureTaps =
        DesignFixture(LoadZx.Valid() ? LoadZx : Zx, R, double(Rate), Opt.FrontEnd.Input[1]).Taps;
    if (FrontEndRate != Rate) {
        FrontEnd = TFrontEndFilter(Opt.FrontEnd, double(Rate), true, Path);
        FrontEndRate = Rate;
    }
    ApplyTerminals();
}

void TSimCardImpl::ApplyTerminals()
{
    if (!FrontEnd.Active()) {
        // The signal chain picks the node for shorted or open terminals.
        Conv.SetTaps(FixtureTaps);
        return;
    }
    // Input 1's crosstalk and skew go into the filter, which then gives
    // input 1's node whatever is between the terminals.
    std::vector<double> junction;
    if (Shorted) {
        junction.assign(FixturePreDelay + 1, 0.0);
        junction[FixturePreDelay] = 1; // the generator node, as the filter delays it
    } else if (!Open) {
        junction = FixtureTaps;
    }
    Conv.SetTaps(Input1Taps(Opt.FrontEnd, junction, FixturePreDelay));
}

// ---- mixer paths ------------------------------------------------------------

namespace {

// The mixer's first destination of the given target type (the wave output or
// input it serves), or none.
const TLineRec* DestinationFor(const TSimMixer& M, DWORD TargetType)
{
    for (int d = 0; d < M.DestinationCount(); ++d)
        if (M.SimLayout().Destinations[size_t(d)].TargetType == TargetType)
            return M.Destination(d);
    return nullptr;
}

} // namespace

void TSimCardImpl::FindGainPaths() const
{
    GainPathsFound = true;
    if (const TSimMixer* m = MixerOf(TSimDir::Output)) {
        if (const TLineRec* dst = DestinationFor(*m, MIXERLINE_TARGETTYPE_WAVEOUT)) {
            TPlaybackPath& p = PlaybackPath;
            p.Volume = m->First(*dst, MIXERCONTROL_CONTROLTYPE_VOLUME);
            p.Mute = m->First(*dst, MIXERCONTROL_CONTROLTYPE_MUTE);
            const TLineRec* wave = nullptr;
            const auto& sources = m->SimLayout().Destinations[size_t(dst->Dest)].Sources;
            for (size_t s = 0; s < sources.size() && !wave; ++s)
                if (sources[s].Signal == TLineSignal::Wave)
                    wave = m->SourceLine(dst->Dest, int(s));
            if (wave) {
                p.Wave = true;
                p.WaveVolume = m->First(*wave, MIXERCONTROL_CONTROLTYPE_VOLUME);
                p.WaveMute = m->First(*wave, MIXERCONTROL_CONTROLTYPE_MUTE);
            }
        }
    }
    if (const TSimMixer* m = MixerOf(TSimDir::Input)) {
        if (const TLineRec* dst = DestinationFor(*m, MIXERLINE_TARGETTYPE_WAVEIN)) {
            TRecordingPath& p = RecordingPath;
            p.Mixed = true;
            p.Selector = m->FirstSelector(*dst);
            const auto& sources = m->SimLayout().Destinations[size_t(dst->Dest)].Sources;
            for (size_t s = 0; s < sources.size(); ++s) {
                if (sources[s].Signal != TLineSignal::Fixture)
                    continue;
                const TLineRec* l = m->SourceLine(dst->Dest, int(s));
                p.Fixture.push_back({int(s), m->First(*l, MIXERCONTROL_CONTROLTYPE_VOLUME),
                                     m->First(*l, MIXERCONTROL_CONTROLTYPE_MUTE)});
            }
            p.Volume = m->First(*dst, MIXERCONTROL_CONTROLTYPE_VOLUME);
            p.Mute = m->First(*dst, MIXERCONTROL_CONTROLTYPE_MUTE);
        }
    }
}

void TSimCardImpl::CachedGains(TGains& Gains, void (TSimCardImpl::*FromControls)(double*) const,
                               double g[2]) const
{
    if (Gains.Of != MixerSerial) {
        (this->*FromControls)(Gains.G);
        Gains.Of = MixerSerial;
    }
    g[0] = Gains.G[0];
    g[1] = Gains.G[1];
}

void TSimCardImpl::PlaybackGains(double g[2]) const
{
    CachedGains(PlaybackGainsWere, &TSimCardImpl::PlaybackGainsFromControls, g);
}

void TSimCardImpl::RecordingGains(double g[2]) const
{
    CachedGains(RecordingGainsWere, &TSimCardImpl::RecordingGainsFromControls, g);
}

void TSimCardImpl::PlaybackGainsFromControls(double g[2]) const
{
    if (!GainPathsFound)
        FindGainPaths();
    const TPlaybackPath& p = PlaybackPath;
    for (int c = 0; c < 2; ++c) {
        g[c] = TSimMixer::Gain(p.Volume, c) * (TSimMixer::Muted(p.Mute, c) ? 0 : 1);
        if (p.Wave)
            g[c] *= TSimMixer::Gain(p.WaveVolume, c) * (TSimMixer::Muted(p.WaveMute, c) ? 0 : 1);
    }
}

void TSimCardImpl::RecordingGainsFromControls(double g[2]) const
{
    g[0] = g[1] = 1;
    if (!GainPathsFound)
        FindGainPaths();
    const TRecordingPath& p = RecordingPath;
    if (!p.Mixed)
        return;
    const TCtl* sel = p.Selector;
    double sum[2] = {0, 0};
    for (const TRecordingSource& l : p.Fixture) {
        bool active = false;
        if (sel) {
            // With a selector, the selection decides; line mutes do not count.
            for (DWORD i = 0; i < sel->Items; ++i)
                if (sel->Def.ItemSource[i] == l.Source && sel->Values[i] != 0)
                    active = true;
        }
        for (int c = 0; c < 2; ++c) {
            const bool on = sel ? active : !TSimMixer::Muted(l.Mute, c);
            if (on)
                sum[c] += TSimMixer::Gain(l.Volume, c);
        }
    }
    for (int c = 0; c < 2; ++c)
        g[c] = sum[c] * TSimMixer::Gain(p.Volume, c) * (TSimMixer::Muted(p.Mute, c) ? 0 : 1);
}

std::string TSimCard::SetComponent(const std::string& Text)
{
    TComponent zx = TComponent::Parse(Text);
    if (!zx.Valid())
        return zx.Error();
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    c.CatchUp();
    c.Zx = zx;
    c.Opt.Component = Text;
    c.Redesign(c.InRate);
    return {};
}

std::string TSimCard::Component() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Opt.Component;
}

bool TSimCard::SetReferenceResistor(double Ohms)
{
    if (!(Ohms > 0) || !std::isfinite(Ohms))
        return false;
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    c.CatchUp();
    c.R = Ohms;
    c.Redesign(c.InRate);
    return true;
}

double TSimCard::ReferenceResistor() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->R;
}

void TSimCard::SetShorted(bool Shorted)
{
    FImpl->FixtureCtl.SetShorted(Shorted);
}

bool TSimCard::SetTerminals(TFixtureControl::TTerminals Terminals, double LoadOhms)
{
    return FImpl->FixtureCtl.SetTerminals(Terminals, LoadOhms);
}

bool TSimCard::Shorted() const
{
    return FImpl->FixtureCtl.Shorted();
}

void TSimCard::SetFaults(const TSimFaults& Faults)
{
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    c.CatchUp();
    c.Faults = Faults;
    c.Faults.DelayFrames = std::min<DWORD>(Faults.DelayFrames, DelayRingSize - 2);
    c.Gauss.Reseed(Faults.NoiseSeed);
}

TSimFaults TSimCard::Faults() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Faults;
}

DWORD TSimCard::Latency() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Latency();
}

void TSimCard::PathGains(double Playback[2], double Recording[2]) const
{
    std::lock_guard g(FImpl->M);
    FImpl->PlaybackGains(Playback);
    FImpl->RecordingGains(Recording);
}

std::uint64_t TSimCard::InputFramesLost() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Lost;
}

} // namespace vornik::platform::sim

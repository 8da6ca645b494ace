#include "uSimConverters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vornik::platform::sim {

namespace {

// As std::nearbyint in the default rounding mode (to nearest, ties to
// even), without the library call for the values a converter sees.
inline double RoundEven(double v)
{
    constexpr double Magic = 6755399441055744.0; // 1.5 x 2^52
    return std::abs(v) < 0x1p51 ? (v + Magic) - Magic : std::nearbyint(v);
}

inline int RoundEvenClamped(double v, int Lo, int Hi)
{
    return int(std::clamp(RoundEven(v), double(Lo), double(Hi)));
}

enum class TSampleKind { Float, Pcm8, Pcm16 };

template <TSampleKind Kind>
constexpr std::size_t SampleBytes = Kind == TSampleKind::Float  ? 4
                                    : Kind == TSampleKind::Pcm8 ? 1
                                                                : 2;

// One stored sample as a value of full scale 1.
template <TSampleKind Kind> double ReadSample(const char* P)
{
    if constexpr (Kind == TSampleKind::Float) {
        float f;
        std::memcpy(&f, P, 4);
        return std::clamp(double(f), -1.0, 1.0);
    } else if constexpr (Kind == TSampleKind::Pcm8) {
        return (double(static_cast<unsigned char>(*P)) - 128) / 128;
    } else {
        std::int16_t s;
        std::memcpy(&s, P, 2);
        return double(s) / 32768;
    }
}

// A value stored as a sample (rounded to nearest, ties to even; integers
// saturate at their limits).
template <TSampleKind Kind> void WriteSample(double X, bool Quantise, char* P)
{
    if constexpr (Kind == TSampleKind::Float) {
        if (Quantise)
            X = RoundEven(X * 8388608.0) / 8388608.0;
        const float f = static_cast<float>(X);
        std::memcpy(P, &f, 4);
    } else if constexpr (Kind == TSampleKind::Pcm8) {
        // RoundEven(x * 128) + 128 is exact, so the offset can come first.
        *P = static_cast<char>(
            static_cast<unsigned char>(RoundEvenClamped(X * 128, -128, 127) + 128));
    } else {
        const std::int16_t v =
            static_cast<std::int16_t>(RoundEvenClamped(X * 32768, -32768, 32767));
        std::memcpy(P, &v, 2);
    }
}

template <TSampleKind Kind, int Channels>
void Join(const double G[2], const char* P, std::uint64_t Count, double* Line)
{
    constexpr std::size_t Size = SampleBytes<Kind>;
    const double g0 = G[0], g1 = G[1];
    for (std::uint64_t i = 0; i < Count; ++i, P += Channels * Size) {
        const double v0 = ReadSample<Kind>(P);
        const double v1 = Channels == 2 ? ReadSample<Kind>(P + Size) : v0;
        Line[i] = (g0 * v0 + g1 * v1) / 2;
    }
}

template <TSampleKind Kind, int Channels>
void Record(const TInputConverter& Converter, TGaussNoise& Noise, const double* const A[2],
            unsigned Count, char* P)
{
    constexpr std::size_t Size = SampleBytes<Kind>;
    // In locals: to the compiler, a sample written through P could be any of them.
    const TInputConverter c = Converter;
    constexpr unsigned Chunk = 128;
    double noise[Channels * Chunk];
    for (unsigned done = 0; done < Count; done += Chunk) {
        const unsigned n = std::min(Count - done, Chunk);
        if (c.Sigma > 0)
            Noise.Fill(noise, Channels * n);
        for (unsigned i = 0; i < n; ++i, P += Channels * Size)
            for (int ch = 0; ch < Channels; ++ch) {
                double x = c.Gain[ch] * (c.Recording[ch] * A[ch][done + i]) + c.Offset[ch];
                if (c.Sigma > 0)
                    x += c.Sigma * noise[Channels * i + ch];
                if (c.Clip)
                    x = std::clamp(x, -c.ClipLevel, c.ClipLevel);
                WriteSample<Kind>(x, c.Quantise, P + ch * Size);
            }
    }
}

// Call.template operator()<Kind, Channels>() for F's kind of sample and its
// channels (1 or 2).
template <class TCall> void ForFormat(const WAVEFORMATEX& F, const TCall& Call)
{
    const bool mono = F.nChannels == 1;
    constexpr auto Float = TSampleKind::Float, Pcm8 = TSampleKind::Pcm8, Pcm16 = TSampleKind::Pcm16;
    if (F.wFormatTag == WaveFormatIeeeFloat)
        mono ? Call.template operator()<Float, 1>() : Call.template operator()<Float, 2>();
    else if (F.wBitsPerSample == 8)
        mono ? Call.template operator()<Pcm8, 1>() : Call.template operator()<Pcm8, 2>();
    else
        mono ? Call.template operator()<Pcm16, 1>() : Call.template operator()<Pcm16, 2>();
}

} // namespace

void JoinOutputFrames(const WAVEFORMATEX& F, const double G[2], const char* P, std::uint64_t Count,
                      double* Line)
{
    ForFormat(F,
              [&]<TSampleKind Kind, int Channels>() { Join<Kind, Channels>(G, P, Count, Line); });
}

void RecordFrames(const TInputConverter& C, TGaussNoise& Noise, const WAVEFORMATEX& F,
                  const double* const A[2], unsigned Count, char* P)
{
    ForFormat(F, [&]<TSampleKind Kind, int Channels>() {
        Record<Kind, Channels>(C, Noise, A, Count, P);
    });
}

} // namespace vornik::platform::sim

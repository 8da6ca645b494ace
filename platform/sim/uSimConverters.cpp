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

enum class TSampleKind { Float, Pcm8, Pcm16 };

template <TSampleKind Kind, int Channels>
void Record(const TInputConverter& C, TGaussNoise& Noise, const double* const A[2], unsigned Count,
            char* P)
{
    constexpr std::size_t Size = Kind == TSampleKind::Float ? 4 : Kind == TSampleKind::Pcm8 ? 1 : 2;
    for (unsigned i = 0; i < Count; ++i, P += Channels * Size) {
        for (int c = 0; c < Channels; ++c) {
            double x = C.Gain[c] * (C.Recording[c] * A[c][i]) + C.Offset[c];
            if (C.Sigma > 0)
                x += C.Sigma * Noise();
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

template <TSampleKind Kind>
void RecordChannels(int Channels, const TInputConverter& C, TGaussNoise& Noise,
                    const double* const A[2], unsigned Count, char* P)
{
    if (Channels == 1)
        Record<Kind, 1>(C, Noise, A, Count, P);
    else
        Record<Kind, 2>(C, Noise, A, Count, P);
}

} // namespace

void JoinOutputFrames(const WAVEFORMATEX& F, const double G[2], const char* P, std::uint64_t Count,
                      double* Line)
{
    for (std::uint64_t i = 0; i < Count; ++i, P += F.nBlockAlign) {
        double v[2];
        ReadFrame(F, P, v);
        Line[i] = (G[0] * v[0] + G[1] * v[1]) / 2;
    }
}

void RecordFrames(const TInputConverter& C, TGaussNoise& Noise, const WAVEFORMATEX& F,
                  const double* const A[2], unsigned Count, char* P)
{
    const int channels = std::min<int>(F.nChannels, 2);
    if (F.wFormatTag == WaveFormatIeeeFloat)
        RecordChannels<TSampleKind::Float>(channels, C, Noise, A, Count, P);
    else if (F.wBitsPerSample == 8)
        RecordChannels<TSampleKind::Pcm8>(channels, C, Noise, A, Count, P);
    else
        RecordChannels<TSampleKind::Pcm16>(channels, C, Noise, A, Count, P);
}

} // namespace vornik::platform::sim

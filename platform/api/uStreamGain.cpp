// A playback stream's own gain (see uStreamGain.h).
#include "uStreamGain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vornik::platform {

// Scales interleaved playback samples in place, with one gain per channel. SetFormat records the
// sample layout and decides whether it can be scaled; until it accepts a format, Set refuses and
// Apply does nothing. Set stores the gains in relaxed atomics, so one thread can change them while
// another is inside Apply. Apply loads both gains once per call, so a change takes effect from the
// next call on, never in the middle of a block. Scales makes the same unity test, so that a caller
// can skip copying.
bool TStreamGain::SetFormat(const WAVEFORMATEX& Format)
{
    const bool Pcm = Format.wFormatTag == WAVE_FORMAT_PCM &&
                     (Format.wBitsPerSample == 8 || Format.wBitsPerSample == 16 ||
                      Format.wBitsPerSample == 24 || Format.wBitsPerSample == 32);
    const bool Float = Format.wFormatTag == 3 && Format.wBitsPerSample == 32;
    FUsable = (Pcm || Float) && (Format.nChannels == 1 || Format.nChannels == 2) &&
              Format.nBlockAlign == Format.nChannels * (Format.wBitsPerSample / 8);
    FTag = Format.wFormatTag;
    FBits = Format.wBitsPerSample;
    FChannels = Format.nChannels;
    return FUsable;
}

bool TStreamGain::Set(double Gain0, double Gain1)
{
    if (!FUsable)
        return false;
    // Testing G > 0 also turns NaN into 0, since every comparison with NaN fails; a gain of 1.7
    // becomes 1.
    auto Clamp = [](double G) { return G > 0 ? std::min(G, 1.0) : 0.0; };
    FGain[0].store(Clamp(Gain0), std::memory_order_relaxed);
    FGain[1].store(Clamp(Gain1), std::memory_order_relaxed);
    return true;
}

double TStreamGain::Gain(int Channel) const
{
    return Channel == 0 || Channel == 1 ? FGain[Channel].load(std::memory_order_relaxed) : 1.0;
}

bool TStreamGain::Scales() const
{
    if (!FUsable)
        return false;
    const double G[2] = {FGain[0].load(std::memory_order_relaxed),
                         FGain[1].load(std::memory_order_relaxed)};
    // Mono ignores the second gain: gains of 1 and 0.5 still count as unity there.
    return !(G[0] == 1 && (FChannels == 1 || G[1] == 1));
}

void TStreamGain::Apply(char* Data, std::size_t Frames) const
{
    if (!FUsable || Frames == 0)
        return;
    const double G[2] = {FGain[0].load(std::memory_order_relaxed),
                         FGain[1].load(std::memory_order_relaxed)};
    if (G[0] == 1 && (FChannels == 1 || G[1] == 1))
        return;
    const std::size_t Bytes = FBits / 8;
    const std::size_t Count = Frames * FChannels;
    auto Scaled = [](double V, double Lo, double Hi) {
        return std::clamp(std::nearbyint(V), Lo, Hi);
    };
    for (std::size_t i = 0; i < Count; ++i) {
        // Samples are interleaved: in stereo, sample 5 belongs to channel 5 % 2 = 1 of frame 2.
        const double g = G[i % FChannels];
        char* P = Data + i * Bytes;
        if (FTag == 3) {
            float V;
            std::memcpy(&V, P, 4);
            V = static_cast<float>(V * g);
            std::memcpy(P, &V, 4);
        } else if (FBits == 8) {
            // Unsigned samples rest at 128: byte 28 at gain 0.5 gives (28 - 128) * 0.5 = -50,
            // stored as 78.
            const double V = (static_cast<unsigned char>(*P) - 128.0) * g;
            *P = static_cast<char>(static_cast<int>(Scaled(V, -128, 127)) + 128);
        } else if (FBits == 16) {
            std::int16_t V;
            std::memcpy(&V, P, 2);
            V = static_cast<std::int16_t>(Scaled(V * g, -32768, 32767));
            std::memcpy(P, &V, 2);
        } else if (FBits == 24) {
            const auto* U = reinterpret_cast<const unsigned char*>(P);
            std::int32_t V = U[0] | (U[1] << 8) | (static_cast<std::int32_t>(U[2]) << 16);
            // Extends the sign of bit 23: bytes FF FF FF read as 16777215 and become -1.
            if (V & 0x800000)
                V -= 0x1000000;
            V = static_cast<std::int32_t>(Scaled(V * g, -8388608, 8388607));
            P[0] = static_cast<char>(V & 0xFF);
            P[1] = static_cast<char>((V >> 8) & 0xFF);
            P[2] = static_cast<char>((V >> 16) & 0xFF);
        } else {
            std::int32_t V;
            std::memcpy(&V, P, 4);
            V = static_cast<std::int32_t>(Scaled(V * g, -2147483648.0, 2147483647.0));
            std::memcpy(P, &V, 4);
        }
    }
}

} // namespace vornik::platform

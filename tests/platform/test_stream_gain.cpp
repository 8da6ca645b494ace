// A playback stream's own gain: the samples of every format it takes scaled
// per channel, rounded to the nearest value and kept within the format's
// range; formats it cannot scale refused and left alone.
#include "uStreamGain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using vornik::platform::TStreamGain;

namespace {

// Derives the block size and byte rate from the other fields: 16 bits and 2 channels give 4 bytes
// a frame and 192000 bytes a second. The 12-bit stereo format used below still gets a whole 3
// bytes a frame.
WAVEFORMATEX Format(WORD Tag, WORD Bits, WORD Channels)
{
    WAVEFORMATEX F{};
    F.wFormatTag = Tag;
    F.nChannels = Channels;
    F.nSamplesPerSec = 48000;
    F.wBitsPerSample = Bits;
    F.nBlockAlign = static_cast<WORD>(Channels * Bits / 8);
    F.nAvgBytesPerSec = F.nSamplesPerSec * F.nBlockAlign;
    return F;
}

// Copies the samples' memory as it is, so results are later compared byte for byte, floats
// included.
template <class T> std::vector<char> Bytes(const std::vector<T>& Samples)
{
    std::vector<char> Out(Samples.size() * sizeof(T));
    std::memcpy(Out.data(), Samples.data(), Out.size());
    return Out;
}

// Packs the low three bytes of each value, lowest first: -1000 is FFFFFC18 in hex and becomes 18
// FC FF.
std::vector<char> Bytes24(const std::vector<std::int32_t>& Samples)
{
    std::vector<char> Out;
    for (const std::int32_t V : Samples)
        for (int B = 0; B < 3; ++B)
            Out.push_back(static_cast<char>((V >> (8 * B)) & 0xFF));
    return Out;
}

struct TGainCase
{
    const char* Name;
    WAVEFORMATEX Format;
    // Gain0 scales the first channel and Gain1 the second; a mono format uses Gain0 alone.
    double Gain0, Gain1;
    std::vector<char> In, Out; // frames before and after
};

} // namespace

TEST(StreamGain, ScalesEveryFormatPerChannel)
{
    // Ties go to the even value: 0.5 gives 0, 1.5 gives 2, and in 24 bits 8388607 / 2 = 4194303.5
    // gives 4194304. Unsigned 8-bit samples are scaled about 128, so 0 at half gain is 128 - 64 =
    // 64, and a gain of 0 gives 128. The float gains are powers of two, which keeps the expected
    // values exact to the bit.
    const TGainCase Cases[] = {
        {"Pcm16Halved", Format(WAVE_FORMAT_PCM, 16, 2), 0.5, 0.25,
         Bytes<std::int16_t>({1000, 1000, -32768, 32767, 3, -3}),
         Bytes<std::int16_t>({500, 250, -16384, 8192, 2, -1})}, // 1.5 -> 2, -0.75 -> -1
        {"Pcm16HalfToEven", Format(WAVE_FORMAT_PCM, 16, 2), 0.5, 0.5,
         Bytes<std::int16_t>({1, 3, -1, -3}), Bytes<std::int16_t>({0, 2, 0, -2})},
        {"Pcm16Mono", Format(WAVE_FORMAT_PCM, 16, 1), 0.125, 1.0, Bytes<std::int16_t>({800, -800}),
         Bytes<std::int16_t>({100, -100})},
        {"Pcm8AroundTheMiddle", Format(WAVE_FORMAT_PCM, 8, 2), 0.5, 0.0,
         Bytes<std::uint8_t>({255, 255, 0, 0, 128, 200}),
         Bytes<std::uint8_t>({192, 128, 64, 128, 128, 128})}, // 127/2 = 63.5 -> 64
        {"Pcm24", Format(WAVE_FORMAT_PCM, 24, 2), 0.5, 0.5,
         Bytes24({-8388608, 8388607, 1000, -1000}), Bytes24({-4194304, 4194304, 500, -500})},
        {"Pcm32", Format(WAVE_FORMAT_PCM, 32, 2), 0.25, 0.5,
         Bytes<std::int32_t>({-2147483647 - 1, 2147483647}),
         Bytes<std::int32_t>({-536870912, 1073741824})},
        {"Float", Format(3, 32, 2), 0.5, 0.25, Bytes<float>({1.0f, -1.0f, 0.3f, 0.8f}),
         Bytes<float>({0.5f, -0.25f, 0.15f, 0.2f})},
        {"GainsClampedToZeroAndOne", Format(WAVE_FORMAT_PCM, 16, 2), 2.0, -1.0,
         Bytes<std::int16_t>({1000, 1000}), Bytes<std::int16_t>({1000, 0})},
    };
    for (const TGainCase& C : Cases) {
        TStreamGain Gain;
        // The format comes before the gains, since Set answers false while no format has been
        // accepted.
        ASSERT_TRUE(Gain.SetFormat(C.Format)) << C.Name;
        ASSERT_TRUE(Gain.Set(C.Gain0, C.Gain1)) << C.Name;
        std::vector<char> Data = C.In;
        // Apply works in place and counts frames, not bytes: the first case has 12 bytes at 4 a
        // frame, so 3 frames.
        Gain.Apply(Data.data(), Data.size() / C.Format.nBlockAlign);
        EXPECT_EQ(Data, C.Out) << C.Name;
    }
}

TEST(StreamGain, UnityAndUnscalableFormatsLeaveTheSamples)
{
    const std::vector<char> Samples = Bytes<std::int16_t>({1234, -4321, 7, -7});
    {
        TStreamGain Gain; // unity until set
        ASSERT_TRUE(Gain.SetFormat(Format(WAVE_FORMAT_PCM, 16, 2)));
        std::vector<char> Data = Samples;
        Gain.Apply(Data.data(), 2);
        EXPECT_EQ(Data, Samples);
    }
    const WAVEFORMATEX Refused[] = {
        Format(WAVE_FORMAT_PCM, 12, 2), // no whole bytes
        Format(3, 64, 2),               // double
        Format(WAVE_FORMAT_PCM, 16, 6), // more channels than gains
        Format(0x55, 16, 2),            // a compressed format
    };
    // After a refused format the object must stay inert: Set fails too, and Apply changes nothing.
    for (const WAVEFORMATEX& F : Refused) {
        TStreamGain Gain;
        EXPECT_FALSE(Gain.SetFormat(F)) << F.wFormatTag << "/" << F.wBitsPerSample;
        EXPECT_FALSE(Gain.Set(0.5, 0.5));
        std::vector<char> Data = Samples;
        Gain.Apply(Data.data(), 1);
        EXPECT_EQ(Data, Samples);
    }
}

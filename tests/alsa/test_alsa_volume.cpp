// The mapping between the mixer services' 0..65535 volumes and the raw steps
// of ALSA volume elements, for the kinds of elements cards have.
#include "uAlsaVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace vornik::platform::alsa;

namespace {

constexpr long Mute = -9999999; // ALSA's level of a step that mutes

// An element whose steps lie Step/100 dB apart from DbAtMin at raw 0 to
// raw Max; with MuteAtMin raw 0 mutes instead.
TVolumeScale DbScale(long Max, long DbAtMin, long Step, bool MuteAtMin)
{
    TVolumeScale S;
    S.Law = TVolumeLaw::Decibel;
    S.Min = 0;
    S.Max = Max;
    S.DbMin = MuteAtMin ? Mute : DbAtMin;
    S.DbMax = DbAtMin + Step * Max;
    S.RawToDb = [=](long Raw) { return MuteAtMin && Raw == 0 ? Mute : DbAtMin + Step * Raw; };
    return S;
}

struct TDbCase
{
    const char* Name;
    TVolumeScale Scale;
    long Step; // 1/100 dB per raw step
};

} // namespace

TEST(AlsaVolume, Decibel_EachHalvingIsSixDecibelsToTheNearestStep)
{
    const TDbCase Cases[] = {
        {"codec master, 0.75 dB steps to 0 dB", DbScale(87, -6525, 75, false), 75},
        {"capture with gain, up to +30 dB", DbScale(63, -1725, 75, false), 75},
        {"USB volume, 1 dB steps, muting minimum", DbScale(100, -9900, 100, true), 100},
        {"fine steps of 0.01 dB", DbScale(12000, -12000, 1, false), 1},
    };
    for (const TDbCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TVolumeScale& S = C.Scale;
        EXPECT_EQ(RawFromVolume(S, 65535), S.Max);
        EXPECT_EQ(RawFromVolume(S, 70000), S.Max);
        EXPECT_EQ(RawFromVolume(S, 0), S.Min);
        EXPECT_EQ(VolumeFromRaw(S, S.Max), 65535u);
        EXPECT_EQ(VolumeFromRaw(S, S.Min), 0u);
        for (int Halvings = 1; Halvings <= 6; ++Halvings) {
            const auto Value = static_cast<DWORD>(std::nearbyint(65535.0 / (1 << Halvings)));
            const long Raw = RawFromVolume(S, Value);
            const double Wanted = S.DbMax - 2000.0 * std::log10(65535.0 / Value);
            // The nearest step: within half a step of the wanted level.
            EXPECT_LE(std::fabs(S.RawToDb(Raw) - Wanted), C.Step / 2.0 + 1e-9)
                << Halvings << " halvings: raw " << Raw;
            // Read back, the value is the step's own level as an amplitude.
            const double Back = VolumeFromRaw(S, Raw);
            EXPECT_NEAR(20 * std::log10(Back / 65535.0) * 100, S.RawToDb(Raw) - S.DbMax, 1.0);
        }
    }
}

TEST(AlsaVolume, Decibel_BelowTheRangeIsTheMinimum)
{
    const TVolumeScale S = DbScale(87, -6525, 75, false);
    // 10 / 65535 is -76 dB, below the element's -65.25 dB.
    EXPECT_EQ(RawFromVolume(S, 10), 0);
    EXPECT_EQ(RawFromVolume(S, 40), 1); // -64.3 dB: nearest to -64.5
}

TEST(AlsaVolume, WithoutDecibels_LinearOrCubicOverTheRawRange)
{
    struct TCase
    {
        const char* Name;
        TVolumeLaw Law;
        long Min, Max;
        DWORD Value;
        long Raw;
        DWORD Back;
    };
    const TCase Cases[] = {
        {"linear half", TVolumeLaw::Linear, 0, 31, 32768, 16, 33824},
        {"linear with offset range", TVolumeLaw::Linear, 10, 110, 16384, 35, 16384},
        {"linear full", TVolumeLaw::Linear, 0, 31, 65535, 31, 65535},
        {"sound server half", TVolumeLaw::Cubic, 0, 65536, 32768, 52016, 32767},
        {"sound server quarter", TVolumeLaw::Cubic, 0, 65536, 16384, 41285, 16383},
        {"sound server zero", TVolumeLaw::Cubic, 0, 65536, 0, 0, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TVolumeScale S;
        S.Law = C.Law;
        S.Min = C.Min;
        S.Max = C.Max;
        EXPECT_EQ(RawFromVolume(S, C.Value), C.Raw);
        EXPECT_NEAR(VolumeFromRaw(S, C.Raw), C.Back, 1.0);
    }
}

TEST(AlsaVolume, EmptyRange_IsAlwaysZero)
{
    TVolumeScale S;
    S.Min = S.Max = 5;
    EXPECT_EQ(RawFromVolume(S, 40000), 5);
    EXPECT_EQ(VolumeFromRaw(S, 5), 0u);
}

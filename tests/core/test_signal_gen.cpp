// Test-signal computation into memory blocks of the stream's layout.
#include "uSignalGen.h"

#include "uCommon.h"
#include "uFour1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds the stream format the tests pass to the generators. UpdateWaveFormat runs last so that it
// works from the final rate, width and channel count. A 16-bit stereo frame takes 4 bytes, so a
// 2048-frame period needs 8192.
WAVEFORMATEX Format(std::uint32_t Rate, WORD Bits, WORD Channels = 2)
{
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nSamplesPerSec = Rate;
    f.wBitsPerSample = Bits;
    f.nChannels = Channels;
    UpdateWaveFormat(f);
    return f;
}

// Shared state of the generator tests: Buffer holds the last generated period and Errors collects
// the reported failures. GoogleTest builds a new fixture for each test, but within one test Errors
// keeps growing until it is cleared.
struct GenFixture : ::testing::Test
{
    std::vector<std::string> Errors;
    // Keeps just the messages whose flag is false, so an empty Errors after a call means no
    // failure was reported.
    TLogEvent Log = [this](const std::string& t, bool normal) {
        if (!normal)
            Errors.push_back(t);
    };

    // Generated period as 16-bit samples per channel.
    std::vector<BYTE> Buffer;
    // Joins two bytes, low byte first, and goes through uint16_t so that the top bit becomes the
    // sign: FF FF reads as -1. Frame 50, channel 1 of a stereo buffer starts at byte (50 * 2 + 1)
    // * 2 = 202. Channels must match the format that filled Buffer, and the index is not checked.
    int Sample16(std::size_t Frame, int Ch, WORD Channels = 2) const
    {
        const BYTE* p = Buffer.data() + (Frame * Channels + Ch) * 2;
        return std::int16_t(std::uint16_t(p[0] | (p[1] << 8)));
    }
    bool MultiSin(const WAVEFORMATEX& f, std::int32_t High = 9, std::int32_t Step = 1,
                  std::int32_t Nominal = 1024)
    {
        // Sized to exactly one period and refilled with 0xEE, so samples left from an earlier call
        // cannot satisfy a later check.
        Buffer.assign(SignalBufferBytes(MultiSinLength(f.nSamplesPerSec), f), 0xEE);
        return FillMultiSin(Buffer.data(), Buffer.size(), f, High, Step, Nominal,
                            "TWaveOut.MultiSin", Log);
    }
};

TEST(MultiSinLength, FollowsSampleRate)
{
    const struct
    {
        // The pairs 74999/75000 and 150000/150001 pin the switching points: 75000 already takes
        // the longer period, while 150000 still keeps 4096.
        std::uint32_t Rate, Length;
    } cases[] = {{8000, 2048},  {44100, 2048},  {74999, 2048},  {75000, 4096},
                 {96000, 4096}, {150000, 4096}, {150001, 8192}, {192000, 8192}};
    for (const auto& c : cases)
        EXPECT_EQ(MultiSinLength(c.Rate), c.Length) << c.Rate;
}

TEST_F(GenFixture, MultiSin16_KnownFrames)
{
    ASSERT_TRUE(MultiSin(Format(44100, 16)));
    EXPECT_TRUE(Errors.empty());
    const struct
    {
        // Frames 1 and 2047, 2 and 2046, and 273 and 1775 are mirror pairs with opposite signs.
        // The peak is 0.45 of full scale: 0.45 * 32767 = 14745.15, stored as 14745.
        std::size_t Frame;
        int Value;
    } frames[] = {{0, 0},       {1, 6564}, {2, 6556},      {3, 4666},     {4, 6540},
                  {273, 14745}, {1024, 0}, {1775, -14745}, {2046, -6556}, {2047, -6564}};
    for (const auto& f : frames) {
        EXPECT_EQ(Sample16(f.Frame, 0), f.Value) << "frame " << f.Frame;
        EXPECT_EQ(Sample16(f.Frame, 1), f.Value) << "frame " << f.Frame;
    }
}

// Each component makes whole cycles per period, so the period is odd:
// s(L - i) = -s(i), s(0) = s(L/2) = 0.
TEST_F(GenFixture, MultiSin16_PeakAndOddPeriodPerRate)
{
    const struct
    {
        std::uint32_t Rate;
        std::size_t Length, PeakFrame;
    } cases[] = {{11025, 2048, 273},
                 {48000, 2048, 273},
                 {96000, 4096, 547},
                 {100000, 4096, 547},
                 {192000, 8192, 1093}};
    for (const auto& c : cases) {
        ASSERT_TRUE(MultiSin(Format(c.Rate, 16)));
        // Both start values lie outside the 16-bit range, so frame 0 replaces them.
        int maxV = -99999, minV = 99999;
        std::size_t maxAt = 0, minAt = 0;
        for (std::size_t i = 0; i < c.Length; ++i) {
            const int v = Sample16(i, 0);
            ASSERT_EQ(v, Sample16(i, 1));
            // The strict comparison keeps the first frame that reaches an extreme. The mirrored
            // positions expected below therefore hold only if a single frame has the peak value
            // after rounding.
            if (v > maxV) {
                maxV = v;
                maxAt = i;
            }
            if (v < minV) {
                minV = v;
                minAt = i;
            }
            // Frame 0 is skipped because its mirror would be frame Length, one past the period.
            // One unit of difference is allowed for rounding. At the middle frame the mirror is
            // the frame itself, which forces its value to 0.
            if (i > 0) {
                EXPECT_LE(std::abs(v + Sample16(c.Length - i, 0)), 1) << c.Rate << " " << i;
            }
        }
        EXPECT_EQ(maxV, 14745) << c.Rate;
        EXPECT_EQ(minV, -14745) << c.Rate;
        EXPECT_EQ(maxAt, c.PeakFrame) << c.Rate;
        EXPECT_EQ(minAt, c.Length - c.PeakFrame) << c.Rate;
        EXPECT_EQ(Sample16(0, 0), 0) << c.Rate;
        EXPECT_EQ(Sample16(c.Length / 2, 0), 0) << c.Rate;
    }
}

// The sum of the components written straight from its formula, a sine per
// frame and component; the generator must give the same samples.
TEST_F(GenFixture, MultiSin_SamplesOfTheDirectSum)
{
    const struct
    {
        // Component k makes 2^(k * Step) cycles per period, so 3/2 gives 1, 4, 16 and 64. The
        // cases 10/3 and 30/1 both reach 2^30 cycles. Once the cycle count is a multiple of the
        // period length, each frame advances by whole turns and the component adds nothing but
        // rounding.
        std::uint32_t Rate;
        std::int32_t High, Step;
    } cases[] = {{8000, 9, 1},  {44100, 9, 1}, {100000, 9, 1},  {192000, 9, 1},
                 {44100, 0, 1}, {44100, 3, 2}, {100000, 10, 3}, {192000, 30, 1}};
    for (const auto& c : cases) {
        const std::uint32_t L = MultiSinLength(c.Rate);
        std::vector<long double> direct(L);
        long double peak = 0;
        for (std::uint32_t i = 0; i < L; ++i) {
            for (std::int32_t k = 0; k <= c.High; ++k)
                direct[i] += std::sin(static_cast<long double>(1u << (k * c.Step)) * TwoPi *
                                      static_cast<long double>(i) / static_cast<long double>(L));
            // The largest positive value is enough as the peak, because the sum is odd and its
            // minimum has the same magnitude. The whole period must be summed before any sample
            // can be scaled to 0.45 / peak.
            peak = std::max(peak, direct[i]);
        }
        for (const WORD bits : {WORD(8), WORD(16)}) {
            // One channel, so sample i starts at byte i * bytes.
            const WAVEFORMATEX f = Format(c.Rate, bits, 1);
            ASSERT_TRUE(MultiSin(f, c.High, c.Step)) << c.Rate;
            const std::size_t bytes = bits / 8;
            int differ = 0;
            for (std::uint32_t i = 0; i < L; ++i) {
                BYTE want[2] = {};
                (bits == 16 ? ExtendedToSmallInt : ExtendedToByte)(want, 0.45L / peak * direct[i]);
                // Compares the stored bytes exactly, with no tolerance. Mismatches are counted so
                // that a failing case gives one report instead of one per frame.
                differ += std::memcmp(want, Buffer.data() + i * bytes, bytes) != 0;
            }
            EXPECT_EQ(differ, 0) << c.Rate << " Hz, " << c.High << "/" << c.Step << ", " << bits
                                 << " bits";
        }
    }
}

TEST_F(GenFixture, MultiSin_NominalLengthHasNoEffect)
{
    ASSERT_TRUE(MultiSin(Format(44100, 16), 9, 1, 1024));
    // A copy is needed because the next MultiSin call refills Buffer.
    const std::vector<BYTE> first = Buffer;
    ASSERT_TRUE(MultiSin(Format(44100, 16), 9, 1, 0));
    EXPECT_EQ(Buffer, first);
}

TEST_F(GenFixture, MultiSin8_MidpointAndRange)
{
    // 8-bit samples are unsigned, with zero at 127.5, which is stored as 128.
    const WAVEFORMATEX f = Format(44100, 8);
    ASSERT_TRUE(MultiSin(f));
    ASSERT_EQ(Buffer.size(), 2048u * 2);
    EXPECT_EQ(Buffer[0], 128);
    EXPECT_EQ(Buffer[1], 128);
    EXPECT_EQ(*std::max_element(Buffer.begin(), Buffer.end()), 185); // 0.45*127.5+127.5 = 184.875
    EXPECT_EQ(*std::min_element(Buffer.begin(), Buffer.end()), 70);  // 70.125
}

TEST_F(GenFixture, MultiSin_FillsOnlyItsPeriod)
{
    const WAVEFORMATEX f = Format(44100, 16);
    // The 8 extra bytes are two more stereo frames. They are included in the size passed on, so
    // only the period length can keep the generator from filling them.
    Buffer.assign(SignalBufferBytes(2048, f) + 8, 0xEE);
    ASSERT_TRUE(FillMultiSin(Buffer.data(), Buffer.size(), f, 9, 1, 1024, "Op", Log));
    for (std::size_t i = Buffer.size() - 8; i < Buffer.size(); ++i)
        EXPECT_EQ(Buffer[i], 0xEE);
}

TEST_F(GenFixture, MultiSin_ErrorsWriteTheCreationLine)
{
    const struct
    {
        const char* Name;
        // With High 9 and Step 4 the last power would be 2^36. The last case is one byte short of
        // the 2048 * 4 needed.
        std::int32_t High, Step;
        std::size_t Bytes;
        const char* Line;
    } cases[] = {
        {"no component", -1, 1, 8192,
         "TWaveOut.MultiSin: Signal creation error. Count= 2048, Index= 0"},
        {"power beyond 32 bits", 9, 4, 8192,
         "TWaveOut.MultiSin: Signal creation error. Count= 2048, Index= 0"},
        {"negative step", 3, -1, 8192,
         "TWaveOut.MultiSin: Signal creation error. Count= 2048, Index= 0"},
        {"buffer too small", 9, 1, 8191,
         "TWaveOut.MultiSin: Signal creation error. Buffer too small. Count= 2048"},
    };
    for (const auto& c : cases) {
        Errors.clear();
        std::vector<BYTE> buf(c.Bytes, 0xEE);
        EXPECT_FALSE(FillMultiSin(buf.data(), buf.size(), Format(44100, 16), c.High, c.Step, 1024,
                                  "TWaveOut.MultiSin", Log))
            << c.Name;
        // Comparing the whole list also requires that exactly one line was reported, hence the
        // clear before each case.
        EXPECT_EQ(Errors, std::vector<std::string>{c.Line}) << c.Name;
    }
}

// A 16-bit writer that rejects every value from the 100th call on.
int WriterCalls = 0;
// Calls 1 to 100 store their value; call 101 throws before touching Dest. The count is a global
// because a plain function pointer carries no state, so it must be set to 0 before each run.
void FailingWriter(void* Dest, long double Value)
{
    if (++WriterCalls > 100)
        throw std::range_error("rejected");
    ExtendedToSmallInt(Dest, Value);
}

TEST_F(GenFixture, RejectedValue_StopsWithFrameIndex)
{
    const WAVEFORMATEX f = Format(44100, 16);
    Buffer.assign(SignalBufferBytes(2048, f), 0xEE);
    WriterCalls = 0;
    EXPECT_FALSE(FillMultiSin(Buffer.data(), Buffer.size(), f, 9, 1, 1024, "TWaveOut.MultiSin", Log,
                              &FailingWriter));
    // Two samples per frame: call 101 is frame 50, channel 0.
    EXPECT_EQ(Errors, std::vector<std::string>{
                          "TWaveOut.MultiSin: Signal creation error. Count= 2048, Index= 50"});
    // Byte 200 is the first byte of frame 50, at 4 bytes per frame.
    EXPECT_EQ(Buffer[50 * 4], 0xEE) << "nothing written after the rejected value";

    Errors.clear();
    // Without this reset the trapezium would fail on its first sample and report index 0. Its
    // period is 2 * (4 + 44) = 96 frames, so call 101 again falls in frame 50.
    WriterCalls = 0;
    EXPECT_FALSE(FillTrapezium(Buffer.data(), Buffer.size(), f, 1e-4L, 1e-3L, "TWaveOut.Trapezium",
                               Log, &FailingWriter));
    EXPECT_EQ(Errors, std::vector<std::string>{
                          "TWaveOut.Trapezium: Signal creation error. Count= 96, Index= 50"});
}

TEST(TrapeziumShape, FrameCounts)
{
    const struct
    {
        long double Rise, Hold;
        // Length is 2 * (Ramp + HoldFrames): at 48000 Hz a rise of 4.8 frames becomes 5, and 2 *
        // (5 + 48) = 106. A ramp has at least one frame even for a rise of 0, while the hold may
        // round down to none.
        std::uint32_t Rate, Ramp, HoldFrames, Length;
    } cases[] = {
        {1e-4L, 1e-3L, 11025, 1, 11, 24},
        {1e-4L, 1e-3L, 22050, 2, 22, 48},
        {1e-4L, 1e-3L, 44100, 4, 44, 96},
        {1e-4L, 1e-3L, 48000, 5, 48, 106},
        {1e-4L, 1e-3L, 96000, 10, 96, 212},
        {1e-4L, 1e-3L, 100000, 10, 100, 220},
        {0.25L, 1, 5, 1, 5, 12}, // rise 1.25 frames -> 1
        {0.5L, 1, 5, 2, 5, 14},  // rise 2.5 frames -> 2 (ties to even)
        {0.7L, 1, 5, 4, 5, 18},  // rise 3.5 frames -> 4
        {0, 0.5L, 1, 1, 0, 2},   // hold 0.5 frames -> 0
        {0, 1.5L, 1, 1, 2, 6},   // hold 1.5 frames -> 2
    };
    for (const auto& c : cases) {
        TTrapeziumShape s;
        ASSERT_TRUE(TrapeziumShape(c.Rise, c.Hold, c.Rate, s)) << c.Rate;
        EXPECT_EQ(s.RampFrames, c.Ramp) << double(c.Rise) << " " << c.Rate;
        EXPECT_EQ(s.HoldFrames, c.HoldFrames) << double(c.Hold) << " " << c.Rate;
        EXPECT_EQ(s.Length, c.Length) << c.Rate;
    }
}

TEST(TrapeziumShape, RefusesUnusableTimes)
{
    // Negative, NaN and infinite times are refused. So is a hold of 1e6 seconds, which at 44100 Hz
    // is 4.41e10 frames and does not fit in 32 bits.
    const long double bad[][2] = {{-1e-4L, 1e-3L},
                                  {1e-4L, -1e-3L},
                                  {std::nanl(""), 1e-3L},
                                  {1e-4L, HUGE_VALL},
                                  {1e-4L, 1e6L}};
    for (const auto& b : bad) {
        TTrapeziumShape s;
        // A marker value: a refused call must leave the caller's shape length as it was.
        s.Length = 77;
        EXPECT_FALSE(TrapeziumShape(b[0], b[1], 44100, s)) << double(b[0]) << " " << double(b[1]);
        EXPECT_EQ(s.Length, 77u);
    }
}

TEST_F(GenFixture, Trapezium16_OnePeriod)
{
    const WAVEFORMATEX f = Format(44100, 16);
    Buffer.assign(SignalBufferBytes(96, f), 0xEE);
    ASSERT_TRUE(
        FillTrapezium(Buffer.data(), Buffer.size(), f, 1e-4L, 1e-3L, "TWaveOut.Trapezium", Log));
    // Rising ramp -0.225, 0, 0.225, 0.45; 44 frames high; falling 0.225, 0,
    // -0.225, -0.45; 44 frames low.
    std::vector<int> expected = {-7373, 0, 7373, 14745};
    expected.insert(expected.end(), 44, 14745);
    for (int v : {7373, 0, -7373, -14745})
        expected.push_back(v);
    expected.insert(expected.end(), 44, -14745);
    for (std::size_t p = 0; p < 96; ++p) {
        EXPECT_EQ(Sample16(p, 0), expected[p]) << p;
        EXPECT_EQ(Sample16(p, 1), expected[p]) << p;
    }
}

TEST_F(GenFixture, Trapezium_ShortRampIsASquareWave)
{
    // At 11025 Hz the rise is 1.1 frames, so the ramp is one frame that lands directly on the new
    // level. With 11 hold frames, each half has 12 equal samples.
    const WAVEFORMATEX f = Format(11025, 16);
    Buffer.assign(SignalBufferBytes(24, f), 0xEE);
    ASSERT_TRUE(FillTrapezium(Buffer.data(), Buffer.size(), f, 1e-4L, 1e-3L, "Op", Log));
    for (std::size_t p = 0; p < 24; ++p)
        EXPECT_EQ(Sample16(p, 0), p < 12 ? 14745 : -14745) << p;
}

TEST_F(GenFixture, Trapezium_NoHoldIsATriangle)
{
    // At 1000 Hz the rise is 4 frames and the hold of 0.4 frames rounds to 0, giving 2 * 4 = 8
    // frames.
    const WAVEFORMATEX f = Format(1000, 16, 1);
    Buffer.assign(SignalBufferBytes(8, f), 0xEE);
    ASSERT_TRUE(FillTrapezium(Buffer.data(), Buffer.size(), f, 0.004L, 0.0004L, "Op", Log));
    const int expected[] = {-7373, 0, 7373, 14745, 7373, 0, -7373, -14745};
    for (std::size_t p = 0; p < 8; ++p)
        EXPECT_EQ(Sample16(p, 0, 1), expected[p]) << p;
}

TEST_F(GenFixture, Trapezium_Errors)
{
    const WAVEFORMATEX f = Format(44100, 16);
    // One byte less than the 384 that 96 stereo frames take.
    std::vector<BYTE> buf(SignalBufferBytes(96, f) - 1);
    EXPECT_FALSE(FillTrapezium(buf.data(), buf.size(), f, 1e-4L, 1e-3L, "TWaveOut.Trapezium", Log));
    // The buffer is still too short here, yet the line expected reports count 0: the times are
    // checked before the size.
    EXPECT_FALSE(FillTrapezium(buf.data(), buf.size(), f, -1, 1e-3L, "TWaveOut.Trapezium", Log));
    EXPECT_EQ(Errors, (std::vector<std::string>{
                          "TWaveOut.Trapezium: Signal creation error. Buffer too small. Count= 96",
                          "TWaveOut.Trapezium: Signal creation error. Count= 0, Index= 0"}));
    // A format with less than one byte per sample has no layout at all.
    WAVEFORMATEX odd = Format(44100, 4);
    std::vector<BYTE> any(64);
    // Drops the two lines above, so that the count checked below belongs to this call alone.
    Errors.clear();
    EXPECT_FALSE(FillTrapezium(any.data(), any.size(), odd, 1e-4L, 1e-3L, "Op", Log));
    EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(GenFixture, NoSink_WritesNothingAndStillFails)
{
    std::vector<BYTE> buf(4);
    // The 4 bytes hold one frame of the 2048 needed, so the call must fail. The log is an empty
    // std::function, which throws when called, so the error path has to test it first.
    EXPECT_FALSE(FillMultiSin(buf.data(), buf.size(), Format(44100, 16), 9, 1, 1024, "Op", {}));
}

} // namespace

// Wave format procedures, sample converters, processing chain and number text.
#include "uCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <locale>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Bit for bit: equal values of equal sign.
bool SameBits(long double a, long double b)
{
    // Equality alone would accept +0 for -0, so the sign bits are compared as well. A NaN does not
    // equal itself, so a pair of NaNs counts as different.
    return a == b && std::signbit(a) == std::signbit(b);
}

TEST(WaveFormat, InitThenUpdate_GivesDefaultDerivedFields)
{
    WAVEFORMATEX f;
    // The 0xAB fill makes untouched fields recognisable: a 16-bit field that InitWaveFormat leaves
    // alone still reads 0xABAB afterwards.
    std::memset(&f, 0xAB, sizeof f);
    InitWaveFormat(f);
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nChannels, 2);
    EXPECT_EQ(f.wBitsPerSample, 8);
    EXPECT_EQ(f.nSamplesPerSec, 11025u);
    EXPECT_EQ(f.cbSize, 0);
    EXPECT_EQ(f.nBlockAlign, 0xABAB) << "InitWaveFormat keeps the derived fields";
    UpdateWaveFormat(f);
    // Two channels of one byte make a 2-byte frame, and 11025 frames of 2 bytes make 22050 bytes
    // per second.
    EXPECT_EQ(f.nBlockAlign, 2);
    EXPECT_EQ(f.nAvgBytesPerSec, 22050u);
}

// The first three fields go into the record, and Align and Avg are what UpdateWaveFormat must
// derive from them.
struct FormatCase
{
    WORD Channels;
    WORD Bits;
    DWORD Rate;
    WORD Align;
    DWORD Avg;
};

TEST(WaveFormat, Update_ComputesAlignAndByteRate)
{
    // Bits are cut to whole bytes before the channel count is applied: 12 bits give 1 byte, so two
    // channels align to 2 and not 3, and 4 bits give 0 bytes, so both derived fields become 0.
    // Zero channels are accepted and also give zeros.
    const FormatCase cases[] = {
        {2, 16, 44100, 4, 176400},  {1, 8, 8000, 1, 8000}, {2, 12, 22050, 2, 44100},
        {1, 16, 100000, 2, 200000}, {2, 4, 44100, 0, 0},   {0, 16, 44100, 0, 0},
    };
    for (const FormatCase& c : cases) {
        WAVEFORMATEX f{};
        f.nChannels = c.Channels;
        f.wBitsPerSample = c.Bits;
        f.nSamplesPerSec = c.Rate;
        UpdateWaveFormat(f);
        EXPECT_EQ(f.nBlockAlign, c.Align) << c.Channels << " ch, " << c.Bits << " bits";
        EXPECT_EQ(f.nAvgBytesPerSec, c.Avg) << c.Channels << " ch, " << c.Bits << " bits";
    }
}

TEST(WaveFormat, Update_OutOfRange_ThrowsAndKeepsRecord)
{
    WAVEFORMATEX f{};
    // 40000 channels of 2 bytes need an alignment of 80000, above the 65535 a WORD can hold. The 7
    // and 9 below are marks that show whether a failed update wrote anything.
    f.nChannels = 40000;
    f.wBitsPerSample = 16;
    f.nSamplesPerSec = 8000;
    f.nBlockAlign = 7;
    f.nAvgBytesPerSec = 9;
    EXPECT_THROW(UpdateWaveFormat(f), std::range_error);
    EXPECT_EQ(f.nBlockAlign, 7);
    EXPECT_EQ(f.nAvgBytesPerSec, 9u);

    f.nChannels = 2;
    // Here the alignment of 4 would fit, but 4 times this rate does not fit a DWORD. The alignment
    // must still be 7 afterwards, so neither field may be stored until both have been worked out.
    f.nSamplesPerSec = 0xFFFFFFFFu;
    EXPECT_THROW(UpdateWaveFormat(f), std::overflow_error);
    EXPECT_EQ(f.nBlockAlign, 7);
    EXPECT_EQ(f.nAvgBytesPerSec, 9u);
}

TEST(WaveFormat, InRange_AtMostTwoChannelsSixteenBitsAndAHundredThousandFrames)
{
    // Each rejected row breaks a single limit and keeps the other two, so a missing check on
    // channels, bits or rate shows up by itself. The first row sits exactly on all three limits
    // and must pass.
    const struct
    {
        WORD Channels;
        WORD Bits;
        DWORD Rate;
        bool InRange;
    } cases[] = {{2, 16, 100000, true},
                 {1, 8, 8000, true},
                 {3, 16, 44100, false},
                 {2, 24, 44100, false},
                 {2, 16, 100001, false}};
    for (const auto& c : cases) {
        WAVEFORMATEX f{};
        f.nChannels = c.Channels;
        f.wBitsPerSample = c.Bits;
        f.nSamplesPerSec = c.Rate;
        EXPECT_EQ(WaveFormatInRange(f), c.InRange)
            << c.Channels << " ch, " << c.Bits << " bits, " << c.Rate;
    }
}

TEST(WaveFormat, FirstUsableDevice_IsTheLowestUsableNumber)
{
    const std::vector<bool> usable = {false, true, true};
    // The index is unchecked, so the search must ask only about numbers below the count it was
    // given, and with a count of 0 it must not ask at all.
    const auto isUsable = [&usable](int d) { return usable[std::size_t(d)]; };
    EXPECT_EQ(FirstUsableDevice(3, isUsable), 1);
    // With a count of 1 only device 0 is considered, and it is unusable. Device 1 would do but
    // lies beyond the count, so the answer is -1.
    EXPECT_EQ(FirstUsableDevice(1, isUsable), -1);
    EXPECT_EQ(FirstUsableDevice(0, isUsable), -1);
}

// A device that takes at most MaxChannels, MaxBits and MaxRate. One that
// refuses the default format keeps it: nothing richer is tried with success.
struct ProbeCase
{
    WORD MaxChannels;
    WORD MaxBits;
    DWORD MaxRate;
    // These three are the format the probe must leave in the record, which differs from the
    // device's maxima when the default format is refused.
    WORD Channels;
    WORD Bits;
    DWORD Rate;
};

TEST(WaveFormat, ProbeRichest_SettlesOnTheRichestAcceptedFormat)
{
    // The 48001 row needs a search that is exact to one frame per second, since a list of
    // customary rates would miss it. In the last row the device takes one channel, so the
    // two-channel default is refused and 2, 8, 11025 remains despite the higher limits for bits
    // and rate.
    const ProbeCase cases[] = {
        {2, 16, 100000, 2, 16, 100000}, {2, 16, 44100, 2, 16, 44100}, {2, 8, 22050, 2, 8, 22050},
        {2, 16, 11025, 2, 16, 11025},   {2, 16, 48001, 2, 16, 48001}, {1, 16, 96000, 2, 8, 11025},
    };
    for (const ProbeCase& c : cases) {
        WAVEFORMATEX f{};
        f.nSamplesPerSec = 1; // the probe starts from the default format
        // The query takes no argument: it looks at f by reference, because the probe writes each
        // candidate format into f before asking about it.
        const auto query = [&f, &c] {
            return f.nChannels <= c.MaxChannels && f.wBitsPerSample <= c.MaxBits &&
                   f.nSamplesPerSec <= c.MaxRate;
        };
        ProbeRichestFormat(f, query, "TTest");
        EXPECT_EQ(f.nChannels, c.Channels) << c.MaxRate;
        EXPECT_EQ(f.wBitsPerSample, c.Bits) << c.MaxRate;
        EXPECT_EQ(f.nSamplesPerSec, c.Rate) << c.MaxRate;
        EXPECT_EQ(f.nBlockAlign, c.Channels * c.Bits / 8) << "the derived fields are updated";
        EXPECT_EQ(f.nAvgBytesPerSec, c.Rate * f.nBlockAlign);
    }
}

TEST(WaveFormat, ProbeRichest_DeviceThatTakesEverything_ThrowsNamingTheOwner)
{
    WAVEFORMATEX f{};
    // Runs the probe and turns its outcome into text. If nothing is thrown the result is "no
    // error", which fails the comparison, and an exception of another type leaves the lambda and
    // fails the test.
    const auto message = [&f](const std::function<bool()>& Query) {
        try {
            ProbeRichestFormat(f, Query, "TWaveX");
        } catch (const std::overflow_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // A query that refuses nothing puts no bound on channels or bits, and the probe reports a
    // value overflow. The next query bounds those two and leaves the rate open, so the rate is
    // what overflows there.
    EXPECT_EQ(message([] { return true; }), "TWaveX.ProbeFormat: value overflow");
    EXPECT_EQ(message([&f] { return f.nChannels <= 2 && f.wBitsPerSample <= 16; }),
              "TWaveX.ProbeFormat: rate overflow");
}

struct WriteCase
{
    long double Value;
    bool Accepted;
    // Ignored when Accepted is false; those rows give 0 as a filler.
    int Stored;
};

TEST(SampleWriters, ExtendedToByte_RoundsHalfToEvenAndRejectsOutOfRange)
{
    // The expected bytes follow value * 127.5 + 127.5. Zero gives 127.5, a tie that goes to the
    // even 128, and 0.5 gives 191.25, stored as 191. The range is judged after rounding: 1.0039
    // gives about 255.497 and still fits as 255, while 1.004 gives 255.51, which would round to
    // 256 and is refused.
    const WriteCase cases[] = {
        {0, true, 128},
        {-1, true, 0},
        {1, true, 255},
        {0.5L, true, 191},
        {-0.5L, true, 64},
        {1.0039L, true, 255},
        {-1.0039L, true, 0},
        {1.004L, false, 0},
        {-1.0041L, false, 0},
        {std::numeric_limits<long double>::quiet_NaN(), false, 0},
        {std::numeric_limits<long double>::infinity(), false, 0},
    };
    for (const WriteCase& c : cases) {
        // A mark outside the expected results, so a rejected value that was stored anyway would be
        // noticed.
        BYTE b = 0x5A;
        if (c.Accepted) {
            ExtendedToByte(&b, c.Value);
            EXPECT_EQ(b, c.Stored) << double(c.Value);
        } else {
            EXPECT_THROW(ExtendedToByte(&b, c.Value), std::range_error) << double(c.Value);
            EXPECT_EQ(b, 0x5A) << "nothing stored for " << double(c.Value);
        }
    }
}

TEST(SampleWriters, ExtendedToSmallInt_RoundsHalfToEvenAndRejectsOutOfRange)
{
    // The scale is 32767.5, so 0.45 becomes 14745.375 and is stored as 14745. The two ends differ:
    // -1 becomes -32767.5, a tie that goes to the even -32768 and fits, while 1 becomes 32767.5,
    // which goes to 32768 and is refused.
    const WriteCase cases[] = {
        {0, true, 0},
        {0.45L, true, 14745},
        {-0.45L, true, -14745},
        {-1, true, -32768},
        {0.99998L, true, 32767},
        {1, false, 0},
        {-1.00004L, false, 0},
        {std::numeric_limits<long double>::quiet_NaN(), false, 0},
    };
    for (const WriteCase& c : cases) {
        // The first two bytes receive the sample and the third is a guard against writing too far.
        BYTE raw[3] = {0x11, 0x22, 0x33};
        if (c.Accepted) {
            ExtendedToSmallInt(raw, c.Value);
            // Puts the bytes together low byte first, whatever the byte order of the machine, then
            // reads the 16 bits as a signed number.
            const int stored = std::int16_t(std::uint16_t(raw[0] | (raw[1] << 8)));
            EXPECT_EQ(stored, c.Stored) << double(c.Value);
        } else {
            EXPECT_THROW(ExtendedToSmallInt(raw, c.Value), std::range_error) << double(c.Value);
            EXPECT_EQ(raw[0], 0x11);
            EXPECT_EQ(raw[1], 0x22);
        }
        EXPECT_EQ(raw[2], 0x33) << "writes exactly two bytes";
    }
}

TEST(SampleWriters, ExtendedToSmallInt_StoresLittleEndianAtUnalignedAddress)
{
    BYTE raw[4] = {};
    ExtendedToSmallInt(raw + 1, 0.45L); // 14745 = 0x3999
    EXPECT_EQ(raw[1], 0x99);
    EXPECT_EQ(raw[2], 0x39);
    ExtendedToSmallInt(raw + 1, -1); // -32768 = 0x8000
    EXPECT_EQ(raw[1], 0x00);
    EXPECT_EQ(raw[2], 0x80);
}

TEST(SampleReaders, KnownSamples)
{
    const BYTE b0 = 0, b255 = 255, b128 = 128, b127 = 127;
    // A byte b reads as (2b - 255) / 255. No byte reads as zero, and 127 and 128 lie equally far
    // on either side of it.
    EXPECT_EQ(ByteToExtended(&b0), -1.0L);
    EXPECT_NEAR(double(ByteToExtended(&b255)), 1.0, 1e-18);
    EXPECT_NEAR(double(ByteToExtended(&b128)), 1.0 / 255, 1e-18);
    EXPECT_NEAR(double(ByteToExtended(&b127)), -1.0 / 255, 1e-18);

    // Sixteen-bit samples are divided by 32767.5, so stored 0 reads as exactly zero, 32767 falls
    // just short of 1, and -32768 lies slightly beyond -1.
    const struct
    {
        BYTE Lo, Hi;
        long double Expected;
    } words[] = {{0x00, 0x00, 0.0L},
                 {0xFF, 0x7F, 32767.0L / 32767.5L},
                 {0x00, 0x80, -32768.0L / 32767.5L},
                 {0xFF, 0xFF, -1.0L / 32767.5L}};
    for (const auto& w : words) {
        const BYTE raw[2] = {w.Lo, w.Hi};
        // The tolerance of 1e-18 is finer than the spacing of doubles near 1, so for the two
        // extreme samples both sides must convert to the same double.
        EXPECT_NEAR(double(SmallIntToExtended(raw)), double(w.Expected), 1e-18);
    }
}

TEST(SampleConverters, WritingWhatWasRead_GivesBackEverySample)
{
    // The counter is an int because a BYTE would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const BYTE src = BYTE(b);
        BYTE dst = 0;
        ExtendedToByte(&dst, ByteToExtended(&src));
        ASSERT_EQ(dst, src);
    }
    // This includes -32768, which reads as about -1.000015. The writer must therefore accept
    // values a little outside -1 to 1, or the lowest sample could not be written back.
    for (int s = -32768; s < 32768; ++s) {
        const BYTE src[2] = {BYTE(s & 0xFF), BYTE((s >> 8) & 0xFF)};
        BYTE dst[2] = {};
        ExtendedToSmallInt(dst, SmallIntToExtended(src));
        ASSERT_EQ(dst[0], src[0]) << s;
        ASSERT_EQ(dst[1], src[1]) << s;
    }
}

TEST(SampleConverters, Select_SixteenBitsOnlyForSixteen)
{
    // Bit depths other than 16 fall back to the byte converter, even those wider than 8 bits. The
    // block tests below count on the same rule when they work out the sample size.
    for (WORD bits : {0, 8, 12, 24, 32})
        EXPECT_EQ(SelectWriter(bits), &ExtendedToByte) << bits;
    EXPECT_EQ(SelectWriter(16), &ExtendedToSmallInt);
    EXPECT_EQ(SelectReader(8), &ByteToExtended);
    EXPECT_EQ(SelectReader(16), &SmallIntToExtended);
}

// The block reader against the per-sample reader and a pass over the values:
// every stored value appears once in channel 0 (with each channel count),
// and the peaks of a two-frame block of that value are compared for each;
// the same for the peaks alone and for the block read with corrections.
TEST(BlockReader, EveryStoredValue_SameValuesAndPeaksAsTheReader)
{
    const struct
    {
        WORD Bits;
        std::size_t Channels;
    } cases[] = {{16, 2}, {16, 1}, {8, 2}, {8, 1}, {16, 3}, {12, 2}};
    for (const auto& c : cases) {
        // Must agree with SelectReader, which treats every listed depth except 16 as single bytes.
        // The 12-bit case therefore steps through the block one byte per sample.
        const std::size_t sampleBytes = c.Bits == 16 ? 2 : 1;
        const int count = c.Bits == 16 ? 65536 : 256;
        const TSampleReader reader = SelectReader(c.Bits);
        // Stored value v of a channel, as bytes at p.
        const auto store = [&](BYTE* p, int v) {
            p[0] = BYTE(v & 0xFF);
            if (sampleBytes == 2)
                p[1] = BYTE((v >> 8) & 0xFF);
        };
        // Calibration-like corrections, a negative gain, and a channel left
        // as read (the first c.Channels entries of each set).
        const std::vector<std::vector<TSampleCorrection>> corrections = {
            {{true, 0.001L, 1.01L}, {true, -0.0123L, 0.987L}, {true, 0.5L, 3}},
            {{true, 0, -2.5L}, {true, 1.0L / 3, 1e-3L}, {true, -0.25L, 1}},
            {{true, 0.001L, 1.01L}, {false, 0.5L, 7}, {true, 0.25L, 0.5L}},
            {{false, 0.5L, 7}, {true, 0.001L, 1.01L}, {false, 0, 1}},
        };
        // Returns an assertion result and not void, so the callers can add the stored value to the
        // message and choose whether a failure ends the test.
        const auto check = [&](const std::vector<BYTE>& raw, std::size_t frames) {
            // One byte in front: the samples need not be aligned.
            TDataMatrix data(c.Channels, TDataVector(frames, 99));
            // No sample reads as 99, so an entry the block reader skipped is caught. With no
            // frames the peak must still be overwritten, with 0.
            std::vector<long double> peaks(c.Channels, 99);
            ReadBlock(raw.data() + 1, frames, c.Bits, data, peaks.data());
            std::vector<long double> peaksOnly(c.Channels, 99);
            BlockPeaks(raw.data() + 1, frames, c.Bits, c.Channels, peaksOnly.data());
            for (std::size_t ch = 0; ch < c.Channels; ++ch) {
                long double peak = 0;
                for (std::size_t j = 0; j < frames; ++j) {
                    // Samples are interleaved by frame. In 16-bit stereo, frame 3 of channel 1
                    // starts at (3 * 2 + 1) * 2 = 14 bytes after the first sample.
                    const long double want =
                        reader(raw.data() + 1 + (j * c.Channels + ch) * sampleBytes);
                    if (!SameBits(data[ch][j], want))
                        return ::testing::AssertionFailure()
                               << "bits " << c.Bits << " channels " << c.Channels << " channel "
                               << ch << " frame " << j;
                    peak = std::max(peak, std::fabs(want));
                }
                if (!SameBits(peaks[ch], peak))
                    return ::testing::AssertionFailure()
                           << "bits " << c.Bits << " channels " << c.Channels << " channel " << ch
                           << " peak " << double(peaks[ch]) << " wanted " << double(peak);
                if (!SameBits(peaksOnly[ch], peak))
                    return ::testing::AssertionFailure()
                           << "bits " << c.Bits << " channels " << c.Channels << " channel " << ch
                           << " peak without the values " << double(peaksOnly[ch]);
            }
            // Read and corrected in one pass: what the stored values become
            // when corrected afterwards.
            for (const auto& set : corrections) {
                TDataMatrix corrected(c.Channels, TDataVector(frames, 99));
                ReadBlockCorrected(raw.data() + 1, frames, c.Bits, corrected, set.data());
                for (std::size_t ch = 0; ch < c.Channels; ++ch)
                    for (std::size_t j = 0; j < frames; ++j) {
                        const TSampleCorrection& k = set[ch];
                        // The order matters because the comparison is bit for bit: subtract the
                        // offset first, then multiply, in long double. Where Apply is false, the
                        // offset and gain must be ignored, which is why such entries hold values
                        // like 0.5 and 7 that would visibly change the sample.
                        const long double want =
                            k.Apply ? (data[ch][j] - k.Offset) * k.Gain : data[ch][j];
                        if (!SameBits(corrected[ch][j], want))
                            return ::testing::AssertionFailure()
                                   << "bits " << c.Bits << " channels " << c.Channels << " channel "
                                   << ch << " frame " << j << " corrected by " << double(k.Offset)
                                   << ", " << double(k.Gain);
                    }
            }
            return ::testing::AssertionSuccess();
        };

        // Every value in order on channel 0, the others shifted.
        std::vector<BYTE> all(1 + std::size_t(count) * c.Channels * sampleBytes);
        // v is the stored pattern, so in 16 bits the values from 32768 up are the negative
        // samples. The shift modulo count lets every other channel run through all values too, in
        // another order: channel 1 starts at 12345 in 16 bits and at 57 in 8 bits.
        for (int v = 0; v < count; ++v)
            for (std::size_t ch = 0; ch < c.Channels; ++ch)
                store(all.data() + 1 + (std::size_t(v) * c.Channels + ch) * sampleBytes,
                      (v + int(ch) * 12345) % count);
        EXPECT_TRUE(check(all, std::size_t(count)));

        // The peak of each value: a block of it and a smaller neighbour.
        std::vector<BYTE> two(1 + 2 * c.Channels * sampleBytes);
        for (int v = 0; v < count; ++v) {
            for (std::size_t ch = 0; ch < c.Channels; ++ch) {
                const int w = (v + int(ch) * 7919) % count;
                store(two.data() + 1 + ch * sampleBytes, w);
                // The halving applies to the stored pattern, so the peak can fall in either frame.
                // In 16 bits w = 40000 is -25536 beside 20000, and the first frame wins; w = 65535
                // is -1 beside 32767, and the second wins.
                store(two.data() + 1 + (c.Channels + ch) * sampleBytes, w / 2);
            }
            ASSERT_TRUE(check(two, 2)) << "value " << v;
        }
        // With no frames nothing is read, and each peak must come back as 0.
        EXPECT_TRUE(check(two, 0));
    }
}

// The peaks of blocks of every length around the sizes the peak pass takes
// at once, with the largest magnitude planted at each place of the block in
// turn (one channel at a time, as a positive and as a negative sample, the
// extremes of the format among them): each channel's peak is its own.
TEST(BlockReader, PeakAtEveryPlace_SixteenBitBlocksOfAnyLength)
{
    // The fixed seed repeats the same background on each run, so a failure can be reproduced.
    std::mt19937 random(20261223);
    // The background stays within 1000 in magnitude, so a planted 1001 or -1001 is the peak by a
    // single step and any planted value outranks all its neighbours.
    std::uniform_int_distribution<int> small(-1000, 1000);
    // -32768 has no positive counterpart in 16 bits, so a peak pass that negates in that width
    // would get it wrong. Its magnitude must also rank above that of 32767.
    const int planted[] = {32767, -32768, 1001, -1001, -32767};
    std::vector<std::size_t> lengths;
    for (std::size_t frames = 0; frames <= 40; ++frames)
        lengths.push_back(frames);
    for (const std::size_t frames : {4096, 4097, 4099, 4103, 4104})
        lengths.push_back(frames);
    for (const std::size_t channels : {std::size_t(1), std::size_t(2)}) {
        for (const std::size_t frames : lengths) {
            const std::size_t count = frames * channels;
            // One byte in front: the samples need not be aligned.
            std::vector<BYTE> raw(1 + 2 * count);
            const auto store = [&](std::size_t i, int v) {
                raw[1 + 2 * i] = BYTE(v & 0xFF);
                raw[2 + 2 * i] = BYTE((v >> 8) & 0xFF);
            };
            std::vector<int> samples(count);
            for (std::size_t i = 0; i < count; ++i)
                store(i, samples[i] = small(random));
            // Every place of a short block, the first and last 24 of a long one.
            for (std::size_t at = 0; at < count; ++at) {
                // Blocks of up to 40 frames hold at most 80 samples and stay below the limit of
                // 100, so they are tested at every place. Writing at + 24 < count avoids a
                // subtraction that would wrap for small unsigned counts.
                if (at >= 24 && at + 24 < count && count > 100)
                    continue;
                for (const int v : planted) {
                    store(at, v);
                    long double want[2] = {0, 0};
                    // The expected peaks are taken anew over the whole block, so the channel
                    // without the planted value is checked against its own background peak as
                    // well.
                    for (std::size_t i = 0; i < count; ++i)
                        want[i % channels] =
                            std::max(want[i % channels],
                                     std::fabs(SmallIntToExtended(raw.data() + 1 + 2 * i)));
                    long double got[2] = {99, 99};
                    BlockPeaks(raw.data() + 1, frames, 16, channels, got);
                    for (std::size_t ch = 0; ch < channels; ++ch)
                        ASSERT_TRUE(SameBits(got[ch], want[ch]))
                            << channels << " channels, " << frames << " frames, " << v
                            << " at sample " << at << ": channel " << ch << " peak "
                            << double(got[ch]) << ", wanted " << double(want[ch]);
                }
                // Without this the planted value would stay in the block and hide the smaller ones
                // planted later.
                store(at, samples[at]);
            }
        }
    }
}

// --- processing chain -------------------------------------------------------

struct ChainFixture : ::testing::Test
{
    TSignalProcessing Chain;
    std::vector<int> Calls;
    // Builds a callback that records its Id and then returns Result. It holds a pointer to the
    // fixture, so it must not be called after the fixture is gone.
    TProcessingEvent Returning(int Id, std::int32_t Result)
    {
        return [this, Id, Result](TDataMatrix&) {
            Calls.push_back(Id);
            return Result;
        };
    }
};

TEST_F(ChainFixture, Process_EmptyChain_ReturnsZero)
{
    TDataMatrix m(2, TDataVector(4, 1));
    EXPECT_EQ(Chain.Process(m), 0);
}

TEST_F(ChainFixture, Process_StopsAtFirstNonZero)
{
    const struct
    {
        std::vector<std::int32_t> Results;
        std::int32_t Expected;
        std::vector<int> Called;
    } cases[] = {
        {{0, 5, 7}, 5, {0, 1}},
        {{0, 0, 0}, 0, {0, 1, 2}},
        {{-3}, -3, {0}},
        {{0, 0, 9}, 9, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        // A new chain for each case, since callbacks added to the fixture's Chain would still be
        // there for the next one. Calls is shared and has to be cleared.
        TSignalProcessing chain;
        Calls.clear();
        for (std::size_t i = 0; i < c.Results.size(); ++i)
            chain.AddProcessing(Returning(int(i), c.Results[i]));
        TDataMatrix m(1, TDataVector(2));
        EXPECT_EQ(chain.Process(m), c.Expected);
        EXPECT_EQ(Calls, c.Called);
    }
}

TEST_F(ChainFixture, Process_SameCallbackTwice_RunsTwice)
{
    const TProcessingEvent p = Returning(1, 0);
    Chain.AddProcessing(p);
    Chain.AddProcessing(p);
    // An empty matrix is enough here because the callbacks do not look at it.
    TDataMatrix m;
    Chain.Process(m);
    EXPECT_EQ(Calls, (std::vector<int>{1, 1}));
}

TEST_F(ChainFixture, Process_LaterCallbackSeesInPlaceChange)
{
    Chain.AddProcessing([](TDataMatrix& d) {
        d[0][1] = 42;
        return 0;
    });
    long double seen = 0;
    Chain.AddProcessing([&seen](TDataMatrix& d) {
        seen = d[0][1];
        return 0;
    });
    TDataMatrix m(1, TDataVector(3, 0));
    Chain.Process(m);
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(m[0][1], 42) << "the caller's matrix itself is changed";
}

TEST_F(ChainFixture, Process_CallbackAddedWhileRunning_RunsFromNextCall)
{
    Chain.AddProcessing([this](TDataMatrix&) {
        Calls.push_back(0);
        // The first call finds 1 entry and adds 20, the second finds 21 and adds 20 more, and from
        // 41 on nothing is added. The callback must survive its own chain growing while it runs.
        if (Chain.Chain.size() < 40) // enough appends to move a vector's storage
            for (int i = 0; i < 20; ++i)
                Chain.AddProcessing(Returning(1, 0));
        return 0;
    });
    TDataMatrix m;
    EXPECT_EQ(Chain.Process(m), 0);
    EXPECT_EQ(Calls, std::vector<int>{0});
    Calls.clear();
    Chain.Process(m);
    // The second call runs the original and the 20 added by the first call. The 20 that are
    // appended during this call must not run yet.
    EXPECT_EQ(Calls.size(), 1u + 20u);
}

TEST_F(ChainFixture, Process_ExceptionFromCallback_ReachesCaller)
{
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    Chain.AddProcessing([](TDataMatrix&) -> std::int32_t { throw std::range_error("x"); });
    Chain.AddProcessing(Returning(1, 0));
    TDataMatrix m;
    EXPECT_THROW(Chain.Process(m), std::range_error);
    EXPECT_TRUE(Calls.empty());
}

// --- number text ------------------------------------------------------------

// The peak of a block against a pass over its values, compared by the ten
// stored bytes: magnitudes that differ in the last significand bit or
// across a power of two, denormals, signed zeros, the largest value, and
// the values no comparison of bits may order (infinity, NaN and the
// encodings arithmetic never makes), anywhere in the block.
TEST(BlockPeak, SameValueAsAPassOverTheValues)
{
    using LD = long double;
    using Lim = std::numeric_limits<LD>;
    // An x87 extended value from its significand and sign-and-exponent word.
    const auto Raw = [](std::uint64_t Significand, std::uint16_t SignExponent) {
        // The significand fills the first 8 bytes, with its leading 1 stored explicitly as the top
        // bit, and the sign and exponent take the next 2. Any bytes after those are padding.
        LD v = 0;
        std::memcpy(&v, &Significand, sizeof Significand);
        std::memcpy(reinterpret_cast<unsigned char*>(&v) + 8, &SignExponent, sizeof SignExponent);
        return v;
    };
    // A 64-bit significand marks the x87 format. Elsewhere these encodings do not exist, and an
    // ordinary 0.5 takes their place.
    const bool x87 = Lim::digits == 64;
    // An unnormal has a nonzero exponent but a clear top significand bit. The x87 treats it as an
    // invalid operand and comparisons with it are unordered, so like a NaN it must not become the
    // peak.
    const LD unnormal = x87 ? Raw(0x4000000000000000u, 0x4000) : LD(0.5);
    const LD smallUnnormal = x87 ? Raw(0x4000000000000000u, 0x3FF0) : LD(0.5);
    const LD pseudoDenormal = x87 ? Raw(0x8000000000000001u, 0x0000) : LD(0.5);
    // Above the smallest normal value as a number, below it as bits.
    const LD pseudoAboveNormal = x87 ? Raw(0x8000000000000005u, 0x0000) : LD(0.5);
    const LD one = 1, below = std::nextafter(one, LD(0)), above = std::nextafter(one, LD(2));
    const struct
    {
        const char* Name;
        std::vector<LD> Values;
        // The peak carried in from earlier data, which the result may not fall below.
        LD Start;
    } cases[] = {
        {"empty", {}, 0},
        {"empty, earlier peak", {}, 0.25L},
        {"zeros of both signs", {-0.0L, 0.0L, -0.0L}, 0},
        {"negative largest", {0.5L, -0.75L, 0.25L}, 0},
        {"last bit", {below, -above, one}, 0},
        {"last bit, first", {above, below, -one}, 0},
        {"across a power of two", {std::nextafter(LD(2), LD(0)), LD(-2), LD(1.999L)}, 0},
        {"smaller significand, larger exponent", {LD(1.75L), LD(-2.0L), LD(1.5L)}, 0},
        {"denormals", {Lim::denorm_min(), -3 * Lim::denorm_min(), Lim::min() / 4}, 0},
        {"smallest normal and largest denormal",
         {std::nextafter(Lim::min(), LD(0)), -Lim::min()},
         0},
        {"largest finite", {-Lim::max(), LD(1e4000L)}, 0},
        {"earlier peak above the block", {0.5L, -0.25L}, 0.75L},
        {"earlier peak equal to the block's", {-0.75L, 0.5L}, 0.75L},
        {"earlier peak below the block", {0.5L, -0.875L}, 0.75L},
        {"NaN passed over", {0.5L, Lim::quiet_NaN(), -0.25L}, 0},
        {"NaN first", {-Lim::quiet_NaN(), -0.25L, 0.125L}, 0},
        {"infinity", {0.5L, -Lim::infinity(), 1e300L}, 0},
        {"earlier peak infinite", {0.5L, -0.25L}, Lim::infinity()},
        {"unnormal", {0.25L, unnormal, -0.125L}, 0},
        {"pseudo-denormal", {Lim::denorm_min(), pseudoDenormal}, 0},
        {"unnormal below the peak", {0.25L, smallUnnormal}, 0},
        {"pseudo-denormal alone", {Lim::denorm_min(), pseudoDenormal, -0.0L, 0}, 0},
        {"pseudo-denormal above the smallest normal", {Lim::min(), pseudoAboveNormal, 0, 0}, 0},
        {"NaN alone", {Lim::quiet_NaN(), -Lim::quiet_NaN(), 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // At the start, in the middle and at the end of a longer block.
        for (const std::size_t at : {std::size_t(0), std::size_t(7), std::size_t(13)}) {
            std::vector<LD> block(16, 1e-3L);
            // One to three values are set into the background of 0.001. Longer lists, and the
            // empty one, form the whole block, so the tiny values in rows padded to four with
            // zeros are not outranked by the background.
            if (c.Values.size() <= 3 && !c.Values.empty())
                block.insert(block.begin() + std::ptrdiff_t(std::min(at, block.size())),
                             c.Values.begin(), c.Values.end());
            else
                block = c.Values;
            LD want = c.Start;
            for (const LD x : block)
                want = std::max(want, std::fabs(x));
            const LD got = PeakMagnitude(block.data(), block.size(), c.Start);
            // Ten bytes are the whole x87 value; the padding behind them has no defined content.
            // Comparing bytes also tells apart zeros of different sign and different encodings of
            // one number.
            EXPECT_EQ(std::memcmp(&got, &want, 10), 0)
                << c.Name << " at " << at << ": " << double(got) << ", wanted " << double(want);
        }
    }
}

TEST(NumberText, FloatToStrG_GeneralFormat)
{
    // The value is rounded first and the form chosen afterwards: 999.6 to three digits becomes
    // 1000, which needs four integer digits and turns into 1E3, while 999.4 stays 999. At the
    // small end 0.00009996 rounds up to 0.0001 and stays in plain form, but 0.0000123 gets an
    // exponent. Negative zero loses its sign.
    const struct
    {
        long double Value;
        int Digits;
        const char* Text;
    } cases[] = {
        {1.2345L, 3, "1.23"},
        {1000, 3, "1E3"},
        {999.6L, 3, "1E3"},
        {999.4L, 3, "999"},
        {0.0001L, 3, "0.0001"},
        {0.00009996L, 3, "0.0001"},
        {0.0000123L, 3, "1.23E-5"},
        {34200, 3, "3.42E4"},
        {-0.5L, 3, "-0.5"},
        {22, 3, "22"},
        {0, 3, "0"},
        {-0.0L, 3, "0"},
        {1.5e-5L, 3, "1.5E-5"},
        {-123456, 3, "-1.23E5"},
        {10, 15, "10"},
        {4.7L, 15, "4.7"},
        {0.22L, 15, "0.22"},
        {1e15L, 15, "1E15"},
        {123456789012345.0L, 15, "123456789012345"},
        {0.1L, 15, "0.1"},
        {1.0L / 3, 15, "0.333333333333333"},
        {2.51L, 1, "3"},
        {std::numeric_limits<long double>::infinity(), 3, "INF"},
        {-std::numeric_limits<long double>::infinity(), 3, "-INF"},
        {std::numeric_limits<long double>::quiet_NaN(), 3, "NAN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatToStrG(c.Value, c.Digits), c.Text) << double(c.Value) << " / " << c.Digits;
    EXPECT_EQ(FloatToStr(4.7L), "4.7");
}

// A number facet with a comma as decimal point, to show that neither conversion depends on the
// global locale.
struct CommaPunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

TEST(NumberText, IgnoresGlobalLocale)
{
    // The new locale takes ownership of the facet, so it needs no delete. The previous global
    // locale is kept for putting back.
    const std::locale old =
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const std::string text = FloatToStr(4.7L);
    long double v = 0;
    const bool parsed = TryStrToFloat("4.7", v);
    // Restored before the checks, so a failing one cannot leave the comma locale in place for
    // later tests.
    std::locale::global(old);
    EXPECT_EQ(text, "4.7");
    EXPECT_TRUE(parsed);
    EXPECT_EQ(v, 4.7L);
}

TEST(NumberText, TryStrToFloat)
{
    // Blanks around the number and a bare leading point are accepted, while trailing characters, a
    // second sign and a decimal comma are refused. The words inf and nan are refused too, though
    // the C library's own conversion would take them.
    const struct
    {
        const char* Text;
        bool Ok;
        long double Value;
    } cases[] = {
        {"4.7", true, 4.7L}, {" 10 ", true, 10}, {"-2e3", true, -2000}, {"+0.22", true, 0.22L},
        {".5", true, 0.5L},  {"1,5", false, 0},  {"", false, 0},        {"  ", false, 0},
        {"abc", false, 0},   {"1.5x", false, 0}, {"inf", false, 0},     {"nan", false, 0},
        {"--1", false, 0},   {"+-1", false, 0},
    };
    for (const auto& c : cases) {
        // On failure the output must be left alone, so 99 has to survive; none of the accepted
        // texts stands for 99.
        long double v = 99;
        EXPECT_EQ(TryStrToFloat(c.Text, v), c.Ok) << '"' << c.Text << '"';
        EXPECT_EQ(v, c.Ok ? c.Value : 99) << '"' << c.Text << '"';
    }
}

} // namespace

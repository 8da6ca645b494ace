// Input calibration: tables, correction and the two calibration evaluators.
#include "uCalibrIn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The tests build small sample blocks by hand, pass them through TCalibrIn and compare the changed
// tables, the changed block and the log lines with worked-out values. A block holds one vector per
// channel, and a sample becomes (x - Offset) * Gain with the entry at its channel's current step.
// Process applies this and then runs the added chain, while the two evaluators go the other way
// and derive an entry from a block. The fixture's object starts new for each test. Loops over
// cases that change the tables build their own object, so no case inherits another's gains or
// steps.
struct CalibrFixture : ::testing::Test
{
    TCalibrIn Calibr;
    std::vector<std::pair<std::string, bool>> Log;
    void SetUp() override
    {
        // Only the fixture's own object writes to Log; a test that makes another TCalibrIn has to
        // give it its own sink.
        Calibr.OnLog = [this](const std::string& t, bool normal) { Log.emplace_back(t, normal); };
    }
    // Returns a reference so tests can write entries through it. Resizing Channels or Entries may
    // move them, so fetch the entry again after a count changes.
    TCalibrEntry& Entry(int Ch, int Step) { return Calibr.Channels[Ch].Entries[Step]; }
    // Checks From up to but not including To. The default gain doubles with each step, so step 3
    // expects 1 << 3 = 8, which undoes a recording volume of 1/8.
    void ExpectDefaultEntries(int Ch, int From, int To)
    {
        for (int s = From; s < To; ++s) {
            EXPECT_EQ(Entry(Ch, s).Offset, 0) << "channel " << Ch << " step " << s;
            EXPECT_EQ(Entry(Ch, s).Gain, 1 << s) << "channel " << Ch << " step " << s;
        }
    }
};

// Eight samples of High, then eight of Low, so a period is 16 samples. N should be a multiple of
// 16: then the mean is exactly midway between Low and High, which the centring checks rely on.
TDataVector Square(std::size_t N, long double Low, long double High)
{
    TDataVector v(N);
    for (std::size_t i = 0; i < N; ++i)
        v[i] = (i / 8) % 2 ? Low : High;
    return v;
}

TEST_F(CalibrFixture, New_HasTwoChannelsOfFiveDefaultSteps)
{
    EXPECT_EQ(Calibr.GetChannelCount(), 2);
    EXPECT_EQ(Calibr.GetAttenuationCount(), 5);
    EXPECT_EQ(Calibr.RefChannel, 0);
    EXPECT_TRUE(Calibr.Chain.empty());
    EXPECT_FALSE(Calibr.OnCalibrationBlock);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(Calibr.GetAttenuation(ch), 0);
        ASSERT_EQ(Calibr.Channels[ch].Entries.size(), 5u);
        ExpectDefaultEntries(ch, 0, 5);
    }
}

TEST_F(CalibrFixture, SetChannelCount_NewChannelsCopyTheLast)
{
    // Step and offset are moved off their defaults first; otherwise a copied channel could not be
    // told from a new default one.
    Calibr.SetAttenuation(1, 3);
    Entry(1, 2).Offset = 0.125L;
    Calibr.SetChannelCount(3);
    ASSERT_EQ(Calibr.GetChannelCount(), 3);
    EXPECT_EQ(Calibr.GetAttenuation(2), 3);
    EXPECT_EQ(Entry(2, 2).Offset, 0.125L);
    EXPECT_EQ(Calibr.Channels[2].Entries.size(), 5u);

    // After the cut to one channel, channel 0 is the last one, so the regrown channel 1 takes its
    // step 4 and gain 7 rather than its own former values.
    Calibr.SetAttenuation(0, 4);
    Entry(0, 1).Gain = 7;
    Calibr.SetChannelCount(1);
    Calibr.SetChannelCount(2);
    EXPECT_EQ(Calibr.GetAttenuation(1), 4);
    EXPECT_EQ(Entry(1, 1).Gain, 7);

    // With no channel left there is nothing to copy, so growing again has to fall back to the
    // default table.
    Calibr.SetChannelCount(0);
    EXPECT_EQ(Calibr.GetAttenuationCount(), 0);
    Calibr.SetChannelCount(2);
    EXPECT_EQ(Calibr.GetAttenuation(1), 0);
    ExpectDefaultEntries(1, 0, 5);
}

TEST_F(CalibrFixture, SetAttenuationCount_ShrinksGrowsAndEmpties)
{
    Calibr.SetAttenuation(1, 4);
    Entry(0, 2).Offset = 0.5L;
    Calibr.SetAttenuationCount(3);
    EXPECT_EQ(Calibr.GetAttenuationCount(), 3);
    // Step 4 no longer exists among three entries and is pulled back to the last one, 2; channel 0
    // at step 0 is still in range and stays.
    EXPECT_EQ(Calibr.GetAttenuation(1), 2);
    EXPECT_EQ(Calibr.GetAttenuation(0), 0);

    Calibr.SetAttenuationCount(7);
    EXPECT_EQ(Calibr.GetAttenuationCount(), 7);
    EXPECT_EQ(Entry(0, 2).Offset, 0.5L) << "kept entries keep their values";
    ExpectDefaultEntries(0, 3, 7);
    ExpectDefaultEntries(1, 3, 7);

    // A negative count acts as zero. The current step then becomes -1, the mark for a channel
    // without entries.
    Calibr.SetAttenuationCount(-2);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(Calibr.Channels[ch].Entries.empty());
        EXPECT_EQ(Calibr.GetAttenuation(ch), -1);
    }

    // The step count is held by the channels' entries, so setting it without a channel leaves
    // nothing behind and it reads 0.
    TCalibrIn none;
    none.SetChannelCount(0);
    none.SetAttenuationCount(3);
    EXPECT_EQ(none.GetAttenuationCount(), 0);
}

TEST_F(CalibrFixture, Attenuation_ChannelIndexIsChecked)
{
    for (int ch : {-1, 2, 100}) {
        EXPECT_THROW(Calibr.SetAttenuation(ch, 0), std::out_of_range) << ch;
        EXPECT_THROW(Calibr.GetAttenuation(ch), std::out_of_range) << ch;
    }
    Calibr.SetAttenuation(1, 9); // the step itself is not checked here
    EXPECT_EQ(Calibr.GetAttenuation(1), 9);
}

TEST_F(CalibrFixture, Process_CorrectsThenRunsTheChain)
{
    // Entries are written as {Offset, Gain}. With samples of 0.5, channel 0 gives (0.5 - 0.1) * 2
    // = 0.8 and channel 1 at step 2 gives (0.5 + 0.25) * 4 = 3. A third vector has no channel in
    // the table and stays 0.5.
    Entry(0, 0) = {0.1L, 2};
    Calibr.SetAttenuation(1, 2);
    Entry(1, 2) = {-0.25L, 4};
    long double seen0 = 0, seen1 = 0;
    Calibr.AddProcessing([&](TDataMatrix& d) {
        seen0 = d[0][0];
        seen1 = d[1][0];
        return 3;
    });
    const struct
    {
        std::size_t Vectors;
        std::vector<long double> Expected; // first sample of each vector after Process
    } cases[] = {
        {1, {0.8L}},
        {2, {0.8L, 3}},
        {3, {0.8L, 3, 0.5L}},
    };
    for (const auto& c : cases) {
        TDataMatrix m(c.Vectors, TDataVector(4, 0.5L));
        if (c.Vectors < 2) {
            // The chain reads d[1]; give this case its own chain-free object.
            TCalibrIn single;
            single.Channels = Calibr.Channels;
            // Without an added chain Process returns 0.
            EXPECT_EQ(single.Process(m), 0);
        } else {
            EXPECT_EQ(Calibr.Process(m), 3) << "the chain's result comes back";
            EXPECT_EQ(seen0, m[0][0]) << "the chain sees corrected samples";
            EXPECT_EQ(seen1, m[1][0]);
        }
        // The tolerance is finer than the spacing of doubles at these values, so both sides must
        // round to the same double.
        for (std::size_t v = 0; v < c.Vectors; ++v)
            for (long double x : m[v])
                EXPECT_NEAR(double(x), double(c.Expected[v]), 1e-18)
                    << c.Vectors << " vectors, vector " << v;
    }
}

TEST_F(CalibrFixture, CalibrateOffset_SetsCurrentOffsetsOnly)
{
    Calibr.SetAttenuation(0, 2);
    Calibr.SetAttenuation(1, 2);
    int seen = 0;
    Calibr.OnCalibrationBlock = [&](const TDataMatrix& d) {
        ++seen;
        EXPECT_EQ(d[0][0], 0.25L);
    };
    TDataMatrix m{TDataVector(441, 0.25L), TDataVector(441, -0.1L)};
    const TDataMatrix before = m;
    // The result 1 is the answer that ends a recording run, so one block is enough for each
    // measurement.
    EXPECT_EQ(Calibr.CalibrateOffset(m), 1);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(m, before) << "the block is left unchanged";
    // The level of a constant vector is its value, so it goes straight into the offset at each
    // channel's own step.
    EXPECT_NEAR(double(Entry(0, 2).Offset), 0.25, 1e-18);
    EXPECT_NEAR(double(Entry(1, 2).Offset), -0.1, 1e-18);
    EXPECT_EQ(Entry(0, 2).Gain, 4);
    for (int s : {0, 1, 3, 4})
        EXPECT_EQ(Entry(0, s).Offset, 0) << s;
}

// The reference keeps its gain; the other channel gets the reference's gain times the ratio of
// reference amplitude to its own. Amplitudes 0.4 and 0.1 give 4 when channel 0 is the reference,
// and 0.25 for channel 0 when channel 1 is.
struct AmplitudeCase
{
    const char* Name;
    int RefChannel;
    int Step0, Step1;          // steps of channel 0 and 1
    long double A0Low, A0High; // square waves
    long double A1Low, A1High;
    long double Gain0, Gain1; // expected current gains afterwards
};

TEST_F(CalibrFixture, CalibrateAmplitude_GainsFollowTheReference)
{
    const AmplitudeCase cases[] = {
        {"ref 0, channel 1 at step 2", 0, 0, 2, -0.4L, 0.4L, -0.1L, 0.1L, 1, 4},
        {"ref 1, channel 0 at step 2", 1, 2, 0, -0.4L, 0.4L, -0.1L, 0.1L, 0.25L, 1},
        {"offset signals are centred first", 0, 0, 1, 0.1L, 0.9L, 0.3L, 0.5L, 1, 4},
    };
    for (const AmplitudeCase& c : cases) {
        TCalibrIn cal;
        cal.RefChannel = c.RefChannel;
        cal.SetAttenuation(0, c.Step0);
        cal.SetAttenuation(1, c.Step1);
        // Starting both gains at 1 makes the result the plain amplitude ratio. It also keeps the
        // first case meaningful: the default gain at step 2 is already the expected 4.
        cal.Channels[0].Entries[std::size_t(c.Step0)].Gain = 1;
        cal.Channels[1].Entries[std::size_t(c.Step1)].Gain = 1;
        long double rawFirst = 0;
        cal.OnCalibrationBlock = [&](const TDataMatrix& d) { rawFirst = d[0][0]; };
        TDataMatrix m{Square(256, c.A0Low, c.A0High), Square(256, c.A1Low, c.A1High)};
        EXPECT_EQ(cal.CalibrateAmplitude(m), 1) << c.Name;
        // Square starts with High, so the third case must show 0.9 here; a callback made after
        // centring would see 0.4.
        EXPECT_EQ(rawFirst, c.A0High) << c.Name << ": the callback sees the raw block";
        EXPECT_NEAR(double(cal.Channels[0].Entries[std::size_t(c.Step0)].Gain), double(c.Gain0),
                    1e-15)
            << c.Name;
        EXPECT_NEAR(double(cal.Channels[1].Entries[std::size_t(c.Step1)].Gain), double(c.Gain1),
                    1e-15)
            << c.Name;
        // Unlike CalibrateOffset, this evaluator changes the caller's block: 0.1 and 0.9 come back
        // as -0.4 and 0.4.
        for (const TDataVector& v : m) {
            long double sum = 0;
            for (long double x : v)
                sum += x;
            EXPECT_NEAR(double(sum), 0, 1e-15) << c.Name << ": vectors come back centred";
        }
    }
}

TEST_F(CalibrFixture, CalibrateAmplitude_SilentNonReference_CutsTheSteps)
{
    const struct
    {
        // The silent step and those above it are dropped, so the step number is also the count
        // left: silence at step 3 keeps steps 0 to 2, and silence at step 0 empties the table.
        int Step;
        int StepsLeft;
    } cases[] = {{3, 3}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        TCalibrIn cal;
        std::vector<std::string> lines;
        cal.OnLog = [&](const std::string& t, bool) { lines.push_back(t); };
        cal.SetAttenuation(1, c.Step);
        // A constant 0.2 counts as silence, because nothing remains once the mean is taken off.
        TDataMatrix m{Square(64, -0.4L, 0.4L), TDataVector(64, 0.2L)};
        EXPECT_EQ(cal.CalibrateAmplitude(m), 1);
        EXPECT_EQ(cal.GetAttenuationCount(), c.StepsLeft) << "step " << c.Step;
        EXPECT_EQ(cal.Channels[1].Entries.size(), std::size_t(c.StepsLeft));
        EXPECT_TRUE(lines.empty()) << "a silent non-reference channel writes nothing";
    }
}

TEST_F(CalibrFixture, CalibrateAmplitude_SilentReference_WritesOneLine)
{
    const struct
    {
        int Ref;
        // With reference 0 silent, both gains stay at 1. With reference 1 silent, channel 0's gain
        // is still divided by 0.8, the span from -0.4 to 0.4, which gives 1.25.
        long double Gain0; // channel 0's current gain afterwards
    } cases[] = {{0, 1}, {1, 1 / 0.8L}};
    for (const auto& c : cases) {
        TCalibrIn cal;
        std::vector<std::pair<std::string, bool>> lines;
        cal.OnLog = [&](const std::string& t, bool n) { lines.emplace_back(t, n); };
        cal.RefChannel = c.Ref;
        TDataMatrix m;
        if (c.Ref == 0)
            m = {TDataVector(64, 0.3L), Square(64, -0.1L, 0.1L)};
        else
            m = {Square(64, -0.4L, 0.4L), TDataVector(64, 0.3L)};
        EXPECT_EQ(cal.CalibrateAmplitude(m), 1);
        ASSERT_EQ(lines.size(), 1u) << "ref " << c.Ref;
        EXPECT_EQ(lines[0].first, "No signal on amplitude calibration.");
        EXPECT_FALSE(lines[0].second);
        EXPECT_NEAR(double(cal.Channels[0].Entries[0].Gain), double(c.Gain0), 1e-15);
        EXPECT_EQ(cal.Channels[1].Entries[0].Gain, 1) << "ref " << c.Ref;
        // A silent reference leaves the step count alone, unlike a silent channel that is being
        // measured against it.
        EXPECT_EQ(cal.GetAttenuationCount(), 5);
    }
}

// The table emptied by a silent channel at step 0 has no entry for any
// channel: the correction passes the block uncorrected, the evaluators change
// nothing, and one error line says so.
// A 16-bit block read with the table's corrections gives the chain exactly
// the block that reading and then Process give it, with the same error lines:
// channels with entries, a step without one, a vector beyond the table.
TEST_F(CalibrFixture, Corrections_ReadInOnePass_SameBlockAndLinesAsProcess)
{
    const struct
    {
        const char* Name;
        std::size_t Vectors;
        int Step1; // channel 1's step; 7 has no entry
    } cases[] = {
        {"two channels", 2, 2},
        {"no entry for channel 1", 2, 7},
        {"a vector beyond the table", 3, 1},
        {"one vector", 1, 0},
    };
    const std::size_t frames = 64;
    for (const auto& c : cases) {
        // Two bytes for each 16-bit sample, with one sample per vector in every frame.
        std::vector<BYTE> raw(frames * c.Vectors * 2);
        // The odd factor runs through all 256 byte values before repeating, so samples vary
        // widely, yet both runs read identical data.
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = BYTE((i * 97 + 13) & 0xFF);
        // Each way gets a new object with the same tables, so neither run sees what the other has
        // already reported.
        const auto run = [&](bool onePass, std::vector<std::string>& lines) {
            TCalibrIn calibr;
            calibr.OnLog = [&](const std::string& t, bool) { lines.push_back(t); };
            calibr.Channels[0].Entries[0] = {0.001L, 1.01L};
            calibr.Channels[1].Entries[2] = {-0.03125L, -3.5L};
            // 1/3 and 0.7 have no exact binary form, so a different order of arithmetic could show
            // up in the exact comparison below.
            calibr.Channels[1].Entries[1] = {1.0L / 3, 0.7L};
            calibr.SetAttenuation(1, c.Step1);
            TDataMatrix seen;
            calibr.AddProcessing([&](TDataMatrix& d) {
                seen = d;
                return 5;
            });
            TDataMatrix data(c.Vectors, TDataVector(frames));
            // The second block matters for the log: a missing entry is reported once, not per
            // block, and both ways must agree on that. The chain's copy keeps only this last
            // block.
            for (int block = 0; block < 2; ++block) {
                std::int32_t r = 0;
                if (onePass) {
                    std::vector<TSampleCorrection> k(c.Vectors);
                    // The corrections have to be fetched before the read that applies them, one
                    // per vector, including vectors beyond the table.
                    calibr.Corrections(k.data(), k.size());
                    ReadBlockCorrected(raw.data(), frames, 16, data, k.data());
                    // The samples are already corrected here; calling Process instead would apply
                    // offset and gain a second time.
                    r = calibr.ProcessCorrected(data);
                } else {
                    std::vector<long double> peaks(c.Vectors);
                    ReadBlock(raw.data(), frames, 16, data, peaks.data());
                    r = calibr.Process(data);
                }
                EXPECT_EQ(r, 5) << c.Name;
            }
            return seen;
        };
        std::vector<std::string> linesOne, linesTwo;
        const TDataMatrix one = run(true, linesOne);
        const TDataMatrix two = run(false, linesTwo);
        ASSERT_EQ(one.size(), two.size()) << c.Name;
        // Zero and negative zero compare equal, so the sign bit is checked too. The negative gain
        // can produce the latter: a sample equal to the offset gives 0 * -3.5.
        for (std::size_t v = 0; v < one.size(); ++v)
            for (std::size_t j = 0; j < frames; ++j)
                ASSERT_TRUE(one[v][j] == two[v][j] &&
                            std::signbit(one[v][j]) == std::signbit(two[v][j]))
                    << c.Name << ": vector " << v << " frame " << j;
        EXPECT_EQ(linesOne, linesTwo) << c.Name;
    }
}

TEST_F(CalibrFixture, EmptyTable_PassesBlocksUncorrectedWithOneLine)
{
    Calibr.SetAttenuationCount(0);
    int chainCalls = 0;
    Calibr.AddProcessing([&](TDataMatrix&) {
        ++chainCalls;
        return 0;
    });
    for (int i = 0; i < 3; ++i) {
        TDataMatrix m{TDataVector(8, 0.5L), TDataVector(8, -0.5L)};
        const TDataMatrix before = m;
        EXPECT_EQ(Calibr.Process(m), 0);
        EXPECT_EQ(m, before);
        EXPECT_EQ(Calibr.CalibrateOffset(m), 1);
        EXPECT_EQ(Calibr.CalibrateAmplitude(m), 1);
        EXPECT_EQ(m, before) << "an evaluator without entries leaves the block alone";
    }
    EXPECT_EQ(chainCalls, 3) << "the chain still runs";
    // Both channels lack an entry and nine calls were made, yet only the first channel is named,
    // and only once.
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].first, "No calibration for input channel 0 at step -1.");
    EXPECT_FALSE(Log[0].second);

    // A new step count brings entries back; a step out of range is reported again.
    Calibr.SetAttenuationCount(5);
    Calibr.SetAttenuation(0, 0);
    Calibr.SetAttenuation(1, 7);
    TDataMatrix m{TDataVector(8, 0.5L), TDataVector(8, -0.5L)};
    // Channel 0 now reads (0.5 - 0.5) * 1 = 0, while channel 1 at step 7 lies outside steps 0 to 4
    // and passes unchanged.
    Entry(0, 0) = {0.5L, 1};
    Calibr.Process(m);
    EXPECT_EQ(m[0][0], 0) << "channel 0 is corrected";
    EXPECT_EQ(m[1][0], -0.5L) << "channel 1 has no entry at step 7";
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[1].first, "No calibration for input channel 1 at step 7.");
}

TEST_F(CalibrFixture, BoundEvents_CallTheEvaluators)
{
    TDataMatrix m{TDataVector(4, 0.25L), TDataVector(4, 0.25L)};
    // The order carries the test: the offset event stores 0.25, which the process event then
    // subtracts, leaving zeros.
    EXPECT_EQ(Calibr.CalibrateOffsetEvent()(m), 1);
    EXPECT_EQ(Entry(0, 0).Offset, 0.25L);
    EXPECT_EQ(Calibr.ProcessEvent()(m), 0);
    EXPECT_EQ(m[0][0], 0);
    // The block is all zeros by now, so this also shows that the evaluator answers 1 for a silent
    // reference.
    EXPECT_EQ(Calibr.CalibrateAmplitudeEvent()(m), 1);
}

} // namespace

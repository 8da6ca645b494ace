// TWaveIn on a scripted input device whose every sample and recording
// position the test chooses: creation and probe, the ring sizes, FalseBuffer,
// the level tests, the position check, restarts, the two-phase stop, and a
// device that stops answering.
#include "uWaveIn.h"
#include "wave_test_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>

using namespace wavetest;

namespace {

// Passed to SetCloseWaitBound in the tests where the device goes silent, so a stop or restart
// gives up after 20 ms. It must stay well below the roughly four seconds PumpUntil is willing to
// wait, or those tests would stop pumping before the stream has given up.
constexpr auto ShortBound = std::chrono::milliseconds(20);

// Sample value that encodes the frame number, so a block tells where in the
// recording it came from (channel 0: frame mod 30000, channel 1: its negative).
std::int16_t FrameMark(DWORD Frame, int Channel)
{
    // The remainder is at most 29999, so both it and its negative fit in 16 bits. Marks repeat
    // every 30000 frames: frame 35644 is stored as 5644, and expectations beyond the first 30000
    // frames must apply the same modulo.
    const auto v = static_cast<std::int16_t>(Frame % 30000);
    return Channel == 0 ? v : static_cast<std::int16_t>(-v);
}
long double ReadBack(std::int16_t Stored)
{
    // Goes through the library's own 16-bit conversion, so expected values can be compared with
    // ASSERT_EQ on long double without a tolerance.
    return SmallIntToExtended(&Stored);
}
DWORD MarkOf(long double Sample)
{
    // Undoes the 32767.5 scale and rounds away the floating-point error, giving back the frame
    // number modulo 30000. Use it on channel 0: the negative marks of channel 1 would wrap to huge
    // DWORD values.
    return static_cast<DWORD>(std::lround(Sample * 32767.5L));
}

// Shared setup for tests that need one scripted device and one stream. The streams are locals of
// the test bodies, so they are gone before the fixture members that their callbacks and log sink
// refer to.
struct WaveInTest : ::testing::Test
{
    WaveInTest() : Rig(J) {}

    // A stream at 44100 frames per second, 16 bits, blocks of Length frames,
    // whose consumer records the first frame of every block it gets.
    std::unique_ptr<TWaveIn> Make(DWORD Length = 2048)
    {
        auto s = std::make_unique<TWaveIn>(nullptr, Success, J.Sink());
        s->SetSampleRate(44100);
        s->SetBufferLength(Length);
        // ProcessResult is read at each call, not when the stream is made, so a test can set it
        // after Make and still decide whether the run continues (0) or ends (1).
        s->OnProcess = [this](TDataMatrix& Data) {
            Firsts.push_back(MarkOf(Data[0][0]));
            return ProcessResult;
        };
        s->OnOpened = [this](QObject*) { ++Opened; };
        s->OnClosed = [this](QObject*) { ++Closed; };
        return s;
    }
    // Opens and lets the device report the open, which starts the recording.
    std::unique_ptr<TWaveIn> Recording(DWORD Length = 2048)
    {
        // Open alone does not start recording: the device's open report arrives as a message, and
        // Pump has to handle it before buffers are queued. The helper uses EXPECT because ASSERT
        // needs a function returning void.
        auto s = Make(Length);
        s->Open();
        Pump();
        EXPECT_TRUE(s->Active());
        return s;
    }
    // Delivers Count buffers of frame marks and handles their messages.
    void Deliver(int Count = 1)
    {
        // All Count buffers leave the device before any message is handled, so none of them can be
        // queued again in between. After an open or a restart the first buffer is FalseBuffer,
        // hence Deliver(3) yields two blocks for OnProcess.
        for (int i = 0; i < Count; ++i)
            Rig.In().Deliver16(FrameMark);
        Pump();
    }
    template <class F> static void PumpUntil(F Done)
    {
        // Gives up after 20000 rounds of at least 200 microseconds, about four seconds or more, so
        // a stream that hangs cannot hang the test run. It does not report a timeout; the caller
        // has to check the condition again afterwards.
        for (int i = 0; i < 20000 && !Done(); ++i) {
            ProcessPendingMessages();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Declared before Rig because Rig is constructed from it: members are built in declaration
    // order and destroyed in reverse, so the journal outlives the rig.
    TJournal J;
    TScriptRig Rig;
    bool Success = false;
    std::vector<DWORD> Firsts; // first frame of every block handed to OnProcess
    // What the default OnProcess returns: 0 keeps recording, 1 ends the run after that block.
    std::int32_t ProcessResult = 0;
    int Opened = 0;
    int Closed = 0;
};

// ---- creation and format -------------------------------------------------------------

TEST(WaveInCreation, NoDevice_ReportsNotFoundWithoutQuery)
{
    TJournal j;
    vornik::platform::InstallBackendsForTesting({});
    // Starts as true so that the final check proves the constructor wrote false.
    bool success = true;
    {
        // The inner scope destroys the stream while the empty backends are still installed. They
        // are global state, so they must be reset before the next test runs.
        TWaveIn in(nullptr, success, j.Sink());
        EXPECT_EQ(in.DeviceId(), -1);
    }
    vornik::platform::ResetBackendsForTesting();
    EXPECT_FALSE(success);
    EXPECT_EQ(j.Only({"log", "error"}),
              std::vector<std::string>{"error WaveIn devices not found."});
}

TEST_F(WaveInTest, DefaultFormatRefused_ReportsTheDeviceAndItsFormats)
{
    // Refuses exactly one format, stereo 8 bits at 11025, and accepts the rest. The constructor
    // still fails, which shows that this format is a requirement of creation and not just one
    // candidate of the probe. The device id stays 0 because a device was found.
    Rig.In().Accept = [](const WAVEFORMATEX& f) {
        return !(f.nChannels == 2 && f.wBitsPerSample == 8 && f.nSamplesPerSec == 11025);
    };
    TWaveIn in(nullptr, Success, J.Sink());
    EXPECT_FALSE(Success);
    EXPECT_EQ(in.DeviceId(), 0);
    // The mask is printed in decimal: 0x000FFFFF appears in the message as 1048575.
    EXPECT_EQ(J.Only({"log", "error"}),
              std::vector<std::string>{"error WaveIn \"Scripted input\": Invalid wave format: " +
                                       std::to_string(0x000FFFFF)});
}

// One device capability and the format the constructor should settle on. Bits and Rate are the
// expected results; Rates and Accepts16 drive the device's answers.
struct ProbeCase
{
    const char* Name;
    std::set<DWORD> Rates; // empty: every rate
    bool Accepts16;
    WORD Bits;
    DWORD Rate;
};

class WaveInProbe : public ::testing::TestWithParam<ProbeCase>
{
};

TEST_P(WaveInProbe, SettlesOnTheRichestAcceptedFormat)
{
    const ProbeCase& c = GetParam();
    TJournal j;
    TScriptRig rig(j);
    // A format passes if its rate is listed and it is not a refused 16-bit one. With Accepts16
    // false the 8-bit formats remain, so the probe must keep 44100 and fall back in sample size
    // alone.
    rig.In().Accept = [&c](const WAVEFORMATEX& f) {
        return (c.Rates.empty() || c.Rates.count(f.nSamplesPerSec) > 0) &&
               (f.wBitsPerSample != 16 || c.Accepts16);
    };
    bool success = false;
    TWaveIn in(nullptr, success, j.Sink());
    ASSERT_TRUE(success);
    EXPECT_EQ(in.GetChannels(), 2);
    EXPECT_EQ(in.GetBitsPerSample(), c.Bits);
    EXPECT_EQ(in.GetSampleRate(), c.Rate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveInProbe,
    ::testing::Values(ProbeCase{"StandardRatesTo44100", {11025, 22050, 44100}, true, 16, 44100},
                      ProbeCase{"EveryRate", {}, true, 16, 100000},
                      ProbeCase{"EightBitsOnly", {11025, 22050, 44100}, false, 8, 44100}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WaveInTest, SetSampleRate_RefusedRateKeepsThePreviousOne)
{
    Rig.In().Accept = [](const WAVEFORMATEX& f) { return f.nSamplesPerSec != 48000; };
    auto in = Make();
    ASSERT_EQ(in->GetSampleRate(), 44100u);
    in->SetSampleRate(48000);
    EXPECT_EQ(in->GetSampleRate(), 44100u);
    in->SetSampleRate(22050);
    EXPECT_EQ(in->GetSampleRate(), 22050u);
    // The derived fields must follow the rate: a frame is 2 channels of 2 bytes, so 22050 frames
    // per second give 88200 bytes per second.
    EXPECT_EQ(in->Format().nAvgBytesPerSec, 22050u * 4);
}

// The setters are silently ignored during a run, since the buffers are already sized for the
// current format. A bad device index is different: it throws even while the stream is active.
TEST_F(WaveInTest, Setters_WhileActive_ChangeNothing)
{
    auto in = Recording(2048);
    in->SetBufferLength(512);
    in->SetSampleRate(22050);
    in->SetDevice(0);
    EXPECT_EQ(in->BufferLength(), 2048u);
    EXPECT_EQ(in->GetSampleRate(), 44100u);
    EXPECT_THROW(in->IsDeviceUsable(-1), std::out_of_range);
}

// ---- the ring --------------------------------------------------------------------------

struct RingCase
{
    DWORD Rate;
    DWORD Length;
    // Expected frames in FalseBuffer. The table fits rate div 10 plus 100: 44100 gives 4510 and
    // 11025 gives 1202.
    DWORD FalseLength;
    // Expected number of block buffers, without FalseBuffer. The table fits half a second of
    // blocks, rounded, plus 2: 22050 / 2048 = 10.77 rounds to 11, giving 13.
    int Count;
};

class WaveInRing : public ::testing::TestWithParam<RingCase>
{
};

TEST_P(WaveInRing, OpenSizesFalseBufferAndRingAndQueuesThemAll)
{
    const RingCase& c = GetParam();
    TJournal j;
    TScriptRig rig(j);
    bool success = false;
    TWaveIn in(nullptr, success, j.Sink());
    in.SetSampleRate(c.Rate);
    in.SetBufferLength(c.Length);
    in.OnProcess = [](TDataMatrix&) { return 0; };
    in.Open();
    EXPECT_EQ(in.FalseBufferLength(), c.FalseLength);
    EXPECT_EQ(in.BufferCount(), c.Count);
    // One more than the block count because FalseBuffer is prepared too. Preparation happens
    // inside Open, before the device's open report has been handled.
    EXPECT_EQ(j.Count("prepare"), c.Count + 1);
    EXPECT_GE(j.Find("log Open Input: Channels: 2, Sampling: " + std::to_string(c.Rate) +
                     ", Bits: 16, Count: " + std::to_string(c.Length)),
              0);

    Pump(); // the open report starts the recording
    EXPECT_EQ(j.Count("add"), c.Count + 1);
    EXPECT_EQ(j.Count("start"), 1);
    // FalseBuffer is with the device as well but is left out of this count, so it is one less than
    // the number of add calls.
    EXPECT_EQ(in.QueuedCount(), DWORD(c.Count));
    // Queued frames minus (rate div 256) + 2 frames of margin.
    EXPECT_EQ(in.PositionLimit(), c.FalseLength + c.Count * c.Length - c.Rate / 256 - 2);
}

// For the first case the limit is 4510 + 13 * 2048 - 172 - 2 = 30960. In the tie cases 5512.5 /
// 2205 = 2.5 rounds to 2 and 5512.5 / 1575 = 3.5 rounds to 4, so rounding half up would fail the
// fourth row with 5 buffers.
INSTANTIATE_TEST_SUITE_P(Cases, WaveInRing,
                         ::testing::Values(RingCase{44100, 2048, 4510, 13},
                                           RingCase{11025, 1024, 1202, 7},
                                           RingCase{48000, 2048, 4900, 14},
                                           // 2.5 and 3.5 blocks per half second: ties to even
                                           RingCase{11025, 2205, 1202, 4},
                                           RingCase{11025, 1575, 1202, 6}));

// A zero length passes through SetBufferLength and is refused in Open, before the device is
// touched: the journal holds the error but no open entry.
TEST_F(WaveInTest, Open_WithZeroLength_OpensNothing)
{
    auto in = Make(0);
    in->Open();
    EXPECT_GE(J.Find("error TWaveIn.Open: Invalid buffer length: 0"), 0);
    EXPECT_FALSE(in->Active());
    EXPECT_EQ(J.Count("open"), 0);
}

// ---- blocks ----------------------------------------------------------------------------

TEST_F(WaveInTest, FalseBuffer_NeverReachesOnProcess)
{
    auto in = Recording(2048);
    Deliver(); // FalseBuffer
    EXPECT_TRUE(Firsts.empty());
    EXPECT_EQ(in->QueuedCount(), 13u) << "FalseBuffer is not counted";
    Deliver(3);
    // FalseBuffer takes frames 0 to 4509, so the first block starts at frame 4510 and the next
    // ones 2048 frames apart. These marks stay under 30000, so no modulo is needed.
    EXPECT_EQ(Firsts, (std::vector<DWORD>{4510, 4510 + 2048, 4510 + 2 * 2048}));
    EXPECT_EQ(in->QueuedCount(), 13u) << "every block went straight back";
}

TEST_F(WaveInTest, Block_ConvertsEveryFrameOfBothChannels)
{
    auto in = Make(1000);
    TDataMatrix seen;
    in->OnProcess = [&](TDataMatrix& Data) {
        // Keeps a copy, so the samples can be checked after the callback has returned.
        seen = Data;
        return 1;
    };
    in->Open();
    Pump();
    Deliver(2);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].size(), 1000u);
    // The first block follows FalseBuffer directly, so its frame f is frame first + f of the
    // recording. The negated marks of channel 1 would reveal swapped or duplicated channels.
    const DWORD first = in->FalseBufferLength();
    for (DWORD f = 0; f < 1000; ++f) {
        ASSERT_EQ(seen[0][f], ReadBack(FrameMark(first + f, 0))) << f;
        ASSERT_EQ(seen[1][f], ReadBack(FrameMark(first + f, 1))) << f;
    }
}

// With a correction the block arrives corrected, read once the level
// callbacks have kept it: they see the recorded peaks, and one that clears
// the correction gets the block as recorded.
TEST_F(WaveInTest, Correction_BlockArrivesCorrected_LevelsSeeTheRecording)
{
    // The channels get different offsets and gains, so applying one channel's correction to the
    // other would fail.
    const TSampleCorrection k[2] = {{true, 0.001L, 1.01L}, {true, -0.25L, -3}};
    for (const bool clearInCallback : {false, true}) {
        auto in = Make(1000);
        TDataMatrix seen;
        in->OnProcess = [&](TDataMatrix& Data) {
            seen = Data;
            return 1;
        };
        int asked = 0;
        in->OnCorrection = [&](TSampleCorrection* Out, std::size_t Count) {
            // Counts how often the correction is requested: once for the single block, or not at
            // all when the level callback has already cleared it. This pins the order, level
            // callbacks first and correction second.
            ++asked;
            ASSERT_EQ(Count, 2u);
            Out[0] = k[0];
            Out[1] = k[1];
        };
        // The marks of the first block stay below 0.45.
        std::vector<int> low;
        // Both channels are weak, as the block's largest mark is 5509, about 0.168. Clearing
        // OnCorrection in the call for channel 0 must not disturb the call for channel 1 that
        // follows.
        in->OnLowLevel = [&](std::int32_t Channel) {
            low.push_back(Channel);
            if (clearInCallback)
                in->OnCorrection = nullptr;
            return 0;
        };
        in->Open();
        Pump();
        Deliver(2);
        EXPECT_EQ(low, (std::vector<int>{0, 1})) << clearInCallback;
        EXPECT_EQ(asked, clearInCallback ? 0 : 1);
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_EQ(seen[0].size(), 1000u);
        const DWORD first = in->FalseBufferLength();
        for (DWORD f = 0; f < 1000; ++f)
            for (int ch = 0; ch < 2; ++ch) {
                const long double recorded = ReadBack(FrameMark(first + f, ch));
                // Offset is subtracted before the gain is applied. Mark 4510 on channel 0 is about
                // 0.13764 and becomes (0.13764 - 0.001) * 1.01, about 0.1380; reversing the two
                // steps would give a different value.
                const long double want =
                    clearInCallback ? recorded : (recorded - k[ch].Offset) * k[ch].Gain;
                ASSERT_EQ(seen[std::size_t(ch)][f], want)
                    << clearInCallback << " channel " << ch << " frame " << f;
            }
        // Destroys the stream while the locals its callbacks capture still exist; at the end of
        // the scope they would go first, since they are declared after it. Pump then clears
        // leftover messages before the next pass opens the same device.
        in.reset();
        Pump();
    }
}

TEST_F(WaveInTest, OnProcessReturnsOneOnFirstBlock_StopsReleasesAndClosesOnce)
{
    ProcessResult = 1;
    auto in = Recording(2048);
    // Remembers the journal's length so that the later counts cover the stop alone and not the
    // opening.
    const size_t from = J.Entries.size();
    Deliver(2); // FalseBuffer, first block
    EXPECT_EQ(Firsts.size(), 1u);
    EXPECT_EQ(J.Only({"reset"}, from).size(), 1u);
    // All 14 headers are released: 13 block buffers and FalseBuffer.
    EXPECT_EQ(J.Only({"unprepare"}, from).size(), 14u);
    EXPECT_EQ(J.Only({"close"}, from), std::vector<std::string>{"close"});
    EXPECT_EQ(J.Only({"log Close Input"}, from).size(), 1u);
    EXPECT_EQ(Closed, 1);
    EXPECT_FALSE(in->Active());
    // A delivery attempt fails because the reset took back the whole queue, so no further block
    // can reach OnProcess.
    EXPECT_FALSE(Rig.In().Deliver16(FrameMark)) << "nothing is left with the device";
    EXPECT_EQ(Firsts.size(), 1u);
}

// A missing OnProcess counts as a request to end: the first real block closes the stream through
// the normal path, with the ordinary close line in the log.
TEST_F(WaveInTest, OnProcessUnset_FirstBlockCloses)
{
    auto in = Recording(2048);
    in->OnProcess = nullptr;
    Deliver(2);
    EXPECT_FALSE(in->Active());
    EXPECT_EQ(J.Count("log Close Input"), 1);
}

// An exception must not escape into the message loop. Its text goes into the error line, and the
// run ends with one OnClosed, just as after a result of 1.
TEST_F(WaveInTest, OnProcessThrows_ReportsAndStops)
{
    auto in = Recording(2048);
    in->OnProcess = [](TDataMatrix&) -> std::int32_t { throw std::range_error("bad block"); };
    Deliver(2);
    EXPECT_GE(J.Find("error TWaveIn.Process: bad block"), 0);
    EXPECT_FALSE(in->Active());
    EXPECT_EQ(Closed, 1);
}

TEST_F(WaveInTest, Close_WhileRecording_ResetsOnceAndReportsTheCloseOnce)
{
    auto in = Recording(2048);
    Deliver(3);
    const size_t from = J.Entries.size();
    in->Close();
    // The second call arrives while the first stop is still waiting for its messages, and it must
    // not cause another reset or another report.
    in->Close();
    Pump();
    EXPECT_EQ(J.Only({"reset"}, from).size(), 1u);
    EXPECT_EQ(J.Only({"log Close Input"}, from).size(), 1u);
    EXPECT_EQ(Closed, 1);
    // Three buffers were delivered, of which the first was FalseBuffer. The ones returned by the
    // reset also come back as finished buffers, so the stream has to tell them from recorded
    // blocks.
    EXPECT_EQ(Firsts.size(), 2u) << "the buffers handed back by the reset are not processed";
    // Idle again: it opens at once.
    in->Open();
    Pump();
    EXPECT_TRUE(in->Active());
    EXPECT_EQ(Opened, 2);
}

TEST_F(WaveInTest, OpenFromInsideOnClosed_StartsTheNextRun)
{
    auto in = Recording(441);
    ProcessResult = 1;
    int runs = 0;
    // Open is called while the stream is still reporting its close, so it must already be idle by
    // the time OnClosed runs. The first two calls reopen it and the third leaves it closed.
    in->OnClosed = [&](QObject* Sender) {
        EXPECT_EQ(Sender, in.get());
        if (++runs < 3)
            in->Open();
    };
    // The Pump inside Deliver handles the end of one run and also the open report of the next, so
    // the following pass finds a device that is already recording.
    for (int i = 0; i < 3; ++i)
        Deliver(2); // FalseBuffer and one block per run
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(Firsts.size(), 3u);
    EXPECT_FALSE(in->Active());
}

TEST_F(WaveInTest, Destroy_WhileRecording_ResetsClosesAndReportsFirst)
{
    auto in = Recording(2048);
    Deliver(2);
    const size_t from = J.Entries.size();
    // No Pump follows: the destructor itself must wait for the buffers and the close, and call
    // OnClosed before it returns.
    in.reset();
    EXPECT_EQ(J.Only({"reset", "close", "log Close Input"}, from),
              (std::vector<std::string>{"reset", "close", "log Close Input"}));
    EXPECT_EQ(Closed, 1);
}

// ---- level tests -------------------------------------------------------------------------

struct LevelCase
{
    const char* Name;
    WORD Bits;
    // The 8-bit samples are unsigned around 127.5, so the extreme may lie on either side: 254 and
    // 1 are equally loud.
    int Peak[2]; // largest magnitude (16 bits) or the extreme byte (8 bits) per channel
    std::vector<int> Overloaded;
    std::vector<int> Low;
};

class WaveInLevels : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(WaveInLevels, StrictThresholdsCallTheRightCallbacks)
{
    const LevelCase& c = GetParam();
    TJournal j;
    TScriptRig rig(j);
    // Accepting sample sizes up to Bits makes the probe settle on 8 bits in the 8-bit cases and on
    // 16 in the others.
    rig.In().Accept = [&c](const WAVEFORMATEX& f) { return f.wBitsPerSample <= c.Bits; };
    bool success = false;
    TWaveIn in(nullptr, success, j.Sink());
    ASSERT_EQ(in.GetBitsPerSample(), c.Bits);
    in.SetSampleRate(11025);
    in.SetBufferLength(256);
    std::vector<int> over, low;
    int processed = 0;
    in.OnOverload = [&](std::int32_t ch) {
        over.push_back(ch);
        return 0;
    };
    in.OnLowLevel = [&](std::int32_t ch) {
        low.push_back(ch);
        return 0;
    };
    in.OnProcess = [&](TDataMatrix&) {
        ++processed;
        return 0;
    };
    in.Open();
    Pump();
    // Silence would trigger OnLowLevel on both channels if FalseBuffer were level tested, so the
    // cases with an empty Low list also show that it is skipped.
    rig.In().Deliver16([](DWORD, int) { return std::int16_t(0); }); // FalseBuffer
    // One frame carries each channel's peak; the rest is quieter.
    if (c.Bits == 16)
        rig.In().Deliver16([&](DWORD f, int ch) {
            // Frames whose number leaves remainder 3 by 7 carry the peak, so a 256-frame block
            // contains it wherever it starts. The others hold half of it, which makes a test based
            // on an average fail.
            return std::int16_t(f % 7 == 3 ? c.Peak[ch] : c.Peak[ch] / 2);
        });
    else
        rig.In().Deliver8(
            [&](DWORD f, int ch) { return std::uint8_t(f % 7 == 3 ? c.Peak[ch] : 128); });
    Pump();
    EXPECT_EQ(over, c.Overloaded);
    EXPECT_EQ(low, c.Low);
    // Both callbacks return 0, so a level outside the range does not keep the block from
    // OnProcess.
    EXPECT_EQ(processed, 1);
}

// The pairs on either side of a threshold differ by one step of the sample format.
// FullScaleNegative16 matters because 32768 does not fit in 16 bits: the magnitude of -32768 has
// to be formed in a wider type. Mixed16 gives about 0.99998 and 0.29999, so each channel is judged
// alone.
INSTANTIATE_TEST_SUITE_P(Cases, WaveInLevels,
                         ::testing::Values(
                             // 32440 / 32767.5 = 0.990005 > 0.99; 32439 gives 0.98997.
                             LevelCase{"Overload16", 16, {32440, -32440}, {0, 1}, {}},
                             LevelCase{"JustBelowOverload16", 16, {32439, -32439}, {}, {}},
                             LevelCase{"FullScaleNegative16", 16, {-32768, 20000}, {0}, {}},
                             // 14745 / 32767.5 = 0.449988 < 0.45; 14746 gives 0.450019.
                             LevelCase{"Low16", 16, {14745, -14745}, {}, {0, 1}},
                             LevelCase{"JustAboveLow16", 16, {14746, -14746}, {}, {}},
                             LevelCase{"Mixed16", 16, {32767, 9830}, {0}, {1}},
                             // (254 - 127.5) / 127.5 = 0.992 > 0.99; 253 gives 0.984.
                             LevelCase{"Overload8", 8, {254, 1}, {0, 1}, {}},
                             LevelCase{"JustBelowOverload8", 8, {253, 2}, {}, {}},
                             // 185 gives 0.451; 184 gives 0.443.
                             LevelCase{"Low8", 8, {184, 71}, {}, {0, 1}},
                             LevelCase{"JustAboveLow8", 8, {185, 70}, {}, {}}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Results of the two level callbacks for one block, and whether OnProcess should still get it.
struct DecideCase
{
    std::int32_t OverloadResult; // channel 0 is overloaded
    std::int32_t LowResult;      // channel 1 is too weak
    bool Processed;
};

class WaveInLastCallbackDecides : public ::testing::TestWithParam<DecideCase>
{
};

TEST_P(WaveInLastCallbackDecides, BlockIsDroppedOnlyWhenTheLastCallbackSaysSo)
{
    const DecideCase& c = GetParam();
    TJournal j;
    TScriptRig rig(j);
    bool success = false;
    TWaveIn in(nullptr, success, j.Sink());
    in.SetSampleRate(11025);
    in.SetBufferLength(256);
    std::vector<std::string> calls;
    in.OnOverload = [&](std::int32_t ch) {
        calls.push_back("overload " + std::to_string(ch));
        return c.OverloadResult;
    };
    in.OnLowLevel = [&](std::int32_t ch) {
        calls.push_back("low " + std::to_string(ch));
        return c.LowResult;
    };
    int processed = 0;
    in.OnProcess = [&](TDataMatrix&) {
        ++processed;
        return 0;
    };
    in.Open();
    Pump();
    // 32767 is about 0.99998 and calls OnOverload for channel 0; 9830 is about 0.3 and calls
    // OnLowLevel for channel 1. That makes OnLowLevel the last callback of the block.
    const auto block = [](DWORD, int ch) { return std::int16_t(ch == 0 ? 32767 : 9830); };
    rig.In().Deliver16(block); // FalseBuffer
    rig.In().Deliver16(block);
    Pump();
    EXPECT_EQ(calls, (std::vector<std::string>{"overload 0", "low 1"}));
    EXPECT_EQ(processed, c.Processed ? 1 : 0);
    // Either way recording goes on: the buffer went back to the device.
    EXPECT_EQ(in.QueuedCount(), DWORD(in.BufferCount()));
    EXPECT_TRUE(in.Active());
}

// The first two rows carry the rule: with 1 then 0 the later 0 wins and the block is processed,
// with 0 then 1 it is dropped. Combining the results with a logical or would fail the first row.
INSTANTIATE_TEST_SUITE_P(Cases, WaveInLastCallbackDecides,
                         ::testing::Values(DecideCase{1, 0, true}, DecideCase{0, 1, false},
                                           DecideCase{1, 1, false}, DecideCase{0, 0, true}));

// ---- the position check ------------------------------------------------------------------

struct PositionCase
{
    DWORD P;
    DWORD L;
    bool Passed;
};

class WaveInPositionPassed : public ::testing::TestWithParam<PositionCase>
{
};

// The pairs that pass have a difference P - L, taken modulo 2^32, between 1 and 2^31 - 1. For P =
// 16 and L = 0xFFFFFF00 it is 272, so P counts as past; swapping the two gives a value above 2^31
// and fails. Equal values do not pass.
TEST_P(WaveInPositionPassed, ComparesAcrossTheWrap)
{
    const PositionCase& c = GetParam();
    EXPECT_EQ(TWaveIn::PositionPassed(c.P, c.L), c.Passed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveInPositionPassed,
    ::testing::Values(PositionCase{16, 0xFFFFFF00u, true}, PositionCase{0xFFFFFF00u, 16, false},
                      PositionCase{1001, 1000, true}, PositionCase{1000, 1000, false},
                      PositionCase{999, 1000, false},
                      // 2^31 - 1 apart: no wrap is assumed
                      PositionCase{0x7FFFFFFFu, 0, true}, PositionCase{0, 0x7FFFFFFFu, false},
                      // close to each other across the wrap
                      PositionCase{0xFFFFFFF0u, 0x10, false},
                      PositionCase{0x10, 0xFFFFFFF0u, true}));

struct HandBackCase
{
    const char* Name;
    std::int64_t Offset; // device position relative to PositionLimit, modulo 2^32
    bool Restart;
};

class WaveInPositionCheck : public ::testing::TestWithParam<HandBackCase>
{
};

TEST_P(WaveInPositionCheck, RestartsOnlyWhenTheDeviceHasPassedTheLimit)
{
    const HandBackCase& c = GetParam();
    TJournal j;
    TScriptRig rig(j);
    bool success = false;
    TWaveIn in(nullptr, success, j.Sink());
    in.SetSampleRate(44100);
    in.SetBufferLength(2048);
    std::vector<DWORD> firsts;
    in.OnProcess = [&](TDataMatrix& Data) {
        firsts.push_back(MarkOf(Data[0][0]));
        return 0;
    };
    in.Open();
    Pump();
    rig.In().Deliver16(FrameMark);
    // Read after the ring is queued and before any block is handed back, because each hand-back
    // moves the limit on by one block.
    const DWORD limit = in.PositionLimit();
    rig.In().PositionOverride = true;
    // The sum is formed in 64 bits and then cut to 32, so negative offsets wrap as the device's
    // counter would. With a limit of 30960, an offset of -100000 becomes 4294898256, which must
    // still count as behind.
    rig.In().Position = static_cast<DWORD>((std::int64_t(limit) + c.Offset) & 0xFFFFFFFF);
    const int adds = j.Count("add");
    rig.In().Deliver16(FrameMark);
    Pump();
    ASSERT_EQ(firsts.size(), 1u) << "the block itself is handed on either way";
    EXPECT_EQ(in.RestartPending(), c.Restart);
    // A device past the limit may have run out of buffers, so the block is not queued again and
    // the limit stays put. Otherwise one add follows and the limit grows by the 2048 frames just
    // queued.
    EXPECT_EQ(j.Count("add") - adds, c.Restart ? 0 : 1);
    EXPECT_EQ(in.PositionLimit(), c.Restart ? limit : limit + 2048);
    if (!c.Restart)
        return;

    // The queue drains: every buffer still with the device is dropped, and the
    // last one starts the recording again, FalseBuffer first.
    rig.In().PositionOverride = false;
    // Of the 14 buffers queued at the start, FalseBuffer and one block have come back and neither
    // was queued again.
    ASSERT_EQ(rig.In().Queued(), 12u);
    // Each buffer is handled before the next is delivered. The restart must wait for the twelfth,
    // since until then the device still holds old buffers.
    for (int i = 0; i < 12; ++i) {
        rig.In().Deliver16(FrameMark);
        Pump();
    }
    EXPECT_EQ(firsts.size(), 1u);
    EXPECT_FALSE(in.RestartPending());
    EXPECT_EQ(j.Count("start"), 2);
    EXPECT_EQ(in.QueuedCount(), 13u);
    EXPECT_EQ(rig.In().Queued(), 14u);
    rig.In().Deliver16(FrameMark); // the new FalseBuffer
    rig.In().Deliver16(FrameMark);
    Pump();
    ASSERT_EQ(firsts.size(), 2u);
    // The restart happens without a reset, so the device's frame count runs on: 4510 for the first
    // FalseBuffer, 13 blocks of 2048 and 4510 for the new FalseBuffer make 35644, whose mark is
    // 5644.
    EXPECT_EQ(firsts[1], (4510 + 13 * 2048 + 4510) % 30000u);
}

// AtTheLimit and OnePast fix the comparison as strict. BehindAcrossTheWrap lands 2^31 + 5 ahead
// modulo 2^32, which is read as behind, while 2^31 - 1 ahead is the largest distance still read as
// past.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveInPositionCheck,
    ::testing::Values(HandBackCase{"AtTheLimit", 0, false}, HandBackCase{"OnePast", 1, true},
                      HandBackCase{"FarBehind", -100000, false},
                      // behind the limit by a count that crosses the wrap
                      HandBackCase{"BehindAcrossTheWrap", -(std::int64_t(1) << 31) + 5, false},
                      HandBackCase{"AheadByHalfTheRangeLessOne", 0x7FFFFFFF, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- InvalidateInput ---------------------------------------------------------------------

TEST_F(WaveInTest, InvalidateInput_WhileIdle_DoesNothing)
{
    auto in = Make();
    const size_t from = J.Entries.size();
    in->InvalidateInput(nullptr);
    // An unchanged journal shows that the idle call neither reaches the device nor writes to the
    // log.
    EXPECT_EQ(J.Entries.size(), from);
    EXPECT_FALSE(in->RestartPending());
}

TEST_F(WaveInTest, InvalidateInput_WhileRecording_DropsBlocksInFlightAndRestarts)
{
    auto in = Recording(2048);
    Deliver(3); // FalseBuffer and two blocks
    ASSERT_EQ(Firsts.size(), 2u);
    // Unlike the restart after a passed limit, this one resets the device at once, so the test
    // need not deliver the remaining buffers. The restart stays pending until the messages for the
    // returned buffers are handled.
    in->InvalidateInput(nullptr);
    EXPECT_TRUE(in->RestartPending());
    Pump(); // the reset hands every buffer back
    EXPECT_EQ(Firsts.size(), 2u) << "nothing recorded before the change is handed on";
    EXPECT_FALSE(in->RestartPending());
    EXPECT_EQ(J.Count("start"), 2);
    // The device's count starts again at 0: the next block follows a fresh
    // FalseBuffer.
    Deliver(2);
    ASSERT_EQ(Firsts.size(), 3u);
    EXPECT_EQ(Firsts.back(), in->FalseBufferLength());
}

TEST_F(WaveInTest, LevelCallbackChangingAStep_RestartsBeforeTheNextBlock)
{
    auto in = Recording(2048);
    TWaveIn* raw = in.get();
    int changes = 0;
    // Both channels of the first block are weak: each gets its step changed.
    in->OnLowLevel = [&](std::int32_t) {
        // The first two calls, one per channel of the weak block, change a step. The second
        // InvalidateInput therefore comes while a restart is already pending and must merge with
        // it. Later weak blocks get 0 and are processed.
        if (changes++ >= 2)
            return 0;
        raw->InvalidateInput(nullptr); // what the mixer's OnChange does
        return 1;
    };
    Deliver(2); // FalseBuffer, a weak block: level changed, block dropped
    EXPECT_TRUE(Firsts.empty());
    EXPECT_FALSE(in->RestartPending());
    Deliver(2); // a fresh FalseBuffer, then a block recorded after the change
    ASSERT_EQ(Firsts.size(), 1u);
    // The mark equals the length of FalseBuffer, so the block was recorded after the reset and is
    // not a leftover of the earlier recording.
    EXPECT_EQ(Firsts[0], in->FalseBufferLength());
}

// ---- failures ----------------------------------------------------------------------------

TEST_F(WaveInTest, PrepareFails_ReportsClosesTheDeviceAndStaysUsable)
{
    // The index counts from 0, so calls 0, 1 and 2 succeed and the fourth fails. The three
    // prepared headers must be released, which the unprepare count confirms.
    Rig.In().FailPrepareAt = 3; // FalseBuffer and two block buffers succeed
    auto in = Make();
    in->Open();
    EXPECT_GE(
        J.Find("error TWaveIn.Open: waveInPrepareHeader: Buffers: " + WaveInText(MMSYSERR_NOMEM)),
        0);
    EXPECT_EQ(in->LastError(), MMSYSERR_NOMEM);
    // The error is reported inside Open, but closing the device completes through messages.
    // OnClosed then runs although OnOpened did not, so an owner must not assume that the two come
    // in pairs.
    Pump();
    EXPECT_EQ(J.Count("unprepare"), 3);
    EXPECT_EQ(J.Count("add"), 0);
    EXPECT_EQ(Opened, 0);
    EXPECT_EQ(Closed, 1);
    EXPECT_FALSE(in->Active());

    // Turns the failure off, to show that the failed attempt left nothing behind that blocks a new
    // Open.
    Rig.In().FailPrepareAt = -1;
    in->Open();
    Pump();
    EXPECT_TRUE(in->Active());
    EXPECT_EQ(Opened, 1);
}

TEST_F(WaveInTest, DeviceSilentDuringStop_GivesUpReportsAndStaysUsable)
{
    auto in = Recording(2048);
    in->SetCloseWaitBound(ShortBound);
    Deliver(2);
    Rig.In().Silent = true;
    in->Close();
    // Close returns before the wait is over; the stream gives up while messages are being pumped,
    // so a single Pump would be too early.
    PumpUntil([&] { return !in->Active(); });
    EXPECT_FALSE(in->Active());
    EXPECT_GE(J.Find("error TWaveIn.Close: The device did not close."), 0);
    EXPECT_EQ(Closed, 1) << "the owner learns that the run ended";
    // The ordinary close line is reserved for a close the device confirmed. After giving up, the
    // error line takes its place, while OnClosed still runs.
    EXPECT_EQ(J.Count("log Close Input"), 0);

    Rig.In().Silent = false;
    in->Open();
    Pump();
    EXPECT_TRUE(in->Active());
    Deliver(2);
    // One block from before the silence and one from the new run; the first buffer of each run was
    // FalseBuffer.
    EXPECT_EQ(Firsts.size(), 2u);
}

TEST_F(WaveInTest, DeviceSilentDuringRestart_GivesUpReportsAndStaysUsable)
{
    auto in = Recording(2048);
    in->SetCloseWaitBound(ShortBound);
    Deliver(2);
    Rig.In().Silent = true;
    in->InvalidateInput(nullptr); // the reset's buffers never come home
    PumpUntil([&] { return !in->Active(); });
    EXPECT_FALSE(in->Active());
    // A restart that times out ends the whole run instead of waiting on, and names Restart in its
    // error line, so the log tells it from a failed stop.
    EXPECT_GE(J.Find("error TWaveIn.Restart: The device did not answer."), 0);
    EXPECT_EQ(Closed, 1);

    Rig.In().Silent = false;
    in->Open();
    Pump();
    Deliver(2);
    EXPECT_EQ(Firsts.size(), 2u);
}

TEST_F(WaveInTest, DeviceSilentWhileDestroyed_ReturnsWithErrorLine)
{
    auto in = Recording(2048);
    in->SetCloseWaitBound(ShortBound);
    Rig.In().Silent = true;
    // The destructor cannot rely on the caller's message loop, so it waits by itself, up to the
    // bound, and then reports the error and calls OnClosed before returning.
    in.reset();
    EXPECT_GE(J.Find("error TWaveIn.Close: The device did not close."), 0);
    EXPECT_EQ(Closed, 1);
}

// Without a reset the buffers will not come back, so waiting is pointless. Both error lines are
// checked before Pump, and no short bound is set, which shows that the stream gives up within
// Close itself.
TEST_F(WaveInTest, ResetRefusedDuringStop_GivesUpAtOnce)
{
    auto in = Recording(2048);
    Rig.In().ResetResult = MMSYSERR_ERROR;
    in->Close();
    EXPECT_GE(J.Find("error TWaveIn.Close: waveInReset: " + WaveInText(MMSYSERR_ERROR)), 0);
    EXPECT_GE(J.Find("error TWaveIn.Close: The device did not close."), 0);
    Pump();
    EXPECT_FALSE(in->Active());
    EXPECT_EQ(Closed, 1);
}

} // namespace

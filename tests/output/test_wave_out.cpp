// TWaveOut on the simulated card (stepped clock): creation, the format probe,
// the generators around their computation, the two-phase stop, and what the
// stream does when the device stops answering or goes away.
#include "uWaveOut.h"
#include "wave_test_devices.h"

#include "uSignalGen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace wavetest;
using vornik::platform::sim::TSimDir;
using vornik::platform::sim::TSimOp;
using vornik::platform::sim::TSimOptions;

namespace {

// Passed to SetCloseWaitBound where a test keeps the close from completing, so each such stop
// gives up after about 20 ms of real time and the suite stays quick.
constexpr auto ShortBound = std::chrono::milliseconds(20);

// Each test gets its own journal and its own installed card. Streams made here write into J
// through a sink that holds a pointer to it, so a stream must not outlive the fixture; the tests
// keep theirs in locals, which go first.
struct WaveOutTest : ::testing::Test
{
    explicit WaveOutTest(TSimOptions Options = TSimOptions::Exact()) : Rig(J, std::move(Options)) {}

    std::unique_ptr<TWaveOut> Make()
    {
        auto s = std::make_unique<TWaveOut>(nullptr, Success, J.Sink());
        return s;
    }
    // A stream playing the measuring signal at 44100 frames per second.
    std::unique_ptr<TWaveOut> Playing()
    {
        auto s = Make();
        s->SetSampleRate(44100);
        // Active holds as soon as MultiSin returns. The Pump after it handles what opening posted,
        // so that a test can take J.Entries.size() as a quiet starting point.
        s->MultiSin(9, 1, 1024);
        EXPECT_TRUE(s->Active());
        Pump();
        return s;
    }
    // Handles messages until Done() holds (or a generous number of rounds
    // has passed, so a fault cannot hang the suite).
    template <class F> static void PumpUntil(F Done)
    {
        // Each round sleeps at least 200 microseconds, so 20000 rounds give up after 4 seconds at
        // the earliest. The loop ends the same way on success and on giving up, so the caller has
        // to check its condition again.
        for (int i = 0; i < 20000 && !Done(); ++i) {
            ProcessPendingMessages();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // J must stay declared before Rig. Rig's layers keep references to J and its destructor still
    // pumps messages that may add entries; members are destroyed in reverse order, so the journal
    // is still there.
    TJournal J;
    TJournalRig Rig;
    bool Success = false;
};

// Channels is fixed at 2 because the generators play stereo. Count is the length of one buffer in
// frames: OpenLine(44100, 16, 2048) ends in "Bits: 16, Count: 2048".
std::string OpenLine(int Rate, int Bits, int Count)
{
    return "log Open Output: Channels: 2, Sampling: " + std::to_string(Rate) +
           ", Bits: " + std::to_string(Bits) + ", Count: " + std::to_string(Count);
}

// ---- creation ------------------------------------------------------------------

struct CreationCase
{
    const char* Name;
    bool HasOutput;
    // Makes the journaling device report 0 from Formats() while the device itself stays in the
    // list.
    bool NoFormats;
    bool RefuseDefault;
    // The complete list of log and error lines, in order; an extra line fails the case as much as
    // a lacking one.
    std::vector<std::string> Lines;
    bool Success;
    // -1 when no device was taken. A device that was found but refused the format keeps its index,
    // so that case expects 0 together with Success false.
    int DeviceId;
};

class WaveOutCreation : public ::testing::TestWithParam<CreationCase>
{
};

TEST_P(WaveOutCreation, WritesItsLinesAndReportsSuccess)
{
    const CreationCase& c = GetParam();
    TJournal j;
    TSimOptions o = TSimOptions::Exact();
    // Has to be set before the rig is built, since the card and its device wrappers are made from
    // the options in the rig's constructor.
    o.HasOutput = c.HasOutput;
    TJournalRig rig(j, o);
    // Out() looks up its device with at(), which throws when the card has no output.
    if (c.HasOutput) {
        rig.Backend().Out().NoFormats = c.NoFormats;
        if (c.RefuseDefault)
            rig.Card().SetFormatFilter(TSimDir::Output, [](const WAVEFORMATEX& f) {
                // The filter answers true for a format to refuse, so this turns down 8-bit stereo
                // at 11025 and lets the rest through.
                return f.nChannels == 2 && f.wBitsPerSample == 8 && f.nSamplesPerSec == 11025;
            });
    }
    // Starts as the opposite of the expected value, so the check below also fails if the
    // constructor leaves the flag untouched.
    bool success = !c.Success;
    TWaveOut out(nullptr, success, j.Sink());
    EXPECT_EQ(j.Only({"log", "error"}), c.Lines);
    EXPECT_EQ(success, c.Success);
    EXPECT_EQ(out.DeviceId(), c.DeviceId);
    if (c.DeviceId < 0) {
        EXPECT_EQ(j.Count("query"), 0) << "no format query without a device";
    }
}

// NoStandardFormat has a device in the list, yet expects the same lines and the same -1 as having
// none. The last argument names each case for gtest, which needs unique names made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutCreation,
    ::testing::Values(
        CreationCase{"NoDevice",
                     false,
                     false,
                     false,
                     {"error WaveOut devices not found.", "log WaveOut creation is done."},
                     false,
                     -1},
        CreationCase{"NoStandardFormat",
                     true,
                     true,
                     false,
                     {"error WaveOut devices not found.", "log WaveOut creation is done."},
                     false,
                     -1},
        CreationCase{"DefaultFormatRefused",
                     true,
                     false,
                     true,
                     {"error WaveOut \"Simulated sound card (output)\": Invalid wave format.",
                      "log WaveOut creation is done."},
                     false,
                     0},
        CreationCase{"Usable", true, false, false, {"log WaveOut creation is done."}, true, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- the format probe ------------------------------------------------------------

struct ProbeCase
{
    const char* Name;
    std::function<bool(DWORD Rate)> Accepts;
    // False refuses 16 bits at every rate; 8 bits still passes at the rates that Accepts allows.
    bool Accepts16;
    DWORD Rate;
    WORD Bits;
};

class WaveOutProbe : public ::testing::TestWithParam<ProbeCase>
{
};

TEST_P(WaveOutProbe, SettlesOnTheRichestAcceptedFormat)
{
    const ProbeCase& c = GetParam();
    TJournal j;
    TJournalRig rig(j);
    // The case is stated as what the device accepts, but the filter wants what it refuses, hence
    // the negations. For EightBitsOnly at 44100, the rate passes, 16 bits gives true and is
    // refused, and 8 bits gives false and goes through.
    rig.Card().SetFormatFilter(TSimDir::Output, [&c](const WAVEFORMATEX& f) {
        return !c.Accepts(f.nSamplesPerSec) || (f.wBitsPerSample == 16 && !c.Accepts16);
    });
    bool success = false;
    TWaveOut out(nullptr, success, j.Sink());
    ASSERT_TRUE(success);
    EXPECT_EQ(out.GetChannels(), 2);
    EXPECT_EQ(out.GetBitsPerSample(), c.Bits);
    EXPECT_EQ(out.GetSampleRate(), c.Rate);
    // The derived fields follow the probed format.
    EXPECT_EQ(out.Format().nBlockAlign, 2 * c.Bits / 8);
    // For EveryRate this is 2 * 16 / 8 = 4 bytes per frame and 100000 * 4 = 400000 bytes per
    // second.
    EXPECT_EQ(out.Format().nAvgBytesPerSec, c.Rate * (2 * c.Bits / 8));
}

bool OneOf(DWORD Rate, std::set<DWORD> Set)
{
    return Set.count(Rate) > 0;
}

// The expected rate is not simply the highest one accepted, so don't replace these numbers by a
// maximum. A device taking everything up to 48000 gives 48000, while the list of standard rates
// that ends at 48000 gives 44100.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutProbe,
    ::testing::Values(
        ProbeCase{"EveryRate", [](DWORD) { return true; }, true, 100000, 16},
        ProbeCase{"UpTo96000", [](DWORD r) { return r <= 96000; }, true, 96000, 16},
        ProbeCase{"UpTo48000", [](DWORD r) { return r <= 48000; }, true, 48000, 16},
        ProbeCase{"StandardRatesTo48000",
                  [](DWORD r) {
                      return OneOf(r, {8000, 11025, 22050, 44100, 48000});
                  },
                  true, 44100, 16},
        ProbeCase{"StandardRatesTo96000",
                  [](DWORD r) {
                      // Here too the top rate is accepted but not chosen: the case expects 88200,
                      // not 96000.
                      return OneOf(r, {8000, 11025, 22050, 44100, 48000, 88200, 96000});
                  },
                  true, 88200, 16},
        ProbeCase{"Only11025", [](DWORD r) { return r == 11025; }, true, 11025, 16},
        ProbeCase{"EightBitsOnly", [](DWORD r) { return r <= 44100; }, false, 44100, 8}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---- generators and the two-phase stop ---------------------------------------------

TEST_F(WaveOutTest, Generator_WhilePlaying_StopsClosesAndOpensAgainInOrder)
{
    auto out = Playing();
    ASSERT_EQ(out->QueuedCount(), 2u);
    // Marks the end of the journal so far; the searches below start here and leave out the first
    // opening.
    const size_t from = J.Entries.size();

    // No Pump follows: the whole stop, close and reopening must be finished when the call returns,
    // so the generator has to handle the messages of its own stop.
    out->MultiSin(9, 1, 1024);

    // Both buffers must be back and unprepared before the close, because a wave device refuses to
    // close while buffers are queued. Only() matches by prefix, so a refused call, journaled as
    // "close refused" for example, would show up here and break the comparison.
    EXPECT_EQ(
        J.Only({"reset", "post WOM_DONE", "unprepare", "close", "log", "open", "prepare", "submit"},
               from),
        (std::vector<std::string>{"reset", "post WOM_DONE", "post WOM_DONE", "unprepare",
                                  "unprepare", "close", "log Close Output",
                                  OpenLine(44100, 16, 2048), "open", "prepare", "submit", "prepare",
                                  "submit"}));
    EXPECT_TRUE(out->Active());
    EXPECT_EQ(out->QueuedCount(), 2u);
}

TEST_F(WaveOutTest, Close_TwiceWhilePlaying_ResetsOnceAndClosesOnce)
{
    auto out = Playing();
    const size_t from = J.Entries.size();
    out->Close();
    out->Close();
    // Nothing has been handled since the reset, so the stream is still between the two phases; the
    // second Close must notice that and not reset again.
    EXPECT_TRUE(out->Resetting());
    Pump();
    EXPECT_EQ(J.Only({"reset"}, from).size(), 1u);
    EXPECT_EQ(J.Only({"close"}, from).size(), 1u);
    EXPECT_EQ(J.Only({"log Close Output"}, from).size(), 1u);
    EXPECT_FALSE(out->Active());
    EXPECT_FALSE(out->Resetting());
    EXPECT_EQ(out->QueuedCount(), 0u);
}

TEST_F(WaveOutTest, Close_WhileClosed_DoesNothing)
{
    auto out = Make();
    const size_t from = J.Entries.size();
    out->Close();
    Pump();
    // Compares the size of the whole journal, so not even a log line may be written.
    EXPECT_EQ(J.Entries.size(), from);
}

TEST_F(WaveOutTest, Close_WhileDraining_DoesNothing)
{
    auto out = Playing();
    out->Close(); // reset: the buffers are on their way home
    const size_t from = J.Entries.size();
    out->Close();
    EXPECT_EQ(J.Entries.size(), from);
    Pump();
    EXPECT_FALSE(out->Active());
}

TEST_F(WaveOutTest, FirstPrepareFails_StreamStaysOpenAndCloseReleasesAtOnce)
{
    // The fault is set before the stream exists and waits for the first prepare, which comes when
    // MultiSin queues its buffers.
    Rig.Card().FailCall(TSimDir::Output, TSimOp::Prepare, MMSYSERR_NOMEM);
    auto out = Make();
    out->SetSampleRate(44100);
    out->MultiSin(9, 1, 1024);
    EXPECT_GE(J.Find("error TWaveOut.waveOutPrepareHeader: " + WaveOutText(MMSYSERR_NOMEM)), 0);
    // The device was opened before the prepare failed, so the stream counts as active with nothing
    // queued.
    EXPECT_TRUE(out->Active());
    EXPECT_EQ(out->QueuedCount(), 0u);
    EXPECT_EQ(out->LastError(), MMSYSERR_NOMEM);

    const size_t from = J.Entries.size();
    out->Close();
    // With no buffer out there is nothing to wait for: Close skips the reset and calls the
    // device's close at once, before any message is handled.
    EXPECT_EQ(J.Only({"reset", "close"}, from), std::vector<std::string>{"close"});
    Pump();
    EXPECT_FALSE(out->Active());
    EXPECT_EQ(J.Only({"log Close Output"}, from).size(), 1u);
}

TEST_F(WaveOutTest, FailedOpen_LeavesTheStreamClosed)
{
    // The fault is used up by one open. That is why the second MultiSin below succeeds without
    // anything being cleared.
    Rig.Card().FailCall(TSimDir::Output, TSimOp::Open, MMSYSERR_ALLOCATED);
    auto out = Make();
    out->MultiSin(9, 1, 1024);
    EXPECT_GE(J.Find("error TWaveOut.WaveOutOpen: " + WaveOutText(MMSYSERR_ALLOCATED)), 0);
    EXPECT_FALSE(out->Active());
    // The next generator plays.
    out->MultiSin(9, 1, 1024);
    EXPECT_TRUE(out->Active());
}

TEST_F(WaveOutTest, SetSampleRate_TakesAnyValueWhileClosedAndNothingWhilePlaying)
{
    auto out = Make();
    // Creation has already queried formats while probing, so the count is compared with this value
    // and not with zero.
    const int queries = J.Count("query");
    out->SetSampleRate(12345);
    EXPECT_EQ(out->GetSampleRate(), 12345u);
    EXPECT_EQ(J.Count("query"), queries) << "the device is not asked";

    out->SetSampleRate(44100);
    out->MultiSin(9, 1, 1024);
    // The stream is playing now, so this call and the next must leave the open format as it is.
    out->SetSampleRate(22050);
    out->SetChannels(1);
    EXPECT_EQ(out->GetSampleRate(), 44100u);
    EXPECT_EQ(out->GetChannels(), 2);
}

TEST_F(WaveOutTest, SetDevice_WhilePlayingOrUnusable_KeepsTheDevice)
{
    auto out = Playing();
    out->SetDevice(0);
    out->SetDevice(5);
    EXPECT_EQ(out->DeviceId(), 0);
    // A new probe would show, since this card accepts 100000 and the probe would settle there
    // instead of 44100.
    EXPECT_EQ(out->GetSampleRate(), 44100u) << "no new probe while playing";
    EXPECT_THROW(out->IsDeviceUsable(-1), std::out_of_range);
}

// ---- the buffers the generators make ---------------------------------------------

struct GeneratorCase
{
    const char* Name;
    DWORD Rate;
    bool Trapezoid;
    // Expected frames in one buffer, not bytes.
    DWORD Length;
};

class WaveOutGenerator : public ::testing::TestWithParam<GeneratorCase>
{
};

TEST_P(WaveOutGenerator, MakesTwoLoopedBuffersOfOnePeriod)
{
    const GeneratorCase& c = GetParam();
    TJournal j;
    TJournalRig rig(j);
    bool success = false;
    TWaveOut out(nullptr, success, j.Sink());
    out.SetSampleRate(c.Rate);
    out.SetChannels(1); // the generators play stereo whatever was set
    if (c.Trapezoid)
        out.Trapezium(1e-4L, 1e-3L);
    else
        out.MultiSin(9, 1, 1024);

    ASSERT_TRUE(out.Active());
    EXPECT_EQ(out.BufferLength(), c.Length);
    EXPECT_EQ(out.GetChannels(), 2);
    ASSERT_EQ(out.Headers().size(), 2u);
    const WAVEHDR& a = out.Headers()[0];
    const WAVEHDR& b = out.Headers()[1];
    // BufferLength counts frames and dwBufferLength counts bytes: 2048 frames of 16-bit stereo
    // make 2048 * 4 = 8192.
    EXPECT_EQ(a.dwBufferLength, c.Length * out.Format().nBlockAlign);
    // The first header opens the loop and the second ends it, so the device repeats the pair as
    // one block. The mask drops the other flags, such as prepared and queued, which change while
    // playing.
    EXPECT_EQ(a.dwFlags & (WHDR_BEGINLOOP | WHDR_ENDLOOP), WHDR_BEGINLOOP);
    EXPECT_EQ(b.dwFlags & (WHDR_BEGINLOOP | WHDR_ENDLOOP), WHDR_ENDLOOP);
    EXPECT_EQ(a.dwLoops, 0xFFFFFFFFu);
    EXPECT_EQ(b.dwLoops, 0xFFFFFFFFu);

    // Both buffers hold the period that the signal computation makes.
    std::vector<char> expected(a.dwBufferLength);
    // Uses out.Format() as the generator left it, stereo again after SetChannels(1), so that the
    // sizes and samples match.
    const bool filled = c.Trapezoid ? FillTrapezium(expected.data(), expected.size(), out.Format(),
                                                    1e-4L, 1e-3L, "x", nullptr)
                                    : FillMultiSin(expected.data(), expected.size(), out.Format(),
                                                   9, 1, 1024, "x", nullptr);
    ASSERT_TRUE(filled);
    EXPECT_EQ(0, std::memcmp(a.lpData, expected.data(), expected.size()));
    EXPECT_EQ(0, std::memcmp(b.lpData, expected.data(), expected.size()));
    EXPECT_GE(j.Find(OpenLine(int(c.Rate), 16, int(c.Length))), 0);
}

// The trapezium keeps its duration when the rate changes: 96 frames at 44100 and 24 at 11025 are
// both about 2.18 ms. The MultiSin period is 2048 frames at 44100 and 4096 at 100000.
INSTANTIATE_TEST_SUITE_P(Cases, WaveOutGenerator,
                         ::testing::Values(GeneratorCase{"MultiSin44100", 44100, false, 2048},
                                           GeneratorCase{"MultiSin100000", 100000, false, 4096},
                                           GeneratorCase{"Trapezium44100", 44100, true, 96},
                                           GeneratorCase{"Trapezium11025", 11025, true, 24}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(WaveOutTest, ProbedEveryRateDevice_MultiSinPeriodIs4096)
{
    auto out = Make();
    // An ASSERT because the length below depends on it: at 44100 the same signal has 2048 frames.
    ASSERT_EQ(out->GetSampleRate(), 100000u);
    out->MultiSin(9, 1, 1024);
    EXPECT_EQ(out->GetBufferLength(), 4096u);
}

TEST_F(WaveOutTest, AllocateBuffers_SizeBeyondThirtyTwoBits_ReportsAndFails)
{
    auto out = Make();
    out->SetSampleRate(44100);
    out->MultiSin(9, 1, 1024);
    out->Close();
    Pump();
    // Read before the call, because the error line is expected to carry this text.
    const std::string operation = out->Operation();
    // 0x80000000 itself fits in 32 bits; the size worked out from it does not, as two such buffers
    // already make 2 to the power 32.
    EXPECT_FALSE(out->AllocateBuffers(2, 0x80000000u));
    EXPECT_GE(J.Find("error Cannot allocate buffers for: " + operation), 0);
}

// ---- faults ------------------------------------------------------------------------------

TEST_F(WaveOutTest, DeviceSilentDuringGeneratorStop_GivesUpReportsAndPlaysAgain)
{
    auto out = Playing();
    out->SetCloseWaitBound(ShortBound);
    // From here the card posts nothing, so the reset's buffers never report back and the stop can
    // end only by its time bound.
    Rig.Card().SetSilent(TSimDir::Output, true);
    const size_t from = J.Entries.size();

    out->MultiSin(9, 1, 1024);

    const int gaveUp = J.Find("error TWaveOut.MultiSin: The device did not close.", from);
    const int opened = J.Find(OpenLine(44100, 16, 2048), from);
    ASSERT_GE(gaveUp, 0);
    // The stream must report giving up first and open again after that.
    EXPECT_GT(opened, gaveUp);
    EXPECT_TRUE(out->Active());

    // With the card answering again, destroying the stream must go through a normal close and
    // write its log line.
    Rig.Card().SetSilent(TSimDir::Output, false);
    const size_t before = J.Entries.size();
    out.reset();
    EXPECT_GE(J.Find("log Close Output", before), 0);
}

TEST_F(WaveOutTest, DeviceSilentWhileDestroyed_ReturnsWithErrorLine)
{
    auto out = Playing();
    out->SetCloseWaitBound(ShortBound);
    Rig.Card().SetSilent(TSimDir::Output, true);
    const size_t from = J.Entries.size();
    out.reset();
    EXPECT_GE(J.Find("error TWaveOut.Destroy: The device did not close.", from), 0);
    // The close was never confirmed, so the normal closing line must be absent; Find returns -1
    // for that.
    EXPECT_EQ(J.Find("log Close Output", from), -1);
}

struct FaultCase
{
    const char* Name;
    std::function<void(vornik::platform::sim::TSimCard&)> Inject;
    bool StopFirst; // Close right after the fault, before the stream notices
    // The exact error lines from the fault on; log lines are not compared.
    std::vector<std::string> Lines;
};

class WaveOutFault : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(WaveOutFault, EndsWithErrorLinesAndAUsableStream)
{
    const FaultCase& c = GetParam();
    TJournal j;
    TJournalRig rig(j);
    bool success = false;
    TWaveOut out(nullptr, success, j.Sink());
    out.SetCloseWaitBound(ShortBound);
    out.SetSampleRate(44100);
    out.MultiSin(9, 1, 1024);
    ASSERT_TRUE(out.Active());
    const size_t from = j.Entries.size();

    c.Inject(rig.Card());
    if (c.StopFirst)
        out.Close();
    // Without StopFirst nobody calls Close, and the stream has to find the fault by itself while
    // messages are handled. With it, this waits until the time bound has run out.
    WaveOutTest::PumpUntil([&] { return !out.Active(); });

    EXPECT_FALSE(out.Active());
    EXPECT_EQ(out.QueuedCount(), 0u);
    EXPECT_EQ(j.Only({"error"}, from), c.Lines);

    // Usable: the next generator goes through all its steps again.
    const size_t again = j.Entries.size();
    out.MultiSin(9, 1, 1024);
    // Checks the line written on opening and not Active(), because nothing plugs the card back in
    // after the unplugging cases.
    EXPECT_GE(j.Find(OpenLine(44100, 16, 2048), again), 0);
}

// The lines show how far the stop came. In CloseRefused the reset goes through and the first error
// names waveOutClose; in the two cases before it the reset itself fails. All three then report
// that the device did not close.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutFault,
    ::testing::Values(
        FaultCase{"UnpluggedWhilePlaying",
                  [](auto& Card) { Card.Unplug(TSimDir::Output); },
                  false,
                  {"error TWaveOut.Play: waveOutGetPosition: " + WaveOutText(MMSYSERR_NODRIVER)}},
        FaultCase{"UnpluggedThenStopped",
                  [](auto& Card) { Card.Unplug(TSimDir::Output); },
                  true,
                  {"error TWaveOut.Close: waveOutReset: " + WaveOutText(MMSYSERR_NODRIVER),
                   "error TWaveOut.Close: The device did not close."}},
        FaultCase{"ResetRefused",
                  [](auto& Card) { Card.FailCall(TSimDir::Output, TSimOp::Reset, MMSYSERR_ERROR); },
                  true,
                  {"error TWaveOut.Close: waveOutReset: " + WaveOutText(MMSYSERR_ERROR),
                   "error TWaveOut.Close: The device did not close."}},
        FaultCase{"CloseRefused",
                  [](auto& Card) { Card.FailCall(TSimDir::Output, TSimOp::Close, MMSYSERR_ERROR); },
                  true,
                  {"error TWaveOut.Close: waveOutClose: " + WaveOutText(MMSYSERR_ERROR),
                   "error TWaveOut.Close: The device did not close."}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace

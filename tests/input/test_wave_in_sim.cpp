// TWaveIn and TWaveOut together on the simulated card with the fixture
// shorted, so that both inputs record the played multi-sine: every block
// handed on must be exactly one period, gap-free, across long runs, a stalled
// GUI thread and a device clock running on its own thread. And a device that
// goes away while recording.
#include "uWaveIn.h"
#include "uWaveOut.h"
#include "wave_test_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace wavetest;
using vornik::platform::sim::TClockMode;
using vornik::platform::sim::TSimDir;
using vornik::platform::sim::TSimOptions;

namespace {

constexpr long double Tolerance = 1e-3L; // the signal peaks at 0.45

// Checks blocks against one period of the played signal: each block must be
// the period rotated by some offset (a hole or a repeat inside a block would
// break the match); consecutive blocks without a restart between them must
// share the offset (one period per block, in phase).
class TPeriodChecker
{
public:
    void SetPeriod(std::vector<long double> Period) { FPeriod = std::move(Period); }

    // Returns the offset of the block, or -1 when it is no rotation.
    long Offset(const TDataMatrix& Data) const
    {
        const size_t L = FPeriod.size();
        if (Data.size() != 2 || Data[0].size() != L)
            return -1;
        for (size_t r = 0; r < L; ++r) {
            if (Matches(Data, r))
                return static_cast<long>(r);
        }
        return -1;
    }
    bool Matches(const TDataMatrix& Data, size_t R) const
    {
        const size_t L = FPeriod.size();
        for (size_t j = 0; j < L; ++j) {
            const long double p = FPeriod[(j + R) % L];
            if (std::fabs(Data[0][j] - p) > Tolerance || std::fabs(Data[1][j] - p) > Tolerance)
                return false;
        }
        return true;
    }

    // The consumer: records the offset of every block.
    std::int32_t Process(const TDataMatrix& Data)
    {
        long r = -1;
        if (!Offsets.empty() && Offsets.back() >= 0 && Matches(Data, size_t(Offsets.back())))
            r = Offsets.back(); // in phase with the last block
        else
            r = Offset(Data);
        Offsets.push_back(r);
        return 0;
    }
    // Number of times the offset changed between consecutive blocks.
    int PhaseChanges() const
    {
        int n = 0;
        for (size_t i = 1; i < Offsets.size(); ++i)
            if (Offsets[i] != Offsets[i - 1])
                ++n;
        return n;
    }
    bool AllWhole() const
    {
        for (long r : Offsets)
            if (r < 0)
                return false;
        return true;
    }

    std::vector<long> Offsets;

private:
    std::vector<long double> FPeriod;
};

struct LoopbackTest : ::testing::Test
{
    static TSimOptions Shorted(TSimOptions O = TSimOptions::Exact())
    {
        O.Shorted = true;
        return O;
    }
    explicit LoopbackTest(TSimOptions O = Shorted()) : Rig(J, std::move(O)) {}

    // Plays the measuring signal at 44100 frames per second and opens the
    // input with blocks of one period.
    void Start()
    {
        bool ok = false;
        Out = std::make_unique<TWaveOut>(nullptr, ok, J.Sink());
        ASSERT_TRUE(ok);
        Out->SetSampleRate(44100);
        Out->MultiSin(9, 1, 1024);
        ASSERT_TRUE(Out->Active());
        const WAVEHDR& h = Out->Headers()[0];
        std::vector<long double> period(Out->BufferLength());
        for (size_t i = 0; i < period.size(); ++i)
            period[i] = SmallIntToExtended(h.lpData + i * Out->Format().nBlockAlign);
        Checker.SetPeriod(std::move(period));

        In = std::make_unique<TWaveIn>(nullptr, ok, J.Sink());
        ASSERT_TRUE(ok);
        In->SetSampleRate(44100);
        In->SetBufferLength(Out->GetBufferLength());
        In->OnProcess = [this](TDataMatrix& Data) { return Checker.Process(Data); };
        In->OnClosed = [this](QObject*) { ++Closed; };
        In->Open();
        Pump();
        ASSERT_TRUE(In->Active());
    }
    void TearDown() override
    {
        In.reset();
        Out.reset();
    }

    TJournal J;
    TJournalRig Rig;
    std::unique_ptr<TWaveOut> Out;
    std::unique_ptr<TWaveIn> In;
    TPeriodChecker Checker;
    int Closed = 0;
};

TEST_F(LoopbackTest, LongRun_EveryBlockIsOnePeriodInPhaseWithNoGapOrRepeat)
{
    Start();
    constexpr int Blocks = 10000;
    const DWORD L = In->BufferLength();
    Rig.Advance(In->FalseBufferLength());
    for (int b = 0; b < Blocks; ++b)
        Rig.Advance(L); // one block recorded, handled, handed back
    ASSERT_EQ(Checker.Offsets.size(), size_t(Blocks)) << "one block per period recorded";
    EXPECT_TRUE(Checker.AllWhole());
    EXPECT_EQ(Checker.PhaseChanges(), 0);
    EXPECT_EQ(Rig.Card().InputFramesLost(), 0u);
    EXPECT_EQ(J.Count("start"), 1) << "no restart";
    EXPECT_EQ(In->QueuedCount(), DWORD(In->BufferCount()));
}

TEST_F(LoopbackTest, GuiStalledForASecond_RestartsAndHandsOnNoBlockWithAHole)
{
    Start();
    const DWORD L = In->BufferLength();
    Rig.Advance(In->FalseBufferLength());
    for (int b = 0; b < 200; ++b)
        Rig.Advance(L);
    ASSERT_EQ(Checker.Offsets.size(), 200u);

    // The GUI thread does not look at its messages for a second: the device
    // fills the whole ring and then has nowhere to record.
    Rig.Card().Advance(44100);
    EXPECT_GT(Rig.Card().InputFramesLost(), 0u);
    Pump();
    // The first buffer was recorded whole and is handed on; its position check
    // calls for the restart, the rest of the ring drains unprocessed.
    EXPECT_EQ(Checker.Offsets.size(), 201u);
    EXPECT_EQ(J.Count("start"), 2) << "started again, FalseBuffer first";
    EXPECT_FALSE(In->RestartPending());

    for (int b = 0; b < 200; ++b)
        Rig.Advance(L);
    // A fresh FalseBuffer comes first: a little over two blocks' time.
    EXPECT_GE(Checker.Offsets.size(), 201u + 197u);
    EXPECT_TRUE(Checker.AllWhole()) << "no block with a hole in it";
    EXPECT_LE(Checker.PhaseChanges(), 1) << "one new phase after the restart, then steady";
    EXPECT_TRUE(In->Active());
}

// Lost input is always said: the GUI thread stalls (the ring fills and the
// device has nowhere to record), once or twice, and each run of lost frames
// gets one line with its count; the lines add up to what the device lost,
// and the stream's end writes the sum.
TEST_F(LoopbackTest, LostInput_OneLinePerRunWithItsCountAndTheSumAtTheEnd)
{
    const struct
    {
        const char* Name;
        std::vector<DWORD> Stalls; // frames the card records unattended
    } Cases[] = {
        {"NoStall", {}},
        {"OneStall", {44100}},
        {"TwoStalls", {44100, 66150}},
    };
    // The frame counts of the "Input lost N frames (...)" lines from From on.
    auto RunLines = [&](size_t From) {
        std::vector<std::uint64_t> Counts;
        for (const std::string& E : J.Only({"log Input lost "}, From))
            if (E.find(" ms): the device or the machine did not keep up.") != std::string::npos)
                Counts.push_back(std::stoull(E.substr(std::string("log Input lost ").size())));
        return Counts;
    };
    for (const auto& C : Cases) {
        J.Entries.clear();
        Start();
        const DWORD L = In->BufferLength();
        Rig.Advance(In->FalseBufferLength());
        for (int b = 0; b < 50; ++b)
            Rig.Advance(L);
        for (const DWORD Stall : C.Stalls) {
            const size_t Lines = RunLines(0).size();
            const std::uint64_t Before = Rig.Card().InputFramesLost();
            Rig.Card().Advance(Stall);
            Pump();
            for (int b = 0; b < 50; ++b)
                Rig.Advance(L);
            const std::vector<std::uint64_t> Now = RunLines(0);
            ASSERT_GT(Now.size(), Lines) << C.Name << ": a stall without its line";
            // The stall's own run: what the ring (and the false buffer)
            // could not hold found no buffer.
            const std::uint64_t Ring =
                std::uint64_t(In->BufferCount()) * L + In->FalseBufferLength();
            EXPECT_GE(Now[Lines], Stall - Ring) << C.Name;
            EXPECT_LE(Now[Lines], Rig.Card().InputFramesLost() - Before) << C.Name;
        }
        const size_t From = J.Entries.size();
        In.reset();
        Out.reset();
        const std::vector<std::uint64_t> Runs = RunLines(0);
        std::uint64_t Sum = 0;
        for (const std::uint64_t N : Runs)
            Sum += N;
        EXPECT_EQ(Sum, Rig.Card().InputFramesLost()) << C.Name << ": a loss without its line";
        std::vector<std::string> Total;
        if (!C.Stalls.empty())
            Total.push_back("log Input lost " + std::to_string(Sum) + " frames in " +
                            std::to_string(Runs.size()) + (Runs.size() == 1 ? " run" : " runs") +
                            " in all.");
        else
            EXPECT_TRUE(Runs.empty()) << C.Name;
        EXPECT_EQ(J.Only({"log Input lost"}, From).empty()
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{J.Only({"log Input lost"}, From).back()},
                  Total)
            << C.Name;
        EXPECT_EQ(J.Count("error"), 0) << C.Name;
    }
}

TEST_F(LoopbackTest, DeviceUnpluggedWhileRecording_ReportsEndsTheRunAndStaysUsable)
{
    Start();
    In->SetCloseWaitBound(std::chrono::milliseconds(20));
    Rig.Advance(In->FalseBufferLength() + 3 * In->BufferLength());
    const size_t from = J.Entries.size();
    Rig.Card().Unplug(TSimDir::Input);
    for (int i = 0; i < 20000 && In->Active(); ++i) {
        ProcessPendingMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_FALSE(In->Active());
    EXPECT_EQ(Closed, 1);
    EXPECT_EQ(J.Only({"error"}, from),
              std::vector<std::string>{"error TWaveIn.Record: waveInGetPosition: " +
                                       WaveInText(MMSYSERR_NODRIVER)});
    In->Open();
    EXPECT_GE(J.Find("error TWaveIn.Open: waveInOpen: " + WaveInText(MMSYSERR_NODRIVER), from), 0);
    EXPECT_FALSE(In->Active());
}

TEST_F(LoopbackTest, DeviceSilentWhileRecording_GivenUpOnceTheBoundOfSoundPassesWithoutABlock)
{
    Start();
    In->SetCloseWaitBound(std::chrono::milliseconds(20));
    Rig.Advance(In->FalseBufferLength() + 3 * In->BufferLength());
    const size_t from = J.Entries.size();
    Rig.Card().SetSilent(TSimDir::Input, true);
    const auto Play = [&](int Passes, std::uint64_t Frames) {
        for (int i = 0; i < Passes && In->Active(); ++i) {
            Rig.Advance(Frames);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    // Wall time alone, the card's clock standing still, is no silence of the device.
    Play(500, 0);
    EXPECT_TRUE(In->Active());
    EXPECT_TRUE(J.Only({"error"}, from).empty());
    // The device records on (its position moves) and hands nothing back.
    Play(20000, 44);
    EXPECT_FALSE(In->Active());
    EXPECT_EQ(Closed, 1);
    EXPECT_EQ(J.Only({"error"}, from),
              std::vector<std::string>{"error TWaveIn.Record: The device stopped answering: no "
                                       "block for 0.02 s of recording."});
    // The device answers again: the next open records.
    Rig.Card().SetSilent(TSimDir::Input, false);
    In->Open();
    Rig.Advance(In->FalseBufferLength() + 2 * In->BufferLength());
    EXPECT_TRUE(In->Active());
    EXPECT_FALSE(Checker.Offsets.empty());
}

TEST_F(LoopbackTest, DeviceThatNeverReportsItsOpen_GivenUpAfterTheBound)
{
    Start();
    In.reset();
    Closed = 0;
    bool ok = false;
    In = std::make_unique<TWaveIn>(nullptr, ok, J.Sink());
    ASSERT_TRUE(ok);
    In->SetSampleRate(44100);
    In->SetCloseWaitBound(std::chrono::milliseconds(20));
    In->OnClosed = [this](QObject*) { ++Closed; };
    Rig.Card().SetSilent(TSimDir::Input, true);
    const size_t from = J.Entries.size();
    In->Open();
    for (int i = 0; i < 20000 && In->Active(); ++i) {
        Rig.Advance(44);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_FALSE(In->Active());
    EXPECT_EQ(Closed, 1);
    EXPECT_EQ(J.Only({"error"}, from),
              std::vector<std::string>{"error TWaveIn.Open: The device did not answer."});
}

// The card's clock on its own thread (twice real time, which a debug build
// with sanitizers still keeps up with): whatever the scheduling, a block that
// reaches the consumer is one whole period.
struct RealTimeLoopbackTest : LoopbackTest
{
    static TSimOptions RealTime()
    {
        TSimOptions o = Shorted();
        o.Clock = TClockMode::RealTime;
        o.Speed = 2;
        return o;
    }
    RealTimeLoopbackTest() : LoopbackTest(RealTime()) {}
};

TEST_F(RealTimeLoopbackTest, DeviceThreadClock_EveryBlockHandedOnIsWhole)
{
    Start();
    for (int i = 0; i < 200000 && Checker.Offsets.size() < 100; ++i) {
        ProcessPendingMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_GE(Checker.Offsets.size(), 100u);
    EXPECT_TRUE(Checker.AllWhole());
    In->Close();
    for (int i = 0; i < 20000 && In->Active(); ++i) {
        ProcessPendingMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_FALSE(In->Active());
    EXPECT_EQ(Closed, 1);
}

} // namespace

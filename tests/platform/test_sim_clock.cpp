// The real-time clock of the simulated card when the simulation cannot keep
// its pace: the card drops the backlog as hardware overruns, the calls of the
// program's thread stay short, messages keep coming and the positions tell
// the loss. The simulation is slowed through the card's test hook.
#include "PlatformTestSupport.h"
#include "uMessageTarget.h"
#include "uPlatformTesting.h"
#include "uSimCard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace platform_test;
using namespace vornik::platform;
using namespace vornik::platform::sim;

namespace {

// A real-time card, 20 times real time, whose every step of 2.5 ms of card
// time costs 5 ms: the simulation computes 40 times too slowly.
class SlowCard : public ::testing::Test
{
protected:
    SlowCard() : SlowCard(Ordinary(), std::chrono::milliseconds(5)) {}
    SlowCard(const TSimOptions& Options, std::chrono::microseconds StepCost)
    {
        auto card = std::make_unique<TSimCard>(Options);
        Card = card.get();
        Card->SetStepCostForTesting(StepCost);
        std::vector<std::unique_ptr<TSoundBackend>> b;
        b.push_back(std::move(card));
        InstallBackendsForTesting(std::move(b));
    }
    ~SlowCard() override
    {
        ProcessPendingMessages();
        ResetBackendsForTesting();
    }
    static TSimOptions Ordinary()
    {
        TSimOptions o;
        o.Faults = TSimFaults::None();
        o.Speed = 20;
        return o;
    }
    static DWORD Position(HWAVEIN h)
    {
        MMTIME t{};
        t.wType = TIME_SAMPLES;
        EXPECT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.sample;
    }
    static DWORD Position(HWAVEOUT h)
    {
        MMTIME t{};
        t.wType = TIME_SAMPLES;
        EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.sample;
    }
    static size_t Count(const TRecorder& r, UINT Msg)
    {
        size_t n = 0;
        for (const auto& m : r.Messages)
            n += m.Msg == Msg ? 1 : 0;
        return n;
    }

    TSimCard* Card = nullptr;
    const WAVEFORMATEX F = Format(1, 16, 8000);
};

// A measurement's pattern: both streams running, every buffer handed back
// is queued again at once from the message handler (the program's thread).
// Without the drop, each hand-over would compute the whole backlog, which
// grows faster than it is computed: the program would never return.
TEST_F(SlowCard, BothStreams_DropTheBacklog_MessagesKeepComing_CloseCompletes)
{
    std::vector<std::unique_ptr<TBuffer>> ins, outs;
    HWAVEIN hi = nullptr;
    HWAVEOUT ho = nullptr;
    DWORD recorded = 0;
    bool stopping = false;
    TRecorder in, out;
    in.Target.SetHandler([&](UINT m, WPARAM w, LPARAM l) {
        in.Messages.push_back({m, w, l});
        if (m != MM_WIM_DATA)
            return;
        auto* h = reinterpret_cast<WAVEHDR*>(l);
        recorded += h->dwBytesRecorded / F.nBlockAlign;
        if (!stopping) {
            EXPECT_EQ(waveInAddBuffer(hi, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
    });
    out.Target.SetHandler([&](UINT m, WPARAM w, LPARAM l) {
        out.Messages.push_back({m, w, l});
        if (m == MM_WOM_DONE && !stopping) {
            EXPECT_EQ(waveOutWrite(ho, reinterpret_cast<WAVEHDR*>(l), sizeof(WAVEHDR)),
                      MMSYSERR_NOERROR);
        }
    });
    ASSERT_EQ(waveInOpen(&hi, 0, &F, in.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutOpen(&ho, 0, &F, out.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    for (int i = 0; i < 2; ++i) {
        ins.push_back(std::make_unique<TBuffer>(F, 400));
        ASSERT_EQ(waveInPrepareHeader(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    for (int i = 0; i < 4; ++i) {
        outs.push_back(std::make_unique<TBuffer>(F, 400));
        ASSERT_EQ(waveOutPrepareHeader(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(ho, &outs.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    // No time limit of its own: the test runner's timeout is the limit.
    while (Count(in, MM_WIM_DATA) < 6 || Count(out, MM_WOM_DONE) < 40) {
        ProcessPendingMessages();
        Position(hi);
    }
    // The recording lost frames, and its position counts them: it is ahead
    // of what the buffers brought by at least the frames dropped.
    const std::uint64_t dropped = Card->FramesDropped(TSimDir::Input);
    EXPECT_GT(dropped, 0u);
    EXPECT_GE(Card->InputFramesLost(), dropped);
    EXPECT_GE(std::uint64_t(Position(hi)), std::uint64_t(recorded) + dropped);
    // Playback went on at the device's pace: most of its buffers passed
    // while nothing was computed.
    EXPECT_GT(Card->FramesDropped(TSimDir::Output), 0u);
    EXPECT_GE(Position(ho), 40u * 400u);

    stopping = true;
    EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
    ProcessPendingMessages();
    for (auto& b : ins)
        EXPECT_EQ(waveInUnprepareHeader(hi, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    for (auto& b : outs)
        EXPECT_EQ(waveOutUnprepareHeader(ho, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    ProcessPendingMessages();
    EXPECT_EQ(in.Messages.back().Msg, UINT(MM_WIM_CLOSE));
    EXPECT_EQ(out.Messages.back().Msg, UINT(MM_WOM_CLOSE));
}

// A looped buffer comes back after its passes have been played at the
// device's pace, though most passes were never computed, and the position
// counts every frame of every pass.
TEST_F(SlowCard, Loop_PassesGoByAtTheDevicePace_PositionCountsThemAll)
{
    constexpr DWORD Frames = 400, Passes = 200;
    TRecorder out;
    HWAVEOUT ho = nullptr;
    ASSERT_EQ(waveOutOpen(&ho, 0, &F, out.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    TBuffer loop(F, Frames);
    loop.Hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    loop.Hdr.dwLoops = Passes;
    ASSERT_EQ(waveOutPrepareHeader(ho, &loop.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &loop.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    while (Count(out, MM_WOM_DONE) < 1)
        ProcessPendingMessages();
    EXPECT_GT(Card->FramesDropped(TSimDir::Output), 0u);
    EXPECT_EQ(Position(ho), Frames * Passes);
    EXPECT_EQ(out.Numbers(), (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE}));
    EXPECT_EQ(waveOutUnprepareHeader(ho, &loop.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
}

// A real-time card at 4 times real time whose steps of 2.5 ms of card time
// cost 1 ms each: it computes 2.5 times faster than real time, too slowly
// for its clock, and keeps dropping what it is behind. Every fault off and
// ideal inputs, so that input 0 records the generator node as it is.
class SlowExactCard : public SlowCard
{
protected:
    SlowExactCard() : SlowCard(Options(), std::chrono::milliseconds(1)) {}
    static TSimOptions Options()
    {
        TSimOptions o = TSimOptions::Exact();
        o.Clock = TClockMode::RealTime;
        o.Speed = 4;
        return o;
    }
};

// The card plays a ramp that tells each frame's place in its loop, so a
// recorded buffer shows where the card's time jumps inside it. A buffer
// that would hold frames from both sides of a drop starts again after it:
// every buffer handed back is one piece of the signal (it may begin with
// the silence that the lost time leaves behind).
TEST_F(SlowExactCard, DroppedBacklog_NoBufferHoldsBothSidesOfTheGap)
{
    constexpr DWORD Loop = 1000, Frames = 400;
    const double step = 1.0 / (Loop + 1);
    const WAVEFORMATEX f = Format(1, 32, 8000, WaveFormatFloat);
    TBuffer ramp(f, Loop);
    for (DWORD i = 0; i < Loop; ++i) {
        const float v = float(double(i + 1) * step);
        std::memcpy(ramp.Data.data() + 4 * i, &v, 4);
    }
    ramp.Hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    ramp.Hdr.dwLoops = 0xFFFFFFFF;
    HWAVEIN hi = nullptr;
    HWAVEOUT ho = nullptr;
    std::vector<std::unique_ptr<TBuffer>> ins;
    int returned = 0, spliced = 0;
    bool stopping = false;
    TRecorder in;
    in.Target.SetHandler([&](UINT m, WPARAM, LPARAM l) {
        if (m != MM_WIM_DATA)
            return;
        auto* h = reinterpret_cast<WAVEHDR*>(l);
        const DWORD n = h->dwBytesRecorded / f.nBlockAlign;
        bool joined = false;
        for (DWORD i = 1; i < n; ++i) {
            float a, b;
            std::memcpy(&a, h->lpData + 4 * (i - 1), 4);
            std::memcpy(&b, h->lpData + 4 * i, 4);
            if (a == 0)
                continue; // silence, then the signal: where the signal starts
            const double d = double(b) - double(a);
            const bool next = std::abs(d - step) < 1e-5 || std::abs(d + (Loop - 1) * step) < 1e-5;
            joined = joined || !next;
        }
        spliced += joined ? 1 : 0;
        ++returned;
        if (!stopping) {
            EXPECT_EQ(waveInAddBuffer(hi, h, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
    });
    ASSERT_EQ(waveOutOpen(&ho, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(ho, &ramp.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(ho, &ramp.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInOpen(&hi, 0, &f, in.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    for (int i = 0; i < 4; ++i) {
        ins.push_back(std::make_unique<TBuffer>(f, Frames));
        ASSERT_EQ(waveInPrepareHeader(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(hi, &ins.back()->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    // No time limit of its own: the test runner's timeout is the limit.
    while (returned < 40 || Card->FramesDropped(TSimDir::Input) == 0)
        ProcessPendingMessages();
    EXPECT_GT(Card->FramesDropped(TSimDir::Input), 0u);
    EXPECT_EQ(spliced, 0) << "of " << returned << " buffers";

    stopping = true;
    EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
    ProcessPendingMessages();
    for (auto& b : ins)
        EXPECT_EQ(waveInUnprepareHeader(hi, &b->Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(ho, &ramp.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    ProcessPendingMessages();
}

} // namespace

namespace {

// A card whose output fails from the start still records: the fault does not
// move the clock's origin (the card's time starts at 0 when it is made).
class StartFaultCard : public ::testing::TestWithParam<const char*>
{
};

} // namespace

TEST_P(StartFaultCard, InputRecordsFromTimeZero)
{
    TSimOptions o;
    o.Faults = TSimFaults::None();
    o.Speed = 20;
    o.Clock = TClockMode::RealTime;
    o.Fault.Kind = GetParam();
    o.Fault.Moment = TFaultMoment::Start;
    {
        std::vector<std::unique_ptr<TSoundBackend>> b;
        b.push_back(std::make_unique<TSimCard>(o));
        InstallBackendsForTesting(std::move(b));
    }
    const WAVEFORMATEX f = Format(2, 16, 8000);
    TRecorder in;
    in.Target.SetHandler([&](UINT m, WPARAM w, LPARAM l) { in.Messages.push_back({m, w, l}); });
    HWAVEIN hi = nullptr;
    ASSERT_EQ(waveInOpen(&hi, 0, &f, in.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    TBuffer buffer(f, 800); // 0.1 s of sound, 5 ms at this speed
    ASSERT_EQ(waveInPrepareHeader(hi, &buffer.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(hi, &buffer.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    // A bound far beyond the buffer's time, only so that a card that never
    // hands it back fails here rather than at the runner's timeout.
    const auto Give = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool Back = false;
    while (!Back && std::chrono::steady_clock::now() < Give) {
        ProcessPendingMessages();
        for (const auto& m : in.Messages)
            Back = Back || m.Msg == MM_WIM_DATA;
    }
    EXPECT_TRUE(Back) << "the recorded buffer never came back";
    EXPECT_EQ(buffer.Hdr.dwBytesRecorded, 800u * f.nBlockAlign);
    EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    ProcessPendingMessages();
    EXPECT_EQ(waveInUnprepareHeader(hi, &buffer.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    ProcessPendingMessages();
    ResetBackendsForTesting();
}

INSTANTIATE_TEST_SUITE_P(Faults, StartFaultCard,
                         ::testing::Values("output-silent", "output-unplug", "output-formats"),
                         [](const auto& Info) {
                             std::string Name = Info.param;
                             for (char& C : Name)
                                 if (C == '-')
                                     C = '_';
                             return Name;
                         });

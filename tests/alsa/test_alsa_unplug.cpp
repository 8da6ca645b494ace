// A sound device that goes away while streams and the mixer are open (here
// the sound server is stopped): every queued recording buffer comes back,
// further calls fail with an ALSA result code and a text, reset and close
// still complete, and nothing hangs.
#include "AlsaTestSupport.h"
#include "PulseServer.h"
#include "uAlsaBackend.h"
#include "uAlsaMixer.h"
#include "uAlsaWave.h"
#include "uMixerModel.h"
#include "uPlatformTesting.h"
#include "uWaveIn.h"
#include "uWaveOut.h"
#include "uWaveQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <tuple>

using namespace vornik::platform;

TEST(AlsaUnplug, ServerGoneWhileStreaming_ErrorsNoHang)
{
    PULSE_OR_SKIP();
    auto Backend = CreateAlsaBackend();
    ASSERT_FALSE(Backend->OutputDevices().empty());
    ASSERT_FALSE(Backend->InputDevices().empty());
    TWaveDeviceImpl* Out = Backend->OutputDevices().front();
    TWaveDeviceImpl* In = Backend->InputDevices().front();
    const WAVEFORMATEX Format = PcmFormat(2, 44100, 16);

    TRecorder OutEvents, InEvents;
    TWaveQueue OutQueue(false, Format.nBlockAlign, OutEvents.Notify());
    TWaveQueue InQueue(true, Format.nBlockAlign, InEvents.Notify());
    std::unique_ptr<TWaveStreamImpl> Player, Recorder;
    ASSERT_EQ(Out->Open(Format, OutQueue, Player), MMSYSERR_NOERROR);
    ASSERT_EQ(In->Open(Format, InQueue, Recorder), MMSYSERR_NOERROR);
    TBufferSet Loop(2, 4410 * 4);
    Loop[0].dwFlags = WHDR_BEGINLOOP;
    Loop[1].dwFlags = WHDR_ENDLOOP;
    Loop[0].dwLoops = 0xFFFFFFFF;
    TBufferSet Rec(20, 4410 * 4);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(Player->Prepare(&Loop[i]), MMSYSERR_NOERROR);
        ASSERT_EQ(Player->Submit(&Loop[i]), MMSYSERR_NOERROR);
    }
    for (std::size_t i = 0; i < Rec.Size(); ++i) {
        ASSERT_EQ(Recorder->Prepare(&Rec[i]), MMSYSERR_NOERROR);
        ASSERT_EQ(Recorder->Submit(&Rec[i]), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(Recorder->Start(), MMSYSERR_NOERROR);
    ASSERT_TRUE(InEvents.WaitCount(MM_WIM_DATA, 2));

    Pulse().Stop();

    // Recording ends: every buffer comes back (the rest of them silent).
    EXPECT_TRUE(InEvents.WaitCount(MM_WIM_DATA, Rec.Size(), 20.0));
    const MMRESULT Refused = Recorder->Submit(&Rec[0]);
    EXPECT_TRUE(IsAlsaError(Refused)) << Refused;
    char Text[MAXERRORLENGTH] = {};
    EXPECT_TRUE(GetAlsaErrorText(Refused, Text, sizeof Text));
    EXPECT_EQ(std::strncmp(Text, "ALSA: ", 6), 0) << Text;
    EXPECT_NE(Recorder->Start(), MMSYSERR_NOERROR);

    // Playback keeps its loop until the reset hands it back.
    ASSERT_EQ(Player->Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(OutEvents.Count(MM_WOM_DONE), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(Player->Unprepare(&Loop[i]), MMSYSERR_NOERROR);
    EXPECT_EQ(Player->Close(), MMSYSERR_NOERROR);
    EXPECT_EQ(OutEvents.Count(MM_WOM_CLOSE), 1u);

    ASSERT_EQ(Recorder->Reset(), MMSYSERR_NOERROR);
    for (std::size_t i = 0; i < Rec.Size(); ++i)
        EXPECT_EQ(Recorder->Unprepare(&Rec[i]), MMSYSERR_NOERROR);
    EXPECT_EQ(Recorder->Close(), MMSYSERR_NOERROR);
    EXPECT_EQ(InEvents.Count(MM_WIM_CLOSE), 1u);

    // The mixer answers with errors, not with stale values.
    ASSERT_NE(Out->Mixer(), nullptr);
    TMixerModel Mixer(*Out->Mixer());
    MIXERCONTROLDETAILS_UNSIGNED V{1000};
    MIXERCONTROLDETAILS D{};
    D.cbStruct = sizeof D;
    D.dwControlID = 1;
    D.cChannels = 1;
    D.cbDetails = sizeof V;
    D.paDetails = &V;
    EXPECT_NE(Mixer.SetControlDetails(D, MIXER_SETCONTROLDETAILSF_VALUE), MMSYSERR_NOERROR);
    Player.reset();
    Recorder.reset();
    Backend.reset();
}

// The same with the program's own streams: the recording reports an error
// line, both streams close, and the program goes on.
TEST(AlsaUnplug, ServerGoneWhileMeasuring_ErrorLineAndStreamsClose)
{
    if (!Pulse().Running())
        Pulse().Start(); // killed by a test before in this process
    PULSE_OR_SKIP();
    ResetBackendsForTesting();
    std::vector<std::pair<std::string, bool>> Lines;
    TLogEvent Log = [&](const std::string& Text, bool Normal) { Lines.emplace_back(Text, Normal); };
    auto ErrorLines = [&] {
        std::string Text;
        for (const auto& [Line, Normal] : Lines)
            if (!Normal)
                Text += Line + "\n";
        return Text;
    };
    QObject Owner;
    bool OutOk = false, InOk = false;
    auto Out = std::make_unique<TWaveOut>(&Owner, OutOk, Log);
    auto In = std::make_unique<TWaveIn>(&Owner, InOk, Log);
    ASSERT_TRUE(OutOk && InOk) << ErrorLines();
    ASSERT_EQ(Out->DeviceId(), 0);
    ASSERT_EQ(In->DeviceId(), 0);
    Out->SetSampleRate(44100);
    In->SetSampleRate(44100);
    Out->MultiSin(9, 1, 1024);
    In->SetBufferLength(Out->BufferLength());
    int Blocks = 0;
    In->OnProcess = [&](TDataMatrix&) -> std::int32_t {
        ++Blocks;
        return 0;
    };
    In->Open();
    ASSERT_TRUE(PumpUntil([&] { return Blocks >= 5; }, 20.0)) << ErrorLines();
    ASSERT_EQ(ErrorLines(), "");

    Pulse().Stop();

    EXPECT_TRUE(PumpUntil([&] { return !ErrorLines().empty(); }, 30.0))
        << "no error line after the sound server went away";
    In->Close();
    EXPECT_TRUE(PumpUntil([&] { return !In->Active(); }, 30.0)) << ErrorLines();
    Out->Close();
    EXPECT_TRUE(PumpUntil([&] { return !Out->Active(); }, 30.0)) << ErrorLines();
    In.reset();
    Out.reset();
    ResetBackendsForTesting();
}

// A device thread caught inside a library call that never returns (as one
// whose sound server died can be): the program's calls do not wait on it,
// the stream answers that the device stopped answering, its buffers come
// back, and the close completes by giving the thread up.
class AlsaStuckThread : public ::testing::TestWithParam<bool>
{
};

TEST_P(AlsaStuckThread, CallsDoNotWaitStreamFailsAndCloses)
{
    if (!Pulse().Running())
        Pulse().Start();
    PULSE_OR_SKIP();
    const bool Capture = GetParam();
    auto Backend = CreateAlsaBackend();
    ASSERT_FALSE(Backend->InputDevices().empty());
    TWaveDeviceImpl* Device =
        Capture ? Backend->InputDevices().front() : Backend->OutputDevices().front();
    TRecorder Events;
    TWaveQueue Queue(Capture, 4, Events.Notify());
    std::unique_ptr<TWaveStreamImpl> Stream;
    ASSERT_EQ(Device->Open(PcmFormat(2, 44100, 16), Queue, Stream), MMSYSERR_NOERROR);
    TBufferSet Buffers(4, 4410 * 4);
    if (!Capture) {
        Buffers[0].dwFlags = WHDR_BEGINLOOP;
        Buffers[3].dwFlags = WHDR_ENDLOOP;
        Buffers[0].dwLoops = 0xFFFFFFFF;
    }
    for (std::size_t i = 0; i < Buffers.Size(); ++i) {
        ASSERT_EQ(Stream->Prepare(&Buffers[i]), MMSYSERR_NOERROR);
        ASSERT_EQ(Stream->Submit(&Buffers[i]), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(Stream->Start(), MMSYSERR_NOERROR);
    auto* Alsa = dynamic_cast<vornik::platform::alsa::TAlsaWaveStream*>(Stream.get());
    ASSERT_NE(Alsa, nullptr);
    Alsa->HangForTest();

    // Each call answers at once; after the bound the position query fails.
    MMTIME Time{};
    MMRESULT Answer = MMSYSERR_NOERROR;
    const bool Failed = PumpUntil(
        [&] {
            Answer = Stream->GetPosition(&Time);
            return Answer != MMSYSERR_NOERROR;
        },
        20.0);
    ASSERT_TRUE(Failed) << "the position query never reported the stuck device";
    EXPECT_EQ(Answer, vornik::platform::ALSAERR_STOPPED_ANSWERING);
    char Text[MAXERRORLENGTH] = {};
    ASSERT_TRUE(GetAlsaErrorText(Answer, Text, sizeof Text));
    EXPECT_STREQ(Text, "ALSA: the device stopped answering");
    // Capture's buffers came back with the failure; playback keeps its
    // loop until the reset.
    EXPECT_EQ(Events.Count(MM_WIM_DATA), Capture ? Buffers.Size() : 0u);
    if (Capture) {
        EXPECT_EQ(Stream->Submit(&Buffers[0]), vornik::platform::ALSAERR_STOPPED_ANSWERING);
    }

    ASSERT_EQ(Stream->Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(Events.Count(Capture ? MM_WIM_DATA : MM_WOM_DONE), Buffers.Size());
    for (std::size_t i = 0; i < Buffers.Size(); ++i)
        EXPECT_EQ(Stream->Unprepare(&Buffers[i]), MMSYSERR_NOERROR);
    EXPECT_EQ(Stream->Close(), MMSYSERR_NOERROR);
    EXPECT_EQ(Events.Count(Capture ? MM_WIM_CLOSE : MM_WOM_CLOSE), 1u);
    Stream.reset(); // the stuck thread is left behind, holding only its own state

    // The device opens again for the next stream.
    std::unique_ptr<TWaveStreamImpl> Again;
    TRecorder AgainEvents;
    TWaveQueue AgainQueue(Capture, 4, AgainEvents.Notify());
    EXPECT_EQ(Device->Open(PcmFormat(2, 44100, 16), AgainQueue, Again), MMSYSERR_NOERROR);
    if (Again) {
        EXPECT_EQ(Again->Close(), MMSYSERR_NOERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(PlaybackAndCapture, AlsaStuckThread, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Capture" : "Playback"; });

// A mixer call caught inside a library call that never returns: the caller
// gets "the device stopped answering" after the bound, every later call of
// the mixer fails at once, watching stops and the backend is destroyed
// without waiting on the stuck thread; a new backend's mixer works.
class AlsaStuckMixer : public ::testing::TestWithParam<bool>
{
protected:
    // Runs F on a thread of its own that is left behind should it hang, so
    // that a hang fails the test instead of holding it up.
    template <class F> static auto Detached(F Work)
    {
        std::packaged_task<decltype(Work())()> Task(std::move(Work));
        auto Result = Task.get_future();
        std::thread(std::move(Task)).detach();
        return Result;
    }
};

TEST_P(AlsaStuckMixer, CallFailsAfterBoundLaterCallsFailAtOnce)
{
    if (!Pulse().Running())
        Pulse().Start();
    PULSE_OR_SKIP();
    using vornik::platform::alsa::TAlsaMixer;
    using Clock = std::chrono::steady_clock;
    const bool StuckInWrite = GetParam();
    auto VolumeOf = [](const TMixerDeviceImpl& M) {
        const auto& Elements = M.Layout().Elements;
        for (std::size_t i = 0; i < Elements.size(); ++i)
            if (Elements[i].Type == MIXERCONTROL_CONTROLTYPE_VOLUME)
                return i;
        return Elements.size();
    };
    auto Backend = CreateAlsaBackend();
    ASSERT_FALSE(Backend->OutputDevices().empty());
    auto* Mixer = dynamic_cast<TAlsaMixer*>(Backend->OutputDevices().front()->Mixer());
    ASSERT_NE(Mixer, nullptr);
    const std::size_t Volume = VolumeOf(*Mixer);
    ASSERT_LT(Volume, Mixer->Layout().Elements.size());
    std::vector<DWORD> Values;
    ASSERT_EQ(Mixer->ReadElement(Volume, Values), MMSYSERR_NOERROR);
    ASSERT_FALSE(Values.empty());
    const std::vector<DWORD> Before = Values;
    // Its event thread runs too, and must not hold up the end.
    Mixer->Watch([](std::size_t) {});

    Mixer->HangForTest();
    auto Stuck = Detached([&] {
        std::vector<DWORD> V = Before;
        return StuckInWrite ? Mixer->WriteElement(Volume, V) : Mixer->ReadElement(Volume, V);
    });
    ASSERT_EQ(Stuck.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stuck call never came back";
    EXPECT_EQ(Stuck.get(), vornik::platform::ALSAERR_STOPPED_ANSWERING);
    EXPECT_TRUE(Mixer->Dead());
    char Text[MAXERRORLENGTH] = {};
    ASSERT_TRUE(GetAlsaErrorText(vornik::platform::ALSAERR_STOPPED_ANSWERING, Text, sizeof Text));
    EXPECT_STREQ(Text, "ALSA: the device stopped answering");

    // Every later call fails without waiting the bound again, watching
    // stops, and the backend goes.
    const auto Start = Clock::now();
    auto Later = Detached([&] {
        std::vector<DWORD> V = Before;
        const MMRESULT Read = Mixer->ReadElement(Volume, V);
        const MMRESULT Write = Mixer->WriteElement(Volume, Before);
        const bool Gone = Mixer->ElementGone(Volume);
        Mixer->Watch({});
        Backend.reset();
        return std::make_tuple(Read, Write, Gone);
    });
    ASSERT_EQ(Later.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a call on the dead mixer waited on the stuck thread";
    const std::chrono::duration<double> Took = Clock::now() - Start;
    const auto [Read, Write, Gone] = Later.get();
    EXPECT_EQ(Read, vornik::platform::ALSAERR_STOPPED_ANSWERING);
    EXPECT_EQ(Write, vornik::platform::ALSAERR_STOPPED_ANSWERING);
    EXPECT_FALSE(Gone);
    EXPECT_LT(Took.count(), TAlsaMixer::CallLimitSeconds)
        << "a call on the dead mixer waited for the worker";

    // The device's mixer in a new backend answers.
    auto Again = CreateAlsaBackend();
    ASSERT_FALSE(Again->OutputDevices().empty());
    TMixerDeviceImpl* Fresh = Again->OutputDevices().front()->Mixer();
    ASSERT_NE(Fresh, nullptr);
    std::vector<DWORD> FreshValues;
    EXPECT_EQ(Fresh->ReadElement(VolumeOf(*Fresh), FreshValues), MMSYSERR_NOERROR);
    EXPECT_EQ(Fresh->WriteElement(VolumeOf(*Fresh), FreshValues), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, AlsaStuckMixer, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Write" : "Read"; });

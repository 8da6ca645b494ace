// What every sound backend must do alike, tested through the public wave and
// mixer services only: opening and format queries, buffers handed back in
// queue order, loops, reset, positions, close, the mixer's lines, controls
// and details, and its change notifications.
//
// Each case runs once per backend: the simulated card on its stepped clock,
// and ALSA's default device on a private sound server (PulseAudio, or
// PipeWire in the program built with VORNIK_CONTRACT_PIPEWIRE). The server
// is started by the first ALSA case of the program; when it cannot start,
// the ALSA cases skip, or fail where a server is required (CI=true or
// VORNIK_REQUIRE_PULSE).
#include "PlatformTestSupport.h"
#ifdef VORNIK_CONTRACT_PIPEWIRE
#include "PipeWireServer.h"
#else
#include "PulseServer.h"
#endif
#include "uPlatformTesting.h"
#include "uSimTestRig.h"
#include "uSoundServices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platform_test;
using namespace vornik::platform;
using vornik::platform::sim::TSimOptions;
using vornik::platform::sim::TSimTestRig;

namespace {

// Alsa stands for both sound servers, since the build decides which one runs. After SetUp the
// fixture's helpers go by whether Rig is set, not by this value.
enum class TKind { Sim, Alsa };

struct TBackendCase
{
    const char* Name;
    TKind Kind;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// its reports instead of the raw bytes of the struct.
void PrintTo(const TBackendCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

bool ServerMustRun()
{
    const char* Ci = std::getenv("CI");
    // Only the exact text "true" counts, so CI=1 still lets the ALSA cases skip. The pointer is
    // tested first because getenv returns null for a variable that is not set.
    return ServerRequired() || (Ci && std::strcmp(Ci, "true") == 0);
}

// The sound server of this program, started on first use.
TSoundServer& StartedServer()
{
    // Set before the start is tried, so a server that cannot start is tried once. The later ALSA
    // cases then see Running() false at once and skip or fail without another wait.
    static bool Tried = false;
    if (!Tried) {
        Tried = true;
        SoundServer().Start();
    }
    return SoundServer();
}

// The first device whose name begins with "Default" (ALSA's default device).
int DefaultDevice(bool Input)
{
    // Goes through the IDs from 0 up and takes the first match. A device whose capabilities cannot
    // be read leaves Name empty and is passed over. With no match the result is -1, which SetUp
    // turns into a failure.
    const UINT Count = Input ? waveInGetNumDevs() : waveOutGetNumDevs();
    for (UINT i = 0; i < Count; ++i) {
        std::string Name;
        if (Input) {
            WAVEINCAPSA Caps{};
            if (waveInGetDevCapsA(i, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
                Name = Caps.szPname;
        } else {
            WAVEOUTCAPSA Caps{};
            if (waveOutGetDevCapsA(i, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
                Name = Caps.szPname;
        }
        // rfind with start position 0 can match only at the beginning, so "Default" further inside
        // a name does not count.
        if (Name.rfind("Default", 0) == 0)
            return int(i);
    }
    return -1;
}

// One wave stream of either direction, through the services' functions.
class TStream
{
public:
    explicit TStream(bool Input) : FInput(Input) {}
    // Not copyable, because two objects with the same handle would both reset and close it in
    // their destructors.
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    ~TStream()
    {
        // A stream a failed case left open goes without its messages.
        if (FHandle) {
            // The reset comes first because a close is refused with WAVERR_STILLPLAYING while a
            // buffer is queued, and an endless loop would stay queued for good.
            Reset();
            Close();
        }
    }

    MMRESULT Open(UINT Id, const WAVEFORMATEX& F, DWORD_PTR Target)
    {
        // The handle goes straight into FHandle, so from a successful open on the destructor looks
        // after the stream. Both directions report to Target by message; the output is opened with
        // WAVE_ALLOWSYNC as well.
        return FInput ? waveInOpen(reinterpret_cast<HWAVEIN*>(&FHandle), Id, &F, Target, 0,
                                   CALLBACK_WINDOW)
                      : waveOutOpen(reinterpret_cast<HWAVEOUT*>(&FHandle), Id, &F, Target, 0,
                                    CALLBACK_WINDOW | WAVE_ALLOWSYNC);
    }
    MMRESULT Query(UINT Id, const WAVEFORMATEX* F, std::uintptr_t* Handle, DWORD_PTR Target)
    {
        // The handle pointer comes from the caller and FHandle stays out of it. A case can thus
        // pass a marked value to see whether the query wrote to it, or null, which a query must
        // accept.
        return FInput ? waveInOpen(reinterpret_cast<HWAVEIN*>(Handle), Id, F, Target, 0,
                                   CALLBACK_WINDOW | WAVE_FORMAT_QUERY)
                      : waveOutOpen(reinterpret_cast<HWAVEOUT*>(Handle), Id, F, Target, 0,
                                    CALLBACK_WINDOW | WAVE_ALLOWSYNC | WAVE_FORMAT_QUERY);
    }
    MMRESULT OpenWith(std::uintptr_t* Handle, UINT Id, const WAVEFORMATEX* F, DWORD Flags)
    {
        // Opens with the caller's flags and no callback target, with null allowed for handle and
        // format. The refusal cases use it to pass one bad argument at a time.
        return FInput ? waveInOpen(reinterpret_cast<HWAVEIN*>(Handle), Id, F, 0, 0, Flags)
                      : waveOutOpen(reinterpret_cast<HWAVEOUT*>(Handle), Id, F, 0, 0, Flags);
    }
    MMRESULT Prepare(WAVEHDR& H)
    {
        return FInput ? waveInPrepareHeader(In(), &H, sizeof H)
                      : waveOutPrepareHeader(Out(), &H, sizeof H);
    }
    MMRESULT Unprepare(WAVEHDR& H)
    {
        return FInput ? waveInUnprepareHeader(In(), &H, sizeof H)
                      : waveOutUnprepareHeader(Out(), &H, sizeof H);
    }
    MMRESULT Queue(WAVEHDR& H)
    {
        // Both directions need a header that was prepared before and is not in the queue now;
        // otherwise the answer is WAVERR_UNPREPARED or WAVERR_STILLPLAYING.
        return FInput ? waveInAddBuffer(In(), &H, sizeof H) : waveOutWrite(Out(), &H, sizeof H);
    }
    // Input: starts recording; output plays from its first buffer on.
    MMRESULT Start() { return FInput ? waveInStart(In()) : MMSYSERR_NOERROR; }
    MMRESULT Reset() { return FInput ? waveInReset(In()) : waveOutReset(Out()); }
    MMRESULT Close()
    {
        const MMRESULT R = FInput ? waveInClose(In()) : waveOutClose(Out());
        // The handle is dropped only when the close succeeded. After a refused close the case can
        // go on using the stream and the destructor still closes it; after a good one the
        // destructor has nothing left to do.
        if (R == MMSYSERR_NOERROR)
            FHandle = 0;
        return R;
    }
    MMRESULT Position(MMTIME& T, UINT Type = TIME_SAMPLES)
    {
        // Cleared first, then given the unit asked for. The service writes the unit it really
        // answered in back into wType, which is why Frames looks at wType again.
        T = MMTIME{};
        T.wType = Type;
        return FInput ? waveInGetPosition(In(), &T, sizeof T)
                      : waveOutGetPosition(Out(), &T, sizeof T);
    }
    // The position in frames, or ~0u when it cannot be read.
    DWORD Frames()
    {
        MMTIME T{};
        // The failure value is the highest DWORD, so it would pass a test such as Frames() >=
        // 2000. Wait conditions therefore compare with ~DWORD(0) first where a failed read could
        // end the wait too early.
        if (Position(T) != MMSYSERR_NOERROR || T.wType != TIME_SAMPLES)
            return ~DWORD(0);
        return T.u.sample;
    }
    WPARAM W() const { return WPARAM(FHandle); }
    std::uintptr_t Handle() const { return FHandle; }
    // Drops the handle without closing it. It is for a refused open, after which the destructor
    // must not reset or close whatever value is there.
    void Forget() { FHandle = 0; }
    UINT OpenMsg() const { return FInput ? MM_WIM_OPEN : MM_WOM_OPEN; }
    UINT DoneMsg() const { return FInput ? MM_WIM_DATA : MM_WOM_DONE; }
    UINT CloseMsg() const { return FInput ? MM_WIM_CLOSE : MM_WOM_CLOSE; }
    bool Input() const { return FInput; }

private:
    HWAVEIN In() const { return reinterpret_cast<HWAVEIN>(FHandle); }
    HWAVEOUT Out() const { return reinterpret_cast<HWAVEOUT>(FHandle); }
    const bool FInput;
    // Held as an integer so that one member serves both handle types; In() and Out() cast it back.
    // 0 means that no stream is open.
    std::uintptr_t FHandle = 0;
};

std::size_t CountOf(const TRecorder& R, UINT Msg)
{
    // Counts over everything recorded so far, so the limits in the cases are running totals: after
    // four buffers have come back, the wait for one more asks for 5.
    return std::size_t(std::count_if(R.Messages.begin(), R.Messages.end(),
                                     [&](const TMsg& M) { return M.Msg == Msg; }));
}

std::vector<LPARAM> ParamsOf(const TRecorder& R, UINT Msg)
{
    // For done messages lParam is the header's address, so comparing this list with the headers in
    // queue order shows a missing, doubled or misplaced buffer at once.
    std::vector<LPARAM> Out;
    for (const TMsg& M : R.Messages)
        if (M.Msg == Msg)
            Out.push_back(M.L);
    return Out;
}

class Contract : public ::testing::TestWithParam<TBackendCase>
{
protected:
    void SetUp() override
    {
        // A stepped card needs no server and is device 0 in both directions. For ALSA the order
        // matters: the server has to run before the services are configured, and the default
        // devices can be looked up only after that.
        if (GetParam().Kind == TKind::Sim) {
            Rig = std::make_unique<TSimTestRig>(TSimOptions::Exact());
            OutId = InId = 0;
        } else {
            TSoundServer& Server = StartedServer();
            if (!Server.Running()) {
                // Both macros leave SetUp here. GoogleTest then does not run the case's body, but
                // it still calls TearDown.
                if (ServerMustRun())
                    GTEST_FAIL() << "the sound server could not be started here (CI or "
                                    "VORNIK_REQUIRE_PULSE is set): "
                                 << Server.Why();
                GTEST_SKIP() << "the sound server could not be started here: " << Server.Why();
            }
            // ALSA is the only backend named, so the device IDs found below are counted over its
            // devices alone.
            ASSERT_EQ(ConfigureSoundServices({{{"alsa", {}, false}}}), "");
            OutId = DefaultDevice(false);
            InId = DefaultDevice(true);
            ASSERT_GE(OutId, 0) << "no default output device on the sound server";
            ASSERT_GE(InId, 0) << "no default input device on the sound server";
        }
    }
    void TearDown() override
    {
        // Runs after a skipped or failed SetUp too, so it cannot count on a configured device.
        // Ending the rig takes its card away; without a rig the backends are put back for the next
        // case.
        if (Rig)
            Rig.reset();
        else
            ResetBackendsForTesting();
    }

    UINT Id(const TStream& S) const { return UINT(S.Input() ? InId : OutId); }

    // Runs the device until Done holds: a stepped card by at most MaxFrames
    // frames in small steps, its messages handled after each; a real device
    // for the sound time of MaxFrames at Rate and a generous margin. False
    // when Done never held.
    bool RunUntil(const std::function<bool()>& Done, std::uint64_t MaxFrames, DWORD Rate = 44100)
    {
        if (Rig) {
            constexpr std::uint64_t Step = 64;
            // Done is asked before each step and once more after the last, so conditions that also
            // collect positions run once per step. The bound is rounded up to whole steps: 4410
            // frames allow 69 steps, which are 4416 frames.
            for (std::uint64_t Ran = 0; !Done(); Ran += Step) {
                if (Ran >= MaxFrames)
                    return false;
                Rig->Advance(Step);
            }
            return true;
        }
        // In seconds: 4410 frames at 44100 give 10 + 3 * 0.1 = 10.3. The fixed ten seconds leave
        // room for a slow start of the device; a wait whose condition comes true ends at once.
        const double Bound = 10.0 + 3.0 * double(MaxFrames) / Rate;
        QElapsedTimer Timer;
        Timer.start();
        while (!Done()) {
            if (Timer.elapsed() > Bound * 1000)
                return false;
            // The recorders hear of posted messages only when the event loop runs. Without this
            // call a condition that counts messages would not come true on a real device.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Lets the device run for Frames frames at Rate (messages handled).
    void RunFor(std::uint64_t Frames, DWORD Rate = 44100)
    {
        if (Rig) {
            // The card's clock moves by exactly Frames, in steps of 64 as in RunUntil, so messages
            // are handled along the way and not in one lump at the end.
            Rig->Run(Frames, 64);
            return;
        }
        QElapsedTimer Timer;
        Timer.start();
        // On a real device this is wall time: 4410 frames at 44100 are 100 ms. How many frames the
        // device played or recorded meanwhile is not exact, so the cases do not count on it.
        while (Timer.elapsed() < qint64(1000.0 * double(Frames) / Rate)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Handles the messages posted so far (and what a real device posts meanwhile).
    void Settle() { RunFor(441); }

    // Another program lowers the output's volume control ControlID (the
    // master volume of a real card) to about a third.
    bool LowerElsewhere(DWORD ControlID)
    {
        if (Rig) {
            // An empty list means the card has no value for this control, and the result is then
            // false. Otherwise all channels get 21845 of 65535, set on the card itself and not
            // through the mixer functions under test.
            std::vector<DWORD> V = Rig->Card().ControlValue(0, ControlID);
            std::fill(V.begin(), V.end(), 65535 / 3);
            return !V.empty() && Rig->Card().SetControlValue(0, ControlID, V);
        }
        // The change is made by a separate program on the server's Master control, so it reaches
        // the mixer from outside. An exit status of 0 counts as done.
        return StartedServer().Run("amixer -q -D default sset Master 30%") == 0;
    }

    // Set only for the simulated card. Its presence decides in the helpers between stepped time
    // and wall time.
    std::unique_ptr<TSimTestRig> Rig;
    // Both IDs stay at -1 until SetUp has found the devices.
    int OutId = -1;
    int InId = -1;
    // The usual format of the cases: 4 bytes per frame, so 1000 frames are 4000 bytes.
    const WAVEFORMATEX F16 = Format(2, 16, 44100);
};

// ---- opening -------------------------------------------------------------------

TEST_P(Contract, Open_OpenMessageFirst_CloseMessageLast_HandleGoneAfterClose)
{
    for (bool Input : {false, true}) {
        SCOPED_TRACE(Input ? "input" : "output");
        TRecorder Rec;
        TStream S(Input);
        ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
        ASSERT_NE(S.Handle(), 0u);
        // Kept before the close, because a successful Close clears the stream's handle while the
        // expected messages and the calls with the closed handle below still need it.
        const WPARAM W = S.W();
        ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
        // Waits for the two messages expected; Settle then runs 441 more frames, 10 ms at 44100,
        // so that a message too many would also be in the list compared below.
        ASSERT_TRUE(RunUntil([&] { return Rec.Messages.size() >= 2; }, 4410));
        Settle();
        const std::vector<TMsg> Want = {{S.OpenMsg(), W, 0}, {S.CloseMsg(), W, 0}};
        EXPECT_EQ(Rec.Messages, Want);
        // The closed handle is no stream any more.
        const auto Closed = reinterpret_cast<HWAVEIN>(W);
        // The old value is passed to the functions directly, since S has let go of it. It must be
        // answered as an invalid handle by the close and by the position query alike.
        EXPECT_EQ(Input ? waveInClose(Closed) : waveOutClose(reinterpret_cast<HWAVEOUT>(W)),
                  MMSYSERR_INVALHANDLE);
        MMTIME T{};
        EXPECT_EQ(Input ? waveInGetPosition(Closed, &T, sizeof T)
                        : waveOutGetPosition(reinterpret_cast<HWAVEOUT>(W), &T, sizeof T),
                  MMSYSERR_INVALHANDLE);
    }
}

TEST_P(Contract, Open_UnknownDeviceAndBadArguments_RefusedWithoutMessages)
{
    struct TCase
    {
        const char* What;
        bool UnknownId;
        bool NoHandle;
        bool NoFormat;
        DWORD Flags;
        MMRESULT Want;
    };
    // The second case lacks a handle as well, but a query needs none, so the answer has to be
    // about the device. The other cases have one thing wrong each, which ties the expected code to
    // that argument.
    const TCase Cases[] = {
        {"unknown device ID", true, false, false, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
        {"unknown device ID, query", true, true, false, WAVE_FORMAT_QUERY, MMSYSERR_BADDEVICEID},
        {"no handle", false, true, false, CALLBACK_NULL, MMSYSERR_INVALPARAM},
        {"no format", false, false, true, CALLBACK_NULL, MMSYSERR_INVALPARAM},
        {"function callback", false, false, false, 0x00030000, MMSYSERR_INVALFLAG},
    };
    for (bool Input : {false, true})
        for (const TCase& C : Cases) {
            SCOPED_TRACE(std::string(Input ? "input: " : "output: ") + C.What);
            TStream S(Input);
            // IDs run from 0 to Count - 1, so the count itself is the first unknown one.
            const UINT Count = Input ? waveInGetNumDevs() : waveOutGetNumDevs();
            // A mark that shows whether the refused call wrote to the handle. Left as it was or
            // cleared to 0 are both accepted; any other value would look like a stream to the
            // caller.
            std::uintptr_t Handle = 0x5A5A;
            EXPECT_EQ(S.OpenWith(C.NoHandle ? nullptr : &Handle, C.UnknownId ? Count : Id(S),
                                 C.NoFormat ? nullptr : &F16, C.Flags),
                      C.Want);
            EXPECT_TRUE(Handle == 0x5A5A || Handle == 0) << "a refused open handed out a handle";
        }
    // Nothing was opened: the devices still open, and once each.
    for (bool Input : {false, true}) {
        TRecorder Rec;
        TStream S(Input);
        // A stream left behind by a refused open could keep the device busy or add messages of its
        // own; either would show in this plain open and close.
        ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
        ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
        ASSERT_TRUE(RunUntil([&] { return Rec.Messages.size() >= 2; }, 4410));
        EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{S.OpenMsg(), S.CloseMsg()}));
    }
}

struct TFormatCase
{
    const char* Name;
    WAVEFORMATEX Format;
    // The answer expected from the query with a handle, the query without one and the real open.
    MMRESULT Want;
};

WAVEFORMATEX With(WAVEFORMATEX F, const std::function<void(WAVEFORMATEX&)>& Change)
{
    // F is the function's own copy, so the change spoils a single field of an otherwise consistent
    // record and leaves the caller's format alone.
    Change(F);
    return F;
}

// The formats every backend answers alike: PCM with one or two channels of
// 8 or 16 bits at the usual rates is taken; other layouts, other encodings
// and records whose derived fields disagree are refused.
TEST_P(Contract, FormatQuery_AnswersAsTheOpenWould_AndOpensNothing)
{
    // Format derives the dependent fields, so most entries are consistent and are judged by
    // layout, rate or tag alone. The last two break that: 2x16 needs a block align of 4, not 2,
    // and 176400 bytes per second, not 44100.
    const TFormatCase Cases[] = {
        {"1x8 at 8000", Format(1, 8, 8000), MMSYSERR_NOERROR},
        {"2x8 at 11025", Format(2, 8, 11025), MMSYSERR_NOERROR},
        {"1x16 at 22050", Format(1, 16, 22050), MMSYSERR_NOERROR},
        {"2x16 at 44100", Format(2, 16, 44100), MMSYSERR_NOERROR},
        {"2x16 at 48000", Format(2, 16, 48000), MMSYSERR_NOERROR},
        {"2x16 at 96000", Format(2, 16, 96000), MMSYSERR_NOERROR},
        {"2x16 at 100000", Format(2, 16, 100000), MMSYSERR_NOERROR},
        {"3 channels", Format(3, 16, 44100), WAVERR_BADFORMAT},
        {"no channels", Format(0, 16, 44100), WAVERR_BADFORMAT},
        {"24 bits", Format(2, 24, 44100), WAVERR_BADFORMAT},
        {"12 bits", Format(2, 12, 44100), WAVERR_BADFORMAT},
        {"no rate", Format(2, 16, 0), WAVERR_BADFORMAT},
        {"ADPCM", Format(2, 16, 44100, 2), WAVERR_BADFORMAT},
        {"float tag with 16 bits", Format(2, 16, 44100, WaveFormatFloat), WAVERR_BADFORMAT},
        {"block align too small",
         With(Format(2, 16, 44100), [](WAVEFORMATEX& F) { F.nBlockAlign = 2; }), WAVERR_BADFORMAT},
        {"bytes per second wrong",
         With(Format(2, 16, 44100), [](WAVEFORMATEX& F) { F.nAvgBytesPerSec = 44100; }),
         WAVERR_BADFORMAT},
    };
    for (bool Input : {false, true}) {
        TRecorder Rec;
        for (const TFormatCase& C : Cases) {
            SCOPED_TRACE(std::string(Input ? "input: " : "output: ") + C.Name);
            TStream S(Input);
            std::uintptr_t Handle = 0x5A5A;
            EXPECT_EQ(S.Query(Id(S), &C.Format, &Handle, Rec.Arg()), C.Want);
            // Without a handle the answer must be the same, since a query has nothing to hand out.
            EXPECT_EQ(S.Query(Id(S), &C.Format, nullptr, Rec.Arg()), C.Want);
            EXPECT_TRUE(Handle == 0x5A5A || Handle == 0) << "a query handed out a handle";
            // The open answers as the query did.
            const MMRESULT Opened = S.Open(Id(S), C.Format, Rec.Arg());
            EXPECT_EQ(Opened, C.Want);
            if (Opened == MMSYSERR_NOERROR) {
                // Closed at once, so the next format finds the device free again.
                EXPECT_EQ(S.Close(), MMSYSERR_NOERROR);
            } else {
                // Nothing is open here, so the destructor must not act on what the handle holds.
                S.Forget();
            }
        }
        // Only the real opens posted messages, one pair each.
        std::vector<UINT> Want;
        for (const TFormatCase& C : Cases)
            if (C.Want == MMSYSERR_NOERROR) {
                // The recorder is shared by all formats of a direction, so a message from any
                // query or refused open would break this list. Seven formats are accepted, which
                // makes 14 messages in open and close pairs.
                Want.push_back(Input ? MM_WIM_OPEN : MM_WOM_OPEN);
                Want.push_back(Input ? MM_WIM_CLOSE : MM_WOM_CLOSE);
            }
        ASSERT_TRUE(RunUntil([&] { return Rec.Messages.size() >= Want.size(); }, 4410));
        Settle();
        EXPECT_EQ(Rec.Numbers(), Want) << (Input ? "input" : "output");
    }
}

// ---- buffers, order, loops ---------------------------------------------------

TEST_P(Contract, Buffers_ComeBackDoneOnceEachInQueueOrder)
{
    constexpr DWORD Frames = 1103; // 25 ms at 44100, not a power of two
    // The second format has 1 byte per frame and half the rate, so a mix-up of frames and bytes or
    // a fixed rate would show: 1103 frames are 4412 bytes in the first and 1103 in the second.
    const WAVEFORMATEX Formats[] = {F16, Format(1, 8, 22050)};
    for (bool Input : {false, true})
        for (const WAVEFORMATEX& F : Formats) {
            SCOPED_TRACE(std::string(Input ? "input, " : "output, ") +
                         std::to_string(F.wBitsPerSample) + " bits");
            TRecorder Rec;
            TStream S(Input);
            ASSERT_EQ(S.Open(Id(S), F, Rec.Arg()), MMSYSERR_NOERROR);
            std::vector<std::unique_ptr<TBuffer>> B;
            for (int i = 0; i < 5; ++i) {
                B.push_back(std::make_unique<TBuffer>(F, Frames));
                // TBuffer starts with zeros, which is silence for 16 bits only. 8-bit samples are
                // unsigned and have their middle at 0x80.
                if (F.wBitsPerSample == 8)
                    std::fill(B.back()->Data.begin(), B.back()->Data.end(), char(0x80)); // silence
                B.back()->Hdr.dwUser = DWORD_PTR(i);
                ASSERT_EQ(S.Prepare(B.back()->Hdr), MMSYSERR_NOERROR);
                // Compared as a whole: preparing sets this flag and no other, so a fresh header is
                // neither queued nor done.
                EXPECT_EQ(B.back()->Hdr.dwFlags, WHDR_PREPARED);
                ASSERT_EQ(S.Queue(B.back()->Hdr), MMSYSERR_NOERROR);
                // A recording starts only with Start, so its buffers wait in the
                // queue; an output plays at once, and a device that takes the
                // frames into a buffer of its own may hand the header back
                // before this line looks at it.
                const DWORD Flags = B.back()->Hdr.dwFlags;
                // The flags were read once into a variable because a header can go from queued to
                // done between two reads, and a check made of two reads could then miss both
                // states.
                if (Input)
                    EXPECT_TRUE(Flags & WHDR_INQUEUE);
                else
                    EXPECT_TRUE(Flags & (WHDR_INQUEUE | WHDR_DONE)) << "neither queued nor done";
            }
            ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
            // Five buffers need 5 * Frames, so the bound leaves as much again. The rate is passed
            // on because a real device takes twice as long for the same frames at 22050.
            ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, S.DoneMsg()) >= 5; }, 10 * Frames,
                                 F.nSamplesPerSec));
            Settle();
            // The full list is compared, not only the done messages: the open message comes first,
            // then one message per buffer with the stream's handle and that buffer's header.
            std::vector<TMsg> Want = {{S.OpenMsg(), S.W(), 0}};
            for (auto& b : B)
                Want.push_back({S.DoneMsg(), S.W(), L(b->Hdr)});
            EXPECT_EQ(Rec.Messages, Want);
            for (auto& b : B) {
                SCOPED_TRACE("buffer " + std::to_string(b->Hdr.dwUser));
                // All three bits are looked at together: the buffer is done, has left the queue
                // and is still prepared, so it could be queued again without preparing it anew.
                EXPECT_EQ(b->Hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED),
                          WHDR_DONE | WHDR_PREPARED);
                if (Input) {
                    EXPECT_EQ(b->Hdr.dwBytesRecorded, Frames * F.nBlockAlign);
                }
                // Allowed now that the buffer is out of the queue; while it is queued the same
                // call answers WAVERR_STILLPLAYING.
                EXPECT_EQ(S.Unprepare(b->Hdr), MMSYSERR_NOERROR);
                EXPECT_FALSE(b->Hdr.dwFlags & WHDR_PREPARED);
            }
            ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
            ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
        }
}

struct TPlayBuffer
{
    DWORD Frames;
    // Added to the header's flags after preparing, next to WHDR_PREPARED.
    DWORD Flags;
    DWORD Loops;
};

// The output plays each loop (WHDR_BEGINLOOP .. WHDR_ENDLOOP) as often as the
// first buffer's dwLoops says and then goes on with the next buffer; the
// buffers come back once each, in queue order, when their last pass has
// played. The position ends at the frames played and stands there.
TEST_P(Contract, Loops_PlayAsOftenAsAsked_BuffersBackInQueueOrder)
{
    struct TRun
    {
        const char* Name;
        std::vector<TPlayBuffer> Buffers;
        // Frames played over all passes, which is also where the position has to end.
        DWORD Played;
    };
    // Three different lengths (50, 30 and 20 ms), so a wrong pass or a wrong buffer changes the
    // total. The first case plays 3 * (2205 + 1323) + 882 = 11466 frames.
    constexpr DWORD A = 2205, B = 1323, C = 882;
    // Each total differs from what a likely misreading would give. In the end buffer case 882 + 2
    // * 3528 = 7938 frames are right, while taking the end buffer's count of 5 would play 18522.
    const TRun Cases[] = {
        {"two buffers three times, then one",
         {{A, WHDR_BEGINLOOP, 3}, {B, WHDR_ENDLOOP, 0}, {C, 0, 0}},
         3 * (A + B) + C},
        {"one buffer twice, then one",
         {{A, WHDR_BEGINLOOP | WHDR_ENDLOOP, 2}, {C, 0, 0}},
         2 * A + C},
        {"once is once", {{A, WHDR_BEGINLOOP, 1}, {B, WHDR_ENDLOOP, 1}}, A + B},
        {"the count of the end buffer is not read",
         {{C, 0, 0}, {A, WHDR_BEGINLOOP, 2}, {B, WHDR_ENDLOOP, 5}},
         C + 2 * (A + B)},
        {"loops without loop flags are not played", {{A, 0, 4}, {B, 0, 3}}, A + B},
        {"a loop in the middle of three",
         {{C, 0, 0}, {A, WHDR_BEGINLOOP, 2}, {B, 0, 0}, {C, WHDR_ENDLOOP, 0}, {B, 0, 0}},
         C + 2 * (A + B + C) + B},
    };
    for (const TRun& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRecorder Rec;
        TStream S(false);
        ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<TBuffer>> Bufs;
        for (const TPlayBuffer& P : Case.Buffers) {
            Bufs.push_back(std::make_unique<TBuffer>(F16, P.Frames));
            WAVEHDR& H = Bufs.back()->Hdr;
            ASSERT_EQ(S.Prepare(H), MMSYSERR_NOERROR);
            // The flag is added, not assigned: losing WHDR_PREPARED would make the queueing below
            // fail.
            H.dwFlags |= P.Flags;
            H.dwLoops = P.Loops;
        }
        // Queued in a loop of its own, after all the preparing. An output starts with its first
        // buffer, so the gaps between the queueing calls should be as short as they can be.
        for (auto& b : Bufs)
            ASSERT_EQ(S.Queue(b->Hdr), MMSYSERR_NOERROR);
        std::vector<DWORD> Seen; // every position read, in order
        const bool Ended = RunUntil(
            [&] {
                Seen.push_back(S.Frames());
                // Both are awaited because messages and position come by different ways: the last
                // message may be handled before the position shows the last frame, or after it.
                return CountOf(Rec, MM_WOM_DONE) >= Bufs.size() && Seen.back() >= Case.Played;
            },
            2 * Case.Played);
        EXPECT_TRUE(Ended) << "position " << S.Frames() << ", " << CountOf(Rec, MM_WOM_DONE)
                           << " buffers back";
        EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end())) << "the position went back";
        // Nothing more is played: the position stands at the frames played.
        RunFor(4410);
        // A pass too many would have moved the position beyond the total during the extra 4410
        // frames. Two buffers of 2205 and 1323 frames without loop flags must stand at 3528,
        // whatever their dwLoops says.
        EXPECT_EQ(S.Frames(), Case.Played);
        std::vector<LPARAM> Want;
        for (auto& b : Bufs)
            Want.push_back(L(b->Hdr));
        EXPECT_EQ(ParamsOf(Rec, MM_WOM_DONE), Want);
        for (auto& b : Bufs)
            EXPECT_EQ(b->Hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
        // No reset is needed before this close: all buffers are back, so nothing is queued that
        // could make it refuse.
        ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
    }
}

// An endless loop gives nothing back while it plays; reset hands every
// buffer back done, in queue order, and the position starts again.
TEST_P(Contract, EndlessLoop_NothingBackUntilReset_ThenAllInOrder)
{
    TRecorder Rec;
    TStream S(false);
    ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
    constexpr DWORD Half = 1024;
    TBuffer A(F16, Half), B(F16, Half), C(F16, Half);
    ASSERT_EQ(S.Prepare(A.Hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Prepare(B.Hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Prepare(C.Hdr), MMSYSERR_NOERROR);
    A.Hdr.dwFlags |= WHDR_BEGINLOOP;
    B.Hdr.dwFlags |= WHDR_ENDLOOP;
    // The highest count stands for a loop without end. The begin buffer's count is the one that
    // matters; the end buffer gets the same.
    A.Hdr.dwLoops = B.Hdr.dwLoops = 0xFFFFFFFF;
    ASSERT_EQ(S.Queue(A.Hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Queue(B.Hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Queue(C.Hdr), MMSYSERR_NOERROR); // never reached
    // Ten passes of 2 * 1024 frames, 20480 in all, show that the loop really repeats. The first
    // comparison keeps a failed read, which is a very high number, from ending the wait.
    ASSERT_TRUE(RunUntil([&] { return S.Frames() != ~DWORD(0) && S.Frames() >= 10 * 2 * Half; },
                         20 * 2 * Half));
    // Ten passes brought no done message, neither for the loop's buffers nor for C behind it.
    EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{MM_WOM_OPEN}));
    // The refused close must leave the stream as it was; the reset below relies on the handle
    // still being good.
    EXPECT_EQ(S.Close(), WAVERR_STILLPLAYING);

    ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
    // Back as soon as the reset returns, the messages follow.
    for (WAVEHDR* H : {&A.Hdr, &B.Hdr, &C.Hdr})
        EXPECT_EQ(H->dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    // Read before any more messages are handled, so the reset itself has to set the position back.
    EXPECT_EQ(S.Frames(), 0u);
    ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, MM_WOM_DONE) >= 3; }, 4410));
    Settle();
    EXPECT_EQ(ParamsOf(Rec, MM_WOM_DONE), (std::vector<LPARAM>{L(A.Hdr), L(B.Hdr), L(C.Hdr)}));
    // Succeeds only if the reset really took the three out of the queue.
    for (WAVEHDR* H : {&A.Hdr, &B.Hdr, &C.Hdr})
        EXPECT_EQ(S.Unprepare(*H), MMSYSERR_NOERROR);
    // Taken before the close clears it, for the comparison with the last message.
    const WPARAM W = S.W();
    ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
    ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, MM_WOM_CLOSE) >= 1; }, 4410));
    EXPECT_EQ(Rec.Messages.back(), (TMsg{MM_WOM_CLOSE, W, 0}));
}

// ---- reset and close ---------------------------------------------------------

TEST_P(Contract, Reset_HandsBackEveryQueuedBufferInOrder_PositionStartsAgain)
{
    constexpr DWORD Frames = 22050; // half a second each: most are still queued
    for (bool Input : {false, true}) {
        SCOPED_TRACE(Input ? "input" : "output");
        TRecorder Rec;
        TStream S(Input);
        ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<TBuffer>> B;
        for (int i = 0; i < 4; ++i) {
            B.push_back(std::make_unique<TBuffer>(F16, Frames));
            ASSERT_EQ(S.Prepare(B.back()->Hdr), MMSYSERR_NOERROR);
            ASSERT_EQ(S.Queue(B.back()->Hdr), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
        // 2000 frames are less than a tenth of the first buffer and the four hold 88200, so the
        // reset comes in the middle of the work and not at its end.
        ASSERT_TRUE(
            RunUntil([&] { return S.Frames() != ~DWORD(0) && S.Frames() >= 2000; }, 4 * Frames));
        ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
        bool Short = false; // a recording buffer less than full came back
        for (auto& b : B) {
            EXPECT_EQ(b->Hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED),
                      WHDR_DONE | WHDR_PREPARED);
            if (Input) {
                // Filled in queue order: after a buffer less than full, the
                // ones behind it hold nothing.
                EXPECT_TRUE(!Short || b->Hdr.dwBytesRecorded == 0) << b->Hdr.dwBytesRecorded;
                EXPECT_LE(b->Hdr.dwBytesRecorded, b->Hdr.dwBufferLength);
                EXPECT_EQ(b->Hdr.dwBytesRecorded % F16.nBlockAlign, 0u);
                // Updated after the check above, so the part-filled buffer itself may hold data.
                // If 2048 frames were recorded, the buffers hold 8192, 0, 0 and 0 bytes; data in a
                // later one would be out of order.
                Short = Short || b->Hdr.dwBytesRecorded < b->Hdr.dwBufferLength;
            }
        }
        if (Input) {
            // The frames awaited above were recorded before the reset, so the first buffer cannot
            // come back empty.
            EXPECT_GT(B[0]->Hdr.dwBytesRecorded, 0u) << "what was recorded is handed back";
        }
        EXPECT_EQ(S.Frames(), 0u);
        // The headers were done when the reset returned; their messages are still to be handled,
        // and it is their order that is checked next.
        ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, S.DoneMsg()) >= 4; }, 4410));
        Settle();
        std::vector<LPARAM> Want;
        for (auto& b : B)
            Want.push_back(L(b->Hdr));
        EXPECT_EQ(ParamsOf(Rec, S.DoneMsg()), Want);
        // A reset with nothing queued changes nothing and posts nothing.
        ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
        Settle();
        // Still the four from the first reset. A second message for a buffer would tell its owner
        // that it is free when it may already be in use again.
        EXPECT_EQ(CountOf(Rec, S.DoneMsg()), 4u);
        // The stream works on after the reset.
        B[0]->Hdr.dwFlags &= ~WHDR_DONE;
        // The header is still prepared from its first round, so it can be queued as it is.
        // WHDR_DONE was cleared above so that the old mark is not taken for the new round's.
        ASSERT_EQ(S.Queue(B[0]->Hdr), MMSYSERR_NOERROR);
        // Needed again for the input, because the reset stopped the recording; for the output it
        // does nothing.
        ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
        // Four messages came from the reset, so the fifth is the buffer queued again. It lasts
        // 22050 frames, and the bound allows three times that.
        ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, S.DoneMsg()) >= 5; }, 3 * Frames));
        EXPECT_EQ(ParamsOf(Rec, S.DoneMsg()).back(), L(B[0]->Hdr));
        if (Input) {
            EXPECT_EQ(B[0]->Hdr.dwBytesRecorded, B[0]->Hdr.dwBufferLength);
        }
        ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
        ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
    }
}

TEST_P(Contract, Close_RefusedWhileBuffersAreQueued_StreamGoesOn)
{
    for (bool Input : {false, true}) {
        SCOPED_TRACE(Input ? "input" : "output");
        TRecorder Rec;
        TStream S(Input);
        ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
        // One second of sound, so the buffer is still queued while the refusals below are tried.
        // The second buffer is left without preparing on purpose.
        TBuffer Queued(F16, 44100), Unprepared(F16, 100);
        EXPECT_EQ(S.Queue(Unprepared.Hdr), WAVERR_UNPREPARED);
        ASSERT_EQ(S.Prepare(Queued.Hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(S.Queue(Queued.Hdr), MMSYSERR_NOERROR);
        // A header can be in the queue once only. Taking it twice would link it to itself or hand
        // it back twice; the refusal has to leave its first place alone.
        EXPECT_EQ(S.Queue(Queued.Hdr), WAVERR_STILLPLAYING);
        EXPECT_EQ(S.Unprepare(Queued.Hdr), WAVERR_STILLPLAYING);
        EXPECT_EQ(S.Close(), WAVERR_STILLPLAYING);
        // The stream keeps its handle after a refused close, so the calls that follow still reach
        // it.
        ASSERT_NE(S.Handle(), 0u);
        // Still open: the buffer is still queued and the stream runs on.
        EXPECT_TRUE(Queued.Hdr.dwFlags & WHDR_INQUEUE);
        ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
        // Any progress will do: the point is that the refused calls did not stop the stream. An
        // input begins to record only with the Start above.
        EXPECT_TRUE(RunUntil([&] { return S.Frames() != ~DWORD(0) && S.Frames() > 0; }, 22050));
        Settle();
        // None of the refused calls posted a message, and the queued buffer has not come back yet.
        EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{S.OpenMsg()}));
        ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
        EXPECT_EQ(S.Unprepare(Queued.Hdr), MMSYSERR_NOERROR);
        const WPARAM W = S.W();
        EXPECT_EQ(S.Close(), MMSYSERR_NOERROR);
        ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, S.CloseMsg()) >= 1; }, 4410));
        Settle();
        // The whole life of the stream in order: the done message from the reset comes before the
        // close message, so the owner has its buffer back before it hears that the stream is gone.
        const std::vector<TMsg> Want = {
            {S.OpenMsg(), W, 0}, {S.DoneMsg(), W, L(Queued.Hdr)}, {S.CloseMsg(), W, 0}};
        EXPECT_EQ(Rec.Messages, Want);
    }
}

// ---- positions ---------------------------------------------------------------

// The position counts frames (TIME_SAMPLES, whatever unit is asked for),
// never goes back while the stream runs, and stands while it is stopped.
TEST_P(Contract, Position_InFramesMonotonic_StandsWhileStopped)
{
    for (bool Input : {false, true}) {
        SCOPED_TRACE(Input ? "input" : "output");
        TRecorder Rec;
        TStream S(Input);
        ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
        // Read before a buffer is queued or the stream started, so this has to work on an idle
        // stream too.
        EXPECT_EQ(S.Frames(), 0u) << "a new stream starts at 0";
        std::vector<std::unique_ptr<TBuffer>> B;
        for (int i = 0; i < 6; ++i) {
            // Six buffers of 2205 frames are 13230 frames, 0.3 seconds: long enough for many
            // readings across several buffer ends.
            B.push_back(std::make_unique<TBuffer>(F16, 2205));
            ASSERT_EQ(S.Prepare(B.back()->Hdr), MMSYSERR_NOERROR);
            ASSERT_EQ(S.Queue(B.back()->Hdr), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
        std::vector<DWORD> Seen;
        ASSERT_TRUE(RunUntil(
            [&] {
                // Read on each pass of the wait, so the list covers the whole run, and a step back
                // at a buffer's end would be in it.
                Seen.push_back(S.Frames());
                return CountOf(Rec, S.DoneMsg()) >= 6;
            },
            6 * 2205 * 2));
        EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end())) << "the position went back";
        // A failed read gives the highest DWORD. In a list that never falls it would be followed
        // only by others like it, so looking at the last entry covers all of them.
        EXPECT_NE(Seen.back(), ~DWORD(0));
        EXPECT_GT(Seen.back(), 0u);
        // Bytes and milliseconds may be asked for, but the answer is in frames and says so in
        // wType. A caller has to read wType before it uses the number.
        for (UINT Type : {TIME_SAMPLES, TIME_BYTES, TIME_MS}) {
            MMTIME T{};
            ASSERT_EQ(S.Position(T, Type), MMSYSERR_NOERROR) << Type;
            EXPECT_EQ(T.wType, TIME_SAMPLES) << "asked for " << Type;
            // An output cannot count more than the 13230 frames it was given. An input has no such
            // limit, because it goes on counting when its queue is empty.
            if (!Input) {
                EXPECT_LE(T.u.sample, 6u * 2205u) << "counted more than was played";
            }
        }
        MMTIME Short{};
        // Four bytes are too few for an MMTIME, so the call must refuse and not fill in a part of
        // it.
        EXPECT_EQ(Input ? waveInGetPosition(reinterpret_cast<HWAVEIN>(S.Handle()), &Short, 4)
                        : waveOutGetPosition(reinterpret_cast<HWAVEOUT>(S.Handle()), &Short, 4),
                  MMSYSERR_INVALPARAM);
        ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
        ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
    }
}

// The recording position counts the device's frames whether or not a
// buffer is queued for them: with the queue run dry it goes on beyond the
// frames handed back, which tells the stream that some were lost.
TEST_P(Contract, InputPosition_GoesOnWithNoBufferQueued)
{
    TRecorder Rec;
    TStream S(true);
    ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
    TBuffer One(F16, 1000);
    ASSERT_EQ(S.Prepare(One.Hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Queue(One.Hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
    EXPECT_TRUE(RunUntil(
        [&] {
            // Read once per pass, so both comparisons below judge the same value.
            const DWORD P = S.Frames();
            // Exactly one buffer is back and the position is at least 5410: 100 ms of sound beyond
            // the 1000 frames that had a buffer to go to.
            return CountOf(Rec, MM_WIM_DATA) == 1 && P != ~DWORD(0) && P >= 1000 + 4410;
        },
        4 * 4410))
        << "position " << S.Frames();
    // The frames lost afterwards do not touch the buffer that was handed back: it is full.
    EXPECT_EQ(One.Hdr.dwBytesRecorded, One.Hdr.dwBufferLength);
    ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(S.Frames(), 0u);
    ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
}

// waveInStop hands back the buffer being filled with what it holds; the
// empty ones stay queued, and the position is then exactly the frames
// handed back. Recording goes on into the queued buffers after a start.
TEST_P(Contract, InputStop_HandsBackThePartBufferOnly_PositionIsWhatWasHandedBack)
{
    TRecorder Rec;
    TStream S(true);
    ASSERT_EQ(S.Open(Id(S), F16, Rec.Arg()), MMSYSERR_NOERROR);
    // The frames lost at a wrong boundary would be hidden by a length that fits a device's own
    // blocks evenly.
    constexpr DWORD Frames = 4567; // no whole number of a device's periods
    std::vector<std::unique_ptr<TBuffer>> B;
    for (int i = 0; i < 5; ++i) {
        B.push_back(std::make_unique<TBuffer>(F16, Frames));
        ASSERT_EQ(S.Prepare(B.back()->Hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(S.Queue(B.back()->Hdr), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
    // One full buffer and a third of the next: 4567 + 1522 = 6089 frames. The stop then finds the
    // second buffer partly filled and the last ones empty.
    ASSERT_TRUE(RunUntil(
        [&] { return CountOf(Rec, MM_WIM_DATA) >= 1 && S.Frames() >= Frames + Frames / 3; },
        3 * Frames));
    // Called directly, since only an input can be stopped in this way and TStream offers what both
    // directions share.
    ASSERT_EQ(waveInStop(reinterpret_cast<HWAVEIN>(S.Handle())), MMSYSERR_NOERROR);
    // Read right after the stop and compared after 9134 more frames of running time, in which a
    // stopped recording must not count on.
    const DWORD Stopped = S.Frames();
    RunFor(2 * Frames);
    EXPECT_EQ(S.Frames(), Stopped) << "the position moved while stopped";
    const auto Back = ParamsOf(Rec, MM_WIM_DATA);
    // At least the full buffer and the one that was being filled.
    ASSERT_GE(Back.size(), 2u);
    ASSERT_LT(Back.size(), B.size()) << "a stop that returns every buffer is a reset";
    DWORD Handed = 0;
    for (std::size_t i = 0; i < Back.size(); ++i) {
        EXPECT_EQ(Back[i], L(B[i]->Hdr));
        Handed += B[i]->Hdr.dwBytesRecorded / F16.nBlockAlign;
        // All buffers but the last one handed back must be full, since they are filled in queue
        // order. Only the buffer being filled at the stop may hold less.
        if (i + 1 < Back.size()) {
            EXPECT_EQ(B[i]->Hdr.dwBytesRecorded, B[i]->Hdr.dwBufferLength);
        }
    }
    EXPECT_LT(B[Back.size() - 1]->Hdr.dwBytesRecorded, B[Back.size() - 1]->Hdr.dwBufferLength);
    // The sum in frames: if the first buffer holds 4567 and the second 1522, the position has to
    // read 6089. A difference would look to the caller like lost sound.
    EXPECT_EQ(Stopped, Handed);
    // The rest are still the device's: queued and not done, so the next start can fill them
    // without queueing them again.
    for (std::size_t i = Back.size(); i < B.size(); ++i)
        EXPECT_EQ(B[i]->Hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);

    // Started again, it records on into the buffers still queued.
    ASSERT_EQ(S.Start(), MMSYSERR_NOERROR);
    ASSERT_TRUE(RunUntil([&] { return CountOf(Rec, MM_WIM_DATA) >= B.size(); }, 6 * Frames));
    EXPECT_EQ(B.back()->Hdr.dwBytesRecorded, B.back()->Hdr.dwBufferLength);
    // The position goes on from where it stood and does not start again as after a reset. With two
    // buffers back at the stop, the other three add at least 3 * 4567 = 13701 frames.
    EXPECT_GE(S.Frames(), Stopped + DWORD(B.size() - Back.size()) * Frames);
    ASSERT_EQ(S.Reset(), MMSYSERR_NOERROR);
    ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
}

// Playing and recording at once, as a measurement does: each stream gets
// its own messages, in order, and neither holds up the other.
TEST_P(Contract, Duplex_OutputLoopsWhileInputRecords_EachGetsItsOwnMessages)
{
    TRecorder OutRec, InRec;
    TStream Out(false), In(true);
    ASSERT_EQ(Out.Open(Id(Out), F16, OutRec.Arg()), MMSYSERR_NOERROR);
    ASSERT_EQ(In.Open(Id(In), F16, InRec.Arg()), MMSYSERR_NOERROR);
    TBuffer Loop(F16, 2048);
    ASSERT_EQ(Out.Prepare(Loop.Hdr), MMSYSERR_NOERROR);
    // Both loop flags on one buffer make it a loop by itself. It needs no further queueing, so the
    // output cannot run dry while the input is served.
    Loop.Hdr.dwFlags |= WHDR_BEGINLOOP | WHDR_ENDLOOP;
    Loop.Hdr.dwLoops = 0xFFFFFFFF;
    ASSERT_EQ(Out.Queue(Loop.Hdr), MMSYSERR_NOERROR);
    std::vector<std::unique_ptr<TBuffer>> B;
    for (int i = 0; i < 6; ++i) {
        B.push_back(std::make_unique<TBuffer>(F16, 2048));
        ASSERT_EQ(In.Prepare(B.back()->Hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(In.Queue(B.back()->Hdr), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(In.Start(), MMSYSERR_NOERROR);
    // Both must hold: all six recording buffers are back, 12288 frames, and the output has played
    // its loop four times, 8192 frames. A stream held up by the other would not get there.
    ASSERT_TRUE(RunUntil(
        [&] { return CountOf(InRec, MM_WIM_DATA) >= B.size() && Out.Frames() >= 4 * 2048; },
        12 * 2048));
    std::vector<LPARAM> Want;
    for (auto& b : B)
        Want.push_back(L(b->Hdr));
    EXPECT_EQ(ParamsOf(InRec, MM_WIM_DATA), Want);
    EXPECT_EQ(OutRec.Numbers(), (std::vector<UINT>{MM_WOM_OPEN})) << "the loop came back";
    // The handle in wParam tells an owner with several streams which of them reports. A message of
    // the output here would carry the wrong one.
    for (const TMsg& M : InRec.Messages)
        EXPECT_EQ(M.W, In.W());
    ASSERT_EQ(Out.Reset(), MMSYSERR_NOERROR);
    ASSERT_EQ(In.Reset(), MMSYSERR_NOERROR);
    ASSERT_EQ(Out.Close(), MMSYSERR_NOERROR);
    ASSERT_EQ(In.Close(), MMSYSERR_NOERROR);
}

// ---- mixer ---------------------------------------------------------------------

HMIXEROBJ MixerObj(UINT Id)
{
    // The mixer functions take a device ID or a handle in the same parameter and tell them apart
    // by the MIXER_OBJECTF flags. This cast is for IDs; a call without such a flag reads the
    // number as a mixer ID.
    return reinterpret_cast<HMIXEROBJ>(std::uintptr_t(Id));
}

// Every destination line of the mixer, each followed by its sources.
std::vector<MIXERLINEA> AllLines(UINT Mixer)
{
    std::vector<MIXERLINEA> Lines;
    MIXERCAPSA Caps{};
    // A mixer that does not answer gives an empty list.
    if (mixerGetDevCapsA(Mixer, &Caps, sizeof Caps) != MMSYSERR_NOERROR)
        return Lines;
    for (DWORD d = 0; d < Caps.cDestinations; ++d) {
        MIXERLINEA Dest{};
        Dest.cbStruct = sizeof Dest;
        Dest.dwDestination = d;
        // A destination that is refused is left out together with its sources, as their number is
        // known only from its record.
        if (mixerGetLineInfoA(MixerObj(Mixer), &Dest, MIXER_GETLINEINFOF_DESTINATION) !=
            MMSYSERR_NOERROR)
            continue;
        Lines.push_back(Dest);
        // Sources come right after their destination, so with destination 0 readable the first
        // entry is that line.
        for (DWORD s = 0; s < Dest.cConnections; ++s) {
            MIXERLINEA Src{};
            Src.cbStruct = sizeof Src;
            Src.dwDestination = d;
            Src.dwSource = s;
            if (mixerGetLineInfoA(MixerObj(Mixer), &Src, MIXER_GETLINEINFOF_SOURCE) ==
                MMSYSERR_NOERROR)
                Lines.push_back(Src);
        }
    }
    return Lines;
}

std::vector<MIXERCONTROLA> ControlsOf(UINT Mixer, const MIXERLINEA& Line)
{
    // One record per control the line says it has. A line without controls is answered here, so no
    // query is made with an empty block.
    std::vector<MIXERCONTROLA> Controls(Line.cControls);
    if (Controls.empty())
        return Controls;
    MIXERLINECONTROLSA Lc{};
    Lc.cbStruct = sizeof Lc;
    Lc.dwLineID = Line.dwLineID;
    Lc.cControls = Line.cControls;
    // The size of one record, not of the block; the service uses it to check that both sides mean
    // the same structure.
    Lc.cbmxctrl = sizeof(MIXERCONTROLA);
    Lc.pamxctrl = Controls.data();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function with a result.
    EXPECT_EQ(mixerGetLineControlsA(MixerObj(Mixer), &Lc, MIXER_GETLINECONTROLSF_ALL),
              MMSYSERR_NOERROR)
        << Line.szName;
    return Controls;
}

bool IsList(const MIXERCONTROLA& C)
{
    // Compares the class part of the type only, so single and multiple selection lists both count.
    return (C.dwControlType & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST;
}

// A control's value block: channels x items elements.
struct TValues
{
    DWORD Channels;
    DWORD Items; // 0 for a control without items
    std::vector<DWORD> V;
};

TValues Shape(const MIXERLINEA& Line, const MIXERCONTROLA& C)
{
    // A uniform control has one value for all channels, whatever the line's channel count. Items
    // count only for controls marked as multiple; the others pass 0.
    TValues Out;
    Out.Channels = (C.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : Line.cChannels;
    Out.Items = (C.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? C.cMultipleItems : 0;
    // At least one element per channel: a stereo volume gets 2 * 1 = 2, a uniform list of three
    // items 1 * 3 = 3. All begin at 0, so a list starts with nothing selected.
    Out.V.assign(std::size_t(Out.Channels) * std::max<DWORD>(1, Out.Items), 0);
    return Out;
}

MIXERCONTROLDETAILS Details(DWORD ControlID, TValues& Values)
{
    MIXERCONTROLDETAILS D{};
    D.cbStruct = sizeof D;
    D.dwControlID = ControlID;
    D.cChannels = Values.Channels;
    D.cMultipleItems = Values.Items;
    // The size of a single value, not of the whole block. paDetails points into Values, so Values
    // must live and keep its size for as long as the returned record is used.
    D.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
    D.paDetails = Values.V.data();
    return D;
}

MMRESULT Read(UINT Mixer, DWORD ControlID, TValues& Values)
{
    // The shape set up beforehand decides how many values are fetched; the values themselves are
    // overwritten in place.
    MIXERCONTROLDETAILS D = Details(ControlID, Values);
    return mixerGetControlDetailsA(MixerObj(Mixer), &D, MIXER_GETCONTROLDETAILSF_VALUE);
}

MMRESULT Write(UINT Mixer, DWORD ControlID, TValues Values)
{
    // Works on its own copy, because Details needs a pointer it can write through. Callers can
    // thus pass values they keep as const.
    MIXERCONTROLDETAILS D = Details(ControlID, Values);
    return mixerSetControlDetails(MixerObj(Mixer), &D, MIXER_SETCONTROLDETAILSF_VALUE);
}

// The control's values as found, put back when the case ends.
class TKeepValues
{
public:
    TKeepValues(UINT Mixer) : FMixer(Mixer) {}
    ~TKeepValues()
    {
        // Also runs when an ASSERT leaves the case early, so the next case finds the mixer as it
        // was. A write that fails here is passed over.
        for (auto& [Id, Values] : FKept)
            Write(FMixer, Id, Values);
    }
    // Call it with the values read, before the first write to that control; the entries are
    // written back in the order they were kept.
    void Keep(DWORD Id, const TValues& Values) { FKept.emplace_back(Id, Values); }

private:
    UINT FMixer;
    std::vector<std::pair<DWORD, TValues>> FKept;
};

class MixerContract : public Contract
{
protected:
    void SetUp() override
    {
        Contract::SetUp();
        // A skip or a fatal failure returns only from the base class's SetUp. Without this check
        // the mixer would be asked about devices that were not found.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The wave device's ID goes in and the ID of the mixer that belongs to it comes out. Input
        // and output may get the same mixer or two different ones.
        ASSERT_EQ(mixerGetID(MixerObj(UINT(OutId)), &OutMixer, MIXER_OBJECTF_WAVEOUT),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(mixerGetID(MixerObj(UINT(InId)), &InMixer, MIXER_OBJECTF_WAVEIN),
                  MMSYSERR_NOERROR);
    }
    // The first control of type Type on the destination line whose target is
    // TargetType, with that line.
    bool FindControl(UINT Mixer, DWORD TargetType, DWORD Type, MIXERLINEA& Line, MIXERCONTROLA& C)
    {
        for (const MIXERLINEA& L : AllLines(Mixer)) {
            // AllLines returns sources too. Their component types lie above the last destination
            // type, so this comparison leaves them out.
            if (L.dwComponentType > MIXERLINE_COMPONENTTYPE_DST_LAST ||
                L.Target.dwType != TargetType)
                continue;
            for (const MIXERCONTROLA& Ctl : ControlsOf(Mixer, L))
                if (Ctl.dwControlType == Type) {
                    Line = L;
                    C = Ctl;
                    return true;
                }
        }
        // Line and C are written only on success, so the caller has to look at the result first.
        return false;
    }
    UINT OutMixer = ~0u;
    UINT InMixer = ~0u;
};

// The lines and controls hang together whichever way they are asked for,
// and the wave devices find their destination through the line's target.
TEST_P(MixerContract, LinesAndControls_SameByIndexIdAndType_TargetsNameTheDevices)
{
    // When both directions share a mixer it is checked twice, which does no harm.
    for (UINT Mixer : {OutMixer, InMixer}) {
        SCOPED_TRACE("mixer " + std::to_string(Mixer));
        MIXERCAPSA Caps{};
        ASSERT_EQ(mixerGetDevCapsA(Mixer, &Caps, sizeof Caps), MMSYSERR_NOERROR);
        ASSERT_GE(Caps.cDestinations, 1u);
        EXPECT_GT(std::strlen(Caps.szPname), 0u);
        const auto Lines = AllLines(Mixer);
        // Kept across all lines of the mixer: details are read and written by control ID alone, so
        // an ID used on two lines would reach the wrong control.
        std::set<DWORD> LineIds, ControlIds;
        std::size_t Controls = 0;
        for (const MIXERLINEA& Line : Lines) {
            SCOPED_TRACE(Line.szName);
            EXPECT_TRUE(LineIds.insert(Line.dwLineID).second) << "line ID used twice";
            EXPECT_GE(Line.cChannels, 1u);
            MIXERLINEA ById{};
            ById.cbStruct = sizeof ById;
            ById.dwLineID = Line.dwLineID;
            ASSERT_EQ(mixerGetLineInfoA(MixerObj(Mixer), &ById, MIXER_GETLINEINFOF_LINEID),
                      MMSYSERR_NOERROR);
            EXPECT_EQ(ById.dwDestination, Line.dwDestination);
            // The same line asked for by its ID must give the record that the index query gave.
            EXPECT_EQ(ById.dwSource, Line.dwSource);
            EXPECT_EQ(ById.cControls, Line.cControls);
            EXPECT_STREQ(ById.szName, Line.szName);
            for (const MIXERCONTROLA& C : ControlsOf(Mixer, Line)) {
                SCOPED_TRACE(C.szName);
                ++Controls;
                EXPECT_EQ(C.cbStruct, sizeof(MIXERCONTROLA));
                EXPECT_TRUE(ControlIds.insert(C.dwControlID).second) << "control ID used twice";
                // The range must not be upside down, because the round trip case computes its
                // middle and its step from Max - Min.
                EXPECT_LE(C.Bounds.s2.dwMinimum, C.Bounds.s2.dwMaximum);
                for (DWORD Query :
                     {MIXER_GETLINECONTROLSF_ONEBYID, MIXER_GETLINECONTROLSF_ONEBYTYPE}) {
                    MIXERCONTROLA One{};
                    MIXERLINECONTROLSA Lc{};
                    Lc.cbStruct = sizeof Lc;
                    Lc.dwLineID = Line.dwLineID;
                    // Only the field that belongs to the query is filled in. The line's ID is
                    // given in both, since a type is looked for within a line.
                    if (Query == MIXER_GETLINECONTROLSF_ONEBYID)
                        Lc.dwControlID = C.dwControlID;
                    else
                        Lc.dwControlType = C.dwControlType;
                    Lc.cControls = 1;
                    Lc.cbmxctrl = sizeof One;
                    Lc.pamxctrl = &One;
                    ASSERT_EQ(mixerGetLineControlsA(MixerObj(Mixer), &Lc, Query), MMSYSERR_NOERROR)
                        << Query;
                    EXPECT_EQ(One.dwControlType, C.dwControlType);
                    // A line may have several controls of a type, and a query by type may answer
                    // with another of them. ID and name are therefore compared only for the query
                    // by ID.
                    if (Query == MIXER_GETLINECONTROLSF_ONEBYID) {
                        EXPECT_EQ(One.dwControlID, C.dwControlID);
                        EXPECT_STREQ(One.szName, C.szName);
                    }
                }
            }
        }
        EXPECT_GT(Controls, 0u) << "a mixer without controls";

        // Lines that are not there are refused.
        MIXERLINEA Missing{};
        Missing.cbStruct = sizeof Missing;
        // Indexes begin at 0, so the count is the first one that does not exist.
        Missing.dwDestination = Caps.cDestinations;
        EXPECT_EQ(mixerGetLineInfoA(MixerObj(Mixer), &Missing, MIXER_GETLINEINFOF_DESTINATION),
                  MIXERR_INVALLINE);
        Missing.dwDestination = 0;
        // The first entry is destination 0, and its number of connections is one past its last
        // source.
        Missing.dwSource = Lines.front().cConnections;
        EXPECT_EQ(mixerGetLineInfoA(MixerObj(Mixer), &Missing, MIXER_GETLINEINFOF_SOURCE),
                  MIXERR_INVALLINE);
        // The set is sorted, so its last element is the highest ID of this mixer and anything
        // above it is unknown.
        const DWORD Unknown = *ControlIds.rbegin() + 1000;
        TValues V{1, 0, {0}};
        EXPECT_EQ(Read(Mixer, Unknown, V), MIXERR_INVALCONTROL);
        EXPECT_EQ(Write(Mixer, Unknown, V), MIXERR_INVALCONTROL);
    }
    // An open wave stream finds the same mixer as its device ID does.
    for (bool Input : {false, true}) {
        TStream S(Input);
        // Opened without a callback target, as only the handle is of interest here.
        ASSERT_EQ(S.Open(Id(S), F16, 0), MMSYSERR_NOERROR);
        UINT ByHandle = ~0u;
        // The handle takes the place of the device ID, and the flag must say so: a stream handle
        // read as an ID would name no device.
        EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(S.Handle()), &ByHandle,
                             Input ? MIXER_OBJECTF_HWAVEIN : MIXER_OBJECTF_HWAVEOUT),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(ByHandle, Input ? InMixer : OutMixer) << (Input ? "input" : "output");
        ASSERT_EQ(S.Close(), MMSYSERR_NOERROR);
    }
    HMIXER None = nullptr;
    // The number of mixers is the first ID beyond the last one.
    EXPECT_EQ(mixerOpen(&None, mixerGetNumDevs(), 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    // The wave devices' destinations name them as their targets.
    for (bool Input : {false, true}) {
        const UINT Mixer = Input ? InMixer : OutMixer;
        const DWORD Type = Input ? MIXERLINE_TARGETTYPE_WAVEIN : MIXERLINE_TARGETTYPE_WAVEOUT;
        MIXERLINEA Line{};
        Line.cbStruct = sizeof Line;
        // Only the kind of target is filled in. The answer names the device, and it must be the ID
        // that the wave functions know it by, or a program could not get from its sound device to
        // the matching volume.
        Line.Target.dwType = Type;
        ASSERT_EQ(mixerGetLineInfoA(MixerObj(Mixer), &Line, MIXER_GETLINEINFOF_TARGETTYPE),
                  MMSYSERR_NOERROR)
            << (Input ? "input" : "output");
        EXPECT_EQ(Line.Target.dwType, Type);
        EXPECT_EQ(Line.Target.dwDeviceID, DWORD(Input ? InId : OutId));
        EXPECT_EQ(Line.dwSource, 0u);
    }
}

// Values written within a control's range read back as written (to the
// control's step), for all channels at once and per channel; a value beyond
// the range never leaves the control outside it.
TEST_P(MixerContract, Details_RoundTripWithinTheControlsRange)
{
    TKeepValues Kept(OutMixer);
    std::size_t Tried = 0;
    for (const MIXERLINEA& Line : AllLines(OutMixer))
        for (const MIXERCONTROLA& C : ControlsOf(OutMixer, Line)) {
            const DWORD Units = C.dwControlType & MIXERCONTROL_CT_UNITS_MASK;
            // Lists have their own case, and signed or decibel values would need other
            // comparisons. What is left are plain numbers and switches, whose range is read as
            // unsigned.
            if (IsList(C) ||
                (Units != MIXERCONTROL_CT_UNITS_UNSIGNED && Units != MIXERCONTROL_CT_UNITS_BOOLEAN))
                continue;
            SCOPED_TRACE(std::string(Line.szName) + " / " + C.szName);
            // Counted so that a mixer on which all controls were passed over fails at the end
            // instead of passing with nothing tested.
            ++Tried;
            TValues Now = Shape(Line, C);
            ASSERT_EQ(Read(OutMixer, C.dwControlID, Now), MMSYSERR_NOERROR);
            // Kept before the first write, so the values found are the ones put back.
            Kept.Keep(C.dwControlID, Now);
            const DWORD Min = C.Bounds.s2.dwMinimum, Max = C.Bounds.s2.dwMaximum;
            for (DWORD v : Now.V) {
                EXPECT_GE(v, Min);
                EXPECT_LE(v, Max);
            }
            // The distance between two values the control can hold: a range of 0 to 65535 with 32
            // steps gives 65535 / 31 = 2114. With no step count, as for a switch, it is 0 and the
            // value must come back exactly.
            const DWORD Step = C.Metrics.cSteps > 1 ? (Max - Min) / (C.Metrics.cSteps - 1) : 0;
            // Half the distance is added to the minimum, because Min + Max could overflow for a
            // wide range. 0 to 65535 gives 32767.
            const DWORD Mid = Min + (Max - Min) / 2;
            std::vector<std::vector<DWORD>> Writes = {{Min}, {Max}, {Mid}};
            // Opposite values on the two channels show channels that are swapped, or tied together
            // by mistake.
            if (Now.Channels == 2) {
                Writes.push_back({Max, Min});
                Writes.push_back({Min, Max});
            }
            for (const auto& W : Writes) {
                // The channel count follows from the list: one value is meant for all channels,
                // two are meant for one channel each.
                TValues Set{DWORD(W.size()), 0, W};
                ASSERT_EQ(Write(OutMixer, C.dwControlID, Set), MMSYSERR_NOERROR);
                TValues Got = Shape(Line, C);
                ASSERT_EQ(Read(OutMixer, C.dwControlID, Got), MMSYSERR_NOERROR);
                for (DWORD ch = 0; ch < Got.Channels; ++ch) {
                    // A single written value is expected on all channels, otherwise each channel
                    // gets its own.
                    const DWORD Want = W[W.size() == 1 ? 0 : ch];
                    // Compared as double, because the difference of two unsigned numbers would
                    // wrap round when the value read is the smaller one.
                    EXPECT_NEAR(double(Got.V[ch]), double(Want), double(Step))
                        << "channel " << ch << " of " << W.size() << " written";
                }
            }
            // At the highest DWORD, Max + 1 would wrap to 0 and be a value within the range.
            if (Max < 0xFFFFFFFFu) {
                TValues Over{1, 0, {Max + 1}};
                // The result is not looked at: a backend may refuse the value or cut it to the
                // range. What counts is that the value read afterwards is not above Max.
                Write(OutMixer, C.dwControlID, Over);
                TValues Got = Shape(Line, C);
                ASSERT_EQ(Read(OutMixer, C.dwControlID, Got), MMSYSERR_NOERROR);
                for (DWORD v : Got.V)
                    EXPECT_LE(v, Max) << "a value beyond the range was kept";
            }
        }
    EXPECT_GT(Tried, 0u) << "no value control on the output mixer";
}

// A list control (MUX) names the source line of each item; the selection
// written reads back.
TEST_P(MixerContract, Lists_ItemsNameSourceLines_SelectionRoundTrips)
{
    TKeepValues Kept(InMixer);
    std::size_t Lists = 0;
    // Read once, sources included, because the items below are looked up among them.
    const auto Lines = AllLines(InMixer);
    for (const MIXERLINEA& Line : Lines)
        for (const MIXERCONTROLA& C : ControlsOf(InMixer, Line)) {
            if (!IsList(C))
                continue;
            SCOPED_TRACE(std::string(Line.szName) + " / " + C.szName);
            ++Lists;
            // Without this flag Shape would give the list no items, and the values below would not
            // fit it.
            ASSERT_TRUE(C.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE);
            ASSERT_GE(C.cMultipleItems, 1u);
            std::vector<MIXERCONTROLDETAILS_LISTTEXTA> Texts(C.cMultipleItems);
            MIXERCONTROLDETAILS D{};
            D.cbStruct = sizeof D;
            D.dwControlID = C.dwControlID;
            // The texts are the same for all channels, so one channel's worth is enough; the block
            // holds one record per item.
            D.cChannels = 1;
            D.cMultipleItems = C.cMultipleItems;
            D.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTA);
            D.paDetails = Texts.data();
            ASSERT_EQ(
                mixerGetControlDetailsA(MixerObj(InMixer), &D, MIXER_GETCONTROLDETAILSF_LISTTEXT),
                MMSYSERR_NOERROR);
            for (const auto& T : Texts) {
                // dwParam1 of an item holds the ID of the line it selects. A program goes from the
                // selection to that line's volume by this number, so it must name an existing
                // line.
                const auto Source =
                    std::find_if(Lines.begin(), Lines.end(),
                                 [&](const MIXERLINEA& L) { return L.dwLineID == T.dwParam1; });
                ASSERT_NE(Source, Lines.end()) << T.szName << " names no line";
                // The line must be a source of the same destination and have the same name as the
                // item.
                EXPECT_EQ(Source->dwDestination, Line.dwDestination);
                EXPECT_STREQ(Source->szName, T.szName);
            }
            TValues Now = Shape(Line, C);
            ASSERT_EQ(Read(InMixer, C.dwControlID, Now), MMSYSERR_NOERROR);
            Kept.Keep(C.dwControlID, Now);
            for (DWORD Item = 0; Item < C.cMultipleItems; ++Item) {
                TValues Set = Shape(Line, C);
                // Exactly one item is set per channel, the others stay 0. The block holds the
                // items of a channel together: with three items, channel 1 and item 2 are at 1 * 3
                // + 2 = 5.
                for (DWORD ch = 0; ch < Set.Channels; ++ch)
                    Set.V[ch * Set.Items + Item] = 1;
                ASSERT_EQ(Write(InMixer, C.dwControlID, Set), MMSYSERR_NOERROR) << Item;
                TValues Got = Shape(Line, C);
                ASSERT_EQ(Read(InMixer, C.dwControlID, Got), MMSYSERR_NOERROR);
                // Compared as a whole, so the item selected in the round before must read as 0
                // again.
                EXPECT_EQ(Got.V, Set.V) << "item " << Item;
            }
        }
    // A mixer without a list is allowed, so the case is reported as skipped and not as passed.
    if (Lists == 0)
        GTEST_SKIP() << GetParam().Name << ": the input mixer has no list control";
}

// Every change of a control reaches every handle open on the mixer, its own
// handle as wParam and the control as lParam, whether this program or
// another one made it; a closed handle hears of nothing.
TEST_P(MixerContract, Changes_NotifyEveryOpenHandle_ByWhicheverProgram)
{
    MIXERLINEA Line{};
    MIXERCONTROLA Volume{};
    ASSERT_TRUE(FindControl(OutMixer, MIXERLINE_TARGETTYPE_WAVEOUT, MIXERCONTROL_CONTROLTYPE_VOLUME,
                            Line, Volume));
    TKeepValues Kept(OutMixer);
    TValues Now = Shape(Line, Volume);
    ASSERT_EQ(Read(OutMixer, Volume.dwControlID, Now), MMSYSERR_NOERROR);
    // Both changes below, this program's and the other one's, are undone from these values at the
    // end.
    Kept.Keep(Volume.dwControlID, Now);

    TRecorder First, Second;
    HMIXER H1 = nullptr, H2 = nullptr;
    ASSERT_EQ(mixerOpen(&H1, OutMixer, First.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_EQ(mixerOpen(&H2, OutMixer, Second.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_NE(H1, H2);
    // The same control in both messages but each with its own handle, so an owner can tell which
    // of its handles the message is for.
    const TMsg Change1{MM_MIXM_CONTROL_CHANGE, W(H1), LPARAM(Volume.dwControlID)};
    const TMsg Change2{MM_MIXM_CONTROL_CHANGE, W(H2), LPARAM(Volume.dwControlID)};
    // Looks for the message anywhere in the list, since one write may be reported more than once
    // and the number is left open.
    auto Heard = [](const TRecorder& R, const TMsg& M) {
        return std::find(R.Messages.begin(), R.Messages.end(), M) != R.Messages.end();
    };

    // This program, through the first handle: the volume to half its range
    // (each backend starts it elsewhere).
    const DWORD Half =
        Volume.Bounds.s2.dwMinimum + (Volume.Bounds.s2.dwMaximum - Volume.Bounds.s2.dwMinimum) / 2;
    // Writing the value that is already there would change nothing, and the wait for a message
    // might then fail for a reason that is not the backend's fault.
    ASSERT_NE(Now.V[0], Half) << "choose another value to set";
    TValues Set{1, 0, {Half}};
    MIXERCONTROLDETAILS D = Details(Volume.dwControlID, Set);
    // The control is set by handle here, not by mixer ID. The writer's own handle must be told as
    // well as the other one.
    ASSERT_EQ(mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(H1), &D,
                                     MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE),
              MMSYSERR_NOERROR);
    // Up to one second of sound for the message to reach both handles.
    EXPECT_TRUE(RunUntil([&] { return Heard(First, Change1) && Heard(Second, Change2); }, 44100));
    for (const TRecorder* R : {&First, &Second})
        for (const TMsg& M : R->Messages)
            EXPECT_EQ(M.Msg, UINT(MM_MIXM_CONTROL_CHANGE));

    // Another program, with the second handle closed.
    ASSERT_EQ(mixerClose(H2), MMSYSERR_NOERROR);
    // Gives late messages of the first change time to arrive before the lists are cleared.
    // Otherwise one of them could pass for the other program's change.
    RunFor(4410);
    First.Messages.clear();
    Second.Messages.clear();
    ASSERT_TRUE(LowerElsewhere(Volume.dwControlID));
    EXPECT_TRUE(RunUntil([&] { return Heard(First, Change1); }, 44100));
    // Runs on after the open handle has heard, so that a message to the closed one would have had
    // its time to come too.
    RunFor(4410);
    EXPECT_TRUE(Second.Messages.empty()) << "a closed handle was notified";
    TValues Got = Shape(Line, Volume);
    ASSERT_EQ(Read(OutMixer, Volume.dwControlID, Got), MMSYSERR_NOERROR);
    // The other program goes to about a third, which is below the half set before: 21845 against
    // 32767 in a range of 0 to 65535. Only the direction is checked, since a server may map the
    // value differently.
    EXPECT_LT(Got.V[0], Half) << "the change is not read back";
    EXPECT_EQ(mixerClose(H1), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerClose(H1), MMSYSERR_INVALHANDLE);
}

std::string CaseName(const ::testing::TestParamInfo<TBackendCase>& Info)
{
    // Becomes the end of the case's full name, so the names must differ and may hold only letters
    // and digits here.
    return Info.param.Name;
}

#ifdef VORNIK_CONTRACT_PIPEWIRE
// This program runs the ALSA cases alone; the simulated card is covered by the other build.
const TBackendCase Backends[] = {{"PipeWire", TKind::Alsa}};
#else
const TBackendCase Backends[] = {{"Sim", TKind::Sim}, {"Pulse", TKind::Alsa}};
#endif

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::ValuesIn(Backends), CaseName);
// The derived fixture needs its own line: GoogleTest does not carry the parameters over from
// Contract, and the mixer cases would not run without it.
INSTANTIATE_TEST_SUITE_P(Backends, MixerContract, ::testing::ValuesIn(Backends), CaseName);

} // namespace

// The sound server of this program, started by the first case that needs it.
TSoundServer& SoundServer()
{
#ifdef VORNIK_CONTRACT_PIPEWIRE
    // Chosen by the same macro as the header included at the top, so the two branches have to be
    // changed together.
    return PipeWire();
#else
    return Pulse();
#endif
}

namespace {

class TStopServer : public ::testing::Environment
{
public:
    // GoogleTest calls this once after the last case, so the server is shared by all ALSA cases.
    // It is also called when no case has started the server.
    void TearDown() override { SoundServer().Stop(); }
};

} // namespace

int main(int argc, char** argv)
{
    // Made before the tests and alive until they have ended, because the event loop calls in
    // RunUntil and RunFor need an application object.
    QCoreApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TStopServer);
    // The environment registered above belongs to GoogleTest, which deletes it. Its TearDown runs
    // within this call, so the server is stopped while the application object still exists.
    return RUN_ALL_TESTS();
}

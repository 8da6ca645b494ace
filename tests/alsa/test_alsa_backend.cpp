// The ALSA backend driven directly through its interfaces, against a private
// PulseAudio server reached through ALSA's default device: device listing,
// format queries, a bit-exact loopback through the null sink's monitor,
// overruns, and the mixer as the server sees it. Buffer order, reset, close
// and positions, which every backend shares, are in the backend contract tests.
#include "AlsaTestSupport.h"
#include "PulseServer.h"
#include "uAlsaBackend.h"
#include "uAlsaWave.h"
#include "uMixerModel.h"
#include "uWaveQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace vornik::platform;

namespace {

// Each test gets its own backend on the server shared by the whole program. Out and In are plain
// pointers taken from the backend's device lists, so they are of use only while Backend lives.
class AlsaBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The macro returns from this SetUp alone. Googletest then leaves the test body out, but a
        // derived SetUp has to ask for itself whether to go on.
        PULSE_OR_SKIP();
        Backend = CreateAlsaBackend();
        // rfind with position 0 is a starts-with test. The first device whose name begins with
        // "Default" wins, and later ones are passed over.
        for (TWaveDeviceImpl* D : Backend->OutputDevices())
            if (!Out && D->Name().rfind("Default", 0) == 0)
                Out = D;
        for (TWaveDeviceImpl* D : Backend->InputDevices())
            if (!In && D->Name().rfind("Default", 0) == 0)
                In = D;
        // A fatal failure here keeps the body from running, so the tests use Out and In without
        // checking them for null.
        ASSERT_NE(Out, nullptr) << "no default output device through PulseAudio";
        ASSERT_NE(In, nullptr) << "no default input device through PulseAudio";
    }

    // Number of streams the sound server has open (playback and recording).
    int ServerStreams()
    {
        // The short listing gives one line per stream, so the newlines are the count. It covers
        // every client of the server, which is why callers compare two counts rather than expect
        // 0.
        const std::string Text =
            Pulse().Output("pactl list short sink-inputs; pactl list short source-outputs");
        return static_cast<int>(std::count(Text.begin(), Text.end(), '\n'));
    }

    std::unique_ptr<TSoundBackend> Backend;
    TWaveDeviceImpl* Out = nullptr;
    TWaveDeviceImpl* In = nullptr;
};

// Plays Period (stereo 16-bit frames) as a two-buffer loop until stopped.
class TLoopPlayer
{
public:
    // Period.size() counts samples, yet it is also the right size in bytes for each buffer: half
    // the samples at two bytes each. A constructor cannot return a code, so callers check Result
    // before relying on the loop.
    TLoopPlayer(TWaveDeviceImpl* Device, const WAVEFORMATEX& Format,
                const std::vector<std::int16_t>& Period)
        : FBuffers(2, Period.size())
    {
        // For a period of 2048 frames this is 4096 / 2 = 2048 samples, that is 1024 frames or 4096
        // bytes per buffer. The period must have an even number of frames, or the cut would fall
        // inside a frame.
        const std::size_t Half = Period.size() / 2; // samples per buffer
        std::memcpy(FBuffers.Samples(0), Period.data(), Half * 2);
        std::memcpy(FBuffers.Samples(1), Period.data() + Half, Half * 2);
        FBuffers[0].dwBufferLength = FBuffers[1].dwBufferLength = static_cast<DWORD>(Half * 2);
        // The loop begins at the first header and ends at the second, so the pair repeats as one
        // block. The count is so large that in practice only Reset ends it.
        FBuffers[0].dwFlags = WHDR_BEGINLOOP;
        FBuffers[1].dwFlags = WHDR_ENDLOOP;
        FBuffers[0].dwLoops = FBuffers[1].dwLoops = 0xFFFFFFFF;
        // The stream is opened on this queue by reference, so the queue is made first and, being
        // declared before Stream, is destroyed after it.
        Queue = std::make_unique<TWaveQueue>(false, Format.nBlockAlign, Events.Notify());
        Result = Device->Open(Format, *Queue, Stream);
        if (Result != MMSYSERR_NOERROR)
            return;
        // A header must be prepared before it is submitted. The first error ends the loop and
        // stays in Result. Output needs no Start call: it plays once buffers are submitted.
        for (std::size_t i = 0; i < 2 && Result == MMSYSERR_NOERROR; ++i) {
            Result = Stream->Prepare(&FBuffers[i]);
            if (Result == MMSYSERR_NOERROR)
                Result = Stream->Submit(&FBuffers[i]);
        }
    }
    // FBuffers is declared last and so is freed first. The stream must be closed before that,
    // while the headers and samples it may still be using exist.
    ~TLoopPlayer() { Stop(); }
    void Stop()
    {
        if (!Stream)
            return;
        // Reset makes the stream give up both looping buffers, and the wait lets their MM_WOM_DONE
        // arrive, since a header still queued cannot be unprepared. The wait's result is not
        // looked at, so closing goes ahead even after 5 s without them.
        Stream->Reset();
        Events.WaitCount(MM_WOM_DONE, 2, 5.0);
        for (std::size_t i = 0; i < 2; ++i)
            Stream->Unprepare(&FBuffers[i]);
        Stream->Close();
        // The empty pointer makes a second Stop, such as the one from the destructor, return at
        // once.
        Stream.reset();
    }
    TRecorder Events;
    std::unique_ptr<TWaveQueue> Queue;
    std::unique_ptr<TWaveStreamImpl> Stream;
    MMRESULT Result = MMSYSERR_ERROR;

private:
    TBufferSet FBuffers;
};

// Records Count buffers of Frames stereo 16-bit frames and returns them
// joined, in the order the device handed them back.
class TRecording
{
public:
    // Only opens the stream; Record queues the buffers and starts it. That lets a test set up
    // playback or a mixer value in between. 1000 stereo 16-bit frames make buffers of 1000 * 4 =
    // 4000 bytes.
    TRecording(TWaveDeviceImpl* Device, const WAVEFORMATEX& Format, std::size_t Count,
               std::size_t Frames)
        : Buffers(Count, Frames * Format.nBlockAlign)
    {
        Queue = std::make_unique<TWaveQueue>(true, Format.nBlockAlign, Events.Notify());
        Result = Device->Open(Format, *Queue, Stream);
    }
    ~TRecording()
    {
        // Reset takes the buffers back from the device so that their headers can be unprepared.
        // Closing comes before the members go, as Buffers is the first of them to be destroyed.
        if (Stream) {
            Stream->Reset();
            for (std::size_t i = 0; i < Buffers.Size(); ++i)
                Stream->Unprepare(&Buffers[i]);
            Stream->Close();
        }
    }
    // Queues every buffer and starts; true when all came back in time.
    bool Record(double Seconds = 20.0)
    {
        // Forgets earlier takes, so that the wait below and Joined see this one alone. It also
        // drops MM_WIM_OPEN, so a test that wants to see that message waits for it before calling
        // Record.
        Events.Clear();
        for (std::size_t i = 0; i < Buffers.Size(); ++i) {
            // A header used in an earlier take still carries that take's flags, WHDR_DONE among
            // them; it is prepared anew from zero.
            Buffers[i].dwFlags = 0;
            if (Stream->Prepare(&Buffers[i]) != MMSYSERR_NOERROR ||
                Stream->Submit(&Buffers[i]) != MMSYSERR_NOERROR)
                return false;
        }
        // Starting only after every buffer is queued gives the device the whole set to fill in one
        // go, with no pause while the next buffer is prepared.
        if (Stream->Start() != MMSYSERR_NOERROR)
            return false;
        return Events.WaitCount(MM_WIM_DATA, Buffers.Size(), Seconds);
    }
    std::vector<std::int16_t> Joined(std::size_t From = 0)
    {
        std::vector<std::int16_t> All;
        // Goes by the order of the notifications, not of the buffer set, so a buffer returned out
        // of turn shows up in the joined signal.
        for (LPARAM P : Events.Params(MM_WIM_DATA)) {
            auto* H = reinterpret_cast<WAVEHDR*>(P);
            // dwUser holds the buffer's index in its set, written by TBufferSet. From = 6 thus
            // leaves out buffers 0 to 5, whenever they came back.
            if (H->dwUser < From)
                continue;
            const auto* S = reinterpret_cast<const std::int16_t*>(H->lpData);
            // Takes only what was recorded, at two bytes a sample, so a partly filled buffer adds
            // no stale tail.
            All.insert(All.end(), S, S + H->dwBytesRecorded / 2);
        }
        return All;
    }
    TRecorder Events;
    std::unique_ptr<TWaveQueue> Queue;
    std::unique_ptr<TWaveStreamImpl> Stream;
    TBufferSet Buffers;
    MMRESULT Result = MMSYSERR_ERROR;
};

// The shift of the periodic stereo signal Period at which Recorded (from
// frame Start on) matches it sample for sample, or -1.
long FindShift(const std::vector<std::int16_t>& Recorded, std::size_t Start,
               const std::vector<std::int16_t>& Period)
{
    // Tries each frame k of the period as the starting point and compares 64 frames on both
    // channels, wrapping at the end: with N = 2048 and k = 2040, the ninth frame is compared with
    // frame 0. In noise, 128 equal samples in a row do not come about by chance.
    const std::size_t N = Period.size() / 2;
    // Keeps the comparison inside the recording. It also catches a Start beyond the end, as
    // happens when FirstSound found only silence.
    if (Recorded.size() / 2 < Start + 64)
        return -1;
    for (std::size_t k = 0; k < N; ++k) {
        bool Match = true;
        for (std::size_t i = 0; i < 64 && Match; ++i)
            for (std::size_t c = 0; c < 2 && Match; ++c)
                Match = Recorded[(Start + i) * 2 + c] == Period[((k + i) % N) * 2 + c];
        if (Match)
            return static_cast<long>(k);
    }
    return -1;
}

// Frames from Start on that continue the periodic signal at Shift.
std::size_t MatchingRun(const std::vector<std::int16_t>& Recorded, std::size_t Start, long Shift,
                        const std::vector<std::int16_t>& Period)
{
    // Shift must be a match from FindShift, not its -1. The count stops at the first frame that
    // differs on either channel; when Start plus the result equals the recorded frames, the signal
    // held to the very end.
    const std::size_t N = Period.size() / 2;
    std::size_t i = Start;
    for (; i < Recorded.size() / 2; ++i) {
        const std::size_t j = (static_cast<std::size_t>(Shift) + i - Start) % N;
        if (Recorded[i * 2] != Period[j * 2] || Recorded[i * 2 + 1] != Period[j * 2 + 1])
            break;
    }
    return i - Start;
}

std::size_t FirstSound(const std::vector<std::int16_t>& Recorded)
{
    // Looks at both channels: a first non-zero sample at index 7 is the right channel of frame 3.
    // All silence gives the number of frames, an index just past the end.
    for (std::size_t i = 0; i < Recorded.size(); ++i)
        if (Recorded[i] != 0)
            return i / 2;
    return Recorded.size() / 2;
}

double Rms(const std::vector<std::int16_t>& S)
{
    // Takes both channels together as one row of samples. An empty recording gives 0 instead of a
    // division by zero.
    long double Sum = 0;
    for (std::int16_t V : S)
        Sum += static_cast<long double>(V) * V;
    return S.empty() ? 0.0 : std::sqrt(static_cast<double>(Sum / S.size()));
}

} // namespace

TEST_F(AlsaBackend, Devices_DefaultHasNameFormatsAndMixer)
{
    for (TWaveDeviceImpl* D : {Out, In}) {
        // Device names go into fields of 32 characters including the closing zero, which leaves
        // 31.
        EXPECT_LE(D->Name().size(), 31u);
        EXPECT_NE(D->Name().find("PulseAudio"), std::string::npos) << D->Name();
        const DWORD Formats = D->Formats();
        for (DWORD Flag : {WAVE_FORMAT_1M08, WAVE_FORMAT_2S16, WAVE_FORMAT_4S16, WAVE_FORMAT_48S16,
                           WAVE_FORMAT_96S16})
            EXPECT_NE(Formats & Flag, 0u) << std::hex << Flag;
        EXPECT_EQ(D->Channels(), 2);
        ASSERT_NE(D->Mixer(), nullptr);
    }
    // Both directions must lead to the same mixer object, since the mixer tests reach the capture
    // controls through Out as well.
    EXPECT_EQ(Out->Mixer(), In->Mixer());
    const auto Mixers = Backend->Mixers();
    EXPECT_NE(std::find(Mixers.begin(), Mixers.end(), Out->Mixer()), Mixers.end());
}

TEST_F(AlsaBackend, QueryFormat_AnswersFromTheDeviceAndLeavesNothingOpen)
{
    struct TCase
    {
        WAVEFORMATEX Format;
        bool Accepted;
    };
    // Stereo at 16 bits needs a block of 4 bytes, so 2 contradicts the other fields. The next
    // format differs from a valid one in its tag alone. Each thus tests a single reason for
    // refusal.
    WAVEFORMATEX Inconsistent = PcmFormat(2, 44100, 16);
    Inconsistent.nBlockAlign = 2;
    WAVEFORMATEX NotPcm = PcmFormat(2, 44100, 16);
    NotPcm.wFormatTag = 3;
    const TCase Cases[] = {
        {PcmFormat(2, 11025, 8), true},
        {PcmFormat(1, 8000, 8), true},
        {PcmFormat(2, 44100, 16), true},
        {PcmFormat(2, 100000, 16), true},
        {PcmFormat(2, 12345, 16), true},
        {PcmFormat(2, 44100, 24), false},
        {PcmFormat(3, 44100, 16), false},
        {Inconsistent, false},
        {NotPcm, false},
    };
    // The queries may open the device to get their answer; the count taken here shows at the end
    // that none of them left a stream behind.
    const int Before = ServerStreams();
    for (TWaveDeviceImpl* D : {Out, In})
        for (const TCase& C : Cases) {
            const MMRESULT R = D->QueryFormat(C.Format);
            if (C.Accepted)
                EXPECT_EQ(R, MMSYSERR_NOERROR)
                    << C.Format.nChannels << "x" << C.Format.wBitsPerSample << "@"
                    << C.Format.nSamplesPerSec;
            else
                EXPECT_EQ(R, WAVERR_BADFORMAT)
                    << C.Format.nChannels << "x" << C.Format.wBitsPerSample << "@"
                    << C.Format.nSamplesPerSec;
        }
    EXPECT_EQ(ServerStreams(), Before);
}

TEST_F(AlsaBackend, Loopback_PlaysTheLoopWithoutGapAndRecordsInOrder_BitExact)
{
    const WAVEFORMATEX Format = PcmFormat(2, 44100, 16);
    const auto Period = NoisePeriod(2048);
    // 1000-frame input buffers against a 2048-frame loop: a lost, repeated
    // or misplaced buffer on either side breaks the sample-for-sample match.
    TRecording Rec(In, Format, 90, 1000);
    ASSERT_EQ(Rec.Result, MMSYSERR_NOERROR);
    // Must come before Record, which clears the recorded notifications.
    ASSERT_TRUE(Rec.Events.WaitCount(MM_WIM_OPEN, 1));
    TLoopPlayer Player(Out, Format, Period);
    ASSERT_EQ(Player.Result, MMSYSERR_NOERROR);
    ASSERT_TRUE(Player.Events.WaitCount(MM_WOM_OPEN, 1));
    ASSERT_TRUE(Rec.Record());

    const auto Params = Rec.Events.Params(MM_WIM_DATA);
    ASSERT_EQ(Params.size(), Rec.Buffers.Size());
    for (std::size_t i = 0; i < Params.size(); ++i) {
        // The lParam is the header's address, so equality with the i-th header proves both
        // identity and order.
        EXPECT_EQ(Params[i], Rec.Buffers.Param(i)) << "buffer " << i << " out of order";
        EXPECT_EQ(Rec.Buffers[i].dwBytesRecorded, 4000u);
        EXPECT_EQ(Rec.Buffers[i].dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    }
    // While looping nothing comes back.
    EXPECT_EQ(Player.Events.Count(MM_WOM_DONE), 0u);

    const auto All = Rec.Joined();
    // Skips another 4410 frames, a tenth of a second, so that the start of the sound stays out of
    // the comparison.
    const std::size_t Start = FirstSound(All) + 4410;
    const long Shift = FindShift(All, Start, Period);
    ASSERT_GE(Shift, 0) << "the recording does not hold the played signal";
    const std::size_t Run = MatchingRun(All, Start, Shift, Period);
    EXPECT_EQ(Start + Run, All.size() / 2) << "the loopback broke after " << Run << " frames";
    // Guards against an empty success: sound that came in late could match to the end and still be
    // only a short stretch.
    EXPECT_GE(Run, 44100u) << "less than a second of signal recorded";

    MMTIME Time{};
    // Asks for bytes and gets samples. As with the Windows call, the device may answer in another
    // unit, so the caller has to read wType before the value.
    Time.wType = TIME_BYTES;
    ASSERT_EQ(Rec.Stream->GetPosition(&Time), MMSYSERR_NOERROR);
    EXPECT_EQ(Time.wType, TIME_SAMPLES);
    // 90 buffers of 1000 frames were filled. The stream has not been stopped, so the position may
    // be further on.
    EXPECT_GE(Time.u.sample, 90000u);
}

// ---- mixer ----------------------------------------------------------------------

namespace {

// 0 stands for a control that was not found, so the structure test checks that all four IDs differ
// from it.
struct TMixerControlIds
{
    DWORD Volume = 0;
    DWORD Mute = 0;
};

// The volume and mute controls of destination Dest; 0 for a missing one.
TMixerControlIds DestinationControls(TMixerModel* Mixer, DWORD Dest, MIXERLINEA& Line)
{
    TMixerControlIds Ids;
    Line = MIXERLINEA{};
    Line.cbStruct = sizeof Line;
    Line.dwDestination = Dest;
    // On failure both IDs stay 0. Line keeps what the query left in it, for the caller to examine.
    if (Mixer->GetLineInfo(Line, MIXER_GETLINEINFOF_DESTINATION) != MMSYSERR_NOERROR ||
        Line.cControls == 0)
        return Ids;
    std::vector<MIXERCONTROLA> Controls(Line.cControls);
    MIXERLINECONTROLSA Lc{};
    Lc.cbStruct = sizeof Lc;
    Lc.dwLineID = Line.dwLineID;
    // With the ALL flag the count has to be that of the line, and the array must hold as many
    // entries.
    Lc.cControls = Line.cControls;
    Lc.cbmxctrl = sizeof(MIXERCONTROLA);
    Lc.pamxctrl = Controls.data();
    if (Mixer->GetLineControls(Lc, MIXER_GETLINECONTROLSF_ALL) != MMSYSERR_NOERROR)
        return Ids;
    for (const MIXERCONTROLA& C : Controls) {
        // The test for 0 keeps the first control of each kind if a line has several.
        if (C.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME && !Ids.Volume)
            Ids.Volume = C.dwControlID;
        if (C.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE && !Ids.Mute)
            Ids.Mute = C.dwControlID;
    }
    return Ids;
}

MMRESULT SetValue(TMixerModel* Mixer, DWORD Id, DWORD Value)
{
    MIXERCONTROLDETAILS_UNSIGNED V{Value};
    MIXERCONTROLDETAILS D{};
    D.cbStruct = sizeof D;
    D.dwControlID = Id;
    // One value for a line with more channels applies to all of them, so this sets left and right
    // alike.
    D.cChannels = 1;
    D.cbDetails = sizeof V;
    D.paDetails = &V;
    return Mixer->SetControlDetails(D, MIXER_SETCONTROLDETAILSF_VALUE);
}

DWORD GetValue(TMixerModel* Mixer, DWORD Id, DWORD Channels = 1, DWORD Channel = 0)
{
    // Channel must be below Channels, as it indexes this block directly. A failing query is
    // reported without ending the test.
    std::vector<MIXERCONTROLDETAILS_UNSIGNED> V(Channels);
    MIXERCONTROLDETAILS D{};
    D.cbStruct = sizeof D;
    D.dwControlID = Id;
    D.cChannels = Channels;
    D.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
    D.paDetails = V.data();
    EXPECT_EQ(Mixer->GetControlDetails(D, MIXER_GETCONTROLDETAILSF_VALUE), MMSYSERR_NOERROR);
    return V[Channel].dwValue;
}

class AlsaMixer : public AlsaBackend
{
protected:
    void SetUp() override
    {
        AlsaBackend::SetUp();
        // A skip or fatal failure in the base class returns only from its own SetUp. Without this
        // check, Out could be null below.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NE(Out->Mixer(), nullptr);
        // The mixer as the services offer it.
        Model = std::make_unique<TMixerModel>(*Out->Mixer());
        Mixer = Model.get();
        Master = DestinationControls(Mixer, 0, MasterLine);
        Capture = DestinationControls(Mixer, 1, CaptureLine);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp was cut short, and then Mixer is still null. Otherwise
        // full volume and no mute are put back, since the server outlives the test and the
        // bit-exact loopback needs unscaled samples.
        if (Mixer) {
            SetValue(Mixer, Master.Volume, 65535);
            SetValue(Mixer, Master.Mute, 0);
            SetValue(Mixer, Capture.Volume, 65535);
            SetValue(Mixer, Capture.Mute, 0);
        }
    }
    // Built on the backend's mixer. As a member of the derived class it is destroyed before
    // Backend.
    std::unique_ptr<TMixerModel> Model;
    TMixerModel* Mixer = nullptr;
    MIXERLINEA MasterLine{}, CaptureLine{};
    TMixerControlIds Master, Capture;
};

} // namespace

TEST_F(AlsaMixer, Structure_MasterOnSpeakersCaptureOnWaveIn)
{
    MIXERCAPSA Caps{};
    ASSERT_EQ(Mixer->GetCaps(Caps), MMSYSERR_NOERROR);
    EXPECT_NE(std::string(Caps.szPname).find("PulseAudio"), std::string::npos);
    ASSERT_EQ(Caps.cDestinations, 2u);
    EXPECT_EQ(MasterLine.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    EXPECT_EQ(MasterLine.Target.dwType, MIXERLINE_TARGETTYPE_WAVEOUT);
    EXPECT_EQ(MasterLine.cChannels, 2u);
    EXPECT_EQ(CaptureLine.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    EXPECT_EQ(CaptureLine.Target.dwType, MIXERLINE_TARGETTYPE_WAVEIN);
    EXPECT_NE(Master.Volume, 0u);
    EXPECT_NE(Master.Mute, 0u);
    EXPECT_NE(Capture.Volume, 0u);
    EXPECT_NE(Capture.Mute, 0u);

    // The same lines by ID and by component type; unknown ones are refused.
    MIXERLINEA ById{};
    ById.cbStruct = sizeof ById;
    ById.dwLineID = CaptureLine.dwLineID;
    ASSERT_EQ(Mixer->GetLineInfo(ById, MIXER_GETLINEINFOF_LINEID), MMSYSERR_NOERROR);
    EXPECT_EQ(ById.dwDestination, 1u);
    MIXERLINEA ByType{};
    ByType.cbStruct = sizeof ByType;
    ByType.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    ASSERT_EQ(Mixer->GetLineInfo(ByType, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
    EXPECT_EQ(ByType.dwLineID, MasterLine.dwLineID);
    MIXERLINEA Missing{};
    Missing.cbStruct = sizeof Missing;
    // With two destinations the valid numbers are 0 and 1, so 2 is the first one refused. Further
    // down, source 0 of destination 0 is refused because the master line has no source lines.
    Missing.dwDestination = 2;
    EXPECT_EQ(Mixer->GetLineInfo(Missing, MIXER_GETLINEINFOF_DESTINATION), MIXERR_INVALLINE);
    Missing.dwDestination = 0;
    Missing.dwSource = 0;
    EXPECT_EQ(Mixer->GetLineInfo(Missing, MIXER_GETLINEINFOF_SOURCE), MIXERR_INVALLINE);
    EXPECT_EQ(SetValue(Mixer, 999, 0), MIXERR_INVALCONTROL);
}

TEST_F(AlsaMixer, Values_ReadBackAsWrittenPerChannelAndOnTheServer)
{
    ASSERT_EQ(SetValue(Mixer, Master.Volume, 32768), MMSYSERR_NOERROR);
    EXPECT_EQ(GetValue(Mixer, Master.Volume), 32768u);
    // The write gave one value; reading the second of two channels shows that it reached both. In
    // the server's units it is 0.7937 * 65536, about 52016.
    EXPECT_EQ(GetValue(Mixer, Master.Volume, 2, 1), 32768u);
    // The server scales by the cube of its fraction: a half in amplitude is
    // 79.37 % of its scale.
    const std::string Text = Pulse().Output("amixer -D default sget Master");
    EXPECT_NE(Text.find("Playback 52016"), std::string::npos) << Text;

    ASSERT_EQ(SetValue(Mixer, Master.Mute, 1), MMSYSERR_NOERROR);
    // The mixer control is 1 when muted, while the server's switch reads off: the two senses are
    // opposite.
    EXPECT_EQ(GetValue(Mixer, Master.Mute), 1u);
    EXPECT_NE(Pulse().Output("amixer -D default sget Master").find("[off]"), std::string::npos);
    ASSERT_EQ(SetValue(Mixer, Master.Mute, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(GetValue(Mixer, Master.Mute), 0u);
}

// A value block the mixer services refuse never reaches the card: the
// control keeps the value it had (a fader value above full scale used to be
// written as full scale).
TEST_F(AlsaMixer, BadValueBlocks_RefusedAndTheControlKeepsItsValue)
{
    struct TCase
    {
        const char* What;
        DWORD Channels, Items, Value, Flags;
        MMRESULT Want;
    };
    const TCase Cases[] = {
        {"above full scale", 2, 0, 70000, MIXER_SETCONTROLDETAILSF_VALUE, MIXERR_INVALVALUE},
        {"more channels than the line", 3, 0, 100, MIXER_SETCONTROLDETAILSF_VALUE,
         MMSYSERR_INVALPARAM},
        {"items on a fader", 2, 2, 100, MIXER_SETCONTROLDETAILSF_VALUE, MMSYSERR_INVALPARAM},
        {"a custom set", 2, 0, 100, MIXER_SETCONTROLDETAILSF_CUSTOM, MMSYSERR_NOTSUPPORTED},
    };
    // The starting value differs from every value tried below and from full scale, so a refused
    // write that got through, whole or clamped, would be seen.
    ASSERT_EQ(SetValue(Mixer, Master.Volume, 16384), MMSYSERR_NOERROR);
    for (const TCase& C : Cases) {
        // The block is as large as the header claims, for instance 2 * 2 = 4 values for the fader
        // with items. No items still means one value per channel.
        std::vector<DWORD> V(std::size_t(C.Channels) * std::max<DWORD>(1, C.Items), C.Value);
        MIXERCONTROLDETAILS D{};
        D.cbStruct = sizeof D;
        D.dwControlID = Master.Volume;
        D.cChannels = C.Channels;
        D.cMultipleItems = C.Items;
        D.cbDetails = sizeof(DWORD);
        D.paDetails = V.data();
        EXPECT_EQ(Mixer->SetControlDetails(D, C.Flags), C.Want) << C.What;
        // Both channels are read, so a block applied to only one of them would be noticed too.
        EXPECT_EQ(GetValue(Mixer, Master.Volume, 2, 0), 16384u) << C.What;
        EXPECT_EQ(GetValue(Mixer, Master.Volume, 2, 1), 16384u) << C.What;
    }
}

TEST_F(AlsaMixer, ChangeByAnotherProgram_IsNotifiedAndReadBack)
{
    TRecorder Changes;
    // Subscribed before the first change, so its notification cannot be missed.
    const int Token = Mixer->Subscribe(Changes.Notify());
    ASSERT_EQ(Pulse().Run("amixer -D default sset Master 30%"), 0);
    EXPECT_TRUE(Changes.WaitFor(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(Master.Volume)));
    // 30 % of the server's scale is 0.3 cubed in amplitude.
    EXPECT_NEAR(GetValue(Mixer, Master.Volume), 0.027 * 65535, 3.0);

    // Turning the capture switch off from outside must appear here as mute = 1.
    ASSERT_EQ(Pulse().Run("amixer -D default sset Capture nocap"), 0);
    EXPECT_TRUE(Changes.WaitFor(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(Capture.Mute)));
    EXPECT_EQ(GetValue(Mixer, Capture.Mute), 1u);

    // A change by this program is reported as well.
    ASSERT_EQ(SetValue(Mixer, Capture.Volume, 16384), MMSYSERR_NOERROR);
    EXPECT_TRUE(Changes.WaitFor(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(Capture.Volume)));
    // The callback points at the local Changes, while the mixer lives on and TearDown changes its
    // controls again. It therefore has to be removed before this function returns.
    Mixer->Unsubscribe(Token);
}

// The parameter chooses the fader: false for master, true for capture.
class AlsaMixerHalving : public AlsaMixer, public ::testing::WithParamInterface<bool>
{
};

TEST_P(AlsaMixerHalving, EachHalvingHalvesTheRecordedLevel)
{
    const bool UseCapture = GetParam();
    const DWORD Control = UseCapture ? Capture.Volume : Master.Volume;
    const WAVEFORMATEX Format = PcmFormat(2, 44100, 16);
    // Loud noise keeps the smallest level measurable: evenly spread up to 30000 it has an RMS near
    // 17300, and an eighth of that is still about 2160.
    const auto Period = NoisePeriod(2048, 30000);
    TLoopPlayer Player(Out, Format, Period);
    ASSERT_EQ(Player.Result, MMSYSERR_NOERROR);
    TRecording Rec(In, Format, 12, 4410);
    ASSERT_EQ(Rec.Result, MMSYSERR_NOERROR);

    double Previous = 0;
    // The values are 65535, 32768, 16384 and 8192. Each level is compared with the one before, so
    // the loss of the path itself does not matter, and step 0 only supplies the first reference.
    for (int Step = 0; Step <= 3; ++Step) {
        // The raw value the program writes for 1 / 2^Step of full scale.
        const auto Value = static_cast<DWORD>(std::nearbyint(65535.0 / (1 << Step)));
        ASSERT_EQ(SetValue(Mixer, Control, Value), MMSYSERR_NOERROR);
        ASSERT_TRUE(Rec.Record());
        // Ends the take, so that the next Record queues its buffers on a stopped stream and starts
        // it anew.
        ASSERT_EQ(Rec.Stream->Stop(), MMSYSERR_NOERROR);
        const double Level = Rms(Rec.Joined(6)); // the last 0.6 s, after the change took hold
        // Silence would make the next ratio meaningless, so it ends the test here.
        ASSERT_GT(Level, 100.0);
        if (Step > 0) {
            EXPECT_NEAR(Level / Previous, 0.5, 0.005) << "step " << Step;
        }
        Previous = Level;
    }
}

INSTANTIATE_TEST_SUITE_P(MasterAndCapture, AlsaMixerHalving, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Capture" : "Master"; });

TEST_F(AlsaBackend, Overrun_ShowsAsLostFramesInThePositionNeverSplicedIntoABuffer)
{
    const WAVEFORMATEX Format = PcmFormat(2, 44100, 16);
    const auto Period = NoisePeriod(2048);
    TLoopPlayer Player(Out, Format, Period);
    ASSERT_EQ(Player.Result, MMSYSERR_NOERROR);
    // More buffers than are waited for, so that the recording always has
    // one to fill and never throws frames away for want of a buffer.
    constexpr std::size_t Count = 40, Queued = 60, Frames = 2205;
    // A buffer is 2205 / 44100 = 0.05 s. The 60 queued hold 3 s, while the test waits for 40, or 2
    // s of sound. Record is not used because it would wait for every buffer.
    TRecording Rec(In, Format, Queued, Frames);
    ASSERT_EQ(Rec.Result, MMSYSERR_NOERROR);
    for (std::size_t i = 0; i < Queued; ++i) {
        ASSERT_EQ(Rec.Stream->Prepare(&Rec.Buffers[i]), MMSYSERR_NOERROR);
        ASSERT_EQ(Rec.Stream->Submit(&Rec.Buffers[i]), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(Rec.Stream->Start(), MMSYSERR_NOERROR);
    // Wait until the signal is coming in, then hold the device thread up.
    ASSERT_TRUE(Rec.Events.WaitCount(MM_WIM_DATA, 15));
    // The stall and the loss count are reached through the ALSA stream class, so the cast also
    // checks that the backend handed out that type.
    auto* Stream = dynamic_cast<vornik::platform::alsa::TAlsaWaveStream*>(Rec.Stream.get());
    ASSERT_NE(Stream, nullptr);
    // Half a second at 44100 Hz is 22050 frames, the least loss expected below.
    Stream->StallForTest(0.5, true);
    ASSERT_TRUE(Rec.Events.WaitCount(MM_WIM_DATA, Count, 30.0));
    ASSERT_EQ(Rec.Stream->Stop(), MMSYSERR_NOERROR); // hands back the buffer being filled
    MMTIME Time{};
    ASSERT_EQ(Rec.Stream->GetPosition(&Time), MMSYSERR_NOERROR);
    std::uint64_t Delivered = 0;
    // Four bytes make one stereo 16-bit frame. The partly filled buffer that Stop handed back is
    // counted with what it holds.
    for (LPARAM P : Rec.Events.Params(MM_WIM_DATA))
        Delivered += reinterpret_cast<WAVEHDR*>(P)->dwBytesRecorded / 4;

    // The loss is in the position: it counts every frame handed on, the
    // frames lost (at least the half second of the stall) and the part of
    // the buffer that was being filled when the loss happened, which is
    // recorded again rather than spliced.
    const std::uint64_t Lost = Stream->LostFrames();
    EXPECT_GE(Lost, 22050u);
    // The device hands the same count on, for the input stream's lines.
    EXPECT_EQ(In->FramesLost(), Lost);
    EXPECT_GE(Time.u.sample, Delivered + Lost);
    // What the position has beyond delivered and lost frames is the discarded start of one buffer,
    // hence less than 2205 frames.
    EXPECT_LT(Time.u.sample, Delivered + Lost + Frames);
    // Every buffer that holds the signal holds one unbroken stretch of it.
    std::size_t WithSignal = 0;
    // Leaves out the first ten buffers, half a second, and ends at Count because buffers from
    // there on need not be full.
    for (std::size_t i = 10; i < Count; ++i) {
        ASSERT_EQ(Rec.Buffers[i].dwBytesRecorded, Frames * 4);
        const std::int16_t* S = Rec.Buffers.Samples(i);
        std::vector<std::int16_t> One(S, S + Frames * 2);
        const long Shift = FindShift(One, 0, Period);
        // Silence, or a break within the first 64 frames, gives no shift and is passed over; the
        // final count makes sure that at least 20 of the 30 buffers were really compared.
        if (Shift < 0)
            continue;
        ++WithSignal;
        // A buffer is longer than the period, 2205 against 2048 frames, so an unbroken one also
        // wraps round once.
        EXPECT_EQ(MatchingRun(One, 0, Shift, Period), Frames) << "buffer " << i << " is spliced";
    }
    EXPECT_GE(WithSignal, 20u);
}

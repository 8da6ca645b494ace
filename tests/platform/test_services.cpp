// The wave services on the simulated card in stepped mode, where it is exact:
// the frames a reset hands back, the loop read back through the fixture, the
// time a finite loop's buffers come back, stalls, the position's wrap, the
// card's format limits, handles and arguments, error texts, device numbering
// and fault injection. What every backend does alike is in the backend
// contract tests.
#include "PlatformTestSupport.h"
#include "ThreadNames.h"
#include "uPlatformTesting.h"
#include "uSimTestRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace platform_test;
using namespace vornik::platform;
using namespace vornik::platform::sim;

namespace {

// Drives the wave input, wave output and mixer calls against simulated sound cards and checks
// return codes, messages, buffer contents and positions. In the fixture tests time moves only when
// the test advances it: a stream is opened, buffers are queued, the rig or the card is advanced,
// and the recorder and buffer headers are compared. Rig.Advance also handles pending messages,
// while advancing the card directly leaves them waiting until Process is called. Some tests
// outside the fixture install their own list of backends, and one of them lets a card run on its
// own clock.
class Services : public ::testing::Test
{
protected:
    TSimTestRig Rig;
    TRecorder Rec;
    // One frame is 2 channels of 2 bytes, so 4 bytes; the byte counts in the tests follow from
    // that.
    const WAVEFORMATEX F16 = Format(2, 16, 48000);

    // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
    // open the caller goes on with a null handle.
    HWAVEOUT OpenOut(const WAVEFORMATEX& f)
    {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(waveOutOpen(&h, 0, &f, Rec.Arg(), 0, CALLBACK_WINDOW | WAVE_ALLOWSYNC),
                  MMSYSERR_NOERROR);
        return h;
    }
    HWAVEIN OpenIn(const WAVEFORMATEX& f, TRecorder& r)
    {
        HWAVEIN h = nullptr;
        EXPECT_EQ(waveInOpen(&h, 0, &f, r.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
        return h;
    }
    // A header must be prepared before it can be added. A failed ASSERT leaves only this helper,
    // not the calling test. The buffer has to live until the card has handed it back.
    void Queue(HWAVEIN h, TBuffer& b)
    {
        ASSERT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // There is no start call for output: once written, the buffer plays as soon as time advances.
    void Play(HWAVEOUT h, TBuffer& b)
    {
        ASSERT_EQ(waveOutPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    DWORD InPosition(HWAVEIN h)
    {
        MMTIME t{};
        t.wType = TIME_SAMPLES;
        EXPECT_EQ(waveInGetPosition(h, &t, 12), MMSYSERR_NOERROR);
        // A wave device may answer in another unit than the one asked for and change wType, so the
        // type is checked before the sample count is read from the union.
        EXPECT_EQ(t.wType, TIME_SAMPLES);
        return t.u.sample;
    }
};

TEST_F(Services, Devices_SimulatedCardIsTheOnlyDevice)
{
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    EXPECT_EQ(waveInGetNumDevs(), 1u);
    EXPECT_EQ(mixerGetNumDevs(), 1u);
    WAVEINCAPSA caps{};
    ASSERT_EQ(waveInGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Simulated sound card (input)");
    EXPECT_NE(caps.dwFormats, 0u);
    EXPECT_EQ(caps.wChannels, 2);
    WAVEOUTCAPSA ocaps{};
    ASSERT_EQ(waveOutGetDevCapsA(0, &ocaps, sizeof ocaps), MMSYSERR_NOERROR);
    EXPECT_STREQ(ocaps.szPname, "Simulated sound card (output)");
    // With one device the valid ID is 0, so 1 is the first one out of range. A null pointer for
    // the valid ID gives a different error, MMSYSERR_INVALPARAM.
    EXPECT_EQ(waveOutGetDevCapsA(1, &ocaps, sizeof ocaps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveInGetDevCapsA(0, nullptr, sizeof caps), MMSYSERR_INVALPARAM);
    EXPECT_NE(WaveInFixture(0), nullptr);
    EXPECT_EQ(WaveInFixture(1), nullptr);
}

TEST_F(Services, Input_MessagesInOrder_OpenDataPerBufferThenClose)
{
    const WAVEFORMATEX f = F16;
    HWAVEIN h = OpenIn(f, Rec);
    TBuffer a(f, 100), b(f, 100), c(f, 100);
    Queue(h, a);
    Queue(h, b);
    Queue(h, c);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    // 250 frames fill a and b with 100 each and leave c with 50, which stays queued until the
    // reset.
    Rig.Advance(250);
    EXPECT_EQ(InPosition(h), 250u);
    ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(InPosition(h), 0u); // the count starts again
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    // The messages of the reset and the close are still waiting; without this call the recorder
    // would lack the last ones.
    TSimTestRig::Process();

    const std::vector<TMsg> want = {{MM_WIM_OPEN, W(h), 0},
                                    {MM_WIM_DATA, W(h), L(a.Hdr)},
                                    {MM_WIM_DATA, W(h), L(b.Hdr)},
                                    {MM_WIM_DATA, W(h), L(c.Hdr)},
                                    {MM_WIM_CLOSE, W(h), 0}};
    EXPECT_EQ(Rec.Messages, want);
    // 100 frames of 4 bytes. The 50 frames in c give 200 bytes.
    EXPECT_EQ(a.Hdr.dwBytesRecorded, 400u);
    EXPECT_EQ(b.Hdr.dwBytesRecorded, 400u);
    EXPECT_EQ(c.Hdr.dwBytesRecorded, 200u); // handed back by the reset, half full
    // A returned header is done and out of the queue but stays prepared until the caller
    // unprepares it.
    for (auto* hdr : {&a.Hdr, &b.Hdr, &c.Hdr}) {
        EXPECT_TRUE(hdr->dwFlags & WHDR_DONE);
        EXPECT_FALSE(hdr->dwFlags & WHDR_INQUEUE);
        EXPECT_TRUE(hdr->dwFlags & WHDR_PREPARED);
    }
}

// Two buffers looping without end, read back through the shorted,
// noise-free fixture: every input frame is the output frame Latency()
// frames earlier, on both inputs.
TEST_F(Services, Loop_ReadBackThroughShortedFixture_SampleForSample)
{
    Rig.Card().SetShorted(true);
    const DWORD half = 64;
    TBuffer a(F16, half), b(F16, half);
    std::vector<std::int16_t> pattern(2 * half);
    // 7919 shares no factor with 60000, so the 128 values all differ, and they stay between -30000
    // and 29999, within 16 bits. A shift by a single frame therefore shows up as a wrong sample.
    for (DWORD i = 0; i < 2 * half; ++i)
        pattern[i] = std::int16_t((int(i) * 7919) % 60000 - 30000);
    for (DWORD i = 0; i < half; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            a.Set16(i, ch, 2, pattern[i]);
            b.Set16(i, ch, 2, pattern[half + i]);
        }
    // The begin flag on a and the end flag on b make the two buffers one loop body of 128 frames.
    a.Hdr.dwFlags = WHDR_BEGINLOOP;
    b.Hdr.dwFlags = WHDR_ENDLOOP;
    a.Hdr.dwLoops = b.Hdr.dwLoops = 0xFFFFFFFF;
    TRecorder in;
    HWAVEIN hi = OpenIn(F16, in);
    std::vector<std::unique_ptr<TBuffer>> rec;
    for (int i = 0; i < 4; ++i) {
        rec.push_back(std::make_unique<TBuffer>(F16, 1000));
        Queue(hi, *rec.back());
    }
    // No time passes between starting the input and writing the output, so both streams count from
    // the same frame and differ only by the latency.
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    HWAVEOUT ho = OpenOut(F16);
    Play(ho, a);
    Play(ho, b);
    Rig.Run(4000, 500);

    const DWORD lat = Rig.Card().Latency();
    // Without this bound a very long latency would make silence the expected value throughout, and
    // the comparison would prove nothing about the loop.
    ASSERT_LT(lat, 1000u);
    for (int r = 0; r < 4; ++r)
        for (DWORD j = 0; j < 1000; ++j) {
            const DWORD n = DWORD(r) * 1000 + j;
            // The frames before the latency has passed are silent. After it the pattern repeats:
            // frame lat + 130 must show pattern[130 % 128], which is pattern[2].
            const std::int16_t want = n < lat ? 0 : pattern[(n - lat) % (2 * half)];
            ASSERT_EQ(rec[size_t(r)]->Sample16(j, 0, 2), want) << "frame " << n;
            ASSERT_EQ(rec[size_t(r)]->Sample16(j, 1, 2), want) << "frame " << n;
        }
    // The loop never ends by itself: nothing came back yet.
    for (auto& m : Rec.Messages)
        EXPECT_NE(m.Msg, UINT(MM_WOM_DONE));
    // The reset ends the endless loop and hands back both buffers, which gives the two MM_WOM_DONE
    // messages before the close.
    ASSERT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    TSimTestRig::Process();
    EXPECT_EQ(Rec.Numbers(),
              (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE, MM_WOM_CLOSE}));
}

// A loop of dwLoops passes: its buffers come back only when the last pass
// has played, in queue order, and play goes on with the next buffer.
TEST_F(Services, Loop_FinitePasses_BuffersComeBackAfterTheLastPass)
{
    const WAVEFORMATEX f = Format(1, 16, 8000);
    TBuffer a(f, 10), b(f, 10), c(f, 10);
    a.Hdr.dwFlags = WHDR_BEGINLOOP;
    b.Hdr.dwFlags = WHDR_ENDLOOP;
    a.Hdr.dwLoops = 3;
    HWAVEOUT h = OpenOut(f);
    Play(h, a);
    Play(h, b);
    Play(h, c);
    // Buffer a has played for the last time at frame 50, but it is held until the whole loop ends
    // at frame 60. One frame before that, only the open message may be there.
    Rig.Advance(59);
    EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{MM_WOM_OPEN}));
    Rig.Advance(1); // 3 passes of 20 frames
    EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE}));
    Rig.Advance(10);
    ASSERT_EQ(Rec.Messages.size(), 4u);
    EXPECT_EQ(Rec.Messages[3].L, L(c.Hdr));
    MMTIME t{};
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // The position counts frames played, not frames queued: 3 passes of 20 plus the 10 of c make
    // 70, although the three buffers hold only 30.
    EXPECT_EQ(t.u.sample, 70u);
    Rig.Advance(100); // nothing queued: silence, the position stands
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.sample, 70u);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// The device goes on while nobody hands buffers back: the frames of that
// time are lost, and the position (which counts them) shows it.
TEST_F(Services, Stall_LosesFrames_PositionTellsTheStream)
{
    Rig.Card().SetShorted(true);
    const WAVEFORMATEX f = Format(1, 16, 8000);
    // A ramp on the output tells which output frame an input frame saw.
    TBuffer ramp(f, 2000);
    // A sample divided by 10 is the number of its output frame. The largest is 19990, so the ramp
    // fits into 16 bits.
    for (DWORD i = 0; i < 2000; ++i)
        ramp.Set16(i, 0, 1, std::int16_t(i * 10));
    // Both flags on one header make this buffer a loop by itself. The test ends at frame 800,
    // before the ramp of 2000 frames would start over.
    ramp.Hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    ramp.Hdr.dwLoops = 0xFFFFFFFF;
    TRecorder in;
    HWAVEIN hi = OpenIn(f, in);
    TBuffer a(f, 100), b(f, 100);
    Queue(hi, a);
    Queue(hi, b);
    HWAVEOUT ho = OpenOut(f);
    Play(ho, ramp);
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    // The card is advanced directly, so the messages about full buffers stay unhandled. The two
    // buffers take 200 of the 700 frames and the other 500 are lost.
    Rig.Card().Advance(700); // no message handled meanwhile
    EXPECT_EQ(InPosition(hi), 700u);
    EXPECT_EQ(Rig.Card().InputFramesLost(), 500u);
    TSimTestRig::Process();
    ASSERT_EQ(in.Numbers(), (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_DATA}));
    // Recording goes on from the present, not from where it stopped.
    Queue(hi, a);
    // The buffer queued again starts at input frame 700, so its frame j holds output frame 700 + j
    // - lat. If recording had resumed where it stopped, the ramp would start near frame 200.
    Rig.Advance(100);
    const DWORD lat = Rig.Card().Latency();
    for (DWORD j = 0; j < 100; ++j)
        ASSERT_EQ(a.Sample16(j, 0, 1), std::int16_t((700 + j - lat) * 10));
    EXPECT_EQ(InPosition(hi), 800u);
    waveOutReset(ho);
    waveOutClose(ho);
    waveInReset(hi);
    waveInClose(hi);
}

TEST_F(Services, Position_WrapsAt32Bits)
{
    HWAVEIN h = OpenIn(F16, Rec);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    // Starting just below the limit saves advancing by four thousand million frames. 0xFFFFFFF0 +
    // 0x20 is 0x100000010, and its lower 32 bits are 0x10.
    Rig.Card().SetPositionForTesting(TSimDir::Input, 0xFFFFFFF0ull);
    Rig.Advance(0x20);
    EXPECT_EQ(InPosition(h), 0x10u);
    waveInReset(h);
    waveInClose(h);
}

// Want applies to output and input alike; the test asks both with the same format.
struct TFormatCase
{
    WORD Channels, Bits;
    DWORD Rate;
    WORD Tag;
    MMRESULT Want;
};

// Deriving from Services gives every parameter row its own rig and recorder.
class FormatQuery : public Services, public ::testing::WithParamInterface<TFormatCase>
{
};

TEST_P(FormatQuery, AnswersAndOpensNothing)
{
    const TFormatCase c = GetParam();
    const WAVEFORMATEX f = Format(c.Channels, c.Bits, c.Rate, c.Tag);
    // With WAVE_FORMAT_QUERY the pointer for the handle may be null, since no stream is made.
    // Without that flag a null pointer is refused, as the argument test shows.
    EXPECT_EQ(waveOutOpen(nullptr, 0, &f, Rec.Arg(), 0,
                          CALLBACK_WINDOW | WAVE_ALLOWSYNC | WAVE_FORMAT_QUERY),
              c.Want);
    EXPECT_EQ(waveInOpen(nullptr, 0, &f, Rec.Arg(), 0, CALLBACK_WINDOW | WAVE_FORMAT_QUERY),
              c.Want);
    TSimTestRig::Process();
    EXPECT_TRUE(Rec.Messages.empty());
    // Nothing was opened: a real open still works.
    HWAVEIN h = nullptr;
    const WAVEFORMATEX ok = Format(2, 16, 44100);
    ASSERT_EQ(waveInOpen(&h, 0, &ok, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

// The simulated card's own limits: its range of rates and its float format.
// What every backend takes and refuses is in the backend contract tests.
INSTANTIATE_TEST_SUITE_P(
    Limits, FormatQuery,
    ::testing::Values(TFormatCase{2, 16, 192000, WAVE_FORMAT_PCM, MMSYSERR_NOERROR},
                      TFormatCase{1, 8, 8000, WAVE_FORMAT_PCM, MMSYSERR_NOERROR},
                      TFormatCase{2, 32, 48000, WaveFormatFloat, MMSYSERR_NOERROR},
                      TFormatCase{2, 16, 192001, WAVE_FORMAT_PCM, WAVERR_BADFORMAT},
                      TFormatCase{1, 8, 7999, WAVE_FORMAT_PCM, WAVERR_BADFORMAT}));

TEST_F(Services, Handles_ClosedOrUnknown_AreInvalidNeverACrash)
{
    HWAVEIN hi = OpenIn(F16, Rec);
    HWAVEOUT ho = OpenOut(F16);
    ASSERT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    TBuffer b(F16, 10);
    MMTIME t{};
    // Four kinds of bad handle: one already closed, one that was not handed out, null, and one
    // that came from the output side.
    for (HWAVEIN h :
         {hi, reinterpret_cast<HWAVEIN>(0x1234), HWAVEIN(nullptr), reinterpret_cast<HWAVEIN>(ho)}) {
        EXPECT_EQ(waveInClose(h), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveInAddBuffer(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveInStart(h), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveInReset(h), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_INVALHANDLE);
    }
    for (HWAVEOUT h : {ho, reinterpret_cast<HWAVEOUT>(hi)}) {
        EXPECT_EQ(waveOutWrite(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveOutReset(h), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
    }
}

TEST_F(Services, Arguments_BadSizesPointersAndFlags_Refused)
{
    HWAVEIN h = OpenIn(F16, Rec);
    TBuffer b(F16, 10);
    EXPECT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR) - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInPrepareHeader(h, nullptr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    // Both prepare calls above were refused, so the header is still unprepared and cannot be
    // added.
    EXPECT_EQ(waveInAddBuffer(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    MMTIME t{};
    EXPECT_EQ(waveInGetPosition(h, &t, 4), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInGetPosition(h, nullptr, sizeof t), MMSYSERR_INVALPARAM);
    // A zeroed header has no data pointer and no length, and preparing it is refused even though
    // the size argument is right.
    WAVEHDR empty{};
    EXPECT_EQ(waveInPrepareHeader(h, &empty, sizeof empty), MMSYSERR_INVALPARAM);
    Queue(h, b);
    // While the header is queued it can be neither added again nor unprepared, and the stream
    // cannot be closed. This holds although the input was not started; the reset below releases
    // the header.
    EXPECT_EQ(waveInAddBuffer(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInUnprepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
    waveInReset(h);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);

    HWAVEIN other = nullptr;
    const WAVEFORMATEX f = F16;
    EXPECT_EQ(waveInOpen(&other, 1, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveInOpen(nullptr, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(&other, 0, nullptr, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveInOpen(&other, 0, &f, 0, 0, 0x00030000 /* a function callback */),
              MMSYSERR_INVALFLAG);
    HWAVEIN first = OpenIn(f, Rec);
    // The card takes one input stream at a time, so a second open fails until the first is closed.
    EXPECT_EQ(waveInOpen(&other, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    waveInClose(first);
}

TEST(ErrorTexts, EveryCodeHasAText_UnknownCodesAreBadErrNum)
{
    // The codes form three ranges: 0 to 21, 32 to 35 and 1024 to 1026. The unknown codes further
    // down are mostly the neighbours just outside them.
    const MMRESULT known[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,   12,   13,  14,
                              15, 16, 17, 18, 19, 20, 21, 32, 33, 34, 35, 1024, 1025, 1026};
    for (MMRESULT c : known) {
        char out[MAXERRORLENGTH], in[MAXERRORLENGTH];
        ASSERT_EQ(waveOutGetErrorTextA(c, out, sizeof out), MMSYSERR_NOERROR) << c;
        ASSERT_EQ(waveInGetErrorTextA(c, in, sizeof in), MMSYSERR_NOERROR) << c;
        EXPECT_GT(std::strlen(out), 5u) << c;
        EXPECT_LT(std::strlen(out), size_t(MAXERRORLENGTH)) << c;
        EXPECT_STREQ(out, in);
    }
    for (MMRESULT c : {22u, 31u, 36u, 1023u, 1027u, 0xFFFFFFFFu}) {
        // The buffer starts with "x", so an empty string afterwards shows that the failing call
        // cleared it.
        char t[MAXERRORLENGTH] = "x";
        EXPECT_EQ(waveInGetErrorTextA(c, t, sizeof t), MMSYSERR_BADERRNUM) << c;
        EXPECT_STREQ(t, "");
    }
    char small[10];
    ASSERT_EQ(waveOutGetErrorTextA(WAVERR_BADFORMAT, small, sizeof small), MMSYSERR_NOERROR);
    // A text too long for the buffer is cut and the call still succeeds: 10 bytes hold 9
    // characters and the terminating zero.
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_EQ(waveOutGetErrorTextA(0, nullptr, 10), MMSYSERR_INVALPARAM);
}

TEST(Numbering, NoDevicesAtAll)
{
    InstallBackendsForTesting({});
    EXPECT_EQ(waveOutGetNumDevs(), 0u);
    EXPECT_EQ(waveInGetNumDevs(), 0u);
    EXPECT_EQ(mixerGetNumDevs(), 0u);
    const WAVEFORMATEX f = Format(2, 16, 44100);
    HWAVEIN h = nullptr;
    EXPECT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    // The mapper stands for a device picked by the system, and with no device there is nothing to
    // pick, so it fails like a plain ID.
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_BADDEVICEID);
    UINT id = 0;
    EXPECT_EQ(mixerGetID(nullptr, &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(WaveInFixture(0), nullptr);
    // The list of backends outlives the test, so the empty one must not be left for the tests that
    // follow.
    ResetBackendsForTesting();
}

TEST(Numbering, SeveralCards_OneListInBackendOrder)
{
    TSimOptions a = TSimOptions::Exact(), b = TSimOptions::Exact();
    b.InputName = "Second card (input)";
    // Without an output on the second card the two counts differ, 1 output and 2 inputs, which
    // shows that each direction is numbered by itself.
    b.HasOutput = false;
    TSimTestRig rig({a, b});
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    ASSERT_EQ(waveInGetNumDevs(), 2u);
    WAVEINCAPSA caps{};
    ASSERT_EQ(waveInGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Second card (input)");
    UINT id = 99;
    // The flag says that the first argument is a wave input ID and not an open handle, so the
    // number 1 is passed in the form of a handle.
    ASSERT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(std::uintptr_t(1)), &id, MIXER_OBJECTF_WAVEIN),
              MMSYSERR_NOERROR);
    EXPECT_EQ(id, 1u);
    // The recording destination's target names the global device ID.
    MIXERLINEA line{};
    line.cbStruct = sizeof line;
    line.dwDestination = 1;
    ASSERT_EQ(mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(std::uintptr_t(1)), &line,
                                MIXER_GETLINEINFOF_DESTINATION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(line.Target.dwType, MIXERLINE_TARGETTYPE_WAVEIN);
    // The second card has just one input, its own number 0. The line must name the number in the
    // common list, which is 1.
    EXPECT_EQ(line.Target.dwDeviceID, 1u);
    EXPECT_NE(&rig.Card(0), &rig.Card(1));
}

// ---- fault injection -----------------------------------------------------------

TEST_F(Services, Faults_RefusedRateAndFailingCalls)
{
    // The filter names what to refuse: returning true for 44100 turns that rate down. It is set
    // for input only, so the output still accepts it.
    Rig.Card().SetFormatFilter(TSimDir::Input,
                               [](const WAVEFORMATEX& f) { return f.nSamplesPerSec == 44100; });
    WAVEFORMATEX f = Format(2, 16, 44100);
    EXPECT_EQ(waveInOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);

    Rig.Card().FailCall(TSimDir::Input, TSimOp::Open, MMSYSERR_ALLOCATED);
    HWAVEIN h = nullptr;
    EXPECT_EQ(waveInOpen(&h, 0, &F16, Rec.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_ALLOCATED);
    h = OpenIn(F16, Rec); // once only

    // The second prepare and every add-buffer fail.
    Rig.Card().FailCall(TSimDir::Input, TSimOp::Prepare, MMSYSERR_NOMEM, 1, 1);
    // With -1 the failure does not wear off. It lasts until the call with result 0 further down
    // removes it.
    Rig.Card().FailCall(TSimDir::Input, TSimOp::Submit, MMSYSERR_ERROR, -1);
    TBuffer a(F16, 10), b(F16, 10), c(F16, 10);
    EXPECT_EQ(waveInPrepareHeader(h, &a.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOMEM);
    EXPECT_EQ(waveInPrepareHeader(h, &c.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInAddBuffer(h, &a.Hdr, sizeof(WAVEHDR)), MMSYSERR_ERROR);
    EXPECT_EQ(waveInAddBuffer(h, &c.Hdr, sizeof(WAVEHDR)), MMSYSERR_ERROR);
    Rig.Card().FailCall(TSimDir::Input, TSimOp::Submit, 0);
    EXPECT_EQ(waveInAddBuffer(h, &a.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // Buffer a was accepted in the end and is still queued, so closing without this reset would be
    // refused.
    waveInReset(h);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);

    Rig.Card().FailCall(TSimDir::Output, TSimOp::Submit, MMSYSERR_INVALPARAM);
    HWAVEOUT ho = OpenOut(F16);
    // The header b is free for the output because its prepare on the input side failed.
    ASSERT_EQ(waveOutPrepareHeader(ho, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutWrite(ho, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
    // The refused write did not queue the buffer, so the close succeeds without a reset.
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
}

TEST_F(Services, Faults_SilentDevice_SendsNoMoreMessages)
{
    HWAVEIN h = OpenIn(F16, Rec);
    TBuffer a(F16, 10);
    Queue(h, a);
    waveInStart(h);
    // The card falls silent only after the open, so the open message is the one that still
    // arrives.
    Rig.Card().SetSilent(TSimDir::Input, true);
    // 100 frames are ten times what the buffer holds, so a working card would report it full.
    // Neither that message nor the one for the close may come.
    Rig.Advance(100);
    waveInReset(h);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    TSimTestRig::Process();
    EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{MM_WIM_OPEN}));
}

TEST_F(Services, Faults_DeviceDisappearsWhileRunning)
{
    HWAVEIN h = OpenIn(F16, Rec);
    TBuffer a(F16, 1000);
    Queue(h, a);
    waveInStart(h);
    Rig.Advance(10);
    Rig.Card().Unplug(TSimDir::Input);
    // This is long enough to fill the 1000 frames of the buffer if the card were still there, so
    // the missing data message below is due to the unplugging.
    Rig.Advance(2000);
    EXPECT_EQ(waveInReset(h), MMSYSERR_NODRIVER);
    MMTIME t{};
    EXPECT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NODRIVER);
    TBuffer b(F16, 10);
    EXPECT_EQ(waveInPrepareHeader(h, &b.Hdr, sizeof(WAVEHDR)), MMSYSERR_NODRIVER);
    // The caller can still free its buffers and close.
    EXPECT_EQ(waveInUnprepareHeader(h, &a.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    TSimTestRig::Process();
    EXPECT_EQ(Rec.Numbers(), (std::vector<UINT>{MM_WIM_OPEN}));
    WAVEINCAPSA caps{};
    EXPECT_EQ(waveInGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveInOpen(&h, 0, &F16, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
}

TEST(Teardown, StreamsLeftOpen_AreDroppedWithoutTouchingTheirBuffers)
{
    // The header is on the heap and is deleted after the rig has gone, so a memory checker can
    // report any later access to it.
    auto* hdr = new WAVEHDR{};
    std::vector<char> mem(4000);
    HWAVEIN h = nullptr;
    {
        TSimTestRig rig;
        const WAVEFORMATEX f = Format(2, 16, 48000);
        ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        hdr->lpData = mem.data();
        hdr->dwBufferLength = DWORD(mem.size());
        ASSERT_EQ(waveInPrepareHeader(h, hdr, sizeof *hdr), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(h, hdr, sizeof *hdr), MMSYSERR_NOERROR);
        waveInStart(h);
        // 4000 bytes are 1000 frames, so after 10 frames the buffer is still in use when the rig
        // is destroyed at the end of the block.
        rig.Advance(10);
    }
    delete hdr; // the card let go of it with the rig
    EXPECT_EQ(waveInClose(h), MMSYSERR_INVALHANDLE);
}

TEST(Clock, RealTimeCard_DeliversFramesByItself)
{
    TSimOptions o;
    o.Faults = TSimFaults::None();
    o.Speed = 50; // 50 x real time
    // This card is installed directly and without a rig, because it has to run on its own clock
    // instead of being stepped by the test.
    InstallBackendsForTesting({});
    {
        std::vector<std::unique_ptr<TSoundBackend>> b;
        b.push_back(std::make_unique<TSimCard>(o));
        InstallBackendsForTesting(std::move(b));
    }
    TRecorder rec;
    const WAVEFORMATEX f = Format(2, 16, 8000);
    HWAVEIN h = nullptr;
    ASSERT_EQ(waveInOpen(&h, 0, &f, rec.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    TBuffer a(f, 400); // 50 ms of simulated time: 1 ms of wall time
    ASSERT_EQ(waveInPrepareHeader(h, &a.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(h, &a.Hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    // Wait (without a time limit of its own: the test runner's timeout is the
    // limit) until the device thread has filled the buffer.
    while (rec.Messages.size() < 2)
        ProcessPendingMessages();
    EXPECT_EQ(rec.Numbers(), (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_DATA}));
    EXPECT_EQ(a.Hdr.dwBytesRecorded, a.Hdr.dwBufferLength);
    // The device thread carries its own name.
    EXPECT_EQ(threadnames::ThreadNames().count("sim-card"), 1u);
    waveInReset(h);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    ResetBackendsForTesting();
}

} // namespace

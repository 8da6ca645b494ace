// The services' configuration: backend choices read from text, refused
// choices that leave the devices as they were, and the device extras a
// front end reaches through the services (fixture, stepped clock, lost frames).
#include "PlatformTestSupport.h"
#include "uPlatformTesting.h"
#include "uSimTestRig.h"
#include "uSoundServices.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace platform_test;
using namespace vornik::platform;

namespace {

using TOptions = std::vector<std::pair<std::string, std::string>>;

// One row of text for the parser, with either the list it should produce or a piece of the refusal
// it should give.
struct TSpecCase
{
    const char* Name;
    const char* Spec;
    // Options are ordered key and value pairs, so a row pins their order and spelling as well as
    // their content. Backend names are expected in lower case.
    std::vector<std::pair<std::string, TOptions>> Backends; // empty: refused
    // Accepted rows hold "" here, and the test does not look at it for them.
    const char* Error;                                      // part of the reason
};

class SpecText : public ::testing::TestWithParam<TSpecCase>
{
};

// The parser returns an empty string on success and the reason otherwise. A row with no expected
// backends takes the refusal branch and returns early, so the comparisons below it run for
// accepted text only.
TEST_P(SpecText, ReadsBackendsAndOptionsOrSaysWhy)
{
    const TSpecCase& c = GetParam();
    TSoundServicesConfig config;
    // This marker entry serves both branches: refused text must leave it in place as the sole
    // entry, while accepted text must replace the list, not add to it, or the size check below
    // would be one too high.
    config.Backends.push_back({"untouched", {}, false});
    const std::string error = ParseSoundServicesSpec(c.Spec, config);
    if (c.Backends.empty()) {
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        ASSERT_EQ(config.Backends.size(), 1u);
        EXPECT_EQ(config.Backends[0].Name, "untouched");
        return;
    }
    ASSERT_EQ(error, "");
    // Asserted rather than expected, because the loop indexes both lists with the same counter.
    ASSERT_EQ(config.Backends.size(), c.Backends.size());
    for (size_t i = 0; i < c.Backends.size(); ++i) {
        EXPECT_EQ(config.Backends[i].Name, c.Backends[i].first);
        EXPECT_EQ(config.Backends[i].Options, c.Backends[i].second);
        EXPECT_FALSE(config.Backends[i].FromSettings);
    }
}

// Semicolons part the backends, a colon starts the options, commas part those, and "=" ends a key.
// In the row with blanks, " ALSA " becomes "alsa" and blanks around keys and values go, but those
// inside "(1mH + 2) || 10nF" stay. A trailing semicolon counts as a further backend without a
// name, so "sim;" is refused just like empty text, and a stray comma is refused as an option
// without "=".
INSTANTIATE_TEST_SUITE_P(
    Cases, SpecText,
    ::testing::Values(
        TSpecCase{"SimWithOptions",
                  "sim:component=1mH+1.5,speed=10",
                  {{"sim", {{"component", "1mH+1.5"}, {"speed", "10"}}}},
                  ""},
        TSpecCase{"TwoBackendsWithBlanks",
                  " ALSA ; sim : Reference resistor = 4.7 , component=(1mH + 2) || 10nF",
                  {{"alsa", {}},
                   {"sim", {{"Reference resistor", "4.7"}, {"component", "(1mH + 2) || 10nF"}}}},
                  ""},
        TSpecCase{"Empty", "", {}, "missing"},
        TSpecCase{"TrailingSemicolon", "sim;", {}, "missing"},
        TSpecCase{"UnknownBackend", "pulse", {}, "unknown sound backend \"pulse\""},
        TSpecCase{"OptionWithoutValue",
                  "sim:speed",
                  {},
                  "\"speed\" of sound backend \"sim\" is not key=value"},
        TSpecCase{"OptionWithoutKey", "sim:=3", {}, "is not key=value"},
        TSpecCase{"EmptyOption", "sim:speed=2,,", {}, "is not key=value"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TRefusedCase
{
    const char* Name;
    TBackendChoice Choice;
    // Looked for anywhere in the message, so a row needs to quote just the part that matters.
    const char* Error; // the beginning or a part of the reason
};

class RefusedChoice : public ::testing::TestWithParam<TRefusedCase>
{
};

// A choice that cannot be used says why and leaves the devices as they were.
TEST_P(RefusedChoice, SaysWhyAndKeepsTheDevices)
{
    // A stepped card goes in first, so the test can tell the old setup from the new one by more
    // than the number of devices.
    ASSERT_EQ(ConfigureSoundServices({{{"sim", {{"clock", "stepped"}}, false}}}), "");
    ASSERT_EQ(waveInGetNumDevs(), 1u);
    // The valid "sim" entry comes before the refused one on purpose. If entries were applied as
    // they were read, that real-time card would already have replaced the stepped one, and the
    // clock check below would fail even though the device count is 1 either way.
    const std::string error = ConfigureSoundServices({{{"sim", {}, false}, GetParam().Choice}});
    EXPECT_NE(error.find(GetParam().Error), std::string::npos) << error;
    EXPECT_EQ(waveInGetNumDevs(), 1u);
    EXPECT_TRUE(HasSteppedClock());
    // The configuration is shared by the whole process, so it is put back before the next test.
    ResetBackendsForTesting();
}

// Keys are matched without regard to case: "speed" is given and the message speaks of "Speed". The
// resistance row is one ohm above the limit of 1e9.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedChoice,
    ::testing::Values(
        TRefusedCase{"UnknownOption",
                     {"sim", {{"colour", "red"}}, false},
                     "sim: unknown option \"colour\" (options: clock, mixer file, component, "},
        TRefusedCase{"SpeedZero",
                     {"sim", {{"speed", "0"}}, false},
                     "the value \"0\" of key \"Speed\" is not valid (times real time"},
        // The message names the limit the check applies.
        TRefusedCase{"ReferenceAboveLimit",
                     {"sim", {{"reference resistor", "1000000001"}}, false},
                     "of key \"Reference resistor\" is not valid (a resistance in ohms above 0 "
                     "and at most 1e9)"},
        TRefusedCase{"BadComponent",
                     {"sim", {{"component", "1mX"}}, false},
                     "Cannot read the component \"1mX\""},
        TRefusedCase{"BadClock",
                     {"sim", {{"clock", "sometimes"}}, false},
                     "of option \"clock\" is not valid (real-time or stepped)"},
        TRefusedCase{"BadCard",
                     {"sim", {{"card", "perfect"}}, false},
                     "the value \"perfect\" of key \"Card\" is not valid (ordinary or ideal)"},
        TRefusedCase{"SkewOverAFrame",
                     {"sim", {{"skew 1", "2"}}, false},
                     "the value \"2\" of key \"Skew 1\" is not valid (a fraction of a frame"},
        TRefusedCase{"AlsaWithOptions", {"alsa", {{"card", "0"}}, false}, "takes no options"},
        TRefusedCase{"UnknownBackend", {"jack", {}, false}, "unknown sound backend \"jack\""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// What vornik-measure does: a stepped simulated card of its own, moved on by
// the program, with its fixture and its count of lost input frames.
TEST(SoundServices, SteppedSimulatedCard_FixtureClockAndLostFrames)
{
    // Device numbers follow the order of this list: 0 is the stepped card with the fixture
    // settings, 1 a card with default options. One stepped card among them is enough for
    // HasSteppedClock to answer true.
    ASSERT_EQ(ConfigureSoundServices(
                  {{{"sim",
                     {{"component", "10uF"}, {"Reference Resistor", "4.7"}, {"clock", "stepped"}},
                     false},
                    {"sim", {}, false}}}),
              "");
    ASSERT_EQ(waveInGetNumDevs(), 2u);
    EXPECT_TRUE(HasSteppedClock());
    // Asserted because the pointer is used below. Number 2 is one past the last device and gives
    // null.
    ASSERT_NE(WaveInFixture(0), nullptr);
    EXPECT_NE(WaveOutFixture(1), nullptr);
    EXPECT_EQ(WaveInFixture(2), nullptr);
    WaveInFixture(0)->SetShorted(true);
    EXPECT_TRUE(WaveInFixture(0)->Shorted());
    EXPECT_FALSE(WaveInFixture(1)->Shorted()) << "each card has its own fixture";

    TRecorder rec;
    const WAVEFORMATEX f = Format(2, 16, 48000);
    HWAVEIN h = nullptr;
    ASSERT_EQ(waveInOpen(&h, 0, &f, rec.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    // The stream is started but has no buffer, so the 1000 frames have nowhere to go. They count
    // as lost on device 0 alone; the idle card and the number 7, which no device has, both report
    // 0.
    AdvanceSteppedClocks(1000); // no buffer queued: every frame is lost
    EXPECT_EQ(WaveInFramesLost(0), 1000u);
    EXPECT_EQ(WaveInFramesLost(1), 0u);
    EXPECT_EQ(WaveInFramesLost(7), 0u);
    MMTIME t{};
    t.wType = TIME_SAMPLES;
    ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // The position counts frames that passed, lost ones included, so it reaches 1000 although no
    // data was delivered.
    EXPECT_EQ(t.u.sample, 1000u);
    EXPECT_EQ(waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    ResetBackendsForTesting();
}

TEST(SoundServices, RealTimeCard_HasNoSteppedClock)
{
    // Setting a speed does not make the clock stepped: the card still runs by itself, at twice
    // real time.
    ASSERT_EQ(ConfigureSoundServices({{{"sim", {{"speed", "2"}}, false}}}), "");
    EXPECT_FALSE(HasSteppedClock());
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    ShutdownSoundServices();
}

} // namespace

namespace {

using vornik::platform::sim::TSimDir;
using vornik::platform::sim::TSimOp;
using vornik::platform::sim::TSimTestRig;

// The direction picks the waveIn or waveOut calls, and Failing names the one call that is made to
// fail.
struct TGiveUpCase
{
    const char* Name;
    TSimDir Dir;
    TSimOp Failing;
};

class GivenUpStream : public ::testing::TestWithParam<TGiveUpCase>
{
};

// After a failed reset or close the owner gives the stream up (unprepares
// what it can, closes without looking at the answer, forgets the handle);
// the device must open again in the same process.
TEST_P(GivenUpStream, DeviceOpensAgain)
{
    const TGiveUpCase& c = GetParam();
    TSimTestRig rig;
    const bool in = c.Dir == TSimDir::Input;
    const WAVEFORMATEX f = Format(2, 16, 48000);
    TRecorder rec;
    TBuffer buf(f, 480);
    // Input and output handles are different types, so both are kept as one integer, and the same
    // test body can serve either direction.
    auto open = [&](std::uintptr_t& h) {
        return in ? waveInOpen(reinterpret_cast<HWAVEIN*>(&h), 0, &f, rec.Arg(), 0, CALLBACK_WINDOW)
                  : waveOutOpen(reinterpret_cast<HWAVEOUT*>(&h), 0, &f, rec.Arg(), 0,
                                CALLBACK_WINDOW | WAVE_ALLOWSYNC);
    };
    std::uintptr_t h = 0;
    ASSERT_EQ(open(h), MMSYSERR_NOERROR);
    // Two typed views of one handle; only the one that fits the direction is ever passed to a
    // call.
    const auto hi = reinterpret_cast<HWAVEIN>(h);
    const auto ho = reinterpret_cast<HWAVEOUT>(h);
    ASSERT_EQ(in ? waveInPrepareHeader(hi, &buf.Hdr, sizeof(WAVEHDR))
                 : waveOutPrepareHeader(ho, &buf.Hdr, sizeof(WAVEHDR)),
              MMSYSERR_NOERROR);
    // For a failing reset the buffer is queued, so the stream still holds it when it is given up.
    // For a failing close it is only prepared, which is why unpreparing it succeeds further down.
    if (c.Failing == TSimOp::Reset) {
        ASSERT_EQ(in ? waveInAddBuffer(hi, &buf.Hdr, sizeof(WAVEHDR))
                     : waveOutWrite(ho, &buf.Hdr, sizeof(WAVEHDR)),
                  MMSYSERR_NOERROR);
    }
    rig.Card().FailCall(c.Dir, c.Failing, MMSYSERR_ERROR, -1);
    if (c.Failing == TSimOp::Reset)
        EXPECT_EQ(in ? waveInReset(hi) : waveOutReset(ho), MMSYSERR_ERROR);
    else
        EXPECT_EQ(in ? waveInUnprepareHeader(hi, &buf.Hdr, sizeof(WAVEHDR))
                     : waveOutUnprepareHeader(ho, &buf.Hdr, sizeof(WAVEHDR)),
                  MMSYSERR_NOERROR);
    // The close fails in both kinds of case: by the injected error when Close is the failing call,
    // otherwise with the buffer that the failed reset did not return.
    EXPECT_NE(in ? waveInClose(hi) : waveOutClose(ho), MMSYSERR_NOERROR);
    // The injected error is taken away first, so that the second open and its close meet a working
    // device.
    rig.Card().FailCall(c.Dir, c.Failing, 0);

    std::uintptr_t again = 0;
    ASSERT_EQ(open(again), MMSYSERR_NOERROR);
    // The new handle must differ from the old one. If the value were reused, the late close of the
    // old handle below would shut the new stream instead of being refused.
    EXPECT_NE(again, h);
    // The old handle is gone for good; the new one works to its close.
    EXPECT_EQ(in ? waveInClose(hi) : waveOutClose(ho), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(in ? waveInClose(reinterpret_cast<HWAVEIN>(again))
                 : waveOutClose(reinterpret_cast<HWAVEOUT>(again)),
              MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GivenUpStream,
    ::testing::Values(TGiveUpCase{"InputReset", TSimDir::Input, TSimOp::Reset},
                      TGiveUpCase{"InputClose", TSimDir::Input, TSimOp::Close},
                      TGiveUpCase{"OutputReset", TSimDir::Output, TSimOp::Reset},
                      TGiveUpCase{"OutputClose", TSimDir::Output, TSimOp::Close}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace

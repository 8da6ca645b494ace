// The mixer device on simulated mixers: set-up of the playback and recording
// destinations, sources, volumes, failures, and the user's settings coming back.
#include "MixerRig.h"
#include "uMixer.h"
#include "uMixerTexts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace mixertest;
using vornik::platform::sim::TMixerOp;

namespace {

// Source and control positions of the two standard layouts.
enum { PWave = 0, PCd = 1, PLine = 2 }; // playback sources
// These follow the order of Sources in RecordingLayout, not that of the selector items: Line is
// source 2 but item 1.
enum { RMic = 0, RAux = 1, RLine = 2 }; // recording sources
// Volume comes before mute in each source's control list, and both layouts rely on it.
enum { LVolume = 0, LMute = 1 };        // controls of every source line
enum { DVolume = 0, DMute = 1 };        // playback destination controls
// The selector comes first here, so the recording volume is control 1, while the playback volume
// is control 0.
enum { DMux = 0, DRecVolume = 1 };      // recording destination controls

// Shared fixture: one simulated card with the given layouts, and at most one TMixer whose log
// lines and change calls are collected. The helpers read the card itself, so a test compares what
// TMixer reports with what really reached the controls.
class MixerTest : public ::testing::Test
{
protected:
    // The wave output maps to mixer OutputMixer, the wave input to InputMixer.
    explicit MixerTest(std::vector<TSimMixerLayout> Mixers = {PlaybackLayout(), RecordingLayout()},
                       int OutputMixer = 0, int InputMixer = 1)
        : Layouts(Mixers), Rig(Machine(Mixers, OutputMixer, InputMixer))
    {
    }

    // Makes the component the way a channel does: owner first, sink after.
    TMixer& Make()
    {
        // The new mixer is built before an old one held here would be destroyed. Tests that call
        // this in a loop reset Mixer first, so that the old one has given its controls back by
        // then.
        Mixer = std::make_unique<TMixer>(nullptr);
        Mixer->OnLog = Log.Sink();
        // Each call must name this very mixer as its sender; the count lets a test require an
        // exact number of notifications.
        Mixer->OnChange = [this](QObject* Sender) {
            EXPECT_EQ(Sender, Mixer.get());
            ++Changes;
        };
        return *Mixer;
    }
    TSimCard& Card() { return Rig.Card(); }
    // The layouts here have a single destination, hence the fixed 0. Source -1 means the
    // destination's own line.
    DWORD Id(int MixerIndex, int Source, int Control)
    {
        return Card().ControlID(MixerIndex, 0, Source, Control);
    }
    // Reads from the card, not through TMixer, so it shows the value actually in the control.
    std::vector<DWORD> Value(int MixerIndex, int Source, int Control)
    {
        return Card().ControlValue(MixerIndex, Id(MixerIndex, Source, Control));
    }
    TMixerState State(int MixerIndex)
    {
        return MixerState(Card(), MixerIndex, Layouts.at(static_cast<std::size_t>(MixerIndex)));
    }
    // Composes the expected description from the records the mixer services return, so that error
    // texts need not be spelled out with IDs and flags in the tests.
    std::string Texts(UINT MixerIndex, int Source, int Control)
    {
        return MixerLineToStr(LineRecord(MixerIndex, 0, Source)) + ": " +
               MixerControlToStr(ControlRecord(MixerIndex, 0, Source, Control));
    }
    // Answers false both for a control listed but not held and for one not in the list. Needs a
    // living Mixer, so call it before Mixer.reset().
    bool HeldById(DWORD ControlId)
    {
        for (const TControlEntry& e : Mixer->Controls())
            if (e.Details.dwControlID == ControlId && e.Held)
                return true;
        return false;
    }

    std::vector<TSimMixerLayout> Layouts;
    TSimTestRig Rig;
    TLogRecorder Log;
    int Changes = 0;
    // Declared last and so destroyed first: when the mixer gives its controls back in its
    // destructor, the card, the log and the change counter still exist.
    std::unique_ptr<TMixer> Mixer;
};

// ---- set-up --------------------------------------------------------------------

TEST_F(MixerTest, PlaybackSetUp_MasterFullAndOnOthersMutedWaveCurrent)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    // The streamed text is evaluated only when the check fails, and then the list has at least one
    // entry, so front() is valid. The same form recurs below.
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(Log.Normal(), (std::vector<std::string>{"Output: Set device: 0 \"Playback mixer\"",
                                                      "Output: Set source: 0 \"Wave\""}));
    EXPECT_EQ(m.Prefix(), "Output: ");
    EXPECT_EQ(m.MixerId(), 0u);
    EXPECT_EQ(Value(0, -1, DVolume), (std::vector<DWORD>{65535, 65535}));
    EXPECT_EQ(Value(0, -1, DMute), (std::vector<DWORD>{0}));
    EXPECT_EQ(Value(0, PCd, LMute), (std::vector<DWORD>{1}));
    EXPECT_EQ(Value(0, PLine, LMute), (std::vector<DWORD>{1}));
    EXPECT_EQ(Value(0, PWave, LMute), (std::vector<DWORD>{0}));
    // The wave volume is taken but not written: it keeps the 20000 and 10000 of the layout. Of the
    // source volumes only that of the current source is held.
    EXPECT_EQ(Value(0, PWave, LVolume), (std::vector<DWORD>{20000, 10000}));
    EXPECT_TRUE(HeldById(Id(0, PWave, LVolume)));
    EXPECT_FALSE(HeldById(Id(0, PCd, LVolume)));
    EXPECT_FALSE(HeldById(Id(0, PLine, LVolume)));
    EXPECT_EQ(m.SourceIndex(), PWave);
    EXPECT_EQ(m.GetVolumeChannelCount(), 2);
    EXPECT_EQ(m.MasterVolumes(), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(m.SelectorIndex(), -1);
    ASSERT_EQ(m.GetSourceCount(), 3);
    const char* names[] = {"Wave", "CD Audio", "Line In"};
    for (int s = 0; s < 3; ++s) {
        std::string name;
        m.GetSourceName(s, name);
        EXPECT_EQ(name, names[s]);
        EXPECT_EQ(m.Sources()[static_cast<std::size_t>(s)].SelectorItem, -1);
        // TMixer lists 0 although the card has other values: these are the volumes set through
        // SetVolume, and none has been set yet.
        EXPECT_EQ(m.Sources()[static_cast<std::size_t>(s)].Volumes, (std::vector<double>{0, 0}));
    }
}

// The sources stand in the order Mic, Aux, Line. Mic is neither a line-in nor an auxiliary line,
// so Aux at index 1 becomes the default.
TEST_F(MixerTest, RecordingSetUp_FirstOfLineAndAuxSelectedAlone)
{
    TMixer& m = Make();
    // Wave input 0 maps to mixer 1 in this fixture, which is why the log names device 1.
    m.SetInDevice(0);
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(Log.Normal(), (std::vector<std::string>{"Input: Set device: 1 \"Recording mixer\"",
                                                      "Input: Set source: 1 \"Aux\""}));
    EXPECT_EQ(m.SourceIndex(), RAux);
    EXPECT_EQ(Value(1, -1, DMux), (std::vector<DWORD>{0, 0, 1, 0})); // items Mic, Line, Aux, Mix
    EXPECT_EQ(Value(1, -1, DRecVolume), (std::vector<DWORD>{65535, 65535}));
    for (int s : {RMic, RAux, RLine}) // with a selector no source is unmuted
        EXPECT_EQ(Value(1, s, LMute), (std::vector<DWORD>{1})) << s;
    EXPECT_EQ(Value(1, RAux, LVolume), (std::vector<DWORD>{9000, 9500}));
    EXPECT_TRUE(HeldById(Id(1, RAux, LVolume)));
    ASSERT_EQ(m.GetSourceCount(), 3);
    EXPECT_EQ(m.GetSourceName(RMic), "Mic");
    EXPECT_EQ(m.GetSourceName(RAux), "Aux");
    EXPECT_EQ(m.GetSourceName(RLine), "Line");
    // SelectorItem translates a source into its item: source 1 (Aux) has item 2, source 2 (Line)
    // has item 1.
    EXPECT_EQ(m.Sources()[RMic].SelectorItem, 0);
    EXPECT_EQ(m.Sources()[RAux].SelectorItem, 2);
    EXPECT_EQ(m.Sources()[RLine].SelectorItem, 1);
    // The microphone line is mono, so it has one volume while the channel count of the current
    // source, Aux, is 2.
    EXPECT_EQ(m.Sources()[RMic].Volumes.size(), 1u);
    EXPECT_EQ(m.GetVolumeChannelCount(), 2);
}

// Setting up a mixer already in use must leave no trace: no log line, no control value and no list
// entry may change. That also holds after a failed set-up, since the failed mixer still counts as
// the current one.
TEST_F(MixerTest, SameMixerTwice_SecondCallDoesNothing)
{
    struct
    {
        const char* What;
        std::function<void(TMixer&)> SetUp, Again;
        // The mixer number expected after SetUp, which also chooses the mixer whose state is
        // compared.
        UINT Mixer;
    } cases[] = {
        {"AfterGoodSetUp", [](TMixer& m) { m.SetOutDevice(0); },
         [](TMixer& m) { m.SetOutDevice(0); }, 0},
        // Mixer 1 has no speakers; asking again for it, for any line, does nothing.
        {"AfterFailedSetUp",
         [](TMixer& m) { m.SetMixerID(1, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS); },
         [](TMixer& m) { m.SetInDevice(0); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TMixer& m = Make();
        c.SetUp(m);
        ASSERT_EQ(m.MixerId(), c.Mixer);
        const std::size_t lines = Log.Lines.size();
        const TMixerState state = State(static_cast<int>(c.Mixer));
        const auto controls = m.Controls().size();
        c.SetUp(m);
        c.Again(m);
        // Handles the change messages still queued, so that a late reaction to them would show in
        // the comparisons below.
        TSimTestRig::Process();
        EXPECT_EQ(Log.Lines.size(), lines);
        EXPECT_EQ(State(static_cast<int>(c.Mixer)), state);
        EXPECT_EQ(m.Controls().size(), controls);
        // Destroys the mixer before the next round, which then starts from controls given back and
        // not from this round's settings.
        Mixer.reset();
    }
}

struct TSetUpFault
{
    const char* What;
    // The first layout is mixer 0, and the test maps both wave output and wave input to it.
    std::vector<TSimMixerLayout> Layouts;
    bool Recording;
    const char* Error; // after "Error: " + prefix + "TMixer.SetMixerID: "
};

// Not based on MixerTest: the layouts come from the parameter, so the test body builds its own
// rig.
class SetUpFaultTest : public ::testing::TestWithParam<TSetUpFault>
{
};

TEST_P(SetUpFaultTest, ReportedAndNoSourceListed)
{
    const TSetUpFault& c = GetParam();
    TSimTestRig rig{Machine(c.Layouts, 0, 0)};
    TLogRecorder log;
    TMixer m(nullptr);
    m.OnLog = log.Sink();
    if (c.Recording)
        m.SetInDevice(0);
    else
        m.SetOutDevice(0);
    const std::string prefix = c.Recording ? "Input: " : "Output: ";
    EXPECT_EQ(log.Errors(),
              (std::vector<std::string>{"Error: " + prefix + "TMixer.SetMixerID: " + c.Error}));
    // ErrorText keeps the full line as logged, with the "Error: " and the side's prefix.
    EXPECT_EQ(m.ErrorText(), log.Errors().front());
    EXPECT_EQ(log.Normal().size(), 1u); // the device line
    EXPECT_EQ(m.GetSourceCount(), 0);
    EXPECT_EQ(m.SourceIndex(), -1);
    // The mixer number is kept although the set-up failed, so a repeated request for it does
    // nothing.
    EXPECT_EQ(m.MixerId(), 0u);
}

TSimMixerLayout NoDestinations()
{
    TSimMixerLayout m;
    m.Name = "Empty mixer";
    return m;
}

// A mixer with destinations but not the wanted kind and a mixer with no destination at all give
// different texts. The first two cases ask a playback mixer for recording and a recording mixer
// for playback.
INSTANTIATE_TEST_SUITE_P(
    Mixer, SetUpFaultTest,
    ::testing::Values(
        TSetUpFault{
            "NoWaveInDestination", {PlaybackLayout()}, true, "Required destination not found."},
        TSetUpFault{
            "NoSpeakersDestination", {RecordingLayout()}, false, "Required destination not found."},
        TSetUpFault{"NoDestinations", {NoDestinations()}, false, "Destinations not found."}),
    [](const auto& Info) { return std::string(Info.param.What); });

// One control held by another program, the error text it must cause, and the source that is
// current afterwards.
struct THeldElsewhere
{
    const char* What;
    bool Recording;
    int Source; // -1: the destination
    int Control;
    const char* Text;
    int SourceAfter; // the default source comes before a later line's failure
};

// MixerTest already derives from the test base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class HeldElsewhereTest : public MixerTest, public ::testing::WithParamInterface<THeldElsewhere>
{
};

// A control that another program holds stops the set-up; what was taken so
// far comes back when the component goes.
TEST_P(HeldElsewhereTest, SetUpStopsWithTextAndEverythingComesBack)
{
    const THeldElsewhere& c = GetParam();
    const int mixer = c.Recording ? 1 : 0;
    // Taken before the hold and before the set-up, so it is the user's state that must come back.
    const TMixerState before = State(mixer);
    // The other program holds the control at its present value, so the hold itself alters nothing
    // and before stays a fair comparison.
    Card().HoldControl(mixer, Id(mixer, c.Source, c.Control), Value(mixer, c.Source, c.Control));
    TMixer& m = Make();
    if (c.Recording)
        m.SetInDevice(0);
    else
        m.SetOutDevice(0);
    const std::string prefix = c.Recording ? "Input: " : "Output: ";
    EXPECT_EQ(Log.Errors(),
              (std::vector<std::string>{"Error: " + prefix + "TMixer.SetMixerID: " + c.Text + ": " +
                                        Texts(static_cast<UINT>(mixer), c.Source, c.Control)}));
    EXPECT_EQ(m.SourceIndex(), c.SourceAfter);
    // The mixer goes while the other program still holds its control, so giving back has to work
    // with the set-up cut short at that point.
    Mixer.reset();
    Card().HoldControl(mixer, Id(mixer, c.Source, c.Control), {});
    EXPECT_EQ(State(mixer), before);
}

// In the first three cases a control of the destination fails, before any source is current. In
// the last case Wave, source 0, has already become current when the mute of source 2 fails. The
// texts are compared exactly, including the space before the colon in "Master Selector :".
INSTANTIATE_TEST_SUITE_P(
    Mixer, HeldElsewhereTest,
    ::testing::Values(THeldElsewhere{"MasterSelector", true, -1, DMux,
                                     "Master Selector : Captured by another process", -1},
                      THeldElsewhere{"MasterVolume", false, -1, DVolume,
                                     "Master Volume: Captured by another process", -1},
                      THeldElsewhere{"MasterMute", false, -1, DMute,
                                     "Master Mute: Captured by another process", -1},
                      THeldElsewhere{"LineMute", false, PLine, LMute,
                                     "Line Mute: Captured by another process", PWave}),
    [](const auto& Info) { return std::string(Info.param.What); });

struct TQueryFault
{
    const char* What;
    bool Recording;
    TMixerOp Op;
    // A line ID is known only once the card exists, so -2 marks the case for the test body to look
    // up.
    int Match; // -2: the line ID of destination 0
    int Count;
    // The expected text after "Error: " + prefix + "TMixer.SetMixerID: ",
    // given the line and control records of the mixer.
    std::function<std::string(UINT Mixer)> Text;
};

class SetUpQueryFaultTest : public MixerTest, public ::testing::WithParamInterface<TQueryFault>
{
};

TEST_P(SetUpQueryFaultTest, SetUpStopsWithCallTextAndEverythingComesBack)
{
    const TQueryFault& c = GetParam();
    const int mixer = c.Recording ? 1 : 0;
    const TMixerState before = State(mixer);
    // The text builders query the same mixer services. Run after the fault was set, they could
    // meet it themselves.
    const std::string expected = c.Text(static_cast<UINT>(mixer)); // before the fault is set
    const int match = c.Match == -2 ? static_cast<int>(Card().LineID(mixer, 0, -1)) : c.Match;
    Card().FailMixerCall(mixer, c.Op, MIXERR_INVALLINE, match, c.Count);
    TMixer& m = Make();
    if (c.Recording)
        m.SetInDevice(0);
    else
        m.SetOutDevice(0);
    const std::string prefix = c.Recording ? "Input: " : "Output: ";
    EXPECT_EQ(Log.Errors(),
              (std::vector<std::string>{"Error: " + prefix + "TMixer.SetMixerID: " + expected}));
    // Error code 0 takes the fault off before the mixer is destroyed, so the give-back runs
    // without it.
    Card().FailMixerCall(mixer, c.Op, 0);
    Mixer.reset();
    EXPECT_EQ(State(mixer), before);
}

// The cases go through the calls of a set-up: open, capabilities, destination, its controls,
// sources and selector texts. Each text names the failed call and the record in hand at that
// moment. The UINT passed to the builders is the mixer number, not a control ID.
INSTANTIATE_TEST_SUITE_P(
    Mixer, SetUpQueryFaultTest,
    ::testing::Values(
        TQueryFault{"Open", false, TMixerOp::Open, -1, 1,
                    [](UINT) { return std::string("mixerOpen: MIXERR_INVALLINE: ID= 0"); }},
        TQueryFault{"DevCaps", true, TMixerOp::GetDevCaps, -1, 1,
                    [](UINT) { return std::string("mixerGetDevCaps: MIXERR_INVALLINE: ID= 1"); }},
        TQueryFault{"Destination", false, TMixerOp::GetLineInfo, 0, 1,
                    [](UINT) {
                        MIXERLINEA untouched{}; // the record as the failed query left it
                        return "mixerGetLineInfo(DST=0): MIXERR_INVALLINE: " +
                               MixerLineToStr(untouched);
                    }},
        TQueryFault{"DestinationControls", false, TMixerOp::GetLineControls, -2, 1,
                    [](UINT Id) {
                        return "mixerGetLineControls: MIXERR_INVALLINE: " +
                               MixerLineToStr(LineRecord(Id, 0, -1));
                    }},
        TQueryFault{"SecondSource", false, TMixerOp::GetLineInfo, 1, 1,
                    [](UINT Id) {
                        // The query for source 1 fails and leaves the record as it was, so the
                        // message still describes source 0, the last line read.
                        return "mixerGetLineInfo(SRC=1): MIXERR_INVALLINE: " +
                               MixerLineToStr(LineRecord(Id, 0, 0));
                    }},
        TQueryFault{"SelectorListTexts", true, TMixerOp::GetControlDetails, 1, 1,
                    [](UINT Id) {
                        return "mixerGetControlDetails(LISTTEXT): MIXERR_INVALLINE: " +
                               MixerLineToStr(LineRecord(Id, 0, -1)) + ": " +
                               MixerControlToStr(ControlRecord(Id, 0, -1, DMux));
                    }}),
    [](const auto& Info) { return std::string(Info.param.What); });

// A stereo line whose volume control has a single value for both channels, in place of the usual
// one value per channel.
TSimMixerLayout UniformMasterVolume()
{
    TSimMixerLayout m = PlaybackLayout();
    m.Destinations[0].Line.Controls[DVolume] =
        Volume("Master Volume", {40000}, MIXERCONTROL_CONTROLF_UNIFORM);
    return m;
}

class UniformMasterTest : public MixerTest
{
protected:
    // Only one layout exists, so the default input mapping to mixer 1 has nothing behind it; tests
    // on this fixture use the output side alone.
    UniformMasterTest() : MixerTest({UniformMasterVolume()}) {}
};

// The set-up writes full volume for each channel of the line. Channel 0 is accepted, which gives
// 65535; channel 1 does not exist in a uniform control, so the set-up ends there, before the mute
// and the sources.
TEST_F(UniformMasterTest, StereoDestination_SetUpStopsAtChannelOne)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    EXPECT_EQ(Log.Errors(),
              (std::vector<std::string>{
                  "Error: Output: TMixer.SetMixerID: SetValue:  Channel index is out of range.: " +
                  Texts(0, -1, DVolume)}));
    EXPECT_EQ(Value(0, -1, DVolume), (std::vector<DWORD>{65535}));
    EXPECT_EQ(Value(0, -1, DMute), (std::vector<DWORD>{1})); // not reached
    EXPECT_EQ(m.GetSourceCount(), 0);
}

// A second device request that cannot be turned into a mixer number, either for a device that does
// not exist or because the lookup call fails.
struct TGetIdFault
{
    const char* What;
    bool Recording;
    int Device;
    bool FailCall;
    const char* Error;
};

class GetIdFaultTest : public MixerTest, public ::testing::WithParamInterface<TGetIdFault>
{
};

TEST_P(GetIdFaultTest, PreviousMixerStaysInUse)
{
    const TGetIdFault& c = GetParam();
    TMixer& m = Make();
    if (c.Recording)
        m.SetInDevice(0);
    else
        m.SetOutDevice(0);
    ASSERT_TRUE(Log.Errors().empty());
    const UINT id = m.MixerId();
    const std::size_t sources = static_cast<std::size_t>(m.GetSourceCount());
    // In the case that uses this the device number is valid, so the error can come only from the
    // lookup call.
    if (c.FailCall)
        Card().FailMixerCall(static_cast<int>(id), TMixerOp::GetID, MMSYSERR_NODRIVER);
    if (c.Recording)
        m.SetInDevice(c.Device);
    else
        m.SetOutDevice(c.Device);
    EXPECT_EQ(Log.Errors(), (std::vector<std::string>{c.Error}));
    EXPECT_EQ(m.MixerId(), id);
    EXPECT_EQ(static_cast<std::size_t>(m.GetSourceCount()), sources);
    // Still held: an outside change of the master volume is undone.
    const int master = c.Recording ? int(DRecVolume) : int(DVolume);
    Card().SetControlValue(static_cast<int>(id), Id(static_cast<int>(id), -1, master), {1, 1});
    // The outside change reaches TMixer as a window message, so it is undone here and not inside
    // SetControlValue.
    TSimTestRig::Process();
    EXPECT_EQ(Value(static_cast<int>(id), -1, master), (std::vector<DWORD>{65535, 65535}));
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, GetIdFaultTest,
    ::testing::Values(
        TGetIdFault{"NoSuchOutputDevice", false, 7, false,
                    "Error: Output: TMixer.SetOutDevice: mixerGetID 7: MMSYSERR_BADDEVICEID"},
        TGetIdFault{"NegativeInputDevice", true, -2, false,
                    "Error: Input: TMixer.SetInDevice: mixerGetID -2: MMSYSERR_BADDEVICEID"},
        TGetIdFault{"DriverFails", true, 0, true,
                    "Error: Input: TMixer.SetInDevice: mixerGetID 0: MMSYSERR_NODRIVER"}),
    [](const auto& Info) { return std::string(Info.param.What); });

// ---- sources ----------------------------------------------------------------------

struct TSourceRange
{
    const char* What;
    int Index;
    const char* Error; // "" for none
};

class SetSourceRangeTest : public MixerTest, public ::testing::WithParamInterface<TSourceRange>
{
};

// The index already current is accepted in silence, while one out of range gives exactly one error
// line. In both cases source and controls stay as they are.
TEST_P(SetSourceRangeTest, NothingChanges)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    const TMixerState state = State(0);
    const std::size_t lines = Log.Lines.size();
    m.SetSource(GetParam().Index);
    TSimTestRig::Process();
    EXPECT_EQ(State(0), state);
    EXPECT_EQ(m.SourceIndex(), PWave);
    std::vector<std::pair<std::string, bool>> expected;
    if (*GetParam().Error)
        expected.emplace_back(GetParam().Error, false);
    // Only the lines written since the set-up count; lines marks where they begin.
    const std::vector<std::pair<std::string, bool>> added(
        Log.Lines.begin() + static_cast<long>(lines), Log.Lines.end());
    EXPECT_EQ(added, expected);
}

// With three sources 0 to 2 are valid, so 3 is the first index too high. -1 is what SourceIndex
// answers when there is no source, but SetSource does not accept it.
INSTANTIATE_TEST_SUITE_P(
    Mixer, SetSourceRangeTest,
    ::testing::Values(
        TSourceRange{"CurrentIndex", PWave, ""},
        TSourceRange{"MinusOne", -1,
                     "Error: Output: TMixer.SetSource: Source index is out of range."},
        TSourceRange{"Count", 3, "Error: Output: TMixer.SetSource: Source index is out of range."}),
    [](const auto& Info) { return std::string(Info.param.What); });

// The change undoes the work on the old source and prepares the new one. Half volume had written
// 32768 to Wave's channel 0; afterwards it is 20000 again. The new source's volume is taken as
// found.
TEST_F(MixerTest, SetSource_Playback_OldBackAndMutedNewUnmutedAndHeld)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    m.SetVolume(0, 0.5); // the old source's volume goes back to its set-up value
    m.SetSource(PLine);
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(Log.Normal().back(), "Output: Set source: 2 \"Line In\"");
    EXPECT_EQ(m.SourceIndex(), PLine);
    EXPECT_EQ(Value(0, PWave, LVolume), (std::vector<DWORD>{20000, 10000}));
    EXPECT_EQ(Value(0, PWave, LMute), (std::vector<DWORD>{1}));
    EXPECT_EQ(Value(0, PLine, LMute), (std::vector<DWORD>{0}));
    EXPECT_EQ(Value(0, PLine, LVolume), (std::vector<DWORD>{7000, 8000}));
    EXPECT_FALSE(HeldById(Id(0, PWave, LVolume)));
    EXPECT_TRUE(HeldById(Id(0, PLine, LVolume)));
}

// With a selector the choice of item decides, so no mute is touched. Line is source 2 but item 1,
// so the selector goes from 0, 0, 1, 0 to 0, 1, 0, 0.
TEST_F(MixerTest, SetSource_Recording_SelectorMovesMutesStay)
{
    TMixer& m = Make();
    m.SetInDevice(0);
    m.SetSource(RLine);
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(Log.Normal().back(), "Input: Set source: 2 \"Line\"");
    EXPECT_EQ(Value(1, -1, DMux), (std::vector<DWORD>{0, 1, 0, 0}));
    for (int s : {RMic, RAux, RLine})
        EXPECT_EQ(Value(1, s, LMute), (std::vector<DWORD>{1})) << s;
    EXPECT_EQ(Value(1, RLine, LVolume), (std::vector<DWORD>{11000, 11500}));
    EXPECT_TRUE(HeldById(Id(1, RLine, LVolume)));
}

// ---- volumes -------------------------------------------------------------------------

struct TVolumeCase
{
    const char* What;
    UINT Channel;
    double Value;
    // Stored is the clamped value that GetVolume returns unrounded; Raw is that value scaled to
    // 65535 and rounded, as written to the control.
    double Stored;
    DWORD Raw;
    const char* Text;
};

class SetVolumeTest : public MixerTest, public ::testing::WithParamInterface<TVolumeCase>
{
};

TEST_P(SetVolumeTest, ClampedRoundedWrittenAndLogged)
{
    const TVolumeCase& c = GetParam();
    TMixer& m = Make();
    m.SetOutDevice(0);
    // Cleared after the set-up, so the count below covers SetVolume alone. The test handles no
    // messages in between, so the one notification comes from the call itself.
    Changes = 0;
    m.SetVolume(c.Channel, c.Value);
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(Log.Normal().back(),
              "Output: Set volume. Channel: " + std::to_string(c.Channel) + ",  Value: " + c.Text);
    EXPECT_EQ(m.GetVolume(c.Channel), c.Stored);
    EXPECT_EQ(Value(0, PWave, LVolume).at(c.Channel), c.Raw);
    EXPECT_EQ(Changes, 1);
}

// Worked values: 0.5 gives 32767.5, a tie that goes to the even 32768; 0.25 gives 16383.75, which
// is no tie and simply goes to the nearest, 16384; a third gives exactly 21845. Not-a-number
// counts as 0. The log text shows at most 15 significant digits.
INSTANTIATE_TEST_SUITE_P(
    Mixer, SetVolumeTest,
    ::testing::Values(TVolumeCase{"AboveOne", 0, 1.7, 1.0, 65535, "1"},
                      TVolumeCase{"Negative", 0, -0.2, 0.0, 0, "0"},
                      TVolumeCase{"NotANumber", 1, std::numeric_limits<double>::quiet_NaN(), 0.0, 0,
                                  "0"},
                      TVolumeCase{"Half_RoundsToEven", 1, 0.5, 0.5, 32768, "0.5"},
                      TVolumeCase{"Quarter_RoundsToEven", 0, 0.25, 0.25, 16384, "0.25"},
                      TVolumeCase{"Third", 1, 1.0 / 3, 1.0 / 3, 21845, "0.333333333333333"}),
    [](const auto& Info) { return std::string(Info.param.What); });

// Reading control details would fail from here on, so a right answer without an error line shows
// that GetVolume uses the stored value.
TEST_F(MixerTest, GetVolume_AnswersWithoutAskingTheMixer)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    m.SetVolume(1, 0.5);
    Card().FailMixerCall(0, TMixerOp::GetControlDetails, MMSYSERR_INVALHANDLE);
    EXPECT_EQ(m.GetVolume(1), 0.5);
    // The card has 20000 on this channel, yet the answer is 0: a volume that was there before the
    // set-up is not read into the stored ones.
    EXPECT_EQ(m.GetVolume(0), 0.0); // never set
    EXPECT_TRUE(Log.Errors().empty());
    Card().FailMixerCall(0, TMixerOp::GetControlDetails, 0);
}

// Source and master both have two channels, so index 2 is the first one beyond them. Setting and
// getting each report it under their own name, the getter answers 0, and nothing is written.
TEST_F(MixerTest, SetVolume_ChannelBeyondSourceAndMaster_Reported)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    const TMixerState state = State(0);
    m.SetVolume(2, 0.5);
    EXPECT_EQ(m.GetVolume(2), 0.0);
    EXPECT_EQ(Log.Errors(),
              (std::vector<std::string>{
                  "Error: Output: TMixer.SetVolume: Channel index is out of range.",
                  "Error: Output: TMixer.GetVolume: Channel index is out of range."}));
    EXPECT_EQ(State(0), state);
}

// Without a wave-out line the playback set-up finds no default source. With MasterVolume false the
// master's first control is removed as well, which moves the mute to index 0, so DVolume and DMute
// no longer fit that layout.
TSimMixerLayout PlaybackWithoutWave(bool MasterVolume)
{
    TSimMixerLayout m = PlaybackLayout();
    m.Destinations[0].Sources.erase(m.Destinations[0].Sources.begin()); // no wave-out line
    if (!MasterVolume)
        m.Destinations[0].Line.Controls.erase(m.Destinations[0].Line.Controls.begin());
    return m;
}

class NoSourceTest : public MixerTest
{
protected:
    NoSourceTest() : MixerTest({PlaybackWithoutWave(true)}) {}
};

class NoSourceNoMasterTest : public MixerTest
{
protected:
    NoSourceNoMasterTest() : MixerTest({PlaybackWithoutWave(false)}) {}
};

// With no current source, SetVolume and GetVolume work on the master volume. Channel 1 goes from
// 65535 to 32768; channel 0 answers 1.0, because the set-up had put the master to full.
TEST_F(NoSourceTest, MasterVolumeStandsInForTheSource)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    ASSERT_EQ(m.SourceIndex(), -1);
    ASSERT_EQ(m.MasterVolumeIndex(), 0);
    EXPECT_EQ(m.GetVolumeChannelCount(), 2);
    m.SetVolume(1, 0.5);
    EXPECT_EQ(Value(0, -1, DVolume), (std::vector<DWORD>{65535, 32768}));
    EXPECT_EQ(m.GetVolume(1), 0.5);
    EXPECT_EQ(m.GetVolume(0), 1.0);
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(Log.Normal().back(), "Output: Set volume. Channel: 1,  Value: 0.5");
}

// With neither a source nor a master volume there are no channels. The error then speaks of the
// source, not of the channel index, so that check comes first.
TEST_F(NoSourceNoMasterTest, SourceNotValidReported)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    ASSERT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(m.GetVolumeChannelCount(), 0);
    const TMixerState state = State(0);
    m.SetVolume(0, 0.5);
    EXPECT_EQ(m.GetVolume(0), 0.0);
    EXPECT_EQ(Log.Errors(), (std::vector<std::string>{
                                "Error: Output: TMixer.SetVolume: Current source is not valid.",
                                "Error: Output: TMixer.GetVolume: Current source is not valid."}));
    EXPECT_EQ(State(0), state);
}

// ---- the user's settings come back -----------------------------------------------

struct TRestoreCase
{
    // A sequence of calls made between set-up and destruction, after which no trace of it may
    // remain.
    const char* What;
    bool Recording;
    std::function<void(TMixer&)> Use;
};

class RestoreTest : public MixerTest, public ::testing::WithParamInterface<TRestoreCase>
{
};

TEST_P(RestoreTest, DestroyedMixerLeavesEveryControlAsBefore)
{
    const int mixer = GetParam().Recording ? 1 : 0;
    const TMixerState before = State(mixer);
    TMixer& m = Make();
    if (GetParam().Recording)
        m.SetInDevice(0);
    else
        m.SetOutDevice(0);
    ASSERT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    // Makes sure that the set-up did change something; otherwise the final comparison would pass
    // without any restoring.
    ASSERT_NE(State(mixer), before);
    GetParam().Use(m);
    // Lets the mixer handle the change messages of its own writes first, so that it is destroyed
    // in a settled state.
    TSimTestRig::Process();
    Mixer.reset();
    EXPECT_EQ(State(mixer), before);
}

// The playback sequence makes each of the three sources current in turn and sets a volume on it,
// so values are given back both on a change of source and at the end.
INSTANTIATE_TEST_SUITE_P(Mixer, RestoreTest,
                         ::testing::Values(TRestoreCase{"PlaybackSetUpOnly", false, [](TMixer&) {}},
                                           TRestoreCase{"RecordingSetUpOnly", true, [](TMixer&) {}},
                                           TRestoreCase{"PlaybackVolumesAndSources", false,
                                                        [](TMixer& m) {
                                                            m.SetVolume(0, 0.3);
                                                            m.SetSource(PCd);
                                                            m.SetVolume(1, 0.7);
                                                            m.SetSource(PLine);
                                                            m.SetVolume(0, 0.1);
                                                        }},
                                           TRestoreCase{"RecordingVolumesAndSources", true,
                                                        [](TMixer& m) {
                                                            m.SetVolume(1, 0.9);
                                                            m.SetSource(RMic);
                                                            // The microphone line has channel 0 only.
                                                            m.SetVolume(0, 0.2);
                                                        }}),
                         [](const auto& Info) { return std::string(Info.param.What); });

TEST_F(MixerTest, GiveBackFails_OneLinePerControlAndCounted)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    ASSERT_TRUE(Log.Errors().empty());
    // Counted while the mixer lives, since the list goes with it. It is the number of failures to
    // expect, one for each held control.
    const std::size_t held = std::count_if(m.Controls().begin(), m.Controls().end(),
                                           [](const TControlEntry& e) { return e.Held; });
    ASSERT_GT(held, 1u);
    // The counter is static and keeps what earlier tests in this process added, so only the
    // difference means anything.
    const int before = TMixerControls::GiveBackFailures();
    // Every write of the give-back fails.
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, MIXERR_INVALVALUE);
    Mixer.reset();
    // The fault stays on until the destructor has finished, because the give-back happens there.
    // Log outlives the mixer and still receives its lines.
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, 0);
    const auto errors = Log.Errors();
    ASSERT_EQ(errors.size(), held);
    EXPECT_EQ(TMixerControls::GiveBackFailures() - before, static_cast<int>(held));
    // The master volume is among the first controls taken, yet its line is the last: the give-back
    // ends with it.
    EXPECT_EQ(errors.back(), "Error: Output: TMixer.Clear: the control \"Master Volume\" could not "
                             "be given back: LeaveControl: mixerSetControlDetails: "
                             "MIXERR_INVALVALUE");
    for (const std::string& e : errors)
        EXPECT_NE(e.find("could not be given back"), std::string::npos) << e;
}

// A failed write does not undo the stored value: GetVolume answers 0.5 while the card keeps 20000.
// The stored volume is what was asked for, not proof of what the control holds.
TEST_F(MixerTest, SetVolume_WriteFails_ReportedAndStoredAnyway)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, MIXERR_INVALVALUE);
    m.SetVolume(0, 0.5);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, 0);
    EXPECT_EQ(Log.Errors(),
              (std::vector<std::string>{
                  "Error: Output: TMixer.SetVolume: SetValue: mixerSetControlDetails: "
                  "MIXERR_INVALVALUE"}));
    EXPECT_EQ(m.GetVolume(0), 0.5);
    EXPECT_EQ(Value(0, PWave, LVolume), (std::vector<DWORD>{20000, 10000}));
}

// A source whose volume another program holds is not taken; on the recording
// side the next line-in or auxiliary line becomes the default instead.
TEST_F(MixerTest, DefaultSourceVolumeHeldElsewhere_ReportedAndNextLineTried)
{
    // Playback has one candidate, the wave-out line, so without it no source is current (-1). On
    // the recording side Aux fails and the search goes on to Line at index 2.
    struct
    {
        bool Recording;
        int Mixer, Source, Expected;
        const char* Error;
    } cases[] = {
        {false, 0, PWave, -1,
         "Error: Output: TMixer.SetSource: Source Volume: Captured by another process"},
        {true, 1, RAux, RLine,
         "Error: Input: TMixer.SetSource: Source Volume: Captured by another process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Recording ? "recording" : "playback");
        const TMixerState before = State(c.Mixer);
        const DWORD id = Id(c.Mixer, c.Source, LVolume);
        Card().HoldControl(c.Mixer, id, Value(c.Mixer, c.Source, LVolume));
        // The log belongs to the fixture and would otherwise still hold the error of the round
        // before.
        Log.Lines.clear();
        TMixer& m = Make();
        if (c.Recording)
            m.SetInDevice(0);
        else
            m.SetOutDevice(0);
        EXPECT_EQ(Log.Errors(), (std::vector<std::string>{c.Error}));
        EXPECT_EQ(m.SourceIndex(), c.Expected);
        // A control that could not be taken must not be marked as held, or the mixer would later
        // try to give back what it never had.
        EXPECT_FALSE(HeldById(id));
        Mixer.reset();
        Card().HoldControl(c.Mixer, id, {});
        EXPECT_EQ(State(c.Mixer), before);
    }
}

// The selector offers only item 0 for source 2 (Line) and item 1 for source 1 (Aux). The Mic line
// still exists but no item leads to it.
TSimMixerLayout RecordingWithoutMicItem()
{
    TSimMixerLayout m = RecordingLayout();
    m.Destinations[0].Line.Controls[DMux] =
        Selector(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", {2, 1}, {"Line", "Aux"}, {1, 0});
    return m;
}

class RecordingWithoutMicItemTest : public MixerTest
{
protected:
    // The single layout is mixer 0 and serves the wave input; the output has no mixer (-1).
    RecordingWithoutMicItemTest() : MixerTest({RecordingWithoutMicItem()}, -1, 0) {}
};

// The set-up selects Aux, item 1. Mic then becomes the current source although its item is -1 and
// the selector refuses it, so SourceIndex and the line really selected differ afterwards: the
// selector stays at 0, 1.
TEST_F(RecordingWithoutMicItemTest, SourceNotInSelectorList_CurrentButReported)
{
    TMixer& m = Make();
    m.SetInDevice(0);
    ASSERT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(m.Sources()[RMic].SelectorItem, -1);
    m.SetSource(RMic);
    EXPECT_EQ(Log.Errors(), (std::vector<std::string>{
                                "Error: Input: TMixer.SetSource: SetValue:  Item index is out of "
                                "range."}));
    EXPECT_EQ(m.SourceIndex(), RMic);
    EXPECT_EQ(Value(0, -1, DMux), (std::vector<DWORD>{0, 1})); // Aux still selected
    EXPECT_EQ(Value(0, RAux, LVolume), (std::vector<DWORD>{9000, 9500}));
}

// The same recording mixer with a selector of one item, which the set-up does not manage to add to
// its controls.
TSimMixerLayout SingleItemSelector()
{
    TSimMixerLayout m = RecordingLayout();
    m.Destinations[0].Line.Controls[DMux] =
        Selector(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", {2}, {"Line"}, {1});
    return m;
}

class SingleItemSelectorTest : public MixerTest
{
protected:
    SingleItemSelectorTest() : MixerTest({SingleItemSelector()}, -1, 0) {}
};

// The failure comes while the selector, the first control of the destination, is being added.
// Nothing has been taken yet, so the list is empty and the card is unchanged even before the mixer
// is destroyed.
TEST_F(SingleItemSelectorTest, UnexpectedFailure_PlaceholderReachesTheErrorLine)
{
    const TMixerState before = State(0);
    TMixer& m = Make();
    m.SetInDevice(0);
    EXPECT_EQ(Log.Errors(), (std::vector<std::string>{
                                "Error: Input: TMixer.SetMixerID: AddControl: Execution error."}));
    EXPECT_EQ(m.SelectorIndex(), -1);
    EXPECT_TRUE(m.Controls().empty());
    EXPECT_EQ(State(0), before);
}

TEST_F(MixerTest, OutsideChangeOfMasterMute_UndoneWithOnChange)
{
    TMixer& m = Make();
    m.SetOutDevice(0);
    // Handles the messages caused by the set-up's own writes, so that they do not count as changes
    // below.
    TSimTestRig::Process();
    Changes = 0;
    Card().SetControlValue(0, Id(0, -1, DMute), {1});
    TSimTestRig::Process();
    EXPECT_EQ(Value(0, -1, DMute), (std::vector<DWORD>{0}));
    // Undoing the change writes to the control again, yet only one notification may come out of
    // the whole exchange.
    EXPECT_EQ(Changes, 1);
    (void)m;
}

// Equal to the first mixer in all but its name, so the same expectations hold for both.
TSimMixerLayout SecondPlayback()
{
    TSimMixerLayout m = PlaybackLayout();
    m.Name = "Second playback mixer";
    return m;
}

class TwoPlaybackMixersTest : public MixerTest
{
protected:
    TwoPlaybackMixersTest() : MixerTest({PlaybackLayout(), SecondPlayback()}) {}
};

// SetMixerID on another mixer must give back the first one's controls, volume changes included,
// before it works on the second. The first state is checked while the component still lives; the
// second comes back when it is destroyed.
TEST_F(TwoPlaybackMixersTest, ChangeOfMixer_FirstGetsEverythingBack)
{
    const TMixerState first = State(0);
    const TMixerState second = State(1);
    TMixer& m = Make();
    m.SetMixerID(0, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    m.SetVolume(0, 0.25);
    m.SetMixerID(1, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    EXPECT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    EXPECT_EQ(State(0), first);
    EXPECT_NE(State(1), second);
    EXPECT_EQ(m.MixerId(), 1u);
    EXPECT_EQ(Log.Normal().back(), "Set source: 0 \"Wave\""); // no side chosen
    Mixer.reset();
    EXPECT_EQ(State(1), second);
}

} // namespace

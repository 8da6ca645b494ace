/*
 * Builds simulated mixer layouts from the inside out: controls go into a line, lines into a
 * destination, destinations into a layout, and Machine sets the layouts on one card. State is read
 * back by two routes. MixerState asks the simulated card directly, while LineRecord and
 * ControlRecord go through the public mixer calls. TChangeWatcher opens a handle of its own and
 * learns of changes through window messages, so what it has seen grows when pending messages are
 * handled.
 */
#include "MixerRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace mixertest {

// Range and steps stay at the defaults of TSimControl, unlike in Mute and Selector, which need the
// range 0 to 1.
TSimControl Volume(const std::string& Name, std::vector<DWORD> Initial, DWORD Flags)
{
    TSimControl c;
    c.Type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    c.Flags = Flags;
    // A mixer short name holds 16 characters with its terminating zero, so 15 remain: "Recording
    // Volume" becomes "Recording Volum".
    c.ShortName = Name.substr(0, 15);
    c.Name = Name;
    c.Initial = std::move(Initial);
    return c;
}

TSimControl Mute(const std::string& Name, std::vector<DWORD> Initial, DWORD Flags)
{
    TSimControl c;
    c.Type = MIXERCONTROL_CONTROLTYPE_MUTE;
    c.Flags = Flags;
    c.ShortName = Name.substr(0, 15);
    c.Name = Name;
    c.Minimum = 0;
    c.Maximum = 1;
    c.Steps = 1;
    c.Initial = std::move(Initial);
    return c;
}

// ItemSource and ItemNames run in parallel, and Initial holds one value per item: entry i of each
// belongs to item i.
TSimControl Selector(DWORD Type, const std::string& Name, std::vector<int> ItemSource,
                     std::vector<std::string> ItemNames, std::vector<DWORD> Initial)
{
    TSimControl c;
    c.Type = Type;
    // Uniform and multiple together mean one value per item for the whole line, not one per item
    // and channel.
    c.Flags = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
    c.ShortName = Name.substr(0, 15);
    c.Name = Name;
    c.Minimum = 0;
    c.Maximum = 1;
    c.Steps = 1;
    c.ItemSource = std::move(ItemSource);
    c.ItemNames = std::move(ItemNames);
    c.Initial = std::move(Initial);
    return c;
}

TSimLine Line(DWORD ComponentType, const std::string& ShortName, const std::string& Name,
              DWORD Channels, std::vector<TSimControl> Controls)
{
    TSimLine l;
    l.ComponentType = ComponentType;
    l.ShortName = ShortName;
    l.Name = Name;
    l.Channels = Channels;
    l.Controls = std::move(Controls);
    return l;
}

TSimMixerLayout PlaybackLayout()
{
    TSimMixerLayout m;
    m.Name = "Playback mixer";
    TSimDestination d;
    d.Line = Line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, "Speakers", "Master Volume", 2,
                  {Volume("Master Volume", {40000, 30000}), Mute("Master Mute", {1})});
    d.TargetType = MIXERLINE_TARGETTYPE_WAVEOUT;
    d.Sources = {
        Line(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave", "Wave Out", 2,
             {Volume("Wave Volume", {20000, 10000}), Mute("Wave Mute", {1})}),
        Line(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio", "CD Audio", 2,
             {Volume("CD Volume", {5000, 6000}), Mute("CD Mute", {0})}),
        Line(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", "Line In", 2,
             {Volume("Line Volume", {7000, 8000}), Mute("Line Mute", {0})}),
    };
    // Index 0 is the Wave line, so this has to follow the filling of Sources and change if their
    // order does.
    d.Sources[0].Signal = vornik::platform::sim::TLineSignal::Wave;
    m.Destinations = {d};
    return m;
}

TSimMixerLayout RecordingLayout()
{
    TSimMixerLayout m;
    m.Name = "Recording mixer";
    TSimDestination d;
    // The items are deliberately in another order than the sources: item 1 "Line" selects source 2
    // and item 2 "Aux" selects source 1. Code that took an item index for a source index would
    // pick the wrong line. Mic starts selected.
    d.Line = Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "Recording", "Recording Control", 2,
                  {Selector(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", {0, 2, 1, -1},
                            {"Mic", "Line", "Aux", "Mix"}, {1, 0, 0, 0}),
                   Volume("Recording Volume", {30000, 31000})});
    d.TargetType = MIXERLINE_TARGETTYPE_WAVEIN;
    d.Sources = {
        Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Mic", "Microphone", 1,
             {Volume("Mic Volume", {12000}), Mute("Mic Mute", {0})}),
        Line(MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, "Aux", "Auxiliary", 2,
             {Volume("Aux Volume", {9000, 9500}), Mute("Aux Mute", {0})}),
        Line(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line", "Line In", 2,
             {Volume("Line Volume", {11000, 11500}), Mute("Line Mute", {0})}),
    };
    d.Sources[2].Signal = vornik::platform::sim::TLineSignal::Fixture;
    m.Destinations = {d};
    return m;
}

TSimOptions Machine(std::vector<TSimMixerLayout> Mixers, int OutputMixer, int InputMixer)
{
    TSimOptions o = TSimOptions::Exact();
    o.Mixers = std::move(Mixers);
    o.OutputMixer = OutputMixer;
    o.InputMixer = InputMixer;
    return o;
}

// Layout supplies only the number of lines and controls; the values come from the card. It must
// therefore have the same shape as the layout that mixer was built from.
TMixerState MixerState(const TSimCard& Card, int Mixer, const TSimMixerLayout& Layout)
{
    TMixerState state;
    // s is -1 for the destination's own line, the same convention ControlID uses.
    auto addLine = [&](int d, int s, const TSimLine& l) {
        for (std::size_t i = 0; i < l.Controls.size(); ++i) {
            const DWORD id = Card.ControlID(Mixer, d, s, static_cast<int>(i));
            state[id] = Card.ControlValue(Mixer, id);
        }
    };
    for (std::size_t d = 0; d < Layout.Destinations.size(); ++d) {
        const TSimDestination& dst = Layout.Destinations[d];
        addLine(static_cast<int>(d), -1, dst.Line);
        for (std::size_t s = 0; s < dst.Sources.size(); ++s)
            addLine(static_cast<int>(d), static_cast<int>(s), dst.Sources[s]);
    }
    return state;
}

MIXERLINEA LineRecord(UINT Mixer, DWORD Destination, int Source)
{
    MIXERLINEA line{};
    line.cbStruct = sizeof line;
    line.dwDestination = Destination;
    line.dwSource = Source < 0 ? 0 : static_cast<DWORD>(Source);
    const DWORD query = Source < 0 ? MIXER_GETLINEINFOF_DESTINATION : MIXER_GETLINEINFOF_SOURCE;
    // The mixer number stands in the handle argument, which MIXER_OBJECTF_MIXER allows. It is
    // widened to pointer size before the cast to a handle. A failed query marks the test as failed
    // but does not stop it, and the record is still returned.
    EXPECT_EQ(mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(Mixer)), &line,
                               MIXER_OBJECTF_MIXER | query),
              MMSYSERR_NOERROR);
    return line;
}

// Takes two queries: the line record gives the line ID and the control count, which sizes the
// array the second query fills with all controls at once.
MIXERCONTROLA ControlRecord(UINT Mixer, DWORD Destination, int Source, int Index)
{
    const MIXERLINEA line = LineRecord(Mixer, Destination, Source);
    std::vector<MIXERCONTROLA> controls(line.cControls);
    MIXERLINECONTROLSA query{};
    query.cbStruct = sizeof query;
    query.dwLineID = line.dwLineID;
    query.cControls = line.cControls;
    query.cbmxctrl = sizeof(MIXERCONTROLA);
    query.pamxctrl = controls.data();
    EXPECT_EQ(mixerGetLineControls(reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(Mixer)),
                                   &query, MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL),
              MMSYSERR_NOERROR);
    // An Index outside the list throws; a negative one turns into a huge unsigned number and
    // throws as well.
    return controls.at(static_cast<std::size_t>(Index));
}

std::vector<std::string> TLogRecorder::Errors() const
{
    std::vector<std::string> out;
    for (const auto& [text, normal] : Lines)
        if (!normal)
            out.push_back(text);
    return out;
}

std::vector<std::string> TLogRecorder::Normal() const
{
    std::vector<std::string> out;
    for (const auto& [text, normal] : Lines)
        if (normal)
            out.push_back(text);
    return out;
}

TChangeWatcher::TChangeWatcher(UINT Mixer)
{
    // The handler is in place before the mixer opens, so no change message can arrive without one.
    // For this message lParam carries the control ID.
    FTarget.SetHandler([this](UINT Msg, WPARAM, LPARAM lParam) {
        if (Msg == MM_MIXM_CONTROL_CHANGE)
            FSeen.push_back(static_cast<DWORD>(lParam));
    });
    EXPECT_EQ(mixerOpen(&FHandle, Mixer, FTarget.CallbackArg(), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
}

TChangeWatcher::~TChangeWatcher()
{
    // Closing first ends the supply of messages; then the handler goes, because it captures this
    // object.
    mixerClose(FHandle);
    FTarget.SetHandler(nullptr);
}

// The result refers to the live list, so a later call or Forget changes it. Forget clears the list
// without handling pending messages: call Seen before Forget to drop those too.
const std::vector<DWORD>& TChangeWatcher::Seen()
{
    ProcessPendingMessages();
    return FSeen;
}

std::string TempPath(const std::string& Name)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    // Names of parameterised tests contain slashes, which would otherwise act as directory
    // separators: "Mixer/RestoreTest" becomes "Mixer_RestoreTest".
    for (char& ch : test)
        if (ch == '/')
            ch = '_';
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vornik_mixer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / (test + "_" + Name)).string();
}

} // namespace mixertest

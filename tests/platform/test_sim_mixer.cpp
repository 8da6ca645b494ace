// The mixer services on the simulated card: records, handles, details,
// change messages (also for changes by another program), configurable
// layouts, failing queries, and the volumes really shaping the signal.
#include "PlatformTestSupport.h"
#include "uSimTestRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

using namespace platform_test;
using namespace vornik::platform;
using namespace vornik::platform::sim;

namespace {

// The mixer services take a device number or an open handle in the same parameter. This packs a
// plain number into that handle type, going through uintptr_t so that the integer is widened to
// pointer size before the cast.
HMIXEROBJ Id(UINT i)
{
    return reinterpret_cast<HMIXEROBJ>(static_cast<std::uintptr_t>(i));
}

// With r given, the caller gets the result code and judges it, which is how the tests ask for
// lines that must fail. Without r, anything but success is itself a test failure.
MIXERLINEA Destination(HMIXEROBJ m, DWORD d, DWORD flags = 0, MMRESULT* r = nullptr)
{
    MIXERLINEA l{};
    l.cbStruct = 168; // the size callers of the classic layout give
    l.dwDestination = d;
    const MMRESULT res = mixerGetLineInfoA(m, &l, MIXER_GETLINEINFOF_DESTINATION | flags);
    if (r)
        *r = res;
    else
        EXPECT_EQ(res, MMSYSERR_NOERROR);
    return l;
}

// Unlike Destination, this gives the compiled size of the record. On a 64-bit build that is larger
// than 168, as dwUser is pointer-sized there, so between them the two helpers use both sizes.
MIXERLINEA Source(HMIXEROBJ m, DWORD d, DWORD s)
{
    MIXERLINEA l{};
    l.cbStruct = sizeof l;
    l.dwDestination = d;
    l.dwSource = s;
    EXPECT_EQ(mixerGetLineInfoA(m, &l, MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
    return l;
}

// Fetches the controls of a line in one call. The count must be the line's own, since a query for
// all controls with another count is refused (Queries_ByTypeIdAndBadArguments asks for 1 of 2), so
// pass a line record as Destination or Source filled it.
std::vector<MIXERCONTROLA> Controls(HMIXEROBJ m, const MIXERLINEA& line, DWORD flags = 0)
{
    std::vector<MIXERCONTROLA> c(line.cControls);
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = 24;
    lc.dwLineID = line.dwLineID;
    lc.cControls = line.cControls;
    // Size of one MIXERCONTROLA, the step between records in c. The record holds no pointers, so
    // this is the same on 32-bit and 64-bit builds.
    lc.cbmxctrl = 148;
    lc.pamxctrl = c.data();
    EXPECT_EQ(mixerGetLineControlsA(m, &lc, MIXER_GETLINECONTROLSF_ALL | flags), MMSYSERR_NOERROR);
    return c;
}

// Reads a control's values into v and returns the result code unjudged. v is resized and zeroed
// before the call, so its old content is lost even when the query fails.
MMRESULT GetValues(HMIXEROBJ m, DWORD id, DWORD channels, DWORD items, std::vector<DWORD>& v,
                   DWORD flags = 0)
{
    // Zero items means one value per channel: 2 channels and 0 items need 2 values, while a
    // selector with 1 channel and 3 items needs 3.
    v.assign(size_t(channels) * std::max<DWORD>(1, items), 0);
    MIXERCONTROLDETAILS d{};
    d.cbStruct = 24;
    d.dwControlID = id;
    d.cChannels = channels;
    d.cMultipleItems = items;
    d.cbDetails = 4;
    d.paDetails = v.data();
    return mixerGetControlDetailsA(m, &d, MIXER_GETCONTROLDETAILSF_VALUE | flags);
}

// v must hold channels times max(1, items) values, as the service reads that many through the bare
// pointer. It is taken by value because paDetails is not const, and so that callers can pass a
// braced list.
MMRESULT SetValues(HMIXEROBJ m, DWORD id, DWORD channels, DWORD items, std::vector<DWORD> v,
                   DWORD flags = 0)
{
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof d;
    d.dwControlID = id;
    d.cChannels = channels;
    d.cMultipleItems = items;
    d.cbDetails = 4;
    d.paDetails = v.data();
    return mixerSetControlDetails(m, &d, MIXER_SETCONTROLDETAILSF_VALUE | flags);
}

// Gets one text record per item of a list control. The tests use dwParam1 of a record as the ID of
// the source line which that item selects.
std::vector<MIXERCONTROLDETAILS_LISTTEXTA> ListTexts(HMIXEROBJ m, const MIXERCONTROLA& c)
{
    std::vector<MIXERCONTROLDETAILS_LISTTEXTA> t(c.cMultipleItems);
    MIXERCONTROLDETAILS d{};
    d.cbStruct = 24;
    d.dwControlID = c.dwControlID;
    d.cChannels = 1;
    d.cMultipleItems = c.cMultipleItems;
    // Size of one MIXERCONTROLDETAILS_LISTTEXTA: two DWORD parameters and a name of 64 characters,
    // 4 + 4 + 64.
    d.cbDetails = 72;
    d.paDetails = t.data();
    EXPECT_EQ(mixerGetControlDetailsA(m, &d, MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_NOERROR);
    return t;
}

// googletest builds a new fixture object for each test, and with it a new Rig, so control values
// set on the card in one test do not reach the next.
class Mixer : public ::testing::Test
{
protected:
    // The options must be complete before the rig is constructed, so a lambda called on the spot
    // builds them inside the member's initializer.
    TSimTestRig Rig{[] {
        TSimOptions o = TSimOptions::Exact();
        o.Mixers = {DefaultMixerLayout()};
        return o;
    }()};
};

TEST_F(Mixer, Records_DefaultLayout)
{
    MIXERCAPSA caps{};
    ASSERT_EQ(mixerGetDevCapsA(0, &caps, 48), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Simulated sound card");
    EXPECT_EQ(caps.cDestinations, 2u);
    // The fixture sets up a single mixer, so device number 1 is the first one that does not exist.
    EXPECT_EQ(mixerGetDevCapsA(1, &caps, 48), MMSYSERR_BADDEVICEID);

    const MIXERLINEA spk = Destination(Id(0), 0);
    EXPECT_EQ(spk.cbStruct, 168u);
    EXPECT_EQ(spk.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    EXPECT_EQ(spk.cChannels, 2u);
    EXPECT_EQ(spk.cConnections, 3u);
    EXPECT_EQ(spk.cControls, 2u);
    EXPECT_STREQ(spk.szName, "Speakers");
    EXPECT_EQ(spk.fdwLine & MIXERLINE_LINEF_SOURCE, 0u);
    EXPECT_EQ(spk.Target.dwType, MIXERLINE_TARGETTYPE_WAVEOUT);
    EXPECT_STREQ(spk.Target.szPname, "Simulated sound card (output)");
    const MIXERLINEA wave = Source(Id(0), 0, 0);
    EXPECT_EQ(wave.dwComponentType, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT);
    EXPECT_TRUE(wave.fdwLine & MIXERLINE_LINEF_SOURCE);
    EXPECT_NE(wave.dwLineID, spk.dwLineID);
    EXPECT_EQ(Source(Id(0), 0, 2).dwComponentType, MIXERLINE_COMPONENTTYPE_SRC_LINE);

    const auto c = Controls(Id(0), spk);
    EXPECT_EQ(c[0].dwControlType, MIXERCONTROL_CONTROLTYPE_VOLUME);
    EXPECT_EQ(c[0].Bounds.s2.dwMaximum, 65535u);
    EXPECT_EQ(c[0].fdwControl, 0u);
    EXPECT_EQ(c[1].dwControlType, MIXERCONTROL_CONTROLTYPE_MUTE);
    EXPECT_EQ(c[1].fdwControl, MIXERCONTROL_CONTROLF_UNIFORM);

    const MIXERLINEA rec = Destination(Id(0), 1);
    EXPECT_EQ(rec.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    EXPECT_EQ(rec.Target.dwType, MIXERLINE_TARGETTYPE_WAVEIN);
    const auto rc = Controls(Id(0), rec);
    ASSERT_EQ(rc[0].dwControlType, MIXERCONTROL_CONTROLTYPE_MUX);
    EXPECT_EQ(rc[0].cMultipleItems, 3u);
    EXPECT_TRUE(rc[0].fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE);
    const auto t = ListTexts(Id(0), rc[0]);
    // Each item of the recording selector must name the source line at the same position. This
    // holds for the default layout; a layout may order its items differently, as the MixerLayouts
    // tests show.
    for (DWORD s = 0; s < 3; ++s)
        EXPECT_EQ(t[s].dwParam1, Source(Id(0), 1, s).dwLineID) << s;
    EXPECT_STREQ(t[1].szName, "Line In");
}

// One request record is reused throughout, with a few fields changed before each call. The steps
// depend on what earlier ones left in it, so they cannot be reordered freely.
TEST_F(Mixer, Queries_ByTypeIdAndBadArguments)
{
    const MIXERLINEA rec = Destination(Id(0), 1);
    MIXERCONTROLA c{};
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = rec.dwLineID;
    lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    lc.cControls = 1;
    lc.cbmxctrl = sizeof c;
    lc.pamxctrl = &c;
    ASSERT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MMSYSERR_NOERROR);
    EXPECT_STREQ(c.szName, "Recording Volume");
    lc.dwControlType = MIXERCONTROL_CONTROLTYPE_MUTE;
    EXPECT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MIXERR_INVALCONTROL);
    // The ID is that of the volume control found by type above, so c must still hold it after the
    // failed search for a mute. dwControlID shares its storage with dwControlType, so this also
    // replaces the type. The line ID goes in as 0 and must come back as the line owning the
    // control.
    lc.dwControlID = c.dwControlID;
    lc.dwLineID = 0;
    ASSERT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ONEBYID), MMSYSERR_NOERROR);
    EXPECT_EQ(lc.dwLineID, rec.dwLineID);
    lc.dwLineID = 0x12345;
    // The count is right for the recording line, which leaves the unknown line ID as the reason
    // for the refusal.
    lc.cControls = 2;
    EXPECT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ALL), MIXERR_INVALLINE);
    lc.dwLineID = rec.dwLineID;
    lc.cControls = 1; // the line has 2
    EXPECT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_INVALPARAM);
    lc.cbmxctrl = 100;
    EXPECT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_INVALPARAM);

    MMRESULT r = 0;
    Destination(Id(0), 2, 0, &r);
    EXPECT_EQ(r, MIXERR_INVALLINE);
    Destination(Id(1), 0, 0, &r);
    EXPECT_EQ(r, MMSYSERR_BADDEVICEID);
    MIXERLINEA l{};
    l.cbStruct = 100;
    EXPECT_EQ(mixerGetLineInfoA(Id(0), &l, MIXER_GETLINEINFOF_DESTINATION), MMSYSERR_INVALPARAM);
    l.cbStruct = sizeof l;
    // A search by component type needs no destination or source number: the service finds the line
    // from its type and fills in the rest.
    l.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY;
    ASSERT_EQ(mixerGetLineInfoA(Id(0), &l, MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
    EXPECT_STREQ(l.szName, "Aux");
    EXPECT_EQ(mixerGetLineInfoA(Id(0), nullptr, 0), MMSYSERR_INVALPARAM);
}

TEST_F(Mixer, Details_GetSetAndRangeChecks)
{
    const auto spk = Controls(Id(0), Destination(Id(0), 0));
    const DWORD vol = spk[0].dwControlID, mute = spk[1].dwControlID;
    std::vector<DWORD> v;
    ASSERT_EQ(GetValues(Id(0), vol, 2, 0, v), MMSYSERR_NOERROR);
    // The default layout starts this volume at 0xC000, that is 49152 of 65535, on both channels.
    EXPECT_EQ(v, (std::vector<DWORD>{0xC000, 0xC000}));
    ASSERT_EQ(SetValues(Id(0), vol, 2, 0, {100, 200}), MMSYSERR_NOERROR);
    ASSERT_EQ(GetValues(Id(0), vol, 2, 0, v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, (std::vector<DWORD>{100, 200}));
    ASSERT_EQ(SetValues(Id(0), vol, 1, 0, {300}), MMSYSERR_NOERROR); // one value: every channel
    EXPECT_EQ(Rig.Card().ControlValue(0, vol), (std::vector<DWORD>{300, 300}));
    // One value out of range is enough to refuse the write: 70000 is above the maximum of 65535,
    // though the 0 for the other channel is valid.
    EXPECT_EQ(SetValues(Id(0), vol, 2, 0, {70000, 0}), MIXERR_INVALVALUE);
    EXPECT_EQ(SetValues(Id(0), mute, 2, 0, {1, 1}), MMSYSERR_INVALPARAM); // uniform
    EXPECT_EQ(SetValues(Id(0), vol, 3, 0, {1, 1, 1}), MMSYSERR_INVALPARAM);
    // A volume has no list of items, so asking for 2 items per channel is refused even though the
    // buffer has the 4 values this would take.
    EXPECT_EQ(SetValues(Id(0), vol, 2, 2, {1, 1, 1, 1}), MMSYSERR_INVALPARAM);
    EXPECT_EQ(SetValues(Id(0), 999, 1, 0, {1}), MIXERR_INVALCONTROL);
    ASSERT_EQ(SetValues(Id(0), mute, 1, 0, {5}), MMSYSERR_NOERROR);
    EXPECT_EQ(Rig.Card().ControlValue(0, mute), (std::vector<DWORD>{1})); // a switch is 0 or 1

    const auto rc = Controls(Id(0), Destination(Id(0), 1));
    const DWORD mux = rc[0].dwControlID;
    EXPECT_EQ(SetValues(Id(0), mux, 1, 3, {0, 1, 1}), MIXERR_INVALVALUE); // one item only
    // A selector needs exactly one item set, so none is as invalid as the two in the line before.
    EXPECT_EQ(SetValues(Id(0), mux, 1, 3, {0, 0, 0}), MIXERR_INVALVALUE);
    ASSERT_EQ(SetValues(Id(0), mux, 1, 3, {0, 0, 1}), MMSYSERR_NOERROR);
    ASSERT_EQ(GetValues(Id(0), mux, 1, 3, v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, (std::vector<DWORD>{0, 0, 1}));
    // Unlike a volume, a selector must be read with its item count; 0 items is refused.
    EXPECT_EQ(GetValues(Id(0), mux, 1, 0, v), MMSYSERR_INVALPARAM);
    MIXERCONTROLDETAILS_LISTTEXTA t[2];
    MIXERCONTROLDETAILS d{};
    d.cbStruct = 24;
    d.dwControlID = vol;
    d.cChannels = 1;
    d.cbDetails = 72;
    d.paDetails = t;
    EXPECT_EQ(mixerGetControlDetailsA(Id(0), &d, MIXER_GETCONTROLDETAILSF_LISTTEXT),
              MMSYSERR_INVALPARAM);
    d.paDetails = nullptr;
    EXPECT_EQ(mixerGetControlDetailsA(Id(0), &d, 0), MMSYSERR_INVALPARAM);
}

TEST_F(Mixer, Handles_OpenByIdOrWaveDevice_CloseInvalidates)
{
    // 9 is no mixer here, so finding 0 after the first call shows that the call wrote the number.
    UINT id = 9;
    // With the wave flags the number names a wave device, and the answer is the mixer belonging to
    // it.
    ASSERT_EQ(mixerGetID(Id(0), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_NOERROR);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(mixerGetID(Id(0), &id, MIXER_OBJECTF_WAVEOUT), MMSYSERR_NOERROR);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(mixerGetID(Id(1), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(mixerGetID(Id(0), nullptr, MIXER_OBJECTF_WAVEIN), MMSYSERR_INVALPARAM);

    HMIXER a = nullptr, b = nullptr;
    ASSERT_EQ(mixerOpen(&a, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(mixerOpen(&b, 0, 0, 0, MIXER_OBJECTF_WAVEIN), MMSYSERR_NOERROR);
    // Opening the same mixer twice, once by its own number and once through a wave input, gives
    // two separate handles.
    EXPECT_NE(a, b);
    // ha keeps the handle's value beyond mixerClose, so that the test can show further down that a
    // closed handle is refused.
    auto ha = reinterpret_cast<HMIXEROBJ>(a);
    ASSERT_EQ(mixerGetID(ha, &id, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(id, 0u);
    // A handle works with or without its flag.
    EXPECT_EQ(Destination(ha, 0, MIXER_OBJECTF_HMIXER).dwComponentType,
              MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    EXPECT_EQ(Destination(ha, 1).dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    MIXERCAPSA caps{};
    EXPECT_EQ(mixerGetDevCapsA(reinterpret_cast<UINT_PTR>(a), &caps, sizeof caps),
              MMSYSERR_NOERROR);
    EXPECT_EQ(mixerClose(a), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerClose(a), MMSYSERR_INVALHANDLE);
    MMRESULT r = 0;
    Destination(ha, 0, MIXER_OBJECTF_HMIXER, &r);
    EXPECT_EQ(r, MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerOpen(&a, 1, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(mixerOpen(&a, 0, 0, 0, 0x00030000), MMSYSERR_INVALFLAG);
    EXPECT_EQ(mixerOpen(nullptr, 0, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(mixerClose(b), MMSYSERR_NOERROR);
}

// Every open handle hears of every change, whoever made it; a write of the
// value already there is no change.
TEST_F(Mixer, ChangeMessages_ToEveryHandle_ForChangesByAnyProgram)
{
    TRecorder ra, rb;
    HMIXER a = nullptr, b = nullptr;
    ASSERT_EQ(mixerOpen(&a, 0, ra.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    ASSERT_EQ(mixerOpen(&b, 0, rb.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    // As used here, the arguments of ControlID are mixer, destination, source and position on the
    // line, with source -1 for the destination's own line. So (0, 0, -1, 0) is the first control
    // of the speakers line, its volume.
    const DWORD vol = Rig.Card().ControlID(0, 0, -1, 0);
    const DWORD mute = Rig.Card().ControlID(0, 0, 0, 1); // the wave line's mute
    ASSERT_NE(vol, 0u);
    auto ha = reinterpret_cast<HMIXEROBJ>(a);

    ASSERT_EQ(SetValues(ha, vol, 2, 0, {1, 2}), MMSYSERR_NOERROR);
    ASSERT_EQ(SetValues(ha, vol, 2, 0, {1, 2}), MMSYSERR_NOERROR); // no change
    TSimTestRig::Process();
    // Two writes gave one message, as the second changed nothing. The handle that made the change
    // hears of it too, and each message carries the receiving handle and the control's ID.
    EXPECT_EQ(ra.Messages, (std::vector<TMsg>{{MM_MIXM_CONTROL_CHANGE, W(a), LPARAM(vol)}}));
    EXPECT_EQ(rb.Messages, (std::vector<TMsg>{{MM_MIXM_CONTROL_CHANGE, W(b), LPARAM(vol)}}));

    // Setting the value on the card itself, not through a mixer handle, plays the part of another
    // program.
    ASSERT_TRUE(Rig.Card().SetControlValue(0, mute, {1}));
    TSimTestRig::Process();
    ASSERT_EQ(ra.Messages.size(), 2u);
    EXPECT_EQ(ra.Messages[1], (TMsg{MM_MIXM_CONTROL_CHANGE, W(a), LPARAM(mute)}));
    EXPECT_EQ(rb.Messages[1], (TMsg{MM_MIXM_CONTROL_CHANGE, W(b), LPARAM(mute)}));

    ASSERT_EQ(mixerClose(a), MMSYSERR_NOERROR);
    ASSERT_TRUE(Rig.Card().SetControlValue(0, mute, {0}));
    TSimTestRig::Process();
    EXPECT_EQ(ra.Messages.size(), 2u);
    EXPECT_EQ(rb.Messages.size(), 3u);
    // This counts changes, not messages delivered: the three changes (volume, mute on, mute off)
    // gave 2 messages to a and 3 to b.
    EXPECT_EQ(Rig.Card().ChangeNotifications(0), 3u);
    EXPECT_FALSE(Rig.Card().SetControlValue(0, mute, {0, 0})); // wrong size
    EXPECT_FALSE(Rig.Card().SetControlValue(0, 999, {0}));
    mixerClose(b);
}

// Another program holds a control: what this program writes reads back as
// that program's value, after two change messages.
TEST_F(Mixer, HeldByAnotherProgram_WritesArePutBack)
{
    TRecorder r;
    HMIXER h = nullptr;
    ASSERT_EQ(mixerOpen(&h, 0, r.Arg(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    const DWORD vol = Rig.Card().ControlID(0, 1, -1, 1); // recording volume
    ASSERT_TRUE(Rig.Card().HoldControl(0, vol, {1000, 1000}));
    TSimTestRig::Process();
    // Taking hold of the control may itself be announced. Those messages are delivered and dropped
    // first, so that the count below covers only the write that follows.
    r.Messages.clear();
    auto hm = reinterpret_cast<HMIXEROBJ>(h);
    // The write reports success although its value does not last; a program learns of that only by
    // reading back or from the messages.
    ASSERT_EQ(SetValues(hm, vol, 2, 0, {65535, 65535}), MMSYSERR_NOERROR);
    std::vector<DWORD> v;
    ASSERT_EQ(GetValues(hm, vol, 2, 0, v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, (std::vector<DWORD>{1000, 1000}));
    TSimTestRig::Process();
    EXPECT_EQ(r.Messages.size(), 2u);
    // An empty value ends the hold, after which a write stays as written.
    ASSERT_TRUE(Rig.Card().HoldControl(0, vol, {}));
    ASSERT_EQ(SetValues(hm, vol, 2, 0, {65535, 65535}), MMSYSERR_NOERROR);
    ASSERT_EQ(GetValues(hm, vol, 2, 0, v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, (std::vector<DWORD>{65535, 65535}));
    mixerClose(h);
}

// ---- layouts ----------------------------------------------------------------------

TSimControl Ctl(DWORD Type, const std::string& Name, DWORD Flags = 0)
{
    TSimControl c;
    c.Type = Type;
    c.Name = c.ShortName = Name;
    c.Flags = Flags;
    return c;
}

// Signal says what the line carries. It is None unless given, so a layout has to mark the line
// that brings in the fixture's signal.
TSimLine Line(DWORD Type, const std::string& Name, std::vector<TSimControl> Controls,
              TLineSignal Signal = TLineSignal::None)
{
    TSimLine l;
    l.ComponentType = Type;
    l.Name = l.ShortName = Name;
    l.Controls = std::move(Controls);
    l.Signal = Signal;
    return l;
}

TEST(MixerLayouts, MuxItemsInAnotherOrder_DestinationWithoutControls_NoDestinations)
{
    TSimMixerLayout rec;
    rec.Name = "Recorder";
    TSimDestination d;
    d.Line = Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "Capture", {});
    TSimControl mux = Ctl(MIXERCONTROL_CONTROLTYPE_MUX, "Source", MIXERCONTROL_CONTROLF_UNIFORM);
    mux.ItemNames = {"Mic", "Line", "Aux", "Mix"};
    // Maps each item to a source by position: item 1 \"Line\" to source 2, item 2 \"Aux\" to
    // source 1, and item 3 \"Mix\" to no line at all.
    mux.ItemSource = {0, 2, 1, -1}; // sources come as Mic, Aux, Line
    d.Line.Controls = {mux};
    d.TargetType = MIXERLINE_TARGETTYPE_WAVEIN;
    d.Sources = {Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Mic", {}),
                 Line(MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, "Aux", {}),
                 Line(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line", {}, TLineSignal::Fixture)};
    TSimDestination bare;
    bare.Line = Line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, "Speakers", {});
    // Copied before rec gets its destinations; the name and the destinations are then set for this
    // mixer alone.
    TSimMixerLayout second = rec;
    second.Name = "Playback";
    second.Destinations = {bare};
    rec.Destinations = {d};
    TSimMixerLayout none;
    none.Name = "Empty";

    TSimOptions o = TSimOptions::Exact();
    // The order here gives the device numbers: 0 records, 1 plays and 2 is empty. OutputMixer and
    // InputMixer refer to these positions, which is why wave output 0 leads to mixer 1 below.
    o.Mixers = {rec, second, none};
    o.OutputMixer = 1;
    o.InputMixer = 0;
    TSimTestRig rig(o);
    ASSERT_EQ(mixerGetNumDevs(), 3u);
    UINT id = 9;
    ASSERT_EQ(mixerGetID(Id(0), &id, MIXER_OBJECTF_WAVEOUT), MMSYSERR_NOERROR);
    EXPECT_EQ(id, 1u);

    const auto c = Controls(Id(0), Destination(Id(0), 0));
    const auto t = ListTexts(Id(0), c[0]);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1].dwParam1, Source(Id(0), 0, 2).dwLineID); // "Line" selects source 2
    EXPECT_EQ(t[2].dwParam1, Source(Id(0), 0, 1).dwLineID);
    for (DWORD s = 0; s < 3; ++s)
        EXPECT_NE(t[3].dwParam1, Source(Id(0), 0, s).dwLineID); // "Mix" has no line
    EXPECT_STREQ(t[3].szName, "Mix");
    // The selection decides what is recorded.
    double play[2], recg[2];
    rig.Card().PathGains(play, recg);
    EXPECT_EQ(recg[0], 0); // Mic selected by default
    ASSERT_EQ(SetValues(Id(0), c[0].dwControlID, 1, 4, {0, 1, 0, 0}), MMSYSERR_NOERROR);
    rig.Card().PathGains(play, recg);
    // Item 1 selects source 2, the one line with the fixture's signal. Were the item number taken
    // as the source number, Aux would be selected and the gain would stay 0.
    EXPECT_EQ(recg[0], 1);
    EXPECT_EQ(play[0], 1); // no controls on the speakers at all

    EXPECT_EQ(Destination(Id(1), 0).cControls, 0u);
    MIXERCAPSA caps{};
    ASSERT_EQ(mixerGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.cDestinations, 0u);
    MMRESULT r = 0;
    // Without destinations even number 0 is out of range, while the mixer itself still answers for
    // its capabilities.
    Destination(Id(2), 0, 0, &r);
    EXPECT_EQ(r, MIXERR_INVALLINE);
}

TEST(MixerLayouts, UniformMasterVolume_TakesOneChannelOnly)
{
    TSimMixerLayout m = DefaultMixerLayout();
    // A reference into m, so the changes must be made before m is copied into the options.
    auto& vol = m.Destinations[0].Line.Controls[0];
    vol.Flags = MIXERCONTROL_CONTROLF_UNIFORM;
    // A uniform control has one value for the whole line, so one initial value fits. A volume that
    // is not uniform needs one per channel, as InconsistentLayouts_AreRefused checks.
    vol.Initial = {0x8000};
    TSimOptions o = TSimOptions::Exact();
    o.Mixers = {m};
    TSimTestRig rig(o);
    const auto c = Controls(Id(0), Destination(Id(0), 0));
    EXPECT_EQ(c[0].fdwControl, MIXERCONTROL_CONTROLF_UNIFORM);
    std::vector<DWORD> v;
    EXPECT_EQ(GetValues(Id(0), c[0].dwControlID, 2, 0, v), MMSYSERR_INVALPARAM);
    ASSERT_EQ(GetValues(Id(0), c[0].dwControlID, 1, 0, v), MMSYSERR_NOERROR);
    EXPECT_EQ(v, (std::vector<DWORD>{0x8000}));
}

// The card checks its layouts on construction, so make changes the first mixer and builds a card
// just to see whether that throws. The last case changes nothing and must pass, which ties the
// other refusals to their changes.
TEST(MixerLayouts, InconsistentLayouts_AreRefused)
{
    auto make = [](auto change) {
        TSimOptions o = TSimOptions::Exact();
        change(o.Mixers[0]);
        TSimCard card(o);
    };
    EXPECT_THROW(make([](TSimMixerLayout& m) {
                     // The recording destination has 3 sources, numbered 0 to 2, so 5 points at
                     // none.
                     m.Destinations[1].Line.Controls[0].ItemSource = {0, 1, 5};
                 }),
                 std::invalid_argument);
    EXPECT_THROW(make([](TSimMixerLayout& m) { m.Destinations[0].Line.Controls[0].Initial = {1}; }),
                 std::invalid_argument);
    // szPname in the capabilities record holds 32 characters including the terminator, so a name
    // of 40 cannot fit.
    EXPECT_THROW(make([](TSimMixerLayout& m) { m.Name = std::string(40, 'x'); }),
                 std::invalid_argument);
    EXPECT_THROW(make([](TSimMixerLayout& m) {
                     m.Destinations[0].Sources[0].ComponentType =
                         MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
                 }),
                 std::invalid_argument);
    EXPECT_NO_THROW(make([](TSimMixerLayout&) {}));
}

TEST_F(Mixer, FailingQueries_AsInjected)
{
    // The fourth argument narrows the failure to one target, here destination 1, so destination 0
    // still answers. For control details it is matched with the control's ID, and for line
    // controls with the line's ID. Code 0 lifts the failure again.
    Rig.Card().FailMixerCall(0, TMixerOp::GetLineInfo, MMSYSERR_NODRIVER, 1);
    MMRESULT r = 0;
    Destination(Id(0), 0, 0, &r);
    EXPECT_EQ(r, MMSYSERR_NOERROR);
    Destination(Id(0), 1, 0, &r);
    EXPECT_EQ(r, MMSYSERR_NODRIVER);
    Rig.Card().FailMixerCall(0, TMixerOp::GetLineInfo, 0);
    Destination(Id(0), 1, 0, &r);
    EXPECT_EQ(r, MMSYSERR_NOERROR);

    // Here -1 picks no particular target, and the last argument limits the failure to one call.
    Rig.Card().FailMixerCall(0, TMixerOp::GetDevCaps, MMSYSERR_INVALHANDLE, -1, 1);
    MIXERCAPSA caps{};
    EXPECT_EQ(mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR); // once only

    Rig.Card().FailMixerCall(0, TMixerOp::Open, MMSYSERR_ALLOCATED);
    HMIXER h = nullptr;
    EXPECT_EQ(mixerOpen(&h, 0, 0, 0, 0), MMSYSERR_ALLOCATED);
    Rig.Card().FailMixerCall(0, TMixerOp::GetID, MMSYSERR_NODRIVER);
    UINT id = 0;
    EXPECT_EQ(mixerGetID(Id(0), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_NODRIVER);

    const DWORD vol = Rig.Card().ControlID(0, 0, -1, 0);
    Rig.Card().FailMixerCall(0, TMixerOp::SetControlDetails, MIXERR_INVALVALUE, int(vol));
    EXPECT_EQ(SetValues(Id(0), vol, 2, 0, {1, 1}), MIXERR_INVALVALUE);
    Rig.Card().FailMixerCall(0, TMixerOp::GetControlDetails, MMSYSERR_ERROR);
    std::vector<DWORD> v;
    EXPECT_EQ(GetValues(Id(0), vol, 2, 0, v), MMSYSERR_ERROR);
    // This query has to succeed to supply the line ID, which it can because the failure set for
    // GetLineInfo was lifted above.
    const MIXERLINEA spk = Destination(Id(0), 0);
    Rig.Card().FailMixerCall(0, TMixerOp::GetLineControls, MMSYSERR_NOMEM, int(spk.dwLineID));
    std::vector<MIXERCONTROLA> c(2);
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = spk.dwLineID;
    lc.cControls = 2;
    lc.cbmxctrl = sizeof(MIXERCONTROLA);
    lc.pamxctrl = c.data();
    EXPECT_EQ(mixerGetLineControlsA(Id(0), &lc, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_NOMEM);
}

// ---- the volumes shape the signal ---------------------------------------------------

struct TPathCase
{
    const char* What;
    DWORD MasterVolume, WaveMute, RecordingItem, LineVolume;
    double Want; // gain from output sample to recorded sample
};

class SignalPath : public ::testing::TestWithParam<TPathCase>
{
};

TEST_P(SignalPath, RecordedLevelFollowsTheMixer)
{
    const TPathCase p = GetParam();
    TSimTestRig rig;
    TSimCard& card = rig.Card();
    card.SetShorted(true);
    ASSERT_TRUE(
        card.SetControlValue(0, card.ControlID(0, 0, -1, 0), {p.MasterVolume, p.MasterVolume}));
    ASSERT_TRUE(card.SetControlValue(0, card.ControlID(0, 0, 0, 1), {p.WaveMute}));
    // The selector takes one value per item with exactly one set, so RecordingItem 1 becomes {0,
    // 1, 0}.
    std::vector<DWORD> items(3, 0);
    items[p.RecordingItem] = 1;
    ASSERT_TRUE(card.SetControlValue(0, card.ControlID(0, 1, -1, 0), items));
    ASSERT_TRUE(card.SetControlValue(0, card.ControlID(0, 1, 1, 0), {p.LineVolume, p.LineVolume}));

    const WAVEFORMATEX f = Format(2, 16, 8000);
    TBuffer out(f, 100);
    // Every frame has the same level, so the result does not depend on which frame of the output a
    // recorded frame lines up with.
    for (DWORD i = 0; i < 100; ++i)
        for (int ch = 0; ch < 2; ++ch)
            out.Set16(i, ch, 2, 20000);
    // The buffer repeats practically without end. Its 100 frames last only 12.5 ms at 8000 Hz and
    // would otherwise run out before the recording is done.
    out.Hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    out.Hdr.dwLoops = 0xFFFFFFFF;
    HWAVEOUT ho = nullptr;
    HWAVEIN hi = nullptr;
    ASSERT_EQ(waveOutOpen(&ho, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInOpen(&hi, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    TBuffer in(f, 100);
    waveOutPrepareHeader(ho, &out.Hdr, sizeof(WAVEHDR));
    waveOutWrite(ho, &out.Hdr, sizeof(WAVEHDR));
    // Lets the output pass through the card's latency, with 10 frames to spare, so that recording
    // starts on the steady level.
    rig.Advance(card.Latency() + 10);
    waveInPrepareHeader(hi, &in.Hdr, sizeof(WAVEHDR));
    waveInAddBuffer(hi, &in.Hdr, sizeof(WAVEHDR));
    waveInStart(hi);
    rig.Advance(100);
    // For \"master half\" this is 20000 * 32768 / 65535 = 10000.15, rounded to 10000.
    const auto want = std::int16_t(std::nearbyint(20000 * p.Want));
    EXPECT_EQ(in.Sample16(50, 0, 2), want) << p.What;
    EXPECT_EQ(in.Sample16(50, 1, 2), want) << p.What;
    // The looping buffer would never finish by itself, and a wave output cannot be closed while
    // buffers are queued, so the reset has to come first.
    waveOutReset(ho);
    waveOutClose(ho);
    waveInReset(hi);
    waveInClose(hi);
}

// Gains along the path multiply: with the master and the line volume both at 32768 the result is
// about 0.25, or 5000 from 20000. A muted wave line, or a selected source without the fixture's
// signal, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Mixer, SignalPath,
    ::testing::Values(TPathCase{"unity", 65535, 0, 1, 65535, 1.0},
                      TPathCase{"master half", 32768, 0, 1, 65535, 32768 / 65535.0},
                      TPathCase{"wave muted", 65535, 1, 1, 65535, 0.0},
                      TPathCase{"mic selected", 65535, 0, 0, 65535, 0.0},
                      TPathCase{"line quarter", 65535, 0, 1, 16384, 16384 / 65535.0},
                      TPathCase{"both halved", 32768, 0, 1, 32768,
                                (32768 / 65535.0) * (32768 / 65535.0)}));

// The recording volume sits before the converter: a signal that the
// converter's gain lifts over full scale clips there, and a lower recording
// volume takes the clipping away.
TEST(SignalPathClip, ClipsAtTheConverterAfterTheRecordingVolume)
{
    TSimOptions o = TSimOptions::Exact();
    o.Faults.Clip = true;
    // Only channel 0 is amplified, to 48000, which is beyond 16 bits. Channel 1 stays at 24000 and
    // shows the same path without clipping.
    o.Faults.Gain[0] = 2.0;
    TSimTestRig rig(o);
    TSimCard& card = rig.Card();
    card.SetShorted(true);
    const WAVEFORMATEX f = Format(2, 16, 8000);
    TBuffer out(f, 100);
    for (DWORD i = 0; i < 100; ++i)
        for (int ch = 0; ch < 2; ++ch)
            out.Set16(i, ch, 2, 24000);
    out.Hdr.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    out.Hdr.dwLoops = 0xFFFFFFFF;
    HWAVEOUT ho = nullptr;
    HWAVEIN hi = nullptr;
    ASSERT_EQ(waveOutOpen(&ho, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInOpen(&hi, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    waveOutPrepareHeader(ho, &out.Hdr, sizeof(WAVEHDR));
    waveOutWrite(ho, &out.Hdr, sizeof(WAVEHDR));
    rig.Advance(card.Latency() + 10);
    // Records 50 frames and returns one frame from the middle for both channels. The buffer lives
    // only inside the lambda, so the time advanced has to cover its whole length before it goes
    // away.
    auto record = [&] {
        TBuffer in(f, 50);
        waveInPrepareHeader(hi, &in.Hdr, sizeof(WAVEHDR));
        waveInAddBuffer(hi, &in.Hdr, sizeof(WAVEHDR));
        waveInStart(hi);
        rig.Advance(50);
        return std::pair(in.Sample16(25, 0, 2), in.Sample16(25, 1, 2));
    };
    using TPair = std::pair<std::int16_t, std::int16_t>;
    EXPECT_EQ(record(), TPair(32767, 24000));
    ASSERT_TRUE(card.SetControlValue(0, card.ControlID(0, 1, -1, 1), {32768, 32768}));
    const auto [a, b] = record();
    // 48000 * 32768 / 65535 gives 24000. If the clipping came before the volume, 32767 would be
    // halved to 16384 instead, so this value tells the two orders apart.
    EXPECT_EQ(a, std::int16_t(std::nearbyint(48000 * 32768 / 65535.0)));
    EXPECT_EQ(b, std::int16_t(std::nearbyint(24000 * 32768 / 65535.0)));
    waveOutReset(ho);
    waveOutClose(ho);
    waveInReset(hi);
    waveInClose(hi);
}

} // namespace

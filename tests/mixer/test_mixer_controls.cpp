// The held control set on a simulated mixer: registration, the capture test,
// holding and releasing, values, outside changes, error texts.
#include "MixerRig.h"
#include "uMixerControls.h"
#include "uMixerTexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace mixertest;
using vornik::platform::sim::TMixerOp;

namespace {

// The control set with a mixer opened the way TMixer opens one.
class TTestControls : public TMixerControls
{
public:
    using TMixerControls::TMixerControls;
    // Opens the way the tests need it: FMixerId is set first and keeps Id even if mixerOpen fails.
    // With CALLBACK_WINDOW the mixer sends its change messages to the target given by CallbackArg,
    // and through them the control set learns of outside changes.
    MMRESULT Open(UINT Id)
    {
        FMixerId = Id;
        return mixerOpen(&FMixerHandle, Id, Handle()->CallbackArg(), 0, CALLBACK_WINDOW);
    }
    // The prefix goes into log lines between "Error: " and "TMixerControls.", as in "Error:
    // Output: TMixerControls.SetVolume: ...".
    void SetPrefix(const std::string& Text) { FPrefix = Text; }
};

// Destination controls, by index: a stereo volume, a uniform mute, a uniform
// MUX of 5 items and a uniform MIXER of 3 items.
enum { CVolume = 0, CMute = 1, CMux = 2, CMixer = 3 };

// The order of the controls here must match the enum above, because the tests use the enum values
// as control indexes. The starting values differ from the test values of a capture where it
// matters: a volume of {1000, 2000} is neither {0, 0} nor {65535, 0}.
TSimMixerLayout ControlsLayout()
{
    TSimMixerLayout m;
    m.Name = "Control set mixer";
    TSimDestination d;
    d.Line = Line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, "Speakers", "Speakers", 2,
                  {Volume("Volume", {1000, 2000}), Mute("Mute", {0}),
                   Selector(MIXERCONTROL_CONTROLTYPE_MUX, "Mux", {-1, -1, -1, -1, -1},
                            {"A", "B", "C", "D", "E"}, {1, 0, 0, 0, 0}),
                   Selector(MIXERCONTROL_CONTROLTYPE_MIXER, "Mixer", {-1, -1, -1}, {"A", "B", "C"},
                            {1, 0, 0})});
    d.TargetType = MIXERLINE_TARGETTYPE_WAVEOUT;
    m.Destinations = {d};
    return m;
}

// Packs the elements into the byte form in which the control set keeps its values, 4 bytes each:
// {1000, 2000} becomes 8 bytes, E8 03 00 00 D0 07 00 00 on a little-endian machine.
TCtrlDataArray Block(const std::vector<DWORD>& Elements)
{
    TCtrlDataArray b(Elements.size() * 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!Elements.empty())
        std::memcpy(b.data(), Elements.data(), b.size());
    return b;
}

class MixerControlsTest : public ::testing::Test
{
protected:
    // Rig must stay declared before Controls: members are destroyed in reverse order, and the
    // destructor of Controls still writes held values back to the simulated mixer. Log and Changes
    // come before it too, since its callbacks use them.
    TSimTestRig Rig{Machine({ControlsLayout()})};
    TLogRecorder Log;
    int Changes = 0;
    TTestControls Controls{nullptr};

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a mixer that
        // did not open.
        ASSERT_EQ(Controls.Open(0), MMSYSERR_NOERROR);
        Controls.OnLog = Log.Sink();
        // Counts the calls so that a test can tell one reported change from none or several. The
        // sender must be the control set itself.
        Controls.OnChange = [this](QObject* Sender) {
            EXPECT_EQ(Sender, &Controls);
            ++Changes;
        };
    }
    TSimCard& Card() { return Rig.Card(); }
    MIXERCONTROLA Record(int Control) { return ControlRecord(0, 0, -1, Control); }
    // The mixer's own ID of a control, which is neither the enum index nor the index AddControl
    // returns. Values, faults and change messages in the simulator go by this ID.
    DWORD Id(int Control) { return Card().ControlID(0, 0, -1, Control); }
    std::vector<DWORD> ValueOf(int Control) { return Card().ControlValue(0, Id(Control)); }
    // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. After a
    // failure the caller goes on with -1, which the control set refuses as out of range.
    int Register(int Control, int ChannelCount = 2)
    {
        const int index = Controls.AddControl(Record(Control), ChannelCount);
        EXPECT_GE(index, 0) << Controls.ErrorText();
        return index;
    }
    // Registers and captures, then empties the message queue. Without that last step the messages
    // of the capture itself would still be waiting when the test makes its own outside change, and
    // the two would be handled together.
    int Hold(int Control)
    {
        const int index = Register(Control);
        EXPECT_TRUE(Controls.CaptureControl(index)) << Controls.ErrorText();
        TSimTestRig::Process(); // the change message of the write-back
        return index;
    }
};

// ---- registration -------------------------------------------------------------

struct TRegistration
{
    const char* What;
    int Control;
    // The channel count asked for. A uniform control ends up with one channel whatever is asked,
    // so Channels below holds the expected result.
    int ChannelCount;
    int Channels;
    int Items;
    // Whether the control has the multiple-item form; a plain control has Items 1 but must pass 0
    // as cMultipleItems.
    bool Multiple;
    // The two values a capture writes to try the control. They must differ from each other, so
    // that a value forced by another program cannot match both.
    std::vector<DWORD> Check0, Check1;
};

class AddControlTest : public MixerControlsTest, public ::testing::WithParamInterface<TRegistration>
{
};

TEST_P(AddControlTest, RegistersShapeCurrentValueAndTestValues)
{
    const TRegistration& c = GetParam();
    const int index = Controls.AddControl(Record(c.Control), c.ChannelCount);
    ASSERT_EQ(index, 0) << Controls.ErrorText();
    EXPECT_EQ(Controls.ErrorText(), "");
    const TControlEntry& e = Controls.Controls().at(0);
    EXPECT_FALSE(e.Held);
    EXPECT_EQ(e.Channels, c.Channels);
    EXPECT_EQ(e.Items, c.Items);
    EXPECT_EQ(e.ControlType, Record(c.Control).dwControlType);
    EXPECT_EQ(e.Details.cbStruct, sizeof(MIXERCONTROLDETAILS));
    EXPECT_EQ(e.Details.dwControlID, Id(c.Control));
    EXPECT_EQ(e.Details.cChannels, static_cast<DWORD>(c.Channels));
    // A plain control counts as one item in the entry, yet the mixer call wants 0 here; only a
    // selector passes its real item count.
    EXPECT_EQ(e.Details.cMultipleItems, c.Multiple ? static_cast<DWORD>(c.Items) : 0u);
    // cbDetails is the size of one element, not of the whole block.
    EXPECT_EQ(e.Details.cbDetails, 4u);
    // Channels times items times 4 bytes: 2 * 1 * 4 = 8 for the stereo volume, 1 * 5 * 4 = 20 for
    // the MUX.
    const std::size_t size = static_cast<std::size_t>(c.Channels * c.Items * 4);
    EXPECT_EQ(e.Saved, Block(ValueOf(c.Control)));
    EXPECT_EQ(e.Saved.size(), size);
    // Both start equal but part later: Saved stays at the registration value for the release,
    // while Value follows captures and SetValue and is what a held control is put back to.
    EXPECT_EQ(e.Value, e.Saved);
    EXPECT_EQ(e.Readback.size(), size);
    EXPECT_EQ(e.Check[0], Block(c.Check0));
    EXPECT_EQ(e.Check[1], Block(c.Check1));
}

// Each case asks for 2 channels, and only the volume, which is not uniform, gets them. The
// selectors' test values set item 0 and then item 1, so exactly one item is selected in both, as a
// MUX requires.
INSTANTIATE_TEST_SUITE_P(
    Mixer, AddControlTest,
    ::testing::Values(
        TRegistration{"UniformMute_OneChannelFourBytes", CMute, 2, 1, 1, false, {0}, {1}},
        TRegistration{"StereoVolume_TwoChannels", CVolume, 2, 2, 1, false, {0, 0}, {65535, 0}},
        TRegistration{
            "UniformMuxOf5_TwentyBytes", CMux, 2, 1, 5, true, {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}},
        TRegistration{"UniformMixerOf3", CMixer, 2, 1, 3, true, {1, 0, 0}, {0, 1, 0}}),
    [](const auto& Info) { return std::string(Info.param.What); });

TEST_F(MixerControlsTest, AddControl_ReadFails_NotAddedWithCallText)
{
    // Registering the mute first shows that a failed registration leaves earlier entries in place:
    // the list must still have one entry, not zero or two.
    Register(CMute);
    // The fault is tied to the volume's ID, so only reads of that control fail.
    Card().FailMixerCall(0, TMixerOp::GetControlDetails, MIXERR_INVALCONTROL,
                         static_cast<int>(Id(CVolume)));
    EXPECT_EQ(Controls.AddControl(Record(CVolume), 2), -1);
    EXPECT_EQ(Controls.ErrorText(), "AddControl: mixerGetControlDetails: MIXERR_INVALCONTROL: " +
                                        MixerControlToStr(Record(CVolume)));
    EXPECT_EQ(Controls.Controls().size(), 1u);
}

TEST_F(MixerControlsTest, AddControl_SelectorWithOneElement_FailsAsUnexpected)
{
    MIXERCONTROLA single = Record(CMux);
    // Replacing the flags drops the multiple-item flag. The second test value of a selector sets
    // item 1, and a block of one element has no place for it, so the registration must fail.
    single.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM; // one item, one channel
    EXPECT_EQ(Controls.AddControl(single, 2), -1);
    EXPECT_EQ(Controls.ErrorText(), "AddControl: Execution error.");
    EXPECT_TRUE(Controls.Controls().empty());
}

// ---- the capture test ---------------------------------------------------------

TEST_F(MixerControlsTest, Captured_FreeControl_FalseAndLeftAtSecondTestValue)
{
    const int index = Register(CVolume);
    TChangeWatcher watcher(0);
    EXPECT_FALSE(Controls.Captured(index));
    EXPECT_EQ(Controls.ErrorText(), "");
    // Captured only tests and does not restore; giving the value back is left to CaptureControl.
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{65535, 0}));
    // One message per test value. Both writes change something, because {1000, 2000}, {0, 0} and
    // {65535, 0} all differ.
    EXPECT_EQ(watcher.Seen(), (std::vector<DWORD>{Id(CVolume), Id(CVolume)}));
}

TEST_F(MixerControlsTest, CaptureControl_FreeControl_HeldAtItsValueBeforeTheTest)
{
    const int index = Register(CVolume);
    // Differs from the value read at registration, so the test shows that the capture reads the
    // control again and does not fall back on {1000, 2000}.
    Card().SetControlValue(0, Id(CVolume), {3000, 4000}); // after registration
    EXPECT_TRUE(Controls.CaptureControl(index));
    EXPECT_EQ(Controls.ErrorText(), "");
    EXPECT_TRUE(Controls.Controls()[0].Held);
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{3000, 4000}));
    // The test writes and the write-back are the program's own and must not be reported as
    // changes.
    EXPECT_EQ(Changes, 0);
}

TEST_F(MixerControlsTest, CaptureControl_HandlesPendingChangesOfOtherHeldControls)
{
    Hold(CMute);
    const int volume = Register(CVolume);
    // Not processed here on purpose: the capture below has to handle it while it waits between its
    // own writes and reads.
    Card().SetControlValue(0, Id(CMute), {1}); // its message waits in the queue
    EXPECT_TRUE(Controls.CaptureControl(volume));
    EXPECT_EQ(ValueOf(CMute), (std::vector<DWORD>{0})); // put back inside the test's waits
    EXPECT_EQ(Changes, 1);
}

TEST_F(MixerControlsTest, CaptureControl_ResetByAnotherProgram_FalseWithoutText)
{
    const int index = Register(CVolume);
    // From now on the simulator answers each write with {1000, 2000}, so neither test value can be
    // read back.
    Card().HoldControl(0, Id(CVolume), {1000, 2000});
    EXPECT_FALSE(Controls.CaptureControl(index));
    // A control taken by another program is an ordinary answer of the test, not an error, so the
    // text stays empty.
    EXPECT_EQ(Controls.ErrorText(), "");
    EXPECT_FALSE(Controls.Controls()[0].Held);
}

TEST_F(MixerControlsTest, CaptureControl_AlreadyHeld_TrueWithoutMixerCall)
{
    const int index = Hold(CVolume);
    // Any call on the mixer would fail from now on.
    Card().FailMixerCall(0, TMixerOp::GetControlDetails, MMSYSERR_INVALHANDLE);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, MMSYSERR_INVALHANDLE);
    const auto notified = Card().ChangeNotifications(0);
    EXPECT_TRUE(Controls.CaptureControl(index));
    EXPECT_EQ(Controls.ErrorText(), "");
    EXPECT_EQ(Card().ChangeNotifications(0), notified);
    // Code 0 ends the fault. The control is still held, and the fixture's teardown has to reach
    // the mixer to write it back.
    Card().FailMixerCall(0, TMixerOp::GetControlDetails, 0);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, 0);
}

TEST_F(MixerControlsTest, CaptureControl_IndexOutOfRange_FalseWithText)
{
    Register(CVolume);
    // With one control registered only index 0 is valid; -1 and 1 are the nearest values on either
    // side.
    for (int index : {-1, 1}) {
        EXPECT_FALSE(Controls.CaptureControl(index));
        EXPECT_EQ(Controls.ErrorText(), "CaptureControl: Control index is out of range.");
    }
}

struct TCaptureFault
{
    const char* What;
    TMixerOp Op;
    // How many calls fail before the mixer works again; -1 lets them go on failing.
    int Count;
    bool Held;
    const char* Text;
};

class CaptureFaultTest : public MixerControlsTest,
                         public ::testing::WithParamInterface<TCaptureFault>
{
};

// A mixer error inside the test does not stop the capture: the write-back decides.
TEST_P(CaptureFaultTest, WriteBackDecides)
{
    // Registration must come before the fault, since it reads the control too and would use up the
    // single failing read.
    const int index = Register(CVolume);
    Card().FailMixerCall(0, GetParam().Op, MIXERR_INVALVALUE, static_cast<int>(Id(CVolume)),
                         GetParam().Count);
    EXPECT_EQ(Controls.CaptureControl(index), GetParam().Held);
    EXPECT_EQ(Controls.ErrorText(), GetParam().Text);
    EXPECT_EQ(Controls.Controls()[0].Held, GetParam().Held);
}

// In the first case one read fails but the writes work, so the control is held and no text
// remains. In the second the write-back fails as well, which leaves the control not held and keeps
// the error.
INSTANTIATE_TEST_SUITE_P(
    Mixer, CaptureFaultTest,
    ::testing::Values(
        TCaptureFault{"ReadBeforeTestFails_StillHeld", TMixerOp::GetControlDetails, 1, true, ""},
        TCaptureFault{"EveryWriteFails_NotHeld", TMixerOp::SetControlDetails, -1, false,
                      "CaptureControl: mixerSetControlDetails: MIXERR_INVALVALUE"}),
    [](const auto& Info) { return std::string(Info.param.What); });

// ---- values -------------------------------------------------------------------

struct TOutOfRange
{
    const char* What;
    int Index, Channel, Item;
    const char* Text;
};

class SetValueRangeTest : public MixerControlsTest,
                          public ::testing::WithParamInterface<TOutOfRange>
{
};

TEST_P(SetValueRangeTest, FalseWithTextAndNothingWritten)
{
    // One stereo volume gives the valid ranges: index 0, channels 0 and 1, item 0.
    Register(CVolume);
    const auto before = ValueOf(CVolume);
    TChangeWatcher watcher(0);
    // 7 is neither 1000 nor 2000, so a write that got through by mistake would show in the value,
    // the entry and the messages.
    EXPECT_FALSE(Controls.SetValue(GetParam().Index, GetParam().Channel, GetParam().Item, 7));
    EXPECT_EQ(Controls.ErrorText(), GetParam().Text);
    EXPECT_EQ(ValueOf(CVolume), before);
    EXPECT_EQ(Controls.Controls()[0].Value, Block(before));
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_EQ(Changes, 0);
}

// The channel and item messages each bring their own leading space, hence the double space after
// "SetValue:", and both can appear together. A bad control index is reported alone, as there is no
// entry to check the rest against.
INSTANTIATE_TEST_SUITE_P(
    Mixer, SetValueRangeTest,
    ::testing::Values(
        TOutOfRange{"Channel", 0, 2, 0, "SetValue:  Channel index is out of range."},
        TOutOfRange{"Item", 0, 0, 1, "SetValue:  Item index is out of range."},
        TOutOfRange{"ChannelAndItem", 0, -1, 5,
                    "SetValue:  Channel index is out of range. Item index is out of range."},
        TOutOfRange{"ControlAbove", 1, 0, 0, "SetValue: Control index is out of range."},
        TOutOfRange{"ControlBelow", -1, 0, 0, "SetValue: Control index is out of range."}),
    [](const auto& Info) { return std::string(Info.param.What); });

TEST_F(MixerControlsTest, SetValue_SameValue_TrueNothingWrittenNoChange)
{
    const int index = Register(CVolume);
    TChangeWatcher watcher(0);
    // Channel 1 already has 2000, so there is nothing to write.
    EXPECT_TRUE(Controls.SetValue(index, 1, 0, 2000));
    EXPECT_EQ(Controls.ErrorText(), "");
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_EQ(Changes, 0);
}

TEST_F(MixerControlsTest, SetValue_NotHeldControl_WrittenWithOnChange)
{
    const int index = Register(CVolume);
    // Only element 1 changes, but the mixer gets the whole block, so channel 0 must keep its 1000.
    // Holding matters for undoing outside changes, not for setting values.
    EXPECT_TRUE(Controls.SetValue(index, 1, 0, 500));
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{1000, 500}));
    EXPECT_EQ(Controls.Controls()[0].Value, Block({1000, 500}));
    EXPECT_EQ(Changes, 1);
}

struct TSelection
{
    const char* What;
    int Control;
    std::vector<DWORD> After;
};

class SetValueSelectionTest : public MixerControlsTest,
                              public ::testing::WithParamInterface<TSelection>
{
};

TEST_P(SetValueSelectionTest, ItemTwoSelected)
{
    const int index = Register(GetParam().Control);
    // Items count from 0, so this sets the third one while item 0 is still selected.
    EXPECT_TRUE(Controls.SetValue(index, 0, 2, 1)) << Controls.ErrorText();
    EXPECT_EQ(ValueOf(GetParam().Control), GetParam().After);
    EXPECT_EQ(Controls.Controls()[0].Value, Block(GetParam().After));
    EXPECT_EQ(Changes, 1);
}

// Selecting an item of a MUX clears the others, since it passes one input at a time; a MIXER may
// have several on, so item 0 stays set.
INSTANTIATE_TEST_SUITE_P(Mixer, SetValueSelectionTest,
                         ::testing::Values(TSelection{"Mux_OnlyNewItemSet", CMux, {0, 0, 1, 0, 0}},
                                           TSelection{"Mixer_BothItemsSet", CMixer, {1, 0, 1}}),
                         [](const auto& Info) { return std::string(Info.param.What); });

TEST_F(MixerControlsTest, SetValue_WriteFails_KeepsNewValueForLaterCorrections)
{
    const int index = Hold(CVolume);
    // No control ID is given, so the fault covers writes to the whole mixer.
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, MIXERR_INVALVALUE);
    EXPECT_FALSE(Controls.SetValue(index, 0, 0, 600));
    EXPECT_EQ(Controls.ErrorText(), "SetValue: mixerSetControlDetails: MIXERR_INVALVALUE");
    // The entry and the mixer now disagree: the entry has the wanted 600, the mixer still 1000.
    // The next correction closes that gap.
    EXPECT_EQ(Controls.Controls()[0].Value, Block({600, 2000}));
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{1000, 2000}));
    EXPECT_EQ(Changes, 0);

    // The next outside change is corrected to the new value.
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, 0);
    Card().SetControlValue(0, Id(CVolume), {1, 2});
    TSimTestRig::Process();
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{600, 2000}));
    EXPECT_EQ(Changes, 1);
}

// ---- outside changes ---------------------------------------------------------

TEST_F(MixerControlsTest, HeldVolumeChangedOutside_PutBackWithOneOnChange)
{
    Hold(CVolume);
    Card().SetControlValue(0, Id(CVolume), {5, 6});
    TSimTestRig::Process();
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{1000, 2000}));
    // Putting the value back causes a change message of its own, which must not count as a second
    // outside change.
    EXPECT_EQ(Changes, 1);
    EXPECT_TRUE(Log.Lines.empty());
}

TEST_F(MixerControlsTest, HeldByAnotherProgramToo_FightEndsWithOneLineNamingTheControl)
{
    Controls.SetPrefix("Output: ");
    // Both controls are held before the other program steps in, because a capture against its hold
    // would fail.
    const int index = Hold(CVolume);
    const int mute = Hold(CMute);
    // The other program puts its value back whenever this one writes.
    ASSERT_TRUE(Card().HoldControl(0, Id(CVolume), {5, 6}));
    TChangeWatcher watcher(0);
    // Each correction provokes a counter-write and so a new message. The fixed number of rounds
    // gives the control set time to give up, and ends the test even if it never does.
    for (int round = 0; round < 2000; ++round)
        TSimTestRig::Process();
    EXPECT_EQ(Log.Errors(),
              (std::vector<std::string>{"Error: Output: TMixerControls.OnChange: \"Volume\" is "
                                        "changed back by another program again and again: it is "
                                        "no longer held against it."}));
    // The fight is over: nothing changes any more, the other program keeps its value.
    watcher.Forget();
    TSimTestRig::Process();
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{5, 6}));
    // The other held control is still put back.
    Card().SetControlValue(0, Id(CMute), {1});
    TSimTestRig::Process();
    EXPECT_EQ(ValueOf(CMute), (std::vector<DWORD>{0}));
    // On release the value at registration is still written back.
    ASSERT_TRUE(Card().HoldControl(0, Id(CVolume), {}));
    // LeaveControl writes nothing for a control that is not held, so the write-back shows that
    // giving up the fight stops the corrections but leaves the control held. The other program's
    // hold is lifted first, or it would put {5, 6} back over the restored value.
    EXPECT_TRUE(Controls.LeaveControl(index));
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{1000, 2000}));
    EXPECT_TRUE(Controls.LeaveControl(mute));
}

TEST_F(MixerControlsTest, ReleasedControlChangedOutside_LeftAlone)
{
    const int index = Hold(CVolume);
    ASSERT_TRUE(Controls.LeaveControl(index));
    Card().SetControlValue(0, Id(CVolume), {5, 6});
    TSimTestRig::Process();
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{5, 6}));
    EXPECT_EQ(Changes, 0);
}

TEST_F(MixerControlsTest, ChangeMessageOfAnotherHandle_Ignored)
{
    Hold(CVolume);
    Card().SetControlValue(0, Id(CVolume), {5, 6});
    // Calls the handler directly with a handle value that is not its own. The real message for the
    // change above is still in the queue and is handled further down.
    Controls.ControlChanged(reinterpret_cast<WPARAM>(Controls.MixerHandle()) + 1, Id(CVolume));
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{5, 6}));
    TSimTestRig::Process(); // the real message, with this handle
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{1000, 2000}));
}

TEST_F(MixerControlsTest, OutsideChangeThatCannotBeUndone_ReportedUnderOnChange)
{
    Controls.SetPrefix("Input: ");
    // The capture must come before the fault, since it cannot succeed when its write-back fails.
    Hold(CVolume);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, MIXERR_INVALVALUE);
    Card().SetControlValue(0, Id(CVolume), {5, 6});
    TSimTestRig::Process();
    EXPECT_EQ(Log.Errors(), (std::vector<std::string>{
                                "Error: Input: TMixerControls.OnChange: mixerSetControlDetails: "
                                "MIXERR_INVALVALUE"}));
    EXPECT_EQ(Changes, 0);
    // Without this the write-back at teardown would fail too, as the control is still held.
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, 0);
}

// ---- release --------------------------------------------------------------------

TEST_F(MixerControlsTest, LeaveControl_NotHeld_TrueAndNothingWritten)
{
    const int index = Register(CVolume);
    TChangeWatcher watcher(0);
    Card().SetControlValue(0, Id(CVolume), {5, 6});
    (void)watcher.Seen();
    // Drops the message of the outside change above, so that what the watcher sees next could only
    // come from LeaveControl.
    watcher.Forget();
    EXPECT_TRUE(Controls.LeaveControl(index));
    EXPECT_EQ(Controls.ErrorText(), "");
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{5, 6}));
}

TEST_F(MixerControlsTest, LeaveControl_IndexMinusOne_FalseWithText)
{
    EXPECT_FALSE(Controls.LeaveControl(-1));
    EXPECT_EQ(Controls.ErrorText(), "LeaveControl: Control index is out of range.");
}

TEST_F(MixerControlsTest, LeaveControl_AlwaysWritesTheValueAtRegistration)
{
    const int index = Register(CVolume);
    // The second round shows that a new capture does not replace the registration value. In each
    // round the capture finds {5, 6}, SetValue makes it {9, 6}, and the release writes {1000,
    // 2000}.
    for (int round = 0; round < 2; ++round) {
        Card().SetControlValue(0, Id(CVolume), {5, 6});
        ASSERT_TRUE(Controls.CaptureControl(index));
        ASSERT_TRUE(Controls.SetValue(index, 0, 0, 9));
        EXPECT_TRUE(Controls.LeaveControl(index));
        EXPECT_FALSE(Controls.Controls()[0].Held);
        EXPECT_EQ(ValueOf(CVolume), (std::vector<DWORD>{1000, 2000}));
    }
}

TEST_F(MixerControlsTest, LeaveControl_WriteFails_FalseWithTextAndReleased)
{
    const int index = Hold(CVolume);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, MMSYSERR_INVALHANDLE);
    EXPECT_FALSE(Controls.LeaveControl(index));
    EXPECT_EQ(Controls.ErrorText(), "LeaveControl: mixerSetControlDetails: MMSYSERR_INVALHANDLE");
    // The control is let go even though its value could not be restored, so no later outside
    // change is corrected.
    EXPECT_FALSE(Controls.Controls()[0].Held);
    Card().FailMixerCall(0, TMixerOp::SetControlDetails, 0);
}

// ---- giving everything back -----------------------------------------------------

TEST(MixerControlsEmpty, Clear_OnEmptyComponent_LeavesItEmpty)
{
    TSimTestRig rig{Machine({ControlsLayout()})};
    TMixerControls controls(nullptr);
    // -1 stands for no mixer, because 0 is the ID of the first one.
    EXPECT_EQ(controls.MixerId(), static_cast<UINT>(-1));
    controls.Clear();
    EXPECT_EQ(controls.MixerId(), static_cast<UINT>(-1));
    EXPECT_EQ(controls.MixerHandle(), nullptr);
    EXPECT_TRUE(controls.Controls().empty());
    EXPECT_EQ(controls.ErrorText(), "");
}

struct TRelease
{
    const char* What;
    // Both owners are passed by reference so that a case can reset or release them. A plain
    // function pointer is enough, as the lambdas capture nothing.
    void (*Release)(std::unique_ptr<TTestControls>& Controls, std::unique_ptr<QObject>& Owner);
};

class ReleaseAllTest : public ::testing::TestWithParam<TRelease>
{
};

// Every held control gets its registered value back, the last registered first.
TEST_P(ReleaseAllTest, HeldControlsBackInReverseOrder)
{
    TSimTestRig rig{Machine({ControlsLayout()})};
    TSimCard& card = rig.Card();
    const TSimMixerLayout layout = ControlsLayout();
    const TMixerState before = MixerState(card, 0, layout);
    auto owner = std::make_unique<QObject>();
    auto controls = std::make_unique<TTestControls>(owner.get());
    ASSERT_EQ(controls->Open(0), MMSYSERR_NOERROR);
    // Chosen so that the reverse of registration (mute, volume, MUX) differs from both rising and
    // falling control index; a release in either of those orders would fail the test.
    const int order[] = {CMux, CVolume, CMute};
    for (int c : order) {
        const int index = controls->AddControl(ControlRecord(0, 0, -1, c), 2);
        ASSERT_GE(index, 0) << controls->ErrorText();
        ASSERT_TRUE(controls->CaptureControl(index));
        // Moves each control off its starting value, so that the release has something to undo:
        // the MUX goes to item 3, the volume to {1, 2000}, the mute to 1.
        ASSERT_TRUE(controls->SetValue(index, 0, c == CMux ? 3 : 0, c == CMux ? 1 : 1));
    }
    // A registered control that is not held is not written.
    const int mixer = controls->AddControl(ControlRecord(0, 0, -1, CMixer), 2);
    ASSERT_TRUE(controls->SetValue(mixer, 0, 1, 1));
    TMixerState expected = before;
    // The selector was set but never captured, so its new value {1, 1, 0} is expected to survive
    // the release.
    expected[card.ControlID(0, 0, -1, CMixer)] = {1, 1, 0};
    // Makes sure the held controls really are changed at this point; otherwise the final
    // comparison would pass without any write-back.
    ASSERT_NE(MixerState(card, 0, layout), expected);

    // Opened only now, so that the messages of the captures and settings above are not among those
    // it records.
    TChangeWatcher watcher(0);
    GetParam().Release(controls, owner);
    // Exactly one message for each held control, and none for the selector that is not held.
    EXPECT_EQ(watcher.Seen(), (std::vector<DWORD>{card.ControlID(0, 0, -1, CMute),
                                                  card.ControlID(0, 0, -1, CVolume),
                                                  card.ControlID(0, 0, -1, CMux)}));
    EXPECT_EQ(MixerState(card, 0, layout), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Mixer, ReleaseAllTest,
    ::testing::Values(TRelease{"Clear",
                               [](std::unique_ptr<TTestControls>& c, std::unique_ptr<QObject>&) {
                                   c->Clear();
                                   EXPECT_TRUE(c->Controls().empty());
                                   EXPECT_EQ(c->MixerId(), static_cast<UINT>(-1));
                                   EXPECT_EQ(c->MixerHandle(), nullptr);
                               }},
                      TRelease{"Destruction", [](std::unique_ptr<TTestControls>& c,
                                                 std::unique_ptr<QObject>&) { c.reset(); }},
                      TRelease{"OwnerDestroyed",
                               [](std::unique_ptr<TTestControls>& c, std::unique_ptr<QObject>& o) {
                                   (void)c.release(); // the owner deletes it
                                   // The owner, a QObject, deletes its children. Had the
                                   // unique_ptr not let go first, the control set would be deleted
                                   // twice.
                                   o.reset();
                               }}),
    [](const auto& Info) { return std::string(Info.param.What); });

// ---- error texts ------------------------------------------------------------------

TEST(MixerControlsTexts, TranslateError_TableOfTheProgram)
{
    // Besides the known codes, the table has neighbours that must fall through to the general
    // text: 1027 lies just past the last mixer code, and 0x6000 has no error number added.
    const std::pair<MMRESULT, const char*> table[] = {
        {0, ""},
        {2, "MMSYSERR_BADDEVICEID"},
        {5, "MMSYSERR_INVALHANDLE"},
        {6, "MMSYSERR_NODRIVER"},
        {10, "MMSYSERR_INVALFLAG"},
        {11, "MMSYSERR_INVALPARAM"},
        {1024, "MIXERR_INVALLINE"},
        {1025, "MIXERR_INVALCONTROL"},
        {1026, "MIXERR_INVALVALUE"},
        {1, "Mixer unknown error"},
        {7, "Mixer unknown error"},
        {1027, "Mixer unknown error"},
        {0xFFFFFFFF, "Mixer unknown error"},
        // ALSA's codes: 0x6000 + its error number
        {0x6000 + 5, "ALSA: Input/output error (the sound "
                     "device stopped working)"},
        {0x6000 + 19, "ALSA: No such device (the sound "
                      "card was removed?)"},
        {0x6000 + 110, "ALSA: the device stopped answering"},
        {0x6000, "Mixer unknown error"}};
    TSimTestRig rig{Machine({ControlsLayout()})}; // no real device is looked for
    TMixerControls controls(nullptr);
    for (const auto& [code, text] : table) {
        // Leaves a text behind, so that the row for code 0 shows the text being cleared and not
        // just empty from the start.
        controls.TranslateError(MIXERR_INVALLINE); // something to replace
        controls.TranslateError(code);
        EXPECT_EQ(controls.ErrorText(), text) << code;
    }
}

TEST(MixerControlsTexts, ReportError_WholeLineToLogAndKept)
{
    TSimTestRig rig{Machine({ControlsLayout()})};
    TTestControls controls(nullptr);
    TLogRecorder log;
    controls.TranslateError(MMSYSERR_NOERROR);
    // Without an error text ReportError returns false, so a caller can use the result to see
    // whether something went wrong.
    EXPECT_FALSE(controls.ReportError("SetVolume")); // nothing to report
    controls.SetPrefix("Output: ");
    controls.TranslateError(MIXERR_INVALVALUE);
    EXPECT_TRUE(controls.ReportError("SetVolume")); // no sink: nothing written, still true
    controls.OnLog = log.Sink();
    // The report before this replaced the error text with the whole line, so the error is set
    // anew; otherwise the next line would be built around the earlier one.
    controls.TranslateError(MIXERR_INVALVALUE);
    EXPECT_TRUE(controls.ReportError("SetVolume"));
    const std::string line = "Error: Output: TMixerControls.SetVolume: MIXERR_INVALVALUE";
    EXPECT_EQ(controls.ErrorText(), line);
    ASSERT_EQ(log.Lines.size(), 1u);
    // The false marks the line as an error and not a normal message.
    EXPECT_EQ(log.Lines[0], std::make_pair(line, false));
}

} // namespace

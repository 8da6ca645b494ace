// The output channel on the simulated card: creation and destruction lines,
// forwarding to the stream and the mixer, attenuation steps.
#include "uMixer.h"
#include "uSignalOut.h"
#include "uWaveIn.h"
#include "uWaveOut.h"

#include "sim/uSimTestRig.h"

#include "LogRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testlog::TLine;
using testlog::TLog;
using vornik::platform::sim::TSimDir;
using vornik::platform::sim::TSimOptions;
using vornik::platform::sim::TSimTestRig;

namespace {

// The machine's options for each creation case.
enum class TMachine { NoDevice, RefusesDefaultFormat, Normal };

// One row of the creation table. Name becomes part of the generated test's name, so it must be
// unique and hold letters, digits or underscores only.
struct TCreationCase
{
    const char* Name;
    TMachine Machine;
    bool Success;
    std::vector<TLine> Lines; // creation lines up to the mixer's own
};

class SignalOutCreation : public ::testing::TestWithParam<TCreationCase>
{
};

// RefusesDefaultFormat gets the same options as Normal, because the refusal is not a machine
// option: the test puts a format filter on the finished card.
TSimOptions MachineOptions(TMachine M)
{
    TSimOptions o = TSimOptions::Exact();
    if (M == TMachine::NoDevice)
        o.HasOutput = false;
    return o;
}

} // namespace

TEST_P(SignalOutCreation, WritesItsLinesAndFreesBothParts)
{
    const TCreationCase& c = GetParam();
    TSimTestRig rig(MachineOptions(c.Machine));
    // The filter has to be in place before the channel is built, since the constructor is what
    // tries the default format and logs the refusal. It accepts 8-bit formats only.
    if (c.Machine == TMachine::RefusesDefaultFormat)
        rig.Card().SetFormatFilter(TSimDir::Output,
                                   [](const WAVEFORMATEX& f) { return f.wBitsPerSample == 8; });
    TLog log;
    // Starts as the opposite of the expected result, so a constructor that never writes the flag
    // fails the check below.
    bool success = !c.Success;
    auto out = std::make_unique<TSignalOut>(nullptr, success, log.Sink());
    EXPECT_EQ(success, c.Success);
    // The expected lines are compared as a prefix, so lines logged after them are not checked
    // here. This assertion must come first: with a shorter log, begin plus the expected size would
    // run past the end.
    ASSERT_GE(log.Lines.size(), c.Lines.size());
    EXPECT_EQ(std::vector<TLine>(log.Lines.begin(), log.Lines.begin() + long(c.Lines.size())),
              c.Lines);
    EXPECT_EQ(out->MixerOut() != nullptr, c.Success);
    if (c.Success) {
        EXPECT_EQ(log.Errors(), 0);
        EXPECT_EQ(out->GetDevice(), 0);
        EXPECT_GT(out->GetSourceCount(), 0);
        EXPECT_GE(out->GetSource(), 0);
    } else {
        // Without a mixer the mixer side answers as an empty mixer.
        EXPECT_EQ(log.IndexOf("Creation MixerOut ..."), -1);
        EXPECT_EQ(out->GetSource(), -1);
        EXPECT_EQ(out->GetSourceCount(), 0);
        // A non-empty start value shows that the call really clears the string instead of leaving
        // it alone.
        std::string name = "x";
        out->GetSourceName(0, name);
        EXPECT_EQ(name, "");
        EXPECT_EQ(out->GetVolumeChannelCount(), 0);
        EXPECT_EQ(out->GetAttenuation(0), TSignalOut::SilentAttenuation);
        // These four calls have no expectation of their own. They must return without throwing
        // even though there is no mixer, also for channel 0 when the channel count is 0.
        out->SetAttenuation(0, 2);
        out->SetSource(0);
        out->SetDevice(0);
        out->SetOnControlChange([](QObject*) {});
    }

    // Dropping the creation lines lets the comparison below cover the whole log. Both destruction
    // lines are expected in each case, even where no mixer was ever made.
    log.Lines.clear();
    out.reset();
    const std::vector<TLine> destroyed = {{"WaveOut destroyed.", true},
                                          {"MixerOut destroyed.", true}};
    EXPECT_EQ(log.Lines, destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, SignalOutCreation,
    ::testing::Values(
        TCreationCase{"NoDevice",
                      TMachine::NoDevice,
                      false,
                      {{"Creation WaveOut ...", true},
                       {"WaveOut devices not found.", false},
                       {"WaveOut creation is done.", true}}},
        TCreationCase{"RefusedDefaultFormat",
                      TMachine::RefusesDefaultFormat,
                      false,
                      {{"Creation WaveOut ...", true},
                       {"WaveOut \"Simulated sound card (output)\": Invalid wave format.", false},
                       {"WaveOut creation is done.", true}}},
        TCreationCase{"NormalCard",
                      TMachine::Normal,
                      true,
                      {{"Creation WaveOut ...", true},
                       {"WaveOut creation is done.", true},
                       {"Creation MixerOut ...", true}}}),
    [](const ::testing::TestParamInfo<TCreationCase>& i) { return std::string(i.param.Name); });

namespace {

// A normal simulated card with the output channel made on it.
class SignalOut : public ::testing::Test
{
protected:
    // The order of these members matters. The card, the log and the flag must exist before Out is
    // constructed, and a Success declared after Out would overwrite the constructor's result with
    // false. Destruction runs in reverse, so Out still has its log and card while it goes.
    TSimTestRig Rig{TSimOptions::Exact()};
    TLog Log;
    bool Success = false;
    std::unique_ptr<TSignalOut> Out = std::make_unique<TSignalOut>(nullptr, Success, Log.Sink());

    // A fatal failure in SetUp skips the test body, so the tests can use Out without checking the
    // creation again.
    void SetUp() override { ASSERT_TRUE(Success); }
};

} // namespace

TEST_F(SignalOut, BufferLength_FollowsTheLastGenerator)
{
    EXPECT_EQ(Out->GetBufferLength(), 1024u);
    Out->SetSampleRate(44100);
    EXPECT_EQ(Out->GetSampleRate(), 44100u);
    Out->MultiSin(9, 1, 1024);
    EXPECT_EQ(Out->GetBufferLength(), 2048u);
    EXPECT_TRUE(Out->WaveOut()->Active());
    // Called while the first generator is still active: the length moves from 2048 to 96 and the
    // stream is active again without a Stop in between.
    Out->Trapezium(1e-4L, 1e-3L);
    EXPECT_EQ(Out->GetBufferLength(), 96u);
    EXPECT_TRUE(Out->WaveOut()->Active());
    // A rate set while playing is ignored.
    Out->SetSampleRate(22050);
    EXPECT_EQ(Out->GetSampleRate(), 44100u);
    Out->Stop();
    // The stream becomes inactive only as the card's stepped clock runs on. The limit of ten
    // rounds, 10240 frames, turns a stream that never ends into a failed check instead of a hang.
    for (int i = 0; i < 10 && Out->WaveOut()->Active(); ++i)
        Rig.Advance(1024);
    EXPECT_FALSE(Out->WaveOut()->Active());
}

TEST_F(SignalOut, Destroy_WhilePlaying_ClosesTheStreamFirst)
{
    Out->SetSampleRate(44100);
    Out->MultiSin(9, 1, 1024);
    Rig.Advance(4096);
    Log.Lines.clear();
    Out.reset();
    const long closed = Log.IndexOf("Close Output");
    const long wave = Log.IndexOf("WaveOut destroyed.");
    const long mixer = Log.IndexOf("MixerOut destroyed.");
    // IndexOf gives -1 for a line that is absent. With closed at least 0, the two strict
    // comparisons below also prove that the other two lines were found.
    ASSERT_GE(closed, 0);
    EXPECT_LT(closed, wave);
    EXPECT_LT(wave, mixer);
    EXPECT_EQ(Log.Errors(), 0);
}

TEST_F(SignalOut, SetAttenuation_SetsHalvingsOfFullScale)
{
    const int channels = Out->GetVolumeChannelCount();
    ASSERT_EQ(channels, 2);
    // Each step halves the amplitude, so 3 steps give 2^-3 = 0.125. 30 is the largest step
    // accepted; the next test has 31 refused.
    for (std::int32_t steps : {0, 1, 3, 16, 30}) {
        for (int ch = 0; ch < channels; ++ch) {
            Out->SetAttenuation(ch, steps);
            EXPECT_DOUBLE_EQ(Out->MixerOut()->GetVolume(UINT(ch)), std::ldexp(1.0, -steps))
                << "steps " << steps;
            EXPECT_EQ(Out->GetAttenuation(ch), steps);
        }
    }
}

TEST_F(SignalOut, SetAttenuation_OutOfRange_ThrowsAndKeepsTheVolume)
{
    Out->SetAttenuation(1, 2);
    // 255 is refused here although GetAttenuation returns it for a silent channel, so a value that
    // was read cannot always be written back.
    for (std::int32_t steps : {-1, 31, 255})
        EXPECT_THROW(Out->SetAttenuation(1, steps), std::out_of_range) << steps;
    EXPECT_THROW(Out->SetAttenuation(-1, 0), std::out_of_range);
    EXPECT_DOUBLE_EQ(Out->MixerOut()->GetVolume(1), 0.25);
}

TEST_F(SignalOut, GetAttenuation_SilentChannelIs255)
{
    Out->MixerOut()->SetVolume(0, 0.0);
    EXPECT_EQ(Out->GetAttenuation(0), 255);
}

TEST(SignalOutSteps, VolumeToStep_RoundsTheHalvingsToNearest)
{
    struct
    {
        double Volume;
        std::int32_t Step;
    } cases[] = {{1.0, 0},  {0.5, 1},   {0.25, 2},         {0.3, 2},   {0.75, 0},
                 {0.35, 2}, {0.125, 3}, {1.0 / 65535, 16}, {0.0, 255}, {-0.1, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(TSignalOut::VolumeToStep(c.Volume), c.Step) << c.Volume;
}

TEST_F(SignalOut, SetDevice_SameDevice_StillBindsTheMixerToIt)
{
    // Move the mixer away from the stream's device, then ask for the device
    // the stream already has: the mixer follows the stream again.
    TMixer* mixer = Out->MixerOut();
    mixer->Clear();
    ASSERT_EQ(mixer->GetSourceCount(), 0);
    Out->SetDevice(Out->GetDevice());
    // The device number is the same before and after, so the sources that reappear below are what
    // shows the new binding.
    EXPECT_EQ(Out->GetDevice(), 0);
    EXPECT_GT(mixer->GetSourceCount(), 0);
    EXPECT_GE(Out->GetSource(), 0);

    // Once more: the same mixer is already in use, so nothing is logged.
    Log.Lines.clear();
    Out->SetDevice(0);
    EXPECT_TRUE(Log.Lines.empty());
}

TEST_F(SignalOut, SetOnControlChange_ReceivesEveryMixerChange)
{
    std::vector<QObject*> senders;
    Out->SetOnControlChange([&](QObject* Sender) { senders.push_back(Sender); });
    Out->SetAttenuation(0, 4);
    // Guards back() on the next line. One change may call the handler more than once; just the
    // last sender is compared.
    ASSERT_FALSE(senders.empty());
    EXPECT_EQ(senders.back(), Out->MixerOut());

    senders.clear();
    // An empty function removes the handler. The old one holds a reference to the local vector,
    // which dies before the fixture's Out does.
    Out->SetOnControlChange({});
    Out->SetAttenuation(0, 5);
    EXPECT_TRUE(senders.empty());
}

TEST_F(SignalOut, DeviceList_NamesTheCard)
{
    ASSERT_EQ(Out->GetDeviceCount(), 1);
    std::string name;
    Out->GetDeviceName(0, name);
    EXPECT_EQ(name, "Simulated sound card (output)");
    std::vector<std::string> sources;
    for (int i = 0; i < Out->GetSourceCount(); ++i) {
        Out->GetSourceName(i, name);
        sources.push_back(name);
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"Wave", "CD Audio", "Line In"}));
    // An index equal to the count is one past the end. The string still holds "Line In" from the
    // loop, so the empty result shows that it was cleared.
    Out->GetSourceName(Out->GetSourceCount(), name);
    EXPECT_EQ(name, "");
}

TEST(SignalOutOwner, OwnerFreesTheMixerFirst_ChannelDoesNotFreeItAgain)
{
    TSimTestRig rig(TSimOptions::Exact());
    TLog log;
    bool success = false;
    auto owner = std::make_unique<QObject>();
    auto out = std::make_unique<TSignalOut>(owner.get(), success, log.Sink());
    ASSERT_TRUE(success);
    ASSERT_EQ(out->MixerOut()->parent(), owner.get());
    // Deleting a QObject deletes its children, so the mixer goes here while the channel lives on.
    // The channel must then answer null and -1 instead of using the old pointer, and must not
    // delete the mixer a second time.
    owner.reset();
    EXPECT_EQ(out->MixerOut(), nullptr);
    EXPECT_EQ(out->GetSource(), -1);
    log.Lines.clear();
    out.reset();
    // The mixer's line is still written by the channel's destructor, although the owner has
    // already deleted the mixer.
    const std::vector<TLine> destroyed = {{"WaveOut destroyed.", true},
                                          {"MixerOut destroyed.", true}};
    EXPECT_EQ(log.Lines, destroyed);
}

namespace {

// The rms of each recorded block's input 0 (the generator node) after Count
// blocks of Frames frames, recording on the stepped card.
long double RecordedLevel(TSimTestRig& Rig, DWORD Rate, DWORD Frames)
{
    bool Ok = false;
    TLog Log;
    TWaveIn In(nullptr, Ok, Log.Sink());
    if (!Ok)
        return -1;
    In.SetSampleRate(Rate);
    In.SetBufferLength(Frames);
    std::vector<TDataMatrix> Blocks;
    // Returns 0 for the first five blocks and 1 from the sixth on, after which the loops below
    // wait for the recording to end.
    In.OnProcess = [&](TDataMatrix& Data) -> std::int32_t {
        Blocks.push_back(Data);
        return Blocks.size() >= 6 ? 1 : 0;
    };
    In.Open();
    for (int i = 0; i < 100 && Blocks.size() < 6; ++i)
        Rig.Advance(Frames);
    // Lets the recording finish before In is destroyed on return.
    for (int i = 0; i < 10 && In.Active(); ++i)
        Rig.Advance(Frames);
    // -1 marks a failed recording. A real rms is never negative, so the callers' check for a level
    // above 0 catches it.
    if (Blocks.size() < 6)
        return -1;
    // Only the last block is measured: the square root of the mean of its squared samples.
    long double Sum = 0;
    for (const auto V : Blocks.back()[0])
        Sum += static_cast<long double>(V) * V;
    return std::sqrt(Sum / Blocks.back()[0].size());
}

// Every control value of the card's mixer, in line order.
std::vector<std::vector<DWORD>> MixerValues(vornik::platform::sim::TSimCard& Card)
{
    // The fixed loop order makes two snapshots comparable element by element. A control ID of 0 is
    // taken as no such control and skipped.
    std::vector<std::vector<DWORD>> Values;
    for (int D = 0; D < 2; ++D)
        for (int S = -1; S < 4; ++S)
            for (int I = 0; I < 4; ++I)
                if (const DWORD Id = Card.ControlID(0, D, S, I))
                    Values.push_back(Card.ControlValue(0, Id));
    return Values;
}

} // namespace

// On a sound server's device the output's volumes are the program's own
// stream's gain: the mixer, every other program's loudness there, is never
// written, and each step still halves the signal the input sees.
TEST(SignalOutOnASoundServer, StepsHalveTheOwnSignalAndLeaveTheMixerAlone)
{
    TSimOptions Options = TSimOptions::Exact();
    Options.SoundServer = true;
    TSimTestRig Rig(Options);
    const auto User = MixerValues(Rig.Card());
    // Two empty snapshots would compare equal, and the later checks would then prove nothing.
    ASSERT_FALSE(User.empty());
    TLog Log;
    bool Ok = false;
    TSignalOut Out(nullptr, Ok, Log.Sink());
    ASSERT_TRUE(Ok);
    ASSERT_TRUE(Out.MixerOut()->StreamGain());
    EXPECT_EQ(Out.GetSourceCount(), 0);
    ASSERT_EQ(Out.GetVolumeChannelCount(), 2);
    EXPECT_EQ(MixerValues(Rig.Card()), User) << "the set-up wrote the mixer";

    Out.SetSampleRate(48000);
    Out.MultiSin(9, 1, 1024);
    ASSERT_TRUE(Out.WaveOut()->Active());
    long double Previous = 0;
    for (std::int32_t Step = 0; Step <= 3; ++Step) {
        // Cleared for each step so that the lines searched for below come from this step's calls.
        Log.Lines.clear();
        for (int Ch = 0; Ch < 2; ++Ch)
            Out.SetAttenuation(Ch, Step);
        // The same lines as on a card's mixer.
        const std::string Value = Step == 0   ? "1"
                                  : Step == 1 ? "0.5"
                                  : Step == 2 ? "0.25"
                                              : "0.125";
        EXPECT_GE(Log.IndexOf("Output: Set volume. Channel: 0,  Value: " + Value), 0) << Step;
        EXPECT_GE(Log.IndexOf("Output: Set volume. Channel: 1,  Value: " + Value), 0) << Step;
        EXPECT_EQ(Out.GetAttenuation(0), Step);
        const long double Level = RecordedLevel(Rig, 48000, 2048);
        // Stops on a failed recording (-1) and on silence, which would otherwise become the
        // divisor of the next step's ratio.
        ASSERT_GT(Level, 0) << Step;
        // Step 0 has no earlier level to compare with. From step 1 on the ratio to the step before
        // must be 0.5 within 0.001.
        if (Step > 0) {
            EXPECT_NEAR(static_cast<double>(Level / Previous), 0.5, 1e-3) << "step " << Step;
        }
        Previous = Level;
    }
    EXPECT_EQ(MixerValues(Rig.Card()), User) << "a step wrote the mixer";
    // A stream opened anew keeps the level.
    Out.MultiSin(9, 1, 1024);
    // Previous now holds the level of step 3, a gain of 0.125. A stream reopened at unity gain
    // would give a ratio near 8 instead of 1.
    const long double Again = RecordedLevel(Rig, 48000, 2048);
    EXPECT_NEAR(static_cast<double>(Again / Previous), 1.0, 1e-3);
    EXPECT_EQ(Log.Errors(), 0);
}

// A card's own mixer keeps steering the volume there, the stream at unity.
TEST(SignalOutOnACard, StepsSetTheMixerAndTheStreamStaysAtUnity)
{
    TSimTestRig Rig(TSimOptions::Exact());
    const auto User = MixerValues(Rig.Card());
    TLog Log;
    bool Ok = false;
    TSignalOut Out(nullptr, Ok, Log.Sink());
    ASSERT_TRUE(Ok);
    EXPECT_FALSE(Out.MixerOut()->StreamGain());
    Out.SetAttenuation(0, 2);
    // The counterpart of the sound server case: here the step must change the card's controls,
    // while both stream gains stay at exactly 1.
    EXPECT_NE(MixerValues(Rig.Card()), User);
    EXPECT_EQ(Out.WaveOut()->Gain(0), 1.0);
    EXPECT_EQ(Out.WaveOut()->Gain(1), 1.0);
}

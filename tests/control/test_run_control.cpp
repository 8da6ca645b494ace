// The run control on a stepped simulated card: calibration chaining, stop,
// level rules, measurement start, calibration plot and the fixture short.
#include "RunRig.h"

#include "uCalibrIn.h"
#include "uWaveOut.h"

#include <cmath>
#include <string>

using vornik::platform::sim::TSimDir;
using vornik::platform::sim::TSimOptions;

namespace {

// The converter's faults of a real card, with ideal inputs: the gains found
// are the converters' own.
TSimOptions RealisticStepped()
{
    TSimOptions O;
    O.Clock = vornik::platform::sim::TClockMode::Stepped;
    O.FrontEnd = vornik::platform::sim::TSimFrontEnd::Ideal();
    return O;
}

// Each test gets a rig of its own, so faults, levels and log lines do not carry over from one test
// to the next.
class RunControlTest : public ::testing::Test
{
protected:
    TRunRig Rig{RealisticStepped()};

    // A fatal failure here keeps the test body from running, so the tests can use both channels
    // without checking them again.
    void SetUp() override
    {
        ASSERT_TRUE(Rig.OutOk);
        ASSERT_TRUE(Rig.InOk);
    }
};

} // namespace

TEST_F(RunControlTest, Attach_WiresTenthOfSecondBlocksAndShortsFixtureInCalibrationMode)
{
    // A tenth of a second, for example 4410 at a rate of 44100.
    EXPECT_EQ(Rig.In->BufferLength, Rig.In->GetSampleRate() / 10);
    EXPECT_TRUE(Rig.Sim.Card().Shorted());
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartCalibration);

    // The mode decides both what the next click on Start does and whether the fixture is shorted,
    // so the two are checked together, there and back.
    Rig.Run.SetRunMode(TRunMode::Measurement);
    EXPECT_FALSE(Rig.Sim.Card().Shorted());
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartMeasurement);
    Rig.Run.SetRunMode(TRunMode::Calibration);
    EXPECT_TRUE(Rig.Sim.Card().Shorted());
}

// Follows one calibration from the click to the finished log, then checks what it leaves behind:
// mode, levels, gains and plots. The last clicks show that the run control is ready for a
// measurement afterwards.
TEST_F(RunControlTest, CompleteCalibration_WritesPhasesInOrderAndSwitchesToMeasurement)
{
    // Fixed because the plot sizes and the time axis checked further down hold for this rate.
    Rig.SetRates(44100);
    // The same handler starts and stops. GetStartHandler tells what the next click will do, so it
    // must have changed to stopping at once.
    Rig.Run.btnStartClick(nullptr);
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StopCalibration);
    EXPECT_FALSE(Rig.View.AxisLogarithmic);
    EXPECT_EQ(Rig.View.AxisTitle, "ms");
    EXPECT_EQ(Rig.View.Titles[0], "Channel 1");
    EXPECT_EQ(Rig.View.Titles[1], "Channel 2");
    EXPECT_EQ(Rig.View.Titles[2], " ");

    // The LED stays on from the first block's open to the end.
    bool SawOffLedMidway = false;
    bool SawRecording = false;
    // The predicate also serves as a probe: each time it is asked, it notes the LED. An LED that
    // is off counts as a gap if it was seen on before and the run has not ended yet; the dark time
    // before the first block does not count.
    ASSERT_TRUE(Rig.RunUntil([&] {
        if (Rig.View.Recording)
            SawRecording = true;
        else if (SawRecording && Rig.Run.GetLastEnd() == TRunEnd::None)
            SawOffLedMidway = true;
        return Rig.Run.GetLastEnd() != TRunEnd::None;
    }));
    EXPECT_TRUE(SawRecording);
    EXPECT_FALSE(SawOffLedMidway);
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationDone);

    const auto& V = Rig.View;
    const int Offset = V.Find("Offset calibration...");
    const int Amplitude = V.Find("Amplitude calibration...");
    const int Done = V.Find("Calibration done.");
    ASSERT_GE(Offset, 0);
    ASSERT_GT(Amplitude, Offset + 1); // the stream's lines of each offset block
    ASSERT_GT(Done, Amplitude + 1);   // and of each amplitude block
    // Nothing may be written after the closing line, not even by the stream.
    EXPECT_EQ(Done, static_cast<int>(V.Lines.size()) - 1);
    for (int i : {Offset, Amplitude, Done})
        EXPECT_TRUE(V.Lines[i].Normal) << V.Lines[i].Text;

    // The view is told of the new mode exactly once.
    ASSERT_EQ(V.ShownModes.size(), 1u);
    EXPECT_EQ(V.ShownModes[0], TRunMode::Measurement);
    EXPECT_EQ(Rig.Run.GetRunMode(), TRunMode::Measurement);
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartMeasurement);
    EXPECT_FALSE(V.Recording);
    EXPECT_EQ(V.Button, "Start");
    EXPECT_FALSE(Rig.Sim.Card().Shorted()); // the wire is removed for measuring
    ASSERT_FALSE(V.States.empty());
    // The last report pairs the idle state with the reason for the end, so a view can tell a
    // finished calibration from an aborted one.
    EXPECT_EQ(V.States.back(), std::make_pair(TRunState::Idle, TRunEnd::CalibrationDone));

    // After a complete calibration channel 0 is at the last step, channel 1 at 0.
    EXPECT_EQ(Rig.In->GetAttenuation(0), Rig.In->GetAttenuationCount() - 1);
    EXPECT_EQ(Rig.In->GetAttenuation(1), 0);
    // The gain mismatch of channel 1 (0.975) is corrected at step 0.
    const auto& Ch1 = Rig.In->CalibrIn()->Channels[1];
    const auto& Ch0 = Rig.In->CalibrIn()->Channels[0];
    // Taken as a ratio to channel 0, so that a factor common to both channels cancels out. The
    // correction is the inverse of the fault: 1 / 0.975 = 1.0256.
    EXPECT_NEAR(static_cast<double>(Ch1.Entries[0].Gain / Ch0.Entries[0].Gain), 1 / 0.975, 1e-3);

    // Calibration plots at 44100: 440 points for a 441-frame offset block,
    // 441 points (0 .. 9.977 ms) for an amplitude block.
    ASSERT_GE(V.Series1Plots.size(), 2u);
    EXPECT_EQ(V.Series1Plots.front().size(), 440u);
    const auto& LastPlot = V.Series1Plots.back();
    ASSERT_EQ(LastPlot.size(), 441u);
    EXPECT_DOUBLE_EQ(LastPlot.front().first, 0.0);
    // The last of 441 points is number 440 counted from zero: 440 / 44100 s = 9.977 ms.
    EXPECT_NEAR(LastPlot.back().first, 9.977, 5e-4);

    // The next click starts a measurement.
    Rig.Run.btnStartClick(nullptr);
    EXPECT_EQ(Rig.Run.GetState(), TRunState::Measuring);
    // Compared with Done and not with zero: the line must come after the calibration's last one,
    // and a missing line (-1) fails as well.
    EXPECT_GE(V.Find("Start measurement..."), Done);
    Rig.Run.btnStartClick(nullptr);
    // The click asks for the stop; the idle state comes later, once the card has moved on.
    EXPECT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }));
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::MeasurementStopped);
}

TEST_F(RunControlTest, StopDuringOffsetPhase_WritesAbortedInRedAndStaysInCalibration)
{
    Rig.Run.btnStartClick(nullptr);
    // Waits for an open recording, so that the stop has a running block to end and not just a run
    // that is about to begin.
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.View.Recording; }));
    ASSERT_EQ(Rig.Run.GetState(), TRunState::OffsetCalibration);

    Rig.Run.btnStartClick(nullptr);
    // The line and the new start handler must be there right after the click, before the card has
    // moved on.
    ASSERT_FALSE(Rig.View.Lines.empty());
    EXPECT_EQ(Rig.View.Lines.back().Text, "Calibration aborted.");
    EXPECT_FALSE(Rig.View.Lines.back().Normal);
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartCalibration);

    // The LED goes out later than the line is written, when the device has closed. The last end is
    // therefore checked after this wait.
    ASSERT_TRUE(Rig.RunUntil([&] { return !Rig.View.Recording; }, 2));
    EXPECT_EQ(Rig.View.Button, "Start");
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationAborted);
    EXPECT_EQ(Rig.Run.GetRunMode(), TRunMode::Calibration);
    // An aborted calibration does not switch to measurement.
    EXPECT_TRUE(Rig.View.ShownModes.empty());
    // No further calibration step starts after the close.
    Rig.RunUntil([] { return false; }, 1);
    EXPECT_EQ(Rig.View.Find("Amplitude calibration..."), -1);
    EXPECT_FALSE(Rig.View.Recording);
    // The mode is still calibration, so the wire stays in for the next try.
    EXPECT_TRUE(Rig.Sim.Card().Shorted());
}

// A click handled in the middle of starting the amplitude phase. The code that started the phase
// goes on after the click returns, and must notice that the run has ended meanwhile.
TEST_F(RunControlTest, StopWhileTheTrapezoidStarts_EndsTheRunWithoutAmplitudePhase)
{
    // The output generator waits for its device by handling messages; a
    // click on Stop can arrive inside that wait, after the offset phase ended.
    bool Clicked = false;
    // The view calls this hook while the line is being written, so the click runs nested inside
    // the run control's own call.
    Rig.View.OnLine = [&](const std::string& Text) {
        // Clicked makes this a single click. Another one would find the run stopped and start a
        // new calibration.
        if (Text == "Amplitude calibration..." && !Clicked) {
            Clicked = true;
            Rig.Run.btnStartClick(nullptr);
        }
    };
    Rig.Run.btnStartClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetLastEnd() != TRunEnd::None; }, 5));
    // Without the click the checks below would say nothing about a stop.
    ASSERT_TRUE(Clicked);
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationAborted);
    EXPECT_EQ(Rig.Run.GetState(), TRunState::Idle);
    EXPECT_FALSE(Rig.View.Recording);
    EXPECT_EQ(Rig.View.Button, "Start");
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartCalibration);
    const int Amplitude = Rig.View.Find("Amplitude calibration...");
    const int Aborted = Rig.View.Find("Calibration aborted.");
    ASSERT_GT(Aborted, Amplitude);
    EXPECT_FALSE(Rig.View.Lines[Aborted].Normal);
    // No amplitude block is recorded afterwards, and nothing plays on.
    Rig.RunUntil([] { return false; }, 1);
    // Looks at the lines from the start of the amplitude phase on, as the offset phase has opened
    // the input rightly. rfind with position 0 matches at the start of the text alone, so npos
    // means that the line does not begin this way.
    for (std::size_t i = static_cast<std::size_t>(Amplitude); i < Rig.View.Lines.size(); ++i)
        EXPECT_EQ(Rig.View.Lines[i].Text.rfind("Open Input", 0), std::string::npos)
            << Rig.View.Lines[i].Text;
    EXPECT_EQ(Rig.View.Find("Calibration done."), -1);
    // The trapezoid must not go on playing after the run that asked for it is over.
    EXPECT_FALSE(Rig.Out->WaveOut()->Active());
}

TEST_F(RunControlTest, MeasurementStart_MatchesLowerRateAndUsesOnePeriodBlocks)
{
    // The two rates differ on purpose, with the output at the higher one. The start must bring the
    // output down to 44100 and leave the input alone.
    Rig.Out->SetSampleRate(48000);
    Rig.In->SetSampleRate(44100);
    ASSERT_EQ(Rig.In->GetSampleRate(), 44100u);
    Rig.Run.SetRunMode(TRunMode::Measurement);
    Rig.Run.btnStartClick(nullptr);

    EXPECT_EQ(Rig.Out->GetSampleRate(), 44100u);
    // 2048 frames at 44100 last 46.4 ms, which is one period of 21.53 Hz. Input and output blocks
    // must have the same length.
    EXPECT_EQ(Rig.Out->GetBufferLength(), 2048u);
    EXPECT_EQ(Rig.In->BufferLength, 2048u);
    EXPECT_TRUE(Rig.View.AxisLogarithmic);
    EXPECT_EQ(Rig.View.AxisTitle, "Hz");
    EXPECT_EQ(Rig.View.Titles[0], "Re(Z) Ohm ");
    EXPECT_EQ(Rig.View.Titles[1], "Im(Z) Ohm ");
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StopMeasurement);
    const int Start = Rig.View.Find("Start measurement...");
    ASSERT_GE(Start, 0);
    EXPECT_TRUE(Rig.View.Lines[Start].Normal);
    // The rates could be matched, so the error line tested in RunControlRates must not appear.
    for (const auto& L : Rig.View.Lines)
        EXPECT_EQ(L.Text.find("sample rates"), std::string::npos) << L.Text;

    Rig.Run.btnStartClick(nullptr);
    EXPECT_EQ(Rig.View.Lines.back().Text, "Stop measurement.");
    // Stopping a measurement is its usual end and is written as an ordinary line; an aborted
    // calibration is written as an error.
    EXPECT_TRUE(Rig.View.Lines.back().Normal);
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartMeasurement);
    EXPECT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2));
}

TEST(RunControlRates, MeasurementStart_RatesThatCannotBeMatched_WriteOneErrorLine)
{
    // The input records only at 48000; the output is at 44100.
    TSimOptions O = RealisticStepped();
    TRunRig Rig(O);
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    // The rates are set before the filter goes in, so the setup does not run into it.
    Rig.SetRates(48000);
    Rig.Out->SetSampleRate(44100);
    // The filter returns true for the formats it refuses, here every rate but 48000. It applies to
    // the input; the output keeps all its formats.
    Rig.Sim.Card().SetFormatFilter(TSimDir::Input,
                                   [](const WAVEFORMATEX& F) { return F.nSamplesPerSec != 48000; });
    Rig.Run.SetRunMode(TRunMode::Measurement);
    Rig.Run.btnStartClick(nullptr);

    // A failed match must leave both channels at the rates they had.
    EXPECT_EQ(Rig.In->GetSampleRate(), 48000u);
    EXPECT_EQ(Rig.Out->GetSampleRate(), 44100u);
    // Counts the lines, since a repeated error would be as wrong as a missing one. The line must
    // name both rates.
    int Errors = 0;
    for (const auto& L : Rig.View.Lines)
        if (L.Text.find("sample rates cannot be made equal") != std::string::npos) {
            ++Errors;
            EXPECT_FALSE(L.Normal);
            EXPECT_NE(L.Text.find("48000"), std::string::npos);
            EXPECT_NE(L.Text.find("44100"), std::string::npos);
        }
    EXPECT_EQ(Errors, 1);
    Rig.Run.btnStartClick(nullptr);
    Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2);
}

// ---------------------------------------------------------------------------
// Level rules, table of cases on the real channels.

namespace {

// Selects which of the three level handlers a row calls.
enum class TRule { Saturation, Reduce, LowLevel };

struct TLevelCase
{
    const char* Name;
    TRule Rule;
    int Ch;
    // Steps count attenuation: 0 is full volume, and a higher step is quieter. The inputs have
    // steps 0 to 4, the outputs go down to step 30.
    int In0, In1, Out0, Out1; // steps before
    // What the handler returns: 1 if the block is to be dropped, 0 if it can be kept.
    int Result;
    int ExpIn0, ExpIn1, ExpOut0, ExpOut1; // steps after
    int SaturationLines;                  // "Saturation. Channel: <Ch>" lines written
    bool LimitLine;                       // the lowest-output error line written
};

// Overloads move the input first and the outputs when it is at its last step. Of the outputs the
// louder one goes down, or the channel's own if both are equal: from 0 and 1, channel 1 lowers
// output 0. A low level works the other way round: the input goes up first (3 to 2), then the
// quieter output (1 and 2 become 1 and 1). At the lowest output nothing moves, yet the result is
// still 1, because the block is overloaded all the same.
const TLevelCase LevelCases[] = {
    {"SaturationRaisesInputStep", TRule::Saturation, 1, 0, 2, 0, 0, 1, 0, 3, 0, 0, 1, false},
    {"SaturationAtLastInputStepLowersOwnOutput", TRule::Saturation, 0, 4, 0, 0, 0, 1, 4, 0, 1, 0, 2,
     false},
    {"SaturationAtLastInputStepThenLowersOtherOutput", TRule::Saturation, 0, 4, 0, 1, 0, 1, 4, 0, 1,
     1, 2, false},
    {"ReduceLowersOwnOutput", TRule::Reduce, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, false},
    {"ReduceLowersOtherWhenOwnIsLower", TRule::Reduce, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, false},
    {"ReduceAtLowestOutputStopsAddingSteps", TRule::Reduce, 0, 0, 0, 30, 30, 1, 0, 0, 30, 30, 1,
     true},
    {"ReduceOneBelowLowestStillLowers", TRule::Reduce, 0, 0, 0, 30, 29, 1, 0, 0, 30, 30, 1, false},
    {"LowLevelRaisesInputFirst", TRule::LowLevel, 0, 3, 0, 2, 2, 1, 2, 0, 2, 2, 0, false},
    {"LowLevelRaisesLowerOutputFirst", TRule::LowLevel, 0, 0, 0, 1, 2, 1, 0, 0, 1, 1, 0, false},
    {"LowLevelRaisesOwnOutput", TRule::LowLevel, 1, 0, 0, 2, 2, 1, 0, 0, 2, 1, 0, false},
    {"LowLevelAtFullVolumeKeepsBlock", TRule::LowLevel, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
};

// Has no rig of its own as RunControlTest does; the test body builds one for each row.
class LevelRuleTest : public ::testing::TestWithParam<TLevelCase>
{
};

} // namespace

TEST_P(LevelRuleTest, MovesStepsAndWritesLines)
{
    const TLevelCase& C = GetParam();
    TRunRig Rig(RealisticStepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    // The table takes step 4 for the last input step. On a card with another count its rows would
    // test something else.
    ASSERT_EQ(Rig.In->GetAttenuationCount(), 5);
    ASSERT_GE(Rig.Out->GetVolumeChannelCount(), 2);
    Rig.In->SetAttenuation(0, C.In0);
    Rig.In->SetAttenuation(1, C.In1);
    Rig.Out->SetAttenuation(0, C.Out0);
    Rig.Out->SetAttenuation(1, C.Out1);
    // Setting the steps can write mixer lines of its own; the counts below are for the handler's
    // lines.
    Rig.View.Lines.clear();

    // No handler returns -1 in the table, so a rule missing from the switch fails the comparison
    // below.
    int Result = -1;
    switch (C.Rule) {
    case TRule::Saturation:
        Result = Rig.Run.HandleSaturation(C.Ch);
        break;
    case TRule::Reduce:
        Result = Rig.Run.ReduceOutputLevel(C.Ch);
        break;
    case TRule::LowLevel:
        Result = Rig.Run.HandleLowLevel(C.Ch);
        break;
    }
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(Rig.In->GetAttenuation(0), C.ExpIn0);
    EXPECT_EQ(Rig.In->GetAttenuation(1), C.ExpIn1);
    EXPECT_EQ(Rig.Out->GetAttenuation(0), C.ExpOut0);
    EXPECT_EQ(Rig.Out->GetAttenuation(1), C.ExpOut1);

    const std::string Saturation = "Saturation. Channel: " + std::to_string(C.Ch);
    // Sorts the error lines into the two expected kinds and the rest. Other must stay 0, so an
    // unexpected error fails the row even if both expected counts are right.
    int Sat = 0, Limit = 0, Other = 0;
    // Every error line is one of the two; the mixer's progress lines are ordinary.
    for (const auto& L : Rig.View.Lines) {
        if (L.Normal)
            continue;
        if (L.Text == Saturation)
            ++Sat;
        else if (L.Text.find("still overloaded at the lowest output level") != std::string::npos)
            ++Limit;
        else
            ++Other;
    }
    EXPECT_EQ(Sat, C.SaturationLines);
    EXPECT_EQ(Limit, C.LimitLine ? 1 : 0);
    EXPECT_EQ(Other, 0);
    // The flag must agree with the line: it is set when the limit has been reported, and not
    // before.
    EXPECT_EQ(Rig.Run.OutputLimitReached(), C.LimitLine);
}

INSTANTIATE_TEST_SUITE_P(Cases, LevelRuleTest, ::testing::ValuesIn(LevelCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(RunControlTest, OverloadAtLowestOutput_IsReportedOnceUntilALevelChanges)
{
    Rig.Out->SetAttenuation(0, 30);
    Rig.Out->SetAttenuation(1, 30);
    // With the input at its last step as well, HandleSaturation has no step left to move, and both
    // handlers end at the lowest output.
    Rig.In->SetAttenuation(0, 4);
    Rig.View.Lines.clear();
    // Ten overloads in a row, as a measurement would meet them block by block. Each still returns
    // 1, but the log must not grow with each.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Rig.Run.ReduceOutputLevel(0), 1);
        EXPECT_EQ(Rig.Run.HandleSaturation(0), 1);
    }
    EXPECT_EQ(Rig.View.Lines.size(), 2u); // one saturation line, one limit line
    EXPECT_EQ(Rig.Out->GetAttenuation(0), 30);
    EXPECT_EQ(Rig.Out->GetAttenuation(1), 30);

    // Raising the output again re-arms the report.
    Rig.In->SetAttenuation(0, 0);
    EXPECT_EQ(Rig.Run.HandleLowLevel(0), 1);
    EXPECT_FALSE(Rig.Run.OutputLimitReached());
}

TEST_F(RunControlTest, OverloadDuringMeasurement_DropsBlocksUntilLevelsFit)
{
    // A large reference resistor makes both inputs see nearly the full output
    // swing; with the inputs at full volume a gain of 3 overloads them.
    vornik::platform::sim::TSimFaults F = Rig.Sim.Card().Faults();
    F.Gain[0] = 3.0;
    F.Gain[1] = 3.0;
    Rig.Sim.Card().SetFaults(F);
    // Both inputs start at their loudest step, which leaves the rules room to settle the overload
    // there.
    Rig.In->SetAttenuation(0, 0);
    Rig.In->SetAttenuation(1, 0);
    Rig.Run.SetRunMode(TRunMode::Measurement);
    Rig.Run.btnStartClick(nullptr);
    // A display is the sign that a block got through. The checks after it show that this took at
    // least one overload and one step of input attenuation.
    ASSERT_TRUE(Rig.RunUntil([&] { return !Rig.View.Displays.empty(); }, 10));
    EXPECT_GE(Rig.View.Count("Saturation. Channel: 0"), 1);
    EXPECT_GE(Rig.In->GetAttenuation(0), 1);
    Rig.Run.btnStartClick(nullptr);
    Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2);
}

TEST(RunControlDetached, Handlers_WithoutChannels_DoNotTouchDevices)
{
    TRecordingView View;
    // No input or output is attached, as in a program that has found no card.
    TRunControl Run(View);
    Run.btnStartClick(nullptr);
    EXPECT_EQ(Run.GetState(), TRunState::Idle);
    // The results are those for nothing to do: a low level keeps the block, an overload drops it.
    EXPECT_EQ(Run.HandleLowLevel(0), 0);
    EXPECT_EQ(Run.HandleSaturation(1), 1);
    // Two channels of 100 frames, a block with data in it. That nothing is plotted is therefore
    // not due to an empty block.
    TDataMatrix Block(2, TDataVector(100, 0.5L));
    Run.PlotBlock(Block);
    EXPECT_TRUE(View.Points[0].empty());
}

// One overloaded block while the output cannot go lower (a click on the
// input during the offset phase) must not silence the overloads of the
// amplitude phase, whose output level starts from full again.
TEST_F(RunControlTest, EarlyOverloadAtLowestOutput_TheAmplitudePhaseStillLowersTheOutput)
{
    vornik::platform::sim::TSimFaults F = Rig.Sim.Card().Faults();
    F.Gain[0] = 3.0; // the trapezoid at full output overloads both inputs
    F.Gain[1] = 3.0;
    Rig.Sim.Card().SetFaults(F);
    // Both outputs start at the lowest level, so the overload below finds nothing to lower.
    Rig.Out->SetAttenuation(0, TRunControl::MaxOutputStep);
    Rig.Out->SetAttenuation(1, TRunControl::MaxOutputStep);
    Rig.Run.btnStartClick(nullptr);
    ASSERT_EQ(Rig.Run.GetState(), TRunState::OffsetCalibration);
    // Called directly, in place of a block that arrives clipped. The line is written, but the
    // limit must not count as reached in this phase, unlike in the row
    // ReduceAtLowestOutputStopsAddingSteps, where no calibration runs.
    EXPECT_EQ(Rig.Run.ReduceOutputLevel(1), 1); // the click
    EXPECT_EQ(Rig.View.Count("Saturation. Channel: 1"), 1);
    EXPECT_FALSE(Rig.Run.OutputLimitReached());

    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetLastEnd() != TRunEnd::None; }, 60));
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationDone);
    const int Amplitude = Rig.View.Find("Amplitude calibration...");
    ASSERT_GE(Amplitude, 0);
    // Counts the saturation lines of either channel from the amplitude phase on. The one written
    // by the direct call lies before it and does not count.
    int Later = 0;
    for (std::size_t i = static_cast<std::size_t>(Amplitude); i < Rig.View.Lines.size(); ++i)
        Later += Rig.View.Lines[i].Text.rfind("Saturation. Channel: ", 0) == 0 ? 1 : 0;
    EXPECT_GE(Later, 1);
    // The outputs started this phase at step 0, so a sum of at least 1 proves that one of them was
    // lowered.
    EXPECT_GE(Rig.Out->GetAttenuation(0) + Rig.Out->GetAttenuation(1), 1);
}

TEST_F(RunControlTest, CalibrationThatNeverGetsAnUnclippedBlock_EndsWithOneLine)
{
    vornik::platform::sim::TSimFaults F = Rig.Sim.Card().Faults();
    // An offset does not get smaller with the output, so lowering the level cannot help. The run
    // has to end by itself when the output is at its lowest, or it would repeat the block for
    // ever.
    F.Offset[0] = 1.0; // input 0 clipped whatever the output plays
    Rig.Sim.Card().SetFaults(F);
    Rig.Run.btnStartClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 60));
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationAborted);
    EXPECT_TRUE(Rig.Run.OutputLimitReached());
    // Exactly one line, however many blocks were overloaded before the run gave up.
    EXPECT_EQ(Rig.View.Count("Input channel 0 is still overloaded at the lowest output level."), 1);
    EXPECT_EQ(Rig.View.Find("Calibration done."), -1);
    // The next click tries the calibration again.
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartCalibration);
}

namespace {

using vornik::platform::sim::TMixerOp;
using vornik::platform::sim::TSimOp;

// A device that can no longer be opened once the amplitude phase has begun,
// as a card whose sound server has died: optionally its mixer refuses every
// write from the same moment on.
struct TPhaseOpenFaultCase
{
    const char* Name;
    // The direction whose device fails to open, input or output.
    TSimDir Dir;
    // Compared with the start of the line, so "Close Input" matches whatever follows it.
    const char* Trigger; // the line, from "Amplitude calibration..." on, where it strikes
    int Skip;            // successful opens of Dir after the trigger
    bool MixerDies;
};

// Members are destroyed in reverse order, so the rig goes first and the two flags outlive it.
class RunControlPhaseOpenFault : public ::testing::TestWithParam<TPhaseOpenFaultCase>
{
protected:
    // Declared before the rig: its log hook reads them until the rig is gone.
    bool Amplitude = false;
    // Set when the fault has been put in, so that it is put in once; the test also checks it,
    // since a trigger that did not come would prove nothing.
    bool Struck = false;
    TRunRig Rig{RealisticStepped()};
};

} // namespace

TEST_P(RunControlPhaseOpenFault, CalibrationEndsAbortedWithTheDevicesErrorLine)
{
    const TPhaseOpenFaultCase& c = GetParam();
    ASSERT_TRUE(Rig.OutOk && Rig.InOk);
    Rig.SetRates(44100);
    Rig.View.OnLine = [this, &c](const std::string& Text) {
        // Amplitude is updated before the test of the trigger, so the phase's own first line can
        // be the trigger. Lines of the offset phase that look the same, such as its "Close Input",
        // are passed over.
        Amplitude = Amplitude || Text == "Amplitude calibration...";
        if (!Amplitude || Struck || Text.rfind(c.Trigger, 0) != 0)
            return;
        Struck = true;
        // The first Skip opens still succeed: with 1 the first amplitude step records and the
        // second one fails. Later opens fail too, so a retry would not help.
        Rig.Sim.Card().FailCall(c.Dir, TSimOp::Open, MMSYSERR_ALLOCATED, -1, c.Skip);
        // With the mixer refusing writes as well, setting the levels at the end of the run fails
        // too; the run must still come to its end.
        if (c.MixerDies)
            Rig.Sim.Card().FailMixerCall(0, TMixerOp::SetControlDetails, MMSYSERR_ERROR);
    };
    Rig.Run.btnStartClick(nullptr);
    // The main check: without a way out of the failed open the calibration would wait for a block
    // that cannot come.
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 60))
        << "the calibration still runs";
    EXPECT_TRUE(Struck);
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationAborted);
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartCalibration);
    EXPECT_FALSE(Rig.View.Recording);
    EXPECT_EQ(Rig.View.Find("Calibration done."), -1);
    EXPECT_EQ(Rig.View.Find("Response calibration..."), -1);
    const std::string Open =
        c.Dir == TSimDir::Input ? "TWaveIn.Open: waveInOpen: " : "TWaveOut.WaveOutOpen: ";
    // One line from the failed device. More would mean that the run went on trying to open it.
    int OpenErrors = 0;
    for (const TLogLine& L : Rig.View.Lines)
        OpenErrors += !L.Normal && L.Text.rfind(Open, 0) == 0 ? 1 : 0;
    EXPECT_EQ(OpenErrors, 1);
    // The stop's close reports arrive with the card's next frames.
    EXPECT_TRUE(Rig.RunUntil([&] { return !Rig.Out->WaveOut()->Active(); }, 2))
        << "the output still plays";
    // Both devices must be closed, whichever of them failed.
    EXPECT_FALSE(Rig.In->WaveIn()->Active());
    EXPECT_FALSE(Rig.Out->WaveOut()->Active());
}

// The two InputSecondStep rows reach the second step in different ways: one skips a successful
// open, the other waits for the first "Close Input" of the phase and lets no further open succeed.
// With the latter the mixer dies between two steps, not at the start of the phase.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunControlPhaseOpenFault,
    ::testing::Values(
        TPhaseOpenFaultCase{"InputFirstStep", TSimDir::Input, "Amplitude calibration...", 0, false},
        TPhaseOpenFaultCase{"InputSecondStep", TSimDir::Input, "Amplitude calibration...", 1,
                            false},
        TPhaseOpenFaultCase{"InputSecondStepMixerDead", TSimDir::Input, "Close Input", 0, true},
        TPhaseOpenFaultCase{"Output", TSimDir::Output, "Amplitude calibration...", 0, false},
        TPhaseOpenFaultCase{"OutputMixerDead", TSimDir::Output, "Amplitude calibration...", 0,
                            true}),
    [](const ::testing::TestParamInfo<TPhaseOpenFaultCase>& i) {
        return std::string(i.param.Name);
    });

namespace {

// One row for FlatWithin: a block with one vector for each channel, and whether it counts as
// silence. The channels may differ in length or be empty.
struct TFlatCase
{
    const char* Name;
    TDataMatrix Data;
    bool Flat;
};

// The level a measurement calls silence, and values just inside and outside it.
constexpr long double Level = TRunControl::NoSignalLevel;
// The largest number below Level, the closest a span can come to the level without reaching it.
const long double Below = std::nextafter(Level, 0.0L);

// What counts is each channel's span, its highest minus its lowest value. Level / 2 and -Level / 2
// span exactly Level, which is a signal already; Below is still silence. The fall after a rise
// spans Below / 2 + Below = 1.5 x Below, though no value reaches Level, so both extremes must be
// followed. A constant offset has no span, and channels at 0.25 and -0.5 are both flat: they are
// not compared with each other. An empty channel counts as flat.
const TFlatCase FlatCases[] = {
    {"BothConstant", {{0.25L, 0.25L, 0.25L}, {-0.5L, -0.5L, -0.5L}}, true},
    {"SpanJustBelowTheLevel", {{0, Below, 0, Below / 2}, {0, 0, 0, 0}}, true},
    {"SpanOfExactlyTheLevel", {{0, Level / 2, 0, -Level / 2}, {0, 0, 0, 0}}, false},
    {"RisingBeyondTheLevelOnlyAtTheLastFrame",
     {{0, Below / 4, Below / 2, Below, Level}, {0, 0, 0, 0, 0}},
     false},
    {"FallingBeyondTheLevelAfterARise",
     {{0, Below / 2, -Below / 2, Below / 2, -Below}, {0, 0, 0, 0, 0}},
     false},
    {"OnlyTheSecondChannelHasASignal", {{0, 0, 0, 0}, {0, 0.3L, -0.3L, 0}}, false},
    {"SignalInTheFirstFrameOnly", {{0.5L, 0, 0, 0}, {0, 0, 0, 0}}, false},
    {"SmallNoiseAroundAnOffset",
     {{0.7L, 0.7L + Below / 2, 0.7L - Below / 3, 0.7L}, {-0.2L, -0.2L, -0.2L + Below / 2}},
     true},
    {"AnEmptyChannelBesideAFlatOne", {{}, {0.1L, 0.1L}}, true},
    {"AnEmptyChannelBesideASignal", {{}, {0.1L, -0.1L}}, false},
};

class FlatWithinTest : public ::testing::TestWithParam<TFlatCase>
{
};

} // namespace

TEST_P(FlatWithinTest, TellsSilenceFromASignal)
{
    const TFlatCase& C = GetParam();
    // The measurement's own level is passed, so the rows at the edge move with it if the constant
    // is changed.
    EXPECT_EQ(FlatWithin(C.Data, Level), C.Flat);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatWithinTest, ::testing::ValuesIn(FlatCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

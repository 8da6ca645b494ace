// The channel correction steps of the run control on the simulated card, and
// the file that keeps their tables between runs.
#include "RunRig.h"

#include "uCompensationFile.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

using vornik::platform::sim::TClockMode;
using vornik::platform::sim::TSimOptions;

namespace {

// Runs the correction steps on a stepped simulated card and checks the tables, log lines and
// readings they leave, then checks the file that stores the record. A run test builds a TRunRig,
// usually calibrates it, and calls Measure where readings matter; open and load steps come after
// the response. The component and the reference resistor set on the card have to agree with what
// the run control is told, or the readings cannot match. The file tests save SampleRecord or write
// text by hand, and load it back.
TSimOptions Stepped(const char* Component = "1mH + 1.5")
{
    TSimOptions O;
    O.Clock = TClockMode::Stepped;
    O.Component = Component;
    O.ReferenceResistor = 10;
    return O;
}

bool StartsWith(const std::string& Text, const std::string& Head)
{
    // With position 0, rfind can match at the start of the text and nowhere else, so it does not
    // search the rest.
    return Text.rfind(Head, 0) == 0;
}

int FindStarting(const TRecordingView& View, const std::string& Head)
{
    // For lines that go on with measured numbers, which the view's exact Find could not match.
    for (std::size_t i = 0; i < View.Lines.size(); ++i)
        if (StartsWith(View.Lines[i].Text, Head))
            return static_cast<int>(i);
    return -1;
}

// Runs a measurement to its second display and stops it.
const TImpedanceDisplay& Measure(TRunRig& Rig)
{
    // Displays of an earlier run would satisfy the wait below at once.
    Rig.View.Displays.clear();
    Rig.Run.UseRecordedTime(true);
    Rig.Run.btnStartMeasurementClick(nullptr);
    EXPECT_TRUE(Rig.RunUntil([&] { return Rig.View.Displays.size() >= 2; }, 10));
    // Stopping takes effect while the card runs on, so the state is awaited and not read straight
    // after the click.
    Rig.Run.btnStopMeasurementClick(nullptr);
    EXPECT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2));
    // Static because a reference is returned: the next call overwrites it, so a caller has to
    // finish with one result before measuring again. If no display arrived, the caller gets an
    // empty one and its own checks fail.
    static TImpedanceDisplay Last;
    Last = Rig.View.Displays.empty() ? TImpedanceDisplay{} : Rig.View.Displays.back();
    return Last;
}

} // namespace

TEST(CompensationRun, Calibration_MeasuresTheResponseAfterTheGainsAndLogsOneLine)
{
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    // A bigger chunk than the rig's 256 frames means fewer steps; the waited-for condition is
    // tested between chunks, so it is noticed up to 1024 frames late.
    Rig.Chunk = 1024;
    Rig.SetRates(48000);
    // A fixed time makes the record's ResponseTime predictable.
    Rig.Run.WallClock = [] { return std::int64_t(1800000000); };
    int Saved = 0;
    Rig.Run.OnCompensationChanged = [&](const TCompensationRecord&) { ++Saved; };
    ASSERT_TRUE(Rig.Calibrate());

    // A line that is missing gives -1. Asserting the first index is enough, since the others must
    // rise from it and a -1 breaks the chain.
    const int Amplitude = Rig.View.Find("Amplitude calibration...");
    const int Response = Rig.View.Find("Response calibration...");
    const int Summary = FindStarting(Rig.View, "Response calibration: channels differ by up to ");
    const int Done = Rig.View.Find("Calibration done.");
    ASSERT_GE(Amplitude, 0);
    EXPECT_LT(Amplitude, Response);
    EXPECT_LT(Response, Summary);
    EXPECT_LT(Summary, Done);
    // 48000 / 2048 is 23.4 Hz, one period per block, and 512 times that is 12 kHz, the ends of the
    // tone range at this rate.
    EXPECT_NE(Rig.View.Lines[Summary].Text.find("(23.4 Hz to 12 kHz)."), std::string::npos)
        << Rig.View.Lines[Summary].Text;
    // The change is reported once for the whole calibration, not once per phase.
    EXPECT_EQ(Saved, 1);

    const TCompensationRecord& C = Rig.Run.GetCompensation();
    EXPECT_TRUE(C.Tables.HasResponse);
    // The view has no OnAskStep, so it answered Skip to both the open and the load step.
    EXPECT_FALSE(C.Tables.HasOpen);
    EXPECT_FALSE(C.Tables.HasLoad);
    EXPECT_EQ(C.SampleRate, 48000u);
    EXPECT_EQ(C.BlockLength, 2048u);
    EXPECT_EQ(C.ResponseTime, 1800000000);
    EXPECT_GT(C.GainRatio, 0);
    // The steps the amplitude phase left are given back for the measurement.
    EXPECT_EQ(Rig.In->GetAttenuation(0), Rig.In->GetAttenuationCount() - 1);
    EXPECT_EQ(Rig.In->GetAttenuation(1), 0);

    const TImpedanceDisplay& D = Measure(Rig);
    EXPECT_TRUE(D.ResponseCorrected);
    EXPECT_FALSE(D.OpenCorrected);
    EXPECT_GE(Rig.View.Find("Channel corrections: response."), 0);
}

TEST(CompensationRun, MeasurementAtAnotherRate_SaysSoAndMeasuresUncorrected)
{
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 1024;
    Rig.SetRates(48000);
    ASSERT_TRUE(Rig.Calibrate());
    // The tables now belong to another rate than the one the card runs at.
    Rig.SetRates(44100);
    // Lines from here on belong to the measurement; the calibration's are left out of the count.
    const std::size_t Before = Rig.View.Lines.size();
    const TImpedanceDisplay& D = Measure(Rig);
    EXPECT_FALSE(D.ResponseCorrected);
    int Lines = 0;
    for (std::size_t i = Before; i < Rig.View.Lines.size(); ++i)
        if (StartsWith(Rig.View.Lines[i].Text, "The channel corrections were measured at 48000 "
                                               "frames per second in blocks of 2048 frames, "
                                               "this measurement runs at 44100")) {
            ++Lines;
            EXPECT_FALSE(Rig.View.Lines[i].Normal);
        }
    // Once for the run, although Measure waits for at least two displays.
    EXPECT_EQ(Lines, 1);
}

TEST(CompensationRun, LoadStepWithoutAResistorValue_StartsNothing)
{
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    // NaN compares false with everything, so a plain test for R <= 0 would let it through; it
    // needs its own case.
    for (const long double Bad : {0.0L, -5.0L, std::nanl("")}) {
        Rig.View.Lines.clear();
        Rig.Run.btnStartLoadCalibrationClick(nullptr, Bad);
        // A single line, the refusal, and the state still Idle: the value is checked before
        // anything starts. The assertion also guards the index below.
        ASSERT_EQ(Rig.View.Lines.size(), 1u);
        EXPECT_FALSE(Rig.View.Lines[0].Normal);
        EXPECT_EQ(Rig.Run.GetState(), TRunState::Idle);
    }
}

// A card whose inputs differ as a real card's do (coupling and anti-alias
// filters, skew, and, made large enough to matter at R = 10 ohm, crosstalk
// and a low input impedance), without noise: after the calibration and the
// open and load steps every tone reads the component to 0.1 %; with any one
// table left out some tone is far off.
struct TLeftOutCase
{
    const char* Name;
    bool Response, Open, Load; // the tables kept
    double WorstAbove;         // the worst tone's error is above this (0: within 0.1 %)
};

TEST(CompensationRun, CardWithDifferences_AllStepsMakeEveryToneExact_AnyLeftOutFails)
{
    TSimOptions O = Stepped("1mH + 1.5");
    // Without noise, what is left is the systematic error the tables have to remove, so the bound
    // of 0.1 % can be strict.
    O.Faults.Noise = false;
    // -50 dB is an amplitude of about 0.0032.
    O.FrontEnd.CrosstalkDb = -50;
    // 2000 ohms across the 10 ohm reference act as 10 * 2000 / 2010 = 9.95 ohms, 0.5 % low. That
    // is why leaving out the load table must show an error above 0.003.
    O.FrontEnd.Input[1].InputOhms = 2000;
    TRunRig Rig(O);
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 1024;
    Rig.SetRates(48000);
    ASSERT_TRUE(Rig.Calibrate());
    Rig.Run.btnStartOpenCalibrationClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 30));
    // Idle alone proves nothing, because an aborted step ends there too; the end tells them apart.
    ASSERT_EQ(Rig.Run.GetLastEnd(), TRunEnd::StepDone);
    // The 10 is the value in ohms of the known resistor for the step.
    Rig.Run.btnStartLoadCalibrationClick(nullptr, 10);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 30));
    ASSERT_EQ(Rig.Run.GetLastEnd(), TRunEnd::StepDone);
    // A copy of the complete set: each case below starts from it, so leaving out one table does
    // not carry over into the next case.
    const TCompensationRecord All = Rig.Run.GetCompensation();
    ASSERT_TRUE(All.Tables.HasResponse && All.Tables.HasOpen && All.Tables.HasLoad);
    Rig.Run.SetRunMode(TRunMode::Measurement);

    // The bounds on the left-out cases are lower limits: a table whose absence went unnoticed
    // would prove nothing about the case with all of them.
    const TLeftOutCase Cases[] = {
        {"all", true, true, true, 0},
        {"no response", false, true, true, 0.05},
        {"no open", true, false, true, 0.01},
        {"no load", true, true, false, 0.003},
    };
    for (const TLeftOutCase& C : Cases) {
        TCompensationRecord R = All;
        // Clearing the flag is enough to drop a table; its numbers stay in the record.
        R.Tables.HasResponse = C.Response;
        R.Tables.HasOpen = C.Open;
        R.Tables.HasLoad = C.Load;
        Rig.Run.SetCompensation(R);
        const TImpedanceDisplay& D = Measure(Rig);
        // The loop below reads every tone, so all ten must be valid first.
        ASSERT_EQ(D.ValidCount, 10) << C.Name;
        EXPECT_EQ(D.ResponseCorrected, C.Response) << C.Name;
        EXPECT_EQ(D.OpenCorrected, C.Open) << C.Name;
        EXPECT_EQ(D.LoadCorrected, C.Load) << C.Name;
        double Worst = 0;
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            const double W = 2 * 3.14159265358979323846 * double(D.Frequency[k]);
            // The component is 1.5 ohms in series with 1 mH; at 12 kHz its reactance is 2 * pi *
            // 12000 * 0.001 = 75.4 ohms.
            const double Re = 1.5, Im = W * 1e-3;
            // The distance in the complex plane over the modulus, so that an error in phase counts
            // as much as one in magnitude.
            const double Err =
                std::hypot(double(D.Zx[k].Re) - Re, double(D.Zx[k].Im) - Im) / std::hypot(Re, Im);
            Worst = std::max(Worst, Err);
        }
        if (C.WorstAbove == 0)
            EXPECT_LT(Worst, 1e-3) << C.Name;
        else
            EXPECT_GT(Worst, C.WorstAbove) << C.Name;
    }
}

// The load step measures the card's input once; a new R, between runs or
// during one, reads through it at once (the mean and the noise alike), with a
// component near that R.
TEST(CompensationRun, LoadStepOnce_AnotherRBetweenOrDuringRunsReadsExactly)
{
    TSimOptions O = Stepped("1k");
    // The resistor on the card; the run control is told the same value by SetRefResistance further
    // down, and the two must agree before calibrating.
    O.ReferenceResistor = 1000;
    O.Faults.Noise = false;
    TRunRig Rig(O);
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 1024;
    Rig.SetRates(48000);
    Rig.Run.SetRefResistance(1000);
    ASSERT_TRUE(Rig.Calibrate());
    Rig.Run.btnStartOpenCalibrationClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 30));
    Rig.Run.btnStartLoadCalibrationClick(nullptr, 1000);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 30));
    ASSERT_TRUE(Rig.Run.GetCompensation().Tables.HasLoad);
    Rig.Run.SetRunMode(TRunMode::Measurement);

    using LD = long double;
    const LD Pi = 3.141592653589793238L;
    const struct
    {
        double R;
        const char* Component;
        // A C of 0 marks a coil, any other value a capacitor, and Worst chooses its formulas by
        // that.
        LD Rs, L, C; // the component: Rs + L or Rs + C
    } Cases[] = {
        {10, "1mH + 1.5", 1.5L, 1e-3L, 0},
        {100, "10mH + 20", 20, 10e-3L, 0},
        {10000, "15nF", 0, 0, 15e-9L},
    };
    // The fitted element's error, and the worst tone's within a decade of R.
    auto Worst = [&](const TImpedanceDisplay& D, LD Rs, LD L, LD C) {
        // Starts from the relative error of the fitted element, Cx or Lx, which the loop can then
        // only raise.
        LD W = C > 0 ? std::fabs(D.Cx / C - 1) : std::fabs(D.Lx / L - 1);
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            const LD w = 2 * Pi * D.Frequency[k];
            // A capacitor's reactance is negative; 15 nF at 1.5 kHz is about -7.07 kOhm.
            const LD Im = C > 0 ? -1 / (w * C) : w * L;
            const LD Abs = std::hypot(Rs, Im);
            // Tones above ten times R or below a tenth of it are left out. With 15 nF and R = 10
            // kOhm, 93.75 Hz gives 113 kOhm and is skipped, while 187.5 Hz gives 57 kOhm and
            // counts.
            if (Abs > 10 * D.RefResistance || Abs < D.RefResistance / 10)
                continue;
            W = std::max(W, std::hypot(D.Zx[k].Re - Rs, D.Zx[k].Im - Im) / Abs);
        }
        return W;
    };
    for (const auto& c : Cases) {
        // SetComponent answers with an empty string when it accepts the text.
        ASSERT_EQ(Rig.Sim.Card().SetComponent(c.Component), "");
        ASSERT_TRUE(Rig.Sim.Card().SetReferenceResistor(c.R));
        // Nothing is calibrated again. The load table holds the input's own admittance, which does
        // not depend on R, so the loaded reference can be worked out for the new value.
        Rig.Run.SetRefResistance(c.R);
        const TImpedanceDisplay& D = Measure(Rig);
        EXPECT_TRUE(D.LoadCorrected) << c.R;
        EXPECT_LT(Worst(D, c.Rs, c.L, c.C), 1e-3L) << c.R;
    }

    // During a run: the next display after the change reads the new R.
    ASSERT_EQ(Rig.Sim.Card().SetComponent("100mH + 20"), "");
    ASSERT_TRUE(Rig.Sim.Card().SetReferenceResistor(100));
    Rig.Run.SetRefResistance(100);
    Rig.View.Displays.clear();
    Rig.Run.btnStartMeasurementClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.View.Displays.size() >= 2; }, 10));
    // The card does not advance between these three calls, so it never runs with the component
    // changed and the resistor not.
    ASSERT_EQ(Rig.Sim.Card().SetComponent("1mH + 1.5"), "");
    ASSERT_TRUE(Rig.Sim.Card().SetReferenceResistor(10));
    Rig.Run.SetRefResistance(10);
    // Counted from the change, since the displays from before it are in the same list; the one
    // judged below is at least the second after it.
    const std::size_t Changed = Rig.View.Displays.size();
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.View.Displays.size() >= Changed + 2; }, 10));
    Rig.Run.btnStopMeasurementClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2));
    const TImpedanceDisplay& D = Rig.View.Displays.back();
    EXPECT_TRUE(D.LoadCorrected);
    // The display carries the R it was computed with, which shows that the change reached the
    // running measurement.
    EXPECT_EQ(D.RefResistance, 10);
    EXPECT_LT(Worst(D, 1.5L, 1e-3L, 0), 1e-3L);
    // The noise is the new R's too: far below the reading, not R's ratio off.
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        // Noise has a meaning for a tone only where NoiseDefined is set.
        if (D.NoiseDefined[k]) {
            EXPECT_LT(D.Noise[k], 1e-3L * std::hypot(D.Zx[k].Re, D.Zx[k].Im)) << k;
        }
    }
}

// A whole calibration asks for the open and load steps in that order; a view
// that answers Continue at once runs them with the known resistor proposed,
// and a step it sees refused ends the calibration (it would only be asked
// the same again).
struct TStepsCase
{
    const char* Name;
    // During Phase the terminals are set to Shorted or not (the wire left in
    // place for the open step).
    TRunState Phase;
    bool Shorted;
    // How the whole calibration must end, after the prompts have been answered.
    TRunEnd End;
    bool Response, Open, Load; // the tables kept
    const char* Line;          // the start of the refusal, or nullptr
};

class CompensationSteps : public ::testing::TestWithParam<TStepsCase>
{
};

TEST_P(CompensationSteps, AnsweredAtOnce)
{
    const TStepsCase& C = GetParam();
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 1024;
    // Answers from within the prompt, so the run goes on without waiting for a user.
    Rig.View.OnAskStep = [](const TStepPrompt&) { return TStepAnswer::Continue; };
    // The value the load step takes when the prompt is answered with Continue; it is looked up in
    // the record at the end.
    Rig.Run.ProposeKnownResistor(10);
    // Lets the terminals be set once, when Phase is first seen, and not again after every chunk.
    bool Undone = false;
    Rig.Run.btnStartClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil(
        [&] {
            // The row BothSteps gives Idle and false, so at most it sets the terminals to not
            // shorted, which disturbs nothing. The other row shorts them as soon as the open step
            // is running.
            if (!Undone && Rig.Run.GetState() == C.Phase) {
                Rig.Sim.Card().SetShorted(C.Shorted);
                Undone = true;
            }
            // Any end stops the wait, so a wrong one is reported by the check below and not as a
            // timeout.
            return Rig.Run.GetLastEnd() != TRunEnd::None;
        },
        60));
    EXPECT_EQ(Rig.Run.GetLastEnd(), C.End) << C.Name;
    EXPECT_EQ(Rig.Run.GetState(), TRunState::Idle);
    const auto& T = Rig.Run.GetCompensation().Tables;
    EXPECT_EQ(T.HasResponse, C.Response);
    EXPECT_EQ(T.HasOpen, C.Open);
    EXPECT_EQ(T.HasLoad, C.Load);
    // The prompts expected follow from the tables: the open step is asked for once the response is
    // there, and the load step only in a row that gets as far as a load table. After a refused
    // open step there must be no further prompt.
    std::vector<TCalibrationStep> Asked;
    if (C.Response)
        Asked.push_back(TCalibrationStep::Open);
    if (C.Load)
        Asked.push_back(TCalibrationStep::Load);
    EXPECT_EQ(Rig.View.Asked, Asked);
    if (C.Line) {
        // The refusal must come exactly once; a second one would mean that the step was tried
        // again.
        int Refusals = 0;
        for (const TLogLine& L : Rig.View.Lines)
            if (L.Text.rfind(C.Line, 0) == 0) {
                ++Refusals;
                EXPECT_FALSE(L.Normal);
            }
        EXPECT_EQ(Refusals, 1) << C.Line;
        EXPECT_GE(Rig.View.Find("Calibration aborted."), 0);
    }
    // The resistor's value is stored together with the load table, so it is checked only where
    // there is one.
    if (C.Load) {
        EXPECT_EQ(Rig.Run.GetCompensation().KnownResistor, 10.0L);
    }
    EXPECT_EQ(Rig.View.Count("Calibration done."), C.End == TRunEnd::CalibrationDone ? 1 : 0);
}

// With Zx shorted the resistor input receives the generator's signal in full, hence 0.0 dB, where
// open terminals should let through next to nothing. The response measured before the refusal is
// kept although the calibration counts as aborted.
const TStepsCase StepsCases[] = {
    {"BothSteps", TRunState::Idle, false, TRunEnd::CalibrationDone, true, true, true, nullptr},
    {"OpenReadsAShort", TRunState::OpenCalibration, true, TRunEnd::CalibrationAborted, true, false,
     false,
     "Open calibration failed: the resistor input picks up 0.0 dB of the generator side; are "
     "the Zx terminals open?"},
};

INSTANTIATE_TEST_SUITE_P(CompensationRun, CompensationSteps, ::testing::ValuesIn(StepsCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CompensationRun, StopDuringTheResponsePhase_AbortsAndKeepsEarlierTables)
{
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 512;
    // A record that a new calibration would replace; the device name serves to recognise it
    // afterwards.
    TCompensationRecord Old;
    Old.Tables.HasOpen = true;
    Old.InputDevice = "earlier";
    Rig.Run.SetCompensation(Old);
    Rig.Run.btnStartClick(nullptr);
    // Stops only once the response phase has begun, when the amplitude phase is already over and
    // has results of its own that must not reach the record.
    ASSERT_TRUE(
        Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::ResponseCalibration; }, 30));
    Rig.Run.btnStartClick(nullptr); // the button is Stop now
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2));
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationAborted);
    EXPECT_GE(Rig.View.Find("Calibration aborted."), 0);
    EXPECT_EQ(Rig.Run.GetCompensation().InputDevice, "earlier");
    // The button is back to starting a calibration, not left as Stop.
    EXPECT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartCalibration);
}

// ---- the file

namespace {

TCompensationRecord SampleRecord()
{
    TCompensationRecord R;
    // The backslash and the line break cannot stand as they are in a file of one entry per line,
    // so the name makes the writer escape them; the damage case with the broken escape relies on
    // it.
    R.InputDevice = "Card \\ one\n(input)";
    R.OutputDevice = "Card one (output)";
    R.SampleRate = 96000;
    R.BlockLength = 4096;
    R.Swap = true;
    R.RefResistance = 22;
    R.KnownResistor = 100;
    // The damage cases look for this number, the known resistor, the block length and others as
    // literal text, so changing a value here means changing them too.
    R.GainRatio = 0.975L;
    R.ResponseTime = 1800000000;
    R.OpenTime = 1800000060;
    R.LoadTime = 1800000120;
    R.Tables.HasResponse = R.Tables.HasOpen = R.Tables.HasLoad = true;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        // At k = 0 this is exactly 1, which is what the zero response case searches for. At k = 3
        // the imaginary part is -0.0370370..., which the case with one number cuts into.
        R.Tables.Response[k] = TComplex{1 + 0.001L * k, -0.0123456789012345L * k};
        R.Tables.Open[k] = TComplex{1e-5L * k, 3e-6L};
        // An input of 20 kOhm with a capacitive part that doubles from one tone to the next,
        // reaching 6.3e-7 * 512 = 3.2e-4 at the tenth.
        R.Tables.InputLoad[k] = TComplex{1 / 20000.0L, 6.3e-7L * (1 << k)};
        R.Tables.ResponseError[k] = 1e-6L * (k + 1);
        R.Tables.OpenError[k] = 2e-7L;
        R.Tables.InputLoadError[k] = 3e-8L * (k + 1);
    }
    return R;
}

std::string ReadAll(const std::string& Path)
{
    // If the file cannot be opened, the result is an empty text and not an error.
    std::ifstream F(Path);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
}

void WriteAll(const std::string& Path, const std::string& Text)
{
    // Truncating matters for a text shorter than the old one, which would otherwise keep the old
    // end.
    std::ofstream F(Path, std::ios::trunc);
    F << Text;
}

} // namespace

TEST(CompensationFile, SavedRecord_ReadsBackTheSame)
{
    // The folder and what is in it are deleted when this object goes out of scope.
    QTemporaryDir Dir;
    const std::string Path = Dir.filePath("vornik.cal").toStdString();
    const TCompensationRecord R = SampleRecord();
    std::string Error;
    ASSERT_TRUE(SaveCompensationFile(Path, R, Error)) << Error;
    TCompensationRecord Back;
    ASSERT_TRUE(LoadCompensationFile(Path, Back, Error)) << Error;
    EXPECT_EQ(Back.InputDevice, R.InputDevice);
    EXPECT_EQ(Back.OutputDevice, R.OutputDevice);
    EXPECT_TRUE(Back.SameSetup(R.InputDevice, R.OutputDevice, 96000, 4096, true));
    EXPECT_EQ(Back.RefResistance, 22);
    EXPECT_EQ(Back.KnownResistor, 100);
    // 0.975L and 0.975 differ beyond double precision, so the value is rounded to double before
    // the comparison.
    EXPECT_EQ(static_cast<double>(Back.GainRatio), 0.975);
    EXPECT_EQ(Back.ResponseTime, R.ResponseTime);
    EXPECT_EQ(Back.OpenTime, R.OpenTime);
    EXPECT_EQ(Back.LoadTime, R.LoadTime);
    EXPECT_TRUE(Back.Tables.HasResponse && Back.Tables.HasOpen && Back.Tables.HasLoad);
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        // Kept to double precision.
        EXPECT_NEAR(double(Back.Tables.Response[k].Im), double(R.Tables.Response[k].Im), 1e-16);
        EXPECT_NEAR(double(Back.Tables.Open[k].Re), double(R.Tables.Open[k].Re), 1e-20);
        // The largest of these is 3.2e-4, where neighbouring doubles lie about 5e-20 apart; a
        // tolerance of 1e-22 therefore asks for the same double.
        EXPECT_NEAR(double(Back.Tables.InputLoad[k].Im), double(R.Tables.InputLoad[k].Im), 1e-22);
        EXPECT_NEAR(double(Back.Tables.ResponseError[k]), double(R.Tables.ResponseError[k]), 1e-22);
        EXPECT_NEAR(double(Back.Tables.InputLoadError[k]), double(R.Tables.InputLoadError[k]),
                    1e-24);
    }
}

TEST(CompensationFile, OnlyTheTablesMeasured_AreWrittenAndRead)
{
    QTemporaryDir Dir;
    const std::string Path = Dir.filePath("vornik.cal").toStdString();
    TCompensationRecord R = SampleRecord();
    // Only the flags are cleared and the numbers stay, so a missing section shows that the flags
    // decide what is written.
    R.Tables.HasOpen = R.Tables.HasLoad = false;
    std::string Error;
    ASSERT_TRUE(SaveCompensationFile(Path, R, Error)) << Error;
    EXPECT_EQ(ReadAll(Path).find("[Open]"), std::string::npos);
    TCompensationRecord Back;
    ASSERT_TRUE(LoadCompensationFile(Path, Back, Error)) << Error;
    EXPECT_TRUE(Back.Tables.HasResponse);
    EXPECT_FALSE(Back.Tables.HasOpen);
    EXPECT_FALSE(Back.Tables.HasLoad);
}

TEST(CompensationFile, MissingFile_IsNoRecordAndNoError)
{
    QTemporaryDir Dir;
    TCompensationRecord Back;
    Back.InputDevice = "kept";
    // Starts non-empty, so that the check sees the loader clear it: an empty reason is how a
    // missing file is told from a bad one.
    std::string Error = "x";
    EXPECT_FALSE(LoadCompensationFile(Dir.filePath("none.cal").toStdString(), Back, Error));
    EXPECT_TRUE(Error.empty());
    EXPECT_EQ(Back.InputDevice, "kept");
}

struct TDamage
{
    const char* Name;
    // Takes the text of a good file and returns the damaged one.
    std::function<std::string(const std::string&)> Change;
};

class CompensationFileDamaged : public ::testing::TestWithParam<TDamage>
{
};

TEST_P(CompensationFileDamaged, IsRefusedWithAReasonAndChangesNothing)
{
    QTemporaryDir Dir;
    const std::string Path = Dir.filePath("vornik.cal").toStdString();
    std::string Error;
    ASSERT_TRUE(SaveCompensationFile(Path, SampleRecord(), Error));
    const std::string Original = ReadAll(Path);
    const std::string Changed = GetParam().Change(Original);
    // A pattern that is not found leaves the text as it was; without this check such a case would
    // test an undamaged file.
    ASSERT_NE(Changed, Original) << GetParam().Name;
    WriteAll(Path, Changed);
    TCompensationRecord Back;
    Back.InputDevice = "kept";
    EXPECT_FALSE(LoadCompensationFile(Path, Back, Error)) << GetParam().Name;
    EXPECT_FALSE(Error.empty()) << GetParam().Name;
    // The reason has to fit on one line, even when the file holds binary data.
    EXPECT_EQ(Error.find('\n'), std::string::npos);
    // The caller's record must survive a refusal, including one discovered late in the file.
    EXPECT_EQ(Back.InputDevice, "kept");
}

std::string Replace(std::string Text, const std::string& From, const std::string& To)
{
    // Changes the first occurrence only; keys such as F3= stand in several sections, so the later
    // ones stay intact.
    const std::size_t At = Text.find(From);
    if (At != std::string::npos)
        Text.replace(At, From.size(), To);
    return Text;
}

// The case with one number removes " -0.037" from the F3 line, so the remaining digits join the
// real part and a single number is left. Tests are named by index because these names contain
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompensationFileDamaged,
    ::testing::Values(
        TDamage{"cut short", [](const std::string& T) { return T.substr(0, T.size() * 2 / 3); }},
        TDamage{"not a number", [](const std::string& T) { return Replace(T, "F3=", "F3=x"); }},
        TDamage{"one number", [](const std::string& T) { return Replace(T, " -0.037", ""); }},
        TDamage{"infinite", [](const std::string& T) { return Replace(T, "F1=", "F1=inf "); }},
        TDamage{"zero response",
                [](const std::string& T) {
                    // Replaces the rest of the line from F0= on, keeping its line end. If the text
                    // is not found it comes back unchanged and the test fails on that.
                    const std::size_t At = T.find("F0=1 ");
                    return At == std::string::npos
                               ? T
                               : T.substr(0, At) + "F0=0 0" + T.substr(T.find('\n', At));
                }},
        TDamage{"no version", [](const std::string& T) { return Replace(T, "Version=2", ""); }},
        TDamage{"another version",
                [](const std::string& T) { return Replace(T, "Version=2", "Version=3"); }},
        TDamage{"bad block length",
                [](const std::string& T) {
                    return Replace(T, "Block length=4096", "Block length=3000");
                }},
        TDamage{"bad swap", [](const std::string& T) { return Replace(T, "Swap=1", "Swap=yes"); }},
        TDamage{"bad date",
                [](const std::string& T) { return Replace(T, "Date=2027", "Date=last year"); }},
        TDamage{"bad escape", [](const std::string& T) { return Replace(T, "\\x5c", "\\x5"); }},
        TDamage{"no known resistor",
                [](const std::string& T) { return Replace(T, "Known resistor=100", ""); }},
        TDamage{"binary",
                [](const std::string&) {
                    // The length is given because the bytes include a zero, which would end a C
                    // string. The literal is split after \x7f because the E that follows is a hex
                    // digit and would be taken into the escape.
                    return std::string("\x7f"
                                       "ELF\x01\x02\x00\xff",
                                       8);
                }}),
    [](const auto& Info) { return "Case" + std::to_string(Info.index); });

// Values no calibration produces, in a file that is otherwise whole.
INSTANTIATE_TEST_SUITE_P(
    Values, CompensationFileDamaged,
    ::testing::Values(TDamage{"gain ratio 0",
                              [](const std::string& T) {
                                  return Replace(T, "Gain ratio=0.975", "Gain ratio=0");
                              }},
                      TDamage{"gain ratio 1e6",
                              [](const std::string& T) {
                                  return Replace(T, "Gain ratio=0.975", "Gain ratio=1e6");
                              }},
                      TDamage{"gain ratio negative",
                              [](const std::string& T) {
                                  return Replace(T, "Gain ratio=0.975", "Gain ratio=-1");
                              }},
                      TDamage{"response 1e10",
                              [](const std::string& T) {
                                  // The search for F6= starts at the section's heading, because
                                  // the tables share their key names; the line is then replaced up
                                  // to its end.
                                  const std::size_t At = T.find("F6=", T.find("[Response]"));
                                  return T.substr(0, At) + "F6=1e10 0" + T.substr(T.find('\n', At));
                              }},
                      TDamage{"response 1e-3",
                              [](const std::string& T) {
                                  const std::size_t At = T.find("F2=", T.find("[Response]"));
                                  return T.substr(0, At) + "F2=0.001 0" +
                                         T.substr(T.find('\n', At));
                              }},
                      TDamage{"open 1e300",
                              [](const std::string& T) {
                                  // Finite as a double, unlike the infinite case above, so a check
                                  // for finiteness alone would accept it.
                                  const std::size_t At = T.find("F0=", T.find("[Open]"));
                                  return T.substr(0, At) + "F0=1e300 1e300" +
                                         T.substr(T.find('\n', At));
                              }},
                      TDamage{"open 0.5",
                              [](const std::string& T) {
                                  // The sample has 4e-5 here, so this is 12500 times as large
                                  // though an ordinary number.
                                  const std::size_t At = T.find("F4=", T.find("[Open]"));
                                  return T.substr(0, At) + "F4=0.5 0" + T.substr(T.find('\n', At));
                              }},
                      TDamage{"input load of 1 ohm",
                              [](const std::string& T) {
                                  // The table holds admittances, so 1 stands for an input of 1
                                  // ohm.
                                  const std::size_t At = T.find("F3=", T.find("[Load]"));
                                  return T.substr(0, At) + "F3=1 0" + T.substr(T.find('\n', At));
                              }},
                      TDamage{"input load negative",
                              [](const std::string& T) {
                                  // A negative real part would be an input that delivers power
                                  // instead of taking it.
                                  const std::size_t At = T.find("F3=", T.find("[Load]"));
                                  return T.substr(0, At) + "F3=-0.1 0" + T.substr(T.find('\n', At));
                              }},
                      TDamage{"negative error",
                              [](const std::string& T) {
                                  // The E entries are the sizes of errors, which cannot be below
                                  // zero.
                                  const std::size_t At = T.find("E1=", T.find("[Open]"));
                                  return T.substr(0, At) + "E1=-1" + T.substr(T.find('\n', At));
                              }},
                      TDamage{"known resistor 0",
                              [](const std::string& T) {
                                  return Replace(T, "Known resistor=100", "Known resistor=0");
                              }},
                      TDamage{"load's R above 1 GOhm",
                              [](const std::string& T) {
                                  // 2e9 is 2 GOhm, twice the limit in the case's name.
                                  return Replace(T, "Reference resistor=22",
                                                 "Reference resistor=2e9");
                              }}),
    [](const auto& Info) { return "Case" + std::to_string(Info.index); });

// A file of the version before the input's admittance was kept: its load
// table (R acting loaded, for the R it names) is converted, and a file
// without a load step loads whatever R it names.
TEST(CompensationFile, EarlierVersion_LoadsWithItsLoadTableConverted)
{
    // Written out by hand, because saving produces version 2.
    const std::string Head = "[Corrections]\nVersion=1\nInput device=in\nOutput device=out\n"
                             "Sample rate=48000\nBlock length=2048\nSwap=0\n";
    std::string Response = "[Response]\nDate=2027-01-15T08:00:00Z\n";
    std::string Load = "[Load]\nDate=2027-01-15T08:01:00Z\nKnown resistor=1000\n";
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        Response += "F" + std::to_string(k) + "=1.001 -0.002\n";
        // 1 kOhm in parallel with 20 kOhm.
        Load += "F" + std::to_string(k) + "=952.380952380952 0\n";
    }
    QTemporaryDir Dir;
    const std::string Path = Dir.filePath("vornik.cal").toStdString();
    // An R of 0 is accepted in the first text because there is no load table to convert with it.
    const struct
    {
        const char* Name;
        std::string Text;
        bool HasLoad;
    } cases[] = {
        {"response only, R 0", Head + "Reference resistor=0\nGain ratio=0.97\n" + Response, false},
        {"response and load", Head + "Reference resistor=1000\nGain ratio=0.97\n" + Response + Load,
         true},
    };
    for (const auto& c : cases) {
        // Both cases use the same path, so the file with the load table, coming last, is the one
        // left for the check after the loop.
        WriteAll(Path, c.Text);
        TCompensationRecord Back;
        std::string Error;
        ASSERT_TRUE(LoadCompensationFile(Path, Back, Error)) << c.Name << ": " << Error;
        EXPECT_TRUE(Back.Tables.HasResponse) << c.Name;
        EXPECT_EQ(Back.Tables.HasLoad, c.HasLoad) << c.Name;
        if (c.HasLoad) {
            EXPECT_EQ(Back.RefResistance, 1000);
            // The conversion takes R's own share off the loaded value's admittance: 1 / 952.381 -
            // 1 / 1000 = 0.00105 - 0.001 = 0.00005, which is 1 / 20000.
            for (const TComplex& Y : Back.Tables.InputLoad)
                EXPECT_NEAR(double(Y.Re), 1 / 20000.0, 1e-15);
            // Another R: in parallel with the same 20 kOhm input.
            const TComplex Reff = EffectiveReference(100, Back.Tables.InputLoad[4]);
            // 100 ohms beside 20 kOhm act as 99.50 ohms.
            EXPECT_NEAR(double(Reff.Re), 100 * 20000 / 20100.0, 1e-9);
        }
    }
    // Saving it again writes the present version, which reads back the same.
    TCompensationRecord Back;
    std::string Error;
    ASSERT_TRUE(LoadCompensationFile(Path, Back, Error));
    // Overwrites the version 1 file it was just loaded from.
    ASSERT_TRUE(SaveCompensationFile(Path, Back, Error));
    TCompensationRecord Again;
    ASSERT_TRUE(LoadCompensationFile(Path, Again, Error)) << Error;
    EXPECT_NEAR(double(Again.Tables.InputLoad[9].Re), 1 / 20000.0, 1e-15);
}

TEST(CompensationFile, UtcTimeAndAge_Texts)
{
    EXPECT_EQ(UtcTimeText(1800000000), "2027-01-15T08:00:00Z");
    std::int64_t T = 0;
    EXPECT_TRUE(ParseUtcTime("2027-01-15T08:00:00Z", T));
    EXPECT_EQ(T, 1800000000);
    // Refused are a space in place of the T, a month 13, a character after the Z and a missing Z,
    // so the text must match the form in full.
    for (const char* Bad : {"", "2027-01-15 08:00:00Z", "2027-13-15T08:00:00Z",
                            "2027-01-15T08:00:00Zx", "2027-01-15T08:00:00"})
        EXPECT_FALSE(ParseUtcTime(Bad, T)) << Bad;
    // The arguments are the earlier time and the present, in seconds; the unit grows with the
    // difference, and a count of one takes the singular.
    EXPECT_EQ(AgeText(1000, 1000), "0 minutes");
    EXPECT_EQ(AgeText(0, 60), "1 minute");
    EXPECT_EQ(AgeText(0, 3 * 3600), "3 hours");
    EXPECT_EQ(AgeText(0, 5 * 86400), "5 days");
}

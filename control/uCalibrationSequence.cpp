/*
 * Runs a calibration as a list of phases in FPlan, with FIndex marking the current one. Begin
 * starts a phase through its row of the Phases table; the input's stop callback leads to
 * PhaseEnded, whose End method either accepts the result, so that Advance moves on, or has already
 * dealt with a failure. Ratio phases average blocks in FRatio and turn the result into
 * compensation tables. In a whole run, Ask puts the open and load steps to the view first. Stop
 * redirects the callback first, so an abort is not taken for a phase's end.
 */
#include "uCalibrationSequence.h"

#include "uCompensationFile.h"
#include "uEngStr.h"
#include "uRunControl.h"
#include "uSignalIn.h"
#include "uSignalOut.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace {

// The calibration's trapezoid: 0.1 ms ramps, 1 ms flat parts.
constexpr long double TrapeziumRise = 1e-4L;
constexpr long double TrapeziumHold = 1e-3L;

// A ratio phase lets this much signal pass before it averages (the card's
// coupling capacitors settle), then averages about a second.
constexpr long double RatioSettleSeconds = 0.25L;
constexpr long double RatioAverageSeconds = 1.0L;
constexpr int RatioMinimumBlocks = 4;
// Plausible results of the open and load steps (OpenLimit, LoadLimitLow,
// LoadLimitHigh of uCompensation.h): crosstalk below -20 dB, an effective
// reference within a factor of two of R.
// The lowest input resistance of an ordinary line input.
constexpr long double LowestLineInput = 10000;

std::string FrequencyRange(std::uint32_t Rate, std::uint32_t L, TToneSet Tones)
{
    return FloatToEngStr(ToneFrequency(Tones, Rate, L, 0)) + "Hz to " +
           FloatToEngStr(ToneFrequency(Tones, Rate, L, EstimateFrequencyCount - 1)) + "Hz";
}

std::string Decibels(long double Ratio)
{
    long double Db = Ratio > 0 ? 20 * std::log10(Ratio) : -999;
    // No "-0.0" for a value that rounds to zero.
    if (std::fabs(Db) < 0.05L)
        Db = 0;
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "%.1f", static_cast<double>(Db));
    return Buf;
}

long double Magnitude(const TComplex& Z)
{
    return std::sqrt(ComplexSqrAbs(Z));
}

// Only the open and load steps are ever asked for, so whatever is not open is taken as load.
const char* StepName(TRunState Phase)
{
    return Phase == TRunState::OpenCalibration ? "Open" : "Load";
}

} // namespace

TStepPrompt MakeStepPrompt(TCalibrationStep Step, long double R, long double Known, bool AfterShort)
{
    TStepPrompt P;
    P.Step = Step;
    switch (Step) {
    case TCalibrationStep::Short:
        P.Connect = "Join the Zx terminals with a wire";
        break;
    case TCalibrationStep::Open:
        P.Connect = AfterShort ? "Remove the wire and leave the Zx terminals open"
                               : "Leave the Zx terminals open (nothing connected)";
        P.SkipCost = "the crosstalk between the inputs stays uncorrected, which shifts "
                     "impedances far above R";
        break;
    case TCalibrationStep::Load:
        P.KnownOhms = Known > 0 ? Known : R;
        P.Connect = "Connect the known resistor of " + FloatToStrG(P.KnownOhms, 6) +
                    " Ohm between the Zx terminals";
        // The figure is R over the lowest line input in percent: R = 100 Ohm gives 100 * 100 /
        // 10000 = 1 %.
        P.SkipCost = "the card's input load on R stays uncorrected: a card input of 10 kOhm "
                     "would make readings up to " +
                     FloatToStrG(100 * R / LowestLineInput, 2) +
                     " % high at R = " + FloatToStrG(R, 6) + " Ohm";
        break;
    }
    return P;
}

// ---------------------------------------------------------------------------
// The phase table

struct TCalibrationSequence::TPhase
{
    // One row ties a run state to the methods that start and end it. End returns true when the
    // sequence may go on, and false when it has already settled what happens next.
    TRunState State;
    const char* Name; // its lines begin so
    void (TCalibrationSequence::*Begin)();
    bool (TCalibrationSequence::*End)(QObject* Sender);
};

// The order of a run comes from FPlan, not from these rows, which Find searches by state. The
// three ratio phases share one pair of methods, which tell them apart by FPlan[FIndex].
const TCalibrationSequence::TPhase TCalibrationSequence::Phases[] = {
    {TRunState::OffsetCalibration, "Offset calibration", &TCalibrationSequence::BeginOffset,
     &TCalibrationSequence::EndInputPhase},
    {TRunState::AmplitudeCalibration, "Amplitude calibration",
     &TCalibrationSequence::BeginAmplitude, &TCalibrationSequence::EndInputPhase},
    {TRunState::ResponseCalibration, "Response calibration", &TCalibrationSequence::BeginRatio,
     &TCalibrationSequence::EndRatio},
    {TRunState::OpenCalibration, "Open calibration", &TCalibrationSequence::BeginRatio,
     &TCalibrationSequence::EndRatio},
    {TRunState::LoadCalibration, "Load calibration", &TCalibrationSequence::BeginRatio,
     &TCalibrationSequence::EndRatio},
};

TCalibrationSequence::TCalibrationSequence(TRunControl& Run) : FRun(Run) {}

const TCalibrationSequence::TPhase* TCalibrationSequence::Find(TRunState State) const
{
    for (const TPhase& P : Phases)
        if (P.State == State)
            return &P;
    return nullptr;
}

const TCalibrationSequence::TPhase& TCalibrationSequence::Current() const
{
    // Find's result is used without a test for null, so FPlan may hold only states that have a row
    // in Phases, and FIndex must lie within FPlan.
    return *Find(FPlan[FIndex]);
}

// ---------------------------------------------------------------------------
// Starting, answering, stopping

void TCalibrationSequence::Start()
{
    if (!FRun.FSignalIn || !FRun.FSignalOut)
        return;
    FWhole = true;
    FAwaiting = false;
    FKnown = FProposed;
    FPlan = {TRunState::OffsetCalibration, TRunState::AmplitudeCalibration,
             TRunState::ResponseCalibration, TRunState::OpenCalibration,
             TRunState::LoadCalibration};
    Begin(0);
}

void TCalibrationSequence::StartStep(TRunState Phase, long double Known)
{
    if (!FRun.FSignalIn || !FRun.FSignalOut || FRun.FState != TRunState::Idle || FRun.FRecording)
        return;
    // The negated comparison also turns away NaN, for which Known > 0 is false. The test comes
    // before any member is changed, so a refused call leaves the sequence as it was.
    if (Phase == TRunState::LoadCalibration && (!(Known > 0) || !std::isfinite(Known))) {
        FRun.LogMessage("Load calibration: the known resistor must be a number of ohms above 0.",
                        false);
        return;
    }
    FWhole = false;
    FAwaiting = false;
    FKnown = Known;
    FPlan = {Phase};
    Begin(0);
}

void TCalibrationSequence::ContinueStep(long double Known)
{
    if (!FAwaiting || !FRun.FSignalIn || !FRun.FSignalOut)
        return;
    if (FPlan[FIndex] == TRunState::LoadCalibration) {
        if (!(Known > 0) || !std::isfinite(Known)) {
            FRun.LogMessage(
                "Load calibration: the known resistor must be a number of ohms above 0.", false);
            // FAwaiting is still true here, so the question stays open and the user can answer
            // again with another value.
            return;
        }
        FKnown = Known;
    }
    // Cleared before Begin: the phase can fail while it starts, and Stop would end the run a
    // second time if it still saw a step waiting.
    FAwaiting = false;
    Begin(FIndex);
}

void TCalibrationSequence::SkipStep()
{
    if (!FAwaiting)
        return;
    FAwaiting = false;
    FRun.LogMessage(
        std::string(StepName(FPlan[FIndex])) + " step skipped: " + FPrompt.SkipCost + ".", true);
    Advance(nullptr);
}

void TCalibrationSequence::Stop()
{
    TSignalIn* In = FRun.FSignalIn;
    if (In) {
        // The callback has to change before the input stops. If the close still reached
        // PhaseEnded, the stop would be handled as the end of a phase and the plan could move on.
        In->SetOnStop([this](QObject* S) { FRun.OnStop(S); });
        In->Stop();
    }
    if (FRun.FSignalOut)
        FRun.FSignalOut->Stop();
    // This also signals the begin methods: BeginAmplitude and BeginRatio wait for the output
    // device while messages are processed, and a handler other than StopCalibration tells them
    // afterwards that the run was stopped.
    FRun.FStartHandler = TStartHandler::StartCalibration;
    FRun.LogMessage("Calibration aborted.", false);
    // Nothing records while a step is asked: no close will end the run.
    if (FAwaiting) {
        FAwaiting = false;
        FRun.OnStop(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Moving through the plan

void TCalibrationSequence::Begin(std::size_t Index)
{
    FIndex = Index;
    (this->*Current().Begin)();
}

// False from End means the run has ended or a refused step has been asked again, so nothing may
// advance. The test for an empty plan keeps Current from indexing nothing.
void TCalibrationSequence::PhaseEnded(QObject* Sender)
{
    if (FPlan.empty() || !(this->*Current().End)(Sender))
        return;
    Advance(Sender);
}

void TCalibrationSequence::Advance(QObject* Sender)
{
    (void)Sender;
    // In a whole run of five phases the response phase is index 2; its end leads to index 3, the
    // open step, which is asked. After the load step, index 4, 5 >= 5 ends the run.
    if (FIndex + 1 >= FPlan.size()) {
        Done();
        return;
    }
    ++FIndex;
    const TRunState Next = FPlan[FIndex];
    if (FWhole && (Next == TRunState::OpenCalibration || Next == TRunState::LoadCalibration)) {
        Ask();
        return;
    }
    Begin(FIndex);
}

// Continue runs the step within this call, Skip moves on without a line, and any other answer
// leaves the run waiting for ContinueStep, SkipStep or Stop. Advance may come back here, so a view
// that skips both steps reaches Done before the first call returns.
void TCalibrationSequence::Ask()
{
    const bool Open = FPlan[FIndex] == TRunState::OpenCalibration;
    FPrompt = MakeStepPrompt(Open ? TCalibrationStep::Open : TCalibrationStep::Load,
                             FRun.GetRefResistance(), FKnown, Open);
    const TStepAnswer Answer = FRun.FView.AskStep(FPrompt);
    FAnsweredAtOnce = Answer == TStepAnswer::Continue;
    if (Answer == TStepAnswer::Continue) {
        FAwaiting = true;
        ContinueStep(FPrompt.KnownOhms);
        return;
    }
    if (Answer == TStepAnswer::Skip) {
        // A front end that offers no steps: nothing to say.
        Advance(nullptr);
        return;
    }
    // Nothing records until the answer; the start button still stops.
    FAwaiting = true;
    FRun.FRecording = false;
    FRun.FStartHandler = TStartHandler::StopCalibration;
    FRun.FView.ShowRecording(false, "Stop");
    FRun.SetState(TRunState::AwaitingStep, TRunEnd::None);
}

void TCalibrationSequence::Done()
{
    // End the run (LED off, caption "Start") without reporting it yet: the
    // state change below says how it ended, after the last line.
    FRun.FRecording = false;
    FRun.FView.ShowRecording(false, "Start");
    FRun.FState = TRunState::Idle;
    if (FWhole) {
        FRun.FStartHandler = TStartHandler::StartCalibration;
        FRun.FView.ShowRunMode(TRunMode::Measurement);
        FRun.SetRunMode(TRunMode::Measurement);
        FRun.FCalibrated = true;
        FRun.LogMessage("Calibration done.", true);
        FRun.SetState(TRunState::Idle, TRunEnd::CalibrationDone);
        return;
    }
    FRun.FStartHandler = FRun.FRunMode == TRunMode::Calibration ? TStartHandler::StartCalibration
                                                                : TStartHandler::StartMeasurement;
    FRun.ApplyFixture();
    FRun.SetState(TRunState::Idle, TRunEnd::StepDone);
}

void TCalibrationSequence::Fail(QObject* Sender, const std::string& Line)
{
    // The reason goes out before Stop adds its abort line. FAwaiting is false while a phase runs,
    // so Stop leaves OnStop to the call below.
    if (!Line.empty())
        FRun.LogMessage(Line, false);
    Stop();
    FRun.OnStop(Sender);
}

void TCalibrationSequence::EndQuietly(QObject* Sender)
{
    if (FRun.FSignalOut)
        FRun.FSignalOut->Stop();
    if (FRun.FSignalIn)
        FRun.FSignalIn->SetOnStop([this](QObject* S) { FRun.OnStop(S); });
    FRun.OnStop(Sender);
}

void TCalibrationSequence::Refuse(QObject* Sender, const std::string& Line)
{
    // A front end that answered at once would be asked the same again.
    if (!FWhole || FAnsweredAtOnce) {
        Fail(Sender, Line);
        return;
    }
    FRun.LogMessage(Line, false);
    // BeginRatio saves the input steps anew and then sets them to 0. Without this line a repeated
    // step would save those zeros, and the original steps would be lost.
    RestoreInputSteps();
    Ask();
}

// ---------------------------------------------------------------------------
// Offset and amplitude

void TCalibrationSequence::BeginOffset()
{
    TSignalIn* In = FRun.FSignalIn;
    // Both streams stop before the callbacks are set, so the close of an earlier recording does
    // not come in as the end of the offset phase.
    In->Stop();
    FRun.FSignalOut->Stop();
    FRun.LogMessage("Offset calibration...", true);
    In->SetOnStop([this](QObject* S) { PhaseEnded(S); });
    In->SetOnOverload([this](std::int32_t Ch) { return FRun.ReduceOutputLevel(Ch); });
    In->SetOnLowLevel({});
    In->SetOnCalibrationBlock([this](const TDataMatrix& Data) { FRun.PlotBlock(Data); });
    FRun.FOutputLimitReached = false;
    FRun.FLimitBlocks = 0;
    TRunView& View = FRun.FView;
    View.SetBottomAxis(false, "ms");
    View.SetSeriesTitle(TSeries::Series1, "Channel 1");
    View.SetSeriesTitle(TSeries::Series2, "Channel 2");
    View.SetSeriesTitle(TSeries::Series3, " ");
    FRun.SetState(TRunState::OffsetCalibration, TRunEnd::None);
    In->StartOffsetCalibration();
    FRun.FStartHandler = TStartHandler::StopCalibration;
}

void TCalibrationSequence::BeginAmplitude()
{
    TSignalOut* Out = FRun.FSignalOut;
    FRun.LogMessage("Amplitude calibration...", true);
    FRun.SetAllOutputAttenuation(0);
    // What the offset phase found at its output level does not hold for the
    // test signal's.
    FRun.FOutputLimitReached = false;
    FRun.FLimitBlocks = 0;
    Out->Trapezium(TrapeziumRise, TrapeziumHold);
    // Trapezium waits for the output device by processing messages; the user
    // may have stopped the calibration (or the channels may have gone) in the
    // meantime. The input is idle here, so no close will end the run: end it.
    if (FRun.FStartHandler != TStartHandler::StopCalibration || !FRun.FSignalIn ||
        !FRun.FSignalOut) {
        EndQuietly(nullptr);
        return;
    }
    if (!Out->Playing()) {
        // Nothing plays: the input would calibrate on silence.
        Fail(nullptr, "Calibration stopped: the output device could not be opened.");
        return;
    }
    const DWORD Period = Out->GetBufferLength();
    if (Period == 0) {
        Fail(nullptr, "");
        return;
    }
    TSignalIn* In = FRun.FSignalIn;
    In->SetOnStop([this](QObject* S) { PhaseEnded(S); });
    FRun.SetState(TRunState::AmplitudeCalibration, TRunEnd::None);
    // One buffer is taken as one period of the trapezoid: 48000 samples a second and a buffer of
    // 96 samples give 500 Hz. A length of 0 was refused above because it is the divisor here.
    const long double Freq =
        static_cast<long double>(Out->GetSampleRate()) / static_cast<long double>(Period);
    // An exception becomes an ordinary failure, because this code runs inside the input's close
    // handler and should not throw through it.
    try {
        In->StartAmplitudeCalibration(Freq);
    } catch (const std::exception& E) {
        Fail(nullptr, std::string("Amplitude calibration: ") + E.what());
    }
}

bool TCalibrationSequence::EndInputPhase(QObject* Sender)
{
    if (FRun.FSignalIn && FRun.FSignalIn->PhaseFailed()) {
        // The input could not record a step: abort, as the stop button does.
        Fail(Sender, "");
        return false;
    }
    if (!FRun.FSignalIn || !FRun.FSignalOut) {
        FRun.OnStop(Sender);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Ratio phases: response, open and load

void TCalibrationSequence::BeginRatio()
{
    const TRunState Phase = FPlan[FIndex];
    const std::string Name = Current().Name;
    if (Phase == TRunState::ResponseCalibration)
        FRun.LogMessage("Response calibration...", true);
    else if (Phase == TRunState::OpenCalibration)
        FRun.LogMessage("Open calibration: nothing connected between the Zx terminals...", true);
    else
        FRun.LogMessage("Load calibration: the known resistor of " + FloatToStrG(FKnown, 6) +
                            " Ohm in the place of Zx...",
                        true);
    TSignalIn* In = FRun.FSignalIn;
    TSignalOut* Out = FRun.FSignalOut;
    In->Stop();
    Out->Stop();
    FRun.FStartHandler = TStartHandler::StopCalibration;
    FRun.FOutputLimitReached = false;
    const bool HasSteps = In->GetAttenuationCount() > 0;
    // The present input steps are saved before both are set to 0 below; RestoreInputSteps puts
    // them back once the tables are stored or the step is refused.
    FSavedSteps[0] = HasSteps ? In->GetAttenuation(0) : 0;
    FSavedSteps[1] = HasSteps ? In->GetAttenuation(1) : 0;
    FRun.SetState(Phase, TRunEnd::None);
    FRun.ApplyFixture();
    // Both inputs at full volume: the resistor side is weak in the open step.
    if (HasSteps) {
        In->SetAttenuation(0, 0);
        In->SetAttenuation(1, 0);
    }
    FRun.SetAllOutputAttenuation(0);
    FRun.MatchSampleRates();
    const TToneSet Tones = FRun.GetToneSet();
    if (const std::string Error = ToneRateError(Tones, Out->GetSampleRate()); !Error.empty()) {
        Fail(nullptr, Name + " failed: " + Error + ".");
        return;
    }
    Out->ToneSignal(Tones);
    // The generator waits for the output device by processing messages; the user
    // may have stopped the step (or the channels may have gone) meanwhile.
    if (FRun.FStartHandler != TStartHandler::StopCalibration || !FRun.FSignalIn ||
        !FRun.FSignalOut || FRun.FState != Phase) {
        if (FRun.FSignalOut)
            FRun.FSignalOut->Stop();
        if (FRun.FSignalIn)
            FRun.FSignalIn->SetOnStop([this](QObject* S) { FRun.OnStop(S); });
        // If FState has moved on, the run has already been ended elsewhere, and OnStop must not
        // run again for it.
        if (FRun.FState == Phase)
            FRun.OnStop(nullptr);
        return;
    }
    if (!Out->Playing()) {
        Fail(nullptr, Name + " failed: the output device could not be opened.");
        return;
    }
    const DWORD Length = Out->GetBufferLength();
    const DWORD Rate = In->GetSampleRate();
    if (!HasSteps || !IsToneBlockLength(Tones, Length) || Rate == 0) {
        Fail(nullptr,
             Name + " failed: the measuring signal cannot be recorded in blocks of one period.");
        return;
    }
    // A recorded block as long as the generator's buffer covers one period of the signal;
    // IsToneBlockLength has just checked that length for the tone set.
    In->BufferLength = Length;
    const long double BlockSeconds = static_cast<long double>(Length) / Rate;
    // Both counts round up. Blocks of 4096 samples at 48000 a second last about 85.3 ms, so 0.25 s
    // takes 3 blocks to settle and 1 s takes 12 to average. FRatioSkipBlocks keeps the first count
    // for restarts, while FRatioSkip counts down.
    FRatioSkipBlocks = static_cast<int>(std::ceil(RatioSettleSeconds / BlockSeconds));
    FRatioSkip = FRatioSkipBlocks;
    FRatioWanted = std::max(RatioMinimumBlocks,
                            static_cast<int>(std::ceil(RatioAverageSeconds / BlockSeconds)));
    FRatio.Clear();
    FRatioBadBlock = false;
    In->SetOnOverload([this](std::int32_t Ch) { return RatioOverload(Ch); });
    In->SetOnLowLevel({});
    In->SetOnStop([this](QObject* S) { PhaseEnded(S); });
    In->StartMeasurement();
}

// Blocks let pass for settling return true without being looked at. Later ones go into FRatio; the
// block that brings the count to FRatioWanted is still included, and the false returned for it
// closes the recording, which leads to EndRatio.
bool TCalibrationSequence::AddRatioBlock(TDataMatrix& Data, bool Swap)
{
    if (FRatioSkip > 0) {
        --FRatioSkip;
        return true;
    }
    if (!FRatio.AddBlock(Data, Swap, FRun.GetToneSet())) {
        FRatioBadBlock = true;
        return false;
    }
    // Enough: end the recording; the close ends the phase.
    return FRatio.BlockCount() < FRatioWanted;
}

std::int32_t TCalibrationSequence::RatioOverload(std::int32_t Ch)
{
    // A calibration only lowers the output; the open and load steps follow
    // the measurement's rule. Either way the average starts again.
    const std::int32_t Result = FRun.FState == TRunState::ResponseCalibration
                                    ? FRun.ReduceOutputLevel(Ch)
                                    : FRun.HandleSaturation(Ch);
    // Blocks taken at the old level must not be averaged with later ones, and a level change needs
    // the settling time again. With 4096-sample blocks at 48000 a second, 3 are dropped and 12 are
    // counted from zero.
    FRatio.Clear();
    FRatioSkip = FRatioSkipBlocks;
    return Result;
}

void TCalibrationSequence::RestoreInputSteps()
{
    TSignalIn* In = FRun.FSignalIn;
    if (In && In->GetAttenuationCount() > 0) {
        In->SetAttenuation(0, FSavedSteps[0]);
        In->SetAttenuation(1, FSavedSteps[1]);
    }
}

// Starts from the stored record, so that one step keeps the tables of the others, but from a blank
// one when the setup differs. The result is a copy, which EndRatio stores only after the step was
// accepted.
TCompensationRecord TCalibrationSequence::RecordForThisSetup() const
{
    const std::uint32_t Rate = FRun.FSignalIn->GetSampleRate();
    const std::uint32_t Length = FRun.FSignalIn->BufferLength;
    const std::string In = FRun.InputDeviceName(), Out = FRun.OutputDeviceName();
    const bool Swap = FRun.GetSwap();
    const long double GainRatio = FRun.RoleGainRatio();
    TCompensationRecord C = FRun.FCompensation;
    if (!C.SameSetup(In, Out, Rate, Length, Swap, FRun.GetToneSet())) {
        C = TCompensationRecord{};
        C.InputDevice = In;
        C.OutputDevice = Out;
        C.SampleRate = Rate;
        C.BlockLength = Length;
        C.Tones = FRun.GetToneSet();
        C.Swap = Swap;
        C.GainRatio = GainRatio;
    }
    // Tables measured under other gains are brought to today's first.
    if (C.GainRatio > 0 && GainRatio > 0 && C.GainRatio != GainRatio) {
        // With a stored gain ratio of 1.0 and 1.25 today, a response of 0.8 becomes 1.0. The
        // errors take the same factor, which keeps their relative size. InputLoad is an
        // admittance, not a ratio of the two inputs, so it is left alone.
        const long double F = GainRatio / C.GainRatio;
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            ComplexScale(C.Tables.Response[k], F, C.Tables.Response[k]);
            ComplexScale(C.Tables.Open[k], F, C.Tables.Open[k]);
            C.Tables.ResponseError[k] *= F;
            C.Tables.OpenError[k] *= F;
        }
    }
    C.GainRatio = GainRatio;
    return C;
}

bool TCalibrationSequence::EndRatio(QObject* Sender)
{
    TSignalIn* In = FRun.FSignalIn;
    if (!In || !FRun.FSignalOut || In->PhaseFailed()) {
        Fail(Sender, "");
        return false;
    }
    In->Stop();
    FRun.FSignalOut->Stop();
    In->SetOnStop([this](QObject* S) { FRun.OnStop(S); });
    const std::string Name = Current().Name;
    TFrequencyTable Ratio{};
    TFrequencyValues RatioError{};
    // The recording can also have closed before enough blocks came in, so the count is checked
    // here again. Ratio is asked for last, when enough good blocks are known to be there.
    if (FRatioBadBlock || FRatio.BlockCount() < FRatioWanted || !FRatio.Ratio(Ratio, &RatioError)) {
        Fail(Sender, Name + " failed: no usable signal on the inputs.");
        return false;
    }
    // Worked on in a copy: a step that fails leaves the tables as they were.
    TCompensationRecord C = RecordForThisSetup();
    std::string Refusal;
    switch (FPlan[FIndex]) {
    case TRunState::ResponseCalibration:
        Refusal = TakeResponse(C, Ratio, RatioError);
        break;
    case TRunState::OpenCalibration:
        Refusal = TakeOpen(C, Ratio, RatioError);
        break;
    default:
        Refusal = TakeLoad(C, Ratio, RatioError);
        break;
    }
    if (!Refusal.empty()) {
        Refuse(Sender, Refusal);
        return false;
    }
    // The input steps go back only afterwards, so the record is built and stored under the steps
    // the phase measured with.
    FRun.StoreCompensation(C);
    RestoreInputSteps();
    return true;
}

std::string TCalibrationSequence::TakeResponse(TCompensationRecord& C, const TFrequencyTable& Ratio,
                                               const TFrequencyValues& Error)
{
    C.Tables.Response = Ratio;
    C.Tables.ResponseError = Error;
    C.Tables.HasResponse = TableUsable(Ratio, true);
    C.ResponseTime = FRun.Now();
    FRun.LogMessage("Response calibration: " +
                        ResponseSummary(Ratio, C.SampleRate, C.BlockLength, C.Tones) + ".",
                    true);
    return {};
}

std::string TCalibrationSequence::TakeOpen(TCompensationRecord& C, const TFrequencyTable& Ratio,
                                           const TFrequencyValues& Error)
{
    // The strongest frequency decides, since a large pickup at one of them is enough to show a
    // connection. A largest magnitude of 0.01 is reported as -40.0 dB.
    long double Worst = 0;
    for (const TComplex& K : Ratio)
        Worst = std::max(Worst, Magnitude(K));
    // Far more than any crosstalk: something is between the terminals.
    if (Worst > OpenLimit)
        return "Open calibration failed: the resistor input picks up " + Decibels(Worst) +
               " dB of the generator side; are the Zx terminals open?";
    C.Tables.Open = Ratio;
    C.Tables.OpenError = Error;
    C.Tables.HasOpen = true;
    C.OpenTime = FRun.Now();
    FRun.LogMessage("Open calibration: the resistor input picks up at most " + Decibels(Worst) +
                        " dB of the generator side (" +
                        FrequencyRange(C.SampleRate, C.BlockLength, C.Tones) + ").",
                    true);
    return {};
}

std::string TCalibrationSequence::TakeLoad(TCompensationRecord& C, const TFrequencyTable& Ratio,
                                           const TFrequencyValues& RatioError)
{
    TFrequencyTable Reff{};
    std::string Error;
    // LoadReference gets the tables already in C, so the response and open steps come before this
    // one in a whole run. From the measured ratio and the known resistor it fills Reff, what R
    // acts as at each frequency.
    if (!LoadReference(C.Tables, Ratio, FKnown, Reff, Error))
        return "Load calibration failed: " + Error + ".";
    // A card input in parallel with R lowers what R acts as: 100 Ohm beside 10 kOhm acts as about
    // 99.01 Ohm.
    const long double R = FRun.GetRefResistance();
    long double Lo = 0, Hi = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const long double M = Magnitude(Reff[k]);
        // The limits are multiples of R, and one frequency outside them refuses the step. The
        // range is negated as a whole so that NaN is refused too.
        if (!(M >= LoadLimitLow * R && M <= LoadLimitHigh * R))
            return "Load calibration failed: the reference resistor acts as " + FloatToEngStr(M) +
                   "Ohm, far from R = " + FloatToEngStr(R) +
                   "Ohm; check R, the known resistor's value and the wiring.";
        // The first frequency sets both bounds, because a start value of 0 would remain the
        // minimum.
        Lo = k == 0 ? M : std::min(Lo, M);
        Hi = k == 0 ? M : std::max(Hi, M);
    }
    // The card's part, the input that loads R, serves every R from now on.
    C.Tables.InputLoad = InputAdmittance(Reff, R);
    C.Tables.InputLoadError = LoadAdmittanceError(C.Tables, Ratio, RatioError, FKnown);
    C.Tables.HasLoad = true;
    C.KnownResistor = FKnown;
    C.RefResistance = R;
    C.LoadTime = FRun.Now();
    FRun.LogMessage("Load calibration: the reference resistor acts as " + FloatToEngStr(Lo) +
                        "Ohm to " + FloatToEngStr(Hi) + "Ohm (" +
                        FrequencyRange(C.SampleRate, C.BlockLength, C.Tones) + ").",
                    true);
    return {};
}

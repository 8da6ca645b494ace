/*
 * Runs measurements and calibrations over one attached input and one attached output, and passes
 * the results to a view. The start button acts through FStartHandler, while FState tells the
 * callbacks which phase is running. Recorded blocks pass the level rules first, which may move an
 * input or output step. The blocks that are kept reach EstimateImpedance, which sends them to the
 * calibration sequence in a ratio phase and otherwise through the input checks to the estimator.
 * The estimator's displays come back through ShowDisplay. Attach must come before a start, and
 * sample rates, tones and buffer length must be settled before stored corrections are compared
 * with them.
 */
#include "uRunControl.h"

#include "uSafeFile.h"

#include "uEngStr.h"
#include "uSignalIn.h"
#include "uSignalOut.h"
#include "uSoundServices.h"
#include "uWaveIn.h"
#include "uWaveOut.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

namespace {

// Texts of the start button.
const char* const CaptionStart = "Start";
const char* const CaptionStop = "Stop";

// Maps 0 to 1 and everything else to 0, so the result can index a pair of channels whatever is
// passed in.
std::int32_t OtherChannel(std::int32_t Ch)
{
    return Ch == 0 ? 1 : 0;
}

} // namespace

TRunControl::TRunControl(TRunView& View) : FView(View)
{
    // The estimator calls back into this object, so each display it makes goes straight to the
    // plots, the hints and the readings.
    FEstimate.OnDisplay = [this](const TImpedanceDisplay& Display) { ShowDisplay(Display); };
    FEstimate.OnLog = LogEvent();
    // Room for the largest plot (10 ms at the highest rate) and for a display.
    FX.reserve(1024);
    FY.reserve(1024);
    FY2.reserve(1024);
}

TRunControl::~TRunControl() = default;

// ---------------------------------------------------------------------------
// Channels

void TRunControl::Attach(TSignalOut* SignalOut, TSignalIn* SignalIn)
{
    FSignalOut = SignalOut;
    FSignalIn = SignalIn;
    // The link is made only when both channels are there. The handler holds the input pointer
    // itself, which is why Detach has to empty it before the input goes away.
    if (FSignalOut && FSignalIn) {
        TSignalIn* In = FSignalIn;
        FSignalOut->SetOnControlChange([In](QObject* Sender) { In->InvalidateInput(Sender); });
    }
    if (FSignalIn) {
        // The value EstimateImpedance returns decides how the run goes on: 0 continues, 1 ends it.
        FSignalIn->AddProcessing([this](TDataMatrix& Data) { return EstimateImpedance(Data); });
        FSignalIn->OnStart = [this](QObject* Sender) { OnStart(Sender); };
        FSignalIn->SetOnStop([this](QObject* Sender) { OnStop(Sender); });
        // A tenth of a second of frames, for example 4410 at 44100 frames per second. Starting a
        // measurement replaces it with the output's buffer length.
        FSignalIn->BufferLength = FSignalIn->GetSampleRate() / 10;
    }
    ApplyFixture();
}

// Unhooks the callbacks while both pointers are still set and clears the pointers last. From then
// on the methods that test them do nothing or return their neutral value.
void TRunControl::Detach()
{
    // A calibration waiting for its next step ends here: nothing would
    // answer it on channels that are gone.
    if (FSequence.AwaitingStep())
        FSequence.Stop();
    if (FSignalOut)
        FSignalOut->SetOnControlChange({});
    // The level and calibration callbacks are emptied, but the stop handler is set to OnStop, so
    // that a stop reported after this point still resets the state and the button.
    if (FSignalIn) {
        FSignalIn->SetOnStop([this](QObject* Sender) { OnStop(Sender); });
        FSignalIn->SetOnOverload({});
        FSignalIn->SetOnLowLevel({});
        FSignalIn->SetOnCalibrationBlock({});
    }
    FSignalOut = nullptr;
    FSignalIn = nullptr;
}

// ---------------------------------------------------------------------------
// Run mode and fixture

void TRunControl::SetRunMode(TRunMode Mode)
{
    // The mode also re-arms the start button. The fixture is set last because ApplyFixture reads
    // FRunMode.
    FRunMode = Mode;
    FStartHandler = Mode == TRunMode::Calibration ? TStartHandler::StartCalibration
                                                  : TStartHandler::StartMeasurement;
    ApplyFixture();
}

void TRunControl::UpdateFixture()
{
    ApplyFixture();
}

// Derives the terminals anew from the mode and the phase on each call, so it must run after either
// of them changes. Without an input, a selected device or a fixture for that device it does
// nothing.
void TRunControl::ApplyFixture()
{
    if (!FSignalIn)
        return;
    const int Device = FSignalIn->GetDevice();
    if (Device < 0)
        return;
    using TTerminals = vornik::platform::TFixtureControl::TTerminals;
    TTerminals Terminals =
        FRunMode == TRunMode::Calibration ? TTerminals::Shorted : TTerminals::Component;
    // The phase overrides the default of the mode: a calibration keeps the terminals shorted
    // except during its open and load steps. The known resistance is passed along in every case.
    if (FState == TRunState::OpenCalibration)
        Terminals = TTerminals::Open;
    else if (FState == TRunState::LoadCalibration)
        Terminals = TTerminals::Load;
    if (vornik::platform::TFixtureControl* Fixture =
            vornik::platform::WaveInFixture(static_cast<UINT>(Device)))
        Fixture->SetTerminals(Terminals, static_cast<double>(FSequence.KnownOhms()));
}

// ---------------------------------------------------------------------------
// The start button

void TRunControl::btnStartClick(QObject* Sender)
{
    // The handler, not FState, picks the action. Code that starts or ends a run therefore has to
    // update FStartHandler too, or the next click does the wrong thing.
    switch (FStartHandler) {
    case TStartHandler::StartCalibration:
        btnStartCalibrationClick(Sender);
        break;
    case TStartHandler::StopCalibration:
        btnStopCalibrationClick(Sender);
        break;
    case TStartHandler::StartMeasurement:
        btnStartMeasurementClick(Sender);
        break;
    case TStartHandler::StopMeasurement:
        btnStopMeasurementClick(Sender);
        break;
    }
}

// Prepares a measurement from stopped streams. The order matters: rates are matched before the
// tones are checked and generated, the buffer length is taken from the generated signal, and only
// then can the stored corrections be compared.
void TRunControl::btnStartMeasurementClick(QObject* Sender)
{
    (void)Sender;
    if (!FSignalIn || !FSignalOut)
        return;
    FSignalIn->Stop();
    FSignalOut->Stop();
    LogMessage("Start measurement...", true);
    // Step 0 is the highest output level. The level rules turn it down from there when an input
    // overloads.
    SetAllOutputAttenuation(0);
    MatchSampleRates();
    // A refusal leaves both streams stopped and comes before the button handler and the state are
    // changed, so the next click tries to start again.
    if (const std::string Error = ToneRateError(FTones, FSignalOut->GetSampleRate());
        !Error.empty()) {
        LogMessage("Measurement not started: " + Error + ".", false);
        return;
    }
    FSignalOut->ToneSignal(FTones);
    // Input blocks get the length of the output buffer, so that at equal rates one block spans one
    // signal period.
    FSignalIn->BufferLength = FSignalOut->GetBufferLength();
    FSignalIn->SetOnOverload([this](std::int32_t Ch) { return HandleSaturation(Ch); });
    FSignalIn->SetOnLowLevel([this](std::int32_t Ch) { return HandleLowLevel(Ch); });
    FEstimate.SetToneSet(FTones);
    FEstimate.StartMeasurement();
    FHints.Reset();
    // Must follow the rate, tone and buffer length settings above, since the corrections are
    // accepted only when they match all of them.
    ApplyCompensation();
    // Clears what an earlier run left behind. A limit still marked as reached would keep the
    // output from being turned down, and old silence or pace counts could end the new run early.
    FOutputLimitReached = false;
    FSilentSeconds = 0;
    FPaceValid = false;
    FView.SetBottomAxis(true, "Hz");
    FView.SetSeriesTitle(TSeries::Series1, "Re(Z) Ohm ");
    FView.SetSeriesTitle(TSeries::Series2, "Im(Z) Ohm ");
    FStartHandler = TStartHandler::StopMeasurement;
    // The state is set before the input starts, because the first block and a possible stop are
    // both interpreted by FState.
    SetState(TRunState::Measuring, TRunEnd::None);
    FSignalIn->StartMeasurement();
}

void TRunControl::btnStopMeasurementClick(QObject* Sender)
{
    (void)Sender;
    if (FSignalIn)
        FSignalIn->Stop();
    if (FSignalOut)
        FSignalOut->Stop();
    FStartHandler = TStartHandler::StartMeasurement;
    LogMessage("Stop measurement.", true);
}

void TRunControl::btnStartCalibrationClick(QObject* Sender)
{
    (void)Sender;
    FSequence.Start();
}

void TRunControl::btnStopCalibrationClick(QObject* Sender)
{
    (void)Sender;
    FSequence.Stop();
}

// ---------------------------------------------------------------------------
// Run phases

void TRunControl::OnStart(QObject* Sender)
{
    (void)Sender;
    FRecording = true;
    FView.ShowRecording(true, CaptionStop);
}

// Closes a run whichever way it ended. The kind of end is read from FState, so this has to happen
// before the state goes back to Idle.
void TRunControl::OnStop(QObject* Sender)
{
    (void)Sender;
    FRecording = false;
    FView.ShowRecording(false, CaptionStart);
    TRunEnd End = TRunEnd::None;
    switch (FState) {
    case TRunState::Measuring:
        End = TRunEnd::MeasurementStopped;
        break;
    case TRunState::OffsetCalibration:
    case TRunState::AmplitudeCalibration:
    case TRunState::ResponseCalibration:
    case TRunState::OpenCalibration:
    case TRunState::LoadCalibration:
    case TRunState::AwaitingStep:
        End = TRunEnd::CalibrationAborted;
        break;
    case TRunState::Idle:
        break;
    }
    // Remembered here because IsRatioPhase reads FState, which is Idle by the time the fixture is
    // reset below.
    const bool FromRatioPhase = IsRatioPhase();
    // A run that ended without the stop button (the device closed on its
    // own) leaves the button ready to start the next run of the mode.
    if (FStartHandler == TStartHandler::StopMeasurement ||
        FStartHandler == TStartHandler::StopCalibration)
        FStartHandler = FRunMode == TRunMode::Calibration ? TStartHandler::StartCalibration
                                                          : TStartHandler::StartMeasurement;
    if (FromRatioPhase)
        FSequence.RestoreInputSteps();
    // The fixture is applied after this change: with the state at Idle the open or load terminals
    // are no longer chosen, and the default of the mode returns.
    SetState(TRunState::Idle, End);
    if (FromRatioPhase)
        ApplyFixture();
}

// ---------------------------------------------------------------------------
// The calibration's steps

bool TRunControl::IsRatioPhase() const
{
    return FState == TRunState::ResponseCalibration || FState == TRunState::OpenCalibration ||
           FState == TRunState::LoadCalibration;
}

void TRunControl::btnStartOpenCalibrationClick(QObject* Sender)
{
    (void)Sender;
    FSequence.StartStep(TRunState::OpenCalibration);
}

void TRunControl::btnStartLoadCalibrationClick(QObject* Sender, long double Ohms)
{
    (void)Sender;
    FSequence.StartStep(TRunState::LoadCalibration, Ohms);
}

void TRunControl::ContinueStep(long double Ohms)
{
    FSequence.ContinueStep(Ohms);
}

void TRunControl::SkipStep()
{
    FSequence.SkipStep();
}

// The record takes effect in memory first. A failed save is only logged, so the corrections stay
// usable for this session and the listener is told either way.
void TRunControl::StoreCompensation(const TCompensationRecord& Record)
{
    FCompensation = Record;
    if (!FCompensationFile.empty()) {
        std::string Error;
        if (!SaveCompensationFile(FCompensationFile, FCompensation, Error))
            LogMessage("The channel corrections were not saved: " + Error + ".", false);
    }
    if (OnCompensationChanged)
        OnCompensationChanged(FCompensation);
}

void TRunControl::UseCompensationFile(const std::string& Path)
{
    // The path is kept even when the file turns out damaged or belongs to other devices, so the
    // next StoreCompensation writes a new table there. Only a path that is not writable is
    // forgotten.
    FCompensationFile = Path;
    if (Path.empty())
        return;
    // A path that is not a regular file (a device node, a FIFO, a folder) is
    // neither read nor ever replaced by a table.
    if (const std::string Why = vornik::platform::WhyNotWritable(Path); !Why.empty()) {
        LogMessage("The channel corrections file " + Why + ": it is neither read nor written.",
                   false);
        FCompensationFile.clear();
        return;
    }
    TCompensationRecord Record;
    std::string Error;
    // A load that fails with an empty error text is passed over without a message, and the
    // corrections in memory stay as they were.
    if (!LoadCompensationFile(Path, Record, Error)) {
        if (!Error.empty())
            LogMessage("The channel corrections file " + Path + " is damaged (" + Error +
                           "); ignored.",
                       false);
        return;
    }
    // The names are compared with the devices attached now, so the channels must be attached and
    // their devices selected before a file can be accepted.
    if (Record.InputDevice != InputDeviceName() || Record.OutputDevice != OutputDeviceName()) {
        LogMessage("The channel corrections in " + Path + " are for other devices; not used.",
                   true);
        return;
    }
    FCompensation = Record;
    LogMessage(LoadedCorrectionsText(Record, Path, Now()), true);
}

// Gives the estimator the stored corrections only if devices, tones, rate, block length and swap
// all equal those of this run. A mismatch is logged and the run measures uncorrected.
void TRunControl::ApplyCompensation()
{
    // Cleared first, so that each early return below leaves the estimator without the tables of an
    // earlier run.
    FEstimate.ClearCompensation();
    const TCompensationRecord& C = FCompensation;
    if (!C.Any() || !FSignalIn)
        return;
    const std::uint32_t Rate = FSignalIn->GetSampleRate();
    const std::uint32_t Length = FSignalIn->BufferLength;
    if (C.InputDevice != InputDeviceName() || C.OutputDevice != OutputDeviceName()) {
        LogMessage("The channel corrections were measured with other devices; measuring "
                   "uncorrected.",
                   false);
        return;
    }
    if (C.Tones != FTones) {
        LogMessage(std::string("The channel corrections were measured with the ") +
                       ToneSetName(C.Tones) + " tones, this measurement plays the " +
                       ToneSetName(FTones) + " tones; measuring uncorrected.",
                   false);
        return;
    }
    if (C.SampleRate != Rate || C.BlockLength != Length) {
        LogMessage("The channel corrections were measured at " + std::to_string(C.SampleRate) +
                       " frames per second in blocks of " + std::to_string(C.BlockLength) +
                       " frames, this measurement runs at " + std::to_string(Rate) +
                       " in blocks of " + std::to_string(Length) + "; measuring uncorrected.",
                   false);
        return;
    }
    if (C.Swap != GetSwap()) {
        LogMessage("The channel corrections were measured with Swap " +
                       std::string(C.Swap ? "on" : "off") + "; measuring uncorrected.",
                   false);
        return;
    }
    // A copy is scaled, not the stored record. Scaling FCompensation itself would apply the factor
    // again at every start.
    TCompensation T = C.Tables;
    const long double GainRatio = RoleGainRatio();
    // A ratio of 0 means unknown, and then the tables are used unscaled.
    if (C.GainRatio > 0 && GainRatio > 0 && C.GainRatio != GainRatio) {
        // Adapts the tables to an input gain calibration that has changed since they were
        // measured. With a stored ratio of 1.00 and a present one of 1.02, F is 1.02 and the
        // response and open values grow by 2 %, together with their errors. The load table is not
        // scaled here.
        const long double F = GainRatio / C.GainRatio;
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            ComplexScale(T.Response[k], F, T.Response[k]);
            ComplexScale(T.Open[k], F, T.Open[k]);
            T.ResponseError[k] *= F;
            T.OpenError[k] *= F;
        }
    }
    FEstimate.SetCompensation(T);
    // The log names the tables the estimator reports after taking them over, not those the record
    // holds.
    const TCompensation& Used = FEstimate.GetCompensation();
    std::string Names;
    auto Add = [&Names](bool Has, const char* Name) {
        if (Has)
            Names += (Names.empty() ? "" : ", ") + std::string(Name);
    };
    Add(Used.HasResponse, "response");
    Add(Used.HasOpen, "open");
    Add(Used.HasLoad, "load");
    if (!Names.empty())
        LogMessage("Channel corrections: " + Names + ".", true);
}

// Empty when no input is attached or no device is selected. The text is compared exactly with the
// name in a correction record.
std::string TRunControl::InputDeviceName() const
{
    std::string Name;
    if (FSignalIn && FSignalIn->GetDevice() >= 0)
        FSignalIn->GetDeviceName(FSignalIn->GetDevice(), Name);
    return Name;
}

std::string TRunControl::OutputDeviceName() const
{
    std::string Name;
    if (FSignalOut && FSignalOut->GetDevice() >= 0)
        FSignalOut->GetDeviceName(FSignalOut->GetDevice(), Name);
    return Name;
}

std::int64_t TRunControl::Now() const
{
    return WallClock ? WallClock() : SystemSeconds();
}

// The ratio of the two inputs' calibrated gains, arranged by role: gains of 1 and 2 give 2 without
// Swap and 0.5 with it. Only the first entry of each channel counts. The result is 0 when the
// calibration is absent, incomplete or has a gain that is not above 0.
long double TRunControl::RoleGainRatio() const
{
    if (!FSignalIn || !FSignalIn->CalibrIn())
        return 0;
    const auto& Channels = FSignalIn->CalibrIn()->Channels;
    if (Channels.size() < 2 || Channels[0].Entries.empty() || Channels[1].Entries.empty())
        return 0;
    const long double G0 = Channels[0].Entries[0].Gain, G1 = Channels[1].Entries[0].Gain;
    if (!(G0 > 0) || !(G1 > 0))
        return 0;
    return GetSwap() ? G0 / G1 : G1 / G0;
}

// ---------------------------------------------------------------------------
// Level rules

std::int32_t TRunControl::HandleSaturation(std::int32_t Ch)
{
    FPaceValid = false; // the block is dropped, and a step may move
    if (!FSignalIn)
        return 1;
    const std::int32_t Step = FSignalIn->GetAttenuation(Ch);
    // Steps run from 0 to the count less one, so with 4 steps the last is 3. The input is turned
    // down first, and the output only once the input has no step left.
    const bool InputAtLast = Step >= FSignalIn->GetAttenuationCount() - 1;
    // Once the output has been reported at its lowest level, further blocks
    // are dropped without repeating the lines.
    if (InputAtLast && FOutputLimitReached)
        return 1;
    LogMessage("Saturation. Channel: " + std::to_string(Ch), false);
    if (!InputAtLast)
        FSignalIn->SetAttenuation(Ch, Step + 1);
    else
        ReduceOutputLevel(Ch);
    return 1;
}

// Turns the output down by one step, keeping its two channels close together: the overloaded
// channel goes first, and the other follows before it moves again.
std::int32_t TRunControl::ReduceOutputLevel(std::int32_t Ch)
{
    // During a measurement the limit stays reported until a level rule raises
    // the output; during a calibration it is set only when the run ends.
    if (FOutputLimitReached)
        return 1;
    const bool Calibrating =
        FState == TRunState::OffsetCalibration || FState == TRunState::AmplitudeCalibration;
    LogMessage("Saturation. Channel: " + std::to_string(Ch), false);
    if (!FSignalOut)
        return 1;
    const int Count = FSignalOut->GetVolumeChannelCount();
    std::int32_t Target = -1;
    std::int32_t Step = 0;
    if (Count >= 2) {
        const std::int32_t Own = std::clamp<std::int32_t>(Ch, 0, 1);
        const std::int32_t Other = OtherChannel(Own);
        const std::int32_t OwnStep = FSignalOut->GetAttenuation(Own);
        const std::int32_t OtherStep = FSignalOut->GetAttenuation(Other);
        // From steps 0 and 0 the own channel goes to 1. At the next overload 1 is above 0, so the
        // other channel goes to 1, and the one after that takes the own channel to 2.
        if (OwnStep > OtherStep) {
            Target = Other;
            Step = OtherStep + 1;
        } else {
            Target = Own;
            Step = OwnStep + 1;
        }
    } else if (Count == 1) {
        // A mono output line: its one channel feeds both inputs.
        Target = 0;
        Step = FSignalOut->GetAttenuation(0) + 1;
    }
    // Target stays -1 when the output has no volume channel, which counts as the limit just like a
    // step beyond MaxOutputStep.
    if (Target < 0 || Step > MaxOutputStep) {
        // A calibration step waits for a block that is not clipped (one click
        // on the input is no reason to give up); when a phase keeps getting
        // none at the lowest output level the calibration ends.
        if (Calibrating && ++FLimitBlocks < MaxLimitBlocks)
            return 1;
        FOutputLimitReached = true;
        LogMessage("Input channel " + std::to_string(Ch) +
                       " is still overloaded at the lowest output level.",
                   false);
        if (Calibrating && FSignalIn) {
            // Because FState still names the calibration phase, OnStop reports this end as an
            // aborted calibration.
            FSignalIn->SetOnStop([this](QObject* S) { OnStop(S); });
            FSignalIn->Stop();
            FSignalOut->Stop();
            FStartHandler = TStartHandler::StartCalibration;
        }
        return 1;
    }
    FSignalOut->SetAttenuation(Target, Step);
    return 1;
}

// Raises the level by one step, input first and then output, the reverse order of the overload
// rule. It returns 1 when a step moved, so the block is dropped, and 0 when nothing is left to
// raise and the block has to be used as it is.
std::int32_t TRunControl::HandleLowLevel(std::int32_t Ch)
{
    if (!FSignalIn)
        return 0;
    // A step that moves restarts the stream: the pace starts a new span.
    const auto Moved = [this] {
        FPaceValid = false;
        return 1;
    };
    const std::int32_t Step = FSignalIn->GetAttenuation(Ch);
    if (Step > 0) {
        FSignalIn->SetAttenuation(Ch, Step - 1);
        return Moved();
    }
    if (!FSignalOut)
        return 0;
    const int Count = FSignalOut->GetVolumeChannelCount();
    if (Count <= 0)
        return 0;
    // A step outside the usable range (a volume of 0 reads as 255) moves to
    // the lowest usable step first.
    auto Raised = [](std::int32_t S) { return std::min(S - 1, MaxOutputStep); };
    // The more attenuated output channel is raised first, the own one on a tie. From 3 and 3 the
    // own channel goes to 2, then the other one follows to 2.
    if (Count >= 2) {
        const std::int32_t Own = std::clamp<std::int32_t>(Ch, 0, 1);
        const std::int32_t Other = OtherChannel(Own);
        const std::int32_t OwnStep = FSignalOut->GetAttenuation(Own);
        const std::int32_t OtherStep = FSignalOut->GetAttenuation(Other);
        if (OwnStep < OtherStep) {
            FSignalOut->SetAttenuation(Other, Raised(OtherStep));
            // With the output raised there is room to turn it down again, so a later overload must
            // be handled and reported once more.
            FOutputLimitReached = false;
            return Moved();
        }
        if (OwnStep > 0) {
            FSignalOut->SetAttenuation(Own, Raised(OwnStep));
            FOutputLimitReached = false;
            return Moved();
        }
        return 0;
    }
    const std::int32_t OutStep = FSignalOut->GetAttenuation(0);
    if (OutStep > 0) {
        FSignalOut->SetAttenuation(0, Raised(OutStep));
        FOutputLimitReached = false;
        return Moved();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Blocks

void TRunControl::PlotBlock(const TDataMatrix& Data)
{
    FView.ClearSeries(TSeries::Series1);
    FView.ClearSeries(TSeries::Series2);
    FView.ClearSeries(TSeries::Series3);
    if (!FSignalIn || Data.size() < 2)
        return;
    const DWORD Rate = FSignalIn->GetSampleRate();
    if (Rate == 0)
        return;
    // Milliseconds per frame. At 44100 frames per second it is about 0.0227, which makes 441
    // points for 10 ms.
    const long double Dt = 1000.0L / static_cast<long double>(Rate);
    // 10 ms worth of frames, rounded half to even, but never the last frame.
    const long double Wanted = std::nearbyint(10.0L / Dt);
    const std::size_t Length = std::min(Data[0].size(), Data[1].size());
    if (Length == 0)
        return;
    const std::size_t Last = Length - 1;
    // A block shorter than 10 ms gives all frames but its last. A block of a single frame gives no
    // points, and the series stay cleared.
    const std::size_t N =
        Wanted < static_cast<long double>(Last) ? static_cast<std::size_t>(Wanted) : Last;
    FX.resize(N);
    FY.resize(N);
    FY2.resize(N);
    for (std::size_t i = 0; i < N; ++i) {
        FX[i] = static_cast<double>(static_cast<long double>(i) * Dt);
        FY[i] = static_cast<double>(Data[0][i]);
        FY2[i] = static_cast<double>(Data[1][i]);
    }
    if (N > 0) {
        FView.SetSeriesPoints(TSeries::Series1, FX, FY);
        FView.SetSeriesPoints(TSeries::Series2, FX, FY2);
    }
}

// Receives the blocks that the level rules let through. It returns 0 to go on and 1 to end the
// run; for a measured block it passes on the estimator's own answer.
std::int32_t TRunControl::EstimateImpedance(TDataMatrix& Data)
{
    // The last level callback of a block decides whether the block is kept,
    // so a block can arrive here although an earlier callback of the same
    // block changed a step (channel 0 too weak, channel 1 at full volume and
    // still below 0.45). Such a block was recorded at the old level and is
    // now corrected for the new one; the step change has already made the
    // stream restart. It must not reach the estimate.
    if (FSignalIn && FSignalIn->WaveIn() && FSignalIn->WaveIn()->RestartPending()) {
        ++FStaleBlocks;
        return 0;
    }
    // Ratio blocks skip the health checks and the recorded time below. The sequence itself tells
    // whether it wants more blocks.
    if (IsRatioPhase())
        return FSequence.AddRatioBlock(Data, GetSwap()) ? 0 : 1;
    if (FSignalIn) {
        // Set before InputHealthy runs, which takes its rate from the estimator.
        FEstimate.SetSampleRate(FSignalIn->GetSampleRate());
        FEstimate.SetBlockLength(FSignalIn->BufferLength);
    }
    if (!InputHealthy(Data))
        return 1; // ends the measurement
    if (FRecordedTime && !Data.empty() && FEstimate.GetSampleRate() > 0) {
        // The block has arrived once its last frame was recorded.
        FRecordedFrac += static_cast<long double>(Data[0].size()) * 1000.0L /
                         static_cast<long double>(FEstimate.GetSampleRate());
        // Only whole milliseconds are added and the rest is carried over. Blocks of 2048 frames at
        // 44100 last 46.44 ms, so three of them add 46, 46 and 47 instead of losing the fraction
        // each time.
        const long double Whole = std::floor(FRecordedFrac);
        FRecordedMs += static_cast<std::int64_t>(Whole);
        FRecordedFrac -= Whole;
    }
    return FEstimate.EstimateImpedance(Data);
}

// True when each channel by itself spans less than Level from its lowest to its highest value. A
// constant offset therefore still counts as flat, and so does an empty channel.
bool FlatWithin(const TDataMatrix& Data, long double Level)
{
    // The span seen so far only grows: a block with a signal is known as
    // such after its first few frames, so the scan stops there.
    for (const TDataVector& Channel : Data) {
        if (Channel.empty())
            continue;
        long double Lo = Channel.front();
        long double Hi = Lo;
        for (const long double v : Channel) {
            if (v < Lo)
                Lo = v;
            else if (v > Hi)
                Hi = v;
            else
                continue;
            // Tested only when the span has just grown, since an unchanged span cannot change the
            // answer.
            if (!(Hi - Lo < Level))
                return false;
        }
    }
    return true;
}

// Looks for two faults that would make a measurement pointless: no signal on the inputs, and an
// input that falls far behind the output. False ends the measurement. A block that cannot be
// judged counts as healthy.
bool TRunControl::InputHealthy(const TDataMatrix& Data)
{
    const DWORD Rate = FEstimate.GetSampleRate();
    if (Data.size() < 2 || Data[0].empty() || Rate == 0)
        return true;
    const long double Seconds =
        static_cast<long double>(Data[0].size()) / static_cast<long double>(Rate);
    // No signal: both inputs flat at full recording and playback level (the
    // low-level rule lets a block through only then).
    FSilentSeconds = FlatWithin(Data, NoSignalLevel) ? FSilentSeconds + Seconds : 0;
    if (FSilentSeconds >= HealthSeconds) {
        LogMessage("No signal on either input for 2 s: is the output connected to the input?",
                   false);
        return false;
    }
    // A card that delivers far too slowly: the sound of the blocks kept since
    // the span began against what the output played meanwhile (the output
    // plays without a break through a measurement, on the card's own clock,
    // however fast that runs).
    TWaveOut* Out = FSignalOut ? FSignalOut->WaveOut() : nullptr;
    const DWORD OutRate = FSignalOut ? FSignalOut->GetSampleRate() : 0;
    const std::optional<DWORD> Played = Out ? Out->PlayedFrames() : std::nullopt;
    // Without a played frame count there is nothing to compare with, so the pace check is left out
    // and a new span begins once the count is back.
    if (!Played || OutRate == 0) {
        FPaceValid = false;
        return true;
    }
    // The block that opens a span is not counted, because its sound was recorded before the
    // starting point. The level rules clear FPaceValid, so the gap of a restart is never taken for
    // a slow card.
    if (!FPaceValid || *Played < FPaceStart) {
        // A new span (also when the output's count started again or wrapped).
        FPaceValid = true;
        FPaceStart = *Played;
        FPaceSeconds = 0;
        return true;
    }
    FPaceSeconds += Seconds;
    const long double OutSeconds =
        static_cast<long double>(*Played - FPaceStart) / static_cast<long double>(OutRate);
    // Judged only over a span of at least HealthSeconds, which evens out the uneven arrival of
    // single blocks. With 2.0 s played and 1.0 s of blocks kept, the share is 0.5 and the log says
    // 50 %.
    if (OutSeconds >= HealthSeconds) {
        const long double Share = FPaceSeconds / OutSeconds;
        if (Share < SlowShare) {
            LogMessage("The input delivers " +
                           std::to_string(static_cast<int>(std::floor(Share * 100))) +
                           " % of its rate.",
                       false);
            return false;
        }
        // Each span is judged by itself, so a long good stretch cannot hide a later slowdown.
        FPaceStart = *Played;
        FPaceSeconds = 0;
    }
    return true;
}

// Draws one display and then derives its hints and readings. FX, FY and FY2 are the same buffers
// PlotBlock uses, so they are emptied first.
void TRunControl::ShowDisplay(const TImpedanceDisplay& Display)
{
    FX.clear();
    FY.clear();
    FY2.clear();
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        // Frequencies without an estimate are left out altogether, which keeps the three vectors
        // equally long and draws no false zero.
        if (!Display.Valid[k])
            continue;
        FX.push_back(static_cast<double>(Display.Frequency[k]));
        FY.push_back(static_cast<double>(Display.Zx[k].Re));
        FY2.push_back(static_cast<double>(Display.Zx[k].Im));
    }
    FView.ClearSeries(TSeries::Series1);
    FView.ClearSeries(TSeries::Series2);
    if (!FX.empty()) {
        FView.SetSeriesPoints(TSeries::Series1, FX, FY);
        FView.SetSeriesPoints(TSeries::Series2, FX, FY2);
    }
    FView.ClearSeries(TSeries::Series3);
    FView.SetImpedanceCaption(Display.Caption);
    FView.SetSeriesTitle(TSeries::Series3, Display.FitTitle);
    if (Display.Fit != TFitKind::None && Display.FitPointCount > 0) {
        FX.clear();
        FY.clear();
        for (int i = 0; i < Display.FitPointCount; ++i) {
            FX.push_back(static_cast<double>(Display.FitX[i]));
            FY.push_back(static_cast<double>(Display.FitY[i]));
        }
        FView.SetSeriesPoints(TSeries::Series3, FX, FY);
    }
    // Computed once, so the hints and the readings rest on the same series values.
    const TSeriesValues Series = EquivalentSeries(Display);
    for (const THint& Hint : FHints.Update(Display, Series, FCalibrated))
        LogMessage(Hint.Text, true);
    FView.ShowReadings(Display, Series);
}

// ---------------------------------------------------------------------------
// Log and estimate inputs

void TRunControl::LogMessage(const std::string& Text, bool Normal)
{
    FView.Log(Text, Normal);
}

TLogEvent TRunControl::LogEvent()
{
    return [this](const std::string& Text, bool Normal) { LogMessage(Text, Normal); };
}

void TRunControl::SetRefResistance(long double R)
{
    FEstimate.SetRefResistance(R);
}

long double TRunControl::GetRefResistance() const
{
    return FEstimate.GetRefResistance();
}

void TRunControl::SetSwap(bool Swap)
{
    FEstimate.SetSwap(Swap);
}

bool TRunControl::GetSwap() const
{
    return FEstimate.GetSwap();
}

// With recorded time the estimator's clock is the sound received so far, so its timing does not
// depend on how fast blocks are processed. The count moves only in EstimateImpedance, while
// FRecordedTime is set.
void TRunControl::UseRecordedTime(bool Recorded)
{
    FRecordedTime = Recorded;
    if (Recorded)
        FEstimate.SetClock([this] { return FRecordedMs; });
    else
        FEstimate.SetClock({});
}

// ---------------------------------------------------------------------------
// Helpers

void TRunControl::SetState(TRunState State, TRunEnd End)
{
    FState = State;
    // FLastEnd keeps the last real end of a run: starting a phase with None does not erase it,
    // though the view is told of each change.
    if (End != TRunEnd::None)
        FLastEnd = End;
    FView.RunStateChanged(State, End);
}

void TRunControl::SetAllOutputAttenuation(std::int32_t Step)
{
    if (!FSignalOut)
        return;
    const int Count = FSignalOut->GetVolumeChannelCount();
    for (int Ch = 0; Ch < Count; ++Ch)
        FSignalOut->SetAttenuation(Ch, Step);
}

// Lowers the faster side to the slower one. Both channels must be attached.
void TRunControl::MatchSampleRates()
{
    if (FSignalOut->GetSampleRate() > FSignalIn->GetSampleRate())
        FSignalOut->SetSampleRate(FSignalIn->GetSampleRate());
    // Needed when the output did not take the rate asked for. If it was to go from 96000 to 48000
    // but settled at 44100, the input now follows to 44100.
    if (FSignalIn->GetSampleRate() > FSignalOut->GetSampleRate())
        FSignalIn->SetSampleRate(FSignalOut->GetSampleRate());
    const DWORD InRate = FSignalIn->GetSampleRate();
    const DWORD OutRate = FSignalOut->GetSampleRate();
    // Rates that still differ are only logged, and the run goes on.
    if (InRate != OutRate)
        LogMessage("The sample rates cannot be made equal: input " + std::to_string(InRate) +
                       ", output " + std::to_string(OutRate) +
                       " frames per second; a block no longer spans one signal period.",
                   false);
}

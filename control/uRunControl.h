// TRunControl: the measurement and calibration runs of the instrument, free of
// widgets. It owns the start button's current handler, runs the calibration
// sequence (uCalibrationSequence.h), applies the level rules that keep the recorded peaks
// between 0.45 and 0.99 of full scale, hosts the impedance estimate and tells
// a TRunView what to show. The main window and the headless program both
// drive this one class; neither keeps run logic of its own.
//
// Use:
//   TRunControl Run(View);                 // any time, channels not needed
//   Run.SetRunMode(TRunMode::Calibration); // from the run-mode handler
//   ... create SignalOut and SignalIn ...
//   Run.Attach(&SignalOut, &SignalIn);     // wires the channels (once)
//   Run.btnStartClick(Sender);             // the start button, whatever it does now
//   ...
//   Run.Detach();                          // before freeing the channels
//   ... free SignalIn, then SignalOut ...
//
// Ownership: the run control does not own the channels or the view; the
// channels hold callbacks into it, so free (or Detach and free) them before
// the run control. Every handler is safe to call while detached: the start
// handlers then do nothing, the others only write their lines and change the
// run control's own state.
//
// Threads: GUI thread only. The phase handlers and level callbacks run inside
// the input stream's message handlers; button handlers between messages.
#pragma once

#include "uCalibrationSequence.h"
#include "uCommon.h"
#include "uCompensation.h"
#include "uCompensationFile.h"
#include "uEstimate.h"
#include "uHints.h"
#include "uRunView.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QObject;
class TSignalIn;
class TSignalOut;

// The four handlers the start button can carry.
enum class TStartHandler {
    StartCalibration, // btnStartCalibrationClick
    StopCalibration,  // btnStopCalibrationClick
    StartMeasurement, // btnStartMeasurementClick
    StopMeasurement   // btnStopMeasurementClick
};

// True when every channel of Data stays within Level peak to peak (the
// largest minus the smallest value below Level); empty channels count as flat.
bool FlatWithin(const TDataMatrix& Data, long double Level);

class TRunControl
{
public:
    // The highest output attenuation step the output channel accepts.
    static constexpr std::int32_t MaxOutputStep = 30;
    // Overloaded blocks a calibration phase takes at the lowest output level
    // before it ends.
    static constexpr int MaxLimitBlocks = 10;

    explicit TRunControl(TRunView& View);
    ~TRunControl();
    TRunControl(const TRunControl&) = delete;
    TRunControl& operator=(const TRunControl&) = delete;

    // ---- channels
    // Wires both channels as the start-up does: the output's control changes
    // invalidate the input's blocks, the estimate joins the input's
    // processing chain, OnStart and OnStop become the input's run handlers,
    // and the input's block length becomes a tenth of a second. Applies the
    // fixture short of the current mode. Call once per pair of channels.
    void Attach(TSignalOut* SignalOut, TSignalIn* SignalIn);
    // Makes a closing input stream only end the run (no next calibration
    // step), removes the level and block callbacks, and forgets the channels.
    // Call before freeing the channels.
    void Detach();
    TSignalIn* SignalIn() const { return FSignalIn; }
    TSignalOut* SignalOut() const { return FSignalOut; }

    // ---- run mode
    // The run-mode handler's logic: installs the start handler of Mode and
    // shorts the fixture's Zx terminals for Calibration (opens them for
    // Measurement) when the input device has a fixture. Does not call
    // TRunView::ShowRunMode.
    void SetRunMode(TRunMode Mode);
    TRunMode GetRunMode() const { return FRunMode; }
    // Re-applies the fixture short of the current mode to the input device
    // now in use; call after the input device was changed.
    void UpdateFixture();

    // ---- the start button
    TStartHandler GetStartHandler() const { return FStartHandler; }
    // Runs the current handler.
    void btnStartClick(QObject* Sender);
    void btnStartMeasurementClick(QObject* Sender);
    void btnStopMeasurementClick(QObject* Sender);
    void btnStartCalibrationClick(QObject* Sender);
    void btnStopCalibrationClick(QObject* Sender);

    // ---- run-phase handlers (installed in the input channel)
    void OnStart(QObject* Sender); // the input device has opened
    void OnStop(QObject* Sender);  // a run has ended

    // ---- channel correction steps (the start button then stops them)
    // With the Zx terminals open: the crosstalk into the resistor channel.
    // Writes its instruction line, then records. Idle only (else nothing).
    void btnStartOpenCalibrationClick(QObject* Sender);
    // With a known resistor of Ohms (above 0, finite) in the place of Zx: the
    // effective reference impedance. A bad value writes one error line and
    // starts nothing.
    void btnStartLoadCalibrationClick(QObject* Sender, long double Ohms);

    // ---- the steps of a whole calibration
    // A calibration asks the view before its open and load steps
    // (TRunView::AskStep); a view that answered Wait answers here. Continue
    // runs the step (the load step with the known resistor Ohms, checked as
    // above: a bad value writes its line and the step stays asked); Skip
    // leaves it out with one line saying what that costs. The start button
    // stops the calibration meanwhile.
    void ContinueStep(long double Ohms = 0);
    void SkipStep();
    // The known resistor the load step proposes (and a view that answers
    // Continue at once runs it with); 0: R.
    void ProposeKnownResistor(long double Ohms) { FSequence.ProposeKnown(Ohms); }
    bool AwaitingStep() const { return FSequence.AwaitingStep(); }
    // The step asked (valid while AwaitingStep()).
    const TStepPrompt& StepPrompt() const { return FSequence.Prompt(); }

    // ---- channel correction tables
    // The tables measured so far (or loaded), with what they were measured
    // for. A measurement uses them when its devices, rate, block length and
    // Swap match (the load table also R); otherwise it says so in one line
    // and measures without them.
    const TCompensationRecord& GetCompensation() const { return FCompensation; }
    void SetCompensation(const TCompensationRecord& Record) { FCompensation = Record; }
    void ClearCompensation() { FCompensation = TCompensationRecord{}; }
    // Keeps the tables in the file Path (uCompensationFile.h): reads it now
    // (call after Attach and after the devices are chosen) and writes it
    // after every step that changes the tables. Tables for other devices
    // are not used; a damaged file is ignored; each writes one line. A file
    // that cannot be written writes one error line per attempt.
    void UseCompensationFile(const std::string& Path);
    // Called after a step has changed the tables (after the file is written).
    std::function<void(const TCompensationRecord&)> OnCompensationChanged;
    // Clock for the tables' dates (seconds since the epoch); the system
    // clock by default.
    std::function<std::int64_t()> WallClock;

    // ---- level callbacks; non-zero drops the block
    // Overload during a measurement: "Saturation. Channel: <Ch>" (error line)
    // and the input's step one up; at the input's last step ReduceOutputLevel
    // instead. Returns 1.
    std::int32_t HandleSaturation(std::int32_t Ch);
    // Overload during a calibration (and the last resort of a measurement):
    // "Saturation. Channel: <Ch>" and one output step down, the output channel
    // of the same number first, the other one when that is already lower, so
    // the two never differ by more than a step (a mono output line: its one
    // channel). When the step would pass MaxOutputStep nothing is changed and
    // the one error line "Input channel <Ch> is still overloaded at the lowest
    // output level." is written; later overloads are then dropped without
    // lines until a level rule raises the output again or a run starts.
    // During a calibration every overloaded block writes its saturation line;
    // the limit line comes only after MaxLimitBlocks such blocks of one phase,
    // and the calibration then ends (as aborted). Returns 1.
    std::int32_t ReduceOutputLevel(std::int32_t Ch);
    // Low level during a measurement: the input's step one down, else the
    // lower output channel one up, else the same-numbered one; no line.
    // Returns 1 when a step moved, 0 at full volume everywhere (the block is
    // estimated as it is).
    std::int32_t HandleLowLevel(std::int32_t Ch);
    // True once ReduceOutputLevel found the output already at MaxOutputStep
    // and could not lower it; cleared by the next run start or output step
    // raise of the level rules.
    bool OutputLimitReached() const { return FOutputLimitReached; }

    // ---- blocks
    // Shows the first 10 ms of a raw calibration block (Series1: channel 0,
    // Series2: channel 1, against milliseconds).
    void PlotBlock(const TDataMatrix& Data);
    // The processing callback of a measurement: feeds the estimate, which
    // transforms Data in place; each display goes to the view. A block that
    // arrives while the stream restarts for a level change made in the same
    // block's level pass (recorded at the old level) is left out. Returns 0.
    std::int32_t EstimateImpedance(TDataMatrix& Data);
    // A measurement ends with one error line when both inputs stay flat (peak
    // to peak below NoSignalLevel) for HealthSeconds of sound, or when the
    // input delivers less than SlowShare of the sound the output plays over
    // HealthSeconds of the output's time with no level change.
    static constexpr long double NoSignalLevel = 0.001L;
    static constexpr double HealthSeconds = 2;
    static constexpr double SlowShare = 0.25;
    // Blocks left out so far because a level changed while they were checked.
    std::uint64_t StaleBlockCount() const { return FStaleBlocks; }

    // ---- log
    // Writes one line through the view. Also usable as the channels' sink.
    void LogMessage(const std::string& Text, bool Normal);
    TLogEvent LogEvent();

    // ---- estimate inputs
    // R in ohms, from the resistor entry and the settings file.
    void SetRefResistance(long double R);
    long double GetRefResistance() const;
    // Swap: channel 1 is the generator side.
    void SetSwap(bool Swap);
    bool GetSwap() const;
    // The measuring signal's tones (octave by default): played, recorded and
    // estimated from the next measurement or calibration step on; the
    // channel corrections are used only with the tone set they were
    // measured with.
    void SetToneSet(TToneSet Tones) { FTones = Tones; }
    TToneSet GetToneSet() const { return FTones; }
    // Display interval clock. By default the estimate uses a monotonic clock
    // (a display about every second of wall time). With UseRecordedTime(true)
    // the interval counts the milliseconds of sound in the blocks the
    // estimate received, so a display averages one second of signal whatever
    // the device's pace (for a simulated card running faster than real time).
    void UseRecordedTime(bool Recorded);
    TImpedanceEstimate& Estimate() { return FEstimate; }
    const TImpedanceEstimate& Estimate() const { return FEstimate; }

    // ---- state
    TRunState GetState() const { return FState; }
    TRunEnd GetLastEnd() const { return FLastEnd; }
    // True from OnStart until OnStop (the LED is red).
    bool IsRecording() const { return FRecording; }
    // True once a calibration has been completed since the run control was
    // made.
    bool IsCalibrated() const { return FCalibrated; }

    // ---- plausibility hints
    // Checked at every display of a measurement before the view's
    // ShowReadings; each newly raised hint is written as one log line.
    // Every measurement start forgets the causes, so that its first display
    // raises them again.
    const TPlausibilityHints& Hints() const { return FHints; }

private:
    friend class TCalibrationSequence;

    void ShowDisplay(const TImpedanceDisplay& Display);
    void SetState(TRunState State, TRunEnd End);
    // False (after the error line) when the input cannot give a measurement.
    bool InputHealthy(const TDataMatrix& Data);
    void SetAllOutputAttenuation(std::int32_t Step);
    void MatchSampleRates();
    void ApplyFixture();
    bool IsRatioPhase() const;
    void ApplyCompensation();
    // Keeps the tables a calibration step measured: the file, then
    // OnCompensationChanged.
    void StoreCompensation(const TCompensationRecord& Record);
    std::string InputDeviceName() const;
    std::string OutputDeviceName() const;
    std::int64_t Now() const;
    long double RoleGainRatio() const;

    TRunView& FView;
    TSignalOut* FSignalOut = nullptr;
    TSignalIn* FSignalIn = nullptr;

    TRunMode FRunMode = TRunMode::Calibration;
    TStartHandler FStartHandler = TStartHandler::StartCalibration;
    TRunState FState = TRunState::Idle;
    TRunEnd FLastEnd = TRunEnd::None;
    bool FRecording = false;
    bool FOutputLimitReached = false;
    bool FCalibrated = false;
    TPlausibilityHints FHints;
    int FLimitBlocks = 0; // overloaded blocks of this calibration phase at the output limit
    std::uint64_t FStaleBlocks = 0;
    // The input's health in a measurement: seconds of flat blocks in a row,
    // and the sound kept since the output's position FPaceStart.
    long double FSilentSeconds = 0;
    bool FPaceValid = false;
    DWORD FPaceStart = 0;
    long double FPaceSeconds = 0;

    TImpedanceEstimate FEstimate;
    TToneSet FTones = TToneSet::Octave;
    TCompensationRecord FCompensation;
    std::string FCompensationFile;
    TCalibrationSequence FSequence{*this};
    bool FRecordedTime = false;
    std::int64_t FRecordedMs = 0;  // whole milliseconds of sound fed to the estimate
    long double FRecordedFrac = 0; // the fraction of a millisecond left over

    // Point buffers reused by every display and calibration plot.
    std::vector<double> FX;
    std::vector<double> FY;
    std::vector<double> FY2;
};

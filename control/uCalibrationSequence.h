// TCalibrationSequence: the phases of a calibration run for the run control,
// one after another, from one table. A whole calibration is the short step
// (the Zx terminals joined: the offsets, the gains and the channels'
// response), then the open step (nothing connected: the crosstalk) and the
// load step (a known resistor: how the card's input loads R); before each of
// the last two the view is asked (TRunView::AskStep) and the sequence waits
// for the user's Continue or Skip. The open and load steps also run alone.
// A phase that fails ends the run through one path ("Calibration aborted.");
// an open or load step of a whole calibration that sees the wrong connection
// is refused with one line and asked again.
//
// Owned by TRunControl, which forwards its start button and the input's
// phase ends here. GUI thread only; the phase ends run inside the input
// stream's close handler.
#pragma once

#include "uCompensation.h"
#include "uRunView.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QObject;
class TRunControl;
struct TCompensationRecord;

// The texts of a step: what to connect and what skipping it costs, for
// reference resistor R. Known is the load step's known resistor (0: not
// named yet). AfterShort: the wire of the short step is still in place.
TStepPrompt MakeStepPrompt(TCalibrationStep Step, long double R, long double Known,
                           bool AfterShort);

class TCalibrationSequence
{
public:
    explicit TCalibrationSequence(TRunControl& Run);

    // A whole calibration (the start button in Calibration mode).
    void Start();
    // The open or load step alone; Known is the load step's resistor in ohms
    // (above 0, finite, else one error line and nothing starts).
    void StartStep(TRunState Phase, long double Known = 0);
    // The stop button: ends the run as aborted ("Calibration aborted.").
    void Stop();
    // The user's answer to the step asked (nothing unless AwaitingStep()).
    // Continue for the load step takes the known resistor (as StartStep).
    void ContinueStep(long double Known = 0);
    void SkipStep();
    bool AwaitingStep() const { return FAwaiting; }
    const TStepPrompt& Prompt() const { return FPrompt; }

    // The input's close at the end of the current phase.
    void PhaseEnded(QObject* Sender);
    // A block of a response, open or load phase; false drops it and ends
    // the recording (enough blocks, or one that cannot be used).
    bool AddRatioBlock(TDataMatrix& Data, bool Swap);
    // Overload during a response, open or load phase.
    std::int32_t RatioOverload(std::int32_t Ch);
    // The load step's known resistor (for the fixture), ohms.
    long double KnownOhms() const { return FKnown; }
    // The known resistor a whole calibration proposes for its load step
    // (0: R).
    void ProposeKnown(long double Ohms) { FProposed = Ohms; }
    // The input steps as they were before the last response, open or load
    // phase.
    void RestoreInputSteps();

private:
    struct TPhase;
    static const TPhase Phases[];
    const TPhase& Current() const;
    const TPhase* Find(TRunState State) const;

    void Begin(std::size_t Index);
    void Advance(QObject* Sender);
    void Ask();
    void Done();
    // The one failure path: Line (when not empty) in red, then the run ends
    // as the stop button ends it.
    void Fail(QObject* Sender, const std::string& Line);
    // The run ends without a line (the user stopped it, the channels went).
    void EndQuietly(QObject* Sender);
    // An open or load result that shows the wrong connection: refused with
    // Line; asked again in a whole calibration, else a failure.
    void Refuse(QObject* Sender, const std::string& Line);

    // The phases, each started by Begin* and ended by End* (false after the
    // failure path has run).
    void BeginOffset();
    void BeginAmplitude();
    void BeginRatio();
    bool EndInputPhase(QObject* Sender);
    bool EndRatio(QObject* Sender);
    // The tables of a finished ratio phase into C; "" or the refusal line.
    std::string TakeResponse(TCompensationRecord& C, const TFrequencyTable& Ratio,
                             const TFrequencyValues& Error);
    std::string TakeOpen(TCompensationRecord& C, const TFrequencyTable& Ratio,
                         const TFrequencyValues& Error);
    std::string TakeLoad(TCompensationRecord& C, const TFrequencyTable& Ratio,
                         const TFrequencyValues& Error);
    TCompensationRecord RecordForThisSetup() const;

    TRunControl& FRun;
    std::vector<TRunState> FPlan; // the phases of this run, in order
    std::size_t FIndex = 0;       // FPlan's phase now running or asked for
    bool FWhole = false;          // a whole calibration (open and load asked)
    bool FAwaiting = false;
    bool FAnsweredAtOnce = false; // the view answered Continue when asked
    TStepPrompt FPrompt;

    TChannelRatio FRatio;
    int FRatioSkip = 0;   // blocks still to let pass before averaging
    int FRatioWanted = 0; // blocks to average
    bool FRatioBadBlock = false;
    int FRatioSkipBlocks = 0; // FRatioSkip after every level change
    long double FKnown = 0;
    long double FProposed = 0;
    std::int32_t FSavedSteps[2] = {0, 0}; // input steps before a ratio phase
};

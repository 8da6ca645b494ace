// TRunView: what the run control changes on screen. The main window
// implements it with its widgets; a headless front end implements it by
// printing. The run control decides everything; a view only shows.
//
// Threads: every method is called on the GUI thread, inside a button click
// or inside a device message handler of the input stream. A view must not
// call back into the run control from these methods, except that
// ShowRunMode may lead to TRunControl::SetRunMode (the window's run-mode
// handler), which is harmless.
#pragma once

#include "uEstimate.h"

#include <string>
#include <vector>

// The two run modes, numbered as the items of the run-mode selector.
enum class TRunMode { Calibration = 0, Measurement = 1 };

// What the run control is doing. Idle once the input device has closed after
// a run (or before the first one).
enum class TRunState {
    Idle,
    OffsetCalibration,    // output silent, one block per attenuation step
    AmplitudeCalibration, // trapezoid plays, one block per step and channel
    ResponseCalibration,  // multi-sine plays, terminals joined: the channels' ratio
    OpenCalibration,      // multi-sine plays, terminals open: the crosstalk
    LoadCalibration,      // multi-sine plays, a known resistor in the place of Zx
    Measuring,            // multi-sine plays, blocks go to the estimate
    AwaitingStep          // a calibration waits for the user's answer to a step (input closed)
};

// The steps of a calibration as the user sees them: what is between the Zx
// terminals.
enum class TCalibrationStep {
    Short, // a wire: the offsets, the gains and the channels' response
    Open,  // nothing: the crosstalk between the inputs
    Load   // a known resistor: the card's input that loads R
};

// What a step asks of the user.
struct TStepPrompt
{
    TCalibrationStep Step = TCalibrationStep::Short;
    // What to connect, without a final stop: "Remove the wire and leave the
    // Zx terminals open".
    std::string Connect;
    // What skipping the step costs (empty for the short step, which cannot
    // be skipped).
    std::string SkipCost;
    // The load step: the known resistor proposed (R), ohms.
    long double KnownOhms = 0;
};

// A view's answer to a step: run it now, leave it out, or wait (the front
// end answers later through TRunControl::ContinueStep or SkipStep).
enum class TStepAnswer { Continue, Skip, Wait };

// How the last run ended, for front ends that chain runs.
enum class TRunEnd {
    None,               // no run has ended yet
    CalibrationDone,    // all its steps complete or skipped; mode switched to Measurement
    CalibrationAborted, // stopped by the user (or the front end)
    MeasurementStopped, // the input device closed after a measurement
    StepDone            // an open or load calibration step is complete
};

// The chart's three line series. Series1 (red, left axis): Re(Zx) or input
// channel 0; Series2 (blue, right axis): Im(Zx) or input channel 1; Series3
// (fuchsia, right axis): the fitted reactance.
enum class TSeries { Series1 = 0, Series2 = 1, Series3 = 2 };

class TRunView
{
public:
    virtual ~TRunView() = default;

    // One line for the message log, shown literally (no markup). Normal is
    // true for an ordinary line, false for an error line (red).
    virtual void Log(const std::string& Text, bool Normal) = 0;

    // The chart's bottom axis: logarithmic ("Hz", measurement) or linear
    // ("ms", calibration), with its title.
    virtual void SetBottomAxis(bool Logarithmic, const std::string& Title) = 0;
    // The legend title of a series ("Re(Z) Ohm ", "Channel 1", "Lx", " ", ...).
    virtual void SetSeriesTitle(TSeries Series, const std::string& Title) = 0;
    // Removes every point of a series.
    virtual void ClearSeries(TSeries Series) = 0;
    // Replaces every point of a series with (X[i], Y[i]); X ascending, both
    // vectors of the same length. The vectors are valid only during the call.
    virtual void SetSeriesPoints(TSeries Series, const std::vector<double>& X,
                                 const std::vector<double>& Y) = 0;

    // The readout label below the component (lblZ): "Lx= 1 mH", "Cx= 10 µF",
    // "Lx, Cx= ?".
    virtual void SetImpedanceCaption(const std::string& Text) = 0;

    // The input device has opened (Recording true: LED red, start button
    // caption "Stop", run-mode and device selectors disabled) or a run has
    // ended (Recording false: LED off, caption "Start", selectors enabled).
    // Caption is the button text to show.
    virtual void ShowRecording(bool Recording, const std::string& Caption) = 0;

    // Selects Mode in the run-mode selector and shows its drawing of the
    // circuit. Called when a complete calibration switches to Measurement.
    virtual void ShowRunMode(TRunMode Mode) = 0;

    // Every display of the estimate, with the equivalent-series values of the
    // same data; called after the series and the caption were updated.
    // Optional: for extra readouts, tables and exports.
    virtual void ShowReadings(const TImpedanceDisplay& Readings, const TSeriesValues& Series)
    {
        (void)Readings;
        (void)Series;
    }

    // A calibration is about to run the open or load step: show Prompt and
    // answer. Called inside the input stream's close handler (a view must
    // not call back into the run control here; answer Wait and call
    // ContinueStep or SkipStep later). Without an answer of its own a view
    // skips the step.
    virtual TStepAnswer AskStep(const TStepPrompt& Prompt)
    {
        (void)Prompt;
        return TStepAnswer::Skip;
    }

    // The run state has changed (State is the new one). When a run ends, End
    // tells how; otherwise End is TRunEnd::None. Called last in the handler
    // that changed the state, after its log lines. Optional.
    virtual void RunStateChanged(TRunState State, TRunEnd End)
    {
        (void)State;
        (void)End;
    }
};

// A view that shows nothing: every method does nothing. Front ends and tests
// that show only part of a run derive from it and override what they show.
class TNullRunView : public TRunView
{
public:
    void Log(const std::string&, bool) override {}
    void SetBottomAxis(bool, const std::string&) override {}
    void SetSeriesTitle(TSeries, const std::string&) override {}
    void ClearSeries(TSeries) override {}
    void SetSeriesPoints(TSeries, const std::vector<double>&, const std::vector<double>&) override
    {
    }
    void SetImpedanceCaption(const std::string&) override {}
    void ShowRecording(bool, const std::string&) override {}
    void ShowRunMode(TRunMode) override {}
};

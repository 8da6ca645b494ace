// TRunInstrument: the remote-control instrument (uScpiInstrument.h) over a
// running measurement of a TRunControl. The front end hands it every
// display and every change of the run state; it keeps the displays the
// trigger lets through, answers fetches from them, and runs the correction
// steps (the measurement stops, the step runs, the measurement starts again;
// the step ends with the first display after it).
//
// Triggers: INTernal with INITiate:CONTinuous ON takes every display; BUS
// takes, after *TRG, the first display made wholly of blocks recorded after
// it (the one after next); HOLD, and INTernal with CONTinuous OFF, take none.
// A fetch averages the Zx of the last AverageCount displays taken.
//
// Aperture: SHORt, MEDium and LONG are the speed classes fast, medium and
// slow (uSpeedClass.h): the estimate's display interval, from the next
// display on.
//
// Tones: a test frequency that is one of the standard tones switches an
// octave measurement to the standard tones (the measurement stops and starts
// again with them, as for a correction step; corrections measured with the
// octave tones do not apply to them); the set is never switched back by
// itself.
//
// Threads: the GUI thread. What it does in answer to the run control's
// callbacks (and OnChanged) it does from the event loop, never inside them.
#pragma once

#include "uRunControl.h"
#include "uScpiInstrument.h"

#include <QObject>

#include <array>
#include <deque>
#include <functional>

class TRunInstrument : public TScpiInstrument
{
public:
    static constexpr int MaxDisplaysAveraged = 16;

    explicit TRunInstrument(TRunControl& Control);

    // From the front end: each display of the measurement, and each new run
    // state (its view's RunStateChanged).
    void Display(const TImpedanceDisplay& D);
    void RunStateChanged(TRunState State, TRunEnd End);
    // True while a correction step stops, runs or restarts the measurement
    // (the run is then idle for a while on purpose).
    bool StepInProgress() const { return FStep != TStepPhase::None; }
    // The run is ending: a correction step goes no further and no trigger
    // waits any more.
    void Stop();

    // Called (from the event loop) after a display was taken or an
    // operation ended: the server's InstrumentChanged.
    std::function<void()> OnChanged;

    void Reset() override;
    std::vector<double> MeasuringFrequencies() const override;
    double TestFrequency() const override;
    int SetTestFrequency(double Hz) override;
    std::vector<TScpiPoint> Fetch(const std::vector<double>& Frequencies) const override;
    TScpiTriggerSource TriggerSource() const override { return FSource; }
    void SetTriggerSource(TScpiTriggerSource Source) override;
    bool Continuous() const override { return FContinuous; }
    void SetContinuous(bool On) override { FContinuous = On; }
    int Trigger() override;
    bool OperationPending() const override;
    TScpiSpeed Speed() const override;
    int AverageCount() const override { return FCount; }
    int SetAperture(TScpiSpeed Speed, int Count) override;
    int MaxAverage() const override { return MaxDisplaysAveraged; }
    double VoltageLevel() const override;
    double CurrentLevel() const override;
    double MaxVoltageLevel() const override { return 1; }
    double MaxCurrentLevel() const override;
    int StartCorrection(TScpiCorrection Step, double Ohms) override;
    bool CorrectionInForce(TScpiCorrection Step) const override;

private:
    enum class TStepPhase { None, Stopping, Running, Restarting };
    // What a stop of the measurement is for: a correction step, or the
    // standard tones.
    enum class TStepKind { Short, Open, Load, Tones };

    void Take(const TImpedanceDisplay& D);
    void NextStepPhase(TRunState State);
    void StopForStep(TStepKind Kind);
    void RunStep();
    std::vector<double> Frequencies(TToneSet Tones) const;
    void Changed();

    TRunControl& FControl;
    QObject FContext; // for what runs from the event loop
    double FTestHz = 1000;
    TScpiTriggerSource FSource = TScpiTriggerSource::Internal;
    bool FContinuous = true;
    int FCount = 1;
    // The displays taken, newest last (at most MaxDisplaysAveraged).
    std::deque<TImpedanceDisplay> FTaken;
    bool FSeen = false;
    TImpedanceDisplay FLast; // the latest display, taken or not
    int FSkip = 0;           // displays still to let pass after *TRG
    int FWanted = 0;         // displays still to take for *TRG
    TStepPhase FStep = TStepPhase::None;
    TStepKind FStepKind = TStepKind::Short;
    bool FWantStandard = false; // switch to the standard tones when measuring
    double FStepOhms = 0;
    bool FStopped = false;
};

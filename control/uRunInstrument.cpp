/*
 * Turns the displays and state changes of a running measurement into answers for remote commands.
 * Displays pass a gate (restart after a step, then a pending trigger, then continuous mode) into a
 * bounded queue, from which fetches average. Correction steps and the change to the standard tones
 * share one phase machine, Stopping, Running, Restarting, which advances when the run control
 * reports Idle and ends at the first display after the restart or when the restart fails.
 * Reactions to run control callbacks are posted to the event loop, so the run control is not
 * re-entered from its own callback.
 */
#include "uRunInstrument.h"

#include "uReadout.h"
#include "uScpiErrors.h"
#include "uScpiSession.h"
#include "uSignalIn.h"
#include "uSpeedClass.h"
#include "uToneSet.h"

#include <QTimer>

#include <cmath>

namespace {

// A display's peak at or above this counts as an overloaded input.
constexpr long double OverloadPeak = 0.99L;

int IndexOf(const TImpedanceDisplay& D, double Hz)
{
    return NearestFrequencyIndex(D, static_cast<long double>(Hz));
}

// Medium leaves the switch and shares the final return, so a value outside the enumeration also
// reads as medium.
TSpeedClass SpeedClassOf(TScpiSpeed Speed)
{
    switch (Speed) {
    case TScpiSpeed::Short:
        return TSpeedClass::Fast;
    case TScpiSpeed::Long:
        return TSpeedClass::Slow;
    case TScpiSpeed::Medium:
        break;
    }
    return TSpeedClass::Medium;
}

} // namespace

TRunInstrument::TRunInstrument(TRunControl& Control) : FControl(Control) {}

void TRunInstrument::Display(const TImpedanceDisplay& D)
{
    FLast = D;
    FSeen = true;
    // This test comes before the trigger and source tests, so the display that ends a step is
    // taken even with the source on hold or bus.
    if (FStep == TStepPhase::Restarting) {
        // The first display after a step: readings from before it were not
        // made with its correction.
        FTaken.clear();
        FStep = TStepPhase::None;
        Take(D);
        Changed();
        return;
    }
    // A pending trigger consumes displays before the continuous rule is looked at. With FCount 3
    // and FSkip 1, the first display passes by, the next three are taken, and Changed is called
    // once, after the last.
    if (FWanted > 0) {
        if (FSkip > 0) {
            --FSkip;
            return;
        }
        Take(D);
        if (--FWanted == 0)
            Changed();
        return;
    }
    if (FSource == TScpiTriggerSource::Internal && FContinuous && FStep == TStepPhase::None) {
        Take(D);
        Changed();
    }
}

void TRunInstrument::Take(const TImpedanceDisplay& D)
{
    FTaken.push_back(D);
    while (FTaken.size() > MaxDisplaysAveraged)
        FTaken.pop_front();
}

void TRunInstrument::Changed()
{
    // The zero timer runs the callback after the current handler has returned. FContext is its
    // receiver, so a call still queued when this object is destroyed is dropped. OnChanged is
    // tested when the timer fires, not when it is posted.
    QTimer::singleShot(0, &FContext, [this] {
        if (OnChanged)
            OnChanged();
    });
}

// Restores the trigger, aperture and test frequency settings and drops a waiting trigger. Displays
// already taken, the tone set and a step in progress stay as they are.
void TRunInstrument::Reset()
{
    FTestHz = 1000;
    FSource = TScpiTriggerSource::Internal;
    FContinuous = true;
    FCount = 1;
    FWanted = 0;
    FSkip = 0;
    FControl.Estimate().SetDisplayInterval(SpeedClassIntervalMs(TSpeedClass::Medium));
}

std::vector<double> TRunInstrument::MeasuringFrequencies() const
{
    // Before the first display, and again after a change of tones, the list is computed from the
    // tone set; afterwards it is what the latest display really holds.
    if (!FSeen)
        return Frequencies(FControl.GetToneSet());
    std::vector<double> Out;
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        if (FLast.Frequency[k] > 0)
            Out.push_back(static_cast<double>(FLast.Frequency[k]));
    return Out;
}

// The frequencies of Tones at the input's rate (empty without an input).
std::vector<double> TRunInstrument::Frequencies(TToneSet Tones) const
{
    std::vector<double> Out;
    const TSignalIn* In = FControl.SignalIn();
    if (!In)
        return Out;
    const std::uint32_t Rate = In->GetSampleRate();
    const std::uint32_t Length = ToneBlockLength(Tones, Rate);
    for (int k = 0; k < ToneCount; ++k) {
        const long double F = ToneFrequency(Tones, Rate, Length, k);
        if (F > 0)
            Out.push_back(static_cast<double>(F));
    }
    return Out;
}

int TRunInstrument::SetTestFrequency(double Hz)
{
    TToneSet Tones = FControl.GetToneSet();
    if (Tones == TToneSet::Octave && !FWantStandard) {
        // The match is relative, within one part in 1e9, so a tone that went through text or
        // rounding is still recognised.
        for (double F : Frequencies(TToneSet::Standard))
            if (std::fabs(F / Hz - 1) < 1e-9)
                Tones = TToneSet::Standard;
    }
    const bool Switch = Tones != FControl.GetToneSet();
    const std::vector<double> In = Switch ? Frequencies(Tones) : MeasuringFrequencies();
    // Checked before anything is stored: a rejected frequency leaves the old one and the tone set
    // in place.
    if (!TScpiSession::Nearest(In, Hz))
        return ScpiError::DataOutOfRange;
    FTestHz = Hz;
    if (Switch) {
        // Remembered because the change may not be possible now, for instance while a step is
        // running; RunStateChanged then makes it once the state is Measuring with no step in
        // progress.
        FWantStandard = true;
        if (FStep == TStepPhase::None && FControl.GetState() == TRunState::Measuring)
            StopForStep(TStepKind::Tones);
        else if (FControl.GetState() == TRunState::Idle)
            FControl.SetToneSet(TToneSet::Standard);
    }
    return 0;
}

double TRunInstrument::TestFrequency() const
{
    const std::vector<double> F = MeasuringFrequencies();
    if (F.empty())
        return FTestHz;
    double Best = F.front();
    // Distance is taken as a frequency ratio. Between tones at 1000 and 2000 Hz, a request for
    // 1450 gives logarithms of about 0.37 and 0.32 and so picks 2000, although 1000 is nearer in
    // hertz.
    for (double f : F)
        if (std::fabs(std::log(f / FTestHz)) < std::fabs(std::log(Best / FTestHz)))
            Best = f;
    return Best;
}

std::vector<TScpiPoint> TRunInstrument::Fetch(const std::vector<double>& Frequencies) const
{
    std::vector<TScpiPoint> Out;
    // Fewer displays than FCount may have been taken, as just after a trigger or a step; the
    // average then covers what is there.
    const std::size_t Count =
        std::min<std::size_t>(static_cast<std::size_t>(FCount), FTaken.size());
    for (double Hz : Frequencies) {
        TScpiPoint P;
        P.Frequency = Hz;
        if (Count == 0) {
            Out.push_back(P);
            continue;
        }
        const TImpedanceDisplay& Newest = FTaken.back();
        const int k = IndexOf(Newest, Hz);
        double R = 0, X = 0;
        int Used = 0;
        // Walks the newest Count entries: with 6 taken and Count 4, indices 2 to 5. Invalid ones
        // are left out of both the sum and the divisor.
        for (std::size_t i = FTaken.size() - Count; i < FTaken.size(); ++i) {
            if (!FTaken[i].Valid[k])
                continue;
            R += static_cast<double>(FTaken[i].Zx[k].Re);
            X += static_cast<double>(FTaken[i].Zx[k].Im);
            ++Used;
        }
        P.Frequency = static_cast<double>(Newest.Frequency[k]);
        // The newest display decides the status: if it is invalid at this tone, the point has no
        // signal even when older displays were valid.
        if (Used == 0 || !Newest.Valid[k]) {
            P.Status = TScpiStatus::NoSignal;
        } else {
            P.R = R / Used;
            P.X = X / Used;
            const bool Over = Newest.Peak[0] >= OverloadPeak || Newest.Peak[1] >= OverloadPeak;
            P.Status = Over ? TScpiStatus::Overload : TScpiStatus::Valid;
        }
        Out.push_back(P);
    }
    return Out;
}

void TRunInstrument::SetTriggerSource(TScpiTriggerSource Source)
{
    FSource = Source;
    // A trigger waiting for its display ends unanswered when the source changes.
    if (FWanted > 0) {
        FWanted = 0;
        FSkip = 0;
        Changed();
    }
}

int TRunInstrument::Trigger()
{
    if (FSource != TScpiTriggerSource::Bus || FStep != TStepPhase::None ||
        FControl.GetState() != TRunState::Measuring)
        return ScpiError::TriggerIgnored;
    // Clearing first keeps readings from before the trigger out of the average. One display is
    // skipped because it may contain blocks recorded before the trigger.
    FTaken.clear();
    FSkip = 1;
    FWanted = FCount;
    return 0;
}

bool TRunInstrument::OperationPending() const
{
    return FWanted > 0 || FStep != TStepPhase::None;
}

// The speed in force is the estimate's display interval, also where the
// program's own option set it; an interval of no speed class reads as medium.
TScpiSpeed TRunInstrument::Speed() const
{
    const std::int64_t Ms = FControl.Estimate().GetDisplayInterval();
    for (const TScpiSpeed S : {TScpiSpeed::Short, TScpiSpeed::Long})
        if (Ms == SpeedClassIntervalMs(SpeedClassOf(S)))
            return S;
    return TScpiSpeed::Medium;
}

int TRunInstrument::SetAperture(TScpiSpeed Speed, int Count)
{
    FControl.Estimate().SetDisplayInterval(SpeedClassIntervalMs(SpeedClassOf(Speed)));
    FCount = Count;
    return 0;
}

double TRunInstrument::VoltageLevel() const
{
    if (!FSeen)
        return 0;
    // With Swap set, channel 1 is the generator side; CurrentLevel therefore reads the opposite
    // channel.
    return static_cast<double>(FLast.Peak[FControl.GetSwap() ? 1 : 0]);
}

double TRunInstrument::CurrentLevel() const
{
    const long double R = FControl.GetRefResistance();
    // Written as a negated comparison so that a NaN resistance is refused as well as zero or a
    // negative one, before the division.
    if (!FSeen || !(R > 0))
        return 0;
    return static_cast<double>(FLast.Peak[FControl.GetSwap() ? 0 : 1] / R);
}

double TRunInstrument::MaxCurrentLevel() const
{
    const long double R = FControl.GetRefResistance();
    // The current at a full-scale peak of 1: with R at 100 ohms, 0.01.
    return R > 0 ? static_cast<double>(1 / R) : 0;
}

bool TRunInstrument::CorrectionInForce(TScpiCorrection Step) const
{
    if (!FSeen)
        return false;
    // Answers from the flags of the latest display, so a correction that was measured but not
    // applied there reads as not in force.
    switch (Step) {
    case TScpiCorrection::Short:
        return FLast.ResponseCorrected;
    case TScpiCorrection::Open:
        return FLast.OpenCorrected;
    case TScpiCorrection::Load:
        return FLast.LoadCorrected;
    }
    return false;
}

// ---- correction steps

int TRunInstrument::StartCorrection(TScpiCorrection Step, double Ohms)
{
    if (FStopped || FStep != TStepPhase::None || FControl.GetState() != TRunState::Measuring)
        return ScpiError::Execution;
    // Indexed by the value of Step, so the order must stay the same as in TScpiCorrection.
    static const char* const Connect[] = {
        "join the Zx terminals with a wire",
        "leave the Zx terminals open (nothing connected)",
        "connect the known resistor between the Zx terminals",
    };
    FControl.LogMessage(std::string("Remote control: correction step: ") +
                            Connect[static_cast<int>(Step)] + ".",
                        true);
    FStepOhms = Ohms;
    StopForStep(Step == TScpiCorrection::Short  ? TStepKind::Short
                : Step == TScpiCorrection::Open ? TStepKind::Open
                                                : TStepKind::Load);
    return 0;
}

void TRunInstrument::StopForStep(TStepKind Kind)
{
    FStepKind = Kind;
    FWanted = 0;
    FSkip = 0;
    // Set before the stop, because RunStateChanged ignores a state change while no step is in
    // progress, and the stop may report Idle before it returns.
    FStep = TStepPhase::Stopping;
    FControl.btnStopMeasurementClick(nullptr);
}

void TRunInstrument::RunStep()
{
    switch (FStepKind) {
    case TStepKind::Short:
        // The mode must be set first: it installs the handler that btnStartClick then runs.
        FControl.SetRunMode(TRunMode::Calibration);
        FControl.btnStartClick(nullptr);
        break;
    case TStepKind::Open:
        FControl.btnStartOpenCalibrationClick(nullptr);
        break;
    case TStepKind::Load:
        FControl.btnStartLoadCalibrationClick(nullptr, FStepOhms);
        break;
    case TStepKind::Tones:
        FControl.LogMessage("Remote control: measuring at the standard tones.", true);
        FControl.SetToneSet(TToneSet::Standard);
        // Makes MeasuringFrequencies compute from the new tone set until a display made with it
        // arrives.
        FSeen = false;
        break;
    }
}

void TRunInstrument::RunStateChanged(TRunState State, TRunEnd)
{
    const bool Retune = FStep == TStepPhase::None && State == TRunState::Measuring &&
                        FWantStandard && FControl.GetToneSet() != TToneSet::Standard;
    if (FStep == TStepPhase::None && !Retune)
        return;
    // Posted with the state as reported. The retune conditions are tested again when it runs,
    // since a stop or another step may have come in between.
    QTimer::singleShot(0, &FContext, [this, State, Retune] {
        if (!Retune)
            NextStepPhase(State);
        else if (!FStopped && FStep == TStepPhase::None &&
                 FControl.GetState() == TRunState::Measuring)
            StopForStep(TStepKind::Tones);
    });
}

void TRunInstrument::Stop()
{
    // Nothing clears this flag again, so later correction steps are refused and phase changes
    // already queued do nothing.
    FStopped = true;
    FStep = TStepPhase::None;
    FWanted = 0;
    FSkip = 0;
    Changed();
}

void TRunInstrument::NextStepPhase(TRunState State)
{
    if (FStopped)
        return;
    if (FStep == TStepPhase::Stopping && State == TRunState::Idle) {
        FStep = TStepPhase::Running;
        RunStep();
        // A step that could not start (or the tones' switch, which has no
        // run of its own) leaves the run idle: measure again.
        if (FControl.GetState() == TRunState::Idle)
            NextStepPhase(TRunState::Idle);
    } else if (FStep == TStepPhase::Running && State == TRunState::Idle) {
        // The phase is set before the start so that the first display counts as the end of the
        // step. The mode is set again because a short step leaves it at Calibration.
        FStep = TStepPhase::Restarting;
        FControl.SetRunMode(TRunMode::Measurement);
        FControl.btnStartClick(nullptr);
        // The restart failed, so no display will come to end the step; it is ended here, or
        // OperationPending would stay true.
        if (FControl.GetState() == TRunState::Idle) {
            FStep = TStepPhase::None;
            Changed();
        }
    } else if (FStep == TStepPhase::Restarting && State == TRunState::Idle) {
        // The measurement ended before its first display.
        FStep = TStepPhase::None;
        Changed();
    }
}

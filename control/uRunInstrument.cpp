#include "uRunInstrument.h"

#include "uReadout.h"
#include "uScpiErrors.h"

#include <QTimer>

#include <cmath>

namespace {

// A display's peak at or above this counts as an overloaded input.
constexpr long double OverloadPeak = 0.99L;

int IndexOf(const TImpedanceDisplay& D, double Hz)
{
    return NearestFrequencyIndex(D, static_cast<long double>(Hz));
}

} // namespace

TRunInstrument::TRunInstrument(TRunControl& Control) : FControl(Control) {}

void TRunInstrument::Display(const TImpedanceDisplay& D)
{
    FLast = D;
    FSeen = true;
    if (FStep == TStepPhase::Restarting) {
        // The first display after a step: readings from before it were not
        // made with its correction.
        FTaken.clear();
        FStep = TStepPhase::None;
        Take(D);
        Changed();
        return;
    }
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
    QTimer::singleShot(0, &FContext, [this] {
        if (OnChanged)
            OnChanged();
    });
}

void TRunInstrument::Reset()
{
    FTestHz = 1000;
    FSource = TScpiTriggerSource::Internal;
    FContinuous = true;
    FCount = 1;
    FWanted = 0;
    FSkip = 0;
}

std::vector<double> TRunInstrument::MeasuringFrequencies() const
{
    std::vector<double> Out;
    const TImpedanceEstimate& E = FControl.Estimate();
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const long double F = FSeen ? FLast.Frequency[k]
                                    : MeasuringFrequency(E.GetSampleRate(), E.GetBlockLength(), k);
        if (F > 0)
            Out.push_back(static_cast<double>(F));
    }
    return Out;
}

double TRunInstrument::TestFrequency() const
{
    const std::vector<double> F = MeasuringFrequencies();
    double Best = FTestHz;
    for (double f : F)
        if (Best == FTestHz ||
            std::fabs(std::log(f / FTestHz)) < std::fabs(std::log(Best / FTestHz)))
            Best = f;
    return Best;
}

std::vector<TScpiPoint> TRunInstrument::Fetch(const std::vector<double>& Frequencies) const
{
    std::vector<TScpiPoint> Out;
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
        for (std::size_t i = FTaken.size() - Count; i < FTaken.size(); ++i) {
            if (!FTaken[i].Valid[k])
                continue;
            R += static_cast<double>(FTaken[i].Zx[k].Re);
            X += static_cast<double>(FTaken[i].Zx[k].Im);
            ++Used;
        }
        P.Frequency = static_cast<double>(Newest.Frequency[k]);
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
    FTaken.clear();
    FSkip = 1;
    FWanted = FCount;
    return 0;
}

bool TRunInstrument::OperationPending() const
{
    return FWanted > 0 || FStep != TStepPhase::None;
}

int TRunInstrument::SetAperture(TScpiSpeed Speed, int Count)
{
    // One display interval only: the medium speed.
    if (Speed != TScpiSpeed::Medium)
        return ScpiError::SettingsConflict;
    FCount = Count;
    return 0;
}

double TRunInstrument::VoltageLevel() const
{
    if (!FSeen)
        return 0;
    return static_cast<double>(FLast.Peak[FControl.GetSwap() ? 1 : 0]);
}

double TRunInstrument::CurrentLevel() const
{
    const long double R = FControl.GetRefResistance();
    if (!FSeen || !(R > 0))
        return 0;
    return static_cast<double>(FLast.Peak[FControl.GetSwap() ? 0 : 1] / R);
}

double TRunInstrument::MaxCurrentLevel() const
{
    const long double R = FControl.GetRefResistance();
    return R > 0 ? static_cast<double>(1 / R) : 0;
}

bool TRunInstrument::CorrectionInForce(TScpiCorrection Step) const
{
    if (!FSeen)
        return false;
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
    static const char* const Connect[] = {
        "join the Zx terminals with a wire",
        "leave the Zx terminals open (nothing connected)",
        "connect the known resistor between the Zx terminals",
    };
    FControl.LogMessage(std::string("Remote control: correction step: ") +
                            Connect[static_cast<int>(Step)] + ".",
                        true);
    FStepKind = Step;
    FStepOhms = Ohms;
    FWanted = 0;
    FSkip = 0;
    FStep = TStepPhase::Stopping;
    FControl.btnStopMeasurementClick(nullptr);
    return 0;
}

void TRunInstrument::RunStateChanged(TRunState State, TRunEnd)
{
    if (FStep == TStepPhase::None)
        return;
    QTimer::singleShot(0, &FContext, [this, State] { NextStepPhase(State); });
}

void TRunInstrument::Stop()
{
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
        switch (FStepKind) {
        case TScpiCorrection::Short:
            FControl.SetRunMode(TRunMode::Calibration);
            FControl.btnStartClick(nullptr);
            break;
        case TScpiCorrection::Open:
            FControl.btnStartOpenCalibrationClick(nullptr);
            break;
        case TScpiCorrection::Load:
            FControl.btnStartLoadCalibrationClick(nullptr, FStepOhms);
            break;
        }
        // A step that could not start leaves the run idle: measure again.
        if (FControl.GetState() == TRunState::Idle)
            NextStepPhase(TRunState::Idle);
    } else if (FStep == TStepPhase::Running && State == TRunState::Idle) {
        FStep = TStepPhase::Restarting;
        FControl.SetRunMode(TRunMode::Measurement);
        FControl.btnStartClick(nullptr);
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

// A TScpiInstrument with plain fields, for the remote-control tests: it
// records what the session sets and answers what the test puts in.
#pragma once

#include "uScpiInstrument.h"
#include "uScpiSession.h"

#include <complex>
#include <functional>
#include <vector>

// Keeps the instrument's whole state in public fields, so a test can set what a session will read
// and look up what the session changed. Most setters just store their argument; SetTestFrequency
// and Trigger can refuse, returning a negative SCPI error number and leaving the state alone.
// Trigger and StartCorrection raise Pending and nothing here lowers it: the test does so when the
// operation is to count as finished.
class TFakeInstrument : public TScpiInstrument
{
public:
    std::vector<double> Tones{100, 120, 1000, 10000};
    double Frequency = 1000;
    TScpiTriggerSource Source = TScpiTriggerSource::Internal;
    bool On = true;
    bool Pending = false;
    int Triggers = 0;
    TScpiSpeed Aperture = TScpiSpeed::Medium;
    int Count = 1;
    double Volts = 0.45;
    double Amps = 0.01;
    int Resets = 0;
    TScpiCorrection LastStep = TScpiCorrection::Short;
    // The -1 means that no correction has been started yet.
    double LastOhms = -1;
    int Steps = 0;
    // Indexed by the numeric value of TScpiCorrection, which must therefore lie in 0..2.
    bool InForce[3] = {false, false, false};
    TScpiStatus Status = TScpiStatus::Valid;
    // Zx at a frequency.
    std::function<std::complex<double>(double)> Z = [](double) {
        return std::complex<double>(1, 2);
    };

    void Reset() override
    {
        // Just the source and the frequency go back; On, Pending, the aperture and the levels keep
        // their values.
        ++Resets;
        Source = TScpiTriggerSource::Internal;
        Frequency = 1000;
    }
    std::vector<double> MeasuringFrequencies() const override { return Tones; }
    double TestFrequency() const override { return Frequency; }
    int SetTestFrequency(double Hz) override
    {
        // The request snaps to an entry of Tones; without one the answer is -222, SCPI's data out
        // of range.
        const std::optional<double> F = TScpiSession::Nearest(Tones, Hz);
        if (!F)
            return -222;
        Frequency = *F;
        return 0;
    }
    std::vector<TScpiPoint> Fetch(const std::vector<double>& Frequencies) const override
    {
        std::vector<TScpiPoint> Out;
        for (double F : Frequencies) {
            const std::complex<double> V = Z(F);
            Out.push_back({F, V.real(), V.imag(), Status});
        }
        return Out;
    }
    TScpiTriggerSource TriggerSource() const override { return Source; }
    void SetTriggerSource(TScpiTriggerSource S) override { Source = S; }
    bool Continuous() const override { return On; }
    void SetContinuous(bool Value) override { On = Value; }
    int Trigger() override
    {
        // A trigger from another source than the bus is answered with -211, SCPI's trigger
        // ignored, and is not counted.
        if (Source != TScpiTriggerSource::Bus)
            return -211;
        ++Triggers;
        Pending = true;
        return 0;
    }
    bool OperationPending() const override { return Pending; }
    TScpiSpeed Speed() const override { return Aperture; }
    int AverageCount() const override { return Count; }
    int SetAperture(TScpiSpeed S, int N) override
    {
        Aperture = S;
        Count = N;
        return 0;
    }
    int MaxAverage() const override { return 16; }
    double VoltageLevel() const override { return Volts; }
    double CurrentLevel() const override { return Amps; }
    double MaxVoltageLevel() const override { return 1; }
    double MaxCurrentLevel() const override { return 0.1; }
    int StartCorrection(TScpiCorrection Step, double Ohms) override
    {
        // LastStep starts as Short, so Steps is what tells a started short step from none.
        LastStep = Step;
        LastOhms = Ohms;
        ++Steps;
        Pending = true;
        return 0;
    }
    bool CorrectionInForce(TScpiCorrection Step) const override
    {
        return InForce[static_cast<int>(Step)];
    }
};

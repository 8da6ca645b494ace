// TScpiInstrument: what a remote session asks of the instrument it drives.
// The run control side implements it (the headless program and the window
// each over their own run); the session (uScpiSession.h) reads the command
// lines, checks their syntax and values, and calls these methods with
// values already checked. Nothing here touches files or starts programs.
//
// Threads: called on the thread that owns the run (the GUI thread).
#pragma once

#include <vector>

enum class TScpiTriggerSource { Internal, Bus, Hold };
enum class TScpiSpeed { Short, Medium, Long };
enum class TScpiCorrection { Short, Open, Load };

// The status of a fetched value, as the fetch writes it.
enum class TScpiStatus {
    Valid = 0,    // a reading of the latest display
    Overload = 1, // an input was overloaded in that display
    NoSignal = 2, // no usable signal at that frequency
    NoReading = 3 // no display yet (or none since the last trigger or change)
};

// Zx = R + jX at one measuring frequency of the latest display.
struct TScpiPoint
{
    double Frequency = 0; // Hz
    double R = 0;         // ohms
    double X = 0;         // ohms
    TScpiStatus Status = TScpiStatus::NoReading;
};

class TScpiInstrument
{
public:
    virtual ~TScpiInstrument() = default;

    // *RST: internal trigger, continuous, medium speed with one display,
    // the test frequency nearest 1 kHz.
    virtual void Reset() = 0;

    // The frequencies the instrument measures at, ascending, in Hz; empty
    // while it does not know them yet (before its measurement starts).
    virtual std::vector<double> MeasuringFrequencies() const = 0;
    // The test frequency in force (one of MeasuringFrequencies once known).
    virtual double TestFrequency() const = 0;
    // FREQuency: Hz is above 0 and finite; the instrument measures at its
    // measuring frequency nearest to it (it may change its set of measuring
    // frequencies for it). Returns 0, or -222 when Hz is outside its range.
    virtual int SetTestFrequency(double Hz) = 0;

    // The latest display at the measuring frequency nearest each of
    // Frequencies, all from the same display; each point carries the
    // frequency it was measured at.
    virtual std::vector<TScpiPoint> Fetch(const std::vector<double>& Frequencies) const = 0;

    virtual TScpiTriggerSource TriggerSource() const = 0;
    virtual void SetTriggerSource(TScpiTriggerSource Source) = 0;
    virtual bool Continuous() const = 0;
    virtual void SetContinuous(bool On) = 0;
    // *TRG, TRIGger:IMMediate: starts one display. Returns 0, or
    // -211 (trigger ignored) when the source is not BUS or no run is going.
    virtual int Trigger() = 0;
    // True while a started display or a correction step has not ended.
    virtual bool OperationPending() const = 0;

    virtual TScpiSpeed Speed() const = 0;
    // Count: displays averaged, 1 .. MaxAverage.
    virtual int AverageCount() const = 0;
    // Returns 0, or -221 when the instrument cannot measure at Speed.
    virtual int SetAperture(TScpiSpeed Speed, int Count) = 0;
    virtual int MaxAverage() const = 0;

    // The measuring signal's level as the automatic level control keeps it:
    // the generator side's peak in fractions of full scale, and the current
    // through the reference resistor in full scale per ohm (0 before the
    // first display).
    virtual double VoltageLevel() const = 0;
    virtual double CurrentLevel() const = 0;
    // The highest levels the signal can reach (full scale; full scale over R).
    virtual double MaxVoltageLevel() const = 0;
    virtual double MaxCurrentLevel() const = 0;

    // Starts a correction step (Ohms: the known resistor of the load step).
    // Returns 0, or -200 when no step can start now.
    virtual int StartCorrection(TScpiCorrection Step, double Ohms) = 0;
    virtual bool CorrectionInForce(TScpiCorrection Step) const = 0;
};

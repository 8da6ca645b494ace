// One run of vornik-measure: the devices chosen and opened, the calibration
// and the correction steps, the measurement with its readings written as
// they come, and the end: the devices closed and the mixer compared with how
// the user left it.
//
// GUI thread only; one object per process (it installs the simulated card
// of the options into the sound services).
#pragma once

#include "uConsoleView.h"
#include "uDeviceLock.h"
#include "uMeasureOptions.h"
#include "uReadingsOutput.h"
#include "uRunControl.h"
#include "uRunInstrument.h"
#include "uScpiServer.h"
#include "uSignalIn.h"
#include "uSignalOut.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

class TMeasureRun
{
public:
    explicit TMeasureRun(const TOptions& Options);

    // Runs everything the options ask for; returns the exit code.
    int Exec();

private:
    int ConfigureSimulatedCard();
    int LockDevices();
    int OpenDevices();
    void SayWhenSimulated() const;
    int ApplyRate();
    void StartClock();
    double Left() const;
    int Calibrate();
    int CorrectionSteps();
    bool RunStep(const std::string& Instruction, const std::function<void()>& Start);
    int StartRemoteControl();
    bool Measuring() const;
    int Measure();
    void OnReadings(const TImpedanceDisplay& D, const TSeriesValues& S);
    std::string MadeText() const;
    void ReportSimulatedCard() const;
    int Finish(int Code);

    const TOptions& O;
    // Held from before the devices are touched until after they are closed.
    vornik::platform::TDeviceLock FLock;
    TConsoleView FView;
    TRunControl FControl;
    std::string FMixerBefore; // the mixers' report as the user left them
    QObject FOwner;
    std::unique_ptr<TSignalOut> FOut;
    std::unique_ptr<TSignalIn> FIn;
    std::string FInName;
    std::string FOutName;
    bool FHasFixture = false; // the input has a switchable fixture (the simulated card)
    QElapsedTimer FWall;
    double FTimeout = 0; // seconds of wall time for the whole run
    std::unique_ptr<TReadingsOutput> FOutput;
    // Remote control (--scpi): the instrument over the run and its server.
    std::unique_ptr<TRunInstrument> FInstrument;
    std::unique_ptr<TScpiServer> FServer;
    bool FEndless = false; // --scpi without a length: until interrupted

    // The readings: the first display (one block) is skipped.
    int FSeen = 0;
    int FPrinted = 0;
    double FSignalSeconds = 0;
    bool FEnough = false;
    // For the simulated card: blocks estimated against blocks the card made
    // between the first and the last display (its clock runs Speed times
    // faster than the wall clock).
    double FFirstDisplayWall = 0;
    double FLastDisplayWall = 0;
    long long FBlocksKept = 0;
    std::uint32_t FBlockLength = 0;
    std::uint32_t FBlockRate = 0;
};

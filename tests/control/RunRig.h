// Test rig for the run control: a recording view, a simulated card with a
// stepped clock, both channels on it and a run control attached to them.
#pragma once

#include "sim/uSimTestRig.h"
#include "uRunControl.h"
#include "uRunView.h"
#include "uSignalIn.h"
#include "uSignalOut.h"

#include <QObject>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TLogLine
{
    std::string Text;
    bool Normal;
};

// Remembers everything the run control shows.
class TRecordingView : public TNullRunView
{
public:
    void Log(const std::string& Text, bool Normal) override
    {
        Lines.push_back({Text, Normal});
        if (OnLine)
            OnLine(Text);
    }
    void SetBottomAxis(bool Logarithmic, const std::string& Title) override
    {
        AxisLogarithmic = Logarithmic;
        AxisTitle = Title;
    }
    void SetSeriesTitle(TSeries Series, const std::string& Title) override
    {
        Titles[static_cast<int>(Series)] = Title;
    }
    void ClearSeries(TSeries Series) override { Points[static_cast<int>(Series)].clear(); }
    void SetSeriesPoints(TSeries Series, const std::vector<double>& X,
                         const std::vector<double>& Y) override
    {
        auto& P = Points[static_cast<int>(Series)];
        P.clear();
        for (std::size_t i = 0; i < X.size(); ++i)
            P.emplace_back(X[i], Y[i]);
        if (Series == TSeries::Series1)
            Series1Plots.push_back(P);
    }
    void SetImpedanceCaption(const std::string& Text) override { Caption = Text; }
    void ShowRecording(bool IsRecording, const std::string& ButtonCaption) override
    {
        Recording = IsRecording;
        Button = ButtonCaption;
    }
    void ShowRunMode(TRunMode Mode) override { ShownModes.push_back(Mode); }
    void ShowReadings(const TImpedanceDisplay& Display, const TSeriesValues& Series) override
    {
        Displays.push_back(Display);
        SeriesValues.push_back(Series);
    }
    void RunStateChanged(TRunState State, TRunEnd End) override { States.emplace_back(State, End); }

    // Index of the first line with Text at or after From, or -1.
    int Find(const std::string& Text, std::size_t From = 0) const
    {
        for (std::size_t i = From; i < Lines.size(); ++i)
            if (Lines[i].Text == Text)
                return static_cast<int>(i);
        return -1;
    }
    int Count(const std::string& Text) const
    {
        int N = 0;
        for (const auto& L : Lines)
            N += L.Text == Text ? 1 : 0;
        return N;
    }

    // Called after each line is recorded (a test may act there, as a user
    // whose click arrives while the program waits inside a handler).
    std::function<void(const std::string&)> OnLine;
    // The answer to a calibration's open or load step (none: skipped).
    std::function<TStepAnswer(const TStepPrompt&)> OnAskStep;
    TStepAnswer AskStep(const TStepPrompt& Prompt) override
    {
        Asked.push_back(Prompt.Step);
        return OnAskStep ? OnAskStep(Prompt) : TStepAnswer::Skip;
    }
    std::vector<TCalibrationStep> Asked;
    std::vector<TLogLine> Lines;
    bool AxisLogarithmic = false;
    std::string AxisTitle;
    std::array<std::string, 3> Titles{" ", " ", " "};
    std::array<std::vector<std::pair<double, double>>, 3> Points;
    std::vector<std::vector<std::pair<double, double>>> Series1Plots;
    std::string Caption = "Zx";
    bool Recording = false;
    std::string Button = "Start";
    std::vector<TRunMode> ShownModes;
    std::vector<TImpedanceDisplay> Displays;
    std::vector<TSeriesValues> SeriesValues;
    std::vector<std::pair<TRunState, TRunEnd>> States;
};

// A stepped simulated card with Options, both channels made on it and the run
// control attached, in Calibration mode.
class TRunRig
{
public:
    explicit TRunRig(vornik::platform::sim::TSimOptions Options) : Sim(std::move(Options))
    {
        bool Ok = false;
        Out = std::make_unique<TSignalOut>(&Owner, Ok, Run.LogEvent());
        OutOk = Ok;
        Ok = false;
        In = std::make_unique<TSignalIn>(&Owner, Ok, Run.LogEvent());
        InOk = Ok;
        Run.SetRunMode(TRunMode::Calibration);
        Run.Attach(Out.get(), In.get());
    }
    ~TRunRig()
    {
        Run.Detach();
        In.reset();
        Out.reset();
    }
    TRunRig(const TRunRig&) = delete;
    TRunRig& operator=(const TRunRig&) = delete;

    // Runs the card in chunks until Done() holds or Seconds of simulated time
    // have passed; true when Done() held.
    bool RunUntil(const std::function<bool()>& Done, double Seconds = 30)
    {
        const std::uint64_t Rate = In->GetSampleRate() ? In->GetSampleRate() : 44100;
        const std::uint64_t Limit = static_cast<std::uint64_t>(Seconds * Rate);
        for (std::uint64_t Frames = 0; Frames < Limit; Frames += Chunk) {
            if (Done())
                return true;
            Sim.Advance(Chunk);
        }
        return Done();
    }
    // Both sides at Rate frames per second (while idle).
    void SetRates(DWORD Rate)
    {
        Out->SetSampleRate(Rate);
        In->SetSampleRate(Rate);
    }
    // Runs a complete calibration; true when it ended with "Calibration done.".
    bool Calibrate()
    {
        Run.btnStartClick(nullptr);
        return RunUntil([this] { return Run.GetLastEnd() == TRunEnd::CalibrationDone; });
    }

    std::uint64_t Chunk = 256;
    vornik::platform::sim::TSimTestRig Sim;
    QObject Owner;
    TRecordingView View;
    TRunControl Run{View};
    std::unique_ptr<TSignalOut> Out;
    std::unique_ptr<TSignalIn> In;
    bool OutOk = false;
    bool InOk = false;
};

// The view of a program without a window: log lines to standard error,
// readings handed on; nothing else is shown.
#pragma once

#include "uRunView.h"

#include <functional>
#include <string>

class TConsoleView : public TNullRunView
{
public:
    explicit TConsoleView(bool Quiet) : FQuiet(Quiet) {}

    void Log(const std::string& Text, bool Normal) override;
    void ShowReadings(const TImpedanceDisplay& Display, const TSeriesValues& Series) override;
    void RunStateChanged(TRunState State, TRunEnd End) override;
    TStepAnswer AskStep(const TStepPrompt& Prompt) override;

    // Error lines other than the level rules' saturation lines.
    int ErrorLines = 0;
    std::function<void(const TImpedanceDisplay&, const TSeriesValues&)> OnReadings;
    std::function<void(TRunState, TRunEnd)> OnRunState;
    // The answer to a calibration's open or load step (none: skipped).
    std::function<TStepAnswer(const TStepPrompt&)> OnAskStep;

private:
    bool FQuiet;
};

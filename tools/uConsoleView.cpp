/*
 * Writes log lines to standard error and counts errors, and passes readings, run states and
 * calibration prompts to the callbacks that are set.
 */
#include "uConsoleView.h"

#include "uEscape.h"

#include <iostream>

void TConsoleView::Log(const std::string& Text, bool Normal)
{
    // Counted before the quiet check, so a silent run still has its count.
    if (!Normal && Text.rfind("Saturation. Channel: ", 0) != 0)
        ++ErrorLines;
    if (FQuiet)
        return;
    std::cerr << (Normal ? "" : "error: ") << PrintableText(Text) << "\n";
}

void TConsoleView::ShowReadings(const TImpedanceDisplay& Display, const TSeriesValues& Series)
{
    if (OnReadings)
        OnReadings(Display, Series);
}

void TConsoleView::RunStateChanged(TRunState State, TRunEnd End)
{
    if (OnRunState)
        OnRunState(State, End);
}

TStepAnswer TConsoleView::AskStep(const TStepPrompt& Prompt)
{
    return OnAskStep ? OnAskStep(Prompt) : TStepAnswer::Skip;
}

// vornik-measure: the instrument without a window. It makes the same output
// and input channels as the main window, drives the same run control
// (calibration, level rules, estimate), and prints the readings of each
// display on standard output as a table, CSV or JSON; the log lines go to
// standard error.
//
// Exit codes: 0 readings were made; 1 the measurement gave no readings, or
// the run ended or was interrupted before all were made; 2 bad options; 3 no
// usable sound device; 4 the calibration failed; 5 readings were made but the
// mixer settings could not all be given back; 6 readings were made but the
// timeout came before all of them (uMeasureOptions.h).
#include "uMeasureOptions.h"
#include "uMeasureRun.h"
#include "uMeasureWait.h"

#include <QCoreApplication>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    const std::vector<std::string> Args(argv + 1, argv + argc);
    TOptions O;
    bool Done = false;
    const int Code = ParseOptions(Args, O, Done);
    if (Code != ExitOk || Done)
        return Code;
    InstallSignalHandlers(ExitNoReadings);
    int Result = ExitOk;
    {
        TMeasureRun Run(O);
        Result = Run.Exec();
    }
    SteppedDriver.reset(); // its timer goes with the application
    return Result;
}

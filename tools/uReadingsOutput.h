// Where vornik-measure's readings go: the chosen format on standard output
// (a table, CSV or JSON) and the CSV and JSON files asked for. Each display
// is written, and flushed, as it is made. The JSON is one object for the
// run, written as the run goes: its opening (the run's fields and
// "displays":[) first, each display on a line of its own, and "]}" at the
// end, so that a run cut short leaves every finished display readable.
#pragma once

#include "uMeasureOptions.h"
#include "uReadingsText.h"

#include <fstream>
#include <string>

class TReadingsOutput
{
public:
    // InName and OutName are the devices' names as they are.
    TReadingsOutput(const TOptions& Options, std::string InName, std::string OutName);

    // Opens the files asked for; false (with the error written) when one
    // cannot be written.
    bool OpenFiles();
    // Before the first display: the JSON's opening.
    void Begin();
    // Display number Printed (from 1).
    void Write(int Printed, const TImpedanceDisplay& D, const TSeriesValues& S);
    // After the last display: the JSON's end.
    void End();

private:
    std::string JsonOpening() const;
    void WriteJson(const std::string& Text);

    const TOptions& O;
    std::string FInName;
    std::string FOutName;
    std::string FDeviceColumns; // the CSV's last two fields
    bool FWantJson;
    int FJsonDisplays = 0;
    std::ofstream FCsvFile;
    std::ofstream FJsonFile;
};

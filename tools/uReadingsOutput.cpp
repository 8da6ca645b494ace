#include "uReadingsOutput.h"

#include "uEscape.h"
#include "uJsonText.h"
#include "uMeasureText.h"
#include "uVersion.h"

#include <cerrno>
#include <cstring>
#include <iostream>

TReadingsOutput::TReadingsOutput(const TOptions& Options, std::string InName, std::string OutName)
    : O(Options), FInName(std::move(InName)), FOutName(std::move(OutName)),
      FDeviceColumns(CsvField(PrintableText(FInName)) + "," + CsvField(PrintableText(FOutName))),
      FWantJson(O.Format == TFormat::Json || O.JsonFile)
{
}

bool TReadingsOutput::OpenFiles()
{
    const auto Open = [](std::ofstream& File, const std::string& Path) {
        File.open(Path, std::ios::out | std::ios::trunc);
        if (!File)
            Fail("cannot write " + Path + ": " + std::strerror(errno));
        return static_cast<bool>(File);
    };
    return (!O.CsvFile || Open(FCsvFile, *O.CsvFile)) &&
           (!O.JsonFile || Open(FJsonFile, *O.JsonFile));
}

std::string TReadingsOutput::JsonOpening() const
{
    QJsonObject Run{
        {"program", "vornik-measure"},
        {"version", VORNIK_VERSION},
        {"input_device", JsonText(FInName)},
        {"output_device", JsonText(FOutName)},
        {"reference_ohm", JsonNumber(true, O.R)},
        {"swap", O.Swap},
        {"calibrated", O.Calibrate},
        {"circuit", JsonText(EquivalentCircuitName(O.Circuit))},
    };
    if (O.Sim)
        Run.insert("component", JsonText(*O.Sim));
    return JsonOpenArrayMember(Run, "displays");
}

void TReadingsOutput::WriteJson(const std::string& Text)
{
    if (O.Format == TFormat::Json)
        std::cout << Text << std::flush;
    if (FJsonFile.is_open())
        FJsonFile << Text << std::flush;
}

void TReadingsOutput::Begin()
{
    if (FWantJson)
        WriteJson(JsonOpening());
}

void TReadingsOutput::Write(int Printed, const TImpedanceDisplay& D, const TSeriesValues& S)
{
    const int Spot = O.SpotHz ? NearestFrequencyIndex(D, *O.SpotHz) : O.SpotIndex;
    if (FWantJson)
        WriteJson((FJsonDisplays++ > 0 ? ",\n" : "\n") +
                  ReadingsJson(Printed, D, S, O.Circuit, Spot));
    const bool WantCsv = O.Format == TFormat::Csv || FCsvFile.is_open();
    const std::string Csv =
        !WantCsv ? std::string()
                 : WithDevices(Printed == 1 ? ReadingsCsvHeader() : std::string(),
                               "input_device,output_device") +
                       WithDevices(ReadingsCsvRows(Printed, D, S, O.Circuit, Spot), FDeviceColumns);
    switch (O.Format) {
    case TFormat::Table:
        if (Printed == 1)
            std::cout << "Input: \"" << PrintableText(FInName) << "\"  Output: \""
                      << PrintableText(FOutName) << "\"\n\n";
        std::cout << (Printed > 1 ? "\n" : "") << ReadingsTable(Printed, D, S, O.Circuit, Spot)
                  << std::flush;
        break;
    case TFormat::Csv:
        std::cout << Csv << std::flush;
        break;
    case TFormat::Json:
        break;
    }
    if (FCsvFile.is_open())
        FCsvFile << Csv << std::flush;
}

void TReadingsOutput::End()
{
    if (FWantJson)
        WriteJson("]}\n");
}

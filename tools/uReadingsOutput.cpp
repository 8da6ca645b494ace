/*
 * Sends the displays of a run to standard output and to the files asked for. OpenFiles comes
 * first, then Begin, then Write for each display, then End; the JSON is complete only when Begin
 * and End enclose the displays. Write builds the JSON and the CSV text once per display and gives
 * the same string to standard output and to the file, so both hold the same values. A comparison
 * with a nominal value is likewise made once and shared by all the forms written.
 */
#include "uReadingsOutput.h"

#include "uEscape.h"
#include "uJsonText.h"
#include "uMeasureText.h"
#include "uVersion.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

// O is a reference, so Options must outlive this object. FDeviceColumns is built from the members,
// not the parameters, which have been moved from by then; this relies on the names being declared
// before it.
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
    // The CSV file is opened first, and a failure there leaves the JSON file untouched. An
    // existing file is emptied on opening, before any display has been made.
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

namespace {

// A bin of 0 means that there is none and is written as null.
QJsonObject ComparisonJson(const TNominal& N, const TComparison& C)
{
    const bool Compared = C.Verdict != TVerdict::None;
    return QJsonObject{
        {"nominal", JsonNumber(true, N.Value)},
        {"tolerance_pct", JsonNumber(true, N.TolerancePct)},
        {"verdict", JsonText(VerdictName(C.Verdict))},
        {"deviation_pct", JsonNumber(Compared, C.DeviationPct)},
        {"uncertainty_pct", JsonNumber(Compared, C.UncertaintyPct)},
        {"bin_pct", Compared && C.BinPct ? QJsonValue(C.BinPct) : QJsonValue(QJsonValue::Null)},
        {"text", JsonText(C.Text)},
    };
}

// The five fields must keep the order of the header that Write adds. Without a verdict the
// deviation and the bin stay empty but keep their commas, so the column count does not change.
std::string ComparisonCsv(const TNominal& N, const TComparison& C)
{
    const bool Compared = C.Verdict != TVerdict::None;
    return NumberText(double(N.Value)) + "," + NumberText(double(N.TolerancePct)) + "," +
           VerdictName(C.Verdict) + "," + (Compared ? NumberText(double(C.DeviationPct)) : "") +
           "," + (Compared && C.BinPct ? std::to_string(C.BinPct) : "");
}

} // namespace

void TReadingsOutput::Write(int Printed, const TImpedanceDisplay& D, const TSeriesValues& S)
{
    const int Spot = O.SpotHz ? NearestFrequencyIndex(D, *O.SpotHz) : O.SpotIndex;
    std::optional<TComparison> Verdict;
    if (O.Nominal)
        Verdict = CompareReadout(*O.Nominal, MakeReadout(D, S, O.Circuit, Spot));
    if (FWantJson || O.Format == TFormat::JsonLines) {
        QJsonObject Object = ReadingsJsonObject(Printed, D, S, O.Circuit, Spot);
        if (Verdict)
            Object.insert("comparison", ComparisonJson(*O.Nominal, *Verdict));
        const std::string Text = JsonObjectText(Object);
        // The separator goes before a display, not after it, so the array has no trailing comma
        // however many displays follow.
        if (FWantJson)
            WriteJson((FJsonDisplays++ > 0 ? ",\n" : "\n") + Text);
        // One line per display, out at once.
        if (O.Format == TFormat::JsonLines)
            std::cout << Text << "\n" << std::flush;
    }
    const bool WantCsv = O.Format == TFormat::Csv || FCsvFile.is_open();
    // Only display 1 brings the header. For later ones it is empty, and WithDevices leaves an
    // empty string empty, so no stray line of column names appears.
    std::string Header = Printed == 1 ? ReadingsCsvHeader() : std::string();
    std::string Rows = WantCsv ? ReadingsCsvRows(Printed, D, S, O.Circuit, Spot) : std::string();
    if (Verdict) {
        // Header and rows are widened in the same order, the comparison first and the devices
        // after it; changing one alone would shift the columns.
        Header = WithDevices(Header, "nominal,tolerance_pct,verdict,deviation_pct,bin_pct");
        Rows = WithDevices(Rows, ComparisonCsv(*O.Nominal, *Verdict));
    }
    const std::string Csv = !WantCsv ? std::string()
                                     : WithDevices(Header, "input_device,output_device") +
                                           WithDevices(Rows, FDeviceColumns);
    switch (O.Format) {
    case TFormat::Table:
        if (Printed == 1)
            std::cout << "Input: \"" << PrintableText(FInName) << "\"  Output: \""
                      << PrintableText(FOutName) << "\"\n\n";
        std::cout << (Printed > 1 ? "\n" : "") << ReadingsTable(Printed, D, S, O.Circuit, Spot);
        if (Verdict)
            std::cout << "Nominal " << NominalText(*O.Nominal) << ":   " << Verdict->Text << "\n";
        std::cout << std::flush;
        break;
    case TFormat::Csv:
        std::cout << Csv << std::flush;
        break;
    case TFormat::Json:
    case TFormat::JsonLines:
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

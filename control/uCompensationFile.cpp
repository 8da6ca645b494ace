/*
 * Turns a record of measured channel corrections into sectioned key=value text and back. Saving
 * builds the whole text in memory and hands it over in one write. Loading reads the main section
 * first, because the version found there decides where the reference resistor is looked up and
 * whether the load table must be converted. The tables follow, each marked present only after its
 * values and errors were read, and a last check covers them together. Loading works on a local
 * record, so the caller's record changes only when every step has succeeded.
 */
#include "uCompensationFile.h"

#include "uCommon.h"
#include "uEscape.h"
#include "uIniFile.h"
#include "uRefResistor.h"
#include "uSafeFile.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace {

const char* const SectionMain = "Corrections";
const char* const SectionResponse = "Response";
const char* const SectionOpen = "Open";
const char* const SectionLoad = "Load";

// Narrows to double and writes the shortest digits that read back as that same double, with "." in
// any locale: 0.1 gives "0.1", not a long tail of digits. to_chars writes no terminating zero, so
// the string is cut at R.ptr.
std::string Number(long double Value)
{
    char Buf[64];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, static_cast<double>(Value));
    return std::string(Buf, R.ptr);
}

// Appends one section to Out. Extra goes between the date and the values, so it must be empty or
// whole lines that each end in a newline; otherwise F0 would run on from its last line.
void WriteTable(std::string& Out, const char* Section, std::int64_t Time,
                const TFrequencyTable& Table, const TFrequencyValues& Errors,
                const std::string& Extra)
{
    Out += std::string("\n[") + Section + "]\nDate=" + UtcTimeText(Time) + "\n" + Extra;
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        Out +=
            'F' + std::to_string(k) + "=" + Number(Table[k].Re) + " " + Number(Table[k].Im) + "\n";
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        Out += 'E' + std::to_string(k) + "=" + Number(Errors[k]) + "\n";
}

// The finite test keeps an infinity or NaN out of the tables, where it would spread through later
// arithmetic.
bool ParseFloat(const std::string& Text, long double& Value)
{
    return TryStrToFloat(Text, Value) && std::isfinite(Value);
}

// Fills Time and Table as it goes, so a failure leaves them partly written. The caller passes
// members of a record it drops on failure.
bool ReadTable(const TIniFile& Ini, const char* Section, std::int64_t& Time, TFrequencyTable& Table,
               std::string& Error)
{
    if (!ParseUtcTime(Ini.ReadString(Section, "Date", ""), Time)) {
        Error = std::string("[") + Section + "] has no readable Date";
        return false;
    }
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const std::string Key = 'F' + std::to_string(k);
        const std::string V = Ini.ReadString(Section, Key, "");
        // Splits at the first space: "12.5 -3" gives Re 12.5 and Im -3. A value without a space is
        // refused rather than read as a real number.
        const std::size_t Space = V.find(' ');
        long double Re = 0, Im = 0;
        if (Space == std::string::npos || !ParseFloat(V.substr(0, Space), Re) ||
            !ParseFloat(V.substr(Space + 1), Im)) {
            Error = std::string("[") + Section + "] " + Key + " is not two numbers";
            return false;
        }
        Table[k] = TComplex{Re, Im};
    }
    return true;
}

// The standard errors E0 .. E9 of a table; a file without them (written
// before they were kept) leaves them 0, unknown. A table with some of them
// only is damaged (a file cut short).
bool ReadErrors(const TIniFile& Ini, const char* Section, TFrequencyValues& Errors,
                std::string& Error)
{
    Errors = {};
    // The keys are counted before any is parsed, so a partial set is reported as such and not as a
    // bad number.
    int Present = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        Present += Ini.ValueExists(Section, 'E' + std::to_string(k)) ? 1 : 0;
    if (Present != 0 && Present != EstimateFrequencyCount) {
        Error = std::string("[") + Section + "] holds only some of E0 .. E9";
        return false;
    }
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const std::string Key = 'E' + std::to_string(k);
        // After the count above either all keys exist or none does, so this skip is taken only for
        // a table without errors, which keeps its zeros.
        if (!Ini.ValueExists(Section, Key))
            continue;
        if (!ParseFloat(Ini.ReadString(Section, Key, ""), Errors[k]) || Errors[k] < 0) {
            Error = std::string("[") + Section + "] " + Key + " is not a standard error";
            return false;
        }
    }
    return true;
}

// The number must also be accepted by TRefResistor, and Ohms receives that object's value rather
// than the parsed one. Why stays empty when the number itself cannot be read, and the message then
// ends without a reason in brackets.
bool ReadResistor(const TIniFile& Ini, const char* Section, const char* Key, long double& Ohms,
                  std::string& Error)
{
    long double Value = 0;
    TRefResistor R;
    std::string Why;
    if (!ParseFloat(Ini.ReadString(Section, Key, ""), Value) ||
        !TRefResistor::FromOhms(Value, R, Why)) {
        Error = std::string("[") + Section + "] " + Key + " is missing or damaged" +
                (Why.empty() ? "" : " (" + Why + ")");
        return false;
    }
    Ohms = R.Ohms();
    return true;
}

} // namespace

std::string UtcTimeText(std::int64_t Seconds)
{
    // gmtime_r fills the caller's own Tm instead of a shared static one. It counts years from 1900
    // and months from 0, hence the two additions below.
    const std::time_t T = static_cast<std::time_t>(Seconds);
    std::tm Tm{};
    gmtime_r(&T, &Tm);
    char Buf[96];
    std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", Tm.tm_year + 1900,
                  Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec);
    return Buf;
}

bool ParseUtcTime(const std::string& Text, std::int64_t& Seconds)
{
    int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
    char Z = 0;
    // %n stores how many characters were consumed but is not counted in sscanf's result, so a full
    // match is 7. Comparing Used with the text's length refuses anything after the Z.
    int Used = 0;
    if (std::sscanf(Text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &Y, &Mo, &D, &H, &Mi, &S, &Z,
                    &Used) != 7 ||
        Z != 'Z' || static_cast<std::size_t>(Used) != Text.size() || Y < 1970 || Mo < 1 ||
        Mo > 12 || D < 1 || D > 31 || H > 23 || Mi > 59 || S > 60)
        return false;
    // timegm reads the fields as UTC, whatever the local time zone, and carries excess over: a
    // second of 60 becomes the first second of the next minute, and 31 April becomes 1 May.
    std::tm Tm{};
    Tm.tm_year = Y - 1900;
    Tm.tm_mon = Mo - 1;
    Tm.tm_mday = D;
    Tm.tm_hour = H;
    Tm.tm_min = Mi;
    Tm.tm_sec = S;
    Seconds = static_cast<std::int64_t>(timegm(&Tm));
    return true;
}

std::string AgeText(std::int64_t Then, std::int64_t Now)
{
    // A Then later than Now, as after the clock was set back, counts as age 0. The divisions round
    // down.
    const std::int64_t Minutes = std::max<std::int64_t>(0, Now - Then) / 60;
    auto Plural = [](std::int64_t N, const char* Unit) {
        return std::to_string(N) + " " + Unit + (N == 1 ? "" : "s");
    };
    // Each unit is kept until the next one reaches two: 119 minutes stays "119 minutes", 120
    // becomes "2 hours", and 2880 becomes "2 days". Only minutes can therefore appear in the
    // singular.
    if (Minutes < 120)
        return Plural(Minutes, "minute");
    if (Minutes < 48 * 60)
        return Plural(Minutes / 60, "hour");
    return Plural(Minutes / (24 * 60), "day");
}

std::string LoadedCorrectionsText(const TCompensationRecord& R, const std::string& Path,
                                  std::int64_t Now)
{
    std::string Tables;
    // Skips an absent table and puts the comma before each entry but the first, so response and
    // load without open still read as a proper list.
    auto Add = [&](bool Has, const char* Name, std::int64_t Time) {
        if (Has)
            Tables += (Tables.empty() ? "" : ", ") + std::string(Name) + " (" + AgeText(Time, Now) +
                      " old)";
    };
    Add(R.Tables.HasResponse, "response", R.ResponseTime);
    Add(R.Tables.HasOpen, "open", R.OpenTime);
    Add(R.Tables.HasLoad, "load", R.LoadTime);
    return "Channel corrections loaded from " + Path + ": " + Tables + ".";
}

std::int64_t SystemSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SaveCompensationFile(const std::string& Path, const TCompensationRecord& Record,
                          std::string& Error)
{
    // The text ends with the opening bracket of the main section, which the next statement
    // completes.
    std::string Text = "; Vornik: channel corrections measured by a calibration\n[";
    // Version 2 is written whatever the record was loaded from; loading has already converted an
    // older load table to an admittance. The device names are escaped so that a line break in one
    // cannot start a new key or section.
    Text += std::string(SectionMain) +
            "]\nVersion=2\nInput device=" + EscapeBackslash(Record.InputDevice) +
            "\nOutput device=" + EscapeBackslash(Record.OutputDevice) +
            "\nSample rate=" + std::to_string(Record.SampleRate) +
            "\nBlock length=" + std::to_string(Record.BlockLength) +
            "\nTones=" + ToneSetName(Record.Tones) + "\nSwap=" + (Record.Swap ? "1" : "0") +
            "\nGain ratio=" + Number(Record.GainRatio) + "\n";
    const TCompensation& C = Record.Tables;
    if (C.HasResponse)
        WriteTable(Text, SectionResponse, Record.ResponseTime, C.Response, C.ResponseError, "");
    if (C.HasOpen)
        WriteTable(Text, SectionOpen, Record.OpenTime, C.Open, C.OpenError, "");
    // Both resistors are written only along with the load table. A record without it loads with
    // both at 0.
    if (C.HasLoad)
        WriteTable(Text, SectionLoad, Record.LoadTime, C.InputLoad, C.InputLoadError,
                   "Known resistor=" + Number(Record.KnownResistor) +
                       "\nReference resistor=" + Number(Record.RefResistance) + "\n");
    std::string Why;
    if (!vornik::platform::WriteFileAtomically(Path, Text, Why)) {
        Error = "cannot write " + Why;
        return false;
    }
    return true;
}

bool LoadCompensationFile(const std::string& Path, TCompensationRecord& Record, std::string& Error)
{
    // An empty Error is how the caller tells a missing file from a damaged one, so text left from
    // an earlier call must go first.
    Error.clear();
    std::string Text, Why;
    const auto Read = vornik::platform::ReadRegularFile(Path, Text, Why, 65536);
    if (Read == vornik::platform::TReadResult::Missing)
        return false;
    if (Read == vornik::platform::TReadResult::Refused) {
        Error = "not a corrections file (" + Why + ")";
        return false;
    }
    const TIniFile Ini(Path);
    const std::string Version = Ini.ReadString(SectionMain, "Version", "");
    if (Version != "1" && Version != "2") {
        Error = "not a corrections file of version 1 or 2";
        return false;
    }
    // Version 1 kept the load step's result as R acting loaded, for the R
    // named in [Corrections]; version 2 keeps the card's input admittance.
    const bool First = Version == "1";
    // Everything is gathered here, and the early returns below simply drop it.
    TCompensationRecord R;
    if (!UnescapeBackslash(Ini.ReadString(SectionMain, "Input device", ""), R.InputDevice) ||
        !UnescapeBackslash(Ini.ReadString(SectionMain, "Output device", ""), R.OutputDevice)) {
        Error = "a device name is damaged";
        return false;
    }
    const int Rate = Ini.ReadInteger(SectionMain, "Sample rate", 0);
    const int Length = Ini.ReadInteger(SectionMain, "Block length", 0);
    const std::string Swap = Ini.ReadString(SectionMain, "Swap", "");
    // Files written before the standard tones existed hold octave tables.
    const std::optional<TToneSet> Tones =
        ParseToneSet(Ini.ReadString(SectionMain, "Tones", "octave"));
    if (!Tones) {
        Error = "the tone set is damaged";
        return false;
    }
    // A missing rate or length reads as 0; a rate of 0 falls below the lower bound. A negative
    // length is raised to 0 before the cast, since -1 would turn into a huge unsigned number.
    if (Rate < 1000 || Rate > 1000000 ||
        !IsToneBlockLength(*Tones, static_cast<std::size_t>(std::max(Length, 0))) ||
        (Swap != "0" && Swap != "1")) {
        Error = "the sample rate, block length or Swap is missing or damaged";
        return false;
    }
    if (!ParseFloat(Ini.ReadString(SectionMain, "Gain ratio", ""), R.GainRatio) ||
        !(R.GainRatio >= GainRatioLow && R.GainRatio <= GainRatioHigh)) {
        Error = "the gain ratio is missing or not what a calibration measures";
        return false;
    }
    R.SampleRate = static_cast<std::uint32_t>(Rate);
    R.BlockLength = static_cast<std::uint32_t>(Length);
    R.Tones = *Tones;
    R.Swap = Swap == "1";
    TCompensation& C = R.Tables;
    // The flag is set after both reads, so a table never counts as present with only part of its
    // data.
    if (Ini.SectionExists(SectionResponse)) {
        if (!ReadTable(Ini, SectionResponse, R.ResponseTime, C.Response, Error) ||
            !ReadErrors(Ini, SectionResponse, C.ResponseError, Error))
            return false;
        C.HasResponse = true;
    }
    if (Ini.SectionExists(SectionOpen)) {
        if (!ReadTable(Ini, SectionOpen, R.OpenTime, C.Open, Error) ||
            !ReadErrors(Ini, SectionOpen, C.OpenError, Error))
            return false;
        C.HasOpen = true;
    }
    if (Ini.SectionExists(SectionLoad)) {
        // Read into a separate table because version 1 values are not yet admittances and must not
        // land in InputLoad unconverted.
        TFrequencyTable Table{};
        if (!ReadTable(Ini, SectionLoad, R.LoadTime, Table, Error) ||
            !ReadErrors(Ini, SectionLoad, C.InputLoadError, Error) ||
            !ReadResistor(Ini, SectionLoad, "Known resistor", R.KnownResistor, Error) ||
            !ReadResistor(Ini, First ? SectionMain : SectionLoad, "Reference resistor",
                          R.RefResistance, Error))
            return false;
        // Version 1 values are tested before the conversion, which needs R.RefResistance and so
        // has to come after the resistor was read.
        if (First && !TableUsable(Table, true)) {
            Error = "[Load] holds a zero value";
            return false;
        }
        C.InputLoad = First ? InputAdmittance(Table, R.RefResistance) : Table;
        C.HasLoad = true;
    }
    // A valid main section alone is not enough: a record without tables would correct nothing.
    if (!C.Any()) {
        Error = "no table";
        return false;
    }
    // Runs last because it needs the converted load table and its resistor. An empty answer means
    // the tables passed.
    const std::string Bad = CheckTables(C, R.RefResistance);
    if (!Bad.empty()) {
        Error = Bad;
        return false;
    }
    // The only write to the caller's record.
    Record = R;
    return true;
}

/*
 * Loads and stores the main window's settings as keys of an ini file. Reading keeps "not stored"
 * apart from a stored value wherever the field is optional, and reports an unusable file or
 * resistor through Errors instead of throwing. Writing fills most unset choices with defaults but
 * insists on all four channel settings, so a write followed by a read need not return the same
 * empty fields.
 */
#include "uWindowSettings.h"

#include "uIniFile.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

const char* const Section = "Vornik";
const char* const SimSection = "Simulator";

// These strings are the file format: reading and writing share them, and changing one makes values
// already stored under the old key go unread.
const char* const KeyOutput = "Output";
const char* const KeySourceOut = "SourceOut";
const char* const KeyInput = "Input";
const char* const KeySourceIn = "SourceIn";
const char* const KeyR = "Reference resistor";
const char* const KeySwap = "Swap L<->R";
const char* const KeyRunMode = "Run mode";
const char* const KeyCircuit = "Equivalent circuit";
const char* const KeySpot = "Spot frequency";
const char* const KeyTones = "Measuring tones";
const char* const KeySpeed = "Speed";
const char* const KeyLeft = "Window left";
const char* const KeyTop = "Window top";
const char* const KeyWidth = "Window width";
const char* const KeyHeight = "Window height";
const char* const KeyMaximized = "Window maximized";
const char* const KeyExportFolder = "Export folder";
const char* const KeyNominal = "Nominal value";
const char* const KeyTolerance = "Tolerance";
const char* const KeyRemoteControl = "Remote control";
const char* const KeyComponent = "Component";

// A value that reads the same whatever the default is was in the file.
std::optional<int> ReadOptionalInteger(const TIniFile& Ini, const char* Key)
{
    // Asks twice with different defaults. A missing key answers 0 and then 1, which differ, so the
    // result is empty; a stored 5 answers 5 both times. ReadOptionalBool does the same with false
    // and true.
    const int A = Ini.ReadInteger(Section, Key, 0);
    if (A != Ini.ReadInteger(Section, Key, 1))
        return std::nullopt;
    return A;
}

std::optional<bool> ReadOptionalBool(const TIniFile& Ini, const char* Key)
{
    const bool A = Ini.ReadBool(Section, Key, false);
    if (A != Ini.ReadBool(Section, Key, true))
        return std::nullopt;
    return A;
}

// A stored R that is a number but no usable resistance (zero, negative, or
// out of the range the program works with) is replaced.
std::optional<TRefResistor> ReadRefResistance(const TIniFile& Ini, std::vector<std::string>& Errors)
{
    // NaN serves as the default because no usable resistance equals it, so a missing key returns
    // empty without an error message.
    const long double Stored =
        Ini.ReadFloat(Section, KeyR, std::numeric_limits<long double>::quiet_NaN());
    if (std::isnan(Stored))
        return std::nullopt;
    TRefResistor R;
    std::string Error;
    if (TRefResistor::FromOhms(Stored, R, Error))
        return R;
    // A default-constructed resistor is the replacement. The message quotes the stored text as
    // read from the file, so the user can recognise the entry.
    const TRefResistor Fallback;
    Errors.push_back("The stored reference resistor " + Ini.ReadString(Section, KeyR, "") +
                     " cannot be used (" + Error + "); " + Fallback.Text() + " Ohm is used.");
    return Fallback;
}

// Turns an unset channel into an exception that names the kind of channel, so no made-up number is
// stored for it.
int Required(const std::optional<int>& Value, const char* Channel)
{
    if (!Value)
        throw std::runtime_error(std::string("no ") + Channel + " channel");
    return *Value;
}

} // namespace

TWindowSettings ReadWindowSettings(const std::string& Path, std::vector<std::string>& Errors)
{
    const TIniFile Ini(Path);
    TWindowSettings S;
    // Anything but a regular file (a FIFO, a device) reads as empty.
    if (const std::string Problem = Ini.Problem(); !Problem.empty())
        Errors.push_back("The settings file " + Problem + ": it is neither read nor written.");
    S.Output = ReadOptionalInteger(Ini, KeyOutput);
    S.SourceOut = ReadOptionalInteger(Ini, KeySourceOut);
    S.Input = ReadOptionalInteger(Ini, KeyInput);
    S.SourceIn = ReadOptionalInteger(Ini, KeySourceIn);
    S.RefResistance = ReadRefResistance(Ini, Errors);
    S.Swap = ReadOptionalBool(Ini, KeySwap);
    S.RunMode = Ini.ReadInteger(Section, KeyRunMode, 0);

    S.Circuit = ParseEquivalentCircuit(Ini.ReadString(Section, KeyCircuit, ""));
    const std::optional<int> Spot = ReadOptionalInteger(Ini, KeySpot);
    // An index outside the tone table is dropped and leaves Spot unset, so later code can index
    // with it; a stored 10 is ignored when there are ten tones.
    if (Spot && *Spot >= 0 && *Spot < EstimateFrequencyCount)
        S.Spot = Spot;
    S.Tones = ParseToneSet(Ini.ReadString(Section, KeyTones, ""));
    S.Speed = ParseSpeedClass(Ini.ReadString(Section, KeySpeed, ""));
    S.Left = ReadOptionalInteger(Ini, KeyLeft);
    S.Top = ReadOptionalInteger(Ini, KeyTop);
    const int W = Ini.ReadInteger(Section, KeyWidth, 0);
    const int H = Ini.ReadInteger(Section, KeyHeight, 0);
    // Width and height are accepted only as a pair, so a file with one of them missing or not
    // positive leaves both at their defaults.
    if (W > 0 && H > 0) {
        S.Width = W;
        S.Height = H;
    }
    S.Maximized = Ini.ReadBool(Section, KeyMaximized, false);
    S.ExportFolder = Ini.ReadString(Section, KeyExportFolder, "");
    S.Nominal = Ini.ReadString(Section, KeyNominal, "");
    S.Tolerance = Ini.ReadString(Section, KeyTolerance, "");
    S.RemoteControl = Ini.ReadBool(Section, KeyRemoteControl, false);
    // The existence check keeps a component stored as empty text apart from one that was not
    // stored at all.
    if (Ini.ValueExists(SimSection, KeyComponent))
        S.SimComponent = Ini.ReadString(SimSection, KeyComponent, "");
    return S;
}

// All four channel settings must be set before the call; the first one missing throws
// std::runtime_error out of this function.
void WriteWindowSettings(const std::string& Path, const TWindowSettings& S)
{
    TIniFile Ini(Path);
    Ini.WriteInteger(Section, KeyOutput, Required(S.Output, "output"));
    Ini.WriteInteger(Section, KeySourceOut, Required(S.SourceOut, "output"));
    Ini.WriteInteger(Section, KeyInput, Required(S.Input, "input"));
    Ini.WriteInteger(Section, KeySourceIn, Required(S.SourceIn, "input"));
    // An unset resistor writes nothing, so no default is stored as if it had been chosen.
    if (S.RefResistance)
        Ini.WriteFloat(Section, KeyR, S.RefResistance->Ohms());
    // From here unset choices are stored as defaults, for example Swap as false and Speed as
    // "medium". The next read then finds them set.
    Ini.WriteBool(Section, KeySwap, S.Swap.value_or(false));
    Ini.WriteInteger(Section, KeyRunMode, S.RunMode);

    Ini.WriteString(Section, KeyCircuit,
                    EquivalentCircuitName(S.Circuit.value_or(TEquivalentCircuit::Series)));
    Ini.WriteInteger(Section, KeySpot, S.Spot.value_or(DefaultSpotIndex));
    Ini.WriteString(Section, KeyTones, ToneSetName(S.Tones.value_or(TToneSet::Octave)));
    Ini.WriteString(Section, KeySpeed, SpeedClassName(S.Speed.value_or(TSpeedClass::Medium)));
    // The position and size are written together or not at all, so a partly known geometry does
    // not mix with numbers from an earlier write.
    if (S.Left && S.Top && S.Width > 0 && S.Height > 0) {
        Ini.WriteInteger(Section, KeyLeft, *S.Left);
        Ini.WriteInteger(Section, KeyTop, *S.Top);
        Ini.WriteInteger(Section, KeyWidth, S.Width);
        Ini.WriteInteger(Section, KeyHeight, S.Height);
    }
    Ini.WriteBool(Section, KeyMaximized, S.Maximized);
    // An empty folder skips the write without deleting the key, unlike the nominal value and
    // tolerance below, where clearing the text has to remove what was stored.
    if (!S.ExportFolder.empty())
        Ini.WriteString(Section, KeyExportFolder, S.ExportFolder);
    // An entry left empty leaves no key behind.
    const std::pair<const char*, const std::string*> Entries[] = {{KeyNominal, &S.Nominal},
                                                                  {KeyTolerance, &S.Tolerance}};
    for (const auto& [Key, Text] : Entries)
        if (Text->empty())
            Ini.DeleteKey(Section, Key);
        else
            Ini.WriteString(Section, Key, *Text);
    Ini.WriteBool(Section, KeyRemoteControl, S.RemoteControl);
    // An unset component writes nothing, while an empty one is stored as empty text, matching the
    // existence check on reading.
    if (S.SimComponent)
        Ini.WriteString(SimSection, KeyComponent, *S.SimComponent);
}

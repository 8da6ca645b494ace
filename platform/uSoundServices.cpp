// The services' backend configuration: the backends there are, how a choice
// is read from text and turned into backends, and the default choice.
#include "uSoundServices.h"

#include "alsa/uAlsaBackend.h"
#include "uAppPaths.h"
#include "uIniFile.h"
#include "uSafeFile.h"
#include "uServicesInternal.h"
#include "uSimCard.h"
#include "uSimSettingsFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace vornik::platform {

namespace {

// The backward search stops at b, so text made only of blanks gives b == e and an empty string.
std::string Trim(const std::string& Text)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(Text.begin(), Text.end(), blank);
    auto e = std::find_if_not(Text.rbegin(), std::string::const_reverse_iterator(b), blank).base();
    return std::string(b, e);
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string Text)
{
    for (char& c : Text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

// Used in messages only. ParseSoundServicesSpec and MakeBackend compare the names themselves, so a
// new backend has to be added in all three places.
const char* const KnownBackends = "alsa, sim";

// The simulated card's mixer file of the backends being made, and of those
// in use: runs that share one are one card.
std::string PendingMixerFile;
// Taken over from PendingMixerFile only after every backend was made, so a failed configuration
// leaves the name of the card in use. WaveDeviceLockName reads it.
std::string CurrentMixerFile;

// The simulated card's mixer kept in a file between programs, as a card
// keeps its own: read when the card is made, rewritten (through a temporary
// file renamed over it, so that a program killed meanwhile leaves one whole
// text) whenever a value changes. Only a regular file (or a link to one) is
// read and written: anything else is refused before the card is made. A
// write that fails is said once.
std::string KeepMixerInFile(const std::string& Path, sim::TSimOptions& Options)
{
    if (Path.empty())
        return "sim: option \"mixer file\" needs a file name";
    std::string Text, Error;
    // A missing file passes: Text is then empty, and the file comes into being with the first
    // write.
    if (ReadRegularFile(Path, Text, Error) == TReadResult::Refused)
        return "sim: the mixer file " + Error;
    if (std::string Why = WhyNotWritable(Path); !Why.empty())
        return "sim: the mixer file " + Why;
    Options.MixerValues = std::move(Text);
    // One name for the file however it is given (relative, through a link).
    std::error_code Ec;
    const std::filesystem::path Absolute = std::filesystem::absolute(Path, Ec);
    const std::filesystem::path Resolved = std::filesystem::weakly_canonical(Absolute, Ec);
    // weakly_canonical accepts a path whose last part does not exist yet, as before the first
    // write. With /home/u as the current folder, "mix.txt" and "./mix.txt" both give
    // "/home/u/mix.txt". If resolving fails, the absolute path serves.
    PendingMixerFile = Ec ? Absolute.string() : Resolved.string();
    // Shared, because a std::function may be copied: all copies of the callback then use one flag,
    // and the message appears once per card rather than once per copy.
    auto Said = std::make_shared<bool>(false);
    Options.OnMixerValues = [Path, Said](const std::string& Values) {
        std::string Why;
        if (!WriteFileAtomically(Path, Values, Why) && !*Said) {
            *Said = true;
            std::cerr << "Simulator: the mixer file cannot be written: " << Why << '\n';
        }
    };
    return {};
}

std::string MakeSimCard(const TBackendChoice& Choice, std::unique_ptr<TSoundBackend>& Out)
{
    // With nothing to override, the settings file alone decides, and a failure there ends in a
    // default card rather than an error. Once options are given, a card that cannot be made is an
    // error returned to the caller.
    if (Choice.FromSettings && Choice.Options.empty()) {
        Out = sim::CreateSimCardFromSettings();
        return {};
    }
    sim::TSimOptions Options;
    // Read before the given options, so that those override the file. Bad values in the file are
    // only printed and do not fail the choice.
    if (Choice.FromSettings)
        sim::ReadSimOptions(TIniFile(SettingsFilePath()), Options,
                            [](const std::string& Line) { std::cerr << Line << '\n'; });
    // Each given key once, spelt as the card knows it; the last value counts.
    std::vector<std::pair<std::string, std::string>> Given;
    for (const auto& [RawKey, Value] : Choice.Options) {
        const std::string Key = Lower(Trim(RawKey));
        // This key and "clock" are handled here and never reach Given; the remaining keys must be
        // among SimOptionKeys.
        if (Key == "mixer file") {
            if (std::string Error = KeepMixerInFile(Trim(Value), Options); !Error.empty())
                return Error;
            continue;
        }
        if (Key == "clock") {
            const std::string V = Lower(Trim(Value));
            if (V == "stepped")
                Options.Clock = sim::TClockMode::Stepped;
            else if (V == "real-time" || V == "realtime")
                Options.Clock = sim::TClockMode::RealTime;
            else
                return "sim: the value \"" + Value +
                       "\" of option \"clock\" is not valid "
                       "(real-time or stepped)";
            continue;
        }
        const auto& Keys = sim::SimOptionKeys();
        auto It = std::find_if(Keys.begin(), Keys.end(),
                               [&](const std::string& K) { return Lower(K) == Key; });
        // The whole choice is refused for an unknown key, and the message lists the possible ones
        // in lower case, as they may be typed.
        if (It == Keys.end()) {
            std::string List = "clock, mixer file";
            for (const auto& K : Keys)
                List += ", " + Lower(K);
            return "sim: unknown option \"" + Trim(RawKey) + "\" (options: " + List + ")";
        }
        // Stored in the card's spelling, not the user's, because the lookup below compares keys
        // exactly.
        Given.emplace_back(*It, Trim(Value));
    }
    sim::TSimOptionSource Source;
    Source.Strict = true;
    Source.Value = [&Given](const std::string& Key, std::string& Text) {
        // Searched from the back so that a repeated key takes its last value: with a=1 and then
        // a=2 given, the text is 2.
        for (auto It = Given.rbegin(); It != Given.rend(); ++It)
            if (It->first == Key) {
                Text = It->second;
                return true;
            }
        return false;
    };
    std::string Error;
    // Any line logged here makes the choice fail, and the first one becomes the error text. The
    // settings file's lines went to stderr instead.
    sim::ReadSimOptions(Source, Options, [&Error](const std::string& Line) {
        if (Error.empty())
            Error = Line;
    });
    if (!Error.empty())
        return Error;
    try {
        Out = std::make_unique<sim::TSimCard>(std::move(Options));
    } catch (const std::exception& E) {
        return std::string("sim: ") + E.what();
    }
    return {};
}

// Returns an empty string on success, with the backend in Out, else the line saying what is wrong
// with the choice.
std::string MakeBackend(const TBackendChoice& Choice, std::unique_ptr<TSoundBackend>& Out)
{
    const std::string Name = Lower(Trim(Choice.Name));
    if (Name == "alsa") {
        if (!Choice.Options.empty())
            return "alsa: the backend takes no options";
        Out = CreateAlsaBackend();
        return {};
    }
    if (Name == "sim")
        return MakeSimCard(Choice, Out);
    return "unknown sound backend \"" + Trim(Choice.Name) + "\" (backends: " + KnownBackends + ")";
}

} // namespace

TSoundServicesConfig DefaultSoundServicesConfig()
{
    TSoundServicesConfig Config;
    // The order puts the real devices before the simulated card. The last member is FromSettings:
    // with it true and no options, MakeSimCard takes the card straight from the settings file.
    Config.Backends.push_back({"alsa", {}, false});
    Config.Backends.push_back({"sim", {}, true});
    return Config;
}

// Reads entries separated by ";", each a backend name with optional ":key=value,key=value". Only
// the form and the backend names are checked here; option keys and values are judged when
// MakeBackend runs.
std::string ParseSoundServicesSpec(const std::string& Spec, TSoundServicesConfig& Config)
{
    TSoundServicesConfig Parsed;
    std::size_t At = 0;
    // The test is <=, so an empty entry at the end is still seen: "alsa;" is refused for a missing
    // backend. In "alsa;sim:clock=stepped" (22 characters) the entries end at 4 and 22; At then
    // becomes 23 and the loop stops.
    while (At <= Spec.size()) {
        std::size_t End = Spec.find(';', At);
        if (End == std::string::npos)
            End = Spec.size();
        const std::string Entry = Spec.substr(At, End - At);
        At = End + 1;
        const std::size_t Colon = Entry.find(':');
        TBackendChoice Choice;
        // Without a colon, Colon is npos and substr takes the whole entry as the name.
        Choice.Name = Lower(Trim(Entry.substr(0, Colon)));
        if (Choice.Name.empty())
            return "a sound backend is missing in \"" + Spec + "\" (backends: " + KnownBackends +
                   ")";
        if (Choice.Name != "alsa" && Choice.Name != "sim")
            return "unknown sound backend \"" + Choice.Name + "\" (backends: " + KnownBackends +
                   ")";
        if (Colon != std::string::npos) {
            const std::string Options = Entry.substr(Colon + 1);
            std::size_t From = 0;
            // As in the outer loop, an empty last option counts: "sim:" and "sim:clock=stepped,"
            // are both refused as not key=value.
            while (From <= Options.size()) {
                std::size_t Comma = Options.find(',', From);
                if (Comma == std::string::npos)
                    Comma = Options.size();
                const std::string Option = Options.substr(From, Comma - From);
                From = Comma + 1;
                // Split at the first "=", so a value may contain further ones: "mixer file=a=b"
                // gives the value "a=b". A comma or semicolon always separates and cannot be part
                // of a value.
                const std::size_t Eq = Option.find('=');
                if (Eq == std::string::npos || Trim(Option.substr(0, Eq)).empty())
                    return "the option \"" + Trim(Option) + "\" of sound backend \"" + Choice.Name +
                           "\" is not key=value";
                Choice.Options.emplace_back(Trim(Option.substr(0, Eq)),
                                            Trim(Option.substr(Eq + 1)));
            }
        }
        Parsed.Backends.push_back(std::move(Choice));
    }
    // Config changes only when the whole text was good; on an error the caller keeps the old one.
    Config = std::move(Parsed);
    return {};
}

// All backends are made before any is replaced. The first error returns early, destroys those
// already made, and leaves the services with the backends they had.
std::string ConfigureSoundServices(const TSoundServicesConfig& Config)
{
    std::vector<std::unique_ptr<TSoundBackend>> Backends;
    PendingMixerFile.clear();
    for (const auto& Choice : Config.Backends) {
        std::unique_ptr<TSoundBackend> Backend;
        if (std::string Error = MakeBackend(Choice, Backend); !Error.empty())
            return Error;
        Backends.push_back(std::move(Backend));
    }
    detail::ReplaceBackends(std::move(Backends));
    CurrentMixerFile = PendingMixerFile;
    return {};
}

std::string WaveDeviceLockName(bool Output, UINT DeviceID)
{
    // A device with a fixture is named after the mixer file, so runs sharing that file get the
    // same name. Without a mixer file the result is empty.
    if (Output ? WaveOutFixture(DeviceID) : WaveInFixture(DeviceID))
        return CurrentMixerFile.empty() ? std::string() : "sim:" + CurrentMixerFile;
    std::string Name;
    if (Output) {
        WAVEOUTCAPSA Caps{};
        // strnlen bounds the length by the array, so a name that fills szPname without a closing
        // zero is still read within it.
        if (waveOutGetDevCapsA(DeviceID, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
            Name = std::string(Caps.szPname, strnlen(Caps.szPname, sizeof Caps.szPname));
    } else {
        WAVEINCAPSA Caps{};
        if (waveInGetDevCapsA(DeviceID, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
            Name = std::string(Caps.szPname, strnlen(Caps.szPname, sizeof Caps.szPname));
    }
    return Name.empty() ? std::string() : "alsa:" + Name;
}

namespace detail {

std::vector<std::unique_ptr<TSoundBackend>> MakeDefaultBackends()
{
    std::vector<std::unique_ptr<TSoundBackend>> Backends;
    for (const auto& Choice : DefaultSoundServicesConfig().Backends) {
        std::unique_ptr<TSoundBackend> Backend;
        // A backend that cannot be made is skipped and its error text dropped, so the others still
        // provide their devices.
        if (MakeBackend(Choice, Backend).empty() && Backend)
            Backends.push_back(std::move(Backend));
    }
    return Backends;
}

bool BackendErrorText(MMRESULT Code, char* Text, UINT Size)
{
    // The code is tested first, so GetAlsaErrorText is asked only about codes of its own backend.
    return IsAlsaError(Code) && GetAlsaErrorText(Code, Text, Size);
}

} // namespace detail

std::string BackendResultText(MMRESULT Code)
{
    char Text[MAXERRORLENGTH] = {};
    if (!detail::BackendErrorText(Code, Text, sizeof Text))
        return {};
    return std::string(Text, strnlen(Text, sizeof Text));
}

} // namespace vornik::platform

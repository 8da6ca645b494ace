// The simulated card's options read from the program's settings file.
#include "uSimSettingsFile.h"

#include "uAppPaths.h"
#include "uIniFile.h"

#include <iostream>

namespace vornik::platform::sim {

// Adapts the settings file to the card's own option reader: the lookup below answers one key at a
// time from section "Simulator".
void ReadSimOptions(const TIniFile& Ini, TSimOptions& Options,
                    const std::function<void(const std::string&)>& Log)
{
    // Anything but a regular file (a FIFO, a device) reads as empty.
    if (const std::string Problem = Ini.Problem(); !Problem.empty() && Log)
        Log("Simulator: the settings file " + Problem + ": its section [Simulator] is not read.");
    TSimOptionSource Source;
    Source.Where = Ini.FileName();
    // Asking ValueExists first tells a key that is present but empty (true, with empty text) from
    // one that is missing (false).
    Source.Value = [&Ini](const std::string& Key, std::string& Text) {
        if (!Ini.ValueExists("Simulator", Key))
            return false;
        Text = Ini.ReadString("Simulator", Key, "");
        return true;
    };
    ReadSimOptions(Source, Options, Log);
}

// Problems with single values only go to stderr through the log function. An exception, from
// reading the options or from making the card, discards them all and makes the card from a fresh
// TSimOptions.
std::unique_ptr<TSimCard> CreateSimCardFromSettings()
{
    TSimOptions o;
    try {
        const TIniFile ini(SettingsFilePath());
        ReadSimOptions(ini, o, [](const std::string& Line) { std::cerr << Line << '\n'; });
        return std::make_unique<TSimCard>(o);
    } catch (const std::exception& e) {
        std::cerr << "Simulator: " << e.what() << "; the default settings are used.\n";
        return std::make_unique<TSimCard>(TSimOptions{});
    }
}

} // namespace vornik::platform::sim

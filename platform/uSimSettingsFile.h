// The simulated card's options in the program's settings file (section
// "Simulator"; keys and meaning in uSimCard.h and the card's README).
#pragma once

#include "uSimCard.h"

#include <functional>
#include <memory>
#include <string>

class TIniFile;

namespace vornik::platform::sim {

// Reads section "Simulator" of Ini into Options. Each bad value sends one
// line to Log ("Simulator: ... in FILE ..."); the value keeps its default.
void ReadSimOptions(const TIniFile& Ini, TSimOptions& Options,
                    const std::function<void(const std::string&)>& Log);

// The card the services add after the real devices: options from section
// "Simulator" of the program's settings file (defaults when it is missing),
// bad values reported on stderr. Never throws: a card with the default
// options is made when the file's options cannot.
std::unique_ptr<TSimCard> CreateSimCardFromSettings();

} // namespace vornik::platform::sim

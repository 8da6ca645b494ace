// Helpers for the mixer tests: simulated mixer layouts built per case, a
// snapshot of every control value of a simulated mixer, a recorder of the
// log lines and of the change messages a mixer sends, and access to the
// control records as the services list them.
#pragma once

#include "sim/uSimCard.h"
#include "sim/uSimTestRig.h"
#include "uMessageTarget.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mixertest {

using vornik::platform::sim::TSimCard;
using vornik::platform::sim::TSimControl;
using vornik::platform::sim::TSimDestination;
using vornik::platform::sim::TSimLine;
using vornik::platform::sim::TSimMixerLayout;
using vornik::platform::sim::TSimOptions;
using vornik::platform::sim::TSimTestRig;

TSimControl Volume(const std::string& Name, std::vector<DWORD> Initial = {}, DWORD Flags = 0);
TSimControl Mute(const std::string& Name, std::vector<DWORD> Initial = {},
                 DWORD Flags = MIXERCONTROL_CONTROLF_UNIFORM);
// A uniform multiple-item selector; ItemSource: the source index each item
// selects (-1: none).
TSimControl Selector(DWORD Type, const std::string& Name, std::vector<int> ItemSource,
                     std::vector<std::string> ItemNames, std::vector<DWORD> Initial = {});
TSimLine Line(DWORD ComponentType, const std::string& ShortName, const std::string& Name,
              DWORD Channels, std::vector<TSimControl> Controls);

// Speakers (volume, mute) with sources Wave, CD Audio and Line In, each with
// volume and mute; every value away from what the set-up writes.
TSimMixerLayout PlaybackLayout();
// Wave input with a MUX of Mic, Line, Aux, Mix and a volume; sources in the
// order Mic, Aux, Line, each with volume and mute.
TSimMixerLayout RecordingLayout();

// A machine of one simulated card with these mixers; its wave output and
// input map to mixers OutputMixer and InputMixer (-1: none).
TSimOptions Machine(std::vector<TSimMixerLayout> Mixers, int OutputMixer = 0, int InputMixer = 0);

// Every control value of mixer Mixer, keyed by control ID.
using TMixerState = std::map<DWORD, std::vector<DWORD>>;
TMixerState MixerState(const TSimCard& Card, int Mixer, const TSimMixerLayout& Layout);

// The control record of a line's Index-th control as the services list it
// (Source -1: the destination line itself).
MIXERCONTROLA ControlRecord(UINT Mixer, DWORD Destination, int Source, int Index);
MIXERLINEA LineRecord(UINT Mixer, DWORD Destination, int Source);

// Collects the lines written to a TLogEvent sink.
struct TLogRecorder
{
    std::vector<std::pair<std::string, bool>> Lines;
    auto Sink()
    {
        return [this](const std::string& Text, bool Normal) { Lines.emplace_back(Text, Normal); };
    }
    std::vector<std::string> Errors() const;
    std::vector<std::string> Normal() const;
};

// A second handle on a mixer, as another program has it: records the IDs of
// the controls whose change messages it receives, in order.
class TChangeWatcher
{
public:
    explicit TChangeWatcher(UINT Mixer);
    ~TChangeWatcher();
    TChangeWatcher(const TChangeWatcher&) = delete;
    TChangeWatcher& operator=(const TChangeWatcher&) = delete;
    // Handles pending messages, then answers the IDs seen so far.
    const std::vector<DWORD>& Seen();
    void Forget() { FSeen.clear(); }

private:
    TMessageTarget FTarget;
    HMIXER FHandle = nullptr;
    std::vector<DWORD> FSeen;
};

// Test file paths unique to the running test and process.
std::string TempPath(const std::string& Name);

} // namespace mixertest

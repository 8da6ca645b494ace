// Which of a card's simple mixer elements become which lines of the mixer
// device: the playback master, the playback source lines, the capture
// master, the capture-source selector and the capture source lines. Plain
// functions over element descriptions, any thread.
#pragma once

#include "WinTypes.h"

#include <string>
#include <vector>

namespace vornik::platform::alsa {

struct TElementInfo
{
    std::string Name;
    unsigned Index = 0;
    bool PlaybackVolume = false;
    bool PlaybackSwitch = false;
    bool CaptureVolume = false;
    bool CaptureSwitch = false;
    bool CaptureEnum = false; // the capture-source enumeration
    bool Enumerated = false;  // any other enumeration
};

// Indices into the element list; -1 for none.
struct TMixerPlan
{
    int Master = -1; // controls of the speakers destination
    std::vector<int> PlaybackSources;
    int CaptureMaster = -1;   // volume and mute of the wave-input destination
    int CaptureSelector = -1; // its MUX
    std::vector<int> CaptureSources;
};

// "Master" is the playback master; without one, the first output-path
// volume (Speaker, Headphone, ...). Playback sources are the elements that
// feed the mix (PCM, CD, Line, Mic, ...), never output-path elements, so
// that muting the other sources never silences a jack. "Capture" is the
// capture master; without it and without a selector, a single capture
// element with a volume is. Every other capture element is a source.
TMixerPlan PlanMixer(const std::vector<TElementInfo>& Elements);

// True for an element name that feeds a signal into the playback mix.
bool IsMixInput(const std::string& Name);

// The component type of a source line named Name (MIXERLINE_COMPONENTTYPE_SRC_*).
DWORD SourceType(const std::string& Name);

} // namespace vornik::platform::alsa

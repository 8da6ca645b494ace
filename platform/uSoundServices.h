// Configuration of the sound-card services: which backends give the devices
// (the real cards through ALSA, the simulated card and its options), the
// extras a device may have (the measuring fixture of the simulated card, a
// stepped clock, a count of lost input frames), and shutdown.
//
// Call on the GUI thread. ConfigureSoundServices replaces the backends, so
// call it before the first device is opened (handles still open are closed
// without messages). Without it the services use DefaultSoundServicesConfig
// on first use.
#pragma once

#include "uSoundBackend.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornik::platform {

// One backend and its options, in the order the services number devices.
//   "alsa": real sound cards and the sound server (no options);
//   "sim":  the simulated card; options are the keys of the settings file's
//           section "Simulator" (case-insensitive: "component", "speed",
//           "reference resistor", ...), plus "clock" = "real-time" or
//           "stepped" (nothing moves until AdvanceSteppedClocks), and
//           "mixer file" = a file in which the card keeps its mixer values
//           from one program to the next, as a real card does. The card's
//           inputs are those of an ordinary card unless "card" = "ideal".
// FromSettings: the simulated card first takes the options of the settings
// file's section "Simulator", then Options over them.
struct TBackendChoice
{
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Options;
    bool FromSettings = false;
};

struct TSoundServicesConfig
{
    std::vector<TBackendChoice> Backends;
};

// The real devices, then the simulated card with the settings file's options.
TSoundServicesConfig DefaultSoundServicesConfig();

// Reads a backend choice written as text:
//   spec    := backend { ";" backend }
//   backend := name [ ":" option { "," option } ]
//   option  := key "=" value
// for instance "sim:component=1mH+1.5,speed=10" or "alsa;sim". Blanks around
// names, keys and values are dropped. Returns "" and fills Config, or the
// reason the text cannot be used (Config untouched).
std::string ParseSoundServicesSpec(const std::string& Spec, TSoundServicesConfig& Config);

// Makes the backends of Config the services' devices. Returns "" on success;
// otherwise the reason (an unknown backend or option, a value that cannot be
// used), and the backends stay as they were.
std::string ConfigureSoundServices(const TSoundServicesConfig& Config);

// The measuring fixture wired to wave input (or output) device DeviceID, or
// nullptr when the device has none (every real card) or the ID is unknown.
TFixtureControl* WaveInFixture(UINT DeviceID);
TFixtureControl* WaveOutFixture(UINT DeviceID);

// True when a backend's clock is stepped (see "clock" above).
bool HasSteppedClock();
// Moves every stepped clock on by Frames frames of sound (the card's work for
// that time done, its messages posted but not handled). Does nothing for a
// backend that keeps real time.
void AdvanceSteppedClocks(std::uint64_t Frames);

// Input frames wave input device DeviceID lost since its stream was opened
// (recorded with no buffer queued, or dropped when the device fell behind);
// 0 for a device that does not count them or an unknown ID.
std::uint64_t WaveInFramesLost(UINT DeviceID);

// True when wave output device DeviceID plays to a sound server (the
// default device of PulseAudio or PipeWire) rather than to a card.
bool WaveOutToSoundServer(UINT DeviceID);
// The gain of open output stream Handle's own samples per channel (a mono
// stream uses Gain0), from 0 to 1, applied to the frames played from now on;
// no mixer changes. MMSYSERR_INVALHANDLE, or MMSYSERR_NOTSUPPORTED for a
// format that cannot be scaled.
MMRESULT SetWaveOutGain(HWAVEOUT Handle, double Gain0, double Gain1);
// The stable name by which runs of the programs tell that they share wave
// output (Output) or input device DeviceID: "alsa:<device name>" for a real
// device, "sim:<mixer file>" for the simulated card that keeps its mixer in
// that file (runs that share it are one card); "" for a simulated card
// without one (it belongs to this process alone) or an unknown ID.
std::string WaveDeviceLockName(bool Output, UINT DeviceID);

// A backend's own text for a result code of its own (ALSA's text for the
// error ALSA reported, "ALSA: the device stopped answering"); "" for the
// standard codes and for codes no backend knows.
std::string BackendResultText(MMRESULT Code);
// Every backend's report of its whole mixer state (see
// TSoundBackend::MixerStateReport), one line per control.
std::string MixerStateReport();

// Stops every device thread and frees the backends. Called by itself when
// the Qt application object is destroyed; calling it again does nothing.
void ShutdownSoundServices();

} // namespace vornik::platform

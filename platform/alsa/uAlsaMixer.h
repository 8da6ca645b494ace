// An ALSA card's mixer (simple-element view) offered as lines and elements:
// destination "Speakers" from the master element with the other playback
// elements as its source lines, destination "Recording" (wave input) with
// the capture-source enumeration as its selector and the capture elements
// as its source lines. Volumes use the 0..65535 scale, mapped onto the
// element's dB range where it has one (halving the value lowers the level
// by 6.02 dB), else onto its raw range. Control changes by any program come
// from ALSA's mixer events, read by a thread while the services watch the mixer.
#pragma once

#include "uAlsaCommon.h"
#include "uAlsaVolume.h"
#include "uSoundBackend.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornik::platform::alsa {

class TAlsaMixer : public TMixerDeviceImpl
{
public:
    // CtlName: the ALSA control device ("default", "hw:0"). Name: the name
    // shown for the mixer (cut to 31 characters).
    TAlsaMixer(std::string CtlName, std::string Name);
    ~TAlsaMixer() override;
    TAlsaMixer(const TAlsaMixer&) = delete;
    TAlsaMixer& operator=(const TAlsaMixer&) = delete;

    // Opens the control device and builds the lines and controls. False
    // when the device has no mixer or no element the mixer can offer.
    bool Load();

    const TMixerLayout& Layout() const override;
    bool ElementGone(std::size_t Element) const override;
    MMRESULT ReadElement(std::size_t Element, std::vector<DWORD>& Values) override;
    MMRESULT WriteElement(std::size_t Element, const std::vector<DWORD>& Values) override;
    void Watch(std::function<void(std::size_t Element)> Changed) override;

    const std::string& CtlName() const { return FCtlName; }
    const std::string& Name() const { return FName; }

private:
    enum class TKind { Volume, Mute, Mux };
    struct TControl
    {
        DWORD Id = 0;
        TKind Kind = TKind::Volume;
        bool Capture = false;
        snd_mixer_elem_t* Elem = nullptr;
        std::size_t Line = 0;
        std::vector<snd_mixer_selem_channel_id_t> Channels;
        bool Uniform = false;
        std::string Name;
        TVolumeScale Scale;             // volumes
        std::vector<std::string> Items; // selector
        std::vector<std::size_t> ItemLines;
        std::vector<long> Snapshot;  // last values seen, for change events
        std::vector<long> CachedRaw; // raw value written for CachedValue, per channel
        std::vector<DWORD> CachedValue;
    };
    struct TLine
    {
        DWORD Destination = 0;
        long Source = -1; // -1: a destination
        DWORD ComponentType = 0;
        DWORD TargetType = MIXERLINE_TARGETTYPE_UNDEFINED;
        DWORD Channels = 2;
        std::string Name;
        std::vector<std::size_t> Controls;
        std::vector<std::size_t> Sources; // destinations: their source lines in order
    };

    void Build();
    std::size_t AddDestination(DWORD ComponentType, DWORD TargetType, const char* Name);
    // A source line of destination D; its controls follow.
    std::size_t AddSource(std::size_t D, const std::string& Name, bool Playback);
    std::size_t AddElementControls(std::size_t Line, snd_mixer_elem_t* Elem, bool Capture,
                                   bool Volume, bool Switch);
    void Describe(); // the lines and elements as the services see them
    std::vector<long> ReadControl(const TControl& C) const;
    MMRESULT CheckUsable() const;
    void Refresh(); // FLock held: reads pending mixer events
    // FLock held: the device and C's element are still there (after Refresh).
    MMRESULT ReadyForValues(const TControl& C);
    void ElementChanged(snd_mixer_elem_t* Elem, unsigned Mask); // FLock held
    void NoteChanges(TControl& C); // FLock held: notifies when C's values have changed
    static int ElemCallback(snd_mixer_elem_t* Elem, unsigned int Mask);
    void ThreadMain();

    std::string FCtlName;
    std::string FName;
    snd_mixer_t* FMixer = nullptr;
    bool FGone = false;
    TVolumeLaw FRawLaw = TVolumeLaw::Linear; // law of volumes without dB information
    std::vector<TLine> FLines;
    std::vector<std::size_t> FDestinations;
    std::vector<TControl> FControls;

    mutable std::recursive_mutex FLock;
    TMixerLayout FDesc;
    std::function<void(std::size_t)> FChanged;
    std::atomic<bool> FQuit{false};
    TWakeup FWake;
    std::thread FThread;
};

} // namespace vornik::platform::alsa

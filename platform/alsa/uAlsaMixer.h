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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornik::platform::alsa {

// The mixer's state and every library call on it. TAlsaMixer runs its
// calls on a worker thread; the watch thread reads the mixer's events.
class TAlsaMixerCore
{
public:
    TAlsaMixerCore(std::string CtlName, std::string Name);
    ~TAlsaMixerCore();
    TAlsaMixerCore(const TAlsaMixerCore&) = delete;
    TAlsaMixerCore& operator=(const TAlsaMixerCore&) = delete;

    // Opens the control device and builds the lines and controls. False
    // when the device has no mixer or no element the mixer can offer.
    bool Load();

    const TMixerLayout& Layout() const;
    bool ElementGone(std::size_t Element) const;
    MMRESULT ReadElement(std::size_t Element, std::vector<DWORD>& Values);
    MMRESULT WriteElement(std::size_t Element, const std::vector<DWORD>& Values);
    void Watch(std::function<void(std::size_t Element)> Changed);

    const std::string& CtlName() const { return FCtlName; }
    const std::string& Name() const { return FName; }

    // For tests: the next read or write of a value does not return until
    // the process ends, as a call into a library whose server died can.
    std::atomic<bool> HangForTest{false};

private:
    enum class TKind { Volume, Mute, Mux };
    struct TControl
    {
        DWORD Id = 0;
        TKind Kind = TKind::Volume;
        bool Capture = false;
        snd_mixer_elem_t* Elem = nullptr;
        std::vector<snd_mixer_selem_channel_id_t> Channels;
        bool Uniform = false;
        std::string Name;
        TVolumeScale Scale;             // volumes
        std::vector<std::string> Items; // selector
        std::vector<int> ItemSources;   // the source line each item selects
        std::vector<long> Snapshot;     // last values seen, for change events
        std::vector<long> CachedRaw;    // raw value written for CachedValue, per channel
        std::vector<DWORD> CachedValue;
    };
    // A line of FDesc: a destination (Source -1) or one of its sources.
    struct TLineAt
    {
        std::size_t Destination = 0;
        long Source = -1;
    };

    void Build();
    TMixerLineLayout& LineAt(TLineAt L);
    TLineAt AddDestination(DWORD ComponentType, DWORD TargetType, const char* Name);
    // A source line of destination D; its controls follow.
    TLineAt AddSource(TLineAt D, const std::string& Name, bool Playback);
    void AddElementControls(TLineAt Line, snd_mixer_elem_t* Elem, bool Capture, bool Volume,
                            bool Switch);
    void Describe(); // FDesc's elements, once every control is made
    std::vector<long> ReadControl(const TControl& C) const;
    MMRESULT CheckUsable() const;
    void Refresh(); // FLock held: reads pending mixer events
    // FLock held: the device and C's element are still there (after Refresh).
    MMRESULT ReadyForValues(const TControl& C);
    void ElementChanged(snd_mixer_elem_t* Elem, unsigned Mask); // FLock held
    void NoteChanges(TControl& C); // FLock held: notifies when C's values have changed
    static int ElemCallback(snd_mixer_elem_t* Elem, unsigned int Mask);
    void ThreadMain();
    void HangIfAsked() const;

    std::string FCtlName;
    std::string FName;
    snd_mixer_t* FMixer = nullptr;
    bool FGone = false;
    TVolumeLaw FRawLaw = TVolumeLaw::Linear; // law of volumes without dB information
    std::vector<TControl> FControls;

    mutable std::recursive_mutex FLock;
    TMixerLayout FDesc;
    std::function<void(std::size_t)> FChanged;
    std::atomic<bool> FQuit{false};
    TWakeup FWake;
    std::thread FThread;
};

// An ALSA card's mixer for the services. Every library call runs on a
// worker thread of the mixer, and the caller waits for it at most
// CallLimitSeconds: a call that does not come back by then has stopped
// answering (a sound server that died can leave one inside the library for
// good). The mixer is then dead: that call and every later one fail at once
// with ALSAERR_STOPPED_ANSWERING, and the stuck threads are given up, keeping
// the mixer's state alive until they return.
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

    const std::string& CtlName() const { return FCore->CtlName(); }
    const std::string& Name() const { return FCore->Name(); }
    // True once a call has stopped answering.
    bool Dead() const { return FDead; }

    // For tests: the next read or write of a value never returns.
    void HangForTest() { FCore->HangForTest = true; }

    static constexpr double CallLimitSeconds = 1.5;

private:
    // The change callback, cleared by Watch({}) even while a thread that
    // could call it is stuck.
    struct TGate
    {
        std::mutex Lock;
        std::function<void(std::size_t)> Changed;
    };
    // Runs Job on the worker; false (and the mixer is dead) when it did not
    // come back within the bound.
    bool Run(std::function<void()> Job) const;

    std::shared_ptr<TAlsaMixerCore> FCore;
    std::shared_ptr<TGate> FGate;
    std::unique_ptr<TBoundedWorker> FWorker;
    mutable std::atomic<bool> FDead{false};
    bool FWatching = false;
};

} // namespace vornik::platform::alsa

// What a sound backend (the simulated card, ALSA, ...) implements behind the
// services of mmsystem.h. The services layer owns the device list, checks
// handles and arguments, and turns backend notifications into messages for
// the caller's target; a backend only moves samples and answers queries.
//
// Threads: every method is called on the GUI thread. A backend may call a
// TNotify from any thread (its device thread); the layer posts the message.
#pragma once

#include "mmsystem.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornik::platform {

// Posts one notification of an open stream or mixer: the message number and
// its lParam (a WAVEHDR* for data/done messages, a control ID for mixer
// changes). wParam (the handle) is filled in by the layer. Thread-safe.
using TNotify = std::function<void(UINT Msg, LPARAM lParam)>;

class TWaveQueue;

// An open wave stream. Owned by the layer from a successful Open until the
// backend has sent its close message after Close. The buffer queue belongs
// to the layer (uWaveQueue.h) and outlives the stream; the defaults below
// leave the buffers to it, and a backend adds its own checks (a device that
// has gone, injected faults) before calling them.
class TWaveStreamImpl
{
public:
    explicit TWaveStreamImpl(TWaveQueue& Queue) : FQueue(Queue) {}
    virtual ~TWaveStreamImpl() = default;
    TWaveStreamImpl(const TWaveStreamImpl&) = delete;
    TWaveStreamImpl& operator=(const TWaveStreamImpl&) = delete;

    virtual MMRESULT Prepare(WAVEHDR* Hdr);
    virtual MMRESULT Unprepare(WAVEHDR* Hdr);
    // Output: queue for playback (waveOutWrite). Input: queue for recording
    // (waveInAddBuffer). The header must be prepared.
    virtual MMRESULT Submit(WAVEHDR* Hdr);
    virtual MMRESULT Start() = 0; // input; output starts with its first Submit
    virtual MMRESULT Stop() = 0;
    // Hands every queued buffer back through its done/data notification,
    // in queue order, and restarts the position count.
    virtual MMRESULT Reset() = 0;
    virtual MMRESULT GetPosition(MMTIME* Time) = 0;
    // WAVERR_STILLPLAYING while buffers are queued; otherwise stops the
    // device and posts the close notification (MM_WOM_CLOSE / MM_WIM_CLOSE).
    virtual MMRESULT Close() = 0;

protected:
    TWaveQueue& Queue() { return FQueue; }
    const TWaveQueue& Queue() const { return FQueue; }

private:
    TWaveQueue& FQueue;
};

// ---- mixers ---------------------------------------------------------------------
//
// A backend describes each mixer as elements (its controls) and lines that
// carry them; the services build the line and control records from that,
// check every argument, answer the queries and keep the change
// subscriptions (uMixerModel.h). A backend only reads and writes element
// values and reports element changes.

// One item of a selector (MUX, MIXER, SINGLESELECT, MULTIPLESELECT).
struct TMixerItem
{
    std::string Name;
    // The source line of the same destination the item selects, or -1.
    int Source = -1;
};

// One element, offered as one control. Control ID: its index + 1.
struct TMixerElement
{
    DWORD Type = MIXERCONTROL_CONTROLTYPE_VOLUME; // MIXERCONTROL_CONTROLTYPE_*
    // MIXERCONTROL_CONTROLF_UNIFORM: one value for every channel of its line.
    // MULTIPLE is set by the services for selectors.
    DWORD Flags = 0;
    std::string ShortName, Name;
    // Volumes and other faders; switches are 0..1 and selectors
    // 0..items-1 whatever is given here.
    DWORD Minimum = 0, Maximum = 65535, Steps = 65535;
    std::vector<TMixerItem> Items; // selectors only, at least one
};

struct TMixerLineLayout
{
    DWORD ComponentType = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
    std::string ShortName, Name;
    DWORD Channels = 2; // 1 or 2
    // MIXERLINE_TARGETTYPE_WAVEOUT / _WAVEIN with the index of that wave
    // device among the backend's own and its name; else UNDEFINED.
    DWORD TargetType = MIXERLINE_TARGETTYPE_UNDEFINED;
    DWORD TargetDevice = 0;
    std::string TargetName;
    std::vector<std::size_t> Elements; // the line's controls, in order
};

struct TMixerDestinationLayout
{
    TMixerLineLayout Line; // ComponentType: MIXERLINE_COMPONENTTYPE_DST_*
    std::vector<TMixerLineLayout> Sources;
};

struct TMixerLayout
{
    std::string Name; // at most 31 characters shown
    std::vector<TMixerDestinationLayout> Destinations;
    std::vector<TMixerElement> Elements;
};

// The mixer calls a backend may refuse before the services answer them
// (a device that has gone, an injected fault); Match as described.
enum class TMixerCall {
    Open,
    GetDevCaps,
    GetLineInfo,       // Match: destination index (DESTINATION query), source index
                       // (SOURCE query), else -1
    GetLineControls,   // Match: line ID (ALL, ONEBYTYPE) or -1 (ONEBYID)
    GetControlDetails, // Match: control ID
    SetControlDetails, // Match: control ID
};

class TMixerDeviceImpl
{
public:
    virtual ~TMixerDeviceImpl() = default;
    // Fixed for the backend's life.
    virtual const TMixerLayout& Layout() const = 0;
    virtual MMRESULT Admit(TMixerCall /*Call*/, int /*Match*/) { return MMSYSERR_NOERROR; }
    // An element whose part of the card has gone (shown as a disabled control).
    virtual bool ElementGone(std::size_t /*Element*/) const { return false; }
    // The value block of an element: channel-major, one channel for a
    // UNIFORM element, else its line's channels, times max(1, items);
    // switches 0 or 1, selectors one 0 or 1 per item. Write gets a block
    // the services have checked (in range, a single selection where the type
    // wants one).
    virtual MMRESULT ReadElement(std::size_t Element, std::vector<DWORD>& Values) = 0;
    virtual MMRESULT WriteElement(std::size_t Element, const std::vector<DWORD>& Values) = 0;
    // Element changes, by this or any other program, are reported through
    // Changed (from any thread, possibly with the backend's own lock held)
    // while it is set; an empty function stops the reports. Called without
    // any lock of the services held.
    virtual void Watch(std::function<void(std::size_t Element)> Changed) = 0;
};

// Optional extra of a device: the measuring fixture wired to it, whose Zx
// terminals the program can short (as the user does with a wire for a
// calibration). Real cards have none.
class TFixtureControl
{
public:
    virtual ~TFixtureControl() = default;
    virtual void SetShorted(bool Shorted) = 0;
    virtual bool Shorted() const = 0;
    // What is between the Zx terminals: the component under test, a wire,
    // nothing, or a resistor of LoadOhms (the known resistor of a load
    // calibration). False when the fixture cannot do it (it then keeps what
    // it had); a fixture that can only short does Component and Shorted.
    enum class TTerminals { Component, Shorted, Open, Load };
    virtual bool SetTerminals(TTerminals Terminals, double LoadOhms)
    {
        (void)LoadOhms;
        if (Terminals != TTerminals::Component && Terminals != TTerminals::Shorted)
            return false;
        SetShorted(Terminals == TTerminals::Shorted);
        return true;
    }
    // A fixture whose parts the program can change (the simulated card's):
    // the reference resistor (finite, above 0; else false and nothing
    // changes) and the component between the terminals, as a component text
    // ("" when it is taken, else the reason, and the component stays). A
    // fixture without them refuses both.
    virtual bool SetReferenceResistor(double Ohms)
    {
        (void)Ohms;
        return false;
    }
    virtual std::string SetComponent(const std::string& Text)
    {
        (void)Text;
        return "this fixture has no component to change";
    }
    // The component text in use ("" for a fixture without one).
    virtual std::string Component() const { return {}; }
};

class TWaveDeviceImpl
{
public:
    virtual ~TWaveDeviceImpl() = default;
    // Name (at most 31 characters), supported standard formats, channels.
    // A device that has gone answers an empty name and no formats (its
    // capability queries then fail with MMSYSERR_NODRIVER).
    virtual std::string Name() const = 0;
    virtual DWORD Formats() const = 0;
    virtual WORD Channels() const = 0;
    // 0 when the device accepts the format; opens nothing.
    virtual MMRESULT QueryFormat(const WAVEFORMATEX& Format) = 0;
    // On success Stream holds the open stream on Queue (the layer's, for the
    // stream's life) and the open notification has been posted through the
    // queue (MM_WOM_OPEN / MM_WIM_OPEN).
    virtual MMRESULT Open(const WAVEFORMATEX& Format, TWaveQueue& Queue,
                          std::unique_ptr<TWaveStreamImpl>& Stream) = 0;
    // The mixer of this device's card, or nullptr.
    virtual TMixerDeviceImpl* Mixer() { return nullptr; }
    virtual TFixtureControl* Fixture() { return nullptr; }
    // True when the device's samples go to a sound server (another program
    // that mixes every program's streams) rather than to a card: its mixer's
    // volumes are then every program's loudness.
    virtual bool SoundServer() const { return false; }
    // Input: frames lost since the stream was opened (recorded with no
    // buffer queued, or dropped when the device fell behind), if counted.
    virtual std::uint64_t FramesLost() const { return 0; }
};

class TSoundBackend
{
public:
    virtual ~TSoundBackend() = default;
    virtual std::string BackendName() const = 0;
    // Devices stay valid for the backend's life.
    virtual std::vector<TWaveDeviceImpl*> OutputDevices() = 0;
    virtual std::vector<TWaveDeviceImpl*> InputDevices() = 0;
    virtual std::vector<TMixerDeviceImpl*> Mixers() = 0;
    // A backend whose clock does not run by itself: nothing moves until
    // AdvanceClock moves it on by Frames frames of sound.
    virtual bool SteppedClock() const { return false; }
    virtual void AdvanceClock(std::uint64_t /*Frames*/) {}
    // Every mixer control value of the backend as text, for comparing the
    // mixer before and after a run; empty when the backend cannot tell.
    virtual std::string MixerStateReport() const { return {}; }
};

} // namespace vornik::platform

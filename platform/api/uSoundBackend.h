// What a sound backend (the simulated card, ALSA, ...) implements behind the
// services of mmsystem.h. The services layer owns the device list, checks
// handles and arguments, and turns backend notifications into messages for
// the caller's target; a backend only moves samples and answers queries.
//
// Threads: every method is called on the GUI thread. A backend may call a
// TNotify from any thread (its device thread); the layer posts the message.
#pragma once

#include "mmsystem.h"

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

// An open mixer handle's view of a mixer device.
class TMixerDeviceImpl
{
public:
    virtual ~TMixerDeviceImpl() = default;
    virtual MMRESULT GetCaps(MIXERCAPSA& Caps) = 0;
    // Called by mixerOpen before a handle is made; a failure is answered to
    // the caller and nothing is opened.
    virtual MMRESULT Open() { return MMSYSERR_NOERROR; }
    // Line records: Target.dwDeviceID is the index of the wave device among
    // this backend's own devices; the layer turns it into the global ID.
    // Flags: the MIXER_GETLINEINFOF_* query in the low bits.
    virtual MMRESULT GetLineInfo(MIXERLINEA& Line, DWORD Flags) = 0;
    virtual MMRESULT GetLineControls(MIXERLINECONTROLSA& Controls, DWORD Flags) = 0;
    virtual MMRESULT GetControlDetails(MIXERCONTROLDETAILS& Details, DWORD Flags) = 0;
    virtual MMRESULT SetControlDetails(const MIXERCONTROLDETAILS& Details, DWORD Flags) = 0;
    // Change notifications for every control change, by this or any other
    // program: Notify(MM_MIXM_CONTROL_CHANGE, control ID). Returns a token.
    virtual int Subscribe(TNotify Notify) = 0;
    virtual void Unsubscribe(int Token) = 0;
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
};

} // namespace vornik::platform

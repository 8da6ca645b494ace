// TWaveOut: one sound-card output device. It picks a usable device, probes the
// richest format the device accepts, holds the output buffers that the two
// signal generators fill, plays them in an endless loop and returns the device
// in a two-phase stop (reset, then close once every buffer has come home).
//
// Threads: every member is called on the GUI thread. The device's
// notifications (MM_WOM_DONE, MM_WOM_CLOSE) reach the stream through its own
// message target and are handled on the GUI thread, in order.
//
// The stream is itself the message target (the "window") that the device
// notifies; it has no Qt parent: the owner (the output channel) creates and
// deletes it. The stream owns every sample buffer. Messages from a device that
// the stream has already given up on are ignored.
#pragma once

#include "mmsystem.h"
#include "uCommon.h"
#include "uMessageTarget.h"
#include "uToneSet.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

class TWaveOut : public TMessageTarget
{
public:
    // Scans for the first usable device and probes its format. Success is true
    // only when a usable device was found and accepts the default format.
    // Always ends with the line "WaveOut creation is done.". AOwner is the
    // owning component; it is kept for reference only and does not delete the
    // stream.
    TWaveOut(QObject* AOwner, bool& Success, TLogEvent OnLog);
    // Stops playback and waits (bounded, see SetCloseWaitBound) until the
    // device has closed.
    ~TWaveOut() override;
    // The owning component given at creation (may be null).
    QObject* Owner() const { return FOwner; }
    TWaveOut(const TWaveOut&) = delete;
    TWaveOut& operator=(const TWaveOut&) = delete;

    // ---- devices
    int GetDeviceCount();
    // Queries the capabilities of device Id into Caps and gives its product
    // name (at most 32 characters). An invalid Id gives an empty name.
    void GetDeviceName(int Id, std::string& Name);
    // True when the capabilities query succeeds and the device lists at least
    // one standard format. Throws std::out_of_range for a negative Id.
    bool IsDeviceUsable(int Id);
    // Selects device Id and probes its format; ignored while active or when
    // the device is not usable.
    virtual void SetDevice(int Id);
    int DeviceId() const { return FDeviceId; }

    // ---- format
    WORD GetChannels() const { return FFormat.nChannels; }
    DWORD GetSampleRate() const { return FFormat.nSamplesPerSec; }
    WORD GetBitsPerSample() const { return FFormat.wBitsPerSample; }
    // Both ignored while active; the device is not asked.
    void SetChannels(WORD Value);
    void SetSampleRate(DWORD Value);
    // True when the selected device accepts Format (at most 2 channels,
    // 16 bits and 100000 frames per second).
    bool QueryFormat();
    // Sets Format to the richest format the device accepts.
    void ProbeFormat();
    const WAVEFORMATEX& Format() const { return FFormat; }

    // ---- buffers and playback
    // Count looping buffers of Length frames each, with new memory. False,
    // with the line "Cannot allocate buffers for: <Operation>", when memory is
    // not available; false without a line while active (the device holds the
    // buffers).
    bool AllocateBuffers(int Count, DWORD Length);
    // Opens the device and hands it every buffer.
    void Open();
    // Begins or completes the two-phase stop and returns at once.
    void Close();
    // Records a device call's result in LastError and writes the error line
    // "TWaveOut.<Operation>: <system text>" for a non-zero one.
    void CheckResult(MMRESULT Code);

    // ---- signal generators: stop, wait for the close, allocate two buffers
    // of one period, fill, open. Failures are error lines.
    // Components k = 0..HighIndex make 2^(k*Step) cycles per period;
    // NominalLength is accepted and not used.
    void MultiSin(int HighIndex, int Step, int NominalLength);
    // The measuring signal of a tone set: the octave set is MultiSin(9, 1,
    // 1024); the standard set's period is ToneBlockLength frames.
    void ToneSignal(TToneSet Set);
    // Symmetric trapezoid: ramps of RiseTime and flat parts of HoldTime
    // seconds, levels +-0.45 of full scale.
    void Trapezium(long double RiseTime, long double HoldTime);

    // Frames per buffer: one period of the signal last generated (1024 before).
    DWORD BufferLength() const { return FBufferLength; }
    DWORD GetBufferLength() const { return FBufferLength; }

    // ---- the stream's own gain
    // The level of the program's own samples per channel (0 to 1, a mono
    // stream follows channel 0), for a device whose mixer must not be
    // touched (a sound server's): kept for every stream opened from now on
    // and applied at once to the one playing. Unity by default.
    void SetGain(int Channel, double Gain);
    double Gain(int Channel) const;

    // ---- state, read-only
    bool Active() const { return FActive; }
    bool Resetting() const { return FResetting; }
    DWORD QueuedCount() const { return FQueuedCount; }
    MMRESULT LastError() const { return FLastError; }
    const std::string& Operation() const { return FOperation; }
    const std::vector<WAVEHDR>& Headers() const { return FHeaders; }
    const WAVEOUTCAPSA& Caps() const { return FCaps; }
    HWAVEOUT WaveHandle() const { return FWaveHandle; }
    // Frames the device has played since it opened, counted modulo 2^32 as
    // the device counts them; empty while no device is open or when it does
    // not answer.
    std::optional<DWORD> PlayedFrames() const;

    // ---- waiting for the close
    // The generators and the destructor wait for the device to report its
    // close. When neither a buffer comes home nor the close arrives for this
    // long, the stream writes "TWaveOut.<caller>: The device did not close.",
    // releases what it can and is ready for the next Open. A reset or close
    // that the device refuses gives up at once in the same way. While it
    // plays, the stream asks the device for its position every quarter of the
    // bound (at most every 500 ms); a device that has gone away gets the line
    // "TWaveOut.Play: waveOutGetPosition: <system text>" and is given up.
    static constexpr std::chrono::milliseconds DefaultCloseWaitBound{2000};
    void SetCloseWaitBound(std::chrono::milliseconds Bound) { FCloseWaitBound = Bound; }
    std::chrono::milliseconds CloseWaitBound() const { return FCloseWaitBound; }

    TLogEvent OnLog;

protected:
    // Handlers of the device's notifications.
    void WomDone(HWAVEOUT Device, WAVEHDR* Header);
    void WomClose(HWAVEOUT Device);

private:
    void HandleMessage(UINT Msg, WPARAM wParam, LPARAM lParam);
    void Log(const std::string& Text, bool Normal);
    // Returns true when the stream is closed; false when it had to give up.
    bool WaitForClose(const char* Caller);
    // Gives the device up: writes Line (when not empty), releases what can be
    // released and leaves the stream closed.
    void ForceRelease(const std::string& Line);
    void WatchDevice();
    void CheckDevice();
    void ReleaseBuffers();
    bool OwnsHeader(const WAVEHDR* Header) const;
    // Close, then the bounded wait; false when the generator must not go on.
    bool StopForGenerator(const char* Caller);

    QObject* FOwner;
    WAVEOUTCAPSA FCaps{};
    HWAVEOUT FWaveHandle = nullptr;
    int FDeviceId = -1;
    WAVEFORMATEX FFormat{};
    DWORD FBufferLength = 1024;
    std::vector<WAVEHDR> FHeaders;
    std::vector<std::unique_ptr<char[]>> FMemory; // one block per header
    bool FActive = false;
    DWORD FQueuedCount = 0;
    bool FResetting = false;
    bool FClosing = false;    // waveOutClose accepted, MM_WOM_CLOSE awaited
    unsigned FOpenSerial = 0; // counts successful opens
    MMRESULT FLastError = 0;
    std::string FOperation;
    std::chrono::milliseconds FCloseWaitBound = DefaultCloseWaitBound;
    std::unique_ptr<QTimer> FWatch; // looks after the device while it plays
    double FGain[2] = {1.0, 1.0};
    // Hands the gain to the open stream; Always: unity too.
    void ApplyGain(bool Always);
};

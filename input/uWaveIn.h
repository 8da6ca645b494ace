// TWaveIn: gap-free recording from one sound-card input device in blocks of
// BufferLength frames. Each recorded block becomes a TDataMatrix of one vector
// per channel (samples scaled to about +-1); the peak of every channel is
// tested (above 0.99: OnOverload, below 0.45: OnLowLevel) and the block goes to
// OnProcess unless a level callback asked to drop it. A ring of about half a
// second of buffers keeps the recording continuous; when the device is about
// to run short of queued buffers the stream restarts cleanly instead of
// handing on a block with a hole in it. Every (re)start records a tenth of a
// second plus 100 frames into FalseBuffer first, whose content is dropped.
//
// Threads: every member is called on the GUI thread. The device's
// notifications (MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_CLOSE) reach the stream
// through its own message target and are handled on the GUI thread, in order;
// the callbacks run inside those handlers.
//
// The stream is itself the message target (the "window") that the device
// notifies; it has no Qt parent: the owner (the input channel) creates and
// deletes it. The stream owns every sample buffer and Data; it does not own
// the objects its callbacks belong to. Nothing is allocated per block.
#pragma once

#include "mmsystem.h"
#include "uCommon.h"
#include "uMessageTarget.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A notify event: a callback taking the sender (the object that fires it).
// The same alias as the mixer components'.
using TNotifyEvent = std::function<void(QObject* Sender)>;
// A level callback: takes an input channel number, returns non-zero when it
// changed a level (the block is then dropped).
using TLevelEvent = std::function<std::int32_t(std::int32_t Channel)>;

class QTimer;

class TWaveIn : public TMessageTarget
{
public:
    // Scans for the first usable device and probes its format. Success is true
    // only when a usable device was found and accepts the default format.
    // AOwner is the owning component; it is kept for reference only and does
    // not delete the stream.
    TWaveIn(QObject* AOwner, bool& Success, TLogEvent OnLog);
    // Stops the recording and waits (bounded, see SetCloseWaitBound) until the
    // device has closed; "Close Input" (or the line of a device given up) and
    // OnClosed come before it returns.
    ~TWaveIn() override;
    // The owning component given at creation (may be null).
    QObject* Owner() const { return FOwner; }
    TWaveIn(const TWaveIn&) = delete;
    TWaveIn& operator=(const TWaveIn&) = delete;

    // ---- devices
    int GetDeviceCount();
    // Fetches the capabilities of Device into Caps and gives its product name.
    // An invalid Device gives an empty name.
    void GetDeviceName(int Device, std::string& Name);
    // Selects Device and probes its format; ignored while active or when the
    // device is not usable.
    virtual void SetDevice(int Device);
    // True when the capabilities query succeeds and the device lists at least
    // one standard format. Throws std::out_of_range for a negative Device.
    bool IsDeviceUsable(int Device);
    int DeviceId() const { return FDeviceId; }

    // ---- format
    // True when the selected device can record Format (at most 2 channels,
    // 16 bits and 100000 frames per second).
    bool QueryFormat();
    // Sets Format to the richest format the device accepts.
    void ProbeFormat();
    WORD GetChannels() const { return FFormat.nChannels; }
    WORD GetBitsPerSample() const { return FFormat.wBitsPerSample; }
    DWORD GetSampleRate() const { return FFormat.nSamplesPerSec; }
    // Ignored while active or when the device is not usable; the rate is kept
    // only when the device accepts it.
    void SetSampleRate(DWORD Rate);
    // Frames per block from the next Open on; ignored while active.
    void SetBufferLength(DWORD Frames);
    const WAVEFORMATEX& Format() const { return FFormat; }

    // ---- recording
    // Opens the device and prepares every buffer; recording starts when the
    // device reports the open. Does nothing without a device or while active.
    void Open();
    // Hands all buffers to the device and starts it; true when the device took
    // every buffer and started. The stream stops in order when this fails.
    bool Start();
    // Hands FalseBuffer, then every block buffer, to the device; false when
    // the device refused one (the rest are then not handed over).
    bool AddBuffers();
    // Stops the recording; once nothing is queued releases the buffers and
    // closes the device. Returns at once.
    void Close();
    // Throws away the blocks in flight and restarts the recording, FalseBuffer
    // first. Sender (the mixer control set whose value changed) is not used.
    // Does nothing while nothing is queued.
    void InvalidateInput(QObject* Sender = nullptr);
    // Records a device call's result in LastError and writes the error line
    // "TWaveIn.<Operation>: <system text>" for a non-zero one.
    void CheckResult(MMRESULT Code);

    // ---- state, read-only
    DWORD BufferLength() const { return FBufferLength; }
    DWORD GetBufferLength() const { return FBufferLength; }
    DWORD FalseBufferLength() const { return FFalseBufferLength; }
    int BufferCount() const { return FBufferCount; }
    DWORD QueuedCount() const { return FQueuedCount; }
    DWORD PositionLimit() const { return FPositionLimit; }
    bool Active() const { return FActive; }
    bool RestartPending() const { return FRestartPending; }
    bool Resetting() const { return FResetting; }
    MMRESULT LastError() const { return FLastError; }
    const std::string& Operation() const { return FOperation; }
    const WAVEINCAPSA& Caps() const { return FCaps; }
    HWAVEIN WaveHandle() const { return FWaveHandle; }

    // The position check: true when the recording position P has passed the
    // limit L, comparing across the 32-bit wrap of both counts.
    static bool PositionPassed(DWORD P, DWORD L);

    // ---- lost input
    // Frames the device recorded that never reached a block (an overrun,
    // a device or a machine that did not keep up), as the device counts
    // them. Each run of blocks with a loss writes one line when it ends (at
    // the next block without one, or at the close):
    // "Input lost N frames (T ms): the device or the machine did not keep up.";
    // the destructor writes the sum, "Input lost N frames in R runs in all.",
    // when there was any.
    std::uint64_t LostFrames() const { return FLostTotal; }
    std::uint64_t LostRuns() const { return FLostRuns; }

    // ---- waiting for the close
    // The destructor waits for the device to report its close, and a stop
    // (Close) watches it: when neither a buffer comes home nor the close
    // arrives for this long, the stream writes
    // "TWaveIn.<step>: The device did not close.", releases what it can, fires
    // OnClosed and is ready for the next Open. A close step that the device
    // refuses gives up at once in the same way. A restart that gets no buffer
    // back for the bound plus one block's time writes
    // "TWaveIn.Restart: The device did not answer." and gives up likewise.
    // While it records, the stream
    // asks the device for its position every quarter of the bound (at most
    // every second); a device that has gone away gets the line
    // "TWaveIn.Record: waveInGetPosition: <system text>", is given up and
    // OnClosed fires; a device whose position moves on by the bound's worth
    // of sound while no buffer comes home gets "TWaveIn.Record: The device
    // stopped answering: no block for <bound> of recording." and is given up
    // alike. A device that does not report its open within the bound gets
    // "TWaveIn.Open: The device did not answer." and is given up alike.
    static constexpr std::chrono::milliseconds DefaultCloseWaitBound{2000};
    void SetCloseWaitBound(std::chrono::milliseconds Bound) { FCloseWaitBound = Bound; }
    std::chrono::milliseconds CloseWaitBound() const { return FCloseWaitBound; }

    // ---- callbacks, set by the owner; empty when unset
    TProcessingEvent OnProcess; // the consumer of every block; non-zero stops
    // When set: asked for the correction of each channel of every block kept
    // (after the level callbacks, just before OnProcess), which the block is
    // then read with in one pass; OnProcess gets the corrected block.
    TCorrectionEvent OnCorrection;
    TNotifyEvent OnOpened; // the device reported the open (Sender: this)
    TNotifyEvent OnClosed; // the device reported the close (Sender: this)
    TLogEvent OnLog;
    TLevelEvent OnOverload; // a channel's peak is above 0.99
    TLevelEvent OnLowLevel; // a channel's peak is below 0.45

protected:
    // Handlers of the device's notifications.
    void WimOpen(HWAVEIN Device);
    void WimData(HWAVEIN Device, WAVEHDR* Header);
    void WimClose(HWAVEIN Device);

private:
    void HandleMessage(UINT Msg, WPARAM wParam, LPARAM lParam);
    void Log(const std::string& Text, bool Normal);
    // Takes in what the device has lost since the last look; EndLossRun
    // writes the line of a run that has ended.
    void CheckLoss();
    void EndLossRun();
    bool OwnsHeader(const WAVEHDR* Header) const;
    // Unprepares and frees what the device gave back; keeps in place what it
    // still holds. False when something had to be kept; Report writes the
    // first refusal through CheckResult.
    bool ReleaseBuffers(bool Report);
    void TidyFailedOpen();
    // Gives the device up: writes Line (when not empty), releases what can be released and
    // reports the close (OnClosed) through a message of its own.
    void GiveUp(const std::string& Line);
    void WaitForClose();
    bool Waiting() const { return FResetting || FClosing || FRestartPending; }
    void BeginWatch();
    void CheckWatch();

    QObject* FOwner;
    WAVEINCAPSA FCaps{};
    HWAVEIN FWaveHandle = nullptr;
    int FDeviceId = -1;
    WAVEFORMATEX FFormat{};
    MMTIME FPosition{};
    DWORD FFalseBufferLength = 0;
    std::unique_ptr<WAVEHDR> FFalseBuffer;
    std::unique_ptr<char[]> FFalseMemory;
    DWORD FBufferLength = 1024;
    std::vector<WAVEHDR> FHeaders;
    std::vector<std::unique_ptr<char[]>> FMemory; // one block per header
    int FBufferCount = 2;
    DWORD FQueuedCount = 0;
    DWORD FPositionLimit = 0;
    bool FActive = false;
    bool FRestartPending = false;
    bool FResetting = false;
    bool FFalseQueued = false; // FalseBuffer is with the device
    bool FClosing = false;     // waveInClose accepted, MM_WIM_CLOSE awaited
    bool FOpening = false;     // waveInOpen accepted, MM_WIM_OPEN awaited
    bool FGivingUp = false;    // device given up, the close report is on its way
    MMRESULT FLastError = 0;
    std::string FOperation;
    TDataMatrix FData;
    std::vector<long double> FPeaks;             // per channel, of the block in FData
    std::vector<TSampleCorrection> FCorrections; // per channel, from OnCorrection
    std::chrono::milliseconds FCloseWaitBound = DefaultCloseWaitBound;
    std::unique_ptr<QTimer> FWatchdog;
    std::chrono::steady_clock::time_point FLastProgress{};
    // The silence watch: buffers come home while recording, and the count
    // and the device's position when the watch last saw one come.
    std::uint64_t FBuffersHome = 0;
    bool FSilenceWatched = false;
    std::uint64_t FSilenceBuffers = 0;
    DWORD FSilencePosition = 0;
    std::uint64_t FLostSeen = 0; // the device's count at the last look
    std::uint64_t FLostRun = 0;  // frames of the run of losses under way
    std::uint64_t FLostTotal = 0;
    std::uint64_t FLostRuns = 0;
};

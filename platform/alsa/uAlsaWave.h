// ALSA wave devices and streams: one PCM device in one direction (playback
// or capture), its format queries, and its open streams with their device
// threads. Used through the TWaveDeviceImpl / TWaveStreamImpl interfaces.
#pragma once

#include "uAlsaCommon.h"
#include "uSoundBackend.h"
#include "uWaveQueue.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornik::platform::alsa {

class TAlsaMixer;

// One PCM device in one direction. Each format query opens the device for
// the test alone (non-blocking) and closes it again.
class TAlsaWaveDevice : public TWaveDeviceImpl
{
public:
    TAlsaWaveDevice(std::string PcmName, std::string DisplayName, bool Capture, TAlsaMixer* Mixer);

    // Reads the device's capabilities. False when the device cannot be
    // opened at all for a reason other than being busy.
    bool Probe();

    std::string Name() const override { return FName; }
    DWORD Formats() const override;
    WORD Channels() const override;
    MMRESULT QueryFormat(const WAVEFORMATEX& Format) override;
    MMRESULT Open(const WAVEFORMATEX& Format, TWaveQueue& Queue,
                  std::unique_ptr<TWaveStreamImpl>& Stream) override;
    TMixerDeviceImpl* Mixer() override;
    // The PCM is an I/O plugin (PulseAudio's, PipeWire's): a sound server.
    bool SoundServer() const override { return FSoundServer.load(); }
    // Capture: frames lost by overruns since the last stream was opened
    // (0 once it has gone).
    std::uint64_t FramesLost() const override;

    const std::string& PcmName() const { return FPcm; }
    bool IsCapture() const { return FCapture; }

private:
    struct TCaps
    {
        bool Valid = false;
        bool U8 = false;
        bool S16 = false;
        unsigned ChannelsMin = 0, ChannelsMax = 0;
        unsigned RateMin = 0, RateMax = 0;
    };
    int ProbeNow();
    MMRESULT QueryFromCaps(const WAVEFORMATEX& Format) const;

    std::string FPcm;
    std::string FName;
    bool FCapture;
    TAlsaMixer* FMixer;
    mutable std::mutex FLock;
    TCaps FCaps;
    DWORD FFormats = 0;
    bool FBusy = false;
    std::atomic<bool> FSoundServer{false};
    std::weak_ptr<const std::atomic<std::uint64_t>> FLost; // of the stream opened last
};

// An open PCM stream and its device thread. Every ALSA call on the PCM
// after the open runs on the device thread, never under the core's lock:
// the calling (GUI) thread only takes that lock to queue buffers and read
// counters, so no call of it waits on a library call that does not return.
// The device thread moves frames between the services' buffer queue and a
// staging buffer of its own under the lock, and the staging buffer to and
// from the device without it; a stream that has gone leaves its thread no
// way to the queue.
//
// A device thread that has been inside one library call for longer than
// StuckLimitSeconds has stopped answering: the stream fails with
// ALSAERR_STOPPED_ANSWERING, and Close gives the thread up (it keeps only
// its own state, which lives until it returns) instead of waiting for it.
class TAlsaWaveStream : public TWaveStreamImpl
{
public:
    // Opens and configures the PCM; on failure Result is not 0 and the
    // object must be destroyed without further use.
    TAlsaWaveStream(const std::string& PcmName, bool Capture, const WAVEFORMATEX& Format,
                    TWaveQueue& Queue, MMRESULT& Result);
    ~TAlsaWaveStream() override;
    TAlsaWaveStream(const TAlsaWaveStream&) = delete;
    TAlsaWaveStream& operator=(const TAlsaWaveStream&) = delete;

    MMRESULT Submit(WAVEHDR* Hdr) override;
    MMRESULT Start() override;
    MMRESULT Stop() override;
    MMRESULT Reset() override;
    MMRESULT GetPosition(MMTIME* Time) override;
    MMRESULT Close() override;

    // For tests: the device thread sleeps for Seconds before its next
    // transfer, as a thread held up by a busy machine would; with Overrun
    // its next read then meets an overrun, as on a card whose buffer
    // overflowed meanwhile (a sound server buffers a stall itself).
    void StallForTest(double Seconds, bool Overrun);
    // For tests: the device thread's next transfer does not return until
    // the process ends, as a call into a library whose server died can.
    void HangForTest();
    // Frames counted as lost by overruns since the stream was opened.
    std::uint64_t LostFrames() const;
    // Runs of lost frames (overruns) since the stream was opened.
    std::uint64_t LostRuns() const;
    // LostFrames, readable without the stream's lock for as long as the
    // stream's device thread lives.
    std::weak_ptr<const std::atomic<std::uint64_t>> LostCounter() const;

    // How long a single library call may take before the device counts as
    // no longer answering, and how long Close waits for the device thread.
    static constexpr double StuckLimitSeconds = 1.0;
    static constexpr double CloseWaitSeconds = 0.5;

private:
    struct TCore;
    // Core lock held: fails the stream when its device thread is stuck; the
    // failure code, or 0.
    MMRESULT CheckStuck();
    // Asks the device thread to end; false when it did not within the bound.
    bool StopThread();

    std::shared_ptr<TCore> FCore;
    bool FStarted = false; // the device thread runs
    bool FClosed = false;
};

} // namespace vornik::platform::alsa

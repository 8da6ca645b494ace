// ALSA wave devices and streams: one PCM device in one direction (playback
// or capture), its format queries, and its open streams with their device
// threads. Used through the TWaveDeviceImpl / TWaveStreamImpl interfaces.
#pragma once

#include "uAlsaCommon.h"
#include "uSoundBackend.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <deque>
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
    MMRESULT Open(const WAVEFORMATEX& Format, TNotify Notify,
                  std::unique_ptr<TWaveStreamImpl>& Stream) override;
    TMixerDeviceImpl* Mixer() override;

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
};

// An open PCM stream and its device thread. All ALSA calls on the PCM run
// under FLock, from the device thread or from the calling (GUI) thread.
class TAlsaWaveStream : public TWaveStreamImpl
{
public:
    // Opens and configures the PCM; on failure Result is not 0 and the
    // object must be destroyed without further use.
    TAlsaWaveStream(const std::string& PcmName, bool Capture, const WAVEFORMATEX& Format,
                    TNotify Notify, MMRESULT& Result);
    ~TAlsaWaveStream() override;
    TAlsaWaveStream(const TAlsaWaveStream&) = delete;
    TAlsaWaveStream& operator=(const TAlsaWaveStream&) = delete;

    MMRESULT Prepare(WAVEHDR* Hdr) override;
    MMRESULT Unprepare(WAVEHDR* Hdr) override;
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
    // Frames counted as lost by overruns since the stream was opened.
    std::uint64_t LostFrames() const { return FLostFrames.load(); }

private:
    void ThreadMain();
    void Service();              // one round of transfers; FLock held
    void ServicePlayback();      // FLock held
    void ServiceCapture();       // FLock held
    bool Recover(int Err);       // FLock held; false: the device failed
    void Fail(int Err);          // FLock held
    void FinishPlayed();         // FLock held: the header at the cursor has been written
    void HandBack(WAVEHDR* Hdr); // FLock held: done/data notification for Hdr
    bool InQueue(const WAVEHDR* Hdr) const;
    void StopThread();

    snd_pcm_t* FPcm = nullptr;
    bool FCapture;
    WAVEFORMATEX FFormat;
    unsigned FFrameBytes;
    TNotify FNotify;
    snd_pcm_uframes_t FBufferSize = 0;
    snd_pcm_uframes_t FPeriodSize = 0;

    std::mutex FLock;
    std::deque<WAVEHDR*> FQueue;
    // Playback: header being written (index into FQueue) and frames of it
    // already written; FInLoop while a BEGINLOOP..ENDLOOP set repeats.
    std::size_t FCursor = 0;
    std::size_t FOffset = 0; // frames, of the header at FCursor (playback) or the front (capture)
    bool FInLoop = false;
    DWORD FLoopsLeft = 0;
    std::uint64_t FWritten = 0;  // playback: frames written since open or reset
    std::uint64_t FRecorded = 0; // capture: frames recorded (and lost) since open or reset
    bool FStarted = false;       // capture: between Start and Stop/Reset
    bool FFailed = false;
    MMRESULT FFailure = MMSYSERR_NOERROR;
    double FLastRead = 0;     // capture: monotonic time of the last drained read
    double FLastProgress = 0; // monotonic time of the last transfer while work was pending
    std::vector<char> FScratch;

    std::atomic<bool> FQuit{false};
    std::atomic<double> FStall{0};
    std::atomic<bool> FStallOverrun{false};
    std::atomic<bool> FInjectOverrun{false};
    std::atomic<std::uint64_t> FLostFrames{0};
    TWakeup FWake;
    std::thread FThread;
    bool FClosed = false;
};

} // namespace vornik::platform::alsa

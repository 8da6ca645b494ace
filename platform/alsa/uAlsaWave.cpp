#include "uAlsaWave.h"

#include "uAlsaBackend.h"
#include "uAlsaMixer.h"
#include "uThreadName.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <poll.h>
#include <utility>

namespace vornik::platform::alsa {

namespace {

// Device buffer and transfer granularity of an open stream.
constexpr unsigned BufferTimeUs = 200000;
constexpr unsigned PeriodTimeUs = 20000;
// A stream with work pending that moves no frame for this long has a
// device that stopped answering; it fails instead of hanging.
constexpr double StallLimitSeconds = 3.0;

struct TStandardFormat
{
    DWORD Flag;
    unsigned Rate;
    unsigned Channels;
    unsigned Bits;
};

constexpr TStandardFormat StandardFormats[] = {
    {WAVE_FORMAT_1M08, 11025, 1, 8},   {WAVE_FORMAT_1S08, 11025, 2, 8},
    {WAVE_FORMAT_1M16, 11025, 1, 16},  {WAVE_FORMAT_1S16, 11025, 2, 16},
    {WAVE_FORMAT_2M08, 22050, 1, 8},   {WAVE_FORMAT_2S08, 22050, 2, 8},
    {WAVE_FORMAT_2M16, 22050, 1, 16},  {WAVE_FORMAT_2S16, 22050, 2, 16},
    {WAVE_FORMAT_4M08, 44100, 1, 8},   {WAVE_FORMAT_4S08, 44100, 2, 8},
    {WAVE_FORMAT_4M16, 44100, 1, 16},  {WAVE_FORMAT_4S16, 44100, 2, 16},
    {WAVE_FORMAT_48M08, 48000, 1, 8},  {WAVE_FORMAT_48S08, 48000, 2, 8},
    {WAVE_FORMAT_48M16, 48000, 1, 16}, {WAVE_FORMAT_48S16, 48000, 2, 16},
    {WAVE_FORMAT_96M08, 96000, 1, 8},  {WAVE_FORMAT_96S08, 96000, 2, 8},
    {WAVE_FORMAT_96M16, 96000, 1, 16}, {WAVE_FORMAT_96S16, 96000, 2, 16},
};

snd_pcm_format_t AlsaFormat(unsigned Bits)
{
    return Bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

// PCM with 1 or 2 channels of 8 or 16 bits and consistent derived fields.
bool IsPlainPcm(const WAVEFORMATEX& F)
{
    return F.wFormatTag == WAVE_FORMAT_PCM && (F.wBitsPerSample == 8 || F.wBitsPerSample == 16) &&
           F.nChannels >= 1 && F.nChannels <= 2 && F.nSamplesPerSec > 0 &&
           F.nBlockAlign == F.nChannels * (F.wBitsPerSample / 8);
}

// Restricts Hw to Format; the first failing step's error.
int RestrictTo(snd_pcm_t* Pcm, snd_pcm_hw_params_t* Hw, const WAVEFORMATEX& Format)
{
    int Err = snd_pcm_hw_params_set_access(Pcm, Hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (Err >= 0)
        Err = snd_pcm_hw_params_set_format(Pcm, Hw, AlsaFormat(Format.wBitsPerSample));
    if (Err >= 0)
        Err = snd_pcm_hw_params_set_channels(Pcm, Hw, Format.nChannels);
    if (Err >= 0)
        Err = snd_pcm_hw_params_set_rate(Pcm, Hw, Format.nSamplesPerSec, 0);
    return Err;
}

class TPcmCloser
{
public:
    explicit TPcmCloser(snd_pcm_t* Pcm) : FPcm(Pcm) {}
    ~TPcmCloser()
    {
        if (FPcm)
            snd_pcm_close(FPcm);
    }
    TPcmCloser(const TPcmCloser&) = delete;
    TPcmCloser& operator=(const TPcmCloser&) = delete;

private:
    snd_pcm_t* FPcm;
};

bool IsFatal(int Err)
{
    return Err == -ENODEV || Err == -ENXIO || Err == -EBADFD || Err == -EIO || Err == -ESHUTDOWN ||
           Err == -ENOTTY;
}

} // namespace

// ---- device -----------------------------------------------------------------

TAlsaWaveDevice::TAlsaWaveDevice(std::string PcmName, std::string DisplayName, bool Capture,
                                 TAlsaMixer* Mixer)
    : FPcm(std::move(PcmName)), FName(std::move(DisplayName)), FCapture(Capture), FMixer(Mixer)
{
    if (FName.size() > MAXPNAMELEN - 1)
        FName.resize(MAXPNAMELEN - 1);
}

bool TAlsaWaveDevice::Probe()
{
    std::lock_guard Guard(FLock);
    const int Err = ProbeNow();
    return Err >= 0 || Err == -EBUSY || Err == -EAGAIN;
}

int TAlsaWaveDevice::ProbeNow()
{
    snd_pcm_t* Pcm = nullptr;
    const int Err =
        snd_pcm_open(&Pcm, FPcm.c_str(),
                     FCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (Err < 0) {
        FBusy = Err == -EBUSY || Err == -EAGAIN;
        return Err;
    }
    TPcmCloser Closer(Pcm);
    FBusy = false;
    FSoundServer = snd_pcm_type(Pcm) == SND_PCM_TYPE_IOPLUG;
    snd_pcm_hw_params_t* Any = nullptr;
    snd_pcm_hw_params_t* Test = nullptr;
    snd_pcm_hw_params_alloca(&Any);
    snd_pcm_hw_params_alloca(&Test);
    if (snd_pcm_hw_params_any(Pcm, Any) < 0 ||
        snd_pcm_hw_params_set_access(Pcm, Any, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return -EINVAL;

    TCaps Caps;
    Caps.U8 = snd_pcm_hw_params_test_format(Pcm, Any, SND_PCM_FORMAT_U8) == 0;
    Caps.S16 = snd_pcm_hw_params_test_format(Pcm, Any, SND_PCM_FORMAT_S16_LE) == 0;
    int Dir = 0;
    snd_pcm_hw_params_get_channels_min(Any, &Caps.ChannelsMin);
    snd_pcm_hw_params_get_channels_max(Any, &Caps.ChannelsMax);
    snd_pcm_hw_params_get_rate_min(Any, &Caps.RateMin, &Dir);
    snd_pcm_hw_params_get_rate_max(Any, &Caps.RateMax, &Dir);
    Caps.Valid = true;

    DWORD Formats = 0;
    for (const TStandardFormat& S : StandardFormats) {
        WAVEFORMATEX F{WAVE_FORMAT_PCM,
                       static_cast<WORD>(S.Channels),
                       S.Rate,
                       0,
                       static_cast<WORD>(S.Channels * S.Bits / 8),
                       static_cast<WORD>(S.Bits),
                       0};
        snd_pcm_hw_params_copy(Test, Any);
        if (RestrictTo(Pcm, Test, F) >= 0)
            Formats |= S.Flag;
    }
    FCaps = Caps;
    FFormats = Formats;
    return 0;
}

DWORD TAlsaWaveDevice::Formats() const
{
    std::lock_guard Guard(FLock);
    if (FBusy && !FCaps.Valid) {
        // Busy at start-up (another program had it): look again now.
        const_cast<TAlsaWaveDevice*>(this)->ProbeNow();
    }
    return FFormats;
}

WORD TAlsaWaveDevice::Channels() const
{
    std::lock_guard Guard(FLock);
    if (!FCaps.Valid)
        return 2;
    return static_cast<WORD>(std::clamp(FCaps.ChannelsMax, 1u, 2u));
}

MMRESULT TAlsaWaveDevice::QueryFromCaps(const WAVEFORMATEX& Format) const
{
    const bool Sample = Format.wBitsPerSample == 8 ? FCaps.U8 : FCaps.S16;
    if (Sample && Format.nChannels >= FCaps.ChannelsMin && Format.nChannels <= FCaps.ChannelsMax &&
        Format.nSamplesPerSec >= FCaps.RateMin && Format.nSamplesPerSec <= FCaps.RateMax)
        return MMSYSERR_NOERROR;
    return WAVERR_BADFORMAT;
}

MMRESULT TAlsaWaveDevice::QueryFormat(const WAVEFORMATEX& Format)
{
    if (!IsPlainPcm(Format))
        return WAVERR_BADFORMAT;
    std::lock_guard Guard(FLock);
    snd_pcm_t* Pcm = nullptr;
    const int Err =
        snd_pcm_open(&Pcm, FPcm.c_str(),
                     FCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (Err < 0) {
        // In use (by another program or one of our own streams): answer from
        // the capabilities read before.
        if ((Err == -EBUSY || Err == -EAGAIN) && FCaps.Valid)
            return QueryFromCaps(Format);
        return ResultFromAlsa(Err);
    }
    TPcmCloser Closer(Pcm);
    snd_pcm_hw_params_t* Hw = nullptr;
    snd_pcm_hw_params_alloca(&Hw);
    if (snd_pcm_hw_params_any(Pcm, Hw) < 0 || RestrictTo(Pcm, Hw, Format) < 0)
        return WAVERR_BADFORMAT;
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveDevice::Open(const WAVEFORMATEX& Format, TWaveQueue& Queue,
                               std::unique_ptr<TWaveStreamImpl>& Stream)
{
    if (!IsPlainPcm(Format))
        return WAVERR_BADFORMAT;
    MMRESULT Result = MMSYSERR_NOERROR;
    auto S = std::make_unique<TAlsaWaveStream>(FPcm, FCapture, Format, Queue, Result);
    if (Result != MMSYSERR_NOERROR)
        return Result;
    {
        std::lock_guard Guard(FLock);
        FLost = S->LostCounter();
    }
    Stream = std::move(S);
    Queue.Post(FCapture ? MM_WIM_OPEN : MM_WOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

std::uint64_t TAlsaWaveDevice::FramesLost() const
{
    std::lock_guard Guard(FLock);
    const auto Count = FLost.lock();
    return Count ? Count->load() : 0;
}

TMixerDeviceImpl* TAlsaWaveDevice::Mixer()
{
    return FMixer;
}

// ---- stream -----------------------------------------------------------------

// Everything the device thread touches. It is shared between the stream and
// its thread, so that a thread given up (stuck inside a library call) keeps
// what it needs until it returns, while the stream is closed and freed.
struct TAlsaWaveStream::TCore
{
    snd_pcm_t* Pcm = nullptr; // the device thread's alone once it runs
    bool Capture = false;
    WAVEFORMATEX Format{};
    unsigned FrameBytes = 1;
    snd_pcm_uframes_t BufferSize = 0;
    snd_pcm_uframes_t PeriodSize = 0;

    // ---- under Lock: the queue, counters, requests; never held in a library call
    std::mutex Lock;
    // The stream's buffer queue (the services'); null once the stream has
    // gone, so that a device thread given up never touches it again.
    TWaveQueue* Queue = nullptr;
    std::uint64_t Written = 0;     // playback: frames written since open or reset
    std::uint64_t Recorded = 0;    // capture: frames recorded (and lost) since open or reset
    snd_pcm_sframes_t Delay = 0;   // playback: the device's delay after the last write
    std::uint64_t PlayedShown = 0; // playback: the position last given out
    bool Started = false;          // capture: between Start and Stop/Reset
    bool Failed = false;
    MMRESULT Failure = MMSYSERR_NOERROR;
    // Requests for the device thread, and the generation of the queue: a
    // reset or stop starts a new one, and frames staged before it are dropped.
    bool WantStart = false;
    bool WantDrop = false;
    std::uint64_t Generation = 0;
    std::uint64_t LostFrames = 0;
    std::uint64_t LostRuns = 0;
    std::atomic<std::uint64_t> LostCount{0}; // LostFrames, for readers without Lock

    // ---- the device thread's own
    std::vector<char> Staging;
    std::size_t StagedFrames = 0;  // playback: frames in Staging
    std::size_t StagedWritten = 0; // playback: of those, written to the device
    std::uint64_t StagedGeneration = 0;
    double LastRead = 0;     // capture: monotonic time of the last drained read
    double LastProgress = 0; // monotonic time of the last transfer while work was pending
    double LastWrite = 0;    // playback: monotonic time of the last write, with the delay then
    snd_pcm_sframes_t DelayAtWrite = 0;

    // ---- shared without Lock
    std::atomic<bool> Quit{false};
    std::atomic<bool> Exited{false};
    std::atomic<double> InCallSince{0}; // 0: not inside a library call
    std::atomic<double> Stall{0};
    std::atomic<bool> StallOverrun{false};
    std::atomic<bool> InjectOverrun{false};
    std::atomic<bool> Hang{false};
    std::mutex ExitLock;
    std::condition_variable ExitCv;
    TWakeup Wake;

    void ThreadMain();
    bool ServiceRequests();
    void ServicePlayback();
    // Playback with nothing left to write: reads the delay again while the
    // frames written play out, so that the position reaches them.
    void FollowDrain();
    void ServiceCapture();
    bool Recover(int Err);    // false: the device failed
    bool ServerGone();        // the plugin reports an error of its own
    void Fail(MMRESULT Code); // Lock held
    void FailAlsa(int Err);   // takes Lock
    bool Pending() const;     // Lock held: playback frames are queued
    bool Stuck() const;
    void StartWatch() { InCallSince = MonotonicSeconds(); }
    void EndWatch() { InCallSince = 0; }
};

namespace {

// Marks the device thread as being inside a library call while it lives.
class TInCall
{
public:
    explicit TInCall(std::atomic<double>& Since) : FSince(Since) { FSince = MonotonicSeconds(); }
    ~TInCall() { FSince = 0; }
    TInCall(const TInCall&) = delete;
    TInCall& operator=(const TInCall&) = delete;

private:
    std::atomic<double>& FSince;
};

} // namespace

bool TAlsaWaveStream::TCore::Stuck() const
{
    const double Since = InCallSince.load();
    return Since > 0 && MonotonicSeconds() - Since > TAlsaWaveStream::StuckLimitSeconds;
}

TAlsaWaveStream::TAlsaWaveStream(const std::string& PcmName, bool Capture,
                                 const WAVEFORMATEX& Format, TWaveQueue& Queue, MMRESULT& Result)
    : TWaveStreamImpl(Queue), FCore(std::make_shared<TCore>())
{
    TCore& C = *FCore;
    C.Capture = Capture;
    C.Format = Format;
    C.FrameBytes = Format.nBlockAlign;
    // A device thread that is given up keeps its core until it returns; the
    // queue it leaves as the stream goes.
    C.Queue = &Queue;
    int Err =
        snd_pcm_open(&C.Pcm, PcmName.c_str(),
                     Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (Err < 0) {
        C.Pcm = nullptr;
        Result = ResultFromAlsa(Err);
        return;
    }
    snd_pcm_hw_params_t* Hw = nullptr;
    snd_pcm_hw_params_alloca(&Hw);
    Err = snd_pcm_hw_params_any(C.Pcm, Hw);
    if (Err >= 0 && RestrictTo(C.Pcm, Hw, Format) < 0) {
        Result = WAVERR_BADFORMAT;
        return;
    }
    unsigned BufferTime = BufferTimeUs;
    unsigned PeriodTime = PeriodTimeUs;
    int Dir = 0;
    if (Err >= 0)
        Err = snd_pcm_hw_params_set_buffer_time_near(C.Pcm, Hw, &BufferTime, &Dir);
    if (Err >= 0)
        snd_pcm_hw_params_set_period_time_near(C.Pcm, Hw, &PeriodTime, &Dir);
    if (Err >= 0)
        Err = snd_pcm_hw_params(C.Pcm, Hw);
    if (Err >= 0)
        Err = snd_pcm_get_params(C.Pcm, &C.BufferSize, &C.PeriodSize);
    if (Err >= 0) {
        snd_pcm_sw_params_t* Sw = nullptr;
        snd_pcm_sw_params_alloca(&Sw);
        Err = snd_pcm_sw_params_current(C.Pcm, Sw);
        if (Err >= 0)
            Err = snd_pcm_sw_params_set_avail_min(C.Pcm, Sw, C.PeriodSize);
        // Playback starts once the device buffer is full (or the queue runs
        // dry, see ServicePlayback); capture starts with Start.
        if (Err >= 0)
            Err = snd_pcm_sw_params_set_start_threshold(C.Pcm, Sw,
                                                        Capture ? C.BufferSize * 2 : C.BufferSize);
        if (Err >= 0)
            Err = snd_pcm_sw_params(C.Pcm, Sw);
    }
    if (Err < 0) {
        Result = Err == -EINVAL ? WAVERR_BADFORMAT : ResultFromAlsa(Err);
        return;
    }
    C.Staging.resize(static_cast<std::size_t>(std::max<snd_pcm_uframes_t>(C.PeriodSize, 1)) *
                     C.FrameBytes);
    C.LastProgress = MonotonicSeconds();
    std::thread([Core = FCore] {
        NameCurrentThread(Core->Capture ? AlsaCaptureThreadName : AlsaPlaybackThreadName);
        Core->ThreadMain();
    }).detach();
    FStarted = true;
    Result = MMSYSERR_NOERROR;
}

TAlsaWaveStream::~TAlsaWaveStream()
{
    {
        std::lock_guard Guard(FCore->Lock);
        FCore->Queue = nullptr;
    }
    if (!FStarted) {
        // Open failed: no thread ever had the PCM.
        if (FCore->Pcm)
            snd_pcm_close(FCore->Pcm);
        FCore->Pcm = nullptr;
        return;
    }
    StopThread();
}

bool TAlsaWaveStream::StopThread()
{
    FCore->Quit = true;
    FCore->Wake.Signal();
    std::unique_lock Guard(FCore->ExitLock);
    return FCore->ExitCv.wait_for(Guard, std::chrono::duration<double>(CloseWaitSeconds),
                                  [this] { return FCore->Exited.load(); });
}

bool TAlsaWaveStream::TCore::Pending() const
{
    return Queue && Queue->Pending();
}

MMRESULT TAlsaWaveStream::CheckStuck()
{
    TCore& C = *FCore;
    if (!C.Failed && C.Stuck())
        C.Fail(ALSAERR_STOPPED_ANSWERING);
    return C.Failed ? C.Failure : MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Submit(WAVEHDR* Hdr)
{
    TCore& C = *FCore;
    std::lock_guard Guard(C.Lock);
    if ((Hdr->dwFlags & WHDR_PREPARED) == 0)
        return WAVERR_UNPREPARED;
    if (const MMRESULT R = CheckStuck())
        return R;
    if (const MMRESULT R = Queue().Submit(Hdr))
        return R;
    C.Wake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Start()
{
    TCore& C = *FCore;
    if (!C.Capture)
        return MMSYSERR_NOERROR;
    std::lock_guard Guard(C.Lock);
    if (const MMRESULT R = CheckStuck())
        return R;
    if (C.Started)
        return MMSYSERR_NOERROR;
    C.Started = true;
    C.WantStart = true;
    C.Wake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Stop()
{
    TCore& C = *FCore;
    if (!C.Capture)
        return MMSYSERR_NOTSUPPORTED;
    std::lock_guard Guard(C.Lock);
    if (!C.Started)
        return MMSYSERR_NOERROR;
    C.Started = false;
    C.WantStart = false;
    C.WantDrop = true;
    ++C.Generation;
    // The buffer being filled comes back with what it holds; empty ones stay queued.
    Queue().ReturnPartial();
    C.Wake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Reset()
{
    TCore& C = *FCore;
    std::lock_guard Guard(C.Lock);
    CheckStuck();
    Queue().ReturnAll();
    C.Written = C.Recorded = C.PlayedShown = 0;
    C.Delay = 0;
    C.Started = false;
    C.WantStart = false;
    C.WantDrop = !C.Failed;
    ++C.Generation;
    C.Wake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::GetPosition(MMTIME* Time)
{
    if (Time == nullptr)
        return MMSYSERR_INVALPARAM;
    TCore& C = *FCore;
    std::lock_guard Guard(C.Lock);
    // A device that stopped answering answers no call any more, so that the
    // caller's watch notices it.
    if (!C.Failed && C.Stuck())
        C.Fail(ALSAERR_STOPPED_ANSWERING);
    if (C.Failed && C.Failure == ALSAERR_STOPPED_ANSWERING)
        return C.Failure;
    std::uint64_t Frames = C.Capture ? C.Recorded : C.Written;
    if (!C.Capture) {
        if (C.Delay > 0)
            Frames -= std::min<std::uint64_t>(Frames, static_cast<std::uint64_t>(C.Delay));
        // The server's delay wavers from one write to the next; the position
        // never goes back.
        Frames = std::max(Frames, C.PlayedShown);
        C.PlayedShown = Frames;
    }
    Time->wType = TIME_SAMPLES;
    Time->u.sample = static_cast<DWORD>(Frames & 0xFFFFFFFFu);
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Close()
{
    {
        std::lock_guard Guard(FCore->Lock);
        if (!Queue().Empty())
            return WAVERR_STILLPLAYING;
        if (FClosed)
            return MMSYSERR_NOERROR;
        FClosed = true;
        FCore->Queue = nullptr; // the device thread leaves it from now on
    }
    // The device thread drops and closes the PCM on its way out. One that
    // does not come out within the bound is stuck in the library: it is
    // given up, and closes the PCM itself if it ever returns.
    StopThread();
    Queue().Post(FCore->Capture ? MM_WIM_CLOSE : MM_WOM_CLOSE, 0);
    return MMSYSERR_NOERROR;
}

void TAlsaWaveStream::StallForTest(double Seconds, bool Overrun)
{
    FCore->StallOverrun = Overrun;
    FCore->Stall = Seconds;
    FCore->Wake.Signal();
}

void TAlsaWaveStream::HangForTest()
{
    FCore->Hang = true;
    FCore->Wake.Signal();
}

std::uint64_t TAlsaWaveStream::LostFrames() const
{
    std::lock_guard Guard(FCore->Lock);
    return FCore->LostFrames;
}

std::weak_ptr<const std::atomic<std::uint64_t>> TAlsaWaveStream::LostCounter() const
{
    return std::shared_ptr<const std::atomic<std::uint64_t>>(FCore, &FCore->LostCount);
}

std::uint64_t TAlsaWaveStream::LostRuns() const
{
    std::lock_guard Guard(FCore->Lock);
    return FCore->LostRuns;
}

void TAlsaWaveStream::TCore::Fail(MMRESULT Code)
{
    if (Failed)
        return;
    Failed = true;
    Failure = Code;
    if (Failure == MMSYSERR_NOERROR || Failure == MMSYSERR_ALLOCATED)
        Failure = ResultFromAlsa(-EIO);
    Started = false;
    WantStart = false;
    ++Generation;
    if (Capture && Queue) {
        // Recording has ended: every queued buffer comes back with what it
        // holds, the rest silence, and further buffers are refused.
        Queue->ReturnAll(true, Format.wBitsPerSample == 8);
    }
    // Playback keeps its buffers until the reset that a stop issues.
}

void TAlsaWaveStream::TCore::FailAlsa(int Err)
{
    std::lock_guard Guard(Lock);
    Fail(ResultFromAlsa(Err));
}

bool TAlsaWaveStream::TCore::ServerGone()
{
    // A sound-server plugin whose server has gone answers its poll query
    // with an error; recovering its stream would wait on the dead server.
    const int Count = snd_pcm_poll_descriptors_count(Pcm);
    if (Count <= 0)
        return false;
    std::vector<pollfd> Fds(static_cast<std::size_t>(Count));
    snd_pcm_poll_descriptors(Pcm, Fds.data(), static_cast<unsigned>(Count));
    poll(Fds.data(), Fds.size(), 0);
    unsigned short Revents = 0;
    const int Err =
        snd_pcm_poll_descriptors_revents(Pcm, Fds.data(), static_cast<unsigned>(Count), &Revents);
    return Err < 0 || snd_pcm_state(Pcm) == SND_PCM_STATE_DISCONNECTED;
}

bool TAlsaWaveStream::TCore::Recover(int Err)
{
    if (Err == -EAGAIN)
        return true;
    if (IsFatal(Err) || ServerGone()) {
        FailAlsa(IsFatal(Err) ? Err : -ESHUTDOWN);
        return false;
    }
    const int R = snd_pcm_recover(Pcm, Err, 1);
    if (R < 0) {
        FailAlsa(R);
        return false;
    }
    return true;
}

bool TAlsaWaveStream::TCore::ServiceRequests()
{
    bool Drop = false, Begin = false;
    {
        std::lock_guard Guard(Lock);
        Drop = std::exchange(WantDrop, false);
        Begin = std::exchange(WantStart, false);
        if (Failed)
            return false;
    }
    if (Drop) {
        StagedFrames = StagedWritten = 0;
        TInCall Call(InCallSince);
        snd_pcm_drop(Pcm);
        snd_pcm_prepare(Pcm);
    }
    if (Begin) {
        int Err = 0;
        {
            TInCall Call(InCallSince);
            const snd_pcm_state_t State = snd_pcm_state(Pcm);
            if (State == SND_PCM_STATE_SETUP || State == SND_PCM_STATE_XRUN)
                Err = snd_pcm_prepare(Pcm);
            if (Err >= 0 && snd_pcm_state(Pcm) != SND_PCM_STATE_RUNNING)
                Err = snd_pcm_start(Pcm);
        }
        if (Err < 0) {
            FailAlsa(Err);
            return false;
        }
        LastRead = LastProgress = MonotonicSeconds();
    }
    return true;
}

void TAlsaWaveStream::TCore::ServicePlayback()
{
    for (int Round = 0; Round < 64; ++Round) {
        if (StagedWritten >= StagedFrames) {
            // Stage the next period from the queued headers.
            StagedFrames = StagedWritten = 0;
            std::lock_guard Guard(Lock);
            if (Failed)
                return;
            StagedGeneration = Generation;
            // Copied is done: buffers copied to their end go back.
            if (Queue)
                StagedFrames = Queue->Fetch(Staging.data(), Staging.size() / FrameBytes);
        }
        if (StagedWritten >= StagedFrames)
            break;
        snd_pcm_sframes_t N = 0;
        {
            TInCall Call(InCallSince);
            N = snd_pcm_writei(Pcm, Staging.data() + StagedWritten * FrameBytes,
                               StagedFrames - StagedWritten);
        }
        if (N == -EAGAIN)
            break;
        if (N < 0) {
            if (!Recover(static_cast<int>(N)))
                return;
            continue;
        }
        StagedWritten += static_cast<std::size_t>(N);
        LastProgress = LastWrite = MonotonicSeconds();
        snd_pcm_sframes_t Behind = 0;
        {
            TInCall Call(InCallSince);
            if (snd_pcm_delay(Pcm, &Behind) < 0)
                Behind = 0;
        }
        DelayAtWrite = Behind;
        std::lock_guard Guard(Lock);
        if (StagedGeneration == Generation) {
            Written += static_cast<std::uint64_t>(N);
            Delay = Behind;
        } else {
            StagedFrames = StagedWritten = 0; // staged before a reset
        }
    }
    // Start when the queue has run dry before the device buffer filled up.
    bool Dry = false;
    {
        std::lock_guard Guard(Lock);
        if (Failed)
            return;
        Dry = Written > 0 && !Pending() && StagedWritten >= StagedFrames;
    }
    if (Dry) {
        int Err = 0;
        {
            TInCall Call(InCallSince);
            if (snd_pcm_state(Pcm) == SND_PCM_STATE_PREPARED)
                Err = snd_pcm_start(Pcm);
        }
        if (Err < 0)
            Recover(Err);
    }
}

void TAlsaWaveStream::TCore::FollowDrain()
{
    snd_pcm_sframes_t Behind = 0;
    int Err = 0;
    {
        TInCall Call(InCallSince);
        Err = snd_pcm_delay(Pcm, &Behind);
    }
    // An error here is the underrun at the end: everything written has played.
    if (Err < 0 || Behind < 0)
        Behind = 0;
    // A sound server may go on reporting some latency once it ran dry: the
    // frames written have played at the latest when the time they take has.
    const double Played = (MonotonicSeconds() - LastWrite) * Format.nSamplesPerSec;
    Behind = std::min<snd_pcm_sframes_t>(
        Behind, static_cast<snd_pcm_sframes_t>(std::max(0.0, double(DelayAtWrite) - Played)));
    std::lock_guard Guard(Lock);
    // Only ever less: a reset meanwhile has set it to 0.
    Delay = std::min(Delay, Behind);
}

void TAlsaWaveStream::TCore::ServiceCapture()
{
    const std::size_t Room = Staging.size() / FrameBytes;
    for (int Round = 0; Round < 64; ++Round) {
        std::uint64_t Gen = 0;
        {
            std::lock_guard Guard(Lock);
            if (!Started || Failed)
                return;
            Gen = Generation;
        }
        snd_pcm_sframes_t N = 0;
        if (InjectOverrun.exchange(false)) {
            N = -EPIPE;
        } else {
            TInCall Call(InCallSince);
            N = snd_pcm_readi(Pcm, Staging.data(), Room);
        }
        if (N == -EAGAIN || N == 0) {
            LastRead = MonotonicSeconds();
            break;
        }
        if (N == -EPIPE) {
            // Overrun: what the device recorded since the last read is gone.
            // The frames count as recorded (the position jumps by the loss),
            // and the partly filled buffer starts again, so that no buffer
            // holds data from both sides of the gap.
            if (!Recover(static_cast<int>(N)))
                return;
            int Err = 0;
            {
                TInCall Call(InCallSince);
                Err = snd_pcm_start(Pcm);
            }
            if (Err < 0 && !Recover(Err))
                return;
            const double Now = MonotonicSeconds();
            const auto Lost = static_cast<std::uint64_t>(
                std::max(1.0, std::round((Now - LastRead) * Format.nSamplesPerSec)));
            LastRead = Now;
            std::lock_guard Guard(Lock);
            if (Gen == Generation) {
                Recorded += Lost;
                LostFrames += Lost;
                LostCount.store(LostFrames);
                ++LostRuns;
                if (Queue)
                    Queue->Restart();
            }
            continue;
        }
        if (N < 0) {
            if (!Recover(static_cast<int>(N)))
                return;
            int Err = 0;
            {
                TInCall Call(InCallSince);
                if (snd_pcm_state(Pcm) == SND_PCM_STATE_PREPARED)
                    Err = snd_pcm_start(Pcm);
            }
            if (Err < 0 && !Recover(Err))
                return;
            continue;
        }
        LastProgress = MonotonicSeconds();
        // Hand the frames to the queued buffers; with none queued they are
        // recorded and thrown away, and the position shows them.
        std::lock_guard Guard(Lock);
        if (Gen != Generation || !Started || Failed)
            continue;
        if (Queue)
            Queue->Store(Staging.data(), static_cast<std::size_t>(N));
        Recorded += static_cast<std::uint64_t>(N);
    }
}

void TAlsaWaveStream::TCore::ThreadMain()
{
    std::vector<pollfd> Fds;
    while (!Quit) {
        const double Pause = Stall.exchange(0);
        if (Pause > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(Pause));
            InjectOverrun = StallOverrun.exchange(false);
        }
        if (Hang) {
            // Stands for a library call that never returns.
            TInCall Call(InCallSince);
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (!ServiceRequests() && !Quit) {
            // Failed: nothing more to move; wait for the close.
            Fds.assign(1, pollfd{Wake.Fd(), POLLIN, 0});
            poll(Fds.data(), 1, -1);
            Wake.Drain();
            continue;
        }

        bool WantPcm = false, Draining = false;
        {
            std::lock_guard Guard(Lock);
            WantPcm = !Failed && (Capture ? Started : (Pending() || StagedWritten < StagedFrames));
            Draining = !Capture && !Failed && !WantPcm && Delay > 0;
        }
        Fds.assign(1, pollfd{Wake.Fd(), POLLIN, 0});
        if (WantPcm) {
            snd_pcm_state_t State;
            {
                TInCall Call(InCallSince);
                State = snd_pcm_state(Pcm);
                if (State != SND_PCM_STATE_DISCONNECTED) {
                    const int Count = snd_pcm_poll_descriptors_count(Pcm);
                    if (Count > 0) {
                        Fds.resize(1 + static_cast<std::size_t>(Count));
                        snd_pcm_poll_descriptors(Pcm, Fds.data() + 1, static_cast<unsigned>(Count));
                    }
                }
            }
            if (State == SND_PCM_STATE_DISCONNECTED) {
                FailAlsa(-ENODEV);
                continue;
            }
            // A device that has work but moves nothing has stopped answering.
            if (MonotonicSeconds() - LastProgress > StallLimitSeconds &&
                (Capture || State == SND_PCM_STATE_RUNNING)) {
                std::lock_guard Guard(Lock);
                Fail(ALSAERR_STOPPED_ANSWERING);
                continue;
            }
        } else {
            LastProgress = MonotonicSeconds();
        }
        const int Ready = poll(Fds.data(), Fds.size(), WantPcm ? 200 : Draining ? 10 : -1);
        if (Quit)
            break;
        if (Draining) {
            FollowDrain();
            continue;
        }
        if (Ready < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Fds[0].revents)
            Wake.Drain();
        if (Fds.size() > 1) {
            unsigned short Revents = 0;
            int Err = 0;
            {
                TInCall Call(InCallSince);
                Err = snd_pcm_poll_descriptors_revents(
                    Pcm, Fds.data() + 1, static_cast<unsigned>(Fds.size() - 1), &Revents);
            }
            // A plugin whose server has gone answers with an error here.
            if (Err < 0 || (Revents & POLLNVAL)) {
                FailAlsa(Err < 0 ? -ESHUTDOWN : -ENODEV);
                continue;
            }
            if ((Revents & (POLLERR | POLLHUP)) &&
                snd_pcm_state(Pcm) == SND_PCM_STATE_DISCONNECTED) {
                FailAlsa(-ENODEV);
                continue;
            }
        }
        if (Capture)
            ServiceCapture();
        else
            ServicePlayback();
    }
    // Leaving: the PCM is the thread's own, so it closes it. A device that
    // failed is not drained first: its plugin may wait on a server that
    // has gone.
    bool DeviceFailed = false;
    {
        std::lock_guard Guard(Lock);
        DeviceFailed = Failed;
        Queue = nullptr;
    }
    if (Pcm) {
        TInCall Call(InCallSince);
        if (!DeviceFailed)
            snd_pcm_drop(Pcm);
        snd_pcm_close(Pcm);
        Pcm = nullptr;
    }
    {
        std::lock_guard Guard(ExitLock);
        Exited = true;
    }
    ExitCv.notify_all();
}

} // namespace vornik::platform::alsa

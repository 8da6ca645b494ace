#include "uAlsaWave.h"

#include "uAlsaBackend.h"
#include "uAlsaMixer.h"
#include "uThreadName.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <poll.h>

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

MMRESULT TAlsaWaveDevice::Open(const WAVEFORMATEX& Format, TNotify Notify,
                               std::unique_ptr<TWaveStreamImpl>& Stream)
{
    if (!IsPlainPcm(Format))
        return WAVERR_BADFORMAT;
    MMRESULT Result = MMSYSERR_NOERROR;
    auto S = std::make_unique<TAlsaWaveStream>(FPcm, FCapture, Format, Notify, Result);
    if (Result != MMSYSERR_NOERROR)
        return Result;
    Stream = std::move(S);
    if (Notify)
        Notify(FCapture ? MM_WIM_OPEN : MM_WOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

TMixerDeviceImpl* TAlsaWaveDevice::Mixer()
{
    return FMixer;
}

// ---- stream -----------------------------------------------------------------

TAlsaWaveStream::TAlsaWaveStream(const std::string& PcmName, bool Capture,
                                 const WAVEFORMATEX& Format, TNotify Notify, MMRESULT& Result)
    : FCapture(Capture), FFormat(Format), FFrameBytes(Format.nBlockAlign),
      FNotify(std::move(Notify))
{
    int Err =
        snd_pcm_open(&FPcm, PcmName.c_str(),
                     Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (Err < 0) {
        FPcm = nullptr;
        Result = ResultFromAlsa(Err);
        return;
    }
    snd_pcm_hw_params_t* Hw = nullptr;
    snd_pcm_hw_params_alloca(&Hw);
    Err = snd_pcm_hw_params_any(FPcm, Hw);
    if (Err >= 0 && RestrictTo(FPcm, Hw, Format) < 0) {
        Result = WAVERR_BADFORMAT;
        return;
    }
    unsigned BufferTime = BufferTimeUs;
    unsigned PeriodTime = PeriodTimeUs;
    int Dir = 0;
    if (Err >= 0)
        Err = snd_pcm_hw_params_set_buffer_time_near(FPcm, Hw, &BufferTime, &Dir);
    if (Err >= 0)
        snd_pcm_hw_params_set_period_time_near(FPcm, Hw, &PeriodTime, &Dir);
    if (Err >= 0)
        Err = snd_pcm_hw_params(FPcm, Hw);
    if (Err >= 0)
        Err = snd_pcm_get_params(FPcm, &FBufferSize, &FPeriodSize);
    if (Err >= 0) {
        snd_pcm_sw_params_t* Sw = nullptr;
        snd_pcm_sw_params_alloca(&Sw);
        Err = snd_pcm_sw_params_current(FPcm, Sw);
        if (Err >= 0)
            Err = snd_pcm_sw_params_set_avail_min(FPcm, Sw, FPeriodSize);
        // Playback starts once the device buffer is full (or the queue runs
        // dry, see ServicePlayback); capture starts with Start.
        if (Err >= 0)
            Err = snd_pcm_sw_params_set_start_threshold(FPcm, Sw,
                                                        Capture ? FBufferSize * 2 : FBufferSize);
        if (Err >= 0)
            Err = snd_pcm_sw_params(FPcm, Sw);
    }
    if (Err < 0) {
        Result = Err == -EINVAL ? WAVERR_BADFORMAT : ResultFromAlsa(Err);
        return;
    }
    FScratch.resize(static_cast<std::size_t>(FPeriodSize) * FFrameBytes);
    FLastProgress = MonotonicSeconds();
    FThread = std::thread([this] {
        NameCurrentThread(FCapture ? AlsaCaptureThreadName : AlsaPlaybackThreadName);
        ThreadMain();
    });
    Result = MMSYSERR_NOERROR;
}

TAlsaWaveStream::~TAlsaWaveStream()
{
    StopThread();
    if (FPcm) {
        snd_pcm_drop(FPcm);
        snd_pcm_close(FPcm);
    }
}

void TAlsaWaveStream::StopThread()
{
    if (FThread.joinable()) {
        FQuit = true;
        FWake.Signal();
        FThread.join();
    }
}

bool TAlsaWaveStream::InQueue(const WAVEHDR* Hdr) const
{
    return std::find(FQueue.begin(), FQueue.end(), Hdr) != FQueue.end();
}

MMRESULT TAlsaWaveStream::Prepare(WAVEHDR* Hdr)
{
    if (Hdr == nullptr || (Hdr->lpData == nullptr && Hdr->dwBufferLength > 0))
        return MMSYSERR_INVALPARAM;
    std::lock_guard Guard(FLock);
    if (InQueue(Hdr))
        return WAVERR_STILLPLAYING;
    Hdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Unprepare(WAVEHDR* Hdr)
{
    if (Hdr == nullptr)
        return MMSYSERR_INVALPARAM;
    std::lock_guard Guard(FLock);
    if (InQueue(Hdr))
        return WAVERR_STILLPLAYING;
    Hdr->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Submit(WAVEHDR* Hdr)
{
    if (Hdr == nullptr)
        return MMSYSERR_INVALPARAM;
    std::lock_guard Guard(FLock);
    if ((Hdr->dwFlags & WHDR_PREPARED) == 0)
        return WAVERR_UNPREPARED;
    if (InQueue(Hdr))
        return WAVERR_STILLPLAYING;
    if (FFailed)
        return FFailure;
    Hdr->dwFlags = (Hdr->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    if (FCapture)
        Hdr->dwBytesRecorded = 0;
    FQueue.push_back(Hdr);
    FWake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Start()
{
    if (!FCapture)
        return MMSYSERR_NOERROR;
    std::lock_guard Guard(FLock);
    if (FFailed)
        return FFailure;
    if (FStarted)
        return MMSYSERR_NOERROR;
    snd_pcm_state_t State = snd_pcm_state(FPcm);
    int Err = 0;
    if (State == SND_PCM_STATE_SETUP || State == SND_PCM_STATE_XRUN)
        Err = snd_pcm_prepare(FPcm);
    if (Err >= 0 && snd_pcm_state(FPcm) != SND_PCM_STATE_RUNNING)
        Err = snd_pcm_start(FPcm);
    if (Err < 0) {
        if (IsFatal(Err))
            Fail(Err);
        return ResultFromAlsa(Err);
    }
    FStarted = true;
    FLastRead = FLastProgress = MonotonicSeconds();
    FWake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Stop()
{
    if (!FCapture)
        return MMSYSERR_NOTSUPPORTED;
    std::lock_guard Guard(FLock);
    if (!FStarted)
        return MMSYSERR_NOERROR;
    ServiceCapture(); // take what the device has recorded so far
    snd_pcm_drop(FPcm);
    FStarted = false;
    // The buffer being filled comes back with what it holds; empty ones stay queued.
    if (!FQueue.empty() && FOffset > 0) {
        WAVEHDR* Hdr = FQueue.front();
        FQueue.pop_front();
        Hdr->dwBytesRecorded = static_cast<DWORD>(FOffset * FFrameBytes);
        FOffset = 0;
        HandBack(Hdr);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Reset()
{
    std::lock_guard Guard(FLock);
    if (!FFailed) {
        snd_pcm_drop(FPcm);
        snd_pcm_prepare(FPcm);
    }
    bool First = true;
    while (!FQueue.empty()) {
        WAVEHDR* Hdr = FQueue.front();
        FQueue.pop_front();
        if (FCapture)
            Hdr->dwBytesRecorded = First ? static_cast<DWORD>(FOffset * FFrameBytes) : 0;
        First = false;
        HandBack(Hdr);
    }
    FCursor = FOffset = 0;
    FInLoop = false;
    FLoopsLeft = 0;
    FWritten = FRecorded = 0;
    FStarted = false;
    FWake.Signal();
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::GetPosition(MMTIME* Time)
{
    if (Time == nullptr)
        return MMSYSERR_INVALPARAM;
    std::lock_guard Guard(FLock);
    std::uint64_t Frames = FCapture ? FRecorded : FWritten;
    if (!FCapture && !FFailed) {
        snd_pcm_sframes_t Delay = 0;
        if (snd_pcm_delay(FPcm, &Delay) >= 0 && Delay > 0)
            Frames -= std::min<std::uint64_t>(Frames, static_cast<std::uint64_t>(Delay));
    }
    Time->wType = TIME_SAMPLES;
    Time->u.sample = static_cast<DWORD>(Frames & 0xFFFFFFFFu);
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaWaveStream::Close()
{
    {
        std::lock_guard Guard(FLock);
        if (!FQueue.empty())
            return WAVERR_STILLPLAYING;
        if (FClosed)
            return MMSYSERR_NOERROR;
        FClosed = true;
    }
    StopThread();
    if (FPcm) {
        snd_pcm_drop(FPcm);
        snd_pcm_close(FPcm);
        FPcm = nullptr;
    }
    if (FNotify)
        FNotify(FCapture ? MM_WIM_CLOSE : MM_WOM_CLOSE, 0);
    return MMSYSERR_NOERROR;
}

void TAlsaWaveStream::StallForTest(double Seconds, bool Overrun)
{
    FStallOverrun = Overrun;
    FStall = Seconds;
    FWake.Signal();
}

void TAlsaWaveStream::HandBack(WAVEHDR* Hdr)
{
    Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    if (FNotify)
        FNotify(FCapture ? MM_WIM_DATA : MM_WOM_DONE, reinterpret_cast<LPARAM>(Hdr));
}

void TAlsaWaveStream::Fail(int Err)
{
    if (FFailed)
        return;
    FFailed = true;
    FFailure = ResultFromAlsa(Err);
    if (FFailure == MMSYSERR_NOERROR || FFailure == MMSYSERR_ALLOCATED)
        FFailure = ResultFromAlsa(-EIO);
    FStarted = false;
    if (FCapture) {
        // Recording has ended: every queued buffer comes back with what it
        // holds, the rest silence, and further buffers are refused.
        bool First = true;
        while (!FQueue.empty()) {
            WAVEHDR* Hdr = FQueue.front();
            FQueue.pop_front();
            const std::size_t Filled = First ? FOffset * FFrameBytes : 0;
            First = false;
            if (Hdr->dwBufferLength > Filled) {
                const bool Unsigned = FFormat.wBitsPerSample == 8;
                std::memset(Hdr->lpData + Filled, Unsigned ? 0x80 : 0,
                            Hdr->dwBufferLength - Filled);
            }
            Hdr->dwBytesRecorded = static_cast<DWORD>(Filled);
            HandBack(Hdr);
        }
        FOffset = 0;
    }
    // Playback keeps its buffers until the reset that a stop issues.
}

bool TAlsaWaveStream::Recover(int Err)
{
    if (Err == -EAGAIN)
        return true;
    if (IsFatal(Err)) {
        Fail(Err);
        return false;
    }
    const int R = snd_pcm_recover(FPcm, Err, 1);
    if (R < 0) {
        Fail(R);
        return false;
    }
    return true;
}

void TAlsaWaveStream::FinishPlayed()
{
    WAVEHDR* Hdr = FQueue[FCursor];
    FOffset = 0;
    if (!FInLoop && (Hdr->dwFlags & WHDR_BEGINLOOP) && !(Hdr->dwFlags & WHDR_ENDLOOP)) {
        // Entering a loop whose end lies further on: nothing goes back until
        // it has played its last time.
        FInLoop = true;
        FLoopsLeft = std::max<DWORD>(Hdr->dwLoops, 1);
        ++FCursor;
        return;
    }
    const bool OneHeaderLoop =
        !FInLoop && (Hdr->dwFlags & WHDR_BEGINLOOP) && (Hdr->dwFlags & WHDR_ENDLOOP);
    if (OneHeaderLoop) {
        FInLoop = true;
        FLoopsLeft = std::max<DWORD>(Hdr->dwLoops, 1);
    }
    if (FInLoop && (Hdr->dwFlags & WHDR_ENDLOOP)) {
        if (--FLoopsLeft > 0) {
            FCursor = 0; // the loop begins at the front of the queue
            return;
        }
        FInLoop = false;
        const std::size_t Count = FCursor + 1;
        for (std::size_t i = 0; i < Count; ++i) {
            WAVEHDR* Done = FQueue.front();
            FQueue.pop_front();
            HandBack(Done);
        }
        FCursor = 0;
        return;
    }
    if (FInLoop) {
        ++FCursor;
        return;
    }
    FQueue.pop_front();
    FCursor = 0;
    HandBack(Hdr);
}

void TAlsaWaveStream::ServicePlayback()
{
    for (int Guard = 0; Guard < 10000; ++Guard) {
        if (FFailed || FCursor >= FQueue.size())
            break;
        WAVEHDR* Hdr = FQueue[FCursor];
        const std::size_t Frames = Hdr->dwBufferLength / FFrameBytes;
        if (FOffset >= Frames) {
            // An empty loop would spin for ever: leave it.
            if (Frames == 0 && FInLoop && FCursor == 0 && (Hdr->dwFlags & WHDR_ENDLOOP))
                FLoopsLeft = 1;
            FinishPlayed();
            continue;
        }
        const snd_pcm_sframes_t N =
            snd_pcm_writei(FPcm, Hdr->lpData + FOffset * FFrameBytes, Frames - FOffset);
        if (N == -EAGAIN)
            break;
        if (N < 0) {
            if (!Recover(static_cast<int>(N)))
                return;
            continue;
        }
        FOffset += static_cast<std::size_t>(N);
        FWritten += static_cast<std::uint64_t>(N);
        FLastProgress = MonotonicSeconds();
        if (FOffset >= Frames)
            FinishPlayed();
    }
    if (FFailed)
        return;
    // Start when the queue has run dry before the device buffer filled up.
    const snd_pcm_state_t State = snd_pcm_state(FPcm);
    if (State == SND_PCM_STATE_PREPARED && FWritten > 0 && FCursor >= FQueue.size()) {
        const int Err = snd_pcm_start(FPcm);
        if (Err < 0)
            Recover(Err);
    }
}

void TAlsaWaveStream::ServiceCapture()
{
    if (!FStarted || FFailed)
        return;
    for (int Guard = 0; Guard < 10000; ++Guard) {
        char* Target = nullptr;
        std::size_t Room = 0;
        if (!FQueue.empty()) {
            WAVEHDR* Hdr = FQueue.front();
            const std::size_t Frames = Hdr->dwBufferLength / FFrameBytes;
            if (FOffset >= Frames) {
                FQueue.pop_front();
                Hdr->dwBytesRecorded = static_cast<DWORD>(FOffset * FFrameBytes);
                FOffset = 0;
                HandBack(Hdr);
                continue;
            }
            Target = Hdr->lpData + FOffset * FFrameBytes;
            Room = Frames - FOffset;
        } else {
            // No buffer queued: the frames are recorded and thrown away, and
            // the position shows them.
            Target = FScratch.data();
            Room = FScratch.size() / FFrameBytes;
        }
        const snd_pcm_sframes_t N =
            FInjectOverrun.exchange(false) ? -EPIPE : snd_pcm_readi(FPcm, Target, Room);
        if (N == -EAGAIN || N == 0) {
            FLastRead = MonotonicSeconds();
            break;
        }
        if (N == -EPIPE) {
            // Overrun: what the device recorded since the last read is gone.
            // The frames count as recorded (the position jumps by the loss),
            // and the partly filled buffer starts again, so that no buffer
            // holds data from both sides of the gap.
            if (!Recover(static_cast<int>(N)))
                return;
            const int Err = snd_pcm_start(FPcm);
            if (Err < 0 && !Recover(Err))
                return;
            const double Now = MonotonicSeconds();
            const auto Lost = static_cast<std::uint64_t>(
                std::max(1.0, std::round((Now - FLastRead) * FFormat.nSamplesPerSec)));
            FRecorded += Lost;
            FLostFrames += Lost;
            FOffset = 0;
            FLastRead = Now;
            continue;
        }
        if (N < 0) {
            if (!Recover(static_cast<int>(N)))
                return;
            if (snd_pcm_state(FPcm) == SND_PCM_STATE_PREPARED) {
                const int E = snd_pcm_start(FPcm);
                if (E < 0 && !Recover(E))
                    return;
            }
            continue;
        }
        FRecorded += static_cast<std::uint64_t>(N);
        FLastProgress = MonotonicSeconds();
        if (!FQueue.empty() && Target != FScratch.data())
            FOffset += static_cast<std::size_t>(N);
    }
}

void TAlsaWaveStream::Service()
{
    if (FCapture)
        ServiceCapture();
    else
        ServicePlayback();
}

void TAlsaWaveStream::ThreadMain()
{
    std::vector<pollfd> Fds;
    while (!FQuit) {
        const double Stall = FStall.exchange(0);
        if (Stall > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(Stall));
            FInjectOverrun = FStallOverrun.exchange(false);
        }

        bool WantPcm = false;
        {
            std::lock_guard Guard(FLock);
            WantPcm = !FFailed && (FCapture ? FStarted : FCursor < FQueue.size());
            Fds.resize(1);
            if (WantPcm) {
                const snd_pcm_state_t State = snd_pcm_state(FPcm);
                if (State == SND_PCM_STATE_DISCONNECTED) {
                    Fail(-ENODEV);
                    continue;
                }
                const int Count = snd_pcm_poll_descriptors_count(FPcm);
                if (Count > 0) {
                    Fds.resize(1 + static_cast<std::size_t>(Count));
                    snd_pcm_poll_descriptors(FPcm, Fds.data() + 1, static_cast<unsigned>(Count));
                }
                // A device that has work but moves nothing has stopped answering.
                if (MonotonicSeconds() - FLastProgress > StallLimitSeconds &&
                    (FCapture || State == SND_PCM_STATE_RUNNING)) {
                    Fail(-EIO);
                    continue;
                }
            } else {
                FLastProgress = MonotonicSeconds();
            }
        }
        Fds[0] = pollfd{FWake.Fd(), POLLIN, 0};
        const int Ready = poll(Fds.data(), Fds.size(), WantPcm ? 200 : -1);
        if (FQuit)
            break;
        if (Ready < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Fds[0].revents)
            FWake.Drain();
        std::lock_guard Guard(FLock);
        if (Fds.size() > 1 && !FFailed) {
            unsigned short Revents = 0;
            snd_pcm_poll_descriptors_revents(FPcm, Fds.data() + 1,
                                             static_cast<unsigned>(Fds.size() - 1), &Revents);
            if (Revents & (POLLERR | POLLNVAL | POLLHUP)) {
                const snd_pcm_state_t State = snd_pcm_state(FPcm);
                if (State == SND_PCM_STATE_DISCONNECTED || (Revents & POLLNVAL)) {
                    Fail(-ENODEV);
                    continue;
                }
            }
        }
        Service();
    }
}

} // namespace vornik::platform::alsa

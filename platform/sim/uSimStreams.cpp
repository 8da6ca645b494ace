// The simulated card's wave devices and streams: formats, opening, the
// buffer queue of each stream (prepare, submit, loops, reset, stop, close)
// and the done and data notifications, posted in the order of events.
#include "uSimCardImpl.h"

#include <algorithm>

namespace vornik::platform::sim {

// ---- the buffer queues ------------------------------------------------------

void TSimCardImpl::Done(TDirState& s, WAVEHDR* h, UINT Msg)
{
    h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    Post(s, Msg, reinterpret_cast<LPARAM>(h));
}

void TSimCardImpl::FinishHeader()
{
    // The header at Cur has been played to its end.
    WAVEHDR* h = Out.Queue[Cur];
    Offset = 0;
    if (LoopStart >= 0) {
        if (h->dwFlags & WHDR_ENDLOOP) {
            if (LoopsLeft > 1 && LoopPassFrames > 0) {
                --LoopsLeft;
                LoopPassFrames = 0;
                Cur = size_t(LoopStart);
                return;
            }
            // The loop is over: its headers go back in order.
            for (size_t i = 0; i <= Cur; ++i) {
                WAVEHDR* d = Out.Queue.front();
                Out.Queue.pop_front();
                Done(Out, d, MM_WOM_DONE);
            }
            Cur = 0;
            LoopStart = -1;
            return;
        }
        ++Cur; // inside the loop: stays queued until the loop ends
        return;
    }
    Out.Queue.pop_front();
    Done(Out, h, MM_WOM_DONE);
    Cur = 0;
}

bool TSimCardImpl::Supported(const WAVEFORMATEX& f) const
{
    const bool pcm =
        f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16);
    const bool flt = f.wFormatTag == WaveFormatIeeeFloat && f.wBitsPerSample == 32;
    if (!pcm && !flt)
        return false;
    if (f.nChannels < 1 || f.nChannels > 2)
        return false;
    if (f.nSamplesPerSec < Opt.MinRate || f.nSamplesPerSec > Opt.MaxRate)
        return false;
    const unsigned align = unsigned(f.nChannels) * f.wBitsPerSample / 8;
    return f.nBlockAlign == align && f.nAvgBytesPerSec == f.nSamplesPerSec * align;
}

void TSimCardImpl::CloseSilently(TSimDir d)
{
    TDirState& s = Dir(d);
    if (!s.Open)
        return;
    s.Open = false;
    s.Queue.clear();
    s.Notify = nullptr;
    if (d == TSimDir::Output) {
        Cur = 0;
        Offset = 0;
        LoopStart = -1;
    } else {
        Started = false;
    }
}

// ---- devices ----------------------------------------------------------------

std::string TSimDevice::Name() const
{
    std::lock_guard g(FCard.M);
    const auto& s = FDir == TSimDir::Output ? FCard.Out : FCard.In;
    if (s.Unplugged)
        return {};
    return FDir == TSimDir::Output ? FCard.Opt.OutputName : FCard.Opt.InputName;
}

DWORD TSimDevice::Formats() const
{
    std::lock_guard g(FCard.M);
    const auto& s = FDir == TSimDir::Output ? FCard.Out : FCard.In;
    if (s.Unplugged)
        return 0;
    DWORD bits = 0;
    const DWORD rates[] = {11025, 22050, 44100, 48000, 96000};
    const DWORD first[] = {WAVE_FORMAT_1M08, WAVE_FORMAT_2M08, WAVE_FORMAT_4M08, WAVE_FORMAT_48M08,
                           WAVE_FORMAT_96M08};
    for (int i = 0; i < 5; ++i)
        if (rates[i] >= FCard.Opt.MinRate && rates[i] <= FCard.Opt.MaxRate)
            bits |= first[i] * 0xF; // mono/stereo x 8/16 bits
    return bits;
}

MMRESULT TSimDevice::QueryFormat(const WAVEFORMATEX& f)
{
    std::lock_guard g(FCard.M);
    const TDirState& s = FCard.Dir(FDir);
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (!FCard.Supported(f) || (s.Refuse && s.Refuse(f)))
        return WAVERR_BADFORMAT;
    return MMSYSERR_NOERROR;
}

MMRESULT TSimDevice::Open(const WAVEFORMATEX& f, TNotify Notify,
                          std::unique_ptr<TWaveStreamImpl>& Stream)
{
    std::lock_guard g(FCard.M);
    TDirState& s = FCard.Dir(FDir);
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (s.Open)
        return MMSYSERR_ALLOCATED;
    if (!FCard.Supported(f) || (s.Refuse && s.Refuse(f)))
        return WAVERR_BADFORMAT;
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Open); r != MMSYSERR_NOERROR)
        return r;
    FCard.CatchUp();
    s.Open = true;
    s.Serial = FCard.NextSerial++;
    s.Fmt = f;
    s.Notify = std::move(Notify);
    s.Queue.clear();
    s.Position = 0;
    s.Dropped = 0;
    const DWORD rate = f.nSamplesPerSec;
    if (FDir == TSimDir::Output) {
        FCard.Cur = 0;
        FCard.Offset = 0;
        FCard.LoopStart = -1;
        if (FCard.LineRate != rate) {
            std::fill(FCard.LineRing.begin(), FCard.LineRing.end(), 0.0);
            FCard.LineRate = rate;
        }
        FCard.LineEnd = FrameAt(FCard.T, rate);
        FCard.LineStart = FCard.LineEnd;
        FCard.Post(s, MM_WOM_OPEN, 0);
    } else {
        FCard.Started = false;
        FCard.Lost = 0;
        FCard.InNext = FrameAt(FCard.T, rate);
        if (FCard.InRate != rate) {
            FCard.InRate = rate;
            FCard.Redesign(rate);
        }
        FCard.Post(s, MM_WIM_OPEN, 0);
    }
    Stream = std::make_unique<TSimStream>(FCard, FDir, s.Serial);
    FCard.Cv.notify_all();
    return MMSYSERR_NOERROR;
}

TMixerDeviceImpl* TSimDevice::Mixer()
{
    std::lock_guard g(FCard.M);
    TSimMixer* m = FCard.MixerOf(FDir);
    if (m && m->Fault(TMixerOp::GetID, -1) != MMSYSERR_NOERROR)
        return nullptr;
    return m;
}

std::uint64_t TSimDevice::FramesLost() const
{
    if (FDir != TSimDir::Input)
        return 0;
    std::lock_guard g(FCard.M);
    return FCard.Lost;
}

TFixtureControl* TSimDevice::Fixture()
{
    return &FCard.FixtureCtl;
}

void TSimFixture::SetShorted(bool Shorted)
{
    std::lock_guard g(FCard.M);
    FCard.CatchUp();
    FCard.Shorted = Shorted;
}

bool TSimFixture::Shorted() const
{
    std::lock_guard g(FCard.M);
    return FCard.Shorted;
}

// ---- streams ----------------------------------------------------------------

TSimStream::~TSimStream()
{
    std::lock_guard g(FCard.M);
    TDirState& s = FCard.Dir(FDir);
    if (s.Open && s.Serial == FSerial)
        FCard.CloseSilently(FDir);
}

// The state of this stream's direction, or nullptr when the stream has been
// closed (its device may be open again under another serial).
TDirState* TSimStream::State()
{
    TDirState& s = FCard.Dir(FDir);
    return s.Open && s.Serial == FSerial ? &s : nullptr;
}

MMRESULT TSimStream::Prepare(WAVEHDR* h)
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (h->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Prepare); r != MMSYSERR_NOERROR)
        return r;
    h->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Unprepare(WAVEHDR* h)
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged) {
        h->dwFlags &= ~(WHDR_PREPARED | WHDR_INQUEUE);
        return MMSYSERR_NOERROR;
    }
    if (h->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    h->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Submit(WAVEHDR* h)
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (!(h->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (h->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Submit); r != MMSYSERR_NOERROR)
        return r;
    FCard.CatchUp();
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (FDir == TSimDir::Input)
        h->dwBytesRecorded = 0;
    s.Queue.push_back(h);
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Start()
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (FDir == TSimDir::Output)
        return MMSYSERR_NOERROR; // playback starts with the first write
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Start); r != MMSYSERR_NOERROR)
        return r;
    FCard.CatchUp();
    FCard.Started = true;
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Stop()
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (FDir == TSimDir::Output)
        return MMSYSERR_NOTSUPPORTED;
    FCard.CatchUp();
    FCard.Started = false;
    // The buffer being filled goes back with what it holds; empty ones stay.
    if (!s.Queue.empty() && s.Queue.front()->dwBytesRecorded > 0) {
        WAVEHDR* h = s.Queue.front();
        s.Queue.pop_front();
        FCard.Done(s, h, MM_WIM_DATA);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Reset()
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Reset); r != MMSYSERR_NOERROR)
        return r;
    FCard.CatchUp();
    const UINT msg = FDir == TSimDir::Output ? MM_WOM_DONE : MM_WIM_DATA;
    while (!s.Queue.empty()) {
        WAVEHDR* h = s.Queue.front();
        s.Queue.pop_front();
        FCard.Done(s, h, msg);
    }
    s.Position = 0;
    if (FDir == TSimDir::Output) {
        FCard.Cur = 0;
        FCard.Offset = 0;
        FCard.LoopStart = -1;
    } else {
        FCard.Started = false;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::GetPosition(MMTIME* t)
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    FCard.CatchUp();
    t->wType = TIME_SAMPLES;
    t->u.sample = static_cast<DWORD>(s.Position);
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Close()
{
    std::lock_guard g(FCard.M);
    TDirState* Mine = State();
    if (!Mine)
        return MMSYSERR_INVALHANDLE;
    TDirState& s = *Mine;
    if (s.Unplugged) {
        FCard.CloseSilently(FDir);
        return MMSYSERR_NOERROR;
    }
    FCard.CatchUp();
    if (!s.Queue.empty())
        return WAVERR_STILLPLAYING;
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Close); r != MMSYSERR_NOERROR)
        return r;
    FCard.Post(s, FDir == TSimDir::Output ? MM_WOM_CLOSE : MM_WIM_CLOSE, 0);
    FCard.CloseSilently(FDir);
    return MMSYSERR_NOERROR;
}

std::vector<TWaveDeviceImpl*> TSimCard::OutputDevices()
{
    if (!FImpl->Opt.HasOutput)
        return {};
    return {&FImpl->OutDev};
}

std::vector<TWaveDeviceImpl*> TSimCard::InputDevices()
{
    if (!FImpl->Opt.HasInput)
        return {};
    return {&FImpl->InDev};
}

std::vector<TMixerDeviceImpl*> TSimCard::Mixers()
{
    std::vector<TMixerDeviceImpl*> v;
    for (auto& m : FImpl->MixerList)
        v.push_back(m.get());
    return v;
}

void TSimCard::SetPositionForTesting(TSimDir Dir, std::uint64_t Frames)
{
    std::lock_guard g(FImpl->M);
    FImpl->Dir(Dir).Position = Frames;
}

} // namespace vornik::platform::sim

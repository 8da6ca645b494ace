// The simulated card's wave devices and streams: formats, opening, and the
// stream calls (prepare, submit, start, stop, reset, position, close) with
// the card's checks before the buffer queue of the services does its part.
#include "uSimCardImpl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace vornik::platform::sim {

// The sizes must agree with the rest of the format: 16-bit stereo at 48000 needs a block of 4
// bytes and 192000 bytes per second. The signal chain relies on this check, as its spare recording
// buffer is sized for two floats per frame, the widest accepted here.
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

// Closes without posting a message to the program; Close posts its own beforehand. The caller
// holds the card's lock. Clearing Queue matters because the signal chain tests it for null:
// without a queue the output plays silence.
void TSimCardImpl::CloseSilently(TSimDir d)
{
    TDirState& s = Dir(d);
    if (!s.Open)
        return;
    s.Open = false;
    s.Queue = nullptr;
    if (d == TSimDir::Input)
        Started = false;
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

// Each standard rate owns four adjacent bits, for mono and stereo at 8 and 16 bits, and the table
// holds the lowest of them. For 44100 that is 0x100, and times 0xF it gives 0xF00. Other rates and
// float samples have no bit here, though QueryFormat may accept them.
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

// The same format checks as in Open, but a device already open still answers instead of reporting
// that it is allocated.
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

// All checks come before the first change of state, so a refused call leaves the direction as it
// was. The planned failure is asked for last, so an open refused for another reason does not reach
// it.
MMRESULT TSimDevice::Open(const WAVEFORMATEX& f, TWaveQueue& Queue,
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
    // Time up to now is worked off under the old state, before the new format and queue take
    // effect.
    FCard.CatchUp();
    s.Open = true;
    // A fresh number for each opening lets an older stream object notice that the device is no
    // longer its own.
    s.Serial = FCard.NextSerial++;
    s.Fmt = f;
    s.Queue = &Queue;
    Queue.SetSilent(s.Silent);
    s.Position = 0;
    s.Dropped = 0;
    const DWORD rate = f.nSamplesPerSec;
    if (FDir == TSimDir::Output) {
        // The ring is indexed by frame number at the output's rate, so frames kept from another
        // rate would be read at the wrong times.
        if (FCard.LineRate != rate) {
            std::fill(FCard.LineRing.begin(), FCard.LineRing.end(), 0.0);
            FCard.LineRate = rate;
        }
        // With start and end both at the present frame, the input reads everything before the
        // opening as silence.
        FCard.LineEnd = FrameAt(FCard.T, rate);
        FCard.LineStart = FCard.LineEnd;
        Queue.Post(MM_WOM_OPEN, 0);
    } else {
        // An input opens stopped and begins at the present frame, so nothing from before the
        // opening is recorded.
        FCard.Started = false;
        FCard.Lost = 0;
        FCard.InNext = FrameAt(FCard.T, rate);
        // The fixture's filter is designed for one rate, so it is redone only when that changes.
        // The rate is kept after closing, and TSimFixture uses it for later redesigns.
        if (FCard.InRate != rate) {
            FCard.InRate = rate;
            FCard.Redesign(rate);
        }
        Queue.Post(MM_WIM_OPEN, 0);
    }
    Stream = std::make_unique<TSimStream>(FCard, FDir, s.Serial, Queue);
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

// Frames that found no recording buffer queued, counted since the last opening of the input;
// always 0 for an output.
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

bool TSimDevice::SoundServer() const
{
    return FDir == TSimDir::Output && FCard.Opt.SoundServer;
}

// Passing false connects the component, so it also ends an open or load state set through
// SetTerminals.
void TSimFixture::SetShorted(bool Shorted)
{
    SetTerminals(Shorted ? TTerminals::Shorted : TTerminals::Component, 0);
}

// The load is checked and parsed before the lock is taken, so false means that nothing has
// changed.
bool TSimFixture::SetTerminals(TTerminals Terminals, double LoadOhms)
{
    TComponent Load;
    if (Terminals == TTerminals::Load) {
        if (!(LoadOhms > 0) || !std::isfinite(LoadOhms))
            return false;
        // The resistor as a component text, "." whatever the locale.
        char Text[512];
        // Fixed notation writes no exponent, and 512 characters hold even the largest double with
        // its 309 digits.
        const auto Res =
            std::to_chars(Text, Text + sizeof Text, LoadOhms, std::chars_format::fixed);
        if (Res.ec != std::errc())
            return false;
        Load = TComponent::Parse(std::string(Text, Res.ptr));
        if (!Load.Valid())
            return false;
    }
    std::lock_guard g(FCard.M);
    FCard.CatchUp();
    // Has to be worked out before LoadZx is overwritten. The filter changes only when a load
    // comes, goes or is replaced; shorted and open terminals are handled in AnalogRun without it.
    const bool Redesign = Load.Valid() || FCard.LoadZx.Valid();
    FCard.Shorted = Terminals == TTerminals::Shorted;
    FCard.Open = Terminals == TTerminals::Open;
    FCard.LoadZx = Load;
    if (Redesign)
        FCard.Redesign(FCard.InRate);
    return true;
}

bool TSimFixture::Shorted() const
{
    std::lock_guard g(FCard.M);
    return FCard.Shorted;
}

// Returns an empty string on success, otherwise the parser's error with nothing changed. While a
// load is connected the filter goes on using the load, and the new component takes effect once the
// load is removed.
std::string TSimFixture::SetComponent(const std::string& Text)
{
    TComponent Zx = TComponent::Parse(Text);
    if (!Zx.Valid())
        return Zx.Error();
    std::lock_guard g(FCard.M);
    FCard.CatchUp();
    FCard.Zx = Zx;
    FCard.Opt.Component = Text;
    FCard.Redesign(FCard.InRate);
    return {};
}

std::string TSimFixture::Component() const
{
    std::lock_guard g(FCard.M);
    return FCard.Opt.Component;
}

// The negated comparison refuses NaN as well as zero and negative values. CatchUp runs before the
// change, so that time already passed is computed with the old resistor.
bool TSimFixture::SetReferenceResistor(double Ohms)
{
    if (!(Ohms > 0) || !std::isfinite(Ohms))
        return false;
    std::lock_guard g(FCard.M);
    FCard.CatchUp();
    FCard.R = Ohms;
    FCard.Redesign(FCard.InRate);
    return true;
}

// ---- streams ----------------------------------------------------------------

TSimStream::~TSimStream()
{
    std::lock_guard g(FCard.M);
    TDirState& s = FCard.Dir(FDir);
    // A stream destroyed after its device was opened again must not close the newer one; the
    // serial tells them apart.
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

// The checks before every call on the stream; 0 when the call may go on.
MMRESULT TSimStream::Present()
{
    const TDirState* s = State();
    return !s ? MMSYSERR_INVALHANDLE : s->Unplugged ? MMSYSERR_NODRIVER : MMSYSERR_NOERROR;
}

// The caller holds the card's lock. A planned failure is consulted only when the stream is
// present.
MMRESULT TSimStream::Check(TSimOp Op)
{
    const MMRESULT r = Present();
    return r != MMSYSERR_NOERROR ? r : FCard.Failing(FDir, Op);
}

MMRESULT TSimStream::Prepare(WAVEHDR* h)
{
    {
        // The inner block gives the card's lock up before the base class does its part.
        std::lock_guard g(FCard.M);
        if (const MMRESULT r = Check(TSimOp::Prepare); r != MMSYSERR_NOERROR)
            return r;
    }
    return TWaveStreamImpl::Prepare(h);
}

MMRESULT TSimStream::Unprepare(WAVEHDR* h)
{
    {
        std::lock_guard g(FCard.M);
        // Only a closed stream is refused: buffers can still be unprepared after the device was
        // unplugged.
        if (!State())
            return MMSYSERR_INVALHANDLE;
    }
    return TWaveStreamImpl::Unprepare(h);
}

MMRESULT TSimStream::Submit(WAVEHDR* h)
{
    {
        std::lock_guard g(FCard.M);
        if (const MMRESULT r = Check(TSimOp::Submit); r != MMSYSERR_NOERROR)
            return r;
        FCard.CatchUp(); // what is due was played or recorded without this buffer
    }
    return TWaveStreamImpl::Submit(h);
}

MMRESULT TSimStream::Start()
{
    std::lock_guard g(FCard.M);
    if (!State())
        return MMSYSERR_INVALHANDLE;
    if (FDir == TSimDir::Output)
        return State()->Unplugged ? MMSYSERR_NODRIVER
                                  : MMSYSERR_NOERROR; // playback starts with the first write
    if (const MMRESULT r = Check(TSimOp::Start); r != MMSYSERR_NOERROR)
        return r;
    // Runs while Started is still false, so the frames before this call pass through the filters
    // but are not recorded.
    FCard.CatchUp();
    FCard.Started = true;
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Stop()
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Present(); r != MMSYSERR_NOERROR)
        return r;
    if (FDir == TSimDir::Output)
        return MMSYSERR_NOTSUPPORTED;
    // Frames due up to now are recorded first, so that they are in the buffer before ReturnPartial
    // is called.
    FCard.CatchUp();
    FCard.Started = false;
    Queue().ReturnPartial();
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Reset()
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Check(TSimOp::Reset); r != MMSYSERR_NOERROR)
        return r;
    // CatchUp moves the position on, so it has to come before the position is set to 0. An input
    // is left stopped and needs another Start.
    FCard.CatchUp();
    Queue().ReturnAll();
    State()->Position = 0;
    if (FDir == TSimDir::Input)
        FCard.Started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::GetPosition(MMTIME* t)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Present(); r != MMSYSERR_NOERROR)
        return r;
    FCard.CatchUp();
    // The answer is in samples whatever type the caller asked for. The counter has 64 bits and is
    // cut to 32 here, so at 48000 it wraps after about 24.9 hours.
    t->wType = TIME_SAMPLES;
    t->u.sample = static_cast<DWORD>(State()->Position);
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Close()
{
    std::lock_guard g(FCard.M);
    const TDirState* s = State();
    if (!s)
        return MMSYSERR_INVALHANDLE;
    // An unplugged device closes without a message and even with buffers still queued.
    if (s->Unplugged) {
        FCard.CloseSilently(FDir);
        return MMSYSERR_NOERROR;
    }
    // Buffers finished by now are worked off first, so that they do not count as still playing. If
    // some remain, or a failure is planned, the stream stays open and Close can be called again.
    FCard.CatchUp();
    if (!Queue().Empty())
        return WAVERR_STILLPLAYING;
    if (const MMRESULT r = FCard.Failing(FDir, TSimOp::Close); r != MMSYSERR_NOERROR)
        return r;
    Queue().Post(FDir == TSimDir::Output ? MM_WOM_CLOSE : MM_WIM_CLOSE, 0);
    FCard.CloseSilently(FDir);
    return MMSYSERR_NOERROR;
}

// The pointer refers to a device inside the card, so the caller does not own it and must not use
// it after the card is gone.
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

// Moves only the counter, not the queue, the ring or the clock. On a started input, a value of one
// second or more also lets a pending fault strike at the next run of ConsumeInput, unless the
// terminals are shorted.
void TSimCard::SetPositionForTesting(TSimDir Dir, std::uint64_t Frames)
{
    std::lock_guard g(FImpl->M);
    FImpl->Dir(Dir).Position = Frames;
}

} // namespace vornik::platform::sim

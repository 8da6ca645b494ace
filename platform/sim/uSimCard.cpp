// The simulated sound card: devices, streams, mixers, the signal path and
// the clock. One lock guards the whole card; the device thread (real-time
// clock) and the GUI thread take it for every step. Notifications are posted
// while the lock is held, so their order is the order of events.
//
// Real-time clock: the device thread does the simulation, one step at a time,
// and lets waiting callers have the lock between steps. A call from the GUI
// thread computes at most a few steps of what is due. When the simulation
// falls further behind the clock than MaxLag (a slow machine, a high speed,
// a stalled process), the card drops the backlog as a card overruns: the
// positions count the frames that passed, recording loses them, playback goes
// on from where the device would be, and nobody waits for the lost time.
#include "uSimCard.h"

#include "uSimFilter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vornik::platform::sim {

namespace {

// Time unit of the card: 705600000 per second divides every common rate.
constexpr std::uint64_t Flicks = 705600000;
// The card does its work in steps of at most this much time.
constexpr std::uint64_t StepFlicks = Flicks / 400;
// The device thread wakes when this much time is due (5 ms), as a card
// that interrupts once per period.
constexpr std::uint64_t WakeFlicks = 2 * StepFlicks;
// A call on the GUI thread computes at most this much of the time due.
constexpr std::uint64_t CallBudgetFlicks = 4 * StepFlicks;
// Real-time clock: the backlog the card keeps before it drops frames, the
// larger of this much card time and this much wall-clock time.
constexpr std::uint64_t MaxLagFlicks = Flicks / 4;
constexpr double MaxLagWallSeconds = 0.1;
constexpr WORD WaveFormatIeeeFloat = 3;
constexpr size_t LineRingSize = size_t(1) << 17;
constexpr size_t DelayRingSize = size_t(1) << 17;

using u128 = unsigned __int128;

// As std::nearbyint in the default rounding mode (to nearest, ties to
// even), without the library call for the values a converter sees.
inline double RoundEven(double v)
{
    constexpr double Magic = 6755399441055744.0; // 1.5 x 2^52
    return std::abs(v) < 0x1p51 ? (v + Magic) - Magic : std::nearbyint(v);
}

std::uint64_t FrameAt(std::uint64_t T, DWORD Rate)
{
    return static_cast<std::uint64_t>(u128(T) * Rate / Flicks);
}

// The first time at which the frame count at Rate reaches Frame.
std::uint64_t TimeOf(std::uint64_t Frame, DWORD Rate)
{
    return static_cast<std::uint64_t>((u128(Frame) * Flicks + Rate - 1) / Rate);
}

struct TFailRule
{
    MMRESULT Code = 0;
    int Count = 0;
    int Skip = 0;
};

struct TMixerFault
{
    TMixerOp Op;
    MMRESULT Code;
    int Match;
    int Count;
};

struct TCtl
{
    DWORD Id = 0;
    int Dest = 0;
    int Src = -1; // -1: a control of the destination line
    TSimControl Def;
    DWORD Channels = 1;
    DWORD Items = 1;
    std::vector<DWORD> Values;
    std::vector<DWORD> Held;
};

struct TLineRec
{
    DWORD Id = 0;
    int Dest = 0;
    int Src = -1;
    const TSimLine* Line = nullptr;
    DWORD TargetType = MIXERLINE_TARGETTYPE_UNDEFINED;
    std::vector<size_t> Ctls; // indices into the control list
};

bool IsSelector(DWORD Type)
{
    return Type == MIXERCONTROL_CONTROLTYPE_MUX || Type == MIXERCONTROL_CONTROLTYPE_MIXER ||
           Type == MIXERCONTROL_CONTROLTYPE_SINGLESELECT ||
           Type == MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT;
}

bool IsSingleSelect(DWORD Type)
{
    return Type == MIXERCONTROL_CONTROLTYPE_MUX || Type == MIXERCONTROL_CONTROLTYPE_SINGLESELECT;
}

bool IsSwitch(DWORD Type)
{
    return (Type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_SWITCH;
}

void CopyText(CHAR* Dest, size_t Size, const std::string& Text)
{
    std::memset(Dest, 0, Size);
    std::memcpy(Dest, Text.data(), std::min(Text.size(), Size - 1));
}

// The card's lock. It knows whether a thread is waiting for it, so that the
// device thread, which would take it again at once, can step aside.
class TCardLock
{
public:
    void lock()
    {
        FWaiting.fetch_add(1, std::memory_order_relaxed);
        FM.lock();
        FWaiting.fetch_sub(1, std::memory_order_relaxed);
    }
    bool try_lock() { return FM.try_lock(); }
    void unlock() { FM.unlock(); }
    bool Wanted() const { return FWaiting.load(std::memory_order_relaxed) > 0; }

private:
    std::mutex FM;
    std::atomic<int> FWaiting{0};
};

} // namespace

class TSimCardImpl;

// ---- mixer model ------------------------------------------------------------------

class TSimMixer : public TMixerDeviceImpl
{
public:
    TSimMixer(TSimCardImpl& Card, int Index, TSimMixerLayout Layout);

    MMRESULT GetCaps(MIXERCAPSA& Caps) override;
    MMRESULT Open() override;
    MMRESULT GetLineInfo(MIXERLINEA& Line, DWORD Flags) override;
    MMRESULT GetLineControls(MIXERLINECONTROLSA& Controls, DWORD Flags) override;
    MMRESULT GetControlDetails(MIXERCONTROLDETAILS& Details, DWORD Flags) override;
    MMRESULT SetControlDetails(const MIXERCONTROLDETAILS& Details, DWORD Flags) override;
    int Subscribe(TNotify Notify) override;
    void Unsubscribe(int Token) override;

    // Everything below: the card's lock is held by the caller.
    MMRESULT Fault(TMixerOp Op, int Match);
    TCtl* Control(DWORD Id);
    const TCtl* Control(DWORD Id) const;
    // Stores a whole block (already checked); notifies when it changed, and
    // lets a holding program put its value back.
    void Store(TCtl& c, const std::vector<DWORD>& Values);
    void NotifyAll(DWORD ControlId);
    const TLineRec* Line(DWORD Id) const;
    const TLineRec* Destination(int d) const;
    const TLineRec* SourceLine(int d, int s) const;
    int DestinationCount() const { return int(FLayout.Destinations.size()); }
    const TSimMixerLayout& Layout() const { return FLayout; }
    // Linear gain 0..1 of channel ch of a volume control; 1 when absent.
    static double Gain(const TCtl* c, int ch);
    static bool Muted(const TCtl* c, int ch);
    const TCtl* First(const TLineRec& l, DWORD Type) const;
    const TCtl* FirstSelector(const TLineRec& l) const;

    std::vector<TMixerFault> Faults;
    std::uint64_t Notifications = 0;

private:
    void FillLine(const TLineRec& l, MIXERLINEA& Line) const;
    void FillControl(const TCtl& c, MIXERCONTROLA& Out) const;
    MMRESULT CheckDetails(const TCtl& c, const MIXERCONTROLDETAILS& d, bool List) const;

    TSimCardImpl& FCard;
    int FIndex;
    TSimMixerLayout FLayout;
    std::vector<TLineRec> FLines;
    std::vector<TCtl> FCtls;
    std::map<int, TNotify> FSubs;
    int FNextToken = 1;
};

// ---- devices and streams ------------------------------------------------------------

class TSimDevice : public TWaveDeviceImpl
{
public:
    TSimDevice(TSimCardImpl& Card, TSimDir Dir) : FCard(Card), FDir(Dir) {}
    std::string Name() const override;
    DWORD Formats() const override;
    WORD Channels() const override { return 2; }
    MMRESULT QueryFormat(const WAVEFORMATEX& Format) override;
    MMRESULT Open(const WAVEFORMATEX& Format, TNotify Notify,
                  std::unique_ptr<TWaveStreamImpl>& Stream) override;
    TMixerDeviceImpl* Mixer() override;
    TFixtureControl* Fixture() override;
    std::uint64_t FramesLost() const override;

private:
    TSimCardImpl& FCard;
    TSimDir FDir;
};

class TSimStream : public TWaveStreamImpl
{
public:
    TSimStream(TSimCardImpl& Card, TSimDir Dir, std::uint64_t Serial)
        : FCard(Card), FDir(Dir), FSerial(Serial)
    {
    }
    ~TSimStream() override;
    MMRESULT Prepare(WAVEHDR* Hdr) override;
    MMRESULT Unprepare(WAVEHDR* Hdr) override;
    MMRESULT Submit(WAVEHDR* Hdr) override;
    MMRESULT Start() override;
    MMRESULT Stop() override;
    MMRESULT Reset() override;
    MMRESULT GetPosition(MMTIME* Time) override;
    MMRESULT Close() override;

private:
    TSimCardImpl& FCard;
    TSimDir FDir;
    std::uint64_t FSerial;
};

class TSimFixture : public TFixtureControl
{
public:
    explicit TSimFixture(TSimCardImpl& Card) : FCard(Card) {}
    void SetShorted(bool Shorted) override;
    bool Shorted() const override;

private:
    TSimCardImpl& FCard;
};

// ---- the card ----------------------------------------------------------------------------

struct TDirState
{
    bool Open = false;
    std::uint64_t Serial = 0;
    WAVEFORMATEX Fmt{};
    TNotify Notify;
    std::deque<WAVEHDR*> Queue;
    std::uint64_t Position = 0; // frames since open/start or reset
    std::uint64_t Dropped = 0;  // frames skipped since the open: the card fell behind
    // Device flags and injected faults
    bool Silent = false;
    bool Unplugged = false;
    std::function<bool(const WAVEFORMATEX&)> Refuse;
    std::map<TSimOp, TFailRule> Fail;
};

class TSimCardImpl
{
public:
    explicit TSimCardImpl(TSimOptions o);
    ~TSimCardImpl();

    mutable TCardLock M;
    std::condition_variable_any Cv;
    TSimOptions Opt;
    TComponent Zx;
    TSimFixture FixtureCtl{*this};
    TSimDevice OutDev{*this, TSimDir::Output};
    TSimDevice InDev{*this, TSimDir::Input};
    std::vector<std::unique_ptr<TSimMixer>> MixerList;
    TSimFaults Faults;
    bool Shorted = false;
    double R = 10;

    // Clock
    std::uint64_t T = 0; // card time in flicks
    double Speed = 1;
    std::chrono::steady_clock::time_point WallBase;
    std::uint64_t TBase = 0;
    bool StopThread = false;
    std::thread Thread;
    std::uint64_t NextSerial = 1;
    std::chrono::microseconds StepCost{0}; // test hook: extra time per step

    TDirState Out, In;
    TDirState& Dir(TSimDir d) { return d == TSimDir::Output ? Out : In; }

    // Output playback state
    size_t Cur = 0;      // index in Out.Queue of the header playing
    DWORD Offset = 0;    // byte offset in it
    long LoopStart = -1; // index of the header that opened the loop
    DWORD LoopsLeft = 0;
    std::uint64_t LoopPassFrames = 0;

    // The generator node as the output converter drives it, at the output rate.
    DWORD LineRate = 0;
    std::uint64_t LineStart = 0; // absolute frame index of the first written since the open
    std::uint64_t LineEnd = 0;   // absolute frame index after the last written
    std::vector<double> LineRing = std::vector<double>(LineRingSize, 0.0);

    // Input side
    bool Started = false;
    std::uint64_t InNext = 0; // absolute input frame index to record next
    std::uint64_t Lost = 0;
    DWORD InRate = 0;
    TBlockConvolver Conv;
    std::vector<double> BlockIn = std::vector<double>(FixtureBlock, 0.0);
    std::vector<double> BlockOut = std::vector<double>(FixtureBlock, 0.0);
    unsigned BlockPos = 0;
    // Generator node delayed by the filter's delay, then both channels by
    // the converter delay.
    std::vector<double> GenRing = std::vector<double>(4096, 0.0);
    std::vector<double> DelayRing[2] = {std::vector<double>(DelayRingSize, 0.0),
                                        std::vector<double>(DelayRingSize, 0.0)};
    std::uint64_t AnalogIndex = 0; // frames through the analog stage
    TGaussNoise Gauss;

    // ---- locked helpers
    bool Clocked() const { return Opt.Clock == TClockMode::RealTime; }
    std::uint64_t WallTarget() const;
    // Real-time clock, on a caller's thread: drops what is too far behind,
    // then computes at most CallBudgetFlicks of the time due.
    void CatchUp()
    {
        if (!Clocked())
            return;
        const std::uint64_t target = WallTarget();
        if (!Moving()) {
            T = std::max(T, target);
            return;
        }
        DropBacklog(target);
        ProcessTo(std::min(target, T + CallBudgetFlicks));
    }
    bool Moving() const { return (Out.Open && !Out.Unplugged) || (In.Open && !In.Unplugged); }
    std::uint64_t MaxLag() const;
    void DropBacklog(std::uint64_t Target);
    void SkipTo(std::uint64_t To);
    void SkipOutput(std::uint64_t Frames);
    void ProcessTo(std::uint64_t Target);
    void ProduceOutput(std::uint64_t Until);
    void ConsumeInput(std::uint64_t Until);
    double NextOutputFrame(const double Gains[2]);
    void FinishHeader();
    void Done(TDirState& s, WAVEHDR* h, UINT Msg);
    void Post(TDirState& s, UINT Msg, LPARAM l)
    {
        if (!s.Silent && !s.Unplugged && s.Notify)
            s.Notify(Msg, l);
    }
    MMRESULT Failing(TSimDir d, TSimOp op);
    void Redesign(DWORD Rate);
    void PlaybackGains(double g[2]) const;
    void RecordingGains(double g[2]) const;
    TSimMixer* MixerOf(TSimDir d) const
    {
        const int i = d == TSimDir::Output ? Opt.OutputMixer : Opt.InputMixer;
        return i >= 0 && i < int(MixerList.size()) ? MixerList[size_t(i)].get() : nullptr;
    }
    DWORD Latency() const { return FixtureBlock + FixturePreDelay + Faults.DelayFrames; }
    bool Supported(const WAVEFORMATEX& f) const;
    void CloseSilently(TSimDir d);

    void ThreadMain();
};

TSimCardImpl::TSimCardImpl(TSimOptions o) : Opt(std::move(o))
{
    if (Opt.OutputName.size() > 31 || Opt.InputName.size() > 31)
        throw std::invalid_argument("a device name of the simulated card is over 31 characters");
    Zx = TComponent::Parse(Opt.Component);
    if (!Zx.Valid())
        throw std::invalid_argument(Zx.Error());
    if (!(Opt.ReferenceResistor > 0) || !std::isfinite(Opt.ReferenceResistor))
        throw std::invalid_argument("the reference resistor must be above 0 ohms");
    if (!(Opt.Speed > 0) || !std::isfinite(Opt.Speed))
        throw std::invalid_argument("the clock speed must be above 0");
    if (Opt.MinRate == 0 || Opt.MinRate > Opt.MaxRate)
        throw std::invalid_argument("the rate range of the simulated card is empty");
    if (Opt.Faults.DelayFrames >= DelayRingSize - 1)
        throw std::invalid_argument("the converter delay of the simulated card is too long");
    for (size_t i = 0; i < Opt.Mixers.size(); ++i)
        MixerList.push_back(std::make_unique<TSimMixer>(*this, int(i), Opt.Mixers[i]));
    Faults = Opt.Faults;
    Shorted = Opt.Shorted;
    R = Opt.ReferenceResistor;
    Speed = Opt.Speed;
    Gauss.Reseed(Faults.NoiseSeed);
    WallBase = std::chrono::steady_clock::now();
    if (Clocked())
        Thread = std::thread([this] { ThreadMain(); });
}

TSimCardImpl::~TSimCardImpl()
{
    {
        std::lock_guard g(M);
        StopThread = true;
    }
    Cv.notify_all();
    if (Thread.joinable())
        Thread.join();
}

std::uint64_t TSimCardImpl::WallTarget() const
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - WallBase)
                        .count();
    const long double t = (long double)ns * Speed * (long double)Flicks / 1e9L;
    return std::max(T, TBase + static_cast<std::uint64_t>(t));
}

void TSimCardImpl::ThreadMain()
{
    std::unique_lock lk(M);
    bool catchingUp = false;
    while (!StopThread) {
        if (!Out.Open && !In.Open) {
            // Nothing to move: sleep until a stream opens (the open catches
            // the time up first).
            Cv.wait(lk, [this] { return StopThread || Out.Open || In.Open; });
            continue;
        }
        const std::uint64_t target = WallTarget();
        if (!Moving())
            T = std::max(T, target);
        if (!catchingUp && target < T + WakeFlicks) {
            // Little is due: sleep until two steps are (waking for every few
            // frames would keep a core busy for nothing), then do all that is
            // due before sleeping again.
            const double wait = double(T + WakeFlicks - target) / (Speed * double(Flicks));
            Cv.wait_for(lk, std::chrono::duration<double>(std::min(wait, 0.05)));
            continue;
        }
        // One step at a time, so that no caller waits longer than a step.
        DropBacklog(target);
        ProcessTo(std::min(target, T + StepFlicks));
        catchingUp = T < target;
        if (M.Wanted()) {
            // A caller waits: let it take the lock before this thread does
            // again (a plain unlock and lock would usually win at once).
            lk.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            while (M.Wanted() && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lk.lock();
        }
    }
}

std::uint64_t TSimCardImpl::MaxLag() const
{
    const long double wall = (long double)MaxLagWallSeconds * Speed * (long double)Flicks;
    const long double bound = std::max<long double>((long double)MaxLagFlicks, wall);
    return bound >= 1e18L ? std::uint64_t(1e18) : static_cast<std::uint64_t>(bound);
}

void TSimCardImpl::DropBacklog(std::uint64_t Target)
{
    const std::uint64_t lag = MaxLag();
    if (Target > T + lag)
        SkipTo(Target - lag);
}

void TSimCardImpl::SkipTo(std::uint64_t To)
{
    if (To <= T)
        return;
    if (Out.Open && !Out.Unplugged) {
        const std::uint64_t end = FrameAt(To, Out.Fmt.nSamplesPerSec);
        if (end > LineEnd) {
            SkipOutput(end - LineEnd);
            Out.Dropped += end - LineEnd;
            // The generator node of the lost time is unknown to the input.
            LineEnd = end;
            LineStart = std::max(LineStart, end);
        }
    }
    if (In.Open && !In.Unplugged) {
        const std::uint64_t end = FrameAt(To, In.Fmt.nSamplesPerSec);
        if (end > InNext) {
            const std::uint64_t n = end - InNext;
            if (Started) {
                In.Dropped += n;
                // An overrun: the frames of that time are lost, and the
                // position counts them.
                In.Position += n;
                Lost += n;
            }
            InNext = end;
        }
    }
    T = To;
}

void TSimCardImpl::SkipOutput(std::uint64_t Frames)
{
    // As NextOutputFrame Frames times, a header (or a whole loop pass) at a
    // time; what is left when the queue runs dry was silence.
    const WORD align = Out.Fmt.nBlockAlign;
    if (align == 0)
        return;
    for (std::uint64_t guard = 0; Frames > 0 && Cur < Out.Queue.size(); ++guard) {
        if (guard > 10000000)
            return;
        WAVEHDR* h = Out.Queue[Cur];
        if (Offset == 0 && LoopStart < 0 && (h->dwFlags & WHDR_BEGINLOOP)) {
            LoopStart = long(Cur);
            LoopsLeft = h->dwLoops == 0 ? 1 : h->dwLoops;
            LoopPassFrames = 0;
        }
        if (Offset + align > h->dwBufferLength) {
            FinishHeader();
            continue;
        }
        if (LoopStart >= 0 && Cur == size_t(LoopStart) && Offset == 0 && LoopsLeft > 1) {
            // Whole passes of the loop at once, when its end is queued.
            std::uint64_t pass = 0;
            bool closed = false;
            for (size_t i = Cur; i < Out.Queue.size() && !closed; ++i) {
                pass += Out.Queue[i]->dwBufferLength / align;
                closed = (Out.Queue[i]->dwFlags & WHDR_ENDLOOP) != 0;
            }
            if (closed && pass > 0) {
                const std::uint64_t k = std::min<std::uint64_t>(Frames / pass, LoopsLeft - 1);
                if (k > 0) {
                    LoopsLeft -= DWORD(k);
                    Frames -= k * pass;
                    Out.Position += k * pass;
                    continue;
                }
            }
        }
        const std::uint64_t left = (h->dwBufferLength - Offset) / align;
        const std::uint64_t take = std::min(left, Frames);
        Offset += DWORD(take * align);
        Out.Position += take;
        LoopPassFrames += take;
        Frames -= take;
        if (Offset + align > h->dwBufferLength)
            FinishHeader();
    }
}

void TSimCardImpl::ProcessTo(std::uint64_t Target)
{
    const bool out = Out.Open && !Out.Unplugged;
    const bool in = In.Open && !In.Unplugged;
    if (!out && !in) {
        T = std::max(T, Target);
        return;
    }
    while (T < Target) {
        const std::uint64_t next = std::min(Target, T + StepFlicks);
        if (Out.Open && !Out.Unplugged)
            ProduceOutput(next);
        if (In.Open && !In.Unplugged)
            ConsumeInput(next);
        T = next;
        if (StepCost.count() > 0)
            std::this_thread::sleep_for(StepCost);
    }
}

// ---- output ----------------------------------------------------------------------------------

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

double TSimCardImpl::NextOutputFrame(const double Gains[2])
{
    const WORD align = Out.Fmt.nBlockAlign;
    // Skip headers too short for a frame.
    for (int guard = 0; Cur < Out.Queue.size(); ++guard) {
        WAVEHDR* h = Out.Queue[Cur];
        if (Offset == 0 && LoopStart < 0 && (h->dwFlags & WHDR_BEGINLOOP)) {
            LoopStart = long(Cur);
            LoopsLeft = h->dwLoops == 0 ? 1 : h->dwLoops;
            LoopPassFrames = 0;
        }
        if (Offset + align <= h->dwBufferLength)
            break;
        FinishHeader();
        if (guard > 1000000)
            return 0;
    }
    if (Cur >= Out.Queue.size())
        return 0; // nothing queued: the converter plays silence
    WAVEHDR* h = Out.Queue[Cur];
    const char* p = h->lpData + Offset;
    double v[2] = {0, 0};
    const int ch = Out.Fmt.nChannels;
    for (int c = 0; c < ch && c < 2; ++c) {
        if (Out.Fmt.wFormatTag == WaveFormatIeeeFloat) {
            float f;
            std::memcpy(&f, p + 4 * c, 4);
            v[c] = std::clamp(double(f), -1.0, 1.0);
        } else if (Out.Fmt.wBitsPerSample == 8) {
            v[c] = (double(static_cast<unsigned char>(p[c])) - 128) / 128;
        } else {
            std::int16_t s;
            std::memcpy(&s, p + 2 * c, 2);
            v[c] = double(s) / 32768;
        }
    }
    if (ch == 1)
        v[1] = v[0];
    Offset += align;
    ++Out.Position;
    ++LoopPassFrames;
    if (Offset + align > h->dwBufferLength)
        FinishHeader();
    // Both outputs joined at the generator node.
    return (Gains[0] * v[0] + Gains[1] * v[1]) / 2;
}

void TSimCardImpl::ProduceOutput(std::uint64_t Until)
{
    const std::uint64_t end = FrameAt(Until, Out.Fmt.nSamplesPerSec);
    double g[2];
    PlaybackGains(g);
    const WORD align = Out.Fmt.nBlockAlign;
    const bool pcm16 = Out.Fmt.wFormatTag != WaveFormatIeeeFloat && Out.Fmt.wBitsPerSample == 16;
    const bool mono = Out.Fmt.nChannels == 1;
    for (std::uint64_t j = LineEnd; j < end;) {
        LineRing[j & (LineRingSize - 1)] = NextOutputFrame(g);
        ++j;
        // 16-bit frames inside the header playing, short of its last one
        // (which finishes the header), in one run: as NextOutputFrame does.
        if (!pcm16 || Offset == 0 || Cur >= Out.Queue.size())
            continue;
        WAVEHDR* h = Out.Queue[Cur];
        const std::uint64_t left = (h->dwBufferLength - Offset) / align;
        if (left < 2)
            continue;
        const std::uint64_t run = std::min<std::uint64_t>(left - 1, end - j);
        const char* p = h->lpData + Offset;
        for (std::uint64_t i = 0; i < run; ++i, p += align) {
            std::int16_t s[2];
            std::memcpy(&s[0], p, 2);
            if (mono)
                s[1] = s[0];
            else
                std::memcpy(&s[1], p + 2, 2);
            const double v0 = double(s[0]) / 32768, v1 = double(s[1]) / 32768;
            LineRing[(j + i) & (LineRingSize - 1)] = (g[0] * v0 + g[1] * v1) / 2;
        }
        Offset += DWORD(run * align);
        Out.Position += run;
        LoopPassFrames += run;
        j += run;
    }
    LineEnd = std::max(LineEnd, end);
}

// ---- input -------------------------------------------------------------------------------------

void TSimCardImpl::ConsumeInput(std::uint64_t Until)
{
    const DWORD rate = In.Fmt.nSamplesPerSec;
    const std::uint64_t end = FrameAt(Until, rate);
    double rg[2];
    RecordingGains(rg);
    const double sigma = Faults.Noise ? std::pow(10.0, Faults.NoiseDb / 20) : 0.0;
    const WORD align = In.Fmt.nBlockAlign;
    const int channels = In.Fmt.nChannels;
    const bool isFloat = In.Fmt.wFormatTag == WaveFormatIeeeFloat;
    const int bits = In.Fmt.wBitsPerSample;
    const size_t genMask = GenRing.size() - 1;
    const unsigned genDelay = FixtureBlock + FixturePreDelay;
    for (std::uint64_t n = InNext; n < end; ++n) {
        // The generator node at this input frame.
        double g = 0;
        if (LineRate != 0) {
            std::uint64_t j = n;
            bool ok = true;
            if (LineRate != rate) {
                j = static_cast<std::uint64_t>(u128(n) * LineRate / rate);
                ok = j >= 1;
                j -= 1;
            }
            if (ok && j >= LineStart && j < LineEnd && LineEnd - j <= LineRingSize)
                g = LineRing[j & (LineRingSize - 1)];
        }
        // Fixture: the junction through the filter (one block late), the
        // generator node delayed alike.
        BlockIn[BlockPos] = g;
        const double junction = BlockOut[BlockPos];
        if (++BlockPos == FixtureBlock) {
            Conv.Process(BlockIn.data(), BlockOut.data());
            BlockPos = 0;
        }
        GenRing[AnalogIndex & genMask] = g;
        const double node =
            AnalogIndex >= genDelay ? GenRing[(AnalogIndex - genDelay) & genMask] : 0;
        const double pre[2] = {node, Shorted ? node : junction};
        double a[2];
        for (int c = 0; c < 2; ++c) {
            auto& ring = DelayRing[c];
            ring[AnalogIndex & (DelayRingSize - 1)] = pre[c];
            a[c] = AnalogIndex >= Faults.DelayFrames
                       ? ring[(AnalogIndex - Faults.DelayFrames) & (DelayRingSize - 1)]
                       : 0;
        }
        ++AnalogIndex;
        if (!Started)
            continue;
        ++In.Position;
        if (In.Queue.empty()) {
            ++Lost;
            if (sigma > 0) // the converter runs on
                Gauss(), Gauss();
            continue;
        }
        WAVEHDR* h = In.Queue.front();
        char* p = h->lpData + h->dwBytesRecorded;
        for (int c = 0; c < channels && c < 2; ++c) {
            double x = Faults.Gain[c] * (rg[c] * a[c]) + Faults.Offset[c];
            if (sigma > 0)
                x += sigma * Gauss();
            if (Faults.Clip)
                x = std::clamp(x, -Faults.ClipLevel, Faults.ClipLevel);
            if (isFloat) {
                if (Faults.Quantise)
                    x = RoundEven(x * 8388608.0) / 8388608.0;
                const float f = static_cast<float>(x);
                std::memcpy(p + 4 * c, &f, 4);
            } else if (bits == 8) {
                const double q = std::clamp(RoundEven(x * 128) + 128, 0.0, 255.0);
                p[c] = static_cast<char>(static_cast<unsigned char>(q));
            } else {
                const double q = std::clamp(RoundEven(x * 32768), -32768.0, 32767.0);
                const std::int16_t s = static_cast<std::int16_t>(q);
                std::memcpy(p + 2 * c, &s, 2);
            }
        }
        h->dwBytesRecorded += align;
        if (h->dwBytesRecorded + align > h->dwBufferLength) {
            In.Queue.pop_front();
            Done(In, h, MM_WIM_DATA);
        }
    }
    InNext = std::max(InNext, end);
}

void TSimCardImpl::Redesign(DWORD Rate)
{
    if (Rate == 0)
        return;
    const TFixtureDesign d = DesignFixture(Zx, R, double(Rate));
    Conv.SetTaps(d.Taps);
}

// ---- mixer paths ------------------------------------------------------------------------------

void TSimCardImpl::PlaybackGains(double g[2]) const
{
    g[0] = g[1] = 1;
    const TSimMixer* m = MixerOf(TSimDir::Output);
    if (!m)
        return;
    const TLineRec* dst = nullptr;
    for (int d = 0; d < m->DestinationCount() && !dst; ++d)
        if (m->Layout().Destinations[size_t(d)].TargetType == MIXERLINE_TARGETTYPE_WAVEOUT)
            dst = m->Destination(d);
    if (!dst)
        return;
    const TCtl* vol = m->First(*dst, MIXERCONTROL_CONTROLTYPE_VOLUME);
    const TCtl* mute = m->First(*dst, MIXERCONTROL_CONTROLTYPE_MUTE);
    const TLineRec* wave = nullptr;
    const auto& sources = m->Layout().Destinations[size_t(dst->Dest)].Sources;
    for (size_t s = 0; s < sources.size() && !wave; ++s)
        if (sources[s].Signal == TLineSignal::Wave)
            wave = m->SourceLine(dst->Dest, int(s));
    for (int c = 0; c < 2; ++c) {
        g[c] = TSimMixer::Gain(vol, c) * (TSimMixer::Muted(mute, c) ? 0 : 1);
        if (wave)
            g[c] *= TSimMixer::Gain(m->First(*wave, MIXERCONTROL_CONTROLTYPE_VOLUME), c) *
                    (TSimMixer::Muted(m->First(*wave, MIXERCONTROL_CONTROLTYPE_MUTE), c) ? 0 : 1);
    }
}

void TSimCardImpl::RecordingGains(double g[2]) const
{
    g[0] = g[1] = 1;
    const TSimMixer* m = MixerOf(TSimDir::Input);
    if (!m)
        return;
    const TLineRec* dst = nullptr;
    for (int d = 0; d < m->DestinationCount() && !dst; ++d)
        if (m->Layout().Destinations[size_t(d)].TargetType == MIXERLINE_TARGETTYPE_WAVEIN)
            dst = m->Destination(d);
    if (!dst)
        return;
    const auto& sources = m->Layout().Destinations[size_t(dst->Dest)].Sources;
    const TCtl* sel = m->FirstSelector(*dst);
    double sum[2] = {0, 0};
    for (size_t s = 0; s < sources.size(); ++s) {
        if (sources[s].Signal != TLineSignal::Fixture)
            continue;
        const TLineRec* l = m->SourceLine(dst->Dest, int(s));
        bool active = false;
        if (sel) {
            // With a selector, the selection decides; line mutes do not count.
            for (DWORD i = 0; i < sel->Items; ++i)
                if (sel->Def.ItemSource[i] == int(s) && sel->Values[i] != 0)
                    active = true;
        }
        for (int c = 0; c < 2; ++c) {
            const bool on =
                sel ? active : !TSimMixer::Muted(m->First(*l, MIXERCONTROL_CONTROLTYPE_MUTE), c);
            if (on)
                sum[c] += TSimMixer::Gain(m->First(*l, MIXERCONTROL_CONTROLTYPE_VOLUME), c);
        }
    }
    const TCtl* vol = m->First(*dst, MIXERCONTROL_CONTROLTYPE_VOLUME);
    const TCtl* mute = m->First(*dst, MIXERCONTROL_CONTROLTYPE_MUTE);
    for (int c = 0; c < 2; ++c)
        g[c] = sum[c] * TSimMixer::Gain(vol, c) * (TSimMixer::Muted(mute, c) ? 0 : 1);
}

// ---- formats and faults
// ---------------------------------------------------------------------------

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

MMRESULT TSimCardImpl::Failing(TSimDir d, TSimOp op)
{
    auto& rules = Dir(d).Fail;
    auto it = rules.find(op);
    if (it == rules.end() || it->second.Code == 0)
        return MMSYSERR_NOERROR;
    TFailRule& r = it->second;
    if (r.Skip > 0) {
        --r.Skip;
        return MMSYSERR_NOERROR;
    }
    if (r.Count == 0)
        return MMSYSERR_NOERROR;
    if (r.Count > 0)
        --r.Count;
    return r.Code;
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

// ---- devices ------------------------------------------------------------------------------------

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

// ---- streams
// --------------------------------------------------------------------------------------

TSimStream::~TSimStream()
{
    std::lock_guard g(FCard.M);
    TDirState& s = FCard.Dir(FDir);
    if (s.Open && s.Serial == FSerial)
        FCard.CloseSilently(FDir);
}

#define SIM_STREAM_STATE                                                                           \
    std::lock_guard g(FCard.M);                                                                    \
    TDirState& s = FCard.Dir(FDir);                                                                \
    if (!s.Open || s.Serial != FSerial)                                                            \
        return MMSYSERR_INVALHANDLE;

MMRESULT TSimStream::Prepare(WAVEHDR* h)
{
    SIM_STREAM_STATE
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
    SIM_STREAM_STATE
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
    SIM_STREAM_STATE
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
    SIM_STREAM_STATE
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
    SIM_STREAM_STATE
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
    SIM_STREAM_STATE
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
    SIM_STREAM_STATE
    if (s.Unplugged)
        return MMSYSERR_NODRIVER;
    FCard.CatchUp();
    t->wType = TIME_SAMPLES;
    t->u.sample = static_cast<DWORD>(s.Position);
    return MMSYSERR_NOERROR;
}

MMRESULT TSimStream::Close()
{
    SIM_STREAM_STATE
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

#undef SIM_STREAM_STATE

// ---- mixer
// ---------------------------------------------------------------------------------------

TSimMixer::TSimMixer(TSimCardImpl& Card, int Index, TSimMixerLayout Layout)
    : FCard(Card), FIndex(Index), FLayout(std::move(Layout))
{
    auto bad = [&](const std::string& What) {
        throw std::invalid_argument("simulated mixer \"" + FLayout.Name + "\": " + What);
    };
    if (FLayout.Name.size() >= MAXPNAMELEN)
        bad("the name is over 31 characters");
    DWORD nextId = 1;
    auto addLine = [&](const TSimLine& line, int d, int s, DWORD target) {
        if (line.ShortName.size() >= MIXER_SHORT_NAME_CHARS ||
            line.Name.size() >= MIXER_LONG_NAME_CHARS)
            bad("the line name \"" + line.Name + "\" is too long");
        if (line.Channels < 1 || line.Channels > 2)
            bad("a line has 1 or 2 channels");
        TLineRec rec;
        rec.Dest = d;
        rec.Src = s;
        rec.Id = s < 0 ? 0xFFFF0000u | DWORD(d) : (DWORD(s + 1) << 16) | DWORD(d);
        rec.Line = &line;
        rec.TargetType = target;
        for (const TSimControl& def : line.Controls) {
            if (def.ShortName.size() >= MIXER_SHORT_NAME_CHARS ||
                def.Name.size() >= MIXER_LONG_NAME_CHARS)
                bad("the control name \"" + def.Name + "\" is too long");
            TCtl c;
            c.Id = nextId++;
            c.Dest = d;
            c.Src = s;
            c.Def = def;
            if (IsSelector(def.Type)) {
                if (def.ItemSource.empty() || def.ItemNames.size() != def.ItemSource.size())
                    bad("the selector \"" + def.Name + "\" needs items with names");
                c.Def.Flags |= MIXERCONTROL_CONTROLF_MULTIPLE;
                c.Def.Minimum = 0;
                c.Def.Maximum = DWORD(def.ItemSource.size() - 1);
                c.Def.Steps = DWORD(def.ItemSource.size());
            } else if (IsSwitch(def.Type)) {
                c.Def.Minimum = 0;
                c.Def.Maximum = 1;
                c.Def.Steps = 0;
            }
            if (c.Def.Minimum > c.Def.Maximum)
                bad("the control \"" + def.Name + "\" has an empty range");
            c.Channels = (c.Def.Flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : line.Channels;
            c.Items = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE)
                          ? DWORD(std::max<size_t>(1, def.ItemSource.size()))
                          : 1;
            const size_t size = size_t(c.Channels) * c.Items;
            if (!def.Initial.empty() && def.Initial.size() != size)
                bad("the initial value of \"" + def.Name + "\" has " +
                    std::to_string(def.Initial.size()) + " elements, not " + std::to_string(size));
            c.Values = def.Initial.empty() ? std::vector<DWORD>(size, 0) : def.Initial;
            if (def.Initial.empty() && IsSingleSelect(def.Type))
                for (DWORD ch = 0; ch < c.Channels; ++ch)
                    c.Values[ch * c.Items] = 1;
            for (auto& v : c.Values)
                v = IsSwitch(def.Type) || IsSelector(def.Type)
                        ? (v != 0 ? 1u : 0u)
                        : std::clamp(v, c.Def.Minimum, c.Def.Maximum);
            rec.Ctls.push_back(FCtls.size());
            FCtls.push_back(std::move(c));
        }
        FLines.push_back(rec);
    };
    for (size_t d = 0; d < FLayout.Destinations.size(); ++d) {
        const TSimDestination& dst = FLayout.Destinations[d];
        if (dst.Line.ComponentType > MIXERLINE_COMPONENTTYPE_DST_LAST)
            bad("destination " + std::to_string(d) + " has a source component type");
        addLine(dst.Line, int(d), -1, dst.TargetType);
        for (size_t s = 0; s < dst.Sources.size(); ++s) {
            const TSimLine& src = dst.Sources[s];
            if (src.ComponentType < MIXERLINE_COMPONENTTYPE_SRC_FIRST)
                bad("a source line has a destination component type");
            addLine(src, int(d), int(s),
                    src.Signal == TLineSignal::Wave ? MIXERLINE_TARGETTYPE_WAVEOUT
                                                    : MIXERLINE_TARGETTYPE_UNDEFINED);
        }
        for (size_t i : FLines[FLines.size() - dst.Sources.size() - 1].Ctls)
            for (int item : FCtls[i].Def.ItemSource)
                if (item < -1 || item >= int(dst.Sources.size()))
                    bad("a selector item names source " + std::to_string(item) +
                        ", which destination " + std::to_string(d) + " does not have");
    }
}

MMRESULT TSimMixer::Fault(TMixerOp Op, int Match)
{
    for (auto it = Faults.begin(); it != Faults.end(); ++it) {
        if (it->Op != Op || (it->Match != -1 && it->Match != Match))
            continue;
        const MMRESULT code = it->Code;
        if (it->Count > 0 && --it->Count == 0)
            Faults.erase(it);
        return code;
    }
    return MMSYSERR_NOERROR;
}

TCtl* TSimMixer::Control(DWORD Id)
{
    for (auto& c : FCtls)
        if (c.Id == Id)
            return &c;
    return nullptr;
}

const TCtl* TSimMixer::Control(DWORD Id) const
{
    for (auto& c : FCtls)
        if (c.Id == Id)
            return &c;
    return nullptr;
}

const TLineRec* TSimMixer::Line(DWORD Id) const
{
    for (auto& l : FLines)
        if (l.Id == Id)
            return &l;
    return nullptr;
}

const TLineRec* TSimMixer::Destination(int d) const
{
    for (auto& l : FLines)
        if (l.Dest == d && l.Src < 0)
            return &l;
    return nullptr;
}

const TLineRec* TSimMixer::SourceLine(int d, int s) const
{
    for (auto& l : FLines)
        if (l.Dest == d && l.Src == s)
            return &l;
    return nullptr;
}

const TCtl* TSimMixer::First(const TLineRec& l, DWORD Type) const
{
    for (size_t i : l.Ctls)
        if (FCtls[i].Def.Type == Type)
            return &FCtls[i];
    return nullptr;
}

const TCtl* TSimMixer::FirstSelector(const TLineRec& l) const
{
    for (size_t i : l.Ctls)
        if (IsSelector(FCtls[i].Def.Type))
            return &FCtls[i];
    return nullptr;
}

double TSimMixer::Gain(const TCtl* c, int ch)
{
    if (!c)
        return 1;
    const DWORD v = c->Values[std::min<DWORD>(DWORD(ch), c->Channels - 1)];
    const DWORD lo = c->Def.Minimum, hi = c->Def.Maximum;
    if (hi <= lo)
        return 1;
    return double(v - lo) / double(hi - lo);
}

bool TSimMixer::Muted(const TCtl* c, int ch)
{
    return c && c->Values[std::min<DWORD>(DWORD(ch), c->Channels - 1)] != 0;
}

void TSimMixer::NotifyAll(DWORD ControlId)
{
    ++Notifications;
    for (auto& [token, n] : FSubs)
        n(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(ControlId));
}

void TSimMixer::Store(TCtl& c, const std::vector<DWORD>& Values)
{
    FCard.CatchUp(); // the change takes effect from now on
    if (Values != c.Values) {
        c.Values = Values;
        NotifyAll(c.Id);
    }
    if (!c.Held.empty() && c.Values != c.Held) {
        c.Values = c.Held;
        NotifyAll(c.Id);
    }
}

MMRESULT TSimMixer::GetCaps(MIXERCAPSA& Caps)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Fault(TMixerOp::GetDevCaps, -1); r != MMSYSERR_NOERROR)
        return r;
    Caps = MIXERCAPSA{};
    Caps.wMid = 0xFFFF;
    Caps.wPid = 0xFFFF;
    Caps.vDriverVersion = 0x0100;
    CopyText(Caps.szPname, sizeof Caps.szPname, FLayout.Name);
    Caps.cDestinations = DWORD(FLayout.Destinations.size());
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::Open()
{
    std::lock_guard g(FCard.M);
    return Fault(TMixerOp::Open, -1);
}

void TSimMixer::FillLine(const TLineRec& l, MIXERLINEA& Line) const
{
    const DWORD cb = Line.cbStruct;
    std::memset(&Line, 0, sizeof Line);
    Line.cbStruct = cb;
    Line.dwDestination = DWORD(l.Dest);
    Line.dwSource = l.Src < 0 ? 0 : DWORD(l.Src);
    Line.dwLineID = l.Id;
    Line.fdwLine = MIXERLINE_LINEF_ACTIVE | (l.Src >= 0 ? MIXERLINE_LINEF_SOURCE : 0);
    Line.dwComponentType = l.Line->ComponentType;
    Line.cChannels = l.Line->Channels;
    Line.cConnections = l.Src < 0 ? DWORD(FLayout.Destinations[size_t(l.Dest)].Sources.size()) : 0;
    Line.cControls = DWORD(l.Ctls.size());
    CopyText(Line.szShortName, sizeof Line.szShortName, l.Line->ShortName);
    CopyText(Line.szName, sizeof Line.szName, l.Line->Name);
    Line.Target.dwType = l.TargetType;
    if (l.TargetType == MIXERLINE_TARGETTYPE_WAVEOUT ||
        l.TargetType == MIXERLINE_TARGETTYPE_WAVEIN) {
        Line.Target.dwDeviceID = 0;
        Line.Target.wMid = 0xFFFF;
        Line.Target.wPid = 0xFFFF;
        Line.Target.vDriverVersion = 0x0100;
        CopyText(Line.Target.szPname, sizeof Line.Target.szPname,
                 l.TargetType == MIXERLINE_TARGETTYPE_WAVEOUT ? FCard.Opt.OutputName
                                                              : FCard.Opt.InputName);
    }
}

MMRESULT TSimMixer::GetLineInfo(MIXERLINEA& Line, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    const TLineRec* l = nullptr;
    switch (Flags & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, int(Line.dwDestination)); r != 0)
            return r;
        l = Destination(int(Line.dwDestination));
        break;
    case MIXER_GETLINEINFOF_SOURCE:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, int(Line.dwSource)); r != 0)
            return r;
        if (!Destination(int(Line.dwDestination)))
            return MIXERR_INVALLINE;
        l = SourceLine(int(Line.dwDestination), int(Line.dwSource));
        break;
    case MIXER_GETLINEINFOF_LINEID:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, -1); r != 0)
            return r;
        l = this->Line(Line.dwLineID);
        break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, -1); r != 0)
            return r;
        for (auto& x : FLines)
            if (!l && x.Line->ComponentType == Line.dwComponentType)
                l = &x;
        break;
    case MIXER_GETLINEINFOF_TARGETTYPE:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, -1); r != 0)
            return r;
        for (auto& x : FLines)
            if (!l && x.TargetType == Line.Target.dwType &&
                Line.Target.dwType != MIXERLINE_TARGETTYPE_UNDEFINED)
                l = &x;
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    if (!l)
        return MIXERR_INVALLINE;
    FillLine(*l, Line);
    return MMSYSERR_NOERROR;
}

void TSimMixer::FillControl(const TCtl& c, MIXERCONTROLA& Out) const
{
    std::memset(&Out, 0, sizeof Out);
    Out.cbStruct = sizeof(MIXERCONTROLA);
    Out.dwControlID = c.Id;
    Out.dwControlType = c.Def.Type;
    Out.fdwControl = c.Def.Flags;
    Out.cMultipleItems = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE) ? c.Items : 0;
    CopyText(Out.szShortName, sizeof Out.szShortName, c.Def.ShortName);
    CopyText(Out.szName, sizeof Out.szName, c.Def.Name);
    Out.Bounds.s2.dwMinimum = c.Def.Minimum;
    Out.Bounds.s2.dwMaximum = c.Def.Maximum;
    Out.Metrics.cSteps = c.Def.Steps;
}

MMRESULT TSimMixer::GetLineControls(MIXERLINECONTROLSA& lc, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    auto* out = reinterpret_cast<char*>(lc.pamxctrl);
    switch (Flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
        if (const MMRESULT r = Fault(TMixerOp::GetLineControls, int(lc.dwLineID)); r != 0)
            return r;
        const TLineRec* l = Line(lc.dwLineID);
        if (!l)
            return MIXERR_INVALLINE;
        if (lc.cControls != l->Ctls.size())
            return MMSYSERR_INVALPARAM;
        for (size_t i = 0; i < l->Ctls.size(); ++i) {
            MIXERCONTROLA c;
            FillControl(FCtls[l->Ctls[i]], c);
            std::memcpy(out + i * lc.cbmxctrl, &c, sizeof c);
        }
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
        if (const MMRESULT r = Fault(TMixerOp::GetLineControls, -1); r != 0)
            return r;
        const TCtl* c = Control(lc.dwControlID);
        if (!c)
            return MIXERR_INVALCONTROL;
        for (auto& l : FLines)
            if (l.Dest == c->Dest && l.Src == c->Src)
                lc.dwLineID = l.Id;
        MIXERCONTROLA x;
        FillControl(*c, x);
        std::memcpy(out, &x, sizeof x);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
        if (const MMRESULT r = Fault(TMixerOp::GetLineControls, int(lc.dwLineID)); r != 0)
            return r;
        const TLineRec* l = Line(lc.dwLineID);
        if (!l)
            return MIXERR_INVALLINE;
        const TCtl* c = First(*l, lc.dwControlType);
        if (!c)
            return MIXERR_INVALCONTROL;
        MIXERCONTROLA x;
        FillControl(*c, x);
        std::memcpy(out, &x, sizeof x);
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_INVALFLAG;
    }
}

MMRESULT TSimMixer::CheckDetails(const TCtl& c, const MIXERCONTROLDETAILS& d, bool List) const
{
    const DWORD lineChannels =
        c.Src < 0 ? FLayout.Destinations[size_t(c.Dest)].Line.Channels
                  : FLayout.Destinations[size_t(c.Dest)].Sources[size_t(c.Src)].Channels;
    if (d.cChannels < 1 ||
        d.cChannels > ((c.Def.Flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : lineChannels))
        return MMSYSERR_INVALPARAM;
    const bool multiple = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE) != 0;
    if (d.cMultipleItems != (multiple ? c.Items : 0))
        return MMSYSERR_INVALPARAM;
    if (List) {
        if (!multiple || d.cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTA))
            return MMSYSERR_INVALPARAM;
    } else if (d.cbDetails != 4) {
        return MMSYSERR_INVALPARAM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::GetControlDetails(MIXERCONTROLDETAILS& d, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Fault(TMixerOp::GetControlDetails, int(d.dwControlID)); r != 0)
        return r;
    const TCtl* c = Control(d.dwControlID);
    if (!c)
        return MIXERR_INVALCONTROL;
    const DWORD query = Flags & MIXER_GETCONTROLDETAILSF_QUERYMASK;
    if (query != MIXER_GETCONTROLDETAILSF_VALUE && query != MIXER_GETCONTROLDETAILSF_LISTTEXT)
        return MMSYSERR_INVALFLAG;
    const bool list = query == MIXER_GETCONTROLDETAILSF_LISTTEXT;
    if (const MMRESULT r = CheckDetails(*c, d, list); r != MMSYSERR_NOERROR)
        return r;
    auto* out = static_cast<char*>(d.paDetails);
    const auto& lines = FLayout.Destinations[size_t(c->Dest)].Sources;
    for (DWORD ch = 0; ch < d.cChannels; ++ch)
        for (DWORD i = 0; i < c->Items; ++i) {
            char* at = out + (size_t(ch) * c->Items + i) * d.cbDetails;
            if (list) {
                MIXERCONTROLDETAILS_LISTTEXTA t{};
                const int src = c->Def.ItemSource[i];
                if (src >= 0) {
                    t.dwParam1 = (DWORD(src + 1) << 16) | DWORD(c->Dest);
                    t.dwParam2 = lines[size_t(src)].ComponentType;
                } else {
                    t.dwParam1 = 0x00008000u + i;
                    t.dwParam2 = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
                }
                CopyText(t.szName, sizeof t.szName, c->Def.ItemNames[i]);
                std::memcpy(at, &t, sizeof t);
            } else {
                const DWORD v = c->Values[size_t(std::min(ch, c->Channels - 1)) * c->Items + i];
                std::memcpy(at, &v, 4);
            }
        }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::SetControlDetails(const MIXERCONTROLDETAILS& d, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Fault(TMixerOp::SetControlDetails, int(d.dwControlID)); r != 0)
        return r;
    TCtl* c = Control(d.dwControlID);
    if (!c)
        return MIXERR_INVALCONTROL;
    if ((Flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_NOTSUPPORTED;
    if (const MMRESULT r = CheckDetails(*c, d, false); r != MMSYSERR_NOERROR)
        return r;
    const auto* in = static_cast<const char*>(d.paDetails);
    std::vector<DWORD> v(size_t(c->Channels) * c->Items);
    for (DWORD ch = 0; ch < c->Channels; ++ch)
        for (DWORD i = 0; i < c->Items; ++i) {
            // One channel given: it sets every channel.
            const DWORD from = std::min(ch, d.cChannels - 1);
            DWORD x;
            std::memcpy(&x, in + (size_t(from) * c->Items + i) * 4, 4);
            if (IsSwitch(c->Def.Type) || IsSelector(c->Def.Type))
                x = x != 0 ? 1 : 0;
            else if (x < c->Def.Minimum || x > c->Def.Maximum)
                return MIXERR_INVALVALUE;
            v[size_t(ch) * c->Items + i] = x;
        }
    if (IsSingleSelect(c->Def.Type))
        for (DWORD ch = 0; ch < c->Channels; ++ch) {
            DWORD on = 0;
            for (DWORD i = 0; i < c->Items; ++i)
                on += v[size_t(ch) * c->Items + i];
            if (on != 1)
                return MIXERR_INVALVALUE;
        }
    Store(*c, v);
    return MMSYSERR_NOERROR;
}

int TSimMixer::Subscribe(TNotify Notify)
{
    std::lock_guard g(FCard.M);
    const int t = FNextToken++;
    FSubs[t] = std::move(Notify);
    return t;
}

void TSimMixer::Unsubscribe(int Token)
{
    std::lock_guard g(FCard.M);
    FSubs.erase(Token);
}

// ---- TSimCard
// ------------------------------------------------------------------------------------

TSimCard::TSimCard(TSimOptions Options) : FImpl(std::make_unique<TSimCardImpl>(std::move(Options)))
{
}

TSimCard::~TSimCard() = default;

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

bool TSimCard::SteppedClock() const
{
    return !FImpl->Clocked();
}

void TSimCard::Advance(std::uint64_t Frames)
{
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    if (c.Clocked())
        return;
    DWORD rate = 48000;
    if (c.In.Open && c.Started)
        rate = c.In.Fmt.nSamplesPerSec;
    else if (c.Out.Open)
        rate = c.Out.Fmt.nSamplesPerSec;
    else if (c.In.Open)
        rate = c.In.Fmt.nSamplesPerSec;
    const std::uint64_t now = FrameAt(c.T, rate);
    c.ProcessTo(std::max(c.T, TimeOf(now + Frames, rate)));
}

void TSimCard::AdvanceSeconds(double Seconds)
{
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    if (c.Clocked() || !(Seconds > 0))
        return;
    c.ProcessTo(c.T + static_cast<std::uint64_t>(Seconds * double(Flicks)));
}

void TSimCard::SetSpeed(double Speed)
{
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    if (!(Speed > 0) || !std::isfinite(Speed))
        return;
    c.CatchUp();
    // The new speed counts from the present; a backlog stays a backlog.
    c.TBase = c.WallTarget();
    c.WallBase = std::chrono::steady_clock::now();
    c.Speed = Speed;
    c.Cv.notify_all(); // the device thread's sleep was reckoned at the old speed
}

double TSimCard::Speed() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Speed;
}

std::string TSimCard::SetComponent(const std::string& Text)
{
    TComponent zx = TComponent::Parse(Text);
    if (!zx.Valid())
        return zx.Error();
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    c.CatchUp();
    c.Zx = zx;
    c.Opt.Component = Text;
    c.Redesign(c.InRate);
    return {};
}

std::string TSimCard::Component() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Opt.Component;
}

bool TSimCard::SetReferenceResistor(double Ohms)
{
    if (!(Ohms > 0) || !std::isfinite(Ohms))
        return false;
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    c.CatchUp();
    c.R = Ohms;
    c.Redesign(c.InRate);
    return true;
}

double TSimCard::ReferenceResistor() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->R;
}

void TSimCard::SetShorted(bool Shorted)
{
    FImpl->FixtureCtl.SetShorted(Shorted);
}

bool TSimCard::Shorted() const
{
    return FImpl->FixtureCtl.Shorted();
}

void TSimCard::SetFaults(const TSimFaults& Faults)
{
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    c.CatchUp();
    c.Faults = Faults;
    c.Faults.DelayFrames = std::min<DWORD>(Faults.DelayFrames, DelayRingSize - 2);
    c.Gauss.Reseed(Faults.NoiseSeed);
}

TSimFaults TSimCard::Faults() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Faults;
}

DWORD TSimCard::Latency() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Latency();
}

void TSimCard::SetFormatFilter(TSimDir Dir, std::function<bool(const WAVEFORMATEX&)> Refuse)
{
    std::lock_guard g(FImpl->M);
    FImpl->Dir(Dir).Refuse = std::move(Refuse);
}

void TSimCard::FailCall(TSimDir Dir, TSimOp Op, MMRESULT Code, int Count, int Skip)
{
    std::lock_guard g(FImpl->M);
    TFailRule r;
    r.Code = Code;
    r.Count = Count;
    r.Skip = Skip;
    FImpl->Dir(Dir).Fail[Op] = r;
}

void TSimCard::SetSilent(TSimDir Dir, bool Silent)
{
    std::lock_guard g(FImpl->M);
    FImpl->CatchUp();
    FImpl->Dir(Dir).Silent = Silent;
}

void TSimCard::Unplug(TSimDir Dir)
{
    std::lock_guard g(FImpl->M);
    FImpl->CatchUp();
    FImpl->Dir(Dir).Unplugged = true;
}

void TSimCard::FailMixerCall(int Mixer, TMixerOp Op, MMRESULT Code, int Match, int Count)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return;
    auto& faults = FImpl->MixerList[size_t(Mixer)]->Faults;
    if (Code == 0) {
        std::erase_if(faults, [&](const TMixerFault& f) { return f.Op == Op; });
        return;
    }
    faults.push_back({Op, Code, Match, Count});
}

bool TSimCard::SetControlValue(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return false;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    TCtl* c = m.Control(ControlID);
    if (!c || Values.size() != c->Values.size())
        return false;
    std::vector<DWORD> v = Values;
    for (auto& x : v)
        x = IsSwitch(c->Def.Type) || IsSelector(c->Def.Type)
                ? (x != 0 ? 1u : 0u)
                : std::clamp(x, c->Def.Minimum, c->Def.Maximum);
    m.Store(*c, v);
    return true;
}

std::vector<DWORD> TSimCard::ControlValue(int Mixer, DWORD ControlID) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return {};
    const TCtl* c = std::as_const(*FImpl->MixerList[size_t(Mixer)]).Control(ControlID);
    return c ? c->Values : std::vector<DWORD>{};
}

bool TSimCard::HoldControl(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return false;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    TCtl* c = m.Control(ControlID);
    if (!c || (!Values.empty() && Values.size() != c->Values.size()))
        return false;
    c->Held = Values;
    if (!Values.empty())
        m.Store(*c, Values);
    return true;
}

DWORD TSimCard::ControlID(int Mixer, int Destination, int Source, int Index) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()) || Index < 0)
        return 0;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    const TLineRec* l = Source < 0 ? m.Destination(Destination) : m.SourceLine(Destination, Source);
    if (!l || size_t(Index) >= l->Ctls.size())
        return 0;
    return DWORD(l->Ctls[size_t(Index)] + 1); // IDs follow the control list from 1
}

DWORD TSimCard::LineID(int Mixer, int Destination, int Source) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return 0;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    const TLineRec* l = Source < 0 ? m.Destination(Destination) : m.SourceLine(Destination, Source);
    return l ? l->Id : 0;
}

std::uint64_t TSimCard::ChangeNotifications(int Mixer) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return 0;
    return FImpl->MixerList[size_t(Mixer)]->Notifications;
}

void TSimCard::PathGains(double Playback[2], double Recording[2]) const
{
    std::lock_guard g(FImpl->M);
    FImpl->PlaybackGains(Playback);
    FImpl->RecordingGains(Recording);
}

std::uint64_t TSimCard::InputFramesLost() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Lost;
}

std::uint64_t TSimCard::FramesDropped(TSimDir Dir) const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Dir(Dir).Dropped;
}

void TSimCard::SetStepCostForTesting(std::chrono::microseconds Cost)
{
    std::lock_guard g(FImpl->M);
    FImpl->StepCost = std::max(Cost, std::chrono::microseconds(0));
}

void TSimCard::SetPositionForTesting(TSimDir Dir, std::uint64_t Frames)
{
    std::lock_guard g(FImpl->M);
    FImpl->Dir(Dir).Position = Frames;
}

} // namespace vornik::platform::sim

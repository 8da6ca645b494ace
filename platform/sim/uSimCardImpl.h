// Inside the simulated card: the state that its parts share (clock, streams,
// signal chain, mixers, fault injection), for the card's own files only.
// One lock (TSimCardImpl::M) guards all of it; every member function below
// expects the caller to hold it unless it says otherwise.
#pragma once

#include "uSimCard.h"
#include "uSimConverters.h"
#include "uSimConvolver.h"
#include "uSimDelayLine.h"
#include "uSimFixtureDesign.h"
#include "uSimFrontEnd.h"
#include "uSimNoise.h"
#include "uWaveQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace vornik::platform::sim {

// Time unit of the card: 705600000 per second divides every common rate.
constexpr std::uint64_t Flicks = 705600000;
// The card does its work in steps of at most this much time.
constexpr std::uint64_t StepFlicks = Flicks / 400;
// The device thread takes the time due this much at a time (10 ms): the
// cost of a step's start (the clock, the queues, the mixers) is paid once
// per run of four steps, and a caller waits at most that long for the lock.
constexpr std::uint64_t RunFlicks = 4 * StepFlicks;
// The device thread wakes when this much time is due (20 ms), as a card
// that interrupts once per period: every wake-up costs as much as a few
// hundred frames of simulation.
constexpr std::uint64_t WakeFlicks = 8 * StepFlicks;
// While a buffer is being recorded the device thread wakes when it is full
// instead (the moment a card interrupts for it), but at the latest after
// this much time, far inside the backlog the card keeps (MaxLagFlicks).
constexpr std::uint64_t LongestWakeFlicks = 3 * WakeFlicks;
// A call on the GUI thread computes at most this much of the time due.
constexpr std::uint64_t CallBudgetFlicks = 4 * StepFlicks;
// Real-time clock: the backlog the card keeps before it drops frames, the
// larger of this much card time and this much wall-clock time.
constexpr std::uint64_t MaxLagFlicks = Flicks / 4;
constexpr double MaxLagWallSeconds = 0.1;
constexpr size_t LineRingSize = size_t(1) << 17;

using u128 = unsigned __int128;

inline std::uint64_t FrameAt(std::uint64_t T, DWORD Rate)
{
    return static_cast<std::uint64_t>(u128(T) * Rate / Flicks);
}

// The first time at which the frame count at Rate reaches Frame.
inline std::uint64_t TimeOf(std::uint64_t Frame, DWORD Rate)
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
    std::vector<DWORD> Start; // the value when the card was made (the user's)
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

inline bool IsSelector(DWORD Type)
{
    return Type == MIXERCONTROL_CONTROLTYPE_MUX || Type == MIXERCONTROL_CONTROLTYPE_MIXER ||
           Type == MIXERCONTROL_CONTROLTYPE_SINGLESELECT ||
           Type == MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT;
}

inline bool IsSingleSelect(DWORD Type)
{
    return Type == MIXERCONTROL_CONTROLTYPE_MUX || Type == MIXERCONTROL_CONTROLTYPE_SINGLESELECT;
}

inline bool IsSwitch(DWORD Type)
{
    return (Type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_SWITCH;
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

class TSimCardImpl;
struct TDirState;

// ---- mixer model ------------------------------------------------------------------

class TSimMixer : public TMixerDeviceImpl
{
public:
    TSimMixer(TSimCardImpl& Card, int Index, TSimMixerLayout Layout);

    // Without the card's lock held.
    const TMixerLayout& Layout() const override { return FDesc; }
    MMRESULT Admit(TMixerCall Call, int Match) override;
    MMRESULT ReadElement(std::size_t Element, std::vector<DWORD>& Values) override;
    MMRESULT WriteElement(std::size_t Element, const std::vector<DWORD>& Values) override;
    void Watch(std::function<void(std::size_t)> Changed) override;

    // Everything below: the card's lock is held by the caller.
    MMRESULT Fault(TMixerOp Op, int Match);
    TCtl* Control(DWORD Id);
    const TCtl* Control(DWORD Id) const;
    // Stores a whole block (already checked); notifies when it changed, and
    // lets a holding program put its value back.
    void Store(TCtl& c, const std::vector<DWORD>& Values);
    // Another program sets c to Values and holds it there from now on; takes
    // effect from the card's next step (no catching up: the clock may be
    // running this very call).
    void Hold(TCtl& c, const std::vector<DWORD>& Values);
    void NotifyAll(DWORD ControlId);
    const TLineRec* Line(DWORD Id) const;
    const TLineRec* Destination(int d) const;
    const TLineRec* SourceLine(int d, int s) const;
    int DestinationCount() const { return int(FLayout.Destinations.size()); }
    const TSimMixerLayout& SimLayout() const { return FLayout; }
    std::vector<TCtl>& Controls() { return FCtls; }
    const std::vector<TCtl>& Controls() const { return FCtls; }
    const TCtl* First(const TLineRec& l, DWORD Type) const;
    const TCtl* FirstSelector(const TLineRec& l) const;

    // Every control's value, one line each (see TSimCard::MixerStateReport).
    std::string StateReport() const;
    // Every volume control of destination d and its sources.
    std::vector<TCtl*> Volumes(int d);

    std::vector<TMixerFault> Faults;
    std::uint64_t Notifications = 0;

private:
    // The lines and elements as the services see them, from the layout.
    void Describe();

    TSimCardImpl& FCard;
    int FIndex;
    TSimMixerLayout FLayout;
    std::vector<TLineRec> FLines;
    std::vector<TCtl> FCtls; // element i has control ID i + 1
    TMixerLayout FDesc;
    std::function<void(std::size_t)> FChanged;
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
    MMRESULT Open(const WAVEFORMATEX& Format, TWaveQueue& Queue,
                  std::unique_ptr<TWaveStreamImpl>& Stream) override;
    TMixerDeviceImpl* Mixer() override;
    TFixtureControl* Fixture() override;
    bool SoundServer() const override;
    std::uint64_t FramesLost() const override;

private:
    TSimCardImpl& FCard;
    TSimDir FDir;
};

class TSimStream : public TWaveStreamImpl
{
public:
    TSimStream(TSimCardImpl& Card, TSimDir Dir, std::uint64_t Serial, TWaveQueue& Queue)
        : TWaveStreamImpl(Queue), FCard(Card), FDir(Dir), FSerial(Serial)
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
    // With the card's lock held. Present: 0 while open and plugged in.
    TDirState* State();
    MMRESULT Present();
    MMRESULT Check(TSimOp Op);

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
    bool SetTerminals(TTerminals Terminals, double LoadOhms) override;
    bool SetReferenceResistor(double Ohms) override;
    std::string SetComponent(const std::string& Text) override;
    std::string Component() const override;

private:
    TSimCardImpl& FCard;
};

// ---- the card ----------------------------------------------------------------------------

struct TDirState
{
    bool Open = false;
    std::uint64_t Serial = 0;
    WAVEFORMATEX Fmt{};
    TWaveQueue* Queue = nullptr; // the open stream's, from the services
    std::uint64_t Position = 0;  // frames since open/start or reset
    std::uint64_t Dropped = 0;   // frames skipped since the open: the card fell behind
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
    bool Open = false; // nothing between the Zx terminals: the junction is at ground
    TComponent LoadZx; // valid while a known resistor stands in the place of Zx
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
    // The fault of the options still to come (Kind empty: none or done).
    TSimFaultPlan PendingFault;
    bool FaultDone = false;
    unsigned SlowFactor = 1; // the input records one frame in this many

    TDirState Out, In;
    TDirState& Dir(TSimDir d) { return d == TSimDir::Output ? Out : In; }

    // Frames in the output stream's format, on their way out of the queue.
    std::vector<char> OutFrames;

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
    // The fixture's filter from the generator node to the junction, in
    // blocks: the block being gathered, and the output of the one before.
    TBlockConvolver Conv;
    std::vector<double> FixtureIn = std::vector<double>(FixtureBlock, 0.0);
    std::vector<double> FixtureOut = std::vector<double>(FixtureBlock, 0.0);
    unsigned BlockPos = 0; // frames of the block being gathered
    // Input 0's node delayed as the filter delays the junction, and both
    // inputs through the converter delay.
    TDelayLine GeneratorDelay;
    TDelayLine ConverterDelay[2];
    std::uint64_t AnalogIndex = 0; // frames through the analog stage
    // The inputs' front ends, made for InRate (FrontEndRate) from Opt.FrontEnd.
    TFrontEndFilter FrontEnd;
    DWORD FrontEndRate = 0;
    TGaussNoise Gauss;
    // The noise's rms for Faults.NoiseDb, worked out when that changes.
    double NoiseSigma = 0;
    double NoiseDbOfSigma = std::numeric_limits<double>::quiet_NaN();

    // ---- locked helpers
    bool Clocked() const { return Opt.Clock == TClockMode::RealTime; }
    std::uint64_t WallTarget() const;
    // Real-time clock, on a caller's thread: drops what is too far behind,
    // then computes at most CallBudgetFlicks of the time due.
    void CatchUp();
    bool Moving() const { return (Out.Open && !Out.Unplugged) || (In.Open && !In.Unplugged); }
    std::uint64_t MaxLag() const;
    void DropBacklog(std::uint64_t Target);
    void SkipTo(std::uint64_t To);
    void SkipOutput(std::uint64_t Frames);
    void ProcessTo(std::uint64_t Target);
    void ProduceOutput(std::uint64_t Until);
    void ConsumeInput(std::uint64_t Until);
    // The generator node at Count input frames from First (input rate Rate).
    void LineValues(std::uint64_t First, unsigned Count, DWORD Rate, double* To) const;
    // Count frames (inside one block of the fixture's filter) of the analog
    // stage from input frame First on: what reaches the two converters.
    void AnalogRun(std::uint64_t First, unsigned Count, double* X0, double* X1);
    // After frames dropped: the analog stage starts from silence (the
    // generator node of the lost time is unknown), so that nothing from
    // before the gap reaches the frames after it.
    void ForgetAnalogPast();
    // The input converter as the faults and the recording gains are now.
    TInputConverter InputConverter();
    // Count frames of both inputs recorded into the queued buffers.
    void Record(const TInputConverter& Converter, const double* const X[2], unsigned Count);
    MMRESULT Failing(TSimDir d, TSimOp op);
    // Injects a fault of SimFaultKinds(); false for an unknown name.
    bool Inject(const std::string& Kind);
    // What the faults do: a call that fails from now on, a device that stops
    // answering or disappears, every mixer's calls of a kind failing, another
    // program holding the volumes of a side where the user had them.
    void FailAlways(TSimDir d, TSimOp Op, MMRESULT Code);
    void Silence(TSimDir d, bool Silent);
    void Unplug(TSimDir d);
    void FailMixers(TMixerOp Op, MMRESULT Code);
    void HoldVolumes(TSimDir d);
    // The fixture's filter for the component (or the known resistor) at Rate,
    // and the front ends for Rate.
    void Redesign(DWORD Rate);
    // The playback and the recording path's gains per channel, from the
    // mixers' controls.
    void PlaybackGains(double g[2]) const;
    void RecordingGains(double g[2]) const;
    // The controls that the mixer paths read, found once: a mixer's lines
    // and controls stay as its layout made them for the card's life, so
    // only their values change, and those are read at every step.
    struct TPlaybackPath
    {
        const TCtl* Volume = nullptr;
        const TCtl* Mute = nullptr;
        bool Wave = false; // the destination has a source of the output's samples
        const TCtl* WaveVolume = nullptr;
        const TCtl* WaveMute = nullptr;
    };
    struct TRecordingSource
    {
        int Source = 0; // its index among the destination's sources
        const TCtl* Volume = nullptr;
        const TCtl* Mute = nullptr;
    };
    struct TRecordingPath
    {
        bool Mixed = false; // false: no mixer or no recording destination (gain 1)
        const TCtl* Selector = nullptr;
        std::vector<TRecordingSource> Fixture; // the sources that carry the fixture
        const TCtl* Volume = nullptr;
        const TCtl* Mute = nullptr;
    };
    void FindGainPaths() const;
    mutable bool GainPathsFound = false;
    mutable TPlaybackPath PlaybackPath;
    mutable TRecordingPath RecordingPath;
    TSimMixer* MixerOf(TSimDir d) const
    {
        const int i = d == TSimDir::Output ? Opt.OutputMixer : Opt.InputMixer;
        return i >= 0 && i < int(MixerList.size()) ? MixerList[size_t(i)].get() : nullptr;
    }
    DWORD Latency() const
    {
        return FixtureBlock + FixturePreDelay + Faults.DelayFrames +
               (Opt.FrontEnd.IsIdeal() ? 0 : TFrontEndFilter::FrontEndDelay);
    }
    bool Supported(const WAVEFORMATEX& f) const;
    void CloseSilently(TSimDir d);
    // The mixers' values as text (TSimOptions::MixerValues), and back: the
    // given values replace the layouts' (std::invalid_argument when the text
    // does not fit them); MixerValuesChanged hands the text to the caller.
    std::string MixerValuesText() const;
    void ApplyMixerValues(const std::string& Text);
    void MixerValuesChanged();

    // The device thread of a real-time clock; StartClock is called once the
    // card is complete, StopClock (without the lock) before it goes.
    void StartClock();
    void StopClock();
    void ThreadMain();
    // Real-time clock: the card time at which the device thread next has
    // something to hand back.
    std::uint64_t NextWake() const;
};

} // namespace vornik::platform::sim

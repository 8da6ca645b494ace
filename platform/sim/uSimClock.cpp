// The simulated card's clock and device thread. Real-time clock: the device
// thread does the simulation, one step at a time, and lets waiting callers
// have the lock between steps; a call from the GUI thread computes at most a
// few steps of what is due. When the simulation falls further behind the
// clock than MaxLag (a slow machine, a high speed, a stalled process), the
// card drops the backlog as a card overruns: the positions count the frames
// that passed, recording loses them, playback goes on from where the device
// would be, and nobody waits for the lost time; the buffer being recorded
// starts again after the gap. Stepped clock: no thread;
// time moves only through Advance.
#include "uSimCardImpl.h"
#include "uThreadName.h"

#include <algorithm>
#include <cmath>

namespace vornik::platform::sim {

void TSimCardImpl::StartClock()
{
    WallBase = std::chrono::steady_clock::now();
    if (Clocked())
        Thread = std::thread([this] {
            NameCurrentThread(SimCardThreadName);
            ThreadMain();
        });
}

void TSimCardImpl::StopClock()
{
    {
        std::lock_guard g(M);
        StopThread = true;
    }
    Cv.notify_all();
    if (Thread.joinable())
        Thread.join();
}

void TSimCardImpl::CatchUp()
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
        // Between the runs of a burst the next wake does not matter.
        const std::uint64_t wake = catchingUp ? 0 : NextWake();
        if (!catchingUp && target < wake) {
            // Nothing to hand back yet: sleep until there is (waking for every
            // few frames would keep a core busy for nothing), then do all
            // that is due before sleeping again.
            const double wait = double(wake - target) / (Speed * double(Flicks));
            Cv.wait_for(lk, std::chrono::duration<double>(std::min(wait, 0.05)));
            continue;
        }
        // One run at a time, so that no caller waits longer than a run.
        DropBacklog(target);
        ProcessTo(std::min(target, T + RunFlicks));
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

std::uint64_t TSimCardImpl::NextWake() const
{
    // By default once per period, as a card that interrupts every 20 ms.
    std::uint64_t wake = T + WakeFlicks;
    if (In.Open && !In.Unplugged && Started && In.Queue) {
        // The buffer being recorded is handed back the moment it is full: a
        // recording's latency is not the period's, and the thread wakes once
        // per buffer rather than once per period.
        if (const std::uint64_t left = In.Queue->FramesToReturn(); left > 0)
            wake = std::min(TimeOf(InNext + left * SlowFactor, In.Fmt.nSamplesPerSec),
                            T + LongestWakeFlicks);
    }
    if (Out.Open && !Out.Unplugged && Out.Queue) {
        // A buffer played goes back at most a period late, as before.
        if (const std::uint64_t left = Out.Queue->FramesToReturn(); left > 0)
            wake = std::min(wake, TimeOf(LineEnd + left, Out.Fmt.nSamplesPerSec) + WakeFlicks);
    }
    return wake;
}

std::uint64_t TSimCardImpl::MaxLag() const
{
    const long double wall = (long double)MaxLagWallSeconds * Speed * (long double)Flicks;
    const long double bound = std::max<long double>((long double)MaxLagFlicks, wall);
    return bound >= 1e18L ? std::uint64_t(1e18) : static_cast<std::uint64_t>(bound);
}

void TSimCardImpl::DropBacklog(std::uint64_t Target)
{
    // All of it, as an overrun empties a card's buffer: the simulation then
    // computes a stretch of the signal without a gap again before it may
    // fall behind that far once more.
    if (Target > T + MaxLag())
        SkipTo(Target);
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
                // position counts them; the buffer being filled starts
                // again, so that no buffer holds both sides of the gap.
                In.Position += n;
                Lost += n;
                if (In.Queue)
                    In.Queue->Restart();
            }
            InNext = end;
            ForgetAnalogPast();
        }
    }
    T = To;
}

void TSimCardImpl::ProcessTo(std::uint64_t Target)
{
    const bool out = Out.Open && !Out.Unplugged;
    const bool in = In.Open && !In.Unplugged;
    if (!out && !in) {
        T = std::max(T, Target);
        return;
    }
    // Steps of a run's length; a slow card (the test hook) pays its cost per
    // step of the documented length.
    const std::uint64_t step = StepCost.count() > 0 ? StepFlicks : RunFlicks;
    while (T < Target) {
        const std::uint64_t next = std::min(Target, T + step);
        if (Out.Open && !Out.Unplugged)
            ProduceOutput(next);
        if (In.Open && !In.Unplugged)
            ConsumeInput(next);
        T = next;
        if (StepCost.count() > 0)
            std::this_thread::sleep_for(StepCost);
    }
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

} // namespace vornik::platform::sim

// Keeps the stepped clocks of the sound-card services (a simulated card with
// "clock" = "stepped") moving while the GUI thread's event loop runs. Each
// time a loop on that thread passes by with nothing due (the program's main
// loop, a component's nested wait for its device, a test's wait), every
// stepped clock moves on by FramesPerPass frames and what it posts is handled
// in the usual way. The program then runs on a stepped card exactly as on one
// that keeps real time, only as fast as the machine allows, and can never fall
// behind its device. Use on the GUI thread with a QCoreApplication alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace vornik::platform {

class TSteppedClockDriver
{
public:
    explicit TSteppedClockDriver(std::uint64_t FramesPerPass = 512);
    ~TSteppedClockDriver();
    TSteppedClockDriver(const TSteppedClockDriver&) = delete;
    TSteppedClockDriver& operator=(const TSteppedClockDriver&) = delete;

    // Frames the clocks have been moved on by this driver so far.
    std::uint64_t FramesRun() const { return FFrames; }

    // Handles events, the clocks moving on, until Done() holds (true), or
    // until the clocks have moved on by MaxFrames more, or Stop() holds
    // (then Done()'s value). The bound is sound time, not the machine's.
    bool RunUntil(
        const std::function<bool()>& Done, std::uint64_t MaxFrames,
        const std::function<bool()>& Stop = [] { return false; });

private:
    void Step();

    std::unique_ptr<QTimer> FTimer;
    std::uint64_t FStep;
    std::uint64_t FFrames = 0;
};

} // namespace vornik::platform

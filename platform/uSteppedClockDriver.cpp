#include "uSteppedClockDriver.h"

#include "uSoundServices.h"

#include <QCoreApplication>
#include <QTimer>

namespace vornik::platform {

TSteppedClockDriver::TSteppedClockDriver(std::uint64_t FramesPerPass)
    : FTimer(std::make_unique<QTimer>()), FStep(FramesPerPass == 0 ? 1 : FramesPerPass)
{
    // A timer of interval 0 fires once per pass of whichever loop runs, as soon
    // as the events already pending are handled.
    FTimer->setInterval(0);
    QObject::connect(FTimer.get(), &QTimer::timeout, [this] { Step(); });
    FTimer->start();
}

TSteppedClockDriver::~TSteppedClockDriver() = default;

void TSteppedClockDriver::Step()
{
    AdvanceSteppedClocks(FStep);
    FFrames += FStep;
}

bool TSteppedClockDriver::RunUntil(const std::function<bool()>& Done, std::uint64_t MaxFrames,
                                   const std::function<bool()>& Stop)
{
    const std::uint64_t Start = FFrames;
    while (!Done()) {
        if (FFrames - Start >= MaxFrames || Stop())
            return Done();
        const std::uint64_t Before = FFrames;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // A pass in which the timer did not come round still moves the clocks.
        if (FFrames == Before)
            Step();
    }
    return true;
}

} // namespace vornik::platform

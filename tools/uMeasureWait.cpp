#include "uMeasureWait.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<vornik::platform::TSteppedClockDriver> SteppedDriver;

namespace {

volatile std::sig_atomic_t InterruptedFlag = 0;
volatile std::sig_atomic_t SignalExitCode = 1;
volatile std::sig_atomic_t AlarmExitCode = 1;
// A byte written here by the signal handler wakes a waiting event loop.
int WakeFds[2] = {-1, -1};

void OnSignal(int)
{
    if (InterruptedFlag)
        std::_Exit(SignalExitCode);
    InterruptedFlag = 1;
    if (WakeFds[1] >= 0) {
        const int Saved = errno;
        const char Byte = 1;
        (void)!write(WakeFds[1], &Byte, 1);
        errno = Saved;
    }
}

void OnAlarm(int)
{
    static const char Text[] = "vornik-measure: the devices stopped answering; giving up\n";
    (void)!write(STDERR_FILENO, Text, sizeof Text - 1);
    std::_Exit(AlarmExitCode);
}

bool WaitStepped(const std::function<bool()>& Done, double Seconds)
{
    // The card moves on by a few milliseconds of sound at each pass of the
    // loop, so that no block is ever late.
    QElapsedTimer Clock;
    Clock.start();
    return SteppedDriver->RunUntil(Done, UINT64_MAX, [&] {
        return InterruptedFlag || Clock.elapsed() > static_cast<qint64>(Seconds * 1000);
    });
}

} // namespace

void InstallSignalHandlers(int ExitCode)
{
    SignalExitCode = ExitCode;
    if (pipe2(WakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        WakeFds[0] = WakeFds[1] = -1; // a signal is then seen at the next event
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
}

bool Interrupted()
{
    return InterruptedFlag != 0;
}

void InstallAlarm(double Seconds, int ExitCode)
{
    AlarmExitCode = ExitCode;
    std::signal(SIGALRM, OnAlarm);
    alarm(static_cast<unsigned>(Seconds));
}

bool WaitFor(const std::function<bool()>& Done, double Seconds)
{
    if (Done())
        return true;
    if (SteppedDriver)
        return WaitStepped(Done, Seconds);
    // Everything Done() looks at changes in the handlers of the event loop
    // (device messages, the run control's callbacks), so it is tested each
    // time the loop has handled what was pending and is about to sleep (and
    // when it wakes, for a loop that never runs out of work); the loop sleeps
    // until the next event, the timeout or a signal.
    if (InterruptedFlag)
        return false;
    QEventLoop Loop;
    bool Ok = false;
    const auto Check = [&] {
        if (Done()) {
            Ok = true;
            Loop.quit();
        } else if (InterruptedFlag) {
            Loop.quit();
        }
    };
    QAbstractEventDispatcher* const Dispatcher = QAbstractEventDispatcher::instance();
    const QMetaObject::Connection BeforeSleep =
        QObject::connect(Dispatcher, &QAbstractEventDispatcher::aboutToBlock, &Loop, Check);
    const QMetaObject::Connection AfterWake =
        QObject::connect(Dispatcher, &QAbstractEventDispatcher::awake, &Loop, Check);
    QTimer Timeout;
    Timeout.setSingleShot(true);
    Timeout.setTimerType(Qt::CoarseTimer);
    QObject::connect(&Timeout, &QTimer::timeout, &Loop, [&] {
        Ok = Done();
        Loop.quit();
    });
    Timeout.start(static_cast<int>(std::min(Seconds, 2e6) * 1000));
    std::unique_ptr<QSocketNotifier> Wake;
    if (WakeFds[0] >= 0) {
        Wake = std::make_unique<QSocketNotifier>(WakeFds[0], QSocketNotifier::Read);
        QObject::connect(Wake.get(), &QSocketNotifier::activated, &Loop, [&] {
            char Byte = 0;
            while (read(WakeFds[0], &Byte, 1) == 1) {
            }
        });
    }
    Loop.exec();
    QObject::disconnect(BeforeSleep);
    QObject::disconnect(AfterWake);
    return Ok;
}

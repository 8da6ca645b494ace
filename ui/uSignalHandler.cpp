/*
 * Carries signals from handler context to the event loop through a socket pair: the handler writes
 * the signal number to end 0, and a notifier on end 1 runs Drain, which emits it. The descriptors
 * are global because a C handler gets no object pointer.
 */
#include "uSignalHandler.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalFds[2] = {-1, -1};

extern "C" void OnTerminationSignal(int Signal)
{
    const unsigned char Byte = static_cast<unsigned char>(Signal);
    // write() may change errno, which the interrupted code could be about to read.
    const int Saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(SignalFds[0], &Byte, 1);
    errno = Saved;
}

} // namespace

TTerminationSignals::TTerminationSignals(QObject* Parent) : QObject(Parent)
{
    // A second object gets no notifier, so its destructor leaves the first one's handlers and
    // descriptors alone.
    if (SignalFds[0] >= 0)
        return; // one object per process
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalFds) != 0) {
        SignalFds[0] = SignalFds[1] = -1;
        return;
    }
    ::fcntl(SignalFds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(SignalFds[1], F_SETFL, O_NONBLOCK);
    FNotifier = new QSocketNotifier(SignalFds[1], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { Drain(); });

    struct sigaction Action
    {
    };
    Action.sa_handler = OnTerminationSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    FInstalled =
        ::sigaction(SIGINT, &Action, nullptr) == 0 && ::sigaction(SIGTERM, &Action, nullptr) == 0;
}

TTerminationSignals::~TTerminationSignals()
{
    if (!FNotifier)
        return;
    // Handlers go first, so no signal can write to a closed descriptor.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    delete FNotifier;
    ::close(SignalFds[0]);
    ::close(SignalFds[1]);
    SignalFds[0] = SignalFds[1] = -1;
}

void TTerminationSignals::Drain()
{
    unsigned char Byte = 0;
    // Non-blocking mode ends this loop once the socket is empty; a blocking read would freeze the
    // thread.
    while (::read(SignalFds[1], &Byte, 1) == 1)
        emit Requested(Byte);
}

// Turns SIGINT and SIGTERM into a Qt signal on the GUI thread, so that the
// program can close in order (settings written, channels freed, the user's
// mixer settings given back) instead of dying in the middle of a run.
//
// One object per process; the handlers are installed by the constructor and
// put back to the defaults by the destructor. The C-level handler only
// writes one byte to a socket pair (async-signal-safe); everything else runs
// in the event loop.
#pragma once

#include <QObject>

class QSocketNotifier;

class TTerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TTerminationSignals(QObject* Parent = nullptr);
    ~TTerminationSignals() override;
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // False when the socket pair or the handlers could not be set up.
    bool Installed() const { return FInstalled; }

signals:
    // SIGINT or SIGTERM arrived (Signal is its number).
    void Requested(int Signal);

private:
    void Drain();
    QSocketNotifier* FNotifier = nullptr;
    bool FInstalled = false;
};

// Message targets: the "window" that a device component owns and hands to the
// sound-card services as its callback. Backends post (message, wParam, lParam)
// to it from any thread; the messages are handled on the thread that owns the
// target (the GUI thread), one at a time, in the order they were posted.
#pragma once

#include "mmsystem.h"

#include <QObject>
#include <functional>

class TMessageTarget : public QObject
{
    Q_OBJECT
public:
    using THandler = std::function<void(UINT Msg, WPARAM wParam, LPARAM lParam)>;

    explicit TMessageTarget(QObject* parent = nullptr);
    ~TMessageTarget() override;
    TMessageTarget(const TMessageTarget&) = delete;
    TMessageTarget& operator=(const TMessageTarget&) = delete;

    // The function that handles each message; may be replaced at any time on
    // the owning thread. Messages that arrive while it is empty are dropped.
    // An exception leaving the handler is caught and written to standard
    // error; it never reaches the event loop.
    void SetHandler(THandler Handler) { FHandler = std::move(Handler); }

    // This target as the callback argument of waveOutOpen, waveInOpen, mixerOpen.
    HWND Handle() { return this; }
    DWORD_PTR CallbackArg() { return reinterpret_cast<DWORD_PTR>(this); }

protected:
    bool event(QEvent* e) override;

private:
    THandler FHandler;
};

// Queues a message for Target. Safe from any thread; a target that has been
// destroyed (or was never a target) is detected and the message is dropped,
// returning false.
bool PostMessage(HWND Target, UINT Msg, WPARAM wParam, LPARAM lParam);

// Handles every message already queued for the calling thread's targets (and
// Qt's other pending events), then returns.
void ProcessPendingMessages();

#include "uMessageTarget.h"

#include <QCoreApplication>
#include <QEvent>
#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_set>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace {

// Qt hands a posted event to the receiving thread under its own lock, which
// ThreadSanitizer cannot see inside the (uninstrumented) Qt library. The build
// with ThreadSanitizer announces that hand-over itself: everything a device
// thread wrote before posting is visible to the handler of the message.
inline void AnnouncePost([[maybe_unused]] const QEvent* e)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<QEvent*>(e));
#endif
}
inline void AnnounceDelivery([[maybe_unused]] const QEvent* e)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<QEvent*>(e));
#endif
}

// Qt keeps a thread's posted events in a list that every poster changes under
// a lock of its own, unseen by ThreadSanitizer; the GUI thread posts there
// too (layout and paint requests). A device thread's accesses inside
// postEvent are therefore left out of the build with ThreadSanitizer: they
// are Qt's, and the hand-over itself is announced above.
class TQtPostScope
{
public:
#if defined(__SANITIZE_THREAD__)
    TQtPostScope()
    {
        __tsan_ignore_thread_begin();
    }
    ~TQtPostScope()
    {
        __tsan_ignore_thread_end();
    }
#else
    TQtPostScope() {}
    ~TQtPostScope() {}
#endif
    TQtPostScope(const TQtPostScope&) = delete;
    TQtPostScope& operator=(const TQtPostScope&) = delete;
};

const QEvent::Type DeviceMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TDeviceMessage : public QEvent
{
public:
    TDeviceMessage(UINT m, WPARAM w, LPARAM l) : QEvent(DeviceMessageEvent), Msg(m), W(w), L(l) {}
    // Qt deletes an event that it could not deliver (its target went) unseen.
    ~TDeviceMessage() override { AnnounceDelivery(this); }
    UINT Msg;
    WPARAM W;
    LPARAM L;
};

// Targets alive right now. A backend thread may still hold the HWND of a
// component that gave up waiting for its device; posting through this set
// never touches a destroyed object.
std::mutex LiveMutex;
std::unordered_set<const TMessageTarget*>& Live()
{
    static std::unordered_set<const TMessageTarget*> live;
    return live;
}

} // namespace

TMessageTarget::TMessageTarget(QObject* parent) : QObject(parent)
{
    std::lock_guard lock(LiveMutex);
    Live().insert(this);
}

TMessageTarget::~TMessageTarget()
{
    std::lock_guard lock(LiveMutex);
    Live().erase(this);
    // Qt drops the events still queued for this object when it is destroyed.
}

bool TMessageTarget::event(QEvent* e)
{
    AnnounceDelivery(e);
    if (e->type() != DeviceMessageEvent)
        return QObject::event(e);
    auto* m = static_cast<TDeviceMessage*>(e);
    if (FHandler) {
        // Keep a copy: the handler may replace itself while it runs.
        THandler h = FHandler;
        // An error must not unwind through Qt's event loop, which cannot
        // carry it: the message is dropped and the error reported.
        try {
            h(m->Msg, m->W, m->L);
        } catch (const std::exception& E) {
            std::fprintf(stderr, "Error while handling device message 0x%X: %s\n", m->Msg,
                         E.what());
        } catch (...) {
            std::fprintf(stderr, "Error while handling device message 0x%X\n", m->Msg);
        }
    }
    return true;
}

bool PostMessage(HWND Target, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(LiveMutex);
    if (Target == nullptr || Live().count(Target) == 0)
        return false;
    auto* e = new TDeviceMessage(Msg, wParam, lParam);
    AnnouncePost(e);
    TQtPostScope Posting;
    QCoreApplication::postEvent(Target, e);
    return true;
}

void ProcessPendingMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

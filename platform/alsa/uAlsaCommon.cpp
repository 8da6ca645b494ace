/*
 * Translates ALSA error numbers into result codes and readable texts, and supplies the wake-up
 * descriptor and the time-bounded worker thread that device code builds on. GetAlsaErrorText takes
 * off the offset that ResultFromAlsa adds. A TBoundedWorker and its detached thread share one
 * TState: Run queues a job and waits on the condition variable, Main runs the jobs in order, and
 * whichever side lets go last frees the state.
 */
#include "uAlsaCommon.h"

#include "uAlsaBackend.h"
#include "uThreadName.h"

#include <alsa/asoundlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace vornik::platform {

// ALSAERR_BASE itself is excluded: it would stand for error number 0, which is no failure.
bool IsAlsaError(MMRESULT Code)
{
    return Code > ALSAERR_BASE && Code <= ALSAERR_LAST;
}

bool GetAlsaErrorText(MMRESULT Code, char* Text, UINT TextSize)
{
    if (!IsAlsaError(Code) || Text == nullptr || TextSize == 0)
        return false;
    if (Code == ALSAERR_STOPPED_ANSWERING) {
        alsa::CopyName(Text, TextSize, "ALSA: the device stopped answering");
        return true;
    }
    const int Err = static_cast<int>(Code - ALSAERR_BASE);
    std::string S = "ALSA: ";
    S += snd_strerror(-Err);
    if (Err == ENODEV || Err == ENXIO || Err == ESHUTDOWN)
        S += " (the sound card was removed?)";
    else if (Err == EIO || Err == EBADFD)
        S += " (the sound device stopped working)";
    alsa::CopyName(Text, TextSize, S);
    return true;
}

namespace alsa {

// For example, -EBUSY gives MMSYSERR_ALLOCATED, while -ENODEV (19 on Linux) has no standard code
// and gives 0x6000 + 19 = 0x6013.
MMRESULT ResultFromAlsa(int Err)
{
    if (Err >= 0)
        return MMSYSERR_NOERROR;
    switch (-Err) {
    case EBUSY:
    case EAGAIN:
        return MMSYSERR_ALLOCATED;
    case ENOMEM:
        return MMSYSERR_NOMEM;
    default:
        break;
    }
    const int E = -Err;
    if (E <= 0 || static_cast<MMRESULT>(E) > ALSAERR_LAST - ALSAERR_BASE)
        return MMSYSERR_ERROR;
    return ALSAERR_BASE + static_cast<MMRESULT>(E);
}

namespace {
void QuietHandler(const char*, int, const char*, int, const char*, ...) {}
} // namespace

void SilenceAlsaErrors()
{
    static std::once_flag Once;
    std::call_once(Once, [] { snd_lib_error_set_handler(&QuietHandler); });
}

void CopyName(char* Field, std::size_t Size, const std::string& Text)
{
    if (Size == 0)
        return;
    const std::size_t N = std::min(Size - 1, Text.size());
    std::memcpy(Field, Text.data(), N);
    // Clears the whole rest of the field, not just one byte. With Size 5, "Speaker" becomes "Spea"
    // and a NUL.
    std::memset(Field + N, 0, Size - N);
}

std::string ToLowerAscii(std::string Text)
{
    for (char& C : Text)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Text;
}

bool ContainsWord(const std::string& LowerName, const char* Word)
{
    return LowerName.find(Word) != std::string::npos;
}

TWakeup::TWakeup() : FFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TWakeup::~TWakeup()
{
    if (FFd >= 0)
        close(FFd);
}

void TWakeup::Signal()
{
    const std::uint64_t One = 1;
    if (FFd >= 0) {
        [[maybe_unused]] const ssize_t N = write(FFd, &One, sizeof One);
    }
}

// One read resets the eventfd's counter to zero, so several signals before it count as one
// wake-up. With nothing pending it returns at once.
void TWakeup::Drain()
{
    std::uint64_t Value = 0;
    if (FFd >= 0) {
        [[maybe_unused]] const ssize_t N = read(FFd, &Value, sizeof Value);
    }
}

double MonotonicSeconds()
{
    timespec T{};
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

struct TBoundedWorker::TState
{
    struct TJob
    {
        std::function<void()> Work;
        bool Done = false; // under Lock
    };
    std::mutex Lock;
    std::condition_variable Cv; // a job queued, a job done, or Quit
    std::deque<std::shared_ptr<TJob>> Jobs;
    bool Quit = false;

    void Main()
    {
        std::unique_lock Guard(Lock);
        for (;;) {
            Cv.wait(Guard, [this] { return Quit || !Jobs.empty(); });
            // Tested instead of Quit, so jobs still queued at destruction run before the thread
            // ends.
            if (Jobs.empty())
                return;
            std::shared_ptr<TJob> Job = std::move(Jobs.front());
            Jobs.pop_front();
            // Run needs the lock to queue a job and also to return after its time limit, so it
            // must be free while the job runs.
            Guard.unlock();
            Job->Work();
            Job->Work = nullptr; // what the job held goes here, on this thread
            Guard.lock();
            Job->Done = true;
            Cv.notify_all();
        }
    }
};

TBoundedWorker::TBoundedWorker(const char* ThreadName) : FState(std::make_shared<TState>())
{
    // The thread keeps the pointer ThreadName, not a copy of the text, so the string must outlive
    // it.
    std::thread([State = FState, ThreadName] {
        NameCurrentThread(ThreadName);
        State->Main();
    }).detach();
}

TBoundedWorker::~TBoundedWorker()
{
    std::lock_guard Guard(FState->Lock);
    FState->Quit = true;
    FState->Cv.notify_all();
}

// A job that times out may still run later, and newer jobs queue behind it, so it must own or
// share whatever it touches.
bool TBoundedWorker::Run(std::function<void()> Job, double Seconds)
{
    auto J = std::make_shared<TState::TJob>();
    J->Work = std::move(Job);
    std::unique_lock Guard(FState->Lock);
    FState->Jobs.push_back(J);
    FState->Cv.notify_all();
    return FState->Cv.wait_for(Guard, std::chrono::duration<double>(Seconds),
                               [&J] { return J->Done; });
}

} // namespace alsa
} // namespace vornik::platform

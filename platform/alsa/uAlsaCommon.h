// Helpers shared by the ALSA backend's parts: result codes from ALSA error
// numbers, ALSA's own error printing, fixed-size name fields, element name
// matching, a wake-up descriptor for the device threads and the monotonic
// clock.
#pragma once

#include "mmsystem.h"

#include <functional>
#include <memory>
#include <string>

namespace vornik::platform::alsa {

// The result code for a negative ALSA return value Err (0 for Err >= 0).
MMRESULT ResultFromAlsa(int Err);

// Silences ALSA's default error printing to stderr (once per process): the
// backend reports every failure as a result code, and a machine without a
// sound card would otherwise print a line for every device it probes.
void SilenceAlsaErrors();

// Copies Text into a fixed character field of Size bytes, cut to fit and
// NUL-terminated.
void CopyName(char* Field, std::size_t Size, const std::string& Text);

// Text with its ASCII letters in lower case, for matching element names.
std::string ToLowerAscii(std::string Text);

// True when LowerName (see ToLowerAscii) contains Word.
bool ContainsWord(const std::string& LowerName, const char* Word);

// A descriptor that a device thread polls beside its sound descriptors so
// that the GUI thread can wake it. Not copyable.
class TWakeup
{
public:
    TWakeup();
    ~TWakeup();
    TWakeup(const TWakeup&) = delete;
    TWakeup& operator=(const TWakeup&) = delete;
    int Fd() const { return FFd; }
    void Signal();
    void Drain();

private:
    int FFd = -1;
};

// A thread of its own that runs jobs (calls into the sound library) one
// after the other, while the caller waits for each at most a given time. A
// job that does not finish in time is left running: the caller goes on, and
// the thread, with what the job holds, is given up. Never waits on the
// thread when destroyed.
class TBoundedWorker
{
public:
    explicit TBoundedWorker(const char* ThreadName);
    ~TBoundedWorker();
    TBoundedWorker(const TBoundedWorker&) = delete;
    TBoundedWorker& operator=(const TBoundedWorker&) = delete;

    // Runs Job on the thread; false when it has not finished after Seconds.
    bool Run(std::function<void()> Job, double Seconds);

private:
    struct TState;
    std::shared_ptr<TState> FState;
};

// Seconds on the monotonic clock.
double MonotonicSeconds();

} // namespace vornik::platform::alsa

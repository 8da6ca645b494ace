// Helpers shared by the ALSA backend's parts: result codes from ALSA error
// numbers, ALSA's own error printing, fixed-size name fields, element name
// matching, a wake-up descriptor for the device threads and the monotonic
// clock.
#pragma once

#include "mmsystem.h"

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

// Seconds on the monotonic clock.
double MonotonicSeconds();

} // namespace vornik::platform::alsa

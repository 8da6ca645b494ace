// Names for the threads the backends start, so that per-thread figures
// (/proc/PID/task/TID/comm, top -H) and debuggers tell them apart.
#pragma once

#include <pthread.h>

namespace vornik::platform {

// The device thread of the simulated card.
inline constexpr char SimCardThreadName[] = "sim-card";
// The ALSA threads: one per open playback or capture stream, one per mixer
// with subscribers (its events).
inline constexpr char AlsaPlaybackThreadName[] = "alsa-playback";
inline constexpr char AlsaCaptureThreadName[] = "alsa-capture";
inline constexpr char AlsaMixerThreadName[] = "alsa-mixer";
// One per ALSA mixer: runs its library calls, so that none blocks the caller.
inline constexpr char AlsaMixerCallThreadName[] = "alsa-mixer-call";

// Names the calling thread (at most 15 characters are kept). Failure only
// leaves the inherited name.
inline void NameCurrentThread(const char* Name)
{
    static_cast<void>(pthread_setname_np(pthread_self(), Name));
}

} // namespace vornik::platform

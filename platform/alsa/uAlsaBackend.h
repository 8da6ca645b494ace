// The ALSA backend: real sound cards (and PulseAudio or PipeWire through
// ALSA's "default" device) behind the sound-card services of mmsystem.h.
//
// CreateAlsaBackend never fails: on a machine without any sound system the
// backend simply has no devices and no mixers, and has opened nothing.
// Call it on the GUI thread; the backend's devices live as long as it does.
#pragma once

#include "uSoundBackend.h"

#include <memory>

namespace vornik::platform {

std::unique_ptr<TSoundBackend> CreateAlsaBackend();

// Result codes of ALSA failures that have no standard code: ALSAERR_BASE plus
// the error number that ALSA reported (for instance ALSAERR_BASE + ENODEV for
// a card that was unplugged). Busy devices, missing memory and refused
// formats are answered with the standard codes instead.
inline constexpr MMRESULT ALSAERR_BASE = 0x6000;
inline constexpr MMRESULT ALSAERR_LAST = 0x6FFF;

// A device whose library call did not return within its bound: the device
// stopped answering (a sound server that died, a driver that hangs).
inline constexpr MMRESULT ALSAERR_STOPPED_ANSWERING = ALSAERR_BASE + 110; // ETIMEDOUT

// True when Code is one of the ALSA result codes above.
bool IsAlsaError(MMRESULT Code);

// Writes the text of an ALSA result code ("ALSA: " and the reason, for
// instance "ALSA: No such device (the sound card was removed?)") into Text,
// at most TextSize bytes including the terminating NUL. False, and Text
// untouched, when Code is not an ALSA result code.
bool GetAlsaErrorText(MMRESULT Code, char* Text, UINT TextSize);

} // namespace vornik::platform

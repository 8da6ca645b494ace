// The 0..65535 volume scale of the mixer services mapped onto an ALSA volume
// element's raw steps. Full scale is the element's maximum. With dB
// information the value is an amplitude relative to that maximum, so that
// halving the value lowers the level by 6.02 dB (to the nearest raw step);
// without it the raw range is used linearly, or by the cube of the fraction
// for sound servers, whose volumes are cubic. Plain functions, any thread.
#pragma once

#include "WinTypes.h"

#include <functional>

namespace vornik::platform::alsa {

enum class TVolumeLaw { Decibel, Linear, Cubic };

struct TVolumeScale
{
    TVolumeLaw Law = TVolumeLaw::Linear;
    long Min = 0, Max = 0;     // raw range
    long DbMin = 0, DbMax = 0; // level range, 1/100 dB (Decibel only)
    // Decibel only: the level at a raw step, 1/100 dB, never falling as Raw
    // grows; at most DbMin for a step that mutes.
    std::function<long(long Raw)> RawToDb;
};

// The value of raw step Raw: 0 at the minimum, 65535 at the maximum.
DWORD VolumeFromRaw(const TVolumeScale& Scale, long Raw);

// The raw step for Value (clamped to 65535): the minimum for 0, the maximum
// for 65535, otherwise the step nearest the wanted level.
long RawFromVolume(const TVolumeScale& Scale, DWORD Value);

} // namespace vornik::platform::alsa

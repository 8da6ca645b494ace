// TStreamGain: a gain per channel that a playback stream applies to its own
// samples, so that its level changes without touching any mixer (on a sound
// server's device, whose mixer is every other program's volume too).
//
// The format is set once, before the stream moves frames; the gains may be
// changed at any time from any thread and apply to the frames handed out
// from then on. Unity on every channel leaves the samples as they are.
#pragma once

#include "mmsystem.h"

#include <atomic>
#include <cstddef>

namespace vornik::platform {

class TStreamGain
{
public:
    // PCM of 8, 16, 24 or 32 bits, or 32-bit float (format tag 3), with 1
    // or 2 channels; false for any other format (its gain stays at unity).
    bool SetFormat(const WAVEFORMATEX& Format);
    // Gains of channels 0 and 1 (a mono stream uses the first), clamped to
    // [0, 1]; false (nothing changed) when the format cannot be scaled.
    bool Set(double Gain0, double Gain1);
    double Gain(int Channel) const;
    // Scales Frames frames at Data in place: integer samples to the nearest
    // value (an exact half to the even neighbour), 8-bit around 128.
    void Apply(char* Data, std::size_t Frames) const;
    // False while Apply leaves the samples as they are (unity, or a format
    // it cannot scale).
    bool Scales() const;

private:
    WORD FTag = 0;
    WORD FBits = 0;
    WORD FChannels = 0;
    bool FUsable = false;
    std::atomic<double> FGain[2] = {1.0, 1.0};
};

} // namespace vornik::platform

// A recorded 16-bit stereo block of a measurement with Zx equal to R: the
// multi-sine on channel 0 and half of it on channel 1. Used by the tests and
// benchmarks of the per-block path.
#pragma once

#include "uCommon.h"
#include "uSignalGen.h"

#include <cstdint>
#include <vector>

namespace recordedblock {

// Fills Buffer with L frames of Format (16 bits, 2 channels): the multi-sine
// of highest index 9, step 1, nominal length 1024 on channel 0, the same at
// half amplitude on channel 1. False when the signal cannot be made.
inline bool MakeZxEqualsR(std::vector<BYTE>& Buffer, std::uint32_t L, const WAVEFORMATEX& Format)
{
    Buffer.assign(SignalBufferBytes(L, Format), 0);
    if (!FillMultiSin(Buffer.data(), Buffer.size(), Format, 9, 1, 1024, "RecordedBlock", {}))
        return false;
    for (std::uint32_t i = 0; i < L; ++i) {
        BYTE* s = Buffer.data() + 4 * i + 2;
        const std::int16_t v = std::int16_t(std::uint16_t(s[0] | (s[1] << 8)));
        const std::uint16_t h = std::uint16_t(std::int16_t(v / 2));
        s[0] = BYTE(h & 0xFF);
        s[1] = BYTE(h >> 8);
    }
    return true;
}

// Reads the L frames of a 16-bit stereo Buffer into Data[0] and Data[1] as
// the input stream does, with the peaks of both channels.
inline void ReadStereo(const std::vector<BYTE>& Buffer, TDataMatrix& Data, long double (&Peaks)[2])
{
    ReadBlock(Buffer.data(), Data[0].size(), 16, Data, Peaks);
}

} // namespace recordedblock

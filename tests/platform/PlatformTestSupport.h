// Helpers shared by the platform tests: a message target that records what
// it receives, wave formats and buffers.
#pragma once

#include "mmsystem.h"
#include "uMessageTarget.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform_test {

// Compared member by member, so a case can check the whole message list, with its order and its
// handles, in a single EXPECT_EQ.
struct TMsg
{
    UINT Msg;
    WPARAM W;
    LPARAM L;
    bool operator==(const TMsg&) const = default;
};

// A message target that keeps every message it handles.
class TRecorder
{
public:
    TRecorder()
    {
        // The handler holds this recorder's address, so the recorder has to stay in place and
        // outlive what was given its Arg().
        Target.SetHandler([this](UINT m, WPARAM w, LPARAM l) { Messages.push_back({m, w, l}); });
    }
    DWORD_PTR Arg() { return Target.CallbackArg(); }
    std::vector<UINT> Numbers() const
    {
        std::vector<UINT> v;
        for (auto& m : Messages)
            v.push_back(m.Msg);
        return v;
    }
    TMessageTarget Target;
    std::vector<TMsg> Messages;
};

inline WAVEFORMATEX Format(WORD Channels, WORD Bits, DWORD Rate, WORD Tag = WAVE_FORMAT_PCM)
{
    WAVEFORMATEX f{};
    f.wFormatTag = Tag;
    f.nChannels = Channels;
    f.nSamplesPerSec = Rate;
    f.wBitsPerSample = Bits;
    // Bytes per frame: 2 channels of 16 bits give 4, and 44100 frames a second then give 176400
    // bytes a second.
    f.nBlockAlign = WORD(Channels * Bits / 8);
    f.nAvgBytesPerSec = Rate * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

inline constexpr WORD WaveFormatFloat = 3;

// A header over its own memory of Frames frames.
struct TBuffer
{
    TBuffer(const WAVEFORMATEX& f, DWORD Frames) : Data(size_t(Frames) * f.nBlockAlign)
    {
        std::memset(&Hdr, 0, sizeof Hdr);
        // The header points into Data, so Data must keep its size and outlive the queueing. It
        // starts zeroed.
        Hdr.lpData = Data.data();
        Hdr.dwBufferLength = DWORD(Data.size());
    }
    std::int16_t Sample16(DWORD Frame, int Channel, int Channels) const
    {
        std::int16_t s;
        // Frames are interleaved: frame 3, channel 1 of 2 is sample 7, at byte 14.
        std::memcpy(&s, Data.data() + (size_t(Frame) * Channels + Channel) * 2, 2);
        return s;
    }
    float SampleF(DWORD Frame, int Channel, int Channels) const
    {
        float s;
        std::memcpy(&s, Data.data() + (size_t(Frame) * Channels + Channel) * 4, 4);
        return s;
    }
    void Set16(DWORD Frame, int Channel, int Channels, std::int16_t v)
    {
        std::memcpy(Data.data() + (size_t(Frame) * Channels + Channel) * 2, &v, 2);
    }
    std::vector<char> Data;
    WAVEHDR Hdr;
};

// The header's address as the done messages carry it in lParam.
inline LPARAM L(const WAVEHDR& h)
{
    return reinterpret_cast<LPARAM>(&h);
}
template <class H> WPARAM W(H h)
{
    return reinterpret_cast<WPARAM>(h);
}

} // namespace platform_test

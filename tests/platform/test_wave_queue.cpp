// A recording queue filled through Store (a copy of the recorded frames) and
// through StoreInPlace (the frames written straight into the buffers): the
// same frames in the same buffers, the same buffers handed back in order,
// what finds no buffer lost from the same frame on.
#include "uWaveQueue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

using vornik::platform::TWaveQueue;

namespace {

struct TStoreCase
{
    const char* Name;
    unsigned FrameBytes;
    std::vector<DWORD> BufferBytes;      // queued in this order
    std::vector<std::size_t> Calls;      // frames handed to each call
    std::vector<std::size_t> Stored;     // frames each call stores
    std::vector<DWORD> Recorded;         // each buffer's dwBytesRecorded afterwards
    std::vector<std::size_t> HandedBack; // buffers back, in the order they came
};

const TStoreCase StoreCases[] = {
    {"RunOverTheEndOfABuffer", 4, {16, 16}, {3, 3}, {3, 3}, {16, 8}, {0}},
    {"LengthsNoMultipleOfTheFrame_RestLost", 4, {10, 8}, {5}, {4}, {8, 8}, {0, 1}},
    {"BufferShorterThanAFrame_BackEmpty", 4, {3, 8}, {1}, {1}, {0, 4}, {0}},
    {"NoBufferQueued_AllLost", 4, {}, {5}, {0}, {}, {}},
    {"ManyBuffersInOneCall", 2, {6, 6, 6}, {2, 7}, {2, 7}, {6, 6, 6}, {0, 1, 2}},
    {"WideFramesBeyondTheQueue", 8, {24, 40}, {2, 4, 3}, {2, 4, 2}, {24, 40}, {0, 1}},
};

// Frame bytes of call Call, frame Frame: different in every call and frame.
char Pattern(std::size_t Call, std::size_t Byte)
{
    return static_cast<char>((Call * 97 + Byte * 7 + 1) & 0xFF);
}

TEST(WaveQueue, StoreAndStoreInPlace_FillTheBuffersInOrder_RestLost)
{
    for (const TStoreCase& C : StoreCases) {
        for (const bool InPlace : {false, true}) {
            SCOPED_TRACE(std::string(C.Name) + (InPlace ? ", in place" : ", copied"));
            std::vector<std::vector<char>> Memory;
            std::vector<WAVEHDR> Headers(C.BufferBytes.size());
            std::vector<std::size_t> Back;
            TWaveQueue Queue(true, C.FrameBytes, [&](UINT Msg, LPARAM lParam) {
                ASSERT_EQ(Msg, MM_WIM_DATA);
                Back.push_back(std::size_t(reinterpret_cast<WAVEHDR*>(lParam) - Headers.data()));
            });
            for (std::size_t i = 0; i < Headers.size(); ++i) {
                Memory.emplace_back(C.BufferBytes[i], char(0x55));
                Headers[i] = WAVEHDR{};
                Headers[i].lpData = Memory[i].data();
                Headers[i].dwBufferLength = C.BufferBytes[i];
                ASSERT_EQ(Queue.Prepare(&Headers[i]), MMSYSERR_NOERROR);
                ASSERT_EQ(Queue.Submit(&Headers[i]), MMSYSERR_NOERROR);
            }
            std::string Expected; // the frames stored, in order
            for (std::size_t k = 0; k < C.Calls.size(); ++k) {
                std::vector<char> Src(C.Calls[k] * C.FrameBytes);
                for (std::size_t b = 0; b < Src.size(); ++b)
                    Src[b] = Pattern(k, b);
                std::size_t Stored = 0;
                if (InPlace) {
                    std::size_t Next = 0; // the pieces come in order, none empty
                    Stored = Queue.StoreInPlace(
                        C.Calls[k], [&](char* Dest, std::size_t First, std::size_t Count) {
                            EXPECT_EQ(First, Next);
                            EXPECT_GT(Count, 0u);
                            for (std::size_t b = 0; b < Count * C.FrameBytes; ++b)
                                Dest[b] = Src[First * C.FrameBytes + b];
                            Next = First + Count;
                        });
                    EXPECT_EQ(Next, Stored);
                } else {
                    Stored = Queue.Store(Src.data(), C.Calls[k]);
                }
                EXPECT_EQ(Stored, C.Stored[k]) << "call " << k;
                Expected.append(Src.data(), Stored * C.FrameBytes);
            }
            std::string Got;
            std::vector<DWORD> Recorded;
            for (const WAVEHDR& h : Headers) {
                Recorded.push_back(h.dwBytesRecorded);
                Got.append(h.lpData, h.dwBytesRecorded);
            }
            EXPECT_EQ(Recorded, C.Recorded);
            EXPECT_EQ(Back, C.HandedBack);
            EXPECT_EQ(Got, Expected);
        }
    }
}

} // namespace

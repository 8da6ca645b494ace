// A recording queue filled through Store (a copy of the recorded frames) and
// through StoreInPlace (the frames written straight into the buffers): the
// same frames in the same buffers, the same buffers handed back in order,
// what finds no buffer lost from the same frame on. A playback queue read
// through FetchInPlace gives what Fetch copies, loops and the stream's gain
// included.
#include "uStreamGain.h"
#include "uWaveQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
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

struct TFetchCase
{
    const char* Name;
    std::vector<DWORD> BufferBytes;
    std::vector<DWORD> Flags; // loop flags of each buffer
    DWORD Loops;              // of the loop's first buffer
    double Gain0, Gain1;
    std::vector<std::size_t> Calls;
};

const TFetchCase FetchCases[] = {
    {"Unity_AcrossBuffers", {16, 10, 2, 12}, {0, 0, 0, 0}, 0, 1, 1, {3, 5, 4, 9}},
    {"Scaled_AcrossBuffers", {16, 10, 2, 12}, {0, 0, 0, 0}, 0, 0.5, 0.25, {3, 5, 4, 9}},
    {"Unity_Loop", {8, 12, 4}, {WHDR_BEGINLOOP, WHDR_ENDLOOP, 0}, 3, 1, 1, {7, 1, 6, 20}},
    {"Scaled_Loop", {8, 12, 4}, {WHDR_BEGINLOOP, WHDR_ENDLOOP, 0}, 3, 0.75, 1, {7, 1, 6, 20}},
};

TEST(WaveQueue, FetchInPlace_GivesWhatFetchCopies)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = 48000;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = 48000 * 4;
    for (const TFetchCase& C : FetchCases) {
        SCOPED_TRACE(C.Name);
        struct TSide
        {
            std::vector<std::vector<char>> Memory;
            std::vector<WAVEHDR> Headers;
            std::vector<std::size_t> Back;
            std::unique_ptr<TWaveQueue> Queue;
            std::string Played;
        } sides[2];
        for (TSide& S : sides) {
            S.Headers.resize(C.BufferBytes.size());
            S.Queue = std::make_unique<TWaveQueue>(false, 4, [&S](UINT, LPARAM lParam) {
                S.Back.push_back(
                    std::size_t(reinterpret_cast<WAVEHDR*>(lParam) - S.Headers.data()));
            });
            ASSERT_TRUE(S.Queue->Gain()->SetFormat(f));
            ASSERT_TRUE(S.Queue->Gain()->Set(C.Gain0, C.Gain1));
            for (std::size_t i = 0; i < S.Headers.size(); ++i) {
                S.Memory.emplace_back(C.BufferBytes[i]);
                for (std::size_t b = 0; b < S.Memory[i].size(); ++b)
                    S.Memory[i][b] = static_cast<char>(i * 61 + b * 13 + 7);
                S.Headers[i] = WAVEHDR{};
                S.Headers[i].lpData = S.Memory[i].data();
                S.Headers[i].dwBufferLength = C.BufferBytes[i];
                S.Headers[i].dwFlags = C.Flags[i];
                S.Headers[i].dwLoops = i == 0 ? C.Loops : 0;
                ASSERT_EQ(S.Queue->Prepare(&S.Headers[i]), MMSYSERR_NOERROR);
                ASSERT_EQ(S.Queue->Submit(&S.Headers[i]), MMSYSERR_NOERROR);
            }
        }
        const bool scaled = sides[1].Queue->Gain()->Scales();
        EXPECT_EQ(scaled, C.Gain0 != 1 || C.Gain1 != 1);
        for (const std::size_t n : C.Calls) {
            std::vector<char> copy(n * 4), scratch(n * 4);
            const std::size_t copied = sides[0].Queue->Fetch(copy.data(), n);
            sides[0].Played.append(copy.data(), copied * 4);
            std::size_t next = 0;
            const std::size_t fetched = sides[1].Queue->FetchInPlace(
                n, scratch.data(), [&](const char* Src, std::size_t First, std::size_t Count) {
                    EXPECT_EQ(First, next);
                    EXPECT_GT(Count, 0u);
                    // Read where it is queued, or from its scaled copy.
                    bool queued = false;
                    for (const auto& m : sides[1].Memory)
                        queued =
                            queued || (Src >= m.data() && Src + Count * 4 <= m.data() + m.size());
                    EXPECT_EQ(queued, !scaled);
                    if (scaled) {
                        EXPECT_EQ(Src, scratch.data() + First * 4);
                    }
                    sides[1].Played.append(Src, Count * 4);
                    next = First + Count;
                });
            EXPECT_EQ(fetched, copied);
            EXPECT_EQ(next, fetched);
        }
        EXPECT_EQ(sides[1].Played, sides[0].Played);
        EXPECT_EQ(sides[1].Back, sides[0].Back);
        EXPECT_FALSE(sides[0].Played.empty());
    }
}

} // namespace

namespace {

// A playback queue: FramesToReturn, asked after Played frames, is what Fetch
// then moves before the first buffer goes back (Returns: 0 when nothing goes
// back at all; counts beyond 1000 are not played out). The headers' memory
// is as long as they say up to 64 bytes: the longer ones are never played.
struct TReturnCase
{
    const char* Name;
    std::vector<DWORD> BufferBytes;
    std::vector<DWORD> Flags;
    DWORD Loops; // of the first buffer
    std::size_t Played;
    long long Returns;
};

const TReturnCase ReturnCases[] = {
    {"PlainBuffers_TheRestOfTheFirst", {16, 12}, {0, 0}, 0, 1, 3},
    {"PlainBuffers_AtTheStart", {16, 12}, {0, 0}, 0, 0, 4},
    {"LoopOfTwo_ThreePasses", {8, 12, 4}, {WHDR_BEGINLOOP, WHDR_ENDLOOP, 0}, 3, 0, 15},
    {"LoopOfTwo_ThreePasses_InTheSecondPass",
     {8, 12, 4},
     {WHDR_BEGINLOOP, WHDR_ENDLOOP, 0},
     3,
     7,
     8},
    {"LoopOfTwo_LastPass", {8, 12, 4}, {WHDR_BEGINLOOP, WHDR_ENDLOOP, 0}, 3, 12, 3},
    {"LoopOfOne_LoopsZeroMeansOnce", {8, 4}, {WHDR_BEGINLOOP | WHDR_ENDLOOP, 0}, 0, 1, 1},
    {"BufferBeforeTheLoop", {4, 8, 8}, {0, WHDR_BEGINLOOP, WHDR_ENDLOOP}, 0, 0, 1},
    {"FramesOfAnOddLength", {10, 6}, {WHDR_BEGINLOOP, WHDR_ENDLOOP}, 2, 1, 5},
    {"EndlessLoop", {8, 8}, {WHDR_BEGINLOOP, WHDR_ENDLOOP}, 0xFFFFFFFF, 3, 1 + 0xFFFFFFFELL * 4},
    {"EndlessLoopOfLongBuffers_AtMost2To40",
     {0x40000000, 0x40000000},
     {WHDR_BEGINLOOP, WHDR_ENDLOOP},
     0xFFFFFFFF,
     0,
     1LL << 40},
    {"LoopWithoutItsEnd_NothingGoesBack", {8, 8}, {WHDR_BEGINLOOP, 0}, 5, 1, 0},
};

TEST(WaveQueue, FramesToReturn_IsWhatPlaysBeforeTheFirstBufferGoesBack)
{
    for (const TReturnCase& C : ReturnCases) {
        SCOPED_TRACE(C.Name);
        std::vector<std::vector<char>> memory;
        std::vector<WAVEHDR> headers(C.BufferBytes.size());
        std::size_t back = 0;
        TWaveQueue q(false, 4, [&back](UINT, LPARAM) { ++back; });
        for (std::size_t i = 0; i < headers.size(); ++i) {
            memory.emplace_back(std::min<DWORD>(C.BufferBytes[i], 64));
            headers[i] = WAVEHDR{};
            headers[i].lpData = memory[i].data();
            headers[i].dwBufferLength = C.BufferBytes[i];
            headers[i].dwFlags = C.Flags[i];
            headers[i].dwLoops = i == 0 ? C.Loops : 0;
            ASSERT_EQ(q.Prepare(&headers[i]), MMSYSERR_NOERROR);
            ASSERT_EQ(q.Submit(&headers[i]), MMSYSERR_NOERROR);
        }
        std::vector<char> frame(4);
        for (std::size_t i = 0; i < C.Played; ++i)
            ASSERT_EQ(q.Fetch(frame.data(), 1), 1u);
        ASSERT_EQ(back, 0u);
        const std::size_t left = q.FramesToReturn();
        EXPECT_EQ(left, std::size_t(C.Returns));
        if (C.Returns == 0 || C.Returns > 1000)
            continue;
        // Frame by frame, as far as the first return (a loop's headers go
        // back together).
        std::size_t moved = 0;
        while (back == 0 && moved < 1000 && q.Fetch(frame.data(), 1) == 1)
            ++moved;
        EXPECT_GE(back, 1u);
        EXPECT_EQ(moved, left);
    }
}

} // namespace

// Once a recording runs, the input stream's handling of a recorded block
// (conversion, level tests, OnProcess, position check, hand-back) allocates
// nothing. Counts every allocation of this program by replacing the global
// operator new, around the handling of each block alone.
#include "uWaveIn.h"
#include "wave_test_devices.h"

#include "AllocCounter.h"

#include <gtest/gtest.h>

namespace {

using alloccounter::Allocations;
using alloccounter::Counting;

using namespace wavetest;

// Gives the test the device's data message directly.
struct TProbe : TWaveIn
{
    using TWaveIn::TWaveIn;
    using TWaveIn::WimData;
};

std::int16_t Ramp(DWORD Frame, int Channel)
{
    return static_cast<std::int16_t>((Frame * 7 + Channel * 1000) % 20000);
}

TEST(WaveInAllocation, RecordedBlock_AllocatesNothingOnceRunning)
{
    TJournal j;
    TScriptRig rig(j);
    bool ok = false;
    TProbe in(nullptr, ok, j.Sink());
    ASSERT_TRUE(ok);
    in.SetSampleRate(44100);
    in.SetBufferLength(2048);
    long double sum = 0;
    int levels = 0;
    in.OnOverload = [&](std::int32_t) { return ++levels, 0; };
    in.OnLowLevel = [&](std::int32_t) { return ++levels, 0; };
    in.OnProcess = [&](TDataMatrix& Data) {
        sum += Data[0][100] + Data[1][200];
        return 0;
    };
    in.Open();
    Pump();
    ASSERT_TRUE(rig.In().Deliver16(Ramp)); // FalseBuffer
    Pump();

    const auto block = [&] {
        WAVEHDR* h = rig.In().Take16(Ramp);
        ASSERT_NE(h, nullptr);
        Counting = true;
        in.WimData(in.WaveHandle(), h);
        Counting = false;
    };
    for (int i = 0; i < 30; ++i)
        block(); // warm: the device's queue has reached its size
    j.Quiet = true;
    Allocations = 0;
    for (int i = 0; i < 300; ++i)
        block();
    j.Quiet = false;
    EXPECT_EQ(Allocations.load(), 0);
    EXPECT_GT(levels, 0) << "the level path ran";
    EXPECT_NE(sum, 0.0L) << "the blocks were processed";
    EXPECT_EQ(in.QueuedCount(), DWORD(in.BufferCount())) << "every block went back";
}

} // namespace

// The per-block path of a measurement (16-bit samples to long double, the
// calibration's correction, the impedance estimate with its displays)
// allocates nothing once warm. Counts every allocation of this program by
// replacing the global operator new.
#include "uCalibrIn.h"
#include "uEstimate.h"
#include "uSignalGen.h"

#include "AllocCounter.h"
#include "RecordedBlock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using alloccounter::Allocations;
using alloccounter::Counting;

TEST(BlockPath, AllocatesNothingOnceWarm)
{
    const std::uint32_t L = 2048;
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nSamplesPerSec = 44100;
    f.wBitsPerSample = 16;
    UpdateWaveFormat(f);
    // A recorded buffer: the multi-sine on channel 0, half of it on channel 1
    // (Zx equal to R).
    std::vector<BYTE> buffer;
    ASSERT_TRUE(recordedblock::MakeZxEqualsR(buffer, L, f));

    std::int64_t now = 0;
    TImpedanceEstimate estimate([&now] { return now; });
    estimate.SetSampleRate(44100);
    estimate.SetRefResistance(10);
    int displays = 0;
    estimate.OnDisplay = [&displays](const TImpedanceDisplay&) { ++displays; };
    TCalibrIn calibr;
    calibr.Channels[0].Entries[0] = {0.001L, 1.01L};
    calibr.AddProcessing(estimate.ProcessingEvent());

    TDataMatrix data(2, TDataVector(L));
    long double peaks[2] = {};
    TSampleCorrection corrections[2];
    bool onePass = false;
    // The block read and then corrected, and (as the input stream does it
    // while measuring) peaks first and read corrected in one pass, in turn.
    auto oneBlock = [&] {
        if (onePass) {
            BlockPeaks(buffer.data(), L, 16, 2, peaks);
            calibr.Corrections(corrections, 2);
            ReadBlockCorrected(buffer.data(), L, 16, data, corrections);
            EXPECT_EQ(calibr.ProcessCorrected(data), 0);
        } else {
            recordedblock::ReadStereo(buffer, data, peaks);
            EXPECT_EQ(calibr.Process(data), 0);
        }
        onePass = !onePass;
        now += 46;
    };

    for (int i = 0; i < 30; ++i)
        oneBlock();
    const int displaysBefore = displays;
    Allocations = 0;
    Counting = true;
    for (int i = 0; i < 100; ++i)
        oneBlock();
    Counting = false;
    EXPECT_EQ(Allocations.load(), 0);
    EXPECT_GE(displays - displaysBefore, 4) << "the display step is part of the path measured";
    EXPECT_EQ(estimate.GetDisplay().ValidCount, EstimateFrequencyCount);
}

} // namespace

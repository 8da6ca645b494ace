// The whole per-block path of a measurement: a recorded 16-bit stereo buffer
// of L frames read into long double, corrected by the input calibration and
// run through the impedance estimate (two transforms of L/2 points, ten
// frequencies, and a display every 22 blocks as with blocks 46 ms apart).
//
// Counter "x_realtime": how many times faster than real time at 44100 frames
// per second (L / 44100 seconds of sound per block).
#include "uCalibrIn.h"
#include "uEstimate.h"
#include "uSignalGen.h"

#include "RecordedBlock.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_BlockChain(benchmark::State& State)
{
    const std::uint32_t L = std::uint32_t(State.range(0));
    // The multi-sine of a rate whose period is L (2048: below 75000 frames
    // per second, 4096: up to 150000, 8192: above).
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nSamplesPerSec = L == 2048 ? 44100 : L == 4096 ? 96000 : 192000;
    f.wBitsPerSample = 16;
    UpdateWaveFormat(f);
    // Channel 1 at half amplitude: the resistor side of Zx = R.
    std::vector<BYTE> buffer;
    if (!recordedblock::MakeZxEqualsR(buffer, L, f)) {
        State.SkipWithError("signal creation failed");
        return;
    }

    std::int64_t now = 0;
    TImpedanceEstimate estimate([&now] { return now; });
    estimate.SetSampleRate(f.nSamplesPerSec);
    estimate.SetRefResistance(10);
    TCalibrIn calibr;
    calibr.Channels[0].Entries[0] = {0.001L, 1.01L};
    calibr.AddProcessing(estimate.ProcessingEvent());
    TDataMatrix data(2, TDataVector(L));
    const TSampleReader reader = SelectReader(f.wBitsPerSample);

    for (auto _ : State) {
        recordedblock::ReadStereo(buffer, reader, data);
        benchmark::DoNotOptimize(calibr.Process(data));
        now += 46;
    }
    State.SetItemsProcessed(State.iterations() * L);
    State.counters["x_realtime"] =
        benchmark::Counter(double(State.iterations()) * L / 44100.0, benchmark::Counter::kIsRate);
    State.counters["displays"] = double(estimate.GetDisplayCount());
}
BENCHMARK(BM_BlockChain)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

// The whole per-block path of a measurement: the peaks of a recorded 16-bit
// stereo buffer of L frames, then the buffer read into long double with the
// input calibration's correction on the way, and run through the impedance
// estimate (the ten bins of two transforms of L/2 points, ten frequencies,
// and a display every 22 blocks as with blocks 46 ms apart).
//
// Each block length runs at the rate that goes with it (2048 frames below
// 75000 frames per second, 4096 up to 150000, 8192 above): 2048 at 44100,
// 4096 at 100000 (the highest rate the input records), 8192 at 192000.
// Counter "x_realtime": how many times faster than real time at that rate
// (L / rate seconds of sound per block).
//
// BM_TenBinsVsFour1 times the estimate's transform of the ten bins (worked
// apart in a second buffer, as the estimate does) and Four1
// on the same blocks in the same run; counter "ratio" is the first over the
// second.
#include "CopyPoints.h"
#include "uCalibrIn.h"
#include "uEstimate.h"
#include "uFour1.h"
#include "uSignalGen.h"

#include "RecordedBlock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

DWORD RateFor(std::uint32_t L)
{
    return L == 2048 ? 44100 : L == 4096 ? 100000 : 192000;
}

void BM_BlockChain(benchmark::State& State)
{
    const std::uint32_t L = std::uint32_t(State.range(0));
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nSamplesPerSec = RateFor(L);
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
    long double peaks[2] = {};

    TSampleCorrection corrections[2];
    for (auto _ : State) {
        // As the input stream reads a block while measuring: the peaks for
        // the level tests, then the values with the calibration's correction.
        BlockPeaks(buffer.data(), L, 16, 2, peaks);
        benchmark::DoNotOptimize(peaks);
        calibr.Corrections(corrections, 2);
        ReadBlockCorrected(buffer.data(), L, 16, data, corrections);
        benchmark::DoNotOptimize(calibr.ProcessCorrected(data));
        now += 46;
    }
    State.SetItemsProcessed(State.iterations() * L);
    State.counters["rate"] = double(f.nSamplesPerSec);
    State.counters["x_realtime"] = benchmark::Counter(
        double(State.iterations()) * L / double(f.nSamplesPerSec), benchmark::Counter::kIsRate);
    State.counters["displays"] = double(estimate.GetDisplayCount());
}
BENCHMARK(BM_BlockChain)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

void BM_TenBinsVsFour1(benchmark::State& State)
{
    const std::uint32_t L = std::uint32_t(State.range(0));
    const std::int32_t NN = std::int32_t(L / 2);
    std::vector<std::int32_t> points;
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        points.push_back(1 << k);
    const TFour1Bins bins(NN, points);
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<long double> x(L), y(L), work(L);
    for (long double& v : x)
        v = d(gen);

    using clock = std::chrono::steady_clock;
    clock::duration full{}, pruned{};
    for (auto _ : State) {
        CopyPoints(x.data(), y.data(), L);
        const clock::time_point t0 = clock::now();
        Four1(y.data(), NN, 1);
        const clock::time_point t1 = clock::now();
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
        CopyPoints(x.data(), y.data(), L);
        const clock::time_point t2 = clock::now();
        bins.Transform(y.data(), work.data());
        const clock::time_point t3 = clock::now();
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
        full += t1 - t0;
        pruned += t3 - t2;
        State.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
    const double n = double(State.iterations());
    State.counters["four1_us"] = std::chrono::duration<double, std::micro>(full).count() / n;
    State.counters["bins_us"] = std::chrono::duration<double, std::micro>(pruned).count() / n;
    State.counters["ratio"] =
        std::chrono::duration<double>(pruned).count() / std::chrono::duration<double>(full).count();
}
BENCHMARK(BM_TenBinsVsFour1)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(8192)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

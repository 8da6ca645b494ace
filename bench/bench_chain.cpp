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
// BM_ToneSetChain runs the same path for the octave and the standard tone
// set at 44100, 48000, 96000 and 100000 frames per second.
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
#include "uToneSet.h"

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

// The same per-block path for each tone set at one rate: the octave set's
// blocks of 2048 or 4096 frames through its ten-bin transform, the standard
// set's blocks of a tenth of a second through the direct sums at its ten
// tones. Arguments: the tone set (0 octave, 1 standard) and the rate.
// Counters: "block_frames", "x_realtime", and "cpu_ms_per_s", the processor
// time of one second of signal (the blocks differ in length).
void BM_ToneSetChain(benchmark::State& State)
{
    const TToneSet Tones = State.range(0) == 0 ? TToneSet::Octave : TToneSet::Standard;
    WAVEFORMATEX f;
    InitWaveFormat(f);
    f.nSamplesPerSec = DWORD(State.range(1));
    f.wBitsPerSample = 16;
    UpdateWaveFormat(f);
    const std::uint32_t L = ToneBlockLength(Tones, f.nSamplesPerSec);
    std::vector<BYTE> buffer(SignalBufferBytes(L, f), 0);
    if (L == 0 || !FillToneSignal(buffer.data(), buffer.size(), f, Tones, "Bench", {})) {
        State.SkipWithError("signal creation failed");
        return;
    }
    // Channel 1 at half amplitude: the resistor side of Zx = R.
    for (std::uint32_t i = 0; i < L; ++i) {
        BYTE* s = buffer.data() + 4 * i + 2;
        const std::int16_t v = std::int16_t(std::uint16_t(s[0] | (s[1] << 8)));
        const std::uint16_t h = std::uint16_t(std::int16_t(v / 2));
        s[0] = BYTE(h & 0xFF);
        s[1] = BYTE(h >> 8);
    }
    std::int64_t now = 0;
    TImpedanceEstimate estimate([&now] { return now; });
    estimate.SetToneSet(Tones);
    estimate.SetSampleRate(f.nSamplesPerSec);
    estimate.SetRefResistance(10);
    TCalibrIn calibr;
    calibr.Channels[0].Entries[0] = {0.001L, 1.01L};
    calibr.AddProcessing(estimate.ProcessingEvent());
    TDataMatrix data(2, TDataVector(L));
    long double peaks[2] = {};
    TSampleCorrection corrections[2];
    const std::int64_t blockMs = std::int64_t(1000.0 * L / f.nSamplesPerSec);
    for (auto _ : State) {
        BlockPeaks(buffer.data(), L, 16, 2, peaks);
        benchmark::DoNotOptimize(peaks);
        calibr.Corrections(corrections, 2);
        ReadBlockCorrected(buffer.data(), L, 16, data, corrections);
        benchmark::DoNotOptimize(calibr.ProcessCorrected(data));
        now += blockMs;
    }
    const double signalSeconds = double(State.iterations()) * L / double(f.nSamplesPerSec);
    State.SetItemsProcessed(State.iterations() * L);
    State.counters["block_frames"] = double(L);
    State.counters["x_realtime"] = benchmark::Counter(signalSeconds, benchmark::Counter::kIsRate);
    State.counters["cpu_ms_per_s"] = benchmark::Counter(
        signalSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    State.counters["displays"] = double(estimate.GetDisplayCount());
}
BENCHMARK(BM_ToneSetChain)
    ->ArgsProduct({{0, 1}, {44100, 48000, 96000, 100000}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

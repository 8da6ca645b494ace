// Four1 beside FFTW's long-double transform on the same data.
//
// Both transforms run in place with the same sign (+1, FFTW_BACKWARD) on a
// fresh copy of the same random input each iteration, so both carry the same
// copy cost; BM_CopyOnly measures that copy alone. BM_TenBins is the
// estimate's transform of the bins 1, 2, 4, ... 512 (TFour1Bins).
#include "CopyPoints.h"
#include "uFour1.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef VORNIK_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

// Returns NN complex points as 2 * NN long doubles, so NN = 1024 gives 2048 values. The seed is
// fixed: each benchmark here that asks for the same NN gets the same values.
std::vector<long double> Input(int NN)
{
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<long double> x(2 * std::size_t(NN));
    for (long double& v : x)
        v = d(gen);
    return x;
}

void BM_Four1(benchmark::State& State)
{
    const int NN = int(State.range(0));
    const std::vector<long double> x = Input(NN);
    std::vector<long double> y(x.size());
    for (auto _ : State) {
        CopyPoints(x.data(), y.data(), x.size());
        Four1(y.data(), NN, 1);
        // Together with ClobberMemory this makes the compiler treat the results as read, so that
        // the work on y is not dropped as dead.
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    // Counts complex points, not long doubles: NN per iteration, half of x.size().
    State.SetItemsProcessed(State.iterations() * NN);
}
BENCHMARK(BM_Four1)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_TenBins(benchmark::State& State)
{
    const int NN = int(State.range(0));
    std::vector<std::int32_t> points;
    // The last bin, 1 << 9 = 512, is NN / 2 at the shortest length run, 1024.
    for (int k = 0; k < 10; ++k)
        points.push_back(1 << k);
    // Built once before the loop, so the set-up for the chosen bins stays out of the time.
    const TFour1Bins bins(NN, points);
    const std::vector<long double> x = Input(NN);
    std::vector<long double> y(x.size());
    for (auto _ : State) {
        CopyPoints(x.data(), y.data(), x.size());
        bins.Transform(y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(State.iterations() * NN);
    State.counters["butterflies"] = double(bins.ButterflyCount());
}
BENCHMARK(BM_TenBins)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_CopyOnly(benchmark::State& State)
{
    const int NN = int(State.range(0));
    const std::vector<long double> x = Input(NN);
    std::vector<long double> y(x.size());
    for (auto _ : State) {
        // The same call on the same sizes as in the other loops, so this time can be subtracted
        // from theirs at an equal argument.
        CopyPoints(x.data(), y.data(), x.size());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOnly)->Arg(1024)->Arg(2048)->Arg(4096);

#ifdef VORNIK_BENCH_FFTW
void BM_Fftwl(benchmark::State& State)
{
    const int NN = int(State.range(0));
    const std::vector<long double> x = Input(NN);
    auto* buf = static_cast<fftwl_complex*>(fftwl_malloc(sizeof(fftwl_complex) * NN));
    // Planning with FFTW_MEASURE overwrites buf, so the input may only be copied in afterwards.
    // Passing buf twice makes the transform in-place.
    fftwl_plan plan = fftwl_plan_dft_1d(NN, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
    // An fftwl_complex is two long doubles, real part first, so NN of them hold exactly the
    // x.size() values copied below.
    long double* y = reinterpret_cast<long double*>(buf);
    for (auto _ : State) {
        // FFTW does not scale its result: without a fresh copy the values would grow from one
        // iteration to the next.
        CopyPoints(x.data(), y, x.size());
        fftwl_execute(plan);
        benchmark::DoNotOptimize(y);
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(State.iterations() * NN);
    fftwl_destroy_plan(plan);
    fftwl_free(buf);
}
BENCHMARK(BM_Fftwl)->Arg(1024)->Arg(2048)->Arg(4096);
#endif

} // namespace

BENCHMARK_MAIN();

// Four1 beside FFTW's long-double transform on the same data.
//
// Both transforms run in place with the same sign (+1, FFTW_BACKWARD) on a
// fresh copy of the same random input each iteration, so both carry the same
// copy cost; BM_CopyOnly measures that copy alone.
#include "uFour1.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#ifdef VORNIK_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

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
        std::copy(x.begin(), x.end(), y.begin());
        Four1(y.data(), NN, 1);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(State.iterations() * NN);
}
BENCHMARK(BM_Four1)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_CopyOnly(benchmark::State& State)
{
    const int NN = int(State.range(0));
    const std::vector<long double> x = Input(NN);
    std::vector<long double> y(x.size());
    for (auto _ : State) {
        std::copy(x.begin(), x.end(), y.begin());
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
    fftwl_plan plan = fftwl_plan_dft_1d(NN, buf, buf, FFTW_BACKWARD, FFTW_MEASURE);
    long double* y = reinterpret_cast<long double*>(buf);
    for (auto _ : State) {
        std::copy(x.begin(), x.end(), y);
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

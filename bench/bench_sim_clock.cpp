// The simulated card's clock: frames delivered to a recording stream per
// wall-clock second at the default (real-time) clock, over 10 s, and how
// fast a stepped card simulates (frames per second of processor time).
//
//   bench_sim_clock --benchmark_filter=RealTime     (takes 10 s per run)
//
// Counters: "pace" is delivered frames / (rate x elapsed seconds), 1.0 being
// real time exactly.
//
//   bench_sim_clock --benchmark_filter=FixtureDesign
//
// The fixture's filter designed for a component, as the card does on the
// program's thread at every input open and terminal switch (wall time per
// design).
//
//   bench_sim_clock --benchmark_filter=BlockConvolver
//
// The fixture's convolver alone, over two partitions as the default card's
// filter has (frames per second of processor time).
//
//   bench_sim_clock --benchmark_filter=SteppedAfterPause
//
// The default card's processor time for one recorded buffer (4096 frames),
// right after the one before, after a 41 ms sleep (as the device thread
// computes it live) and after 41 ms of spinning: the price of a cold cache.
//
//   bench_sim_clock --benchmark_filter=GaussNoiseFill
//
// The converter noise alone, in blocks of the card's (two values for each of
// a block's frames): values per second of processor time.
#include "mmsystem.h"
#include "sim/uSimConvolver.h"
#include "sim/uSimFixtureDesign.h"
#include "sim/uSimNoise.h"
#include "sim/uSimTestRig.h"
#include "uMessageTarget.h"
#include "uPlatformTesting.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

using namespace vornik::platform;
using namespace vornik::platform::sim;

namespace {

WAVEFORMATEX Stereo16(DWORD Rate)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = Rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = Rate * 4;
    return f;
}

struct TRecording
{
    explicit TRecording(DWORD Rate, DWORD Frames, int Buffers) : Fmt(Stereo16(Rate))
    {
        Target.SetHandler([this](UINT m, WPARAM, LPARAM l) {
            if (m != MM_WIM_DATA)
                return;
            auto* h = reinterpret_cast<WAVEHDR*>(l);
            Delivered += h->dwBytesRecorded / Fmt.nBlockAlign;
            if (Running)
                waveInAddBuffer(Handle, h, sizeof(WAVEHDR));
        });
        waveInOpen(&Handle, 0, &Fmt, Target.CallbackArg(), 0, CALLBACK_WINDOW);
        for (int i = 0; i < Buffers; ++i) {
            Memory.emplace_back(size_t(Frames) * Fmt.nBlockAlign);
            Headers.push_back(std::make_unique<WAVEHDR>());
            WAVEHDR& h = *Headers.back();
            h = WAVEHDR{};
            h.lpData = Memory.back().data();
            h.dwBufferLength = DWORD(Memory.back().size());
            waveInPrepareHeader(Handle, &h, sizeof h);
            waveInAddBuffer(Handle, &h, sizeof h);
        }
    }
    ~TRecording()
    {
        Running = false;
        waveInReset(Handle);
        ProcessPendingMessages();
        for (auto& h : Headers)
            waveInUnprepareHeader(Handle, h.get(), sizeof(WAVEHDR));
        waveInClose(Handle);
        ProcessPendingMessages();
    }
    WAVEFORMATEX Fmt;
    TMessageTarget Target;
    HWAVEIN Handle = nullptr;
    std::vector<std::vector<char>> Memory;
    std::vector<std::unique_ptr<WAVEHDR>> Headers;
    std::uint64_t Delivered = 0;
    bool Running = true;
};

void BM_RealTimeClock(benchmark::State& State)
{
    const DWORD rate = DWORD(State.range(0));
    double pace = 0, perSecond = 0;
    for (auto _ : State) {
        std::vector<std::unique_ptr<TSoundBackend>> b;
        b.push_back(std::make_unique<TSimCard>(TSimOptions{})); // the default card
        InstallBackendsForTesting(std::move(b));
        {
            TRecording rec(rate, 256, 16);
            const auto t0 = std::chrono::steady_clock::now();
            waveInStart(rec.Handle);
            const auto end = t0 + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < end)
                ProcessPendingMessages();
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            perSecond = double(rec.Delivered) / secs;
            pace = perSecond / rate;
        }
        ResetBackendsForTesting();
    }
    State.counters["frames_per_s"] = perSecond;
    State.counters["pace"] = pace;
}
BENCHMARK(BM_RealTimeClock)
    ->Arg(44100)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A stepped card at 100000 frames per second, default faults and the
// default fixture, both streams running: an endless loop played, four
// buffers of 4096 frames recorded (a measurement's). Ideal: no front ends.
class TSteppedCard
{
public:
    explicit TSteppedCard(bool Ideal) : FRig(Options(Ideal))
    {
        FOut.lpData = FMem.data();
        FOut.dwBufferLength = DWORD(FMem.size());
        FOut.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        FOut.dwLoops = 0xFFFFFFFF;
        waveOutOpen(&FHo, 0, &FFmt, 0, 0, CALLBACK_NULL);
        waveOutPrepareHeader(FHo, &FOut, sizeof FOut);
        waveOutWrite(FHo, &FOut, sizeof FOut);
        FRec = std::make_unique<TRecording>(100000, 4096, 4);
        waveInStart(FRec->Handle);
    }
    ~TSteppedCard()
    {
        FRec.reset();
        waveOutReset(FHo);
        waveOutUnprepareHeader(FHo, &FOut, sizeof FOut);
        waveOutClose(FHo);
    }
    void Advance(std::uint64_t Frames) { FRig.Advance(Frames); }

private:
    static TSimOptions Options(bool Ideal)
    {
        TSimOptions o;
        o.Clock = TClockMode::Stepped;
        if (Ideal)
            o.FrontEnd = vornik::platform::sim::TSimFrontEnd::Ideal();
        return o;
    }
    TSimTestRig FRig;
    WAVEFORMATEX FFmt = Stereo16(100000);
    std::vector<char> FMem = std::vector<char>(4096 * 4, 1);
    WAVEHDR FOut{};
    HWAVEOUT FHo = nullptr;
    std::unique_ptr<TRecording> FRec;
};

// Simulated frames per second of processor time. Argument 0: the default
// card's inputs (front ends); 1: ideal inputs.
void BM_SteppedThroughput(benchmark::State& State)
{
    State.SetLabel(State.range(0) == 1 ? "ideal inputs" : "ordinary inputs");
    TSteppedCard card(State.range(0) == 1);
    for (auto _ : State)
        card.Advance(4096);
    State.SetItemsProcessed(State.iterations() * 4096);
}
BENCHMARK(BM_SteppedThroughput)->Arg(0)->Arg(1);

double ThreadCpuMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) * 1e-3;
}

// The default card's burst as the device thread computes it live, one
// recorded buffer (4096 frames) after a pause of 41 ms, the buffer's time:
// "cpu_us" the processor time of the burst alone. Argument 0: no pause (the
// caches warm, as in Throughput); 1: the thread sleeps (as the device
// thread does); 2: it spins on the clock (the processor stays with it).
// What the card's data and code cost when the machine has had the pause to
// evict them shows in the difference.
void BM_SteppedAfterPause(benchmark::State& State)
{
    static const char* const Labels[] = {"no pause", "after a 41 ms sleep",
                                         "after 41 ms of spinning"};
    State.SetLabel(Labels[State.range(0)]);
    TSteppedCard card(false);
    card.Advance(4 * 4096); // past the start
    double cpu = 0;
    for (auto _ : State) {
        const auto pause = std::chrono::milliseconds(41);
        if (State.range(0) == 1) {
            std::this_thread::sleep_for(pause);
        } else if (State.range(0) == 2) {
            const auto until = std::chrono::steady_clock::now() + pause;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const double c0 = ThreadCpuMicroseconds();
        card.Advance(4096);
        cpu += ThreadCpuMicroseconds() - c0;
    }
    State.counters["cpu_us"] = cpu / double(State.iterations());
}
BENCHMARK(BM_SteppedAfterPause)
    ->DenseRange(0, 2)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FixtureDesign(benchmark::State& State)
{
    const struct
    {
        const char* Component;
        double R, Rate;
    } cases[] = {{"1mH + 1.5", 10, 100000},
                 {"10uF + 0.05", 10, 44100},
                 {"100mH + 20", 100, 192000},
                 {"47nF", 1000, 8000}};
    const auto& c = cases[State.range(0)];
    State.SetLabel(std::string(c.Component) + ", R " + std::to_string(int(c.R)) + ", " +
                   std::to_string(int(c.Rate)) + " Hz");
    const TComponent zx = TComponent::Parse(c.Component);
    const TSimOptions o; // the default card: input 1 loads the junction
    std::size_t taps = 0;
    for (auto _ : State) {
        const TFixtureDesign d = DesignFixture(zx, c.R, c.Rate, o.FrontEnd.Input[1]);
        taps = d.Taps.size();
        benchmark::DoNotOptimize(taps);
    }
    State.counters["taps"] = double(taps);
}
BENCHMARK(BM_FixtureDesign)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_BlockConvolver(benchmark::State& State)
{
    TBlockConvolver conv;
    std::vector<double> taps(2 * FixtureBlock), in(FixtureBlock), out(FixtureBlock);
    for (std::size_t i = 0; i < taps.size(); ++i)
        taps[i] = 1.0 / double(i + 1);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = double(i % 7) - 3.0;
    conv.SetTaps(taps);
    for (auto _ : State) {
        conv.Process(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(std::int64_t(State.iterations()) * FixtureBlock);
}
BENCHMARK(BM_BlockConvolver);

void BM_GaussNoiseFill(benchmark::State& State)
{
    vornik::platform::sim::TGaussNoise noise(1);
    std::vector<double> out(2 * FixtureBlock);
    for (auto _ : State) {
        noise.Fill(out.data(), unsigned(out.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(std::int64_t(State.iterations()) * std::int64_t(out.size()));
}
BENCHMARK(BM_GaussNoiseFill);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

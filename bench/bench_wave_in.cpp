// The input stream's handling of one recorded block, as its data message
// runs it: conversion of both channels, the peak tests with both level
// callbacks installed, OnProcess (empty here), the position check and the
// hand-back to the device. The device is the scripted test device, so only
// the stream's own work is timed; the buffer keeps the content it was given
// once.
//
//   bench_wave_in
//
// Counters: frames per second of processor time; one block of 2048 frames
// at 44100 frames per second lasts 46 ms of sound.
#include "uWaveIn.h"
#include "wave_test_devices.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

using namespace wavetest;

struct TProbe : TWaveIn
{
    using TWaveIn::TWaveIn;
    using TWaveIn::WimData;
};

void BM_WimDataBlock(benchmark::State& State)
{
    const DWORD length = static_cast<DWORD>(State.range(0));
    TJournal j;
    j.Quiet = true;
    TScriptRig rig(j);
    bool ok = false;
    TProbe in(nullptr, ok, j.Sink());
    in.SetSampleRate(44100);
    in.SetBufferLength(length);
    in.OnOverload = [](std::int32_t) { return 0; };
    in.OnLowLevel = [](std::int32_t) { return 0; };
    in.OnProcess = [](TDataMatrix& Data) { return Data[0][0] > 2 ? 1 : 0; };
    in.Open();
    Pump();
    const auto wave = [](DWORD f, int ch) { return std::int16_t((f * 37 + ch * 911) % 20000); };
    rig.In().Deliver16(wave); // FalseBuffer
    Pump();
    for (int i = 0; i < in.BufferCount(); ++i)
        in.WimData(in.WaveHandle(), rig.In().Take16(wave)); // every buffer holds data
    for (auto _ : State) {
        WAVEHDR* h = rig.In().Current->Deliver([](char*, DWORD, DWORD) {}, false);
        in.WimData(in.WaveHandle(), h);
    }
    State.SetItemsProcessed(State.iterations() * length);
    in.Close();
    Pump();
}
BENCHMARK(BM_WimDataBlock)->Arg(2048)->Arg(4096)->Arg(8192);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The simulated card's signal chain: the output converter reading the queued
// playback buffers into the generator node (through the playback mixer's
// gains), the fixture (Zx and R, or its terminals shorted or open) as a
// filter, the inputs' front ends, the converter delay, and the input
// converter writing into the queued recording buffers (through the recording
// mixer's gains).
#include "uSimCardImpl.h"

#include <algorithm>
#include <cmath>

namespace vornik::platform::sim {

// Frames taken from the queue in one go.
constexpr std::uint64_t ChunkFrames = 1024;

// ---- output -----------------------------------------------------------------

void TSimCardImpl::SkipOutput(std::uint64_t Frames)
{
    // What is left when the queue runs dry was silence.
    if (Out.Queue)
        Out.Position += Out.Queue->Skip(Frames);
}

void TSimCardImpl::ProduceOutput(std::uint64_t Until)
{
    const std::uint64_t end = FrameAt(Until, Out.Fmt.nSamplesPerSec);
    if (end <= LineEnd)
        return;
    double g[2];
    PlaybackGains(g);
    // The frames are read where they are queued; this holds them only
    // while the stream's own gain scales them.
    const WORD align = Out.Fmt.nBlockAlign;
    if (OutFrames.size() < ChunkFrames * align)
        OutFrames.resize(ChunkFrames * align);
    double line[ChunkFrames];
    for (std::uint64_t j = LineEnd; j < end;) {
        const std::uint64_t want = std::min(end - j, ChunkFrames);
        const std::uint64_t got =
            Out.Queue
                ? Out.Queue->FetchInPlace(size_t(want), OutFrames.data(),
                                          [&](const char* P, std::size_t First, std::size_t Count) {
                                              JoinOutputFrames(Out.Fmt, g, P, Count, line + First);
                                          })
                : 0;
        Out.Position += got;
        // Nothing queued: the converter plays silence.
        std::fill(line + got, line + want, 0.0);
        for (std::uint64_t i = 0; i < want; ++i)
            LineRing[(j + i) & (LineRingSize - 1)] = line[i];
        j += want;
    }
    LineEnd = end;
}

// ---- input ------------------------------------------------------------------

void TSimCardImpl::LineValues(std::uint64_t First, unsigned Count, DWORD Rate, double* To) const
{
    if (LineRate == 0) {
        std::fill_n(To, Count, 0.0);
        return;
    }
    if (LineRate != Rate) {
        for (unsigned i = 0; i < Count; ++i) {
            const std::uint64_t n = First + i;
            std::uint64_t j = static_cast<std::uint64_t>(u128(n) * LineRate / Rate);
            double g = 0;
            if (j >= 1) {
                j -= 1;
                if (j >= LineStart && j < LineEnd && LineEnd - j <= LineRingSize)
                    g = LineRing[j & (LineRingSize - 1)];
            }
            To[i] = g;
        }
        return;
    }
    // The frames still in the ring, [lo, hi); the others were silence.
    const std::uint64_t lo =
        std::max(LineStart, LineEnd > LineRingSize ? LineEnd - LineRingSize : 0);
    const std::uint64_t hi = LineEnd;
    const std::uint64_t end = First + Count;
    const std::uint64_t from = std::clamp(lo, First, end), to = std::clamp(hi, from, end);
    std::fill_n(To, from - First, 0.0);
    for (std::uint64_t j = from; j < to; ++j)
        To[j - First] = LineRing[j & (LineRingSize - 1)];
    std::fill_n(To + (to - First), end - to, 0.0);
}

void TSimCardImpl::AnalogRun(std::uint64_t First, unsigned Count, double* X0, double* X1)
{
    // The generator node at these input frames into the fixture's block.
    double* const gen = FixtureIn.data() + BlockPos;
    LineValues(First, Count, In.Fmt.nSamplesPerSec, gen);
    // Input 0: the generator node as it was the fixture filter's delay ago
    // (its design delay and its block), so that both inputs stay aligned.
    std::copy_n(gen, Count, X0);
    GeneratorDelay.Process(AnalogIndex, FixtureBlock + FixturePreDelay, X0, Count);
    // Input 1: the junction, what the filter made of the block before.
    if (Open)
        std::fill_n(X1, Count, 0.0);
    else if (Shorted)
        std::copy_n(X0, Count, X1);
    else
        std::copy_n(FixtureOut.data() + BlockPos, Count, X1);
    BlockPos += Count;
    if (BlockPos == FixtureBlock) {
        Conv.Process(FixtureIn.data(), FixtureOut.data());
        BlockPos = 0;
    }
    FrontEnd.Process(X0, X1, Count);
    for (int c = 0; c < 2; ++c)
        ConverterDelay[c].Process(AnalogIndex, Faults.DelayFrames, c == 0 ? X0 : X1, Count);
    AnalogIndex += Count;
}

void TSimCardImpl::ForgetAnalogPast()
{
    Conv.Clear();
    std::fill(FixtureIn.begin(), FixtureIn.end(), 0.0);
    std::fill(FixtureOut.begin(), FixtureOut.end(), 0.0);
    BlockPos = 0;
    GeneratorDelay.Clear();
    FrontEnd.Clear();
    for (TDelayLine& d : ConverterDelay)
        d.Clear();
}

TInputConverter TSimCardImpl::InputConverter()
{
    TInputConverter conv;
    RecordingGains(conv.Recording);
    if (!(NoiseDbOfSigma == Faults.NoiseDb)) {
        NoiseSigma = std::pow(10.0, Faults.NoiseDb / 20);
        NoiseDbOfSigma = Faults.NoiseDb;
    }
    conv.Sigma = Faults.Noise ? NoiseSigma : 0.0;
    for (int c = 0; c < 2; ++c) {
        conv.Gain[c] = Faults.Gain[c];
        conv.Offset[c] = Faults.Offset[c];
    }
    conv.Clip = Faults.Clip;
    conv.ClipLevel = Faults.ClipLevel;
    conv.Quantise = Faults.Quantise;
    return conv;
}

void TSimCardImpl::Record(const TInputConverter& Converter, const double* const X[2],
                          unsigned Count)
{
    In.Position += Count;
    const auto convert = [&](unsigned First, unsigned Frames, char* P) {
        const double* const a[2] = {X[0] + First, X[1] + First};
        RecordFrames(Converter, Gauss, In.Fmt, a, Frames, P);
    };
    const std::size_t stored =
        In.Queue ? In.Queue->StoreInPlace(Count,
                                          [&](char* P, std::size_t First, std::size_t Frames) {
                                              convert(unsigned(First), unsigned(Frames), P);
                                          })
                 : 0;
    if (stored < Count) {
        // What finds no buffer queued is lost, converted all the same so
        // that the noise goes on as it would.
        char spare[FixtureBlock * 2 * sizeof(float)]; // the widest frame: two floats
        convert(unsigned(stored), Count - unsigned(stored), spare);
        Lost += Count - stored;
    }
}

void TSimCardImpl::ConsumeInput(std::uint64_t Until)
{
    const DWORD rate = In.Fmt.nSamplesPerSec;
    const std::uint64_t end = FrameAt(Until, rate);
    const TInputConverter conv = InputConverter();
    // A run stays inside one block of the fixture's filter.
    for (std::uint64_t n = InNext; n < end;) {
        unsigned count = unsigned(std::min<std::uint64_t>(end - n, FixtureBlock - BlockPos));
        double x0[FixtureBlock], x1[FixtureBlock];
        AnalogRun(n, count, x0, x1);
        const std::uint64_t first = n;
        n += count;
        if (Started && SlowFactor > 1) {
            // A slow input records one frame in SlowFactor.
            unsigned kept = 0;
            for (unsigned i = 0; i < count; ++i)
                if ((first + i) % SlowFactor == 0) {
                    x0[kept] = x0[i];
                    x1[kept] = x1[i];
                    ++kept;
                }
            count = kept;
        }
        const double* const x[2] = {x0, x1};
        if (Started && count > 0)
            Record(conv, x, count);
    }
    InNext = std::max(InNext, end);
    // A fault planned for the middle of a measurement: one second of sound
    // recorded without a break, the Zx terminals open.
    if (!PendingFault.Kind.empty() && Started && !Shorted && In.Position >= rate) {
        const std::string Kind = PendingFault.Kind;
        PendingFault.Kind.clear();
        Inject(Kind);
        FaultDone = true;
    }
}

void TSimCardImpl::Redesign(DWORD Rate)
{
    if (Rate == 0)
        return;
    Conv.SetTaps(
        DesignFixture(LoadZx.Valid() ? LoadZx : Zx, R, double(Rate), Opt.FrontEnd.Input[1]).Taps);
    if (FrontEndRate != Rate) {
        FrontEnd = TFrontEndFilter(Opt.FrontEnd, double(Rate));
        FrontEndRate = Rate;
    }
}

} // namespace vornik::platform::sim

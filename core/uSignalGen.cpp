#include "uSignalGen.h"

#include "uFour1.h"

#include <cmath>
#include <exception>

namespace {

constexpr long double Peak = 0.45L;
constexpr long double Span = 0.9L;

void CreationError(const TLogEvent& OnLog, const std::string& Operation, std::uint32_t Count,
                   std::uint64_t Index)
{
    WriteLog(OnLog,
             Operation + ": Signal creation error. Count= " + std::to_string(Count) +
                 ", Index= " + std::to_string(Index),
             false);
}

// Checks the layout; writes the "too small" line and returns false when the
// buffer cannot hold Frames frames.
bool CheckBuffer(std::size_t BufferBytes, const WAVEFORMATEX& Format, std::uint32_t Frames,
                 const std::string& Operation, const TLogEvent& OnLog)
{
    const std::size_t need = SignalBufferBytes(Frames, Format);
    if (need == 0 || BufferBytes < need) {
        WriteLog(OnLog,
                 Operation +
                     ": Signal creation error. Buffer too small. Count= " + std::to_string(Frames),
                 false);
        return false;
    }
    return true;
}

// Writes Value to every sample of frame Frame.
inline void WriteFrame(BYTE* Buffer, TSampleWriter Writer, std::size_t Frame,
                       std::size_t FrameBytes, std::size_t SampleBytes, WORD Channels,
                       long double Value)
{
    BYTE* f = Buffer + Frame * FrameBytes;
    for (WORD ch = 0; ch < Channels; ++ch)
        Writer(f + ch * SampleBytes, Value);
}

} // namespace

std::uint32_t MultiSinLength(std::uint32_t SampleRate)
{
    if (SampleRate < 75000)
        return 2048;
    if (SampleRate <= 150000)
        return 4096;
    return 8192;
}

bool TrapeziumShape(long double RiseTime, long double HoldTime, std::uint32_t SampleRate,
                    TTrapeziumShape& Shape)
{
    if (!std::isfinite(RiseTime) || !std::isfinite(HoldTime) || RiseTime < 0 || HoldTime < 0)
        return false;
    const long double rise = RiseTime * SampleRate;
    const long double ramp = std::nearbyint(rise > 1 ? rise : 1.0L);
    const long double hold = std::nearbyint(HoldTime * SampleRate);
    if (2 * (ramp + hold) > 0x7FFFFFFF)
        return false;
    Shape.RampFrames = std::uint32_t(ramp);
    Shape.HoldFrames = std::uint32_t(hold);
    Shape.Length = 2 * (Shape.RampFrames + Shape.HoldFrames);
    return true;
}

std::size_t SignalBufferBytes(std::uint32_t Frames, const WAVEFORMATEX& Format)
{
    return std::size_t(Frames) * Format.nChannels * (Format.wBitsPerSample / 8);
}

namespace {

// Writes Scale * Table[i] to every sample of frame i; on a rejected value
// the creation error line and false.
bool WriteTable(void* Buffer, const WAVEFORMATEX& Format, const TDataVector& Table,
                long double Scale, const std::string& Operation, const TLogEvent& OnLog,
                TSampleWriter Writer)
{
    const std::uint32_t L = std::uint32_t(Table.size());
    const TSampleWriter writer = Writer ? Writer : SelectWriter(Format.wBitsPerSample);
    const std::size_t sampleBytes = Format.wBitsPerSample / 8;
    const std::size_t frameBytes = sampleBytes * Format.nChannels;
    BYTE* const out = static_cast<BYTE*>(Buffer);
    std::uint32_t i = 0;
    try {
        for (; i < L; ++i)
            WriteFrame(out, writer, i, frameBytes, sampleBytes, Format.nChannels, Scale * Table[i]);
    } catch (const std::exception&) {
        CreationError(OnLog, Operation, L, i);
        return false;
    }
    return true;
}

} // namespace

bool FillMultiSin(void* Buffer, std::size_t BufferBytes, const WAVEFORMATEX& Format,
                  std::int32_t HighIndex, std::int32_t Step, std::int32_t /*NominalLength*/,
                  const std::string& Operation, const TLogEvent& OnLog, TSampleWriter Writer)
{
    const std::uint32_t L = MultiSinLength(Format.nSamplesPerSec);
    if (!CheckBuffer(BufferBytes, Format, L, Operation, OnLog))
        return false;
    if (HighIndex < 0 || Step < 0 || std::int64_t(HighIndex) * Step >= 31) {
        CreationError(OnLog, Operation, L, 0);
        return false;
    }

    // Divisor L: the period then holds exactly 2^(k*Step) cycles of component
    // k, so every component lies on its analysis bin of an L-frame block and
    // the looped period has no leakage.
    // sin(2 pi m i / L) = sin(2 pi ((m i) mod L) / L): one period of sines
    // serves every component, each value from an argument below pi / 2 (a
    // sine per frame and component, its argument up to m times larger, took
    // most of the time of a start). The quarter waves are mirrored exactly,
    // so the period is exactly odd: s(L - i) = -s(i).
    const long double divisor = static_cast<long double>(L);
    const std::uint32_t quarter = L / 4; // L is a multiple of 4
    TDataVector sine(L);
    for (std::uint32_t j = 0; j <= quarter; ++j) {
        const long double v = std::sin(TwoPi * static_cast<long double>(j) / divisor);
        sine[j] = v;
        sine[2 * quarter - j] = v;
        sine[(2 * quarter + j) % L] = -v;
        sine[(L - j) % L] = -v;
    }
    sine[0] = sine[2 * quarter] = 0;
    TDataVector table(L);
    long double peak = 0;
    for (std::uint32_t i = 0; i < L; ++i) {
        long double s = 0;
        for (std::int32_t k = 0; k <= HighIndex; ++k) {
            const std::uint64_t multiplier = std::uint64_t(1) << (k * Step);
            s += sine[(multiplier * i) % L];
        }
        table[i] = s;
        if (s > peak)
            peak = s;
    }
    if (!(peak > 0)) {
        CreationError(OnLog, Operation, L, 0);
        return false;
    }
    return WriteTable(Buffer, Format, table, Peak / peak, Operation, OnLog, Writer);
}

bool FillToneSignal(void* Buffer, std::size_t BufferBytes, const WAVEFORMATEX& Format, TToneSet Set,
                    const std::string& Operation, const TLogEvent& OnLog, TSampleWriter Writer)
{
    if (Set == TToneSet::Octave)
        return FillMultiSin(Buffer, BufferBytes, Format, 9, 1, 1024, Operation, OnLog, Writer);
    const std::uint32_t L = ToneBlockLength(Set, Format.nSamplesPerSec);
    if (L == 0) {
        WriteLog(OnLog,
                 Operation + ": Signal creation error. The standard tones need at least " +
                     std::to_string(StandardToneMinRate) + " frames per second.",
                 false);
        return false;
    }
    if (!CheckBuffer(BufferBytes, Format, L, Operation, OnLog))
        return false;

    // One period of sines for every tone, sin(2 pi c i / L) = sine[(c i) mod
    // L]; the second half mirrored, so that the period is exactly odd.
    const long double divisor = static_cast<long double>(L);
    TDataVector sine(L, 0.0L);
    for (std::uint32_t j = 1; 2 * j < L; ++j) {
        const long double v = std::sin(TwoPi * static_cast<long double>(j) / divisor);
        sine[j] = v;
        sine[L - j] = -v;
    }
    TDataVector table(L);
    long double peak = 0;
    for (std::uint32_t i = 0; i < L; ++i) {
        long double s = 0;
        for (const std::uint32_t c : ToneCycles(Set))
            s += sine[(std::uint64_t(c) * i) % L];
        table[i] = s;
        if (s > peak)
            peak = s;
    }
    if (!(peak > 0)) {
        CreationError(OnLog, Operation, L, 0);
        return false;
    }
    return WriteTable(Buffer, Format, table, Peak / peak, Operation, OnLog, Writer);
}

bool FillTrapezium(void* Buffer, std::size_t BufferBytes, const WAVEFORMATEX& Format,
                   long double RiseTime, long double HoldTime, const std::string& Operation,
                   const TLogEvent& OnLog, TSampleWriter Writer)
{
    TTrapeziumShape shape;
    if (!TrapeziumShape(RiseTime, HoldTime, Format.nSamplesPerSec, shape)) {
        CreationError(OnLog, Operation, 0, 0);
        return false;
    }
    const std::uint32_t L = shape.Length;
    if (!CheckBuffer(BufferBytes, Format, L, Operation, OnLog))
        return false;

    const TSampleWriter writer = Writer ? Writer : SelectWriter(Format.wBitsPerSample);
    const std::size_t sampleBytes = Format.wBitsPerSample / 8;
    const std::size_t frameBytes = sampleBytes * Format.nChannels;
    BYTE* const out = static_cast<BYTE*>(Buffer);
    const long double nr = static_cast<long double>(shape.RampFrames);
    std::uint32_t p = 0;
    try {
        for (std::uint32_t k = 1; k <= shape.RampFrames; ++k, ++p)
            WriteFrame(out, writer, p, frameBytes, sampleBytes, Format.nChannels,
                       -Peak + Span * k / nr);
        for (std::uint32_t k = 0; k < shape.HoldFrames; ++k, ++p)
            WriteFrame(out, writer, p, frameBytes, sampleBytes, Format.nChannels, Peak);
        for (std::uint32_t k = 1; k <= shape.RampFrames; ++k, ++p)
            WriteFrame(out, writer, p, frameBytes, sampleBytes, Format.nChannels,
                       Peak - Span * k / nr);
        for (std::uint32_t k = 0; k < shape.HoldFrames; ++k, ++p)
            WriteFrame(out, writer, p, frameBytes, sampleBytes, Format.nChannels, -Peak);
    } catch (const std::exception&) {
        CreationError(OnLog, Operation, L, p);
        return false;
    }
    return true;
}

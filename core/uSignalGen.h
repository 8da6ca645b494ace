// Computation of the two test signals into plain memory blocks of a PCM
// stream's layout: frames of Format.nChannels samples, every sample of a
// frame carrying the same value, samples of Format.wBitsPerSample / 8 bytes
// written by the 16-bit writer when wBitsPerSample is 16 and by the 8-bit
// writer otherwise. Sample values stay within +-0.45 of full scale.
//
// The output stream sizes its buffers with MultiSinLength / TrapeziumShape and
// SignalBufferBytes, allocates them, fills each with FillMultiSin or
// FillTrapezium (both buffers receive identical content, so the second may
// also be a copy of the first) and opens the device only when the fill
// succeeded.
//
// Failures write one error line (Normal = false) through OnLog, when set,
// beginning with Operation (e.g. "TWaveOut.MultiSin"):
//   "<Operation>: Signal creation error. Count= <L>, Index= <frame>"
// when a sample writer rejects a value (or the parameters give no signal:
// Index= 0; for trapezoid times that give no period also Count= 0), and
//   "<Operation>: Signal creation error. Buffer too small. Count= <L>"
// when the buffer given cannot hold the period. Writer, when given, replaces
// the writer chosen by bits per sample (it must write wBitsPerSample / 8
// bytes and throw to reject a value). Nothing here allocates
// except FillMultiSin's table of L sums. Plain computation; any thread.
#pragma once

#include "uCommon.h"
#include "uToneSet.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Period of the multi-sine in frames: 2048 below 75000 frames per second,
// 4096 from 75000 to 150000, 8192 above.
std::uint32_t MultiSinLength(std::uint32_t SampleRate);

// Frame counts of the trapezoid: ramps of RampFrames = round(max(RiseTime *
// rate, 1)), flat parts of HoldFrames = round(HoldTime * rate) (halves to
// even), period Length = 2 * (RampFrames + HoldFrames).
struct TTrapeziumShape
{
    std::uint32_t RampFrames = 0;
    std::uint32_t HoldFrames = 0;
    std::uint32_t Length = 0;
};

// Computes the trapezoid's frame counts. Returns false (Shape unchanged) when
// a time is negative or not finite or the period does not fit 31 bits.
bool TrapeziumShape(long double RiseTime, long double HoldTime, std::uint32_t SampleRate,
                    TTrapeziumShape& Shape);

// Bytes of one buffer of Frames frames in Format's layout:
// Frames * nChannels * (wBitsPerSample / 8).
std::size_t SignalBufferBytes(std::uint32_t Frames, const WAVEFORMATEX& Format);

// Fills one period (MultiSinLength(Format.nSamplesPerSec) frames) of
//   s(i) = sum_{k=0..HighIndex} sin(2 pi * 2^(k*Step) * i / L),  i = 0 .. L-1,
// scaled so that its positive peak is 0.45, into Buffer (BufferBytes bytes
// available). Component k makes exactly 2^(k*Step) cycles per period, so the
// looped period puts each component on its own bin of an L-frame block, with
// no leakage into other bins. The period is odd: s(0) = 0, s(L - i) = -s(i).
// HighIndex must be >= 0, Step >= 0 and HighIndex*Step < 31, else no signal
// exists and the error line (Index= 0) is written. NominalLength is accepted
// and not used. Returns true when the whole period was written.
bool FillMultiSin(void* Buffer, std::size_t BufferBytes, const WAVEFORMATEX& Format,
                  std::int32_t HighIndex, std::int32_t Step, std::int32_t NominalLength,
                  const std::string& Operation, const TLogEvent& OnLog,
                  TSampleWriter Writer = nullptr);

// Fills one period (ToneBlockLength(Set, Format.nSamplesPerSec) frames) of
// the measuring signal of a tone set into Buffer: the octave set is exactly
// FillMultiSin with HighIndex 9 and Step 1; the standard set is
//   s(i) = sum_{k=0..9} sin(2 pi * c_k * i / L),  c_k = ToneCycles(Standard)
// under the same rules (unit amplitudes, phase 0, positive peak scaled to
// 0.45, odd period: s(0) = 0, s(L - i) = -s(i)). A rate that cannot play the
// set writes "<Operation>: Signal creation error. The standard tones need at
// least 22050 frames per second." Returns true when the whole period was
// written.
bool FillToneSignal(void* Buffer, std::size_t BufferBytes, const WAVEFORMATEX& Format, TToneSet Set,
                    const std::string& Operation, const TLogEvent& OnLog,
                    TSampleWriter Writer = nullptr);

// Fills one period of the symmetric trapezoid (rising ramp of RampFrames
// frames from one step above -0.45 to +0.45, HoldFrames at +0.45, falling
// ramp to -0.45, HoldFrames at -0.45) for Format.nSamplesPerSec into Buffer.
// Returns true when the whole period was written.
bool FillTrapezium(void* Buffer, std::size_t BufferBytes, const WAVEFORMATEX& Format,
                   long double RiseTime, long double HoldTime, const std::string& Operation,
                   const TLogEvent& OnLog, TSampleWriter Writer = nullptr);

// Shared vocabulary of the measurement core: the log sink, the PCM wave
// format procedures, the sample converters, the block containers and the
// processing chain that recorded blocks pass through.
//
// Everything here is plain computation on memory, used on the program's one
// (GUI) thread; nothing is locked.
#pragma once

#include "WinTypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// One line for the message log. Normal is true for an ordinary line and false
// for an error line. An empty sink means "write nothing".
using TLogEvent = std::function<void(const std::string& Text, bool Normal)>;

// Writes Text through Sink when one is set.
inline void WriteLog(const TLogEvent& Sink, const std::string& Text, bool Normal)
{
    if (Sink)
        Sink(Text, Normal);
}

// ---------------------------------------------------------------------------
// Wave format

// Writes the default format: PCM, 2 channels, 8 bits, 11025 frames per second,
// cbSize 0. nBlockAlign and nAvgBytesPerSec keep their values; call
// UpdateWaveFormat before the record is used.
void InitWaveFormat(WAVEFORMATEX& Format);

// Recomputes nBlockAlign = nChannels * (wBitsPerSample / 8) and
// nAvgBytesPerSec = nSamplesPerSec * nBlockAlign. Throws std::range_error when
// the block alignment does not fit 16 bits and std::overflow_error when the
// byte rate does not fit 32 bits; the record is then left unchanged.
void UpdateWaveFormat(WAVEFORMATEX& Format);

// True when Format is one the wave streams handle: at most 2 channels, at most
// 16 bits per sample and at most 100000 frames per second.
bool WaveFormatInRange(const WAVEFORMATEX& Format);

// The first of Count devices for which Usable answers true, or -1.
int FirstUsableDevice(int Count, const std::function<bool(int Device)>& Usable);

// Finds the richest format a device accepts. Starts from InitWaveFormat, then
// doubles nChannels and wBitsPerSample while Query accepts the result, and
// finds the highest accepted nSamplesPerSec by doubling and then halving the
// gap. Query tests the current contents of Format. Ends with UpdateWaveFormat.
// Throws std::overflow_error ("<Owner>.ProbeFormat: value overflow" or
// "<Owner>.ProbeFormat: rate overflow") when a value cannot be doubled.
void ProbeRichestFormat(WAVEFORMATEX& Format, const std::function<bool()>& Query,
                        const std::string& Owner);

// ---------------------------------------------------------------------------
// Sample converters. Full scale is +-1. An 8-bit sample is an unsigned byte
// with its zero at 127.5; a 16-bit sample is a signed little-endian integer
// (the address need not be aligned). The writers round to the nearest
// integer, an exact half going to the even neighbour, and throw
// std::range_error (storing nothing) for a value outside the sample's range:
//   ExtendedToByte accepts v = Value*127.5+127.5 in [-0.5, 255.5),
//   ExtendedToSmallInt accepts v = Value*32767.5 in [-32768.5, 32767.5).
// Writers share one shape and readers another, so that a stream can keep one
// of each in a variable and choose it once by bits per sample (SelectWriter,
// SelectReader).

using TSampleWriter = void (*)(void* Dest, long double Value);
using TSampleReader = long double (*)(const void* Src);

void ExtendedToByte(void* Dest, long double Value);
void ExtendedToSmallInt(void* Dest, long double Value);
long double ByteToExtended(const void* Src);
long double SmallIntToExtended(const void* Src);

// The 16-bit pair for 16 bits per sample, the 8-bit pair for any other value.
TSampleWriter SelectWriter(WORD BitsPerSample);
TSampleReader SelectReader(WORD BitsPerSample);

// 1/127.5 and 1/32767.5, rounded once to long double.
inline constexpr long double K8 = 1.0L / 127.5L;
inline constexpr long double K16 = 1.0L / 32767.5L;

// ---------------------------------------------------------------------------
// Block containers: one vector of samples (or spectrum) per channel, channel 0
// first. All vectors of a recorded block have the same length.

using TDataVector = std::vector<long double>;
using TDataMatrix = std::vector<TDataVector>;

// Reads a block of Frames interleaved frames of Data.size() channels at Src
// (8 or 16 bits per sample, as SelectReader chooses) into Data[ch][0 ..
// Frames), each value exactly as the reader gives it, and sets Peaks[ch] to
// the largest absolute value of channel ch (0 for no frames), exactly the
// value a pass over the converted samples finds. One pass over the memory;
// the peaks come from the stored integers. Every Data[ch] must hold at least
// Frames values and Peaks Data.size() entries. Allocates nothing.
void ReadBlock(const void* Src, std::size_t Frames, WORD BitsPerSample, TDataMatrix& Data,
               long double* Peaks);

// A correction x := (x - Offset) * Gain of one channel's values; Apply false
// leaves them as read.
struct TSampleCorrection
{
    bool Apply = false;
    long double Offset = 0;
    long double Gain = 1;
};

// Fills the corrections of Count channels (Out[0 .. Count)).
using TCorrectionEvent = std::function<void(TSampleCorrection* Out, std::size_t Count)>;

// The peaks ReadBlock gives for the same block (Channels channels), without
// converting the samples: one pass over the stored integers.
void BlockPeaks(const void* Src, std::size_t Frames, WORD BitsPerSample, std::size_t Channels,
                long double* Peaks);

// Reads the block as ReadBlock does and corrects channel ch by
// Corrections[ch] (one entry per vector of Data) on the way: every value is
// exactly what ReadBlock followed by x := (x - Offset) * Gain leaves, in one
// pass. No peaks (BlockPeaks gives them). Allocates nothing.
void ReadBlockCorrected(const void* Src, std::size_t Frames, WORD BitsPerSample, TDataMatrix& Data,
                        const TSampleCorrection* Corrections);

// The largest magnitude among Start and the N values at X: the value that
// Start = std::max(Start, std::fabs(x)) leaves after running over them in
// order (a NaN is passed over). Start is 0 or an earlier such result.
// Exactly that value, found by comparing the stored bits where they allow it.
long double PeakMagnitude(const long double* X, std::size_t N, long double Start);

// A processing callback: receives the caller's block itself (it may change it
// in place) and returns 0 to go on, non-zero to stop.
using TProcessingEvent = std::function<std::int32_t(TDataMatrix& Data)>;

// An ordered chain of processing callbacks. The object owns Chain but not the
// objects the callbacks belong to. Descendants report through OnLog.
class TSignalProcessing
{
public:
    virtual ~TSignalProcessing() = default;

    // Appends Proc to Chain. Adding the same callback twice runs it twice.
    virtual void AddProcessing(TProcessingEvent Proc);

    // Runs the chain on Data in order of addition; returns the first non-zero
    // result at once (later callbacks are not called), else 0. A callback
    // added while the chain runs takes part from the next call. Exceptions
    // from a callback pass through. Allocates nothing.
    virtual std::int32_t Process(TDataMatrix& Data);

    // A deque keeps the entries in place when one is appended while the chain
    // runs.
    std::deque<TProcessingEvent> Chain;
    TLogEvent OnLog;
};

// ---------------------------------------------------------------------------
// Number text, always with "." as decimal separator whatever the locale.

// Value rounded to Digits significant digits (1..18) in general format: plain
// decimal notation without trailing zeros when the rounded value is 0 or its
// magnitude lies in [0.0001, 10^Digits); otherwise scientific notation such
// as 1E3, 3.42E4, -1.5E-5. Infinities and NaN give "INF", "-INF", "NAN".
std::string FloatToStrG(long double Value, int Digits);

// General format with up to 15 significant digits (10, 4.7, 0.22, 1E-5).
std::string FloatToStr(long double Value);

// Parses Text as a decimal floating-point number with "." as separator
// (leading and trailing blanks allowed, optional sign and exponent). Returns
// false, leaving Value unchanged, for anything else (including inf and nan).
bool TryStrToFloat(const std::string& Text, long double& Value);

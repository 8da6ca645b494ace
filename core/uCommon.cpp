/*
 * Converts between stored PCM samples and long double values, finds peaks, and formats and parses
 * numbers as text. A wave format is first filled in or probed, then its two derived fields are
 * recomputed from the others. Blocks of interleaved frames are split into one vector per channel:
 * mono and stereo take inlined loops over the stored integers, while other layouts call a
 * converter chosen by bits per sample, and both routes have to give identical values.
 * TSignalProcessing runs callbacks on a block in order until one returns non-zero; its chain is
 * the only state kept between calls.
 */
#include "uCommon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

void InitWaveFormat(WAVEFORMATEX& Format)
{
    Format.wFormatTag = WAVE_FORMAT_PCM;
    Format.nChannels = 2;
    Format.wBitsPerSample = 8;
    Format.nSamplesPerSec = 11025;
    Format.cbSize = 0;
}

void UpdateWaveFormat(WAVEFORMATEX& Format)
{
    // The product cannot overflow 32 bits: at most 65535 * 8191. The division drops a remainder,
    // so 12 bits count as one byte. For 2 channels of 8 bits at 11025 frames per second the
    // alignment is 2 and the byte rate 22050.
    const std::uint32_t align =
        std::uint32_t(Format.nChannels) * std::uint32_t(Format.wBitsPerSample / 8);
    if (align > 0xFFFFu)
        throw std::range_error("UpdateWaveFormat: block alignment out of range");
    // Widened to 64 bits before multiplying, so that the check below sees the true product and not
    // a wrapped one. Both checks come before the first store, which is what keeps the record
    // unchanged on a throw.
    const std::uint64_t rate = std::uint64_t(Format.nSamplesPerSec) * align;
    if (rate > 0xFFFFFFFFull)
        throw std::overflow_error("UpdateWaveFormat: byte rate overflow");
    Format.nBlockAlign = WORD(align);
    Format.nAvgBytesPerSec = DWORD(rate);
}

// Tests upper limits only, and does not look at the format tag or the derived fields.
bool WaveFormatInRange(const WAVEFORMATEX& Format)
{
    return Format.nChannels <= 2 && Format.wBitsPerSample <= 16 && Format.nSamplesPerSec <= 100000;
}

// Asks in ascending order and stops at the first yes, so later devices are not touched. A Count of
// 0 or less asks nothing and gives -1.
int FirstUsableDevice(int Count, const std::function<bool(int Device)>& Usable)
{
    for (int d = 0; d < Count; ++d) {
        if (Usable(d))
            return d;
    }
    return -1;
}

// Query takes no argument and must look at the same Format object that is changed here. The
// derived fields are recomputed only at the end, so a Query that depends on them has to update
// them itself.
void ProbeRichestFormat(WAVEFORMATEX& Format, const std::function<bool()>& Query,
                        const std::string& Owner)
{
    InitWaveFormat(Format);

    // The largest value that can be doubled is 32767. This also ends the search when Query accepts
    // everything: the channels go 2, 4, 8 and so on to 32768, and the next doubling throws.
    const auto doubled16 = [&Owner](WORD v) {
        if (v > std::numeric_limits<WORD>::max() / 2)
            throw std::overflow_error(Owner + ".ProbeFormat: value overflow");
        return static_cast<WORD>(v * 2);
    };

    // Each round saves the current value before trying its double, so after a refusal saved holds
    // the last good one and Format the refused one; hence the restore after the loop. The starting
    // value is taken as accepted without a query: if 4 channels are refused, the result is 2.
    WORD saved;
    do {
        saved = Format.nChannels;
        Format.nChannels = doubled16(saved);
    } while (Query());
    Format.nChannels = saved;

    // Runs with the channel count already settled, so the width found is one accepted together
    // with it. With 16 accepted and 32 refused, the result is 16.
    do {
        saved = Format.wBitsPerSample;
        Format.wBitsPerSample = doubled16(saved);
    } while (Query());
    Format.wBitsPerSample = saved;

    // Doubles from 11025 until a rate is refused. Afterwards lo is the last rate taken as accepted
    // and hi the first one refused, the bracket that the halving below starts from.
    DWORD lo;
    do {
        lo = Format.nSamplesPerSec;
        if (lo > std::numeric_limits<DWORD>::max() / 2)
            throw std::overflow_error(Owner + ".ProbeFormat: rate overflow");
        Format.nSamplesPerSec = lo * 2;
    } while (Query());
    DWORD hi = Format.nSamplesPerSec;

    // Keeps lo accepted and hi refused, and stops when they are neighbours; a gap of at least 2
    // puts the midpoint strictly between them, so every round shrinks it. With a limit of 48000
    // the bracket 44100..88200 tries 66150, 55125 and 49612 (refused), then 46856 (accepted), and
    // ends at lo = 48000. This relies on every rate below an accepted one being accepted too. The
    // sum is 64 bits wide because lo + hi may exceed 32.
    while (std::uint64_t(lo) + 2 <= hi) {
        Format.nSamplesPerSec = static_cast<DWORD>((std::uint64_t(lo) + hi) / 2);
        if (Query())
            lo = Format.nSamplesPerSec;
        else
            hi = Format.nSamplesPerSec;
    }
    // The last rate tried may have been a refused one, so the accepted bound is put back before
    // the derived fields are computed.
    Format.nSamplesPerSec = lo;
    UpdateWaveFormat(Format);
}

void ExtendedToByte(void* Dest, long double Value)
{
    // -1 gives 0 and 1 gives 255. Silence falls on the half 127.5 and goes to the even neighbour,
    // 128, under the default rounding mode.
    const long double n = std::nearbyint(Value * 127.5L + 127.5L);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(n >= 0.0L && n <= 255.0L))
        throw std::range_error("ExtendedToByte: value out of range");
    *static_cast<BYTE*>(Dest) = BYTE(n);
}

void ExtendedToSmallInt(void* Dest, long double Value)
{
    // The range is not symmetric: -1 gives -32767.5, which rounds to the even -32768 and is
    // stored, while +1 gives 32767.5, which rounds to 32768 and throws. Callers have to stay
    // slightly below positive full scale.
    const long double n = std::nearbyint(Value * 32767.5L);
    if (!(n >= -32768.0L && n <= 32767.0L))
        throw std::range_error("ExtendedToSmallInt: value out of range");
    // Stored byte by byte, low byte first, so neither the alignment of Dest nor the byte order of
    // the machine matters.
    const std::uint16_t u = std::uint16_t(std::int16_t(n));
    BYTE* d = static_cast<BYTE*>(Dest);
    d[0] = BYTE(u & 0xFFu);
    d[1] = BYTE(u >> 8);
}

long double ByteToExtended(const void* Src)
{
    // No byte reads as exactly 0: 127 and 128 give -0.5 * K8 and +0.5 * K8.
    return (static_cast<long double>(*static_cast<const BYTE*>(Src)) - 127.5L) * K8;
}

long double SmallIntToExtended(const void* Src)
{
    const BYTE* s = static_cast<const BYTE*>(Src);
    // The bytes are joined as unsigned and only then reinterpreted as signed: FF FF becomes 65535
    // and then -1.
    const std::int16_t v = std::int16_t(std::uint16_t(s[0] | (std::uint16_t(s[1]) << 8)));
    return static_cast<long double>(v) * K16;
}

namespace {

// One pass over the frames: every channel's value by the reader's
// arithmetic, and the largest magnitude as an integer, kept in a register.
// Sample8 and Sample16 give the stored integer and its distance from the
// zero in units that map exactly onto the value's magnitude.
template <std::size_t Channels, typename TRead, typename TValue, typename TMagnitude>
void ReadFrames(const BYTE* Src, std::size_t Frames, std::size_t FrameBytes,
                std::size_t SampleBytes, long double* const* Out, long double* Peaks, TRead Read,
                TValue Value, TMagnitude Magnitude, long double PeakScale)
{
    // Peaks are kept as int because the magnitude of -32768 does not fit 16 bits. Starting from 0
    // also gives the peak of a block without frames.
    int peak[Channels] = {};
    for (std::size_t j = 0; j < Frames; ++j, Src += FrameBytes) {
        for (std::size_t ch = 0; ch < Channels; ++ch) {
            const int s = Read(Src + ch * SampleBytes);
            Out[ch][j] = Value(s);
            const int m = Magnitude(s);
            peak[ch] = m > peak[ch] ? m : peak[ch];
        }
    }
    for (std::size_t ch = 0; ch < Channels; ++ch)
        Peaks[ch] = static_cast<long double>(peak[ch]) * PeakScale;
}

template <std::size_t Channels>
void ReadFramesOf(const BYTE* Src, std::size_t Frames, WORD BitsPerSample, long double* const* Out,
                  long double* Peaks)
{
    // Any width other than 16 is read as 8-bit, as in SelectReader. The 8-bit magnitude is doubled
    // to stay an integer: bytes 127 and 128 give 1, bytes 0 and 255 give 255, and the factor 0.5 *
    // K8 takes the doubling back.
    if (BitsPerSample == 16) {
        // |s * K16| = |s| * K16, and rounding keeps the order: the peak of the
        // values is the largest |s| times K16.
        ReadFrames<Channels>(
            Src, Frames, 2 * Channels, 2, Out, Peaks,
            [](const BYTE* p) { return int(std::int16_t(std::uint16_t(p[0] | (p[1] << 8)))); },
            [](int s) { return static_cast<long double>(s) * K16; },
            [](int s) { return s < 0 ? -s : s; }, K16);
    } else {
        // |b - 127.5| = |2b - 255| / 2, exactly.
        ReadFrames<Channels>(
            Src, Frames, Channels, 1, Out, Peaks, [](const BYTE* p) { return int(*p); },
            [](int b) { return (static_cast<long double>(b) - 127.5L) * K8; },
            [](int b) { return 2 * b > 255 ? 2 * b - 255 : 255 - 2 * b; }, 0.5L * K8);
    }
}

// The peaks of ReadFrames alone, from the stored integers.
template <std::size_t Channels, typename TRead, typename TMagnitude>
void PeakFrames(const BYTE* Src, std::size_t Frames, std::size_t FrameBytes,
                std::size_t SampleBytes, long double* Peaks, TRead Read, TMagnitude Magnitude,
                long double PeakScale)
{
    int peak[Channels] = {};
    for (std::size_t j = 0; j < Frames; ++j, Src += FrameBytes) {
        for (std::size_t ch = 0; ch < Channels; ++ch) {
            const int m = Magnitude(Read(Src + ch * SampleBytes));
            peak[ch] = m > peak[ch] ? m : peak[ch];
        }
    }
    for (std::size_t ch = 0; ch < Channels; ++ch)
        Peaks[ch] = static_cast<long double>(peak[ch]) * PeakScale;
}

// The values of ReadFrames, each corrected while it is still in a register:
// the converted value is the one ReadFrames would store (the registers hold
// long double as memory does), so the result is that of a second pass.
template <std::size_t Channels, typename TRead, typename TValue>
void CorrectedFrames(const BYTE* Src, std::size_t Frames, std::size_t FrameBytes,
                     std::size_t SampleBytes, long double* const* Out,
                     const TSampleCorrection* Corrections, TRead Read, TValue Value)
{
    // With every channel corrected, the inner loop needs no test per sample.
    bool all = true;
    for (std::size_t ch = 0; ch < Channels; ++ch)
        all = all && Corrections[ch].Apply;
    if (all) {
        // Local copies, because Out and Corrections both refer to long double: without them each
        // store through Out could change an offset or gain as far as the compiler knows, forcing
        // it to load them again.
        long double offset[Channels], gain[Channels];
        for (std::size_t ch = 0; ch < Channels; ++ch) {
            offset[ch] = Corrections[ch].Offset;
            gain[ch] = Corrections[ch].Gain;
        }
        for (std::size_t j = 0; j < Frames; ++j, Src += FrameBytes)
            for (std::size_t ch = 0; ch < Channels; ++ch)
                Out[ch][j] = (Value(Read(Src + ch * SampleBytes)) - offset[ch]) * gain[ch];
        return;
    }
    // Reached when at least one channel is to be left as read. The Offset and Gain of such a
    // channel are ignored, whatever they hold.
    for (std::size_t j = 0; j < Frames; ++j, Src += FrameBytes)
        for (std::size_t ch = 0; ch < Channels; ++ch) {
            const long double v = Value(Read(Src + ch * SampleBytes));
            const TSampleCorrection& c = Corrections[ch];
            Out[ch][j] = c.Apply ? (v - c.Offset) * c.Gain : v;
        }
}

// As function objects, so that the frame loops inline them.
struct TRead16
{
    int operator()(const BYTE* p) const
    {
        return int(std::int16_t(std::uint16_t(p[0] | (p[1] << 8))));
    }
};
struct TRead8
{
    int operator()(const BYTE* p) const { return int(*p); }
};
// The arithmetic here and in TValue8 has to stay the same as in SmallIntToExtended and
// ByteToExtended; otherwise a corrected block would differ from one read by ReadBlock and
// corrected afterwards.
struct TValue16
{
    long double operator()(int s) const { return static_cast<long double>(s) * K16; }
};
struct TValue8
{
    long double operator()(int b) const { return (static_cast<long double>(b) - 127.5L) * K8; }
};
constexpr TRead16 Read16;
constexpr TRead8 Read8;
constexpr TValue16 Value16;
constexpr TValue8 Value8;

// PeakFrames for 16-bit samples: the largest and the smallest sample of each
// of eight lanes, then the larger of max and -min per channel. Eight samples
// are a whole number of frames, so a lane keeps one channel; the lanes'
// loop is plain integer code that the compiler turns into vector code.
template <std::size_t Channels>
void PeakFrames16(const BYTE* Src, std::size_t Frames, long double* Peaks)
{
    static_assert(8 % Channels == 0);
    constexpr std::size_t Lanes = 8;
    const std::size_t samples = Frames * Channels;
    // Tracking maximum and minimum separately keeps the lanes in 16 bits, where the magnitude of
    // -32768 would overflow. Starting at 0 means hi is never negative and lo never positive.
    std::int16_t hi[Lanes] = {}, lo[Lanes] = {};
    std::size_t i = 0;
    for (; i + Lanes <= samples; i += Lanes)
        for (std::size_t k = 0; k < Lanes; ++k) {
            const std::int16_t s = std::int16_t(Read16(Src + 2 * (i + k)));
            hi[k] = std::max(hi[k], s);
            lo[k] = std::min(lo[k], s);
        }
    int peak[Channels] = {};
    for (std::size_t k = 0; k < Lanes; ++k) {
        const std::size_t ch = k % Channels;
        // Negated as int, since 32768 does not fit int16_t. For stereo, the even lanes feed
        // channel 0 and the odd ones channel 1.
        peak[ch] = std::max({peak[ch], int(hi[k]), -int(lo[k])});
    }
    // The up to seven samples left over. Here i starts at a multiple of 8, so i % Channels is
    // still the channel: five stereo frames are 10 samples, and samples 8 and 9 belong to channels
    // 0 and 1.
    for (; i < samples; ++i) {
        const int s = Read16(Src + 2 * i);
        const std::size_t ch = i % Channels;
        peak[ch] = std::max(peak[ch], s < 0 ? -s : s);
    }
    for (std::size_t ch = 0; ch < Channels; ++ch)
        Peaks[ch] = static_cast<long double>(peak[ch]) * K16;
}

} // namespace

void BlockPeaks(const void* Src, std::size_t Frames, WORD BitsPerSample, std::size_t Channels,
                long double* Peaks)
{
    const BYTE* const src = static_cast<const BYTE*>(Src);
    const bool wide = BitsPerSample == 16;
    // Twice the distance from 127.5, the same formula as in ReadFramesOf and paired with the same
    // 0.5 * K8; the two must change together, or the peaks would no longer match those of
    // ReadBlock.
    const auto mag8 = [](int b) { return 2 * b > 255 ? 2 * b - 255 : 255 - 2 * b; };
    if (Channels == 2) {
        if (wide)
            PeakFrames16<2>(src, Frames, Peaks);
        else
            PeakFrames<2>(src, Frames, 2, 1, Peaks, Read8, mag8, 0.5L * K8);
    } else if (Channels == 1) {
        if (wide)
            PeakFrames16<1>(src, Frames, Peaks);
        else
            PeakFrames<1>(src, Frames, 1, 1, Peaks, Read8, mag8, 0.5L * K8);
    } else {
        // Any other channel count goes through the converter, one channel at a time. Sample ch of
        // frame j lies at (j * Channels + ch) * sampleBytes: with 4 channels of 16 bits, frame 3,
        // channel 2 is at byte 28.
        const TSampleReader reader = SelectReader(BitsPerSample);
        const std::size_t sampleBytes = wide ? 2 : 1;
        for (std::size_t ch = 0; ch < Channels; ++ch) {
            long double peak = 0;
            for (std::size_t j = 0; j < Frames; ++j)
                peak = std::max(peak, std::fabs(reader(src + (j * Channels + ch) * sampleBytes)));
            Peaks[ch] = peak;
        }
    }
}

void ReadBlockCorrected(const void* Src, std::size_t Frames, WORD BitsPerSample, TDataMatrix& Data,
                        const TSampleCorrection* Corrections)
{
    const BYTE* const src = static_cast<const BYTE*>(Src);
    const std::size_t channels = Data.size();
    const bool wide = BitsPerSample == 16;
    if (channels == 1 || channels == 2) {
        // Plain pointers to the channel vectors for the inlined loops. Nothing here resizes Data,
        // so the vectors must have their length before the call.
        long double* out[2] = {};
        for (std::size_t ch = 0; ch < channels; ++ch)
            out[ch] = Data[ch].data();
        if (channels == 2) {
            if (wide)
                CorrectedFrames<2>(src, Frames, 4, 2, out, Corrections, Read16, Value16);
            else
                CorrectedFrames<2>(src, Frames, 2, 1, out, Corrections, Read8, Value8);
        } else {
            if (wide)
                CorrectedFrames<1>(src, Frames, 2, 2, out, Corrections, Read16, Value16);
            else
                CorrectedFrames<1>(src, Frames, 1, 1, out, Corrections, Read8, Value8);
        }
        return;
    }
    const TSampleReader reader = SelectReader(BitsPerSample);
    const std::size_t sampleBytes = wide ? 2 : 1;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const TSampleCorrection& c = Corrections[ch];
        for (std::size_t j = 0; j < Frames; ++j) {
            const long double v = reader(src + (j * channels + ch) * sampleBytes);
            Data[ch][j] = c.Apply ? (v - c.Offset) * c.Gain : v;
        }
    }
}

void ReadBlock(const void* Src, std::size_t Frames, WORD BitsPerSample, TDataMatrix& Data,
               long double* Peaks)
{
    const BYTE* const src = static_cast<const BYTE*>(Src);
    const std::size_t channels = Data.size();
    long double* out[2] = {};
    if (channels == 1 || channels == 2) {
        for (std::size_t ch = 0; ch < channels; ++ch)
            out[ch] = Data[ch].data();
        if (channels == 1)
            ReadFramesOf<1>(src, Frames, BitsPerSample, out, Peaks);
        else
            ReadFramesOf<2>(src, Frames, BitsPerSample, out, Peaks);
        return;
    }
    // Any other layout, one channel at a time through the reader.
    const TSampleReader reader = SelectReader(BitsPerSample);
    const std::size_t sampleBytes = BitsPerSample == 16 ? 2 : 1;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        long double peak = 0;
        for (std::size_t j = 0; j < Frames; ++j) {
            const long double v = reader(src + (j * channels + ch) * sampleBytes);
            Data[ch][j] = v;
            peak = std::max(peak, std::fabs(v));
        }
        Peaks[ch] = peak;
    }
}

namespace {

long double PeakMagnitudeByValue(const long double* X, std::size_t N, long double Start)
{
    // The running value has to be the first argument of std::max: a comparison with NaN is false
    // and the first argument is then returned, which is how a NaN sample is skipped.
    long double p = Start;
    for (std::size_t i = 0; i < N; ++i)
        p = std::max(p, std::fabs(X[i]));
    return p;
}

} // namespace

long double PeakMagnitude(const long double* X, std::size_t N, long double Start)
{
    // The bit comparison applies only where long double has a 64-bit significand in at least 10
    // bytes; elsewhere the values are compared directly.
    if constexpr (std::numeric_limits<long double>::digits != 64 || sizeof(long double) < 10) {
        return PeakMagnitudeByValue(X, N, Start);
    } else {
        // An x87 extended value stores its significand (integer bit included)
        // in bytes 0..7 and sign and exponent in bytes 8..9. For the encodings
        // arithmetic makes (exponent 1..32766 with the integer bit set, or 0
        // with it clear) the magnitudes order as exponent, then significand,
        // do as integers, and equal magnitudes have equal bits: no value need
        // go through the floating-point unit, whose 80-bit loads are slow.
        // The values a comparison passes over (NaN, unnormal) or that the
        // bits misplace (pseudo-denormal, below 2^-16381) change the result
        // only where the largest key is one of them, or infinity, or below
        // 2^-16381: then the floating-point comparison decides.
        using TKey = unsigned __int128;
        // Builds the key with the sign masked off, so keys order by magnitude: 1.5 and 1.0 share
        // exponent 16383 and differ in the significand, while -2.0 has exponent 16384 and ranks
        // above both.
        const auto KeyOf = [](const long double* P) {
            std::uint64_t m;
            std::uint16_t se;
            std::memcpy(&m, P, sizeof m);
            std::memcpy(&se, reinterpret_cast<const unsigned char*>(P) + 8, sizeof se);
            return (TKey(se & 0x7FFFu) << 64) | m;
        };
        // Start's sign is kept apart because the key drops it. With Start = -5 and a single value
        // 3, the keys would pick 5, whereas the comparison by value gives 3; a negative Start
        // therefore takes the fallback below.
        std::uint16_t startSe;
        std::memcpy(&startSe, reinterpret_cast<const unsigned char*>(&Start) + 8, sizeof startSe);
        const TKey startKey = KeyOf(&Start);
        // Two running maxima, so that neither waits for the other's compare.
        TKey best0 = startKey, best1 = startKey;
        std::size_t i = 0;
        // Written as i + 1 < N because N - 1 would wrap around for N = 0. With N = 5 the pairs are
        // (0,1) and (2,3), and the step after the loop takes element 4.
        for (; i + 1 < N; i += 2) {
            const TKey k0 = KeyOf(X + i), k1 = KeyOf(X + i + 1);
            best0 = k0 > best0 ? k0 : best0;
            best1 = k1 > best1 ? k1 : best1;
        }
        if (i < N) {
            const TKey k = KeyOf(X + i);
            best0 = k > best0 ? k : best0;
        }
        const TKey best = best0 > best1 ? best0 : best1;
        const std::uint64_t m = std::uint64_t(best);
        const std::uint16_t se = std::uint16_t(best >> 64);
        // A largest key of zero, as for a silent block with Start 0, also has se = 0 and is
        // settled by value.
        if ((startSe & 0x8000u) != 0 || se <= 1 || se == 0x7FFFu || (m >> 63) == 0)
            return PeakMagnitudeByValue(X, N, Start);
        if (best == startKey)
            return Start;
        // The winner is rebuilt from its key, which has no sign, so the result equals std::fabs of
        // the winning element.
        long double r = 0; // zero padding, sign clear
        std::memcpy(&r, &m, sizeof m);
        std::memcpy(reinterpret_cast<unsigned char*>(&r) + 8, &se, sizeof se);
        return r;
    }
}

TSampleWriter SelectWriter(WORD BitsPerSample)
{
    return BitsPerSample == 16 ? &ExtendedToSmallInt : &ExtendedToByte;
}

TSampleReader SelectReader(WORD BitsPerSample)
{
    return BitsPerSample == 16 ? &SmallIntToExtended : &ByteToExtended;
}

void TSignalProcessing::AddProcessing(TProcessingEvent Proc)
{
    Chain.push_back(std::move(Proc));
}

std::int32_t TSignalProcessing::Process(TDataMatrix& Data)
{
    // The length is fixed before the first call, so a callback appended during the run waits for
    // the next one. Access goes by index because appending to a deque invalidates its iterators,
    // though not references to its elements.
    const std::size_t n = Chain.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t r = Chain[i](Data);
        if (r != 0)
            return r;
    }
    return 0;
}

std::string FloatToStrG(long double Value, int Digits)
{
    // NaN, the infinities and zero are handled first, because the code below expects a digit
    // string with an exponent. The zero test also turns -0 into "0".
    if (std::isnan(Value))
        return "NAN";
    if (std::isinf(Value))
        return Value < 0 ? "-INF" : "INF";
    if (Digits < 1)
        Digits = 1;
    if (Digits > 18)
        Digits = 18;
    if (Value == 0.0L)
        return "0";

    // Round once to Digits significant digits: d.ddddde[+-]x, locale-free.
    char buf[64];
    // Digits - 1 places follow the point, which makes Digits significant ones. With at most 18
    // digits the text fits buf easily, so the result code needs no check.
    const auto res =
        std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, Digits - 1);
    const std::string sci(buf, res.ptr);
    const std::size_t epos = sci.find('e');
    // Taken from the rounded text and not from Value, since rounding can carry: 9.996 to 3 digits
    // becomes 1.00e+01, so the exponent is 1 and the output "10".
    const int exponent = std::stoi(sci.substr(epos + 1));
    const bool negative = sci[0] == '-';
    std::string digits; // the significant digits, without sign and point
    for (std::size_t i = negative ? 1 : 0; i < epos; ++i)
        if (sci[i] >= '0' && sci[i] <= '9')
            digits += sci[i];
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < Digits) {
        if (exponent < 0) {
            out += "0.";
            // The zeros between the point and the first digit: 0.00047 has exponent -4, so three
            // zeros and then 47.
            out.append(std::size_t(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t intDigits = std::size_t(exponent) + 1;
            // Trimming may have removed zeros that belong before the point, so they are put back:
            // 1200 leaves the digits 12 with exponent 3, needs 4 integer digits and gets two
            // zeros.
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
            } else {
                out += digits.substr(0, intDigits);
                out += '.';
                out += digits.substr(intDigits);
            }
        }
    } else {
        // Reached for exponents below -4 or from Digits upwards: 34200 to 3 digits has exponent 4
        // and becomes 3.42E4. std::to_string writes no plus sign and no leading zero, so e-05 ends
        // as E-5.
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(exponent);
    }
    return out;
}

std::string FloatToStr(long double Value)
{
    return FloatToStrG(Value, 15);
}

bool TryStrToFloat(const std::string& Text, long double& Value)
{
    std::size_t first = Text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    std::size_t last = Text.find_last_not_of(" \t");
    const char* begin = Text.data() + first;
    const char* end = Text.data() + last + 1;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end || !((*begin >= '0' && *begin <= '9') || *begin == '.'))
        return false; // also refuses a second sign, "inf" and "nan"
    long double v = 0;
    const auto res = std::from_chars(begin, end, v, std::chars_format::general);
    // The number must reach the end of the trimmed text: "0x10" stops at the x and "4.7k" at the
    // k, and both are refused. So is a value out of range such as 1E99999. Parsing into v leaves
    // Value untouched until all checks have passed.
    if (res.ec != std::errc() || res.ptr != end)
        return false;
    Value = negative ? -v : v;
    return true;
}

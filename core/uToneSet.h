// The two measuring signals: which ten tones make up one period, and how long
// that period is at a sample rate.
//
// Octave: tone k makes 2^k cycles per period of MultiSinLength(rate) frames
// (2048, 4096 or 8192), so the tones lie at rate * 2^k / L: 21.53 Hz * 2^k at
// 44100 frames per second, 24.41 Hz * 2^k at 100000.
//
// Standard: the test frequencies of bench meters, 20, 50, 100, 120, 200 and
// 500 Hz, 1, 2, 5 and 10 kHz. The period is a tenth of a second of frames
// (4410 at 44100, 4800 at 48000, 9600 at 96000, 10000 at 100000), so every
// tone makes a whole number of cycles per period (2, 5, 10, ... 1000) and
// lies exactly on its frequency at any rate that is a multiple of ten.
//
// Plain values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

enum class TToneSet { Octave = 0, Standard = 1 };

inline constexpr int ToneCount = 10;
using TToneCycles = std::array<std::uint32_t, ToneCount>;

// "octave" / "standard"; the parser accepts those words in any case.
const char* ToneSetName(TToneSet Set);
std::optional<TToneSet> ParseToneSet(const std::string& Text);

// Cycles of each tone per period, lowest first.
const TToneCycles& ToneCycles(TToneSet Set);

// The lowest sample rate that can play the standard set: its 10 kHz tone
// stays below half the rate.
inline constexpr std::uint32_t StandardToneMinRate = 22050;

// Frames of one period at SampleRate: MultiSinLength for the octave set,
// round(rate / 10) for the standard set. 0 when the set cannot be played at
// that rate (standard below StandardToneMinRate).
std::uint32_t ToneBlockLength(TToneSet Set, std::uint32_t SampleRate);

// Why the set cannot be played at SampleRate ("the standard tones need at
// least 22050 frames per second, the devices run at 11025"); empty when it
// can.
std::string ToneRateError(TToneSet Set, std::uint32_t SampleRate);

// True when blocks of Length frames can carry the set: a power of two of at
// least 2048 for the octave set (its transform works on half-length
// points); for the standard set room for its highest tone below half the
// block (2 * 1000 cycles < Length) and at most 2^22 frames.
bool IsToneBlockLength(TToneSet Set, std::size_t Length);

// Frequency of tone k in Hz for blocks of Length frames at SampleRate
// (rate * cycles_k / Length); 0 for a k outside 0 .. 9 or Length 0.
long double ToneFrequency(TToneSet Set, std::uint32_t SampleRate, std::uint32_t Length, int k);

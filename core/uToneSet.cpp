/*
 * Ties each tone set to its cycle table, its block length and the frequencies that follow from
 * them. ToneBlockLength turns a sample rate into a length, with 0 as the refusal that
 * ToneRateError puts into words. ToneFrequency combines a length with a table entry; the constant
 * tables are the only shared data.
 */
#include "uToneSet.h"

#include "uSignalGen.h"

#include <cctype>

namespace {

constexpr TToneCycles OctaveCycles{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
// Per tenth of a second: 20 Hz makes 2 cycles, 10 kHz 1000.
constexpr TToneCycles StandardCycles{2, 5, 10, 12, 20, 50, 100, 200, 500, 1000};
constexpr std::size_t StandardMaxLength = std::size_t(1) << 22;

} // namespace

const char* ToneSetName(TToneSet Set)
{
    return Set == TToneSet::Standard ? "standard" : "octave";
}

std::optional<TToneSet> ParseToneSet(const std::string& Text)
{
    std::string t;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (const char c : Text)
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "octave")
        return TToneSet::Octave;
    if (t == "standard")
        return TToneSet::Standard;
    return std::nullopt;
}

const TToneCycles& ToneCycles(TToneSet Set)
{
    return Set == TToneSet::Standard ? StandardCycles : OctaveCycles;
}

std::uint32_t ToneBlockLength(TToneSet Set, std::uint32_t SampleRate)
{
    if (Set == TToneSet::Octave)
        return MultiSinLength(SampleRate);
    if (SampleRate < StandardToneMinRate)
        return 0;
    // Adding 5 rounds to the nearest frame: 22054 gives 2205, 22055 gives 2206.
    const std::uint32_t L = (SampleRate + 5) / 10;
    return IsToneBlockLength(Set, L) ? L : 0;
}

std::string ToneRateError(TToneSet Set, std::uint32_t SampleRate)
{
    if (ToneBlockLength(Set, SampleRate) != 0)
        return {};
    return "the standard tones need at least " + std::to_string(StandardToneMinRate) +
           " frames per second, the devices run at " + std::to_string(SampleRate);
}

bool IsToneBlockLength(TToneSet Set, std::size_t Length)
{
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0.
    if (Set == TToneSet::Octave)
        return Length >= 2048 && Length <= 0x40000000u && (Length & (Length - 1)) == 0;
    // Strictly above 2000, so 2001 is the shortest length accepted.
    return Length > 2 * std::size_t(StandardCycles.back()) && Length <= StandardMaxLength;
}

long double ToneFrequency(TToneSet Set, std::uint32_t SampleRate, std::uint32_t Length, int k)
{
    if (Length == 0 || k < 0 || k >= ToneCount)
        return 0;
    // Multiplying in long double avoids 32-bit overflow: 44100 * 1000 / 4410 gives 10000.
    return static_cast<long double>(SampleRate) * static_cast<long double>(ToneCycles(Set)[k]) /
           Length;
}

/*
 * Converts between raw steps and the 16-bit scale, one function for each direction. Both settle
 * empty ranges and the two ends first, so the curves only handle values in between. Since RawToDb
 * goes one way only, the decibel inverse has to search the steps.
 */
#include "uAlsaVolume.h"

#include <algorithm>
#include <cmath>

namespace vornik::platform::alsa {

namespace {
constexpr double FullScale = 65535.0;
}

DWORD VolumeFromRaw(const TVolumeScale& Scale, long Raw)
{
    // An empty range gives 0 here, which also keeps the division below from a zero divisor.
    if (Scale.Max <= Scale.Min || Raw <= Scale.Min)
        return 0;
    if (Raw >= Scale.Max)
        return 65535;
    double Fraction = 0;
    if (Scale.Law == TVolumeLaw::Decibel) {
        const long Db = Scale.RawToDb ? Scale.RawToDb(Raw) : Scale.DbMin;
        if (Db <= Scale.DbMin)
            return 0;
        // Levels are in 1/100 dB, hence 2000 instead of 20: 600 below DbMax gives 0.501, or 32845.
        Fraction =
            std::pow(10.0, static_cast<double>(std::min(Db, Scale.DbMax) - Scale.DbMax) / 2000.0);
    } else {
        Fraction =
            static_cast<double>(Raw - Scale.Min) / static_cast<double>(Scale.Max - Scale.Min);
        // At step 50 of 0..100, linear gives 32768 and cubic 8192.
        if (Scale.Law == TVolumeLaw::Cubic)
            Fraction = Fraction * Fraction * Fraction;
    }
    return static_cast<DWORD>(std::clamp(std::lround(Fraction * FullScale), 0L, 65535L));
}

long RawFromVolume(const TVolumeScale& Scale, DWORD Value)
{
    if (Scale.Max <= Scale.Min || Value == 0)
        return Scale.Min;
    if (Value >= 65535)
        return Scale.Max;
    const double Fraction = static_cast<double>(Value) / FullScale;
    if (Scale.Law == TVolumeLaw::Decibel && Scale.RawToDb) {
        // Value 0 has already returned, so the logarithm is finite; 32768 lands about 602 below
        // DbMax.
        const double Target = static_cast<double>(Scale.DbMax) + 2000.0 * std::log10(Fraction);
        if (Target <= static_cast<double>(Scale.DbMin))
            return Scale.Min;
        // The first step at or above the wanted level, then the nearer of it
        // and the step below.
        long Lo = Scale.Min, Hi = Scale.Max;
        // Halving works only because RawToDb never falls. With levels -1200, -600, 0 and target
        // -602, it stops at step 1.
        while (Lo < Hi) {
            const long Mid = Lo + (Hi - Lo) / 2;
            if (static_cast<double>(Scale.RawToDb(Mid)) < Target)
                Lo = Mid + 1;
            else
                Hi = Mid;
        }
        if (Lo > Scale.Min) {
            const double Above = static_cast<double>(Scale.RawToDb(Lo)) - Target;
            const double Below = Target - static_cast<double>(Scale.RawToDb(Lo - 1));
            // A tie keeps the upper, louder step.
            if (Below < Above)
                return Lo - 1;
        }
        return Lo;
    }
    const double Scaled = Scale.Law == TVolumeLaw::Cubic ? std::cbrt(Fraction) : Fraction;
    return std::clamp(Scale.Min + std::lround(Scaled * static_cast<double>(Scale.Max - Scale.Min)),
                      Scale.Min, Scale.Max);
}

} // namespace vornik::platform::alsa

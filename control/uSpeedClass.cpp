/*
 * Converts a measuring speed to its display interval and its word, and a word back to its speed by
 * comparing it with what SpeedClassName returns.
 */
#include "uSpeedClass.h"

#include <cctype>

std::int64_t SpeedClassIntervalMs(TSpeedClass Speed)
{
    switch (Speed) {
    case TSpeedClass::Fast:
        return 250;
    case TSpeedClass::Slow:
        return 4000;
    case TSpeedClass::Medium:
        break;
    }
    return 1000;
}

const char* SpeedClassName(TSpeedClass Speed)
{
    switch (Speed) {
    case TSpeedClass::Fast:
        return "fast";
    case TSpeedClass::Slow:
        return "slow";
    case TSpeedClass::Medium:
        break;
    }
    return "medium";
}

std::optional<TSpeedClass> ParseSpeedClass(const std::string& Text)
{
    std::string t;
    // The unsigned char cast matters: std::tolower is undefined for negative values, which a plain
    // char may hold.
    for (const char c : Text)
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const TSpeedClass s : {TSpeedClass::Fast, TSpeedClass::Medium, TSpeedClass::Slow})
        if (t == SpeedClassName(s))
            return s;
    return std::nullopt;
}

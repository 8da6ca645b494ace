// A bench meter's measuring speeds: fast, medium and slow, a display every
// 0.25 s, 1 s (the default) and 4 s, each averaging the blocks of that time
// (less noise for more time).
//
// Plain functions and values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class TSpeedClass { Fast = 0, Medium = 1, Slow = 2 };

// Milliseconds between displays: 250, 1000 or 4000.
std::int64_t SpeedClassIntervalMs(TSpeedClass Speed);

// "fast", "medium", "slow"; the parser accepts those words in any case.
const char* SpeedClassName(TSpeedClass Speed);
std::optional<TSpeedClass> ParseSpeedClass(const std::string& Text);

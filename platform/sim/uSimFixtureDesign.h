// The simulated card's fixture as a filter: a FIR designed from the exact
// response of the circuit (Zx and R, with input 1's impedance across R),
// band-limited smoothly above FixtureExactBand of the rate. Runs on the
// caller's thread; no state.
#pragma once

#include "uSimCard.h"

#include <vector>

namespace vornik::platform::sim {

// The taps of the fixture filter for a sample rate. Taps[n] is the response
// to a unit impulse n frames earlier, including the design delay PreDelay.
struct TFixtureDesign
{
    std::vector<double> Taps;
    unsigned PreDelay = 0;
};

// Frames the design puts in front of the response, so that the part of the
// band-limited response that comes before the impulse is kept.
inline constexpr unsigned FixturePreDelay = 96;
// Longest filter made (longer circuit responses are cut there).
inline constexpr unsigned FixtureMaxTaps = 1u << 15;
// The response is exact (to 1e-5) up to this fraction of the sample rate
// and turns smoothly into a real value at half the sample rate above it.
inline constexpr double FixtureExactBand = 0.40;

// Load: the input on the junction, whose impedance is in parallel with R
// (none by default).
TFixtureDesign DesignFixture(const TComponent& Zx, double R, double Rate,
                             const TSimInputFrontEnd& Load = TSimInputFrontEnd{});

} // namespace vornik::platform::sim

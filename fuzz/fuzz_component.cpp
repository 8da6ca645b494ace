// libFuzzer target: the simulated card's component text ("1mH + 1.5",
// "(1mH + 2) || 10nF"). Any text is either read, giving a network whose
// impedance is a number or an open circuit at every frequency the card
// uses, or refused with a message that says why. Crashes, stack exhaustion
// and undefined behaviour are found by the sanitizers.
#include "uSimCard.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

using vornik::platform::sim::TComponent;

namespace {

[[noreturn]] void Fault(const std::string& Text, const char* What)
{
    std::fprintf(stderr, "fuzz_component: %s for the text \"%s\"\n", What, Text.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    const TComponent C = TComponent::Parse(Text);
    if (!C.Valid()) {
        if (C.Error().empty())
            Fault(Text, "refused without a message");
        return 0;
    }
    if (Text.size() > TComponent::MaxLength)
        Fault(Text, "a text longer than the limit was read");
    // DC, the lowest and highest measuring frequencies and far beyond.
    for (const long double Hz : {0.0L, 1.0L, 21.5L, 1000.0L, 11025.0L, 24000.0L, 1e9L}) {
        const long double w = 2 * std::numbers::pi_v<long double> * Hz;
        const TComponent::TZ Z = C.Impedance(w);
        if (!Z.Open && (std::isnan(Z.Re) || std::isnan(Z.Im)))
            Fault(Text, "the impedance is not a number");
        long double Re = 0, Im = 0;
        C.Response(w, 10, Re, Im);
        if (std::isnan(Re) || std::isnan(Im))
            Fault(Text, "the fixture's response is not a number");
    }
    return 0;
}

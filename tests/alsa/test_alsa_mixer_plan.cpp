// How the elements of typical cards' mixers become the mixer device's
// destinations, selector and source lines.
#include "mmsystem.h"
#include "uAlsaMixerPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vornik::platform::alsa;

namespace {

// One bit per capability, so a test element can combine them with |. CENUM marks an enumeration
// that belongs to capture, ENUM one that does not.
enum TCaps : unsigned { PV = 1, PS = 2, CV = 4, CS = 8, CENUM = 16, ENUM = 32 };

// Builds an element from its name and TCaps bits. Index tells apart elements of the same name and
// is not the position in a card's list: "Master" with Index 1 stands at position 0 in the last
// card below.
TElementInfo Elem(const char* Name, unsigned Caps, unsigned Index = 0)
{
    TElementInfo E;
    E.Name = Name;
    E.Index = Index;
    E.PlaybackVolume = Caps & PV;
    E.PlaybackSwitch = Caps & PS;
    E.CaptureVolume = Caps & CV;
    E.CaptureSwitch = Caps & CS;
    E.CaptureEnum = Caps & CENUM;
    // Either bit makes the element enumerated, but only CENUM also sets CaptureEnum: "Input
    // Source" gets both flags, "Auto-Mute Mode" just this one.
    E.Enumerated = Caps & (ENUM | CENUM);
    return E;
}

// Turns positions in Elements into names and keeps their order, so comparing the result checks the
// order of the sources too. Each index must be a valid position; unlike NameOf, it has no case for
// a negative one.
std::vector<std::string> Names(const std::vector<TElementInfo>& Elements,
                               const std::vector<int>& Indices)
{
    std::vector<std::string> Out;
    for (int i : Indices)
        Out.push_back(Elements[static_cast<std::size_t>(i)].Name);
    return Out;
}

// A negative index means the plan found no such element and gives "", which is how the card table
// writes an absent one.
std::string NameOf(const std::vector<TElementInfo>& Elements, int Index)
{
    return Index < 0 ? "" : Elements[static_cast<std::size_t>(Index)].Name;
}

// One card's elements and the plan expected from them, written as names so that a row does not
// depend on positions.
struct TCardCase
{
    const char* Card;
    std::vector<TElementInfo> Elements;
    std::string Master;
    std::vector<std::string> PlaybackSources;
    std::string CaptureMaster;
    std::string Selector;
    std::vector<std::string> CaptureSources;
};

} // namespace

TEST(AlsaMixerPlan, TypicalCards)
{
    // The laptop's "Headphone", "Speaker", "Front" and "Line Out" have playback volumes but are
    // expected in neither source list. The headset has no "Master", so "Speaker" leads the output,
    // and "Mic" leads the capture instead of being a source. On the older codec "CD", "Line" and
    // "Mic" have PV and CS, so they appear in both source lists.
    const TCardCase Cases[] = {
        {"laptop codec",
         {Elem("Master", PV | PS), Elem("Headphone", PV | PS), Elem("Speaker", PV | PS),
          Elem("PCM", PV), Elem("Front", PV | PS), Elem("Mic", PV | PS), Elem("Mic Boost", CV),
          Elem("Beep", PV | PS), Elem("Capture", CV | CS), Elem("Auto-Mute Mode", ENUM),
          Elem("Input Source", CENUM), Elem("Internal Mic Boost", CV), Elem("Line Out", PV | PS)},
         "Master",
         {"PCM", "Mic", "Beep"},
         "Capture",
         "Input Source",
         {"Mic Boost", "Internal Mic Boost"}},
        {"USB headset",
         {Elem("Speaker", PV | PS), Elem("Mic", CV | CS), Elem("Auto Gain Control", PS)},
         "Speaker",
         {},
         "Mic",
         "",
         {}},
        {"older codec with every input",
         {Elem("Master", PV | PS), Elem("Master Mono", PV | PS), Elem("3D Control", PS),
          Elem("PCM", PV | PS), Elem("CD", PV | PS | CS), Elem("Line", PV | PS | CS),
          Elem("Mic", PV | PS | CS), Elem("Aux", PV | PS), Elem("Video", PV | PS),
          Elem("Phone", PV | PS), Elem("Capture", CV | CS), Elem("Capture Source", CENUM)},
         "Master",
         {"PCM", "CD", "Line", "Mic", "Aux", "Video", "Phone"},
         "Capture",
         "Capture Source",
         {"CD", "Line", "Mic"}},
        {"sound server",
         {Elem("Master", PV | PS), Elem("Capture", CV | CS)},
         "Master",
         {},
         "Capture",
         "",
         {}},
        {"only a second master: it still leads the output",
         {Elem("Master", PV | PS, 1), Elem("PCM", PV)},
         "Master",
         {"PCM"},
         "",
         "",
         {}},
    };
    for (const TCardCase& C : Cases) {
        // Adds the card's name to a failure message, as the checks below are shared by all cards.
        SCOPED_TRACE(C.Card);
        // The plan holds positions in C.Elements, so the names must be looked up in that same
        // vector.
        const TMixerPlan Plan = PlanMixer(C.Elements);
        EXPECT_EQ(NameOf(C.Elements, Plan.Master), C.Master);
        EXPECT_EQ(Names(C.Elements, Plan.PlaybackSources), C.PlaybackSources);
        EXPECT_EQ(NameOf(C.Elements, Plan.CaptureMaster), C.CaptureMaster);
        EXPECT_EQ(NameOf(C.Elements, Plan.CaptureSelector), C.Selector);
        EXPECT_EQ(Names(C.Elements, Plan.CaptureSources), C.CaptureSources);
    }
}

TEST(AlsaMixerPlan, SourceTypesFromNames)
{
    // Names with a further word count too: "Front Mic" gives the same type as "Mic". A name that
    // fits no type gives UNDEFINED.
    const std::pair<const char*, DWORD> Cases[] = {
        {"PCM", MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT},
        {"Wave", MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT},
        {"CD", MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC},
        {"Line", MIXERLINE_COMPONENTTYPE_SRC_LINE},
        {"Line In", MIXERLINE_COMPONENTTYPE_SRC_LINE},
        {"Mic", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
        {"Front Mic", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
        {"Aux", MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY},
        {"Beep", MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER},
        {"PC Speaker", MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER},
        {"Synth", MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER},
        {"Phone", MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE},
        {"IEC958", MIXERLINE_COMPONENTTYPE_SRC_DIGITAL},
        {"Stereo Mix", MIXERLINE_COMPONENTTYPE_SRC_ANALOG},
        {"Something", MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED},
    };
    for (const auto& [Name, Type] : Cases)
        EXPECT_EQ(SourceType(Name), Type) << Name;
}

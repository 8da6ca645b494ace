/*
 * Sorts mixer elements into roles by their flags and by words in their names. PlanMixer walks the
 * list once and records positions, so a plan holds only for the list it was made from. It asks
 * IsMixInput to tell inputs from output paths, and settles both fallback masters after the walk.
 * SourceType stands apart: it turns a name into a line type and plays no part in the planning.
 */
#include "uAlsaMixerPlan.h"

#include "uAlsaCommon.h"

#include "mmsystem.h"

namespace vornik::platform::alsa {

bool IsMixInput(const std::string& Name)
{
    const std::string N = ToLowerAscii(Name);
    // Must come before the output words: "PC Speaker" contains "speaker" and would otherwise be
    // turned down as an output.
    if (ContainsWord(N, "pc speaker") || ContainsWord(N, "beep"))
        return true;
    // Output words outrank the input words below, so "Line Out" is no input despite its "line".
    if (ContainsWord(N, "out") || ContainsWord(N, "headphone") || ContainsWord(N, "speaker"))
        return false;
    for (const char* Word :
         {"pcm", "wave", "mic", "cd", "aux", "video", "phone", "synth", "midi", "line"})
        if (ContainsWord(N, Word))
            return true;
    return false;
}

DWORD SourceType(const std::string& Name)
{
    const std::string N = ToLowerAscii(Name);
    // The first match wins, so the order of these tests decides mixed names: "Digital Mic" is a
    // microphone, not a digital line.
    if (ContainsWord(N, "pcm") || ContainsWord(N, "wave") || ContainsWord(N, "dac"))
        return MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
    if (ContainsWord(N, "mic"))
        return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    if (N == "cd" || ContainsWord(N, "cd "))
        return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    if (ContainsWord(N, "line"))
        return MIXERLINE_COMPONENTTYPE_SRC_LINE;
    if (ContainsWord(N, "aux") || ContainsWord(N, "video"))
        return MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY;
    if (ContainsWord(N, "beep") || ContainsWord(N, "pc speaker"))
        return MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER;
    if (ContainsWord(N, "synth") || ContainsWord(N, "midi") || ContainsWord(N, "fm"))
        return MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER;
    if (ContainsWord(N, "phone") && !ContainsWord(N, "headphone"))
        return MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE;
    if (ContainsWord(N, "iec958") || ContainsWord(N, "spdif") || ContainsWord(N, "s/pdif") ||
        ContainsWord(N, "digital"))
        return MIXERLINE_COMPONENTTYPE_SRC_DIGITAL;
    if (ContainsWord(N, "mix") || ContainsWord(N, "analog"))
        return MIXERLINE_COMPONENTTYPE_SRC_ANALOG;
    return MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
}

TMixerPlan PlanMixer(const std::vector<TElementInfo>& Elements)
{
    TMixerPlan Plan;
    int OutputPath = -1;
    for (int i = 0; i < static_cast<int>(Elements.size()); ++i) {
        const TElementInfo& E = Elements[static_cast<std::size_t>(i)];
        // The first capture enumeration becomes the selector; later ones are dropped, and none is
        // looked at for volumes or switches.
        if (E.CaptureEnum) {
            if (Plan.CaptureSelector < 0)
                Plan.CaptureSelector = i;
            continue;
        }
        if (E.Enumerated)
            continue;
        // This test and the capture test below are independent, so an element with both kinds of
        // control can be listed on both sides.
        if (E.PlaybackVolume || E.PlaybackSwitch) {
            if (Plan.Master < 0 && E.Index == 0 && E.Name == "Master")
                Plan.Master = i;
            else if (IsMixInput(E.Name))
                Plan.PlaybackSources.push_back(i);
            else if (E.PlaybackVolume && OutputPath < 0)
                OutputPath = i;
        }
        if (E.CaptureVolume || E.CaptureSwitch) {
            if (Plan.CaptureMaster < 0 && E.Index == 0 && E.Name == "Capture")
                Plan.CaptureMaster = i;
            else
                Plan.CaptureSources.push_back(i);
        }
    }
    // Done after the loop because "Master" may follow the output paths. With only Speaker and
    // Headphone volumes, in that order, Speaker becomes master and Headphone appears nowhere in
    // the plan.
    if (Plan.Master < 0)
        Plan.Master = OutputPath;
    if (Plan.CaptureMaster < 0 && Plan.CaptureSelector < 0 && Plan.CaptureSources.size() == 1 &&
        Elements[static_cast<std::size_t>(Plan.CaptureSources.front())].CaptureVolume) {
        Plan.CaptureMaster = Plan.CaptureSources.front();
        // The promoted element must leave the sources, or it would be both master and source.
        Plan.CaptureSources.clear();
    }
    return Plan;
}

} // namespace vornik::platform::alsa

#include "uAlsaMixerPlan.h"

#include "mmsystem.h"

#include <cctype>

namespace vornik::platform::alsa {

namespace {

std::string Lower(std::string S)
{
    for (char& C : S)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return S;
}

bool Has(const std::string& LowerName, const char* Word)
{
    return LowerName.find(Word) != std::string::npos;
}

} // namespace

bool IsMixInput(const std::string& Name)
{
    const std::string N = Lower(Name);
    if (Has(N, "pc speaker") || Has(N, "beep"))
        return true;
    if (Has(N, "out") || Has(N, "headphone") || Has(N, "speaker"))
        return false;
    for (const char* Word :
         {"pcm", "wave", "mic", "cd", "aux", "video", "phone", "synth", "midi", "line"})
        if (Has(N, Word))
            return true;
    return false;
}

DWORD SourceType(const std::string& Name)
{
    const std::string N = Lower(Name);
    if (Has(N, "pcm") || Has(N, "wave") || Has(N, "dac"))
        return MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
    if (Has(N, "mic"))
        return MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    if (N == "cd" || Has(N, "cd "))
        return MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC;
    if (Has(N, "line"))
        return MIXERLINE_COMPONENTTYPE_SRC_LINE;
    if (Has(N, "aux") || Has(N, "video"))
        return MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY;
    if (Has(N, "beep") || Has(N, "pc speaker"))
        return MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER;
    if (Has(N, "synth") || Has(N, "midi") || Has(N, "fm"))
        return MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER;
    if (Has(N, "phone") && !Has(N, "headphone"))
        return MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE;
    if (Has(N, "iec958") || Has(N, "spdif") || Has(N, "s/pdif") || Has(N, "digital"))
        return MIXERLINE_COMPONENTTYPE_SRC_DIGITAL;
    if (Has(N, "mix") || Has(N, "analog"))
        return MIXERLINE_COMPONENTTYPE_SRC_ANALOG;
    return MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
}

TMixerPlan PlanMixer(const std::vector<TElementInfo>& Elements)
{
    TMixerPlan Plan;
    int OutputPath = -1;
    for (int i = 0; i < static_cast<int>(Elements.size()); ++i) {
        const TElementInfo& E = Elements[static_cast<std::size_t>(i)];
        if (E.CaptureEnum) {
            if (Plan.CaptureSelector < 0)
                Plan.CaptureSelector = i;
            continue;
        }
        if (E.Enumerated)
            continue;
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
    if (Plan.Master < 0)
        Plan.Master = OutputPath;
    if (Plan.CaptureMaster < 0 && Plan.CaptureSelector < 0 && Plan.CaptureSources.size() == 1 &&
        Elements[static_cast<std::size_t>(Plan.CaptureSources.front())].CaptureVolume) {
        Plan.CaptureMaster = Plan.CaptureSources.front();
        Plan.CaptureSources.clear();
    }
    return Plan;
}

} // namespace vornik::platform::alsa

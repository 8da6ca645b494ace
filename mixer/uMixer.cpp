#include "uMixer.h"

#include "uMessageTarget.h"
#include "uMixerTexts.h"
#include "uSoundServices.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

HMIXEROBJ HandleObject(HMIXER Handle)
{
    return reinterpret_cast<HMIXEROBJ>(Handle);
}

HMIXEROBJ IdObject(UINT_PTR Id)
{
    return reinterpret_cast<HMIXEROBJ>(Id);
}

std::string FieldText(const CHAR* Field, std::size_t Size)
{
    const void* nul = std::memchr(Field, 0, Size);
    return std::string(Field, nul ? static_cast<std::size_t>(static_cast<const CHAR*>(nul) - Field)
                                  : Size);
}

// A channel number of the volume calls as an index; -1 when it is beyond any.
int ChannelIndex(UINT Channel)
{
    return Channel > static_cast<UINT>(INT_MAX) ? -1 : static_cast<int>(Channel);
}

} // namespace

TMixer::TMixer(QObject* AOwner) : TMixerControls(AOwner)
{
    TMixer::Clear();
}

TMixer::~TMixer()
{
    TMixer::Clear();
}

void TMixer::Clear()
{
    FCaps = MIXERCAPSA{};
    FSelectorIndex = -1;
    FMasterVolumeIndex = -1;
    FSourceIndex = -1;
    FSources.clear();
    FMasterVolumes.clear();
    TMixerControls::Clear();
}

void TMixer::GetSourceName(int Index, std::string& Name) const
{
    Name = GetSourceName(Index);
}

std::string TMixer::GetSourceName(int Index) const
{
    if (Index < 0 || Index >= GetSourceCount())
        return std::string();
    return FSources[static_cast<std::size_t>(Index)].Name;
}

void TMixer::SetInDevice(int WaveDevice)
{
    SetDevice(WaveDevice, true);
}

void TMixer::SetOutDevice(int WaveDevice)
{
    SetDevice(WaveDevice, false);
}

void TMixer::SetDevice(int WaveDevice, bool Recording)
{
    FPrefix = Recording ? "Input: " : "Output: ";
    const bool StreamGain =
        !Recording && WaveDevice >= 0 &&
        vornik::platform::WaveOutToSoundServer(static_cast<UINT>(WaveDevice));
    if (StreamGain != FStreamGain) {
        FStreamGain = StreamGain;
        Clear(); // the same mixer is set up anew for the other use
    }
    UINT id = 0;
    const MMRESULT r = mixerGetID(IdObject(static_cast<UINT>(WaveDevice)), &id,
                                  Recording ? MIXER_OBJECTF_WAVEIN : MIXER_OBJECTF_WAVEOUT);
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetID " + std::to_string(WaveDevice) + ": " + FErrorText;
        ReportError(Recording ? "SetInDevice" : "SetOutDevice");
        return;
    }
    SetMixerID(id, Recording ? MIXERLINE_COMPONENTTYPE_DST_WAVEIN
                             : MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
}

void TMixer::SetMixerID(UINT MixerId, DWORD DestinationType)
{
    if (MixerId == FMixerId)
        return;
    try {
        SetUp(MixerId, DestinationType);
    } catch (const std::exception&) {
        if (FErrorText.empty())
            FErrorText = "Execution error.";
    }
    ReportError("SetMixerID");
}

MMRESULT TMixer::FetchLineControls()
{
    FControlList.assign(FLine.cControls, MIXERCONTROLA{});
    FLineControls = MIXERLINECONTROLSA{};
    FLineControls.cbStruct = sizeof(MIXERLINECONTROLSA);
    FLineControls.dwLineID = FLine.dwLineID;
    FLineControls.cControls = FLine.cControls;
    FLineControls.cbmxctrl = sizeof(MIXERCONTROLA);
    FLineControls.pamxctrl = FControlList.data();
    return mixerGetLineControls(HandleObject(FMixerHandle), &FLineControls,
                                MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL);
}

bool TMixer::TakeControl(const MIXERCONTROLA& Control, int ChannelCount, const char* CapturedText,
                         int& Index)
{
    Index = AddControl(Control, ChannelCount);
    if (Index < 0)
        return false;
    if (!CaptureControl(Index)) {
        if (FErrorText.empty())
            FErrorText = CapturedText;
        FErrorText += ": " + MixerLineToStr(FLine) + ": " + MixerControlToStr(Control);
        return false;
    }
    return true;
}

void TMixer::SetUp(UINT MixerId, DWORD DestinationType)
{
    FErrorText = "Execution error.";
    Clear();
    FErrorText = "Execution error.";
    FMixerId = MixerId;

    HMIXER handle = nullptr;
    MMRESULT r = mixerOpen(&handle, MixerId, Handle()->CallbackArg(), 0, CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerOpen: " + FErrorText + ": ID= " + std::to_string(MixerId);
        return;
    }
    FMixerHandle = handle;

    r = mixerGetDevCaps(MixerId, &FCaps, sizeof(MIXERCAPSA));
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetDevCaps: " + FErrorText + ": ID= " + std::to_string(MixerId);
        return;
    }
    WriteLog(OnLog,
             FPrefix + "Set device: " + std::to_string(MixerId) + " \"" +
                 FieldText(FCaps.szPname, sizeof FCaps.szPname) + "\"",
             true);

    if (FStreamGain) {
        FMasterVolumes.assign(2, 1.0);
        WriteLog(OnLog,
                 FPrefix + "a sound server's device: its volumes are left alone; the "
                           "output level is set on the program's own signal.",
                 true);
        if (OnSourcesChanged)
            OnSourcesChanged(this);
        FErrorText.clear();
        return;
    }

    if (FCaps.cDestinations == 0) {
        FErrorText = "Destinations not found.";
        return;
    }

    // The destination line of the wanted type.
    bool found = false;
    for (DWORD d = 0; d < FCaps.cDestinations; ++d) {
        FLine.cbStruct = sizeof(MIXERLINEA);
        FLine.dwDestination = d;
        FLine.dwSource = 0;
        r = mixerGetLineInfo(HandleObject(FMixerHandle), &FLine,
                             MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetLineInfo(DST=" + std::to_string(d) + "): " + FErrorText + ": " +
                         MixerLineToStr(FLine);
            return;
        }
        if (FLine.dwComponentType == DestinationType) {
            found = true;
            break;
        }
    }
    if (!found) {
        FErrorText = "Required destination not found.";
        return;
    }
    const MIXERLINEA destination = FLine;

    // Selector, master volume and master mute: the first of each kind.
    std::vector<MIXERCONTROLDETAILS_LISTTEXTA> listTexts;
    if (destination.cControls > 0) {
        FErrorText = "Execution error.";
        r = FetchLineControls();
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetLineControls: " + FErrorText + ": " + MixerLineToStr(FLine);
            return;
        }
        // A copy: handlers run inside the capture tests and may query lines.
        const std::vector<MIXERCONTROLA> controls = FControlList;
        bool muteTaken = false;
        for (const MIXERCONTROLA& c : controls) {
            switch (c.dwControlType) {
            case MIXERCONTROL_CONTROLTYPE_MUX:
            case MIXERCONTROL_CONTROLTYPE_MIXER: {
                if (FSelectorIndex >= 0)
                    break;
                listTexts.assign(c.cMultipleItems, MIXERCONTROLDETAILS_LISTTEXTA{});
                MIXERCONTROLDETAILS details{};
                details.cbStruct = sizeof(MIXERCONTROLDETAILS);
                details.dwControlID = c.dwControlID;
                details.cChannels = 1;
                details.cMultipleItems = c.cMultipleItems;
                details.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTA);
                details.paDetails = listTexts.data();
                r = mixerGetControlDetails(HandleObject(FMixerHandle), &details,
                                           MIXER_OBJECTF_HMIXER |
                                               MIXER_GETCONTROLDETAILSF_LISTTEXT);
                if (r != MMSYSERR_NOERROR) {
                    TranslateError(r);
                    FErrorText = "mixerGetControlDetails(LISTTEXT): " + FErrorText + ": " +
                                 MixerLineToStr(FLine) + ": " + MixerControlToStr(c);
                    return;
                }
                int index = -1;
                const bool taken =
                    TakeControl(c, static_cast<int>(destination.cChannels),
                                "Master Selector : Captured by another process", index);
                FSelectorIndex = index;
                if (!taken)
                    return;
                break;
            }
            case MIXERCONTROL_CONTROLTYPE_VOLUME: {
                if (FMasterVolumeIndex >= 0)
                    break;
                FMasterVolumeIndex = AddControl(c, static_cast<int>(destination.cChannels));
                if (FMasterVolumeIndex < 0)
                    return;
                FMasterVolumes.assign(destination.cChannels, 0.0);
                if (!CaptureControl(FMasterVolumeIndex)) {
                    if (FErrorText.empty())
                        FErrorText = "Master Volume: Captured by another process";
                    FErrorText += ": " + MixerLineToStr(FLine) + ": " + MixerControlToStr(c);
                    return;
                }
                for (DWORD j = 0; j < destination.cChannels; ++j) {
                    if (!SetValue(FMasterVolumeIndex, static_cast<int>(j), 0, 0xFFFF)) {
                        FErrorText += ": " + MixerLineToStr(FLine) + ": " + MixerControlToStr(c);
                        return;
                    }
                    FMasterVolumes.at(j) = 1.0;
                }
                break;
            }
            case MIXERCONTROL_CONTROLTYPE_MUTE: {
                if (muteTaken)
                    break;
                int index = -1;
                if (!TakeControl(c, 1, "Master Mute: Captured by another process", index))
                    return;
                muteTaken = true;
                if (!SetValue(index, 0, 0, 0)) { // master sound on
                    FErrorText += ": " + MixerLineToStr(FLine) + ": " + MixerControlToStr(c);
                    return;
                }
                break;
            }
            default:
                break;
            }
        }
    }

    // Source lines: every mute held muted, volumes registered, default source.
    FErrorText = "Execution error.";
    FSources.assign(destination.cConnections, TMixerSource{});
    for (DWORD s = 0; s < destination.cConnections; ++s) {
        FLine.cbStruct = sizeof(MIXERLINEA);
        FLine.dwDestination = destination.dwDestination;
        FLine.dwSource = s;
        r = mixerGetLineInfo(IdObject(MixerId), &FLine,
                             MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetLineInfo(SRC=" + std::to_string(s) + "): " + FErrorText + ": " +
                         MixerLineToStr(FLine);
            return;
        }
        FErrorText = "Execution error.";
        const MIXERLINEA source = FLine;
        {
            TMixerSource& src = FSources.at(s);
            src.Name = FieldText(source.szShortName, sizeof source.szShortName);
            src.VolumeIndex = -1;
            src.MuteIndex = -1;
            src.SelectorItem = -1;
            if (FSelectorIndex >= 0) {
                for (std::size_t i = 0; i < listTexts.size(); ++i) {
                    if (listTexts[i].dwParam1 == source.dwLineID) {
                        src.SelectorItem = static_cast<std::int32_t>(i);
                        break;
                    }
                }
            }
        }
        if (source.cControls > 0) {
            r = FetchLineControls();
            if (r != MMSYSERR_NOERROR) {
                TranslateError(r);
                FErrorText = "mixerGetLineControls: " + FErrorText + ": " + MixerLineToStr(FLine);
                return;
            }
            const std::vector<MIXERCONTROLA> controls = FControlList;
            for (const MIXERCONTROLA& c : controls) {
                if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE &&
                    FSources.at(s).MuteIndex < 0) {
                    int index = -1;
                    const bool taken =
                        TakeControl(c, 1, "Line Mute: Captured by another process", index);
                    FSources.at(s).MuteIndex = index;
                    if (!taken)
                        return;
                    if (!SetValue(index, 0, 0, 1)) { // source muted
                        FErrorText += ": " + MixerLineToStr(FLine) + ": " + MixerControlToStr(c);
                        return;
                    }
                } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME &&
                           FSources.at(s).VolumeIndex < 0) {
                    const int index = AddControl(c, static_cast<int>(source.cChannels));
                    FSources.at(s).VolumeIndex = index;
                    if (index < 0)
                        return;
                    FSources.at(s).Volumes.assign(source.cChannels, 0.0);
                }
            }
        }
        if (FSourceIndex == -1) {
            const DWORD type = source.dwComponentType;
            const bool wanted = (DestinationType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS &&
                                 type == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) ||
                                (DestinationType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN &&
                                 (type == MIXERLINE_COMPONENTTYPE_SRC_LINE ||
                                  type == MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY));
            if (wanted)
                SetSource(static_cast<int>(s));
        }
    }
    if (OnSourcesChanged)
        OnSourcesChanged(this);
    FErrorText.clear();
}

void TMixer::SetSource(int Index)
{
    FErrorText.clear();
    if (Index == FSourceIndex)
        return;
    if (Index < 0 || Index >= GetSourceCount()) {
        FErrorText = "Source index is out of range.";
        ReportError("SetSource");
        return;
    }
    try {
        SetSourceSteps(Index);
    } catch (const std::exception&) {
        if (FErrorText.empty())
            FErrorText = "Execution error.";
    }
    if (!ReportError("SetSource"))
        WriteLog(OnLog,
                 FPrefix + "Set source: " + std::to_string(Index) + " \"" + GetSourceName(Index) +
                     "\"",
                 true);
}

void TMixer::SetSourceSteps(int Index)
{
    const int volume = FSources.at(static_cast<std::size_t>(Index)).VolumeIndex;
    // The new source's volume must not be held by another program. The test
    // leaves its test value behind; the value read before it goes back at once.
    if (Captured(volume)) {
        if (!FControls.at(static_cast<std::size_t>(volume)).Held)
            FErrorText = "Source Volume: Captured by another process";
        return;
    }
    if (volume >= 0 && static_cast<std::size_t>(volume) < FControls.size() &&
        !FControls[static_cast<std::size_t>(volume)].Held) {
        TControlEntry& e = FControls[static_cast<std::size_t>(volume)];
        WriteBlock(e, e.Value); // a failure shows in the capture below
    }

    if (FSourceIndex >= 0 && FSourceIndex < GetSourceCount()) {
        const TMixerSource old = FSources[static_cast<std::size_t>(FSourceIndex)];
        if (old.VolumeIndex >= 0 && !LeaveControl(old.VolumeIndex))
            return;
        if (old.MuteIndex >= 0 && !SetValue(old.MuteIndex, 0, 0, 1))
            return;
    }

    FSourceIndex = Index;
    const TMixerSource src = FSources.at(static_cast<std::size_t>(Index));
    if (FSelectorIndex >= 0) {
        if (!SetValue(FSelectorIndex, 0, src.SelectorItem, 1))
            return;
    } else if (src.MuteIndex >= 0) {
        if (!SetValue(src.MuteIndex, 0, 0, 0))
            return;
    }
    if (src.VolumeIndex >= 0 && !CaptureControl(src.VolumeIndex)) {
        if (FErrorText.empty())
            FErrorText = "Source Volume: Captured by another process";
        return;
    }
    FErrorText.clear();
}

bool TMixer::IsSourceValid()
{
    if (FSourceIndex >= 0 && FSourceIndex < GetSourceCount()) {
        FErrorText.clear();
        return true;
    }
    FErrorText = "Current source is not valid.";
    return false;
}

bool TMixer::IsChannelValid(int Channel)
{
    if (!IsSourceValid())
        return false;
    const auto& volumes = FSources[static_cast<std::size_t>(FSourceIndex)].Volumes;
    if (Channel >= 0 && static_cast<std::size_t>(Channel) < volumes.size())
        return true;
    FErrorText = "Channel index is out of range.";
    return false;
}

int TMixer::GetVolumeChannelCount()
{
    if (IsSourceValid())
        return static_cast<int>(FSources[static_cast<std::size_t>(FSourceIndex)].Volumes.size());
    if (FMasterVolumeIndex >= 0 || FStreamGain)
        return static_cast<int>(FMasterVolumes.size());
    return 0;
}

void TMixer::SetVolume(UINT Channel, double Value)
{
    FErrorText.clear();
    if (!(Value > 0)) // negative, zero of either sign, not a number
        Value = 0;
    else if (Value > 1)
        Value = 1;
    // Nearest integer, an exact half to the even neighbour.
    const auto raw = static_cast<DWORD>(std::nearbyint(Value * 65535.0));
    const int channel = ChannelIndex(Channel);
    if (IsChannelValid(channel)) {
        TMixerSource& src = FSources[static_cast<std::size_t>(FSourceIndex)];
        src.Volumes[static_cast<std::size_t>(channel)] = Value;
        SetValue(src.VolumeIndex, channel, 0, raw);
    } else if (FStreamGain && Channel < FMasterVolumes.size()) {
        FErrorText.clear();
        FMasterVolumes[Channel] = Value; // the output channel applies it
    } else if (FMasterVolumeIndex >= 0 && Channel < FMasterVolumes.size()) {
        FErrorText.clear();
        FMasterVolumes[Channel] = Value;
        SetValue(FMasterVolumeIndex, channel, 0, raw);
    }
    if (!ReportError("SetVolume"))
        WriteLog(OnLog,
                 FPrefix + "Set volume. Channel: " + std::to_string(Channel) +
                     ",  Value: " + FloatToStr(Value),
                 true);
}

double TMixer::GetVolume(UINT Channel)
{
    const int channel = ChannelIndex(Channel);
    if (IsChannelValid(channel))
        return FSources[static_cast<std::size_t>(FSourceIndex)]
            .Volumes[static_cast<std::size_t>(channel)];
    if ((FMasterVolumeIndex >= 0 || FStreamGain) && Channel < FMasterVolumes.size()) {
        FErrorText.clear();
        return FMasterVolumes[Channel];
    }
    ReportError("GetVolume");
    return 0;
}

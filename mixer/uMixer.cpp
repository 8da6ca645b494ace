#include "uMixer.h"

#include "uMessageTarget.h"
#include "uMixerTexts.h"
#include "uSoundServices.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// The mixer functions take an open handle or a device ID through the same HMIXEROBJ parameter and
// tell them apart by the flag alone. A value made here must go with MIXER_OBJECTF_HMIXER.
HMIXEROBJ HandleObject(HMIXER Handle)
{
    return reinterpret_cast<HMIXEROBJ>(Handle);
}

// The counterpart for IDs: pair it with MIXER_OBJECTF_MIXER for a mixer ID, or with
// MIXER_OBJECTF_WAVEIN or MIXER_OBJECTF_WAVEOUT for a wave device number.
HMIXEROBJ IdObject(UINT_PTR Id)
{
    return reinterpret_cast<HMIXEROBJ>(Id);
}

// Reads a fixed-size character field without running past its end: the text stops at the first
// zero byte, or after Size characters when the field is full and has no terminator.
std::string FieldText(const CHAR* Field, std::size_t Size)
{
    const void* nul = std::memchr(Field, 0, Size);
    return std::string(Field, nul ? static_cast<std::size_t>(static_cast<const CHAR*>(nul) - Field)
                                  : Size);
}

// The default source of a destination: the wave output on the speakers, a
// line or auxiliary input on the wave input.
bool DefaultSource(DWORD DestinationType, DWORD ComponentType)
{
    return (DestinationType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS &&
            ComponentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) ||
           (DestinationType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN &&
            (ComponentType == MIXERLINE_COMPONENTTYPE_SRC_LINE ||
             ComponentType == MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY));
}

// A channel number of the volume calls as an index; -1 when it is beyond any.
int ChannelIndex(UINT Channel)
{
    // A plain cast would turn large numbers into arbitrary negative ones; here 0x80000000 and
    // 0xFFFFFFFF both give -1, which IsChannelValid rejects.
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

// Resets the indices together with the lists they point into, then lets the base class clear its
// part. FStreamGain and FPrefix are not reset here, because SetDevice sets them before SetUp calls
// Clear and SetUp still reads them afterwards.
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

// An index outside the list gives an empty name and leaves FErrorText alone, so it can be used
// while a log line is being built.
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

// Translates the wave device number into the ID of the mixer that serves it, then asks for the
// recording or the speaker destination of that mixer. FPrefix is set first so that every line
// logged from here on names the right direction.
void TMixer::SetDevice(int WaveDevice, bool Recording)
{
    FPrefix = Recording ? "Input: " : "Output: ";
    // Only an output can be a sound server's device; the test for a negative number comes before
    // the cast to UINT, which would otherwise turn -1 into a huge device number.
    const bool StreamGain = !Recording && WaveDevice >= 0 &&
                            vornik::platform::WaveOutToSoundServer(static_cast<UINT>(WaveDevice));
    if (StreamGain != FStreamGain) {
        FStreamGain = StreamGain;
        Clear(); // the same mixer is set up anew for the other use
    }
    UINT id = 0;
    const MMRESULT r = mixerGetID(IdObject(static_cast<UINT>(WaveDevice)), &id,
                                  Recording ? MIXER_OBJECTF_WAVEIN : MIXER_OBJECTF_WAVEOUT);
    // On failure SetMixerID is not reached. TranslateError puts its text into FErrorText, which is
    // why the call's name and the device number are added in front afterwards.
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetID " + std::to_string(WaveDevice) + ": " + FErrorText;
        ReportError(Recording ? "SetInDevice" : "SetOutDevice");
        return;
    }
    SetMixerID(id, Recording ? MIXERLINE_COMPONENTTYPE_DST_WAVEIN
                             : MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
}

// Runs the set-up once per mixer ID; asking again for the current one does nothing. Exceptions,
// for instance from the at() calls in SetUp, end here and become an error text, so a caller sees
// failures only through the report.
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

// Reads all controls of the line described by FLine, which must have been filled by
// mixerGetLineInfo just before. The driver writes into FControlList through pamxctrl, so the list
// is sized to cControls first; the next call overwrites it, and callers therefore work on a copy.
// They also skip the call for a line without controls.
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

// Captures one control for this program and, on failure, builds the message: the text already in
// FErrorText wins, CapturedText fills in when it is empty, and the line and the control are
// appended in either case.
bool TMixer::HoldControl(int Index, const MIXERCONTROLA& Control, const MIXERLINEA& Line,
                         const char* CapturedText)
{
    if (!CaptureControl(Index)) {
        if (FErrorText.empty())
            FErrorText = CapturedText;
        FErrorText += ": " + MixerLineToStr(Line) + ": " + MixerControlToStr(Control);
        return false;
    }
    return true;
}

// What a set-up registers before it changes anything: the destination line,
// the controls it takes and how the registration stood after each of them,
// and per source its line, its mute and whether it is the default source.
struct TMixer::TSetUpPlan
{
    // Selector, master volume and master mute: the first of each kind.
    enum class TRole { Selector, MasterVolume, MasterMute };
    struct TTaken
    {
        TRole Role;
        int Index;
        MIXERCONTROLA Control;
    };
    struct TRegistered
    {
        std::vector<TMixerSource> Sources;
        int SelectorIndex;
        int MasterVolumeIndex;
    };

    MIXERLINEA Destination{};
    DWORD DestinationType = 0;
    std::vector<TRegistered> Registered; // by control index, right after its registration
    std::vector<TTaken> Taken;           // in the destination's control order
    std::vector<MIXERCONTROLDETAILS_LISTTEXTA> ListTexts;
    std::vector<MIXERLINEA> SourceLines;
    std::vector<MIXERCONTROLA> SourceMutes;
    std::vector<bool> Wanted;
    bool SourcesReached = false;
    DWORD SourcesDone = 0; // sources registered completely
};

// Every control the set-up works with is registered first, in the order of
// the steps below and while nothing has been changed yet; those it changes
// then go into the mixer journal together, before the first of them is
// written, and are held and set in that same order. A query that fails stops
// the set-up after the writes that come before it; a write that fails leaves
// the registered controls, the sources and the indices as they were when
// that control was registered.
void TMixer::SetUp(UINT MixerId, DWORD DestinationType)
{
    FErrorText = "Execution error.";
    Clear();
    FErrorText = "Execution error.";
    FMixerId = MixerId;
    if (!OpenMixer(MixerId))
        return;
    if (FStreamGain) {
        LeaveServerVolumes();
        return;
    }
    if (!FindDestination(DestinationType))
        return;
    TSetUpPlan Plan;
    Plan.Destination = FLine;
    Plan.DestinationType = DestinationType;
    const bool Complete = RegisterDestinationControls(Plan) && RegisterSources(Plan, MixerId);
    const std::string StopText = Complete ? std::string() : FErrorText;

    const TJournalStep Step(*this);
    JournalControls(ChangedControls(Plan));
    if (!ApplyDestination(Plan))
        return;
    if (!Plan.SourcesReached) {
        FErrorText = StopText;
        return;
    }
    if (!ApplySources(Plan))
        return;
    if (!Complete) {
        FErrorText = StopText;
        return;
    }
    if (OnSourcesChanged)
        OnSourcesChanged(this);
    FErrorText.clear();
}

bool TMixer::OpenMixer(UINT MixerId)
{
    HMIXER handle = nullptr;
    MMRESULT r = mixerOpen(&handle, MixerId, Handle()->CallbackArg(), 0, CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerOpen: " + FErrorText + ": ID= " + std::to_string(MixerId);
        return false;
    }
    FMixerHandle = handle;

    r = mixerGetDevCaps(MixerId, &FCaps, sizeof(MIXERCAPSA));
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetDevCaps: " + FErrorText + ": ID= " + std::to_string(MixerId);
        return false;
    }
    WriteLog(OnLog,
             FPrefix + "Set device: " + std::to_string(MixerId) + " \"" +
                 FieldText(FCaps.szPname, sizeof FCaps.szPname) + "\"",
             true);
    return true;
}

// A sound server's device: nothing of its mixer is taken.
void TMixer::LeaveServerVolumes()
{
    FMasterVolumes.assign(2, 1.0);
    WriteLog(OnLog,
             FPrefix + "a sound server's device: its volumes are left alone; the "
                       "output level is set on the program's own signal.",
             true);
    if (OnSourcesChanged)
        OnSourcesChanged(this);
    FErrorText.clear();
}

// The destination line of the wanted type, into FLine.
bool TMixer::FindDestination(DWORD DestinationType)
{
    if (FCaps.cDestinations == 0) {
        FErrorText = "Destinations not found.";
        return false;
    }
    for (DWORD d = 0; d < FCaps.cDestinations; ++d) {
        FLine.cbStruct = sizeof(MIXERLINEA);
        FLine.dwDestination = d;
        FLine.dwSource = 0;
        const MMRESULT r = mixerGetLineInfo(HandleObject(FMixerHandle), &FLine,
                                            MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetLineInfo(DST=" + std::to_string(d) + "): " + FErrorText + ": " +
                         MixerLineToStr(FLine);
            return false;
        }
        if (FLine.dwComponentType == DestinationType)
            return true;
    }
    FErrorText = "Required destination not found.";
    return false;
}

void TMixer::NoteRegistered(TSetUpPlan& Plan, int Index) const
{
    if (Index < 0)
        return;
    Plan.Registered.resize(static_cast<std::size_t>(Index) + 1);
    Plan.Registered[static_cast<std::size_t>(Index)] = {FSources, FSelectorIndex,
                                                        FMasterVolumeIndex};
}

// The selector with the texts of its items (their line IDs name the sources).
bool TMixer::RegisterSelector(TSetUpPlan& Plan, const MIXERCONTROLA& Control)
{
    Plan.ListTexts.assign(Control.cMultipleItems, MIXERCONTROLDETAILS_LISTTEXTA{});
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = Control.dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = Control.cMultipleItems;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTA);
    details.paDetails = Plan.ListTexts.data();
    const MMRESULT r =
        mixerGetControlDetails(HandleObject(FMixerHandle), &details,
                               MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_LISTTEXT);
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetControlDetails(LISTTEXT): " + FErrorText + ": " +
                     MixerLineToStr(FLine) + ": " + MixerControlToStr(Control);
        return false;
    }
    FSelectorIndex = AddControl(Control, static_cast<int>(Plan.Destination.cChannels));
    if (FSelectorIndex < 0)
        return false;
    NoteRegistered(Plan, FSelectorIndex);
    Plan.Taken.push_back({TSetUpPlan::TRole::Selector, FSelectorIndex, Control});
    return true;
}

// The destination's selector, master volume and master mute.
bool TMixer::RegisterDestinationControls(TSetUpPlan& Plan)
{
    const MIXERLINEA& destination = Plan.Destination;
    if (destination.cControls == 0)
        return true;
    FErrorText = "Execution error.";
    const MMRESULT r = FetchLineControls();
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetLineControls: " + FErrorText + ": " + MixerLineToStr(FLine);
        return false;
    }
    const std::vector<MIXERCONTROLA> controls = FControlList;
    int muteIndex = -1;
    for (const MIXERCONTROLA& c : controls) {
        switch (c.dwControlType) {
        case MIXERCONTROL_CONTROLTYPE_MUX:
        case MIXERCONTROL_CONTROLTYPE_MIXER:
            if (FSelectorIndex < 0 && !RegisterSelector(Plan, c))
                return false;
            break;
        case MIXERCONTROL_CONTROLTYPE_VOLUME:
            if (FMasterVolumeIndex >= 0)
                break;
            FMasterVolumeIndex = AddControl(c, static_cast<int>(destination.cChannels));
            if (FMasterVolumeIndex < 0)
                return false;
            FMasterVolumes.assign(destination.cChannels, 0.0);
            NoteRegistered(Plan, FMasterVolumeIndex);
            Plan.Taken.push_back({TSetUpPlan::TRole::MasterVolume, FMasterVolumeIndex, c});
            break;
        case MIXERCONTROL_CONTROLTYPE_MUTE:
            if (muteIndex >= 0)
                break;
            muteIndex = AddControl(c, 1);
            if (muteIndex < 0)
                return false;
            NoteRegistered(Plan, muteIndex);
            Plan.Taken.push_back({TSetUpPlan::TRole::MasterMute, muteIndex, c});
            break;
        default:
            break;
        }
    }
    return true;
}

// Source lines: every mute, every volume, the default source.
bool TMixer::RegisterSources(TSetUpPlan& Plan, UINT MixerId)
{
    const DWORD count = Plan.Destination.cConnections;
    FErrorText = "Execution error.";
    FSources.assign(count, TMixerSource{});
    Plan.SourceLines.assign(count, MIXERLINEA{});
    Plan.SourceMutes.assign(count, MIXERCONTROLA{});
    Plan.Wanted.assign(count, false);
    Plan.SourcesReached = true;
    for (DWORD s = 0; s < count; ++s) {
        if (!RegisterSource(Plan, MixerId, s))
            return false;
        Plan.SourcesDone = s + 1;
    }
    return true;
}

bool TMixer::RegisterSource(TSetUpPlan& Plan, UINT MixerId, DWORD s)
{
    FLine.cbStruct = sizeof(MIXERLINEA);
    FLine.dwDestination = Plan.Destination.dwDestination;
    FLine.dwSource = s;
    MMRESULT r = mixerGetLineInfo(IdObject(MixerId), &FLine,
                                  MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE);
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerGetLineInfo(SRC=" + std::to_string(s) + "): " + FErrorText + ": " +
                     MixerLineToStr(FLine);
        return false;
    }
    FErrorText = "Execution error.";
    const MIXERLINEA source = FLine;
    Plan.SourceLines[s] = source;
    TMixerSource& src = FSources.at(s);
    src.Name = FieldText(source.szShortName, sizeof source.szShortName);
    src.VolumeIndex = -1;
    src.MuteIndex = -1;
    src.SelectorItem = -1;
    if (FSelectorIndex >= 0) {
        for (std::size_t i = 0; i < Plan.ListTexts.size(); ++i) {
            if (Plan.ListTexts[i].dwParam1 == source.dwLineID) {
                src.SelectorItem = static_cast<std::int32_t>(i);
                break;
            }
        }
    }
    if (source.cControls > 0) {
        r = FetchLineControls();
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetLineControls: " + FErrorText + ": " + MixerLineToStr(FLine);
            return false;
        }
        const std::vector<MIXERCONTROLA> controls = FControlList;
        for (const MIXERCONTROLA& c : controls) {
            if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE && FSources.at(s).MuteIndex < 0) {
                const int index = AddControl(c, 1);
                FSources.at(s).MuteIndex = index;
                if (index < 0)
                    return false;
                Plan.SourceMutes[s] = c;
                NoteRegistered(Plan, index);
            } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME &&
                       FSources.at(s).VolumeIndex < 0) {
                const int index = AddControl(c, static_cast<int>(source.cChannels));
                FSources.at(s).VolumeIndex = index;
                if (index < 0)
                    return false;
                FSources.at(s).Volumes.assign(source.cChannels, 0.0);
                NoteRegistered(Plan, index);
            }
        }
    }
    Plan.Wanted[s] = DefaultSource(Plan.DestinationType, source.dwComponentType);
    return true;
}

// What the set-up changes: the destination's controls, every source's mute
// and the volume of the default source (the first wanted one).
std::vector<int> TMixer::ChangedControls(const TSetUpPlan& Plan) const
{
    std::vector<int> changed;
    for (const TSetUpPlan::TTaken& t : Plan.Taken)
        changed.push_back(t.Index);
    bool defaultFound = false;
    for (std::size_t s = 0; s < FSources.size(); ++s) {
        changed.push_back(FSources[s].MuteIndex);
        if (s < Plan.SourcesDone && Plan.Wanted[s] && !defaultFound) {
            changed.push_back(FSources[s].VolumeIndex);
            defaultFound = true;
        }
    }
    return changed;
}

// A write that fails: back to what was registered up to that control.
void TMixer::StopAt(const TSetUpPlan& Plan, int Index)
{
    if (static_cast<std::size_t>(Index) >= FControls.size())
        return; // emptied meanwhile by a handler that ran in a capture test
    const TSetUpPlan::TRegistered& at = Plan.Registered.at(static_cast<std::size_t>(Index));
    const std::string text = FErrorText;
    DropControlsFrom(static_cast<std::size_t>(Index) + 1);
    FErrorText = text;
    FSources = at.Sources;
    FSelectorIndex = at.SelectorIndex;
    FMasterVolumeIndex = at.MasterVolumeIndex;
    if (FMasterVolumeIndex < 0)
        FMasterVolumes.clear();
}

// Holds the destination's controls: master volume full, master sound on.
bool TMixer::ApplyDestination(TSetUpPlan& Plan)
{
    using TRole = TSetUpPlan::TRole;
    const MIXERLINEA& destination = Plan.Destination;
    for (const TSetUpPlan::TTaken& t : Plan.Taken) {
        const char* capturedText =
            t.Role == TRole::Selector       ? "Master Selector : Captured by another process"
            : t.Role == TRole::MasterVolume ? "Master Volume: Captured by another process"
                                            : "Master Mute: Captured by another process";
        if (!HoldControl(t.Index, t.Control, destination, capturedText)) {
            StopAt(Plan, t.Index);
            return false;
        }
        bool set = true;
        if (t.Role == TRole::MasterVolume) {
            for (DWORD j = 0; set && j < destination.cChannels; ++j) {
                set = SetValue(t.Index, static_cast<int>(j), 0, 0xFFFF);
                if (set)
                    FMasterVolumes.at(j) = 1.0;
            }
        } else if (t.Role == TRole::MasterMute) {
            set = SetValue(t.Index, 0, 0, 0); // master sound on
        }
        if (!set) {
            FErrorText += ": " + MixerLineToStr(destination) + ": " + MixerControlToStr(t.Control);
            StopAt(Plan, t.Index);
            return false;
        }
    }
    return true;
}

// Holds and mutes every source, and selects the default one.
bool TMixer::ApplySources(TSetUpPlan& Plan)
{
    for (std::size_t s = 0; s < FSources.size(); ++s) {
        const int mute = FSources[s].MuteIndex;
        if (mute >= 0) {
            if (!HoldControl(mute, Plan.SourceMutes[s], Plan.SourceLines[s],
                             "Line Mute: Captured by another process")) {
                StopAt(Plan, mute);
                return false;
            }
            if (!SetValue(mute, 0, 0, 1)) { // source muted
                FErrorText += ": " + MixerLineToStr(Plan.SourceLines[s]) + ": " +
                              MixerControlToStr(Plan.SourceMutes[s]);
                StopAt(Plan, mute);
                return false;
            }
        }
        if (s >= Plan.SourcesDone)
            break; // the queries stopped at this source
        if (FSourceIndex == -1 && Plan.Wanted[s])
            SetSource(static_cast<int>(s));
    }
    return true;
}

// Choosing the current source again succeeds without touching a control, and an index out of range
// leaves the current source as it is. The success line is logged only when ReportError finds
// nothing to report.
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

// Switches in a fixed order: journal, test the new volume, release and mute the old source, then
// select or open the new one and capture its volume. Testing first means that a volume held
// elsewhere stops the switch while the old source is still in use.
void TMixer::SetSourceSteps(int Index)
{
    const int volume = FSources.at(static_cast<std::size_t>(Index)).VolumeIndex;
    // What the switch may change goes into the journal at once.
    const TJournalStep step(*this);
    {
        const TMixerSource& src = FSources.at(static_cast<std::size_t>(Index));
        // The second entry follows the choice made further down: the selector when there is one,
        // otherwise the new source's own mute. Either index may be -1.
        std::vector<int> changed{volume, FSelectorIndex >= 0 ? FSelectorIndex : src.MuteIndex};
        if (FSourceIndex >= 0 && FSourceIndex < GetSourceCount())
            changed.push_back(FSources[static_cast<std::size_t>(FSourceIndex)].MuteIndex);
        JournalControls(changed);
    }
    // The new source's volume must not be held by another program. The test
    // leaves its test value behind; the value read before it goes back at once.
    if (Captured(volume)) {
        if (!FControls.at(static_cast<std::size_t>(volume)).Held)
            FErrorText = "Source Volume: Captured by another process";
        return;
    }
    // The index is checked against the list once more because handlers can run during a capture
    // test and empty the lists.
    if (volume >= 0 && static_cast<std::size_t>(volume) < FControls.size() &&
        !FControls[static_cast<std::size_t>(volume)].Held) {
        TControlEntry& e = FControls[static_cast<std::size_t>(volume)];
        WriteBlock(e, e.Value); // a failure shows in the capture below
    }

    if (FSourceIndex >= 0 && FSourceIndex < GetSourceCount()) {
        // A copy, as with src below, so the indices read here do not depend on FSources staying
        // unchanged during the writes.
        const TMixerSource old = FSources[static_cast<std::size_t>(FSourceIndex)];
        if (old.VolumeIndex >= 0 && !LeaveControl(old.VolumeIndex))
            return;
        if (old.MuteIndex >= 0 && !SetValue(old.MuteIndex, 0, 0, 1))
            return;
    }

    // The turning point: a failure above leaves the old source current, while one below is
    // reported with the new index already in place.
    FSourceIndex = Index;
    const TMixerSource src = FSources.at(static_cast<std::size_t>(Index));
    // With a selector the source is picked by its item; only without one is the source's own mute
    // opened.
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

// Also writes FErrorText: cleared when the source is valid, set when it is not. Callers that have
// a fallback must clear the text themselves.
bool TMixer::IsSourceValid()
{
    if (FSourceIndex >= 0 && FSourceIndex < GetSourceCount()) {
        FErrorText.clear();
        return true;
    }
    FErrorText = "Current source is not valid.";
    return false;
}

// Checks the source first, then the channel against its Volumes. That list is filled only after a
// volume control was registered, so a valid channel implies a valid VolumeIndex.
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

// Follows the current source if there is one, then the master volume or the stream level, and
// gives 0 when neither exists.
int TMixer::GetVolumeChannelCount()
{
    if (IsSourceValid())
        return static_cast<int>(FSources[static_cast<std::size_t>(FSourceIndex)].Volumes.size());
    if (FMasterVolumeIndex >= 0 || FStreamGain)
        return static_cast<int>(FMasterVolumes.size());
    return 0;
}

// Limits Value to 0..1 and scales it to the 16-bit range of the mixer: 0.5 gives 32767.5 and,
// rounded to even, 32768. The channel goes to the current source if that has it, else to the
// stream level or the master volume. When none fits, the text left by IsChannelValid is what gets
// reported.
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
        // Removes the text the failed channel check left behind, since the fallback serves this
        // channel.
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

// Returns the stored level and does not ask the device. The fallback order matches SetVolume; when
// no level fits, the error is reported and 0 comes back, which a caller cannot tell from a real
// level of 0.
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

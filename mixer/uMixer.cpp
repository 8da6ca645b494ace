/*
 * Finds the mixer that belongs to a wave device, registers and sets the controls of its playback
 * or recording line, and then switches sources and volumes on it. SetDevice turns a wave device
 * into a mixer ID, SetMixerID hands a new ID to SetUp, and SetUp picks a default source through
 * SetSource; SetVolume and GetVolume work on the current source and fall back to the master
 * volume. Controls are known by their index in FControls, with -1 for none, so the sources, the
 * stored indices and that list have to change together. FErrorText carries the outcome of a step
 * up to the method that reports it. For a sound server's output no mixer control is registered,
 * and the volumes are just numbers kept in FMasterVolumes.
 */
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

// Works in two passes. The first only queries and registers controls; the second captures and
// writes them, after they have all gone into the journal. Every early return leaves its reason in
// FErrorText, and only a complete run, or the sound server case, clears it.
void TMixer::SetUp(UINT MixerId, DWORD DestinationType)
{
    // Preset so that an exception is reported with this text and not with one left over from an
    // earlier call.
    FErrorText = "Execution error.";
    Clear();
    FErrorText = "Execution error.";
    // Stored before the mixer is opened, so an ID whose set-up fails still counts as the current
    // one and SetMixerID does not try it again while it stays stored.
    FMixerId = MixerId;

    HMIXER handle = nullptr;
    // CALLBACK_WINDOW makes the mixer post its change notifications to the message target given as
    // the callback argument.
    MMRESULT r = mixerOpen(&handle, MixerId, Handle()->CallbackArg(), 0, CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) {
        TranslateError(r);
        FErrorText = "mixerOpen: " + FErrorText + ": ID= " + std::to_string(MixerId);
        return;
    }
    // Taken over only after a successful open, so the member never receives the result of a failed
    // one.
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

    // Two channels at full level stand in for a master volume here. FMasterVolumeIndex stays -1,
    // so the volume methods test FStreamGain as well, and SetVolume changes only the stored
    // number.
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
    // FLine is both the request and the answer, so size and destination number are set anew on
    // each turn. The first destination of the wanted type ends the search and stays in FLine.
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
    // A copy, because the source queries below overwrite FLine while the destination's channel
    // count, number and connections are still needed.
    const MIXERLINEA destination = FLine;

    // Every control the set-up works with is registered first, in the order
    // of the steps below and while nothing has been changed yet; those it
    // changes then go into the mixer journal together, before the first of
    // them is written, and are held and set in that same order. A query that
    // fails stops the set-up after the writes that come before it; a write
    // that fails leaves the registered controls, the sources and the indices
    // as they were when that control was registered.
    //
    // Selector, master volume and master mute: the first of each kind.
    enum class TRole { Selector, MasterVolume, MasterMute };
    // A destination control registered in the first pass, with what the second pass needs to
    // capture it, write it and name it in an error.
    struct TTaken
    {
        TRole Role;
        int Index;
        MIXERCONTROLA Control;
    };
    // The sources and indices as they stood right after one control was registered; stopAt puts
    // them back when a write to that control fails.
    struct TRegistered
    {
        std::vector<TMixerSource> Sources;
        int SelectorIndex;
        int MasterVolumeIndex;
    };
    std::vector<TRegistered> registered; // by control index, right after its registration
    // Must be called after the new index has been stored in its member or source, otherwise the
    // snapshot would lack the very control it belongs to.
    auto noteRegistered = [&](int Index) {
        if (Index < 0)
            return;
        registered.resize(static_cast<std::size_t>(Index) + 1);
        registered[static_cast<std::size_t>(Index)] = {FSources, FSelectorIndex,
                                                       FMasterVolumeIndex};
    };
    std::vector<TTaken> taken; // in the destination's control order
    std::vector<MIXERCONTROLDETAILS_LISTTEXTA> listTexts;
    std::vector<MIXERLINEA> sourceLines;
    std::vector<MIXERCONTROLA> sourceMutes;
    std::vector<bool> wanted;
    // Stays false when a query on the destination's own controls fails. FSources is then still
    // empty, and the second pass ends after the controls in taken.
    bool sourcesReached = false;
    DWORD sourcesDone = 0; // sources registered completely
    // The query pass, run on the spot. It returns false at the first failing query with the reason
    // in FErrorText, and what was registered up to then is still captured and written below.
    const bool complete = [&]() -> bool {
        if (destination.cControls > 0) {
            FErrorText = "Execution error.";
            r = FetchLineControls();
            if (r != MMSYSERR_NOERROR) {
                TranslateError(r);
                FErrorText = "mixerGetLineControls: " + FErrorText + ": " + MixerLineToStr(FLine);
                return false;
            }
            // Copied because FControlList is filled again for every source line.
            const std::vector<MIXERCONTROLA> controls = FControlList;
            int muteIndex = -1;
            for (const MIXERCONTROLA& c : controls) {
                switch (c.dwControlType) {
                case MIXERCONTROL_CONTROLTYPE_MUX:
                case MIXERCONTROL_CONTROLTYPE_MIXER: {
                    // Leaves the switch, not the loop: a second selector is passed over while the
                    // remaining controls are still looked at. The volume and mute cases do the
                    // same.
                    if (FSelectorIndex >= 0)
                        break;
                    // One entry per selector item. With cChannels set to 1 the driver fills
                    // exactly cMultipleItems entries, so the list must have that size before its
                    // address is passed on.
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
                        return false;
                    }
                    FSelectorIndex = AddControl(c, static_cast<int>(destination.cChannels));
                    if (FSelectorIndex < 0)
                        return false;
                    noteRegistered(FSelectorIndex);
                    taken.push_back({TRole::Selector, FSelectorIndex, c});
                    break;
                }
                case MIXERCONTROL_CONTROLTYPE_VOLUME: {
                    if (FMasterVolumeIndex >= 0)
                        break;
                    FMasterVolumeIndex = AddControl(c, static_cast<int>(destination.cChannels));
                    if (FMasterVolumeIndex < 0)
                        return false;
                    // The levels start at 0 and each becomes 1.0 only once its channel has been
                    // written in the second pass.
                    FMasterVolumes.assign(destination.cChannels, 0.0);
                    noteRegistered(FMasterVolumeIndex);
                    taken.push_back({TRole::MasterVolume, FMasterVolumeIndex, c});
                    break;
                }
                case MIXERCONTROL_CONTROLTYPE_MUTE: {
                    if (muteIndex >= 0)
                        break;
                    // Registered with a single channel, so one write switches the mute for the
                    // whole line.
                    muteIndex = AddControl(c, 1);
                    if (muteIndex < 0)
                        return false;
                    noteRegistered(muteIndex);
                    taken.push_back({TRole::MasterMute, muteIndex, c});
                    break;
                }
                default:
                    break;
                }
            }
        }

        // Source lines: every mute, every volume, the default source.
        FErrorText = "Execution error.";
        // All lists get one entry per connection before the first query, so they can be indexed by
        // source number even when the queries stop halfway.
        FSources.assign(destination.cConnections, TMixerSource{});
        sourceLines.assign(destination.cConnections, MIXERLINEA{});
        sourceMutes.assign(destination.cConnections, MIXERCONTROLA{});
        wanted.assign(destination.cConnections, false);
        sourcesReached = true;
        for (DWORD s = 0; s < destination.cConnections; ++s) {
            // mixerGetLineInfo overwrites the structure, so the request is written again for every
            // source. This call goes by mixer ID, hence IdObject together with
            // MIXER_OBJECTF_MIXER.
            FLine.cbStruct = sizeof(MIXERLINEA);
            FLine.dwDestination = destination.dwDestination;
            FLine.dwSource = s;
            r = mixerGetLineInfo(IdObject(MixerId), &FLine,
                                 MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE);
            if (r != MMSYSERR_NOERROR) {
                TranslateError(r);
                FErrorText = "mixerGetLineInfo(SRC=" + std::to_string(s) + "): " + FErrorText +
                             ": " + MixerLineToStr(FLine);
                return false;
            }
            FErrorText = "Execution error.";
            const MIXERLINEA source = FLine;
            sourceLines[s] = source;
            {
                TMixerSource& src = FSources.at(s);
                src.Name = FieldText(source.szShortName, sizeof source.szShortName);
                src.VolumeIndex = -1;
                src.MuteIndex = -1;
                src.SelectorItem = -1;
                // Each selector item carries in dwParam1 the ID of the line it selects. If the
                // third entry holds this source's dwLineID, SelectorItem becomes 2; without a
                // match it stays -1.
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
                    FErrorText =
                        "mixerGetLineControls: " + FErrorText + ": " + MixerLineToStr(FLine);
                    return false;
                }
                const std::vector<MIXERCONTROLA> controls = FControlList;
                for (const MIXERCONTROLA& c : controls) {
                    // Only the first mute and the first volume of a source are registered; the
                    // index test makes later ones of the same kind fall through.
                    if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE &&
                        FSources.at(s).MuteIndex < 0) {
                        const int index = AddControl(c, 1);
                        FSources.at(s).MuteIndex = index;
                        if (index < 0)
                            return false;
                        sourceMutes[s] = c;
                        noteRegistered(index);
                    } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME &&
                               FSources.at(s).VolumeIndex < 0) {
                        const int index = AddControl(c, static_cast<int>(source.cChannels));
                        FSources.at(s).VolumeIndex = index;
                        if (index < 0)
                            return false;
                        FSources.at(s).Volumes.assign(source.cChannels, 0.0);
                        noteRegistered(index);
                    }
                }
            }
            wanted[s] = DefaultSource(DestinationType, source.dwComponentType);
            sourcesDone = s + 1;
        }
        return true;
    }();
    // Kept aside because the captures and writes below use FErrorText for their own messages.
    const std::string stopText = complete ? std::string() : FErrorText;

    // What the set-up changes: the destination's controls, every source's
    // mute and the volume of the default source (the first wanted one).
    std::vector<int> changed;
    for (const TTaken& t : taken)
        changed.push_back(t.Index);
    bool defaultFound = false;
    for (std::size_t s = 0; s < FSources.size(); ++s) {
        // May add -1 for a source without a mute, so the list handed to JournalControls is not
        // made up of valid indices alone.
        changed.push_back(FSources[s].MuteIndex);
        // The order of the tests matters: only sources whose queries finished are considered, and
        // the first wanted one is the one the last loop tries first.
        if (s < sourcesDone && wanted[s] && !defaultFound) {
            changed.push_back(FSources[s].VolumeIndex);
            defaultFound = true;
        }
    }
    // Lives until SetUp returns, so the step that SetSource opens in the last loop lies inside
    // this one.
    const TJournalStep step(*this);
    JournalControls(changed);

    // A write that fails: back to what was registered up to that control.
    auto stopAt = [&](int Index) {
        if (static_cast<std::size_t>(Index) >= FControls.size())
            return; // emptied meanwhile by a handler that ran in a capture test
        const TRegistered& at = registered.at(static_cast<std::size_t>(Index));
        // Saved around DropControlsFrom so that the reason of the failed write is what gets
        // reported.
        const std::string text = FErrorText;
        DropControlsFrom(static_cast<std::size_t>(Index) + 1);
        FErrorText = text;
        FSources = at.Sources;
        FSelectorIndex = at.SelectorIndex;
        FMasterVolumeIndex = at.MasterVolumeIndex;
        if (FMasterVolumeIndex < 0)
            FMasterVolumes.clear();
    };

    for (const TTaken& t : taken) {
        const char* capturedText =
            t.Role == TRole::Selector       ? "Master Selector : Captured by another process"
            : t.Role == TRole::MasterVolume ? "Master Volume: Captured by another process"
                                            : "Master Mute: Captured by another process";
        if (!HoldControl(t.Index, t.Control, destination, capturedText)) {
            stopAt(t.Index);
            return;
        }
        // The selector is only captured here and counts as set; its item is chosen later by
        // SetSourceSteps.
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
            stopAt(t.Index);
            return;
        }
    }
    if (!sourcesReached) {
        FErrorText = stopText;
        return;
    }
    // Mutes the sources one after another and opens the default one on the way. If the query for
    // source 2 fails, sourcesDone is 2: sources 0 and 1 are handled in full, source 2 is muted if
    // its mute was already registered, and the loop ends there.
    for (std::size_t s = 0; s < FSources.size(); ++s) {
        const int mute = FSources[s].MuteIndex;
        if (mute >= 0) {
            if (!HoldControl(mute, sourceMutes[s], sourceLines[s],
                             "Line Mute: Captured by another process")) {
                stopAt(mute);
                return;
            }
            if (!SetValue(mute, 0, 0, 1)) { // source muted
                FErrorText += ": " + MixerLineToStr(sourceLines[s]) + ": " +
                              MixerControlToStr(sourceMutes[s]);
                stopAt(mute);
                return;
            }
        }
        if (s >= sourcesDone)
            break; // the queries stopped at this source
        // Comes after the source's own mute has been written, because without a selector SetSource
        // opens that mute again. SetSource reports its own failure, which does not stop the
        // set-up; if the source index is still -1, the next wanted source is tried.
        if (FSourceIndex == -1 && wanted[s])
            SetSource(static_cast<int>(s));
    }
    if (!complete) {
        FErrorText = stopText;
        return;
    }
    // Reached only after a complete set-up. The text is cleared last, so nothing left by SetSource
    // or the handler is reported as a failure of the set-up.
    if (OnSourcesChanged)
        OnSourcesChanged(this);
    FErrorText.clear();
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

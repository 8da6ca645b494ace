/*
 * Presents one ALSA control device as a mixer of destinations, source lines and controls, and
 * keeps a hung device from blocking the caller. In TAlsaMixerCore, Load opens the device, Build
 * sorts its elements into lines and controls, and Describe derives the published layout; an
 * element number then indexes both FControls and the layout's elements. FLock guards the controls,
 * which reads and writes share with a watch thread that polls for change events. TAlsaMixer passes
 * its calls, Layout apart, to a bounded worker; the first one that overruns its limit marks the
 * mixer dead, and later ones fail at once.
 */
#include "uAlsaMixer.h"

#include "uAlsaBackend.h"
#include "uAlsaCommon.h"
#include "uAlsaMixerPlan.h"
#include "uThreadName.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <thread>

namespace vornik::platform::alsa {

namespace {

constexpr DWORD FullScale = 65535;

// Elements may share a name and differ only by index: "Mic" with index 0 stays "Mic", with index 1
// it becomes "Mic 1".
std::string ElemName(snd_mixer_elem_t* Elem)
{
    std::string Name = snd_mixer_selem_get_name(Elem);
    const unsigned Index = snd_mixer_selem_get_index(Elem);
    if (Index > 0)
        Name += ' ' + std::to_string(Index);
    return Name;
}

// Lists the channels the element has, in ALSA's channel order. The list is never empty, so code
// that takes the first channel's value needs no special case.
std::vector<snd_mixer_selem_channel_id_t> ElemChannels(snd_mixer_elem_t* Elem, bool Capture)
{
    std::vector<snd_mixer_selem_channel_id_t> Channels;
    const bool Mono =
        Capture ? snd_mixer_selem_is_capture_mono(Elem) : snd_mixer_selem_is_playback_mono(Elem);
    if (Mono) {
        Channels.push_back(SND_MIXER_SCHN_MONO);
        return Channels;
    }
    for (int Ch = 0; Ch <= SND_MIXER_SCHN_LAST; ++Ch) {
        const auto Id = static_cast<snd_mixer_selem_channel_id_t>(Ch);
        if (Capture ? snd_mixer_selem_has_capture_channel(Elem, Id)
                    : snd_mixer_selem_has_playback_channel(Elem, Id))
            Channels.push_back(Id);
    }
    if (Channels.empty())
        Channels.push_back(SND_MIXER_SCHN_MONO);
    return Channels;
}

// A card whose information cannot be read counts as an ordinary one, so Load then picks the linear
// law.
bool IsPulseLike(snd_hctl_t* Hctl)
{
    snd_ctl_card_info_t* Info = nullptr;
    snd_ctl_card_info_alloca(&Info);
    if (snd_ctl_card_info(snd_hctl_ctl(Hctl), Info) < 0)
        return false;
    const std::string Text =
        ToLowerAscii(std::string(snd_ctl_card_info_get_id(Info)) + " " +
                     snd_ctl_card_info_get_driver(Info) + " " + snd_ctl_card_info_get_name(Info));
    return ContainsWord(Text, "pulse") || ContainsWord(Text, "pipewire");
}

} // namespace

// Blocks for as long as HangForTest is set. The callers hold FLock at that point, so the whole
// mixer appears stuck, as it would with a library call that never returns.
void TAlsaMixerCore::HangIfAsked() const
{
    while (HangForTest)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

TAlsaMixerCore::TAlsaMixerCore(std::string CtlName, std::string Name)
    : FCtlName(std::move(CtlName)), FName(std::move(Name))
{
    // Leaves room for the terminating NUL in a name field of MAXPNAMELEN characters.
    if (FName.size() > MAXPNAMELEN - 1)
        FName.resize(MAXPNAMELEN - 1);
}

// FQuit is set before the signal because the thread tests it as soon as poll returns. The join
// comes before the close because the thread still uses FMixer, and it is done without FLock, which
// the thread may need to finish its round.
TAlsaMixerCore::~TAlsaMixerCore()
{
    if (FThread.joinable()) {
        FQuit = true;
        FWake.Signal();
        FThread.join();
    }
    if (FMixer)
        snd_mixer_close(FMixer);
}

// Meant to be called once per object, since Build and Describe append to their lists. The result
// is also false when the device opens but offers nothing that makes a destination; the mixer then
// stays open until the destructor closes it.
bool TAlsaMixerCore::Load()
{
    std::lock_guard Guard(FLock);
    snd_hctl_t* Hctl = nullptr;
    if (snd_hctl_open(&Hctl, FCtlName.c_str(), SND_CTL_NONBLOCK) < 0)
        return false;
    // Sound servers scale their volumes by the cube of the fraction.
    FRawLaw = IsPulseLike(Hctl) ? TVolumeLaw::Cubic : TVolumeLaw::Linear;
    if (snd_mixer_open(&FMixer, 0) < 0) {
        snd_hctl_close(Hctl);
        FMixer = nullptr;
        return false;
    }
    if (snd_mixer_attach_hctl(FMixer, Hctl) < 0 ||
        snd_mixer_selem_register(FMixer, nullptr, nullptr) < 0 || snd_mixer_load(FMixer) < 0) {
        // Once attached, the control handle belongs to the mixer, and closing the mixer closes
        // both. The branch above has no mixer yet and closes the handle itself.
        snd_mixer_close(FMixer);
        FMixer = nullptr;
        return false;
    }
    FDesc.Name = FName;
    // Build must come first: Describe copies the finished controls, including the source line
    // found for each selector item.
    Build();
    Describe();
    return !FDesc.Destinations.empty();
}

// Lines are addressed by index because AddDestination and AddSource grow the vectors. The returned
// reference holds only until the next such call.
TMixerLineLayout& TAlsaMixerCore::LineAt(TLineAt L)
{
    TMixerDestinationLayout& D = FDesc.Destinations[L.Destination];
    return L.Source < 0 ? D.Line : D.Sources[static_cast<std::size_t>(L.Source)];
}

TAlsaMixerCore::TLineAt TAlsaMixerCore::AddDestination(DWORD ComponentType, DWORD TargetType,
                                                       const char* Name)
{
    TMixerLineLayout Dest;
    Dest.ComponentType = ComponentType;
    Dest.ShortName = Dest.Name = Name;
    Dest.TargetType = TargetType;
    Dest.TargetName = FName;
    FDesc.Destinations.push_back({std::move(Dest), {}});
    return {FDesc.Destinations.size() - 1, -1};
}

TAlsaMixerCore::TLineAt TAlsaMixerCore::AddSource(TLineAt D, const std::string& Name, bool Playback)
{
    TMixerLineLayout Src;
    Src.ShortName = Src.Name = Name;
    Src.ComponentType = SourceType(Name);
    if (Playback && Src.ComponentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) {
        Src.TargetType = MIXERLINE_TARGETTYPE_WAVEOUT;
        Src.TargetName = FName;
    }
    // A starting value only: AddElementControls replaces it with the element's own channel count.
    // It stays on lines created just for a selector item.
    Src.Channels = LineAt(D).Channels;
    auto& Sources = FDesc.Destinations[D.Destination].Sources;
    Sources.push_back(std::move(Src));
    return {D.Destination, static_cast<long>(Sources.size() - 1)};
}

void TAlsaMixerCore::AddElementControls(TLineAt Line, snd_mixer_elem_t* Elem, bool Capture,
                                        bool Volume, bool Switch)
{
    const auto Channels = ElemChannels(Elem, Capture);
    LineAt(Line).Channels = static_cast<DWORD>(Channels.size());
    // Joined: the element has one value for all its channels.
    auto Add = [&](TKind Kind, bool Joined, const char* Suffix) -> TControl& {
        TControl C;
        C.Kind = Kind;
        C.Capture = Capture;
        C.Elem = Elem;
        C.Channels = Channels;
        // One value then serves all channels. A stereo element with a joined volume is uniform,
        // one with separate left and right volumes is not, and a single-channel element always is.
        C.Uniform = Channels.size() == 1 || Joined;
        C.Name = LineAt(Line).Name + Suffix;
        FControls.push_back(std::move(C));
        // Ids count from 1 in the order of FControls, so Id - 1 is the element number that
        // NoteChanges reports.
        FControls.back().Id = static_cast<DWORD>(FControls.size());
        LineAt(Line).Elements.push_back(FControls.size() - 1);
        return FControls.back();
    };
    if (Volume) {
        // The reference points into FControls and holds only until the next Add, so the scale is
        // filled in completely before the mute control is added.
        TVolumeScale& S = Add(TKind::Volume,
                              Capture ? snd_mixer_selem_has_capture_volume_joined(Elem)
                                      : snd_mixer_selem_has_playback_volume_joined(Elem),
                              " Volume")
                              .Scale;
        if (Capture)
            snd_mixer_selem_get_capture_volume_range(Elem, &S.Min, &S.Max);
        else
            snd_mixer_selem_get_playback_volume_range(Elem, &S.Min, &S.Max);
        const int Err = Capture ? snd_mixer_selem_get_capture_dB_range(Elem, &S.DbMin, &S.DbMax)
                                : snd_mixer_selem_get_playback_dB_range(Elem, &S.DbMin, &S.DbMax);
        // A missing or empty decibel range cannot place a volume, so such an element falls back to
        // the law that Load chose for the whole device.
        if (Err >= 0 && S.DbMax > S.DbMin) {
            S.Law = TVolumeLaw::Decibel;
            // Captures the element and the floor by value, because the scale itself moves when
            // FControls grows. Reads and writes pass ReadyForValues first, so a removed element is
            // not asked. A raw value that ALSA cannot convert counts as the quietest level.
            S.RawToDb = [Elem, Capture, Floor = S.DbMin](long Raw) {
                long Db = Floor;
                if ((Capture ? snd_mixer_selem_ask_capture_vol_dB(Elem, Raw, &Db)
                             : snd_mixer_selem_ask_playback_vol_dB(Elem, Raw, &Db)) < 0)
                    return Floor;
                return Db;
            };
        } else {
            S.Law = FRawLaw;
        }
    }
    if (Switch)
        Add(TKind::Mute,
            Capture ? snd_mixer_selem_has_capture_switch_joined(Elem)
                    : snd_mixer_selem_has_playback_switch_joined(Elem),
            " Mute");
}

void TAlsaMixerCore::Build()
{
    std::vector<snd_mixer_elem_t*> Elems;
    std::vector<TElementInfo> Infos;
    for (snd_mixer_elem_t* E = snd_mixer_first_elem(FMixer); E; E = snd_mixer_elem_next(E)) {
        if (!snd_mixer_selem_is_active(E))
            continue;
        TElementInfo I;
        I.Name = snd_mixer_selem_get_name(E);
        I.Index = snd_mixer_selem_get_index(E);
        I.PlaybackVolume = snd_mixer_selem_has_playback_volume(E);
        I.PlaybackSwitch = snd_mixer_selem_has_playback_switch(E);
        I.CaptureVolume = snd_mixer_selem_has_capture_volume(E);
        I.CaptureSwitch = snd_mixer_selem_has_capture_switch(E);
        I.CaptureEnum = snd_mixer_selem_is_enum_capture(E);
        I.Enumerated = snd_mixer_selem_is_enumerated(E);
        Elems.push_back(E);
        Infos.push_back(std::move(I));
    }
    // Elems and Infos were filled in step, so an index in the plan, which refers to Infos, also
    // finds the element in Elems. A negative index means that nothing fills that role, and At
    // turns it into null.
    const TMixerPlan Plan = PlanMixer(Infos);
    auto At = [&](int i) { return i < 0 ? nullptr : Elems[static_cast<std::size_t>(i)]; };
    snd_mixer_elem_t* Master = At(Plan.Master);
    snd_mixer_elem_t* CaptureMaster = At(Plan.CaptureMaster);
    snd_mixer_elem_t* CaptureEnum = At(Plan.CaptureSelector);
    std::vector<snd_mixer_elem_t*> Playback, Capture;
    for (int i : Plan.PlaybackSources)
        Playback.push_back(At(i));
    for (int i : Plan.CaptureSources)
        Capture.push_back(At(i));

    // Playback: the speakers destination.
    if (Master || !Playback.empty()) {
        // Without a master element the destination still exists, but its own line has no controls
        // and only the sources below it carry some.
        const TLineAt D = AddDestination(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
                                         MIXERLINE_TARGETTYPE_WAVEOUT, "Master Volume");
        if (Master)
            AddElementControls(D, Master, false, snd_mixer_selem_has_playback_volume(Master),
                               snd_mixer_selem_has_playback_switch(Master));
        for (snd_mixer_elem_t* E : Playback)
            AddElementControls(AddSource(D, ElemName(E), true), E, false,
                               snd_mixer_selem_has_playback_volume(E),
                               snd_mixer_selem_has_playback_switch(E));
    }

    // Recording: the wave-input destination.
    if (CaptureMaster || CaptureEnum || !Capture.empty()) {
        const TLineAt D = AddDestination(MIXERLINE_COMPONENTTYPE_DST_WAVEIN,
                                         MIXERLINE_TARGETTYPE_WAVEIN, "Recording Control");
        if (CaptureMaster)
            AddElementControls(D, CaptureMaster, true,
                               snd_mixer_selem_has_capture_volume(CaptureMaster),
                               snd_mixer_selem_has_capture_switch(CaptureMaster));
        // The sources must be in place before the selector is built, because its items look for
        // their lines by name.
        for (snd_mixer_elem_t* E : Capture)
            AddElementControls(AddSource(D, ElemName(E), false), E, true,
                               snd_mixer_selem_has_capture_volume(E),
                               snd_mixer_selem_has_capture_switch(E));
        if (CaptureEnum) {
            TControl C;
            C.Kind = TKind::Mux;
            C.Capture = true;
            C.Elem = CaptureEnum;
            C.Channels = ElemChannels(CaptureEnum, true);
            C.Uniform = true;
            C.Name = snd_mixer_selem_get_name(CaptureEnum);
            const int Count = snd_mixer_selem_get_enum_items(CaptureEnum);
            for (int i = 0; i < Count; ++i) {
                char Text[64] = {};
                if (snd_mixer_selem_get_enum_item_name(CaptureEnum, static_cast<unsigned>(i),
                                                       sizeof Text - 1, Text) < 0)
                    std::snprintf(Text, sizeof Text, "Item %d", i);
                C.Items.emplace_back(Text);
                // The item selects the source line of the same name; items
                // without an element of their own get a line without controls.
                const auto& Sources = FDesc.Destinations[D.Destination].Sources;
                // The first source with the same name, ignoring case, wins. With one source "Mic"
                // and the items "Mic" and "CD", "Mic" finds source 0, "CD" gets a new line as
                // source 1, and ItemSources becomes {0, 1}.
                long Source = -1;
                for (std::size_t S = 0; S < Sources.size() && Source < 0; ++S)
                    if (ToLowerAscii(Sources[S].Name) == ToLowerAscii(Text))
                        Source = static_cast<long>(S);
                if (Source < 0)
                    Source = AddSource(D, Text, false).Source;
                C.ItemSources.push_back(static_cast<int>(Source));
            }
            FControls.push_back(std::move(C));
            FControls.back().Id = static_cast<DWORD>(FControls.size());
            // The selector comes first among the destination's controls.
            auto& Elements = LineAt(D).Elements;
            // Only the order within this line changes. FControls keeps its order, so the element
            // numbers already handed out stay valid.
            Elements.insert(Elements.begin(), FControls.size() - 1);
        }
    }

    // The snapshot is the state that NoteChanges compares against, so values found while loading
    // are not reported as changes. A CachedRaw of -1 marks a channel that has not been written
    // yet. A volume and a mute control may share an element; its callback is then simply set twice
    // to the same target.
    for (TControl& C : FControls) {
        C.Snapshot = ReadControl(C);
        C.CachedRaw.assign(C.Channels.size(), -1);
        C.CachedValue.assign(C.Channels.size(), 0);
        snd_mixer_elem_set_callback(C.Elem, &TAlsaMixerCore::ElemCallback);
        snd_mixer_elem_set_callback_private(C.Elem, this);
    }
}

// ---- values -------------------------------------------------------------------

std::vector<long> TAlsaMixerCore::ReadControl(const TControl& C) const
{
    // Gives raw ALSA values, one per entry of C.Channels, or an empty list once the element has
    // been removed, which ReadElement notices by the size. A failed query leaves 0 for its
    // channel. For a switch, 1 means that sound passes, the opposite of a mute value.
    std::vector<long> Values;
    if (!C.Elem)
        return Values;
    for (snd_mixer_selem_channel_id_t Ch : C.Channels) {
        long V = 0;
        int I = 0;
        unsigned Item = 0;
        switch (C.Kind) {
        case TKind::Volume:
            if (C.Capture)
                snd_mixer_selem_get_capture_volume(C.Elem, Ch, &V);
            else
                snd_mixer_selem_get_playback_volume(C.Elem, Ch, &V);
            break;
        case TKind::Mute:
            if (C.Capture)
                snd_mixer_selem_get_capture_switch(C.Elem, Ch, &I);
            else
                snd_mixer_selem_get_playback_switch(C.Elem, Ch, &I);
            V = I;
            break;
        case TKind::Mux:
            snd_mixer_selem_get_enum_item(C.Elem, Ch, &Item);
            V = static_cast<long>(Item);
            break;
        }
        Values.push_back(V);
    }
    return Values;
}

// ---- queries ------------------------------------------------------------------

MMRESULT TAlsaMixerCore::CheckUsable() const
{
    if (FGone || !FMixer)
        return ResultFromAlsa(-ENODEV);
    return MMSYSERR_NOERROR;
}

// Handles the events that are waiting, so that the values read next are current. This runs the
// element callbacks, which change FControls and may call FChanged, so the caller must hold FLock.
void TAlsaMixerCore::Refresh()
{
    if (FMixer && !FGone)
        snd_mixer_handle_events(FMixer);
}

void TAlsaMixerCore::Describe()
{
    for (const TControl& C : FControls) {
        TMixerElement E;
        E.ShortName = C.Name;
        E.Name = C.Name;
        switch (C.Kind) {
        case TKind::Volume:
            E.Type = MIXERCONTROL_CONTROLTYPE_VOLUME;
            E.Flags = C.Uniform ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
            E.Minimum = 0;
            E.Maximum = FullScale;
            // A raw range of 0 to 87 gives 87 steps. An empty range gives 1, so the step count is
            // never zero.
            E.Steps = static_cast<DWORD>(std::clamp(C.Scale.Max - C.Scale.Min, 1L, 65535L));
            break;
        case TKind::Mute:
            E.Type = MIXERCONTROL_CONTROLTYPE_MUTE;
            E.Flags = C.Uniform ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
            break;
        case TKind::Mux:
            E.Type = MIXERCONTROL_CONTROLTYPE_MUX;
            E.Flags = MIXERCONTROL_CONTROLF_UNIFORM;
            for (std::size_t i = 0; i < C.Items.size(); ++i)
                E.Items.push_back({C.Items[i], C.ItemSources[i]});
            break;
        }
        FDesc.Elements.push_back(std::move(E));
    }
}

const TMixerLayout& TAlsaMixerCore::Layout() const
{
    return FDesc;
}

// Answers from the events handled so far and handles none itself. A number beyond the last control
// counts as gone.
bool TAlsaMixerCore::ElementGone(std::size_t Element) const
{
    std::lock_guard Guard(FLock);
    return Element >= FControls.size() || FControls[Element].Elem == nullptr;
}

// Waiting events are handled before C.Elem is tested, because handling them clears it when the
// element has just been removed.
MMRESULT TAlsaMixerCore::ReadyForValues(const TControl& C)
{
    if (const MMRESULT R = CheckUsable())
        return R;
    Refresh();
    if (!C.Elem)
        return ResultFromAlsa(-ENODEV);
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaMixerCore::ReadElement(std::size_t Element, std::vector<DWORD>& Values)
{
    std::lock_guard Guard(FLock);
    HangIfAsked();
    if (Element >= FControls.size())
        return MIXERR_INVALCONTROL;
    TControl& C = FControls[Element];
    if (const MMRESULT R = ReadyForValues(C))
        return R;
    const std::size_t Count = C.Channels.size();
    // A uniform control answers one value for all its channels.
    const std::size_t Block = C.Uniform ? 1 : Count;
    const std::vector<long> Raw = ReadControl(C);
    if (Raw.size() != Count)
        return ResultFromAlsa(-ENODEV);
    // The caller's list is replaced only from here on, so a failed read leaves it as it was.
    Values.clear();
    for (std::size_t j = 0; j < Block; ++j) {
        switch (C.Kind) {
        case TKind::Volume: {
            auto Volume = [&](std::size_t k) {
                // While the raw value is still the one last written, the caller gets back exactly
                // the volume it set. Converting back would lose it: on a raw range of 0 to 87, the
                // 65536 possible volumes share 88 raw values, and a slider would jump after being
                // set.
                return Raw[k] == C.CachedRaw[k] ? C.CachedValue[k] : VolumeFromRaw(C.Scale, Raw[k]);
            };
            DWORD Value = 0;
            // The loudest channel speaks for a uniform control: volumes of 20000 and 50000 answer
            // 50000.
            if (C.Uniform)
                for (std::size_t k = 0; k < Count; ++k)
                    Value = std::max(Value, Volume(k));
            else
                Value = Volume(j);
            Values.push_back(Value);
            break;
        }
        case TKind::Mute: {
            // Mute is the inverse of ALSA's switch. A uniform control counts as muted only when
            // all its channels are off, so switches of 1 and 0 answer 0, not muted.
            bool AnyOn = false;
            if (C.Uniform)
                for (long V : Raw)
                    AnyOn = AnyOn || V != 0;
            else
                AnyOn = Raw[j] != 0;
            Values.push_back(AnyOn ? 0 : 1);
            break;
        }
        case TKind::Mux:
            // Answers one flag per item, taken from the first channel: with item 2 of four
            // selected, counting from 0, the values are {0, 0, 1, 0}.
            for (std::size_t i = 0; i < C.Items.size(); ++i)
                Values.push_back(static_cast<long>(i) == Raw[0] ? 1 : 0);
            break;
        }
    }
    return MMSYSERR_NOERROR;
}

// Channels are set one after the other, stopping at the first that the device refuses. Channels
// already set keep their new value, so changes are noted even when the result is an error.
MMRESULT TAlsaMixerCore::WriteElement(std::size_t Element, const std::vector<DWORD>& Values)
{
    std::lock_guard Guard(FLock);
    HangIfAsked();
    if (Element >= FControls.size())
        return MIXERR_INVALCONTROL;
    TControl& C = FControls[Element];
    const std::size_t Count = C.Channels.size();
    const std::size_t Items = C.Kind == TKind::Mux ? C.Items.size() : 1;
    // A volume with separate left and right channels takes 2 values, a joined one takes 1, and a
    // selector with four items takes 4.
    if (Values.size() != (C.Uniform ? 1 : Count) * Items)
        return MMSYSERR_INVALPARAM;
    if (const MMRESULT R = ReadyForValues(C))
        return R;
    auto In = [&](std::size_t k) { return Values[C.Uniform ? 0 : k]; };
    int Err = 0;
    switch (C.Kind) {
    case TKind::Volume:
        for (std::size_t k = 0; k < Count && Err >= 0; ++k) {
            const DWORD Value = std::min<DWORD>(In(k), FullScale);
            const long Raw = RawFromVolume(C.Scale, Value);
            Err = C.Capture ? snd_mixer_selem_set_capture_volume(C.Elem, C.Channels[k], Raw)
                            : snd_mixer_selem_set_playback_volume(C.Elem, C.Channels[k], Raw);
            // Only an accepted write is remembered, so ReadElement cannot echo a volume that the
            // device refused.
            if (Err >= 0) {
                C.CachedRaw[k] = Raw;
                C.CachedValue[k] = Value;
            }
        }
        break;
    case TKind::Mute:
        for (std::size_t k = 0; k < Count && Err >= 0; ++k) {
            // Any non-zero value mutes, which means turning the switch off.
            const int On = In(k) ? 0 : 1;
            Err = C.Capture ? snd_mixer_selem_set_capture_switch(C.Elem, C.Channels[k], On)
                            : snd_mixer_selem_set_playback_switch(C.Elem, C.Channels[k], On);
        }
        break;
    case TKind::Mux: {
        // The first value equal to 1 picks the item: {0, 1, 0} selects item 1. When there is none,
        // the search ends at Items, and the call is refused before the device is touched.
        const auto Item =
            static_cast<std::size_t>(std::find(Values.begin(), Values.end(), 1u) - Values.begin());
        if (Item >= Items)
            return MIXERR_INVALVALUE;
        for (std::size_t k = 0; k < Count && Err >= 0; ++k)
            Err = snd_mixer_selem_set_enum_item(C.Elem, C.Channels[k], static_cast<unsigned>(Item));
        break;
    }
    }
    // Some control devices (sound servers) send no event to the program that
    // made the change; report it here, and the event, should it come, finds
    // nothing new.
    NoteChanges(C);
    return ResultFromAlsa(Err);
}

// ---- change events --------------------------------------------------------------

int TAlsaMixerCore::ElemCallback(snd_mixer_elem_t* Elem, unsigned int Mask)
{
    // ALSA calls a plain function, so the private pointer set in Build leads back to the object.
    // The call comes from inside snd_mixer_handle_events, where FLock is already held.
    auto* Self = static_cast<TAlsaMixerCore*>(snd_mixer_elem_get_callback_private(Elem));
    if (Self)
        Self->ElementChanged(Elem, Mask);
    return 0;
}

void TAlsaMixerCore::ElementChanged(snd_mixer_elem_t* Elem, unsigned Mask)
{
    // The removal mask has all bits set, so it must be compared as a whole and before the value
    // bit is tested; otherwise a removal would pass for a value change. Clearing Elem makes later
    // reads and writes answer with an error instead of using a dead pointer.
    if (Mask == SND_CTL_EVENT_MASK_REMOVE) {
        for (TControl& C : FControls)
            if (C.Elem == Elem)
                C.Elem = nullptr;
        return;
    }
    if ((Mask & SND_CTL_EVENT_MASK_VALUE) == 0)
        return;
    // One element may stand behind both a volume and a mute control, and the event does not tell
    // which of them changed. NoteChanges finds out by comparing each with its snapshot.
    for (TControl& C : FControls)
        if (C.Elem == Elem)
            NoteChanges(C);
}

void TAlsaMixerCore::NoteChanges(TControl& C)
{
    std::vector<long> Now = ReadControl(C);
    if (Now == C.Snapshot)
        return;
    C.Snapshot = std::move(Now);
    // FChanged runs with FLock held, on whichever thread noticed the change: the watch thread, or
    // the one that is reading or writing a value.
    if (FChanged)
        FChanged(C.Id - 1);
}

// A new function replaces the old one while the thread runs on. An empty function stops the
// thread, and this call returns only after it has ended.
void TAlsaMixerCore::Watch(std::function<void(std::size_t)> Changed)
{
    bool Stop = false;
    {
        std::lock_guard Guard(FLock);
        FChanged = std::move(Changed);
        if (FChanged && !FThread.joinable() && FMixer) {
            // Cleared so that watching can start again after an earlier stop.
            FQuit = false;
            FThread = std::thread([this] {
                NameCurrentThread(AlsaMixerThreadName);
                ThreadMain();
            });
        }
        Stop = !FChanged && FThread.joinable();
    }
    // The join happens outside FLock, because ThreadMain takes that lock in each round and could
    // otherwise never reach its test of FQuit.
    if (Stop) {
        FQuit = true;
        FWake.Signal();
        FThread.join();
    }
}

void TAlsaMixerCore::ThreadMain()
{
    std::vector<pollfd> Fds;
    while (!FQuit) {
        {
            std::lock_guard Guard(FLock);
            // Entry 0 is reserved for the wake-up descriptor, and the mixer's own follow from
            // entry 1. Once the card has gone only entry 0 remains, since a dead descriptor would
            // make poll return at once every time and the loop would spin.
            Fds.resize(1);
            if (!FGone) {
                const int Count = snd_mixer_poll_descriptors_count(FMixer);
                if (Count > 0) {
                    Fds.resize(1 + static_cast<std::size_t>(Count));
                    snd_mixer_poll_descriptors(FMixer, Fds.data() + 1,
                                               static_cast<unsigned>(Count));
                }
            }
        }
        Fds[0] = pollfd{FWake.Fd(), POLLIN, 0};
        // FLock is free during the wait, so reads and writes go on. There is no time limit: on a
        // quiet device, only the wake-up signal ends the wait.
        const int Ready = poll(Fds.data(), Fds.size(), -1);
        if (FQuit)
            break;
        // A system signal can interrupt poll; the loop then simply starts another round.
        if (Ready <= 0)
            continue;
        if (Fds[0].revents)
            FWake.Drain();
        if (Fds.size() < 2)
            continue;
        std::lock_guard Guard(FLock);
        unsigned short Revents = 0;
        // The descriptors' raw events may mean something else to the mixer, so ALSA translates
        // them into one set of flags before they are judged.
        snd_mixer_poll_descriptors_revents(FMixer, Fds.data() + 1,
                                           static_cast<unsigned>(Fds.size() - 1), &Revents);
        if (Revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // The card has gone: its controls answer with an error from now on.
            FGone = true;
            continue;
        }
        if (Revents & POLLIN) {
            if (snd_mixer_handle_events(FMixer) < 0)
                FGone = true;
        }
    }
}

// ---- the services' mixer: bounded calls -------------------------------------------

TAlsaMixer::TAlsaMixer(std::string CtlName, std::string Name)
    : FCore(std::make_shared<TAlsaMixerCore>(std::move(CtlName), std::move(Name))),
      FGate(std::make_shared<TGate>()),
      FWorker(std::make_unique<TBoundedWorker>(AlsaMixerCallThreadName))
{
}

TAlsaMixer::~TAlsaMixer()
{
    // The worker stops the watch thread and frees the mixer; a dead mixer's
    // threads are given up, each keeping the state until it returns.
    {
        // Taking the gate's lock waits for a report that is under way. After that no report
        // reaches the caller's function, even if the mixer's threads live on.
        std::lock_guard Guard(FGate->Lock);
        FGate->Changed = nullptr;
    }
    if (!FDead && FWatching) {
        Run([Core = FCore] { Core->Watch({}); });
    }
    if (!FDead) {
        // The last hold on the state goes on the worker, where closing the
        // mixer may take its time.
        Run([Core = std::move(FCore)]() mutable { Core.reset(); });
    }
}

// An overrun is final, so a hung device costs the caller one time limit and not one per call. The
// late job may still finish after the caller has returned, so jobs capture shared pointers and
// copies, never references to local variables.
bool TAlsaMixer::Run(std::function<void()> Job) const
{
    if (FDead)
        return false;
    if (!FWorker->Run(std::move(Job), CallLimitSeconds))
        FDead = true;
    return !FDead;
}

bool TAlsaMixer::Load()
{
    bool Loaded = false;
    auto Result = std::make_shared<bool>(false);
    if (Run([Core = FCore, Result] { *Result = Core->Load(); }))
        Loaded = *Result;
    return Loaded;
}

// Reads the core directly on the caller's thread, without the worker. Call it only after Load has
// returned true, since a Load that is still running is writing the layout.
const TMixerLayout& TAlsaMixer::Layout() const
{
    // Built by Load and never changed after.
    return FCore->Layout();
}

bool TAlsaMixer::ElementGone(std::size_t Element) const
{
    auto Gone = std::make_shared<bool>(false);
    if (!Run([Core = FCore, Gone, Element] { *Gone = Core->ElementGone(Element); }))
        return false; // its values fail: the device stopped answering
    return *Gone;
}

// The job fills a list of its own, and Values is replaced only on success, so a job that finishes
// late cannot write into the caller's list.
MMRESULT TAlsaMixer::ReadElement(std::size_t Element, std::vector<DWORD>& Values)
{
    struct TRead
    {
        MMRESULT Result = MMSYSERR_NOERROR;
        std::vector<DWORD> Values;
    };
    auto R = std::make_shared<TRead>();
    if (!Run([Core = FCore, R, Element] { R->Result = Core->ReadElement(Element, R->Values); }))
        return ALSAERR_STOPPED_ANSWERING;
    if (R->Result == MMSYSERR_NOERROR)
        Values = std::move(R->Values);
    return R->Result;
}

MMRESULT TAlsaMixer::WriteElement(std::size_t Element, const std::vector<DWORD>& Values)
{
    auto R = std::make_shared<MMRESULT>(MMSYSERR_NOERROR);
    if (!Run([Core = FCore, R, Element, Values] { *R = Core->WriteElement(Element, Values); }))
        return ALSAERR_STOPPED_ANSWERING;
    return *R;
}

void TAlsaMixer::Watch(std::function<void(std::size_t)> Changed)
{
    const bool Want = static_cast<bool>(Changed);
    {
        // The lock is released before Run is called below. Stopping joins the watch thread, which
        // may itself be waiting for this lock in the middle of a report.
        std::lock_guard Guard(FGate->Lock);
        FGate->Changed = std::move(Changed);
    }
    // When watching is already on, exchanging the function in the gate is enough, and the worker
    // is not needed.
    if (Want == FWatching)
        return;
    FWatching = Want;
    if (Want) {
        // The threads of the library call the gate, never the caller's
        // function directly: it is gone from the gate once Watch({}) returns.
        Run([Core = FCore, Gate = FGate] {
            Core->Watch([Gate](std::size_t Element) {
                // The caller's function runs under this lock on one of the mixer's threads,
                // perhaps while the GUI thread waits in Run for that same job. It must therefore
                // return quickly and must not wait for the GUI thread.
                std::lock_guard Guard(Gate->Lock);
                if (Gate->Changed)
                    Gate->Changed(Element);
            });
        });
    } else {
        Run([Core = FCore] { Core->Watch({}); });
    }
}

} // namespace vornik::platform::alsa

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

namespace vornik::platform::alsa {

namespace {

constexpr DWORD FullScale = 65535;

std::string ElemName(snd_mixer_elem_t* Elem)
{
    std::string Name = snd_mixer_selem_get_name(Elem);
    const unsigned Index = snd_mixer_selem_get_index(Elem);
    if (Index > 0)
        Name += " " + std::to_string(Index);
    return Name;
}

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

TAlsaMixer::TAlsaMixer(std::string CtlName, std::string Name)
    : FCtlName(std::move(CtlName)), FName(std::move(Name))
{
    if (FName.size() > MAXPNAMELEN - 1)
        FName.resize(MAXPNAMELEN - 1);
}

TAlsaMixer::~TAlsaMixer()
{
    if (FThread.joinable()) {
        FQuit = true;
        FWake.Signal();
        FThread.join();
    }
    if (FMixer)
        snd_mixer_close(FMixer);
}

bool TAlsaMixer::Load()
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
        snd_mixer_close(FMixer);
        FMixer = nullptr;
        return false;
    }
    Build();
    return !FDestinations.empty();
}

std::size_t TAlsaMixer::AddLine(TLine Line)
{
    FLines.push_back(std::move(Line));
    return FLines.size() - 1;
}

std::size_t TAlsaMixer::AddElementControls(std::size_t Line, snd_mixer_elem_t* Elem, bool Capture,
                                           bool Volume, bool Switch)
{
    std::size_t Added = 0;
    const auto Channels = ElemChannels(Elem, Capture);
    FLines[Line].Channels = static_cast<DWORD>(Channels.size());
    if (Volume) {
        TControl C;
        C.Kind = TKind::Volume;
        C.Capture = Capture;
        C.Elem = Elem;
        C.Line = Line;
        C.Channels = Channels;
        C.Uniform =
            Channels.size() == 1 || (Capture ? snd_mixer_selem_has_capture_volume_joined(Elem)
                                             : snd_mixer_selem_has_playback_volume_joined(Elem));
        C.Name = FLines[Line].Name + " Volume";
        TVolumeScale& S = C.Scale;
        if (Capture)
            snd_mixer_selem_get_capture_volume_range(Elem, &S.Min, &S.Max);
        else
            snd_mixer_selem_get_playback_volume_range(Elem, &S.Min, &S.Max);
        const int Err = Capture ? snd_mixer_selem_get_capture_dB_range(Elem, &S.DbMin, &S.DbMax)
                                : snd_mixer_selem_get_playback_dB_range(Elem, &S.DbMin, &S.DbMax);
        if (Err >= 0 && S.DbMax > S.DbMin) {
            S.Law = TVolumeLaw::Decibel;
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
        FControls.push_back(std::move(C));
        ++Added;
    }
    if (Switch) {
        TControl C;
        C.Kind = TKind::Mute;
        C.Capture = Capture;
        C.Elem = Elem;
        C.Line = Line;
        C.Channels = Channels;
        C.Uniform =
            Channels.size() == 1 || (Capture ? snd_mixer_selem_has_capture_switch_joined(Elem)
                                             : snd_mixer_selem_has_playback_switch_joined(Elem));
        C.Name = FLines[Line].Name + " Mute";
        FControls.push_back(std::move(C));
        ++Added;
    }
    for (std::size_t i = FControls.size() - Added; i < FControls.size(); ++i) {
        FControls[i].Id = static_cast<DWORD>(i + 1);
        FLines[Line].Controls.push_back(i);
    }
    return Added;
}

void TAlsaMixer::Build()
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
        TLine Dest;
        Dest.Destination = static_cast<DWORD>(FDestinations.size());
        Dest.Id = Dest.Destination;
        Dest.ComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        Dest.TargetType = MIXERLINE_TARGETTYPE_WAVEOUT;
        Dest.Name = "Master Volume";
        const std::size_t D = AddLine(Dest);
        FDestinations.push_back(D);
        if (Master)
            AddElementControls(D, Master, false, snd_mixer_selem_has_playback_volume(Master),
                               snd_mixer_selem_has_playback_switch(Master));
        for (snd_mixer_elem_t* E : Playback) {
            TLine Src;
            Src.Destination = FLines[D].Destination;
            Src.Source = static_cast<long>(FLines[D].Sources.size());
            Src.Id = 0x10000u * static_cast<DWORD>(Src.Source + 1) + Src.Destination;
            Src.Name = ElemName(E);
            Src.ComponentType = SourceType(Src.Name);
            Src.TargetType = Src.ComponentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT
                                 ? MIXERLINE_TARGETTYPE_WAVEOUT
                                 : MIXERLINE_TARGETTYPE_UNDEFINED;
            const std::size_t S = AddLine(Src);
            FLines[D].Sources.push_back(S);
            AddElementControls(S, E, false, snd_mixer_selem_has_playback_volume(E),
                               snd_mixer_selem_has_playback_switch(E));
        }
    }

    // Recording: the wave-input destination.
    if (CaptureMaster || CaptureEnum || !Capture.empty()) {
        TLine Dest;
        Dest.Destination = static_cast<DWORD>(FDestinations.size());
        Dest.Id = Dest.Destination;
        Dest.ComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
        Dest.TargetType = MIXERLINE_TARGETTYPE_WAVEIN;
        Dest.Name = "Recording Control";
        const std::size_t D = AddLine(Dest);
        FDestinations.push_back(D);
        if (CaptureMaster)
            AddElementControls(D, CaptureMaster, true,
                               snd_mixer_selem_has_capture_volume(CaptureMaster),
                               snd_mixer_selem_has_capture_switch(CaptureMaster));
        auto AddSource = [&](const std::string& Name, snd_mixer_elem_t* E) {
            TLine Src;
            Src.Destination = FLines[D].Destination;
            Src.Source = static_cast<long>(FLines[D].Sources.size());
            Src.Id = 0x10000u * static_cast<DWORD>(Src.Source + 1) + Src.Destination;
            Src.Name = Name;
            Src.ComponentType = SourceType(Name);
            Src.Channels = FLines[D].Channels;
            const std::size_t S = AddLine(Src);
            FLines[D].Sources.push_back(S);
            if (E)
                AddElementControls(S, E, true, snd_mixer_selem_has_capture_volume(E),
                                   snd_mixer_selem_has_capture_switch(E));
            return S;
        };
        for (snd_mixer_elem_t* E : Capture)
            AddSource(ElemName(E), E);
        if (CaptureEnum) {
            TControl C;
            C.Kind = TKind::Mux;
            C.Capture = true;
            C.Elem = CaptureEnum;
            C.Line = D;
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
                std::size_t Line = 0;
                bool Found = false;
                for (std::size_t S : FLines[D].Sources)
                    if (ToLowerAscii(FLines[S].Name) == ToLowerAscii(Text)) {
                        Line = S;
                        Found = true;
                        break;
                    }
                if (!Found)
                    Line = AddSource(Text, nullptr);
                C.ItemLines.push_back(Line);
            }
            FControls.push_back(std::move(C));
            FControls.back().Id = static_cast<DWORD>(FControls.size());
            // The selector comes first among the destination's controls.
            FLines[D].Controls.insert(FLines[D].Controls.begin(), FControls.size() - 1);
        }
    }

    for (TControl& C : FControls) {
        C.Snapshot = ReadControl(C);
        C.CachedRaw.assign(C.Channels.size(), -1);
        C.CachedValue.assign(C.Channels.size(), 0);
        snd_mixer_elem_set_callback(C.Elem, &TAlsaMixer::ElemCallback);
        snd_mixer_elem_set_callback_private(C.Elem, this);
    }
}

// ---- values -------------------------------------------------------------------

std::vector<long> TAlsaMixer::ReadControl(const TControl& C) const
{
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

MMRESULT TAlsaMixer::CheckUsable() const
{
    if (FGone || !FMixer)
        return ResultFromAlsa(-ENODEV);
    return MMSYSERR_NOERROR;
}

void TAlsaMixer::Refresh()
{
    if (FMixer && !FGone)
        snd_mixer_handle_events(FMixer);
}

MMRESULT TAlsaMixer::GetCaps(MIXERCAPSA& Caps)
{
    std::lock_guard Guard(FLock);
    Caps = MIXERCAPSA{};
    CopyName(Caps.szPname, sizeof Caps.szPname, FName);
    Caps.cDestinations = static_cast<DWORD>(FDestinations.size());
    return MMSYSERR_NOERROR;
}

void TAlsaMixer::FillLine(const TLine& L, MIXERLINEA& Line) const
{
    const DWORD Size = Line.cbStruct;
    Line = MIXERLINEA{};
    Line.cbStruct = Size;
    Line.dwDestination = L.Destination;
    Line.dwSource = L.Source < 0 ? 0 : static_cast<DWORD>(L.Source);
    Line.dwLineID = L.Id;
    Line.fdwLine = MIXERLINE_LINEF_ACTIVE | (L.Source >= 0 ? MIXERLINE_LINEF_SOURCE : 0);
    Line.dwComponentType = L.ComponentType;
    Line.cChannels = L.Channels;
    Line.cConnections = static_cast<DWORD>(L.Sources.size());
    Line.cControls = static_cast<DWORD>(L.Controls.size());
    CopyName(Line.szShortName, sizeof Line.szShortName, L.Name);
    CopyName(Line.szName, sizeof Line.szName, L.Name);
    Line.Target.dwType = L.TargetType;
    CopyName(Line.Target.szPname, sizeof Line.Target.szPname, FName);
}

MMRESULT TAlsaMixer::GetLineInfo(MIXERLINEA& Line, DWORD Flags)
{
    std::lock_guard Guard(FLock);
    const DWORD Query = Flags & MIXER_GETLINEINFOF_QUERYMASK;
    const TLine* Found = nullptr;
    switch (Query) {
    case MIXER_GETLINEINFOF_DESTINATION:
        if (Line.dwDestination >= FDestinations.size())
            return MIXERR_INVALLINE;
        Found = &FLines[FDestinations[Line.dwDestination]];
        break;
    case MIXER_GETLINEINFOF_SOURCE: {
        if (Line.dwDestination >= FDestinations.size())
            return MIXERR_INVALLINE;
        const TLine& D = FLines[FDestinations[Line.dwDestination]];
        if (Line.dwSource >= D.Sources.size())
            return MIXERR_INVALLINE;
        Found = &FLines[D.Sources[Line.dwSource]];
        break;
    }
    case MIXER_GETLINEINFOF_LINEID:
        for (const TLine& L : FLines)
            if (L.Id == Line.dwLineID)
                Found = &L;
        if (!Found)
            return MIXERR_INVALLINE;
        break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        for (const TLine& L : FLines)
            if (L.ComponentType == Line.dwComponentType) {
                Found = &L;
                break;
            }
        if (!Found)
            return MIXERR_INVALLINE;
        break;
    case MIXER_GETLINEINFOF_TARGETTYPE:
        for (const TLine& L : FLines)
            if (L.TargetType == Line.Target.dwType &&
                L.TargetType != MIXERLINE_TARGETTYPE_UNDEFINED) {
                Found = &L;
                break;
            }
        if (!Found)
            return MIXERR_INVALLINE;
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    FillLine(*Found, Line);
    return MMSYSERR_NOERROR;
}

void TAlsaMixer::FillControl(const TControl& C, MIXERCONTROLA& Out) const
{
    Out = MIXERCONTROLA{};
    Out.cbStruct = sizeof(MIXERCONTROLA);
    Out.dwControlID = C.Id;
    CopyName(Out.szShortName, sizeof Out.szShortName, C.Name);
    CopyName(Out.szName, sizeof Out.szName, C.Name);
    switch (C.Kind) {
    case TKind::Volume:
        Out.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
        Out.fdwControl = C.Uniform ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
        Out.Bounds.s2.dwMinimum = 0;
        Out.Bounds.s2.dwMaximum = FullScale;
        Out.Metrics.cSteps = static_cast<DWORD>(std::clamp(C.Scale.Max - C.Scale.Min, 1L, 65535L));
        break;
    case TKind::Mute:
        Out.dwControlType = MIXERCONTROL_CONTROLTYPE_MUTE;
        Out.fdwControl = C.Uniform ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
        Out.Bounds.s2.dwMinimum = 0;
        Out.Bounds.s2.dwMaximum = 1;
        break;
    case TKind::Mux:
        Out.dwControlType = MIXERCONTROL_CONTROLTYPE_MUX;
        Out.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
        Out.cMultipleItems = static_cast<DWORD>(C.Items.size());
        Out.Bounds.s2.dwMinimum = 0;
        Out.Bounds.s2.dwMaximum = static_cast<DWORD>(C.Items.size()) - 1;
        Out.Metrics.cSteps = static_cast<DWORD>(C.Items.size());
        break;
    }
    if (!C.Elem)
        Out.fdwControl |= MIXERCONTROL_CONTROLF_DISABLED;
}

TAlsaMixer::TControl* TAlsaMixer::FindControl(DWORD Id)
{
    if (Id == 0 || Id > FControls.size())
        return nullptr;
    return &FControls[Id - 1];
}

MMRESULT TAlsaMixer::GetLineControls(MIXERLINECONTROLSA& Controls, DWORD Flags)
{
    std::lock_guard Guard(FLock);
    if (Controls.pamxctrl == nullptr || Controls.cbmxctrl < sizeof(MIXERCONTROLA))
        return MMSYSERR_INVALPARAM;
    const DWORD Query = Flags & MIXER_GETLINECONTROLSF_QUERYMASK;
    if (Query == MIXER_GETLINECONTROLSF_ONEBYID) {
        TControl* C = FindControl(Controls.dwControlID);
        if (!C)
            return MIXERR_INVALCONTROL;
        FillControl(*C, *Controls.pamxctrl);
        Controls.dwLineID = FLines[C->Line].Id;
        return MMSYSERR_NOERROR;
    }
    const TLine* Line = nullptr;
    for (const TLine& L : FLines)
        if (L.Id == Controls.dwLineID)
            Line = &L;
    if (!Line)
        return MIXERR_INVALLINE;
    if (Query == MIXER_GETLINECONTROLSF_ALL) {
        if (Controls.cControls != Line->Controls.size())
            return MMSYSERR_INVALPARAM;
        auto* Out = reinterpret_cast<char*>(Controls.pamxctrl);
        for (std::size_t Index : Line->Controls) {
            FillControl(FControls[Index], *reinterpret_cast<MIXERCONTROLA*>(Out));
            Out += Controls.cbmxctrl;
        }
        return MMSYSERR_NOERROR;
    }
    if (Query == MIXER_GETLINECONTROLSF_ONEBYTYPE) {
        for (std::size_t Index : Line->Controls) {
            MIXERCONTROLA C{};
            FillControl(FControls[Index], C);
            if (C.dwControlType == Controls.dwControlType) {
                *Controls.pamxctrl = C;
                return MMSYSERR_NOERROR;
            }
        }
        return MIXERR_INVALCONTROL;
    }
    return MMSYSERR_INVALFLAG;
}

MMRESULT TAlsaMixer::ReadyForValues(const TControl& C, const MIXERCONTROLDETAILS& Details,
                                    std::size_t Items)
{
    if (C.Kind == TKind::Mux && Details.cMultipleItems != Items)
        return MMSYSERR_INVALPARAM;
    const bool OneForAll = Details.cChannels == 1 || C.Uniform;
    if (!OneForAll && Details.cChannels != C.Channels.size())
        return MMSYSERR_INVALPARAM;
    if (const MMRESULT R = CheckUsable())
        return R;
    Refresh();
    if (!C.Elem)
        return ResultFromAlsa(-ENODEV);
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaMixer::GetControlDetails(MIXERCONTROLDETAILS& Details, DWORD Flags)
{
    std::lock_guard Guard(FLock);
    TControl* C = FindControl(Details.dwControlID);
    if (!C)
        return MIXERR_INVALCONTROL;
    if (Details.paDetails == nullptr)
        return MMSYSERR_INVALPARAM;
    const DWORD Query = Flags & MIXER_GETCONTROLDETAILSF_QUERYMASK;
    const std::size_t Items = C->Kind == TKind::Mux ? C->Items.size() : 1;
    if (Query == MIXER_GETCONTROLDETAILSF_LISTTEXT) {
        if (C->Kind != TKind::Mux)
            return MMSYSERR_INVALPARAM;
        if (Details.cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTA) ||
            Details.cMultipleItems != Items)
            return MMSYSERR_INVALPARAM;
        auto* Out = static_cast<char*>(Details.paDetails);
        for (std::size_t i = 0; i < Items; ++i) {
            auto* T = reinterpret_cast<MIXERCONTROLDETAILS_LISTTEXTA*>(Out + i * Details.cbDetails);
            T->dwParam1 = FLines[C->ItemLines[i]].Id;
            T->dwParam2 = FLines[C->ItemLines[i]].ComponentType;
            CopyName(T->szName, sizeof T->szName, C->Items[i]);
        }
        return MMSYSERR_NOERROR;
    }
    if (Query != MIXER_GETCONTROLDETAILSF_VALUE)
        return MMSYSERR_INVALFLAG;
    if (Details.cbDetails != 4 || Details.cChannels == 0)
        return MMSYSERR_INVALPARAM;
    if (const MMRESULT R = ReadyForValues(*C, Details, Items))
        return R;
    const std::size_t Count = C->Channels.size();
    const bool OneForAll = Details.cChannels == 1 || C->Uniform;
    const std::vector<long> Raw = ReadControl(*C);
    auto* Out = static_cast<DWORD*>(Details.paDetails);
    for (DWORD j = 0; j < Details.cChannels; ++j) {
        const std::size_t Ch = OneForAll ? 0 : j;
        switch (C->Kind) {
        case TKind::Volume: {
            DWORD Value = 0;
            if (OneForAll) {
                for (std::size_t k = 0; k < Count; ++k) {
                    const DWORD V = Raw[k] == C->CachedRaw[k] ? C->CachedValue[k]
                                                              : VolumeFromRaw(C->Scale, Raw[k]);
                    Value = std::max(Value, V);
                }
            } else {
                Value = Raw[Ch] == C->CachedRaw[Ch] ? C->CachedValue[Ch]
                                                    : VolumeFromRaw(C->Scale, Raw[Ch]);
            }
            Out[j] = Value;
            break;
        }
        case TKind::Mute: {
            bool AnyOn = false;
            if (OneForAll) {
                for (long V : Raw)
                    AnyOn = AnyOn || V != 0;
            } else {
                AnyOn = Raw[Ch] != 0;
            }
            Out[j] = AnyOn ? 0 : 1;
            break;
        }
        case TKind::Mux:
            for (std::size_t i = 0; i < Items; ++i)
                Out[j * Items + i] = static_cast<long>(i) == Raw[0] ? 1 : 0;
            break;
        }
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TAlsaMixer::SetControlDetails(const MIXERCONTROLDETAILS& Details, DWORD Flags)
{
    std::lock_guard Guard(FLock);
    TControl* C = FindControl(Details.dwControlID);
    if (!C)
        return MIXERR_INVALCONTROL;
    if ((Flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_INVALFLAG;
    if (Details.paDetails == nullptr || Details.cbDetails != 4 || Details.cChannels == 0)
        return MMSYSERR_INVALPARAM;
    const std::size_t Items = C->Kind == TKind::Mux ? C->Items.size() : 1;
    if (const MMRESULT R = ReadyForValues(*C, Details, Items))
        return R;
    const std::size_t Count = C->Channels.size();
    const bool OneForAll = Details.cChannels == 1 || C->Uniform;
    const auto* In = static_cast<const DWORD*>(Details.paDetails);
    int Err = 0;
    switch (C->Kind) {
    case TKind::Volume:
        for (std::size_t k = 0; k < Count && Err >= 0; ++k) {
            const DWORD Value = std::min<DWORD>(In[OneForAll ? 0 : k], FullScale);
            const long Raw = RawFromVolume(C->Scale, Value);
            Err = C->Capture ? snd_mixer_selem_set_capture_volume(C->Elem, C->Channels[k], Raw)
                             : snd_mixer_selem_set_playback_volume(C->Elem, C->Channels[k], Raw);
            if (Err >= 0) {
                C->CachedRaw[k] = Raw;
                C->CachedValue[k] = Value;
            }
        }
        break;
    case TKind::Mute:
        for (std::size_t k = 0; k < Count && Err >= 0; ++k) {
            const int On = In[OneForAll ? 0 : k] ? 0 : 1;
            Err = C->Capture ? snd_mixer_selem_set_capture_switch(C->Elem, C->Channels[k], On)
                             : snd_mixer_selem_set_playback_switch(C->Elem, C->Channels[k], On);
        }
        break;
    case TKind::Mux: {
        // A single selection: the item set that is not the current one, else
        // the current one when it is set.
        const std::vector<long> Current = ReadControl(*C);
        const auto Selected = Current.empty() ? Items : static_cast<std::size_t>(Current[0]);
        std::size_t Item = Items;
        for (std::size_t i = 0; i < Items; ++i)
            if (In[i] != 0 && (Item == Items || Item == Selected))
                Item = i;
        if (Item == Items)
            return MIXERR_INVALVALUE;
        for (std::size_t k = 0; k < Count && Err >= 0; ++k)
            Err =
                snd_mixer_selem_set_enum_item(C->Elem, C->Channels[k], static_cast<unsigned>(Item));
        break;
    }
    }
    // Some control devices (sound servers) send no event to the program that
    // made the change; report it here, and the event, should it come, finds
    // nothing new.
    NoteChanges(*C);
    return ResultFromAlsa(Err);
}

// ---- change events --------------------------------------------------------------

int TAlsaMixer::ElemCallback(snd_mixer_elem_t* Elem, unsigned int Mask)
{
    auto* Self = static_cast<TAlsaMixer*>(snd_mixer_elem_get_callback_private(Elem));
    if (Self)
        Self->ElementChanged(Elem, Mask);
    return 0;
}

void TAlsaMixer::ElementChanged(snd_mixer_elem_t* Elem, unsigned Mask)
{
    if (Mask == SND_CTL_EVENT_MASK_REMOVE) {
        for (TControl& C : FControls)
            if (C.Elem == Elem)
                C.Elem = nullptr;
        return;
    }
    if ((Mask & SND_CTL_EVENT_MASK_VALUE) == 0)
        return;
    for (TControl& C : FControls)
        if (C.Elem == Elem)
            NoteChanges(C);
}

void TAlsaMixer::NoteChanges(TControl& C)
{
    std::vector<long> Now = ReadControl(C);
    if (Now == C.Snapshot)
        return;
    C.Snapshot = std::move(Now);
    for (auto& [Token, Notify] : FSubscribers)
        if (Notify)
            Notify(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(C.Id));
}

int TAlsaMixer::Subscribe(TNotify Notify)
{
    std::lock_guard Guard(FLock);
    const int Token = FNextToken++;
    FSubscribers[Token] = std::move(Notify);
    if (!FThread.joinable() && FMixer) {
        FQuit = false;
        FThread = std::thread([this] {
            NameCurrentThread(AlsaMixerThreadName);
            ThreadMain();
        });
    }
    return Token;
}

void TAlsaMixer::Unsubscribe(int Token)
{
    bool Stop = false;
    {
        std::lock_guard Guard(FLock);
        FSubscribers.erase(Token);
        Stop = FSubscribers.empty() && FThread.joinable();
    }
    if (Stop) {
        FQuit = true;
        FWake.Signal();
        FThread.join();
    }
}

void TAlsaMixer::ThreadMain()
{
    std::vector<pollfd> Fds;
    while (!FQuit) {
        {
            std::lock_guard Guard(FLock);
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
        const int Ready = poll(Fds.data(), Fds.size(), -1);
        if (FQuit)
            break;
        if (Ready <= 0)
            continue;
        if (Fds[0].revents)
            FWake.Drain();
        if (Fds.size() < 2)
            continue;
        std::lock_guard Guard(FLock);
        unsigned short Revents = 0;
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

} // namespace vornik::platform::alsa

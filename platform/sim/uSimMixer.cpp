// The simulated card's mixers: the line and control model built from a
// layout, the mixer queries and value changes, change notifications to every
// open handle, and the mixer as another program sees it (set and hold values).
#include "uSimCardImpl.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vornik::platform::sim {

TSimMixer::TSimMixer(TSimCardImpl& Card, int Index, TSimMixerLayout Layout)
    : FCard(Card), FIndex(Index), FLayout(std::move(Layout))
{
    auto bad = [&](const std::string& What) {
        throw std::invalid_argument("simulated mixer \"" + FLayout.Name + "\": " + What);
    };
    if (FLayout.Name.size() >= MAXPNAMELEN)
        bad("the name is over 31 characters");
    DWORD nextId = 1;
    auto addLine = [&](const TSimLine& line, int d, int s, DWORD target) {
        if (line.ShortName.size() >= MIXER_SHORT_NAME_CHARS ||
            line.Name.size() >= MIXER_LONG_NAME_CHARS)
            bad("the line name \"" + line.Name + "\" is too long");
        if (line.Channels < 1 || line.Channels > 2)
            bad("a line has 1 or 2 channels");
        TLineRec rec;
        rec.Dest = d;
        rec.Src = s;
        rec.Id = s < 0 ? 0xFFFF0000u | DWORD(d) : (DWORD(s + 1) << 16) | DWORD(d);
        rec.Line = &line;
        rec.TargetType = target;
        for (const TSimControl& def : line.Controls) {
            if (def.ShortName.size() >= MIXER_SHORT_NAME_CHARS ||
                def.Name.size() >= MIXER_LONG_NAME_CHARS)
                bad("the control name \"" + def.Name + "\" is too long");
            TCtl c;
            c.Id = nextId++;
            c.Dest = d;
            c.Src = s;
            c.Def = def;
            if (IsSelector(def.Type)) {
                if (def.ItemSource.empty() || def.ItemNames.size() != def.ItemSource.size())
                    bad("the selector \"" + def.Name + "\" needs items with names");
                c.Def.Flags |= MIXERCONTROL_CONTROLF_MULTIPLE;
                c.Def.Minimum = 0;
                c.Def.Maximum = DWORD(def.ItemSource.size() - 1);
                c.Def.Steps = DWORD(def.ItemSource.size());
            } else if (IsSwitch(def.Type)) {
                c.Def.Minimum = 0;
                c.Def.Maximum = 1;
                c.Def.Steps = 0;
            }
            if (c.Def.Minimum > c.Def.Maximum)
                bad("the control \"" + def.Name + "\" has an empty range");
            c.Channels = (c.Def.Flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : line.Channels;
            c.Items = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE)
                          ? DWORD(std::max<size_t>(1, def.ItemSource.size()))
                          : 1;
            const size_t size = size_t(c.Channels) * c.Items;
            if (!def.Initial.empty() && def.Initial.size() != size)
                bad("the initial value of \"" + def.Name + "\" has " +
                    std::to_string(def.Initial.size()) + " elements, not " + std::to_string(size));
            c.Values = def.Initial.empty() ? std::vector<DWORD>(size, 0) : def.Initial;
            if (def.Initial.empty() && IsSingleSelect(def.Type))
                for (DWORD ch = 0; ch < c.Channels; ++ch)
                    c.Values[ch * c.Items] = 1;
            for (auto& v : c.Values)
                v = IsSwitch(def.Type) || IsSelector(def.Type)
                        ? (v != 0 ? 1u : 0u)
                        : std::clamp(v, c.Def.Minimum, c.Def.Maximum);
            rec.Ctls.push_back(FCtls.size());
            FCtls.push_back(std::move(c));
        }
        FLines.push_back(rec);
    };
    for (size_t d = 0; d < FLayout.Destinations.size(); ++d) {
        const TSimDestination& dst = FLayout.Destinations[d];
        if (dst.Line.ComponentType > MIXERLINE_COMPONENTTYPE_DST_LAST)
            bad("destination " + std::to_string(d) + " has a source component type");
        addLine(dst.Line, int(d), -1, dst.TargetType);
        for (size_t s = 0; s < dst.Sources.size(); ++s) {
            const TSimLine& src = dst.Sources[s];
            if (src.ComponentType < MIXERLINE_COMPONENTTYPE_SRC_FIRST)
                bad("a source line has a destination component type");
            addLine(src, int(d), int(s),
                    src.Signal == TLineSignal::Wave ? MIXERLINE_TARGETTYPE_WAVEOUT
                                                    : MIXERLINE_TARGETTYPE_UNDEFINED);
        }
        for (size_t i : FLines[FLines.size() - dst.Sources.size() - 1].Ctls)
            for (int item : FCtls[i].Def.ItemSource)
                if (item < -1 || item >= int(dst.Sources.size()))
                    bad("a selector item names source " + std::to_string(item) +
                        ", which destination " + std::to_string(d) + " does not have");
    }
}

TCtl* TSimMixer::Control(DWORD Id)
{
    for (auto& c : FCtls)
        if (c.Id == Id)
            return &c;
    return nullptr;
}

const TCtl* TSimMixer::Control(DWORD Id) const
{
    for (auto& c : FCtls)
        if (c.Id == Id)
            return &c;
    return nullptr;
}

const TLineRec* TSimMixer::Line(DWORD Id) const
{
    for (auto& l : FLines)
        if (l.Id == Id)
            return &l;
    return nullptr;
}

const TLineRec* TSimMixer::Destination(int d) const
{
    for (auto& l : FLines)
        if (l.Dest == d && l.Src < 0)
            return &l;
    return nullptr;
}

const TLineRec* TSimMixer::SourceLine(int d, int s) const
{
    for (auto& l : FLines)
        if (l.Dest == d && l.Src == s)
            return &l;
    return nullptr;
}

const TCtl* TSimMixer::First(const TLineRec& l, DWORD Type) const
{
    for (size_t i : l.Ctls)
        if (FCtls[i].Def.Type == Type)
            return &FCtls[i];
    return nullptr;
}

const TCtl* TSimMixer::FirstSelector(const TLineRec& l) const
{
    for (size_t i : l.Ctls)
        if (IsSelector(FCtls[i].Def.Type))
            return &FCtls[i];
    return nullptr;
}

double TSimMixer::Gain(const TCtl* c, int ch)
{
    if (!c)
        return 1;
    const DWORD v = c->Values[std::min<DWORD>(DWORD(ch), c->Channels - 1)];
    const DWORD lo = c->Def.Minimum, hi = c->Def.Maximum;
    if (hi <= lo)
        return 1;
    return double(v - lo) / double(hi - lo);
}

bool TSimMixer::Muted(const TCtl* c, int ch)
{
    return c && c->Values[std::min<DWORD>(DWORD(ch), c->Channels - 1)] != 0;
}

void TSimMixer::NotifyAll(DWORD ControlId)
{
    ++Notifications;
    for (auto& [token, n] : FSubs)
        n(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(ControlId));
}

void TSimMixer::Store(TCtl& c, const std::vector<DWORD>& Values)
{
    FCard.CatchUp(); // the change takes effect from now on
    const std::vector<DWORD> Before = c.Values;
    if (Values != c.Values) {
        c.Values = Values;
        NotifyAll(c.Id);
    }
    if (!c.Held.empty() && c.Values != c.Held) {
        c.Values = c.Held;
        NotifyAll(c.Id);
    }
    if (c.Values != Before)
        FCard.MixerValuesChanged();
}

MMRESULT TSimMixer::GetCaps(MIXERCAPSA& Caps)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Fault(TMixerOp::GetDevCaps, -1); r != MMSYSERR_NOERROR)
        return r;
    Caps = MIXERCAPSA{};
    Caps.wMid = 0xFFFF;
    Caps.wPid = 0xFFFF;
    Caps.vDriverVersion = 0x0100;
    CopyText(Caps.szPname, sizeof Caps.szPname, FLayout.Name);
    Caps.cDestinations = DWORD(FLayout.Destinations.size());
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::Open()
{
    std::lock_guard g(FCard.M);
    return Fault(TMixerOp::Open, -1);
}

void TSimMixer::FillLine(const TLineRec& l, MIXERLINEA& Line) const
{
    const DWORD cb = Line.cbStruct;
    std::memset(&Line, 0, sizeof Line);
    Line.cbStruct = cb;
    Line.dwDestination = DWORD(l.Dest);
    Line.dwSource = l.Src < 0 ? 0 : DWORD(l.Src);
    Line.dwLineID = l.Id;
    Line.fdwLine = MIXERLINE_LINEF_ACTIVE | (l.Src >= 0 ? MIXERLINE_LINEF_SOURCE : 0);
    Line.dwComponentType = l.Line->ComponentType;
    Line.cChannels = l.Line->Channels;
    Line.cConnections = l.Src < 0 ? DWORD(FLayout.Destinations[size_t(l.Dest)].Sources.size()) : 0;
    Line.cControls = DWORD(l.Ctls.size());
    CopyText(Line.szShortName, sizeof Line.szShortName, l.Line->ShortName);
    CopyText(Line.szName, sizeof Line.szName, l.Line->Name);
    Line.Target.dwType = l.TargetType;
    if (l.TargetType == MIXERLINE_TARGETTYPE_WAVEOUT ||
        l.TargetType == MIXERLINE_TARGETTYPE_WAVEIN) {
        Line.Target.dwDeviceID = 0;
        Line.Target.wMid = 0xFFFF;
        Line.Target.wPid = 0xFFFF;
        Line.Target.vDriverVersion = 0x0100;
        CopyText(Line.Target.szPname, sizeof Line.Target.szPname,
                 l.TargetType == MIXERLINE_TARGETTYPE_WAVEOUT ? FCard.Opt.OutputName
                                                              : FCard.Opt.InputName);
    }
}

MMRESULT TSimMixer::GetLineInfo(MIXERLINEA& Line, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    const TLineRec* l = nullptr;
    switch (Flags & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, int(Line.dwDestination)); r != 0)
            return r;
        l = Destination(int(Line.dwDestination));
        break;
    case MIXER_GETLINEINFOF_SOURCE:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, int(Line.dwSource)); r != 0)
            return r;
        if (!Destination(int(Line.dwDestination)))
            return MIXERR_INVALLINE;
        l = SourceLine(int(Line.dwDestination), int(Line.dwSource));
        break;
    case MIXER_GETLINEINFOF_LINEID:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, -1); r != 0)
            return r;
        l = this->Line(Line.dwLineID);
        break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, -1); r != 0)
            return r;
        for (auto& x : FLines)
            if (!l && x.Line->ComponentType == Line.dwComponentType)
                l = &x;
        break;
    case MIXER_GETLINEINFOF_TARGETTYPE:
        if (const MMRESULT r = Fault(TMixerOp::GetLineInfo, -1); r != 0)
            return r;
        for (auto& x : FLines)
            if (!l && x.TargetType == Line.Target.dwType &&
                Line.Target.dwType != MIXERLINE_TARGETTYPE_UNDEFINED)
                l = &x;
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    if (!l)
        return MIXERR_INVALLINE;
    FillLine(*l, Line);
    return MMSYSERR_NOERROR;
}

void TSimMixer::FillControl(const TCtl& c, MIXERCONTROLA& Out) const
{
    std::memset(&Out, 0, sizeof Out);
    Out.cbStruct = sizeof(MIXERCONTROLA);
    Out.dwControlID = c.Id;
    Out.dwControlType = c.Def.Type;
    Out.fdwControl = c.Def.Flags;
    Out.cMultipleItems = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE) ? c.Items : 0;
    CopyText(Out.szShortName, sizeof Out.szShortName, c.Def.ShortName);
    CopyText(Out.szName, sizeof Out.szName, c.Def.Name);
    Out.Bounds.s2.dwMinimum = c.Def.Minimum;
    Out.Bounds.s2.dwMaximum = c.Def.Maximum;
    Out.Metrics.cSteps = c.Def.Steps;
}

MMRESULT TSimMixer::GetLineControls(MIXERLINECONTROLSA& lc, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    auto* out = reinterpret_cast<char*>(lc.pamxctrl);
    switch (Flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
        if (const MMRESULT r = Fault(TMixerOp::GetLineControls, int(lc.dwLineID)); r != 0)
            return r;
        const TLineRec* l = Line(lc.dwLineID);
        if (!l)
            return MIXERR_INVALLINE;
        if (lc.cControls != l->Ctls.size())
            return MMSYSERR_INVALPARAM;
        for (size_t i = 0; i < l->Ctls.size(); ++i) {
            MIXERCONTROLA c;
            FillControl(FCtls[l->Ctls[i]], c);
            std::memcpy(out + i * lc.cbmxctrl, &c, sizeof c);
        }
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
        if (const MMRESULT r = Fault(TMixerOp::GetLineControls, -1); r != 0)
            return r;
        const TCtl* c = Control(lc.dwControlID);
        if (!c)
            return MIXERR_INVALCONTROL;
        for (auto& l : FLines)
            if (l.Dest == c->Dest && l.Src == c->Src)
                lc.dwLineID = l.Id;
        MIXERCONTROLA x;
        FillControl(*c, x);
        std::memcpy(out, &x, sizeof x);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
        if (const MMRESULT r = Fault(TMixerOp::GetLineControls, int(lc.dwLineID)); r != 0)
            return r;
        const TLineRec* l = Line(lc.dwLineID);
        if (!l)
            return MIXERR_INVALLINE;
        const TCtl* c = First(*l, lc.dwControlType);
        if (!c)
            return MIXERR_INVALCONTROL;
        MIXERCONTROLA x;
        FillControl(*c, x);
        std::memcpy(out, &x, sizeof x);
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_INVALFLAG;
    }
}

MMRESULT TSimMixer::CheckDetails(const TCtl& c, const MIXERCONTROLDETAILS& d, bool List) const
{
    const DWORD lineChannels =
        c.Src < 0 ? FLayout.Destinations[size_t(c.Dest)].Line.Channels
                  : FLayout.Destinations[size_t(c.Dest)].Sources[size_t(c.Src)].Channels;
    if (d.cChannels < 1 ||
        d.cChannels > ((c.Def.Flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : lineChannels))
        return MMSYSERR_INVALPARAM;
    const bool multiple = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE) != 0;
    if (d.cMultipleItems != (multiple ? c.Items : 0))
        return MMSYSERR_INVALPARAM;
    if (List) {
        if (!multiple || d.cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTA))
            return MMSYSERR_INVALPARAM;
    } else if (d.cbDetails != 4) {
        return MMSYSERR_INVALPARAM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::GetControlDetails(MIXERCONTROLDETAILS& d, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Fault(TMixerOp::GetControlDetails, int(d.dwControlID)); r != 0)
        return r;
    const TCtl* c = Control(d.dwControlID);
    if (!c)
        return MIXERR_INVALCONTROL;
    const DWORD query = Flags & MIXER_GETCONTROLDETAILSF_QUERYMASK;
    if (query != MIXER_GETCONTROLDETAILSF_VALUE && query != MIXER_GETCONTROLDETAILSF_LISTTEXT)
        return MMSYSERR_INVALFLAG;
    const bool list = query == MIXER_GETCONTROLDETAILSF_LISTTEXT;
    if (const MMRESULT r = CheckDetails(*c, d, list); r != MMSYSERR_NOERROR)
        return r;
    auto* out = static_cast<char*>(d.paDetails);
    const auto& lines = FLayout.Destinations[size_t(c->Dest)].Sources;
    for (DWORD ch = 0; ch < d.cChannels; ++ch)
        for (DWORD i = 0; i < c->Items; ++i) {
            char* at = out + (size_t(ch) * c->Items + i) * d.cbDetails;
            if (list) {
                MIXERCONTROLDETAILS_LISTTEXTA t{};
                const int src = c->Def.ItemSource[i];
                if (src >= 0) {
                    t.dwParam1 = (DWORD(src + 1) << 16) | DWORD(c->Dest);
                    t.dwParam2 = lines[size_t(src)].ComponentType;
                } else {
                    t.dwParam1 = 0x00008000u + i;
                    t.dwParam2 = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
                }
                CopyText(t.szName, sizeof t.szName, c->Def.ItemNames[i]);
                std::memcpy(at, &t, sizeof t);
            } else {
                const DWORD v = c->Values[size_t(std::min(ch, c->Channels - 1)) * c->Items + i];
                std::memcpy(at, &v, 4);
            }
        }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::SetControlDetails(const MIXERCONTROLDETAILS& d, DWORD Flags)
{
    std::lock_guard g(FCard.M);
    if (const MMRESULT r = Fault(TMixerOp::SetControlDetails, int(d.dwControlID)); r != 0)
        return r;
    TCtl* c = Control(d.dwControlID);
    if (!c)
        return MIXERR_INVALCONTROL;
    if ((Flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_NOTSUPPORTED;
    if (const MMRESULT r = CheckDetails(*c, d, false); r != MMSYSERR_NOERROR)
        return r;
    const auto* in = static_cast<const char*>(d.paDetails);
    std::vector<DWORD> v(size_t(c->Channels) * c->Items);
    for (DWORD ch = 0; ch < c->Channels; ++ch)
        for (DWORD i = 0; i < c->Items; ++i) {
            // One channel given: it sets every channel.
            const DWORD from = std::min(ch, d.cChannels - 1);
            DWORD x;
            std::memcpy(&x, in + (size_t(from) * c->Items + i) * 4, 4);
            if (IsSwitch(c->Def.Type) || IsSelector(c->Def.Type))
                x = x != 0 ? 1 : 0;
            else if (x < c->Def.Minimum || x > c->Def.Maximum)
                return MIXERR_INVALVALUE;
            v[size_t(ch) * c->Items + i] = x;
        }
    if (IsSingleSelect(c->Def.Type))
        for (DWORD ch = 0; ch < c->Channels; ++ch) {
            DWORD on = 0;
            for (DWORD i = 0; i < c->Items; ++i)
                on += v[size_t(ch) * c->Items + i];
            if (on != 1)
                return MIXERR_INVALVALUE;
        }
    Store(*c, v);
    return MMSYSERR_NOERROR;
}

int TSimMixer::Subscribe(TNotify Notify)
{
    std::lock_guard g(FCard.M);
    const int t = FNextToken++;
    FSubs[t] = std::move(Notify);
    return t;
}

void TSimMixer::Unsubscribe(int Token)
{
    std::lock_guard g(FCard.M);
    FSubs.erase(Token);
}

bool TSimCard::SetControlValue(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return false;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    TCtl* c = m.Control(ControlID);
    if (!c || Values.size() != c->Values.size())
        return false;
    std::vector<DWORD> v = Values;
    for (auto& x : v)
        x = IsSwitch(c->Def.Type) || IsSelector(c->Def.Type)
                ? (x != 0 ? 1u : 0u)
                : std::clamp(x, c->Def.Minimum, c->Def.Maximum);
    m.Store(*c, v);
    return true;
}

std::vector<DWORD> TSimCard::ControlValue(int Mixer, DWORD ControlID) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return {};
    const TCtl* c = std::as_const(*FImpl->MixerList[size_t(Mixer)]).Control(ControlID);
    return c ? c->Values : std::vector<DWORD>{};
}

bool TSimCard::HoldControl(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return false;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    TCtl* c = m.Control(ControlID);
    if (!c || (!Values.empty() && Values.size() != c->Values.size()))
        return false;
    c->Held = Values;
    if (!Values.empty())
        m.Store(*c, Values);
    return true;
}

DWORD TSimCard::ControlID(int Mixer, int Destination, int Source, int Index) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()) || Index < 0)
        return 0;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    const TLineRec* l = Source < 0 ? m.Destination(Destination) : m.SourceLine(Destination, Source);
    if (!l || size_t(Index) >= l->Ctls.size())
        return 0;
    return DWORD(l->Ctls[size_t(Index)] + 1); // IDs follow the control list from 1
}

DWORD TSimCard::LineID(int Mixer, int Destination, int Source) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return 0;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    const TLineRec* l = Source < 0 ? m.Destination(Destination) : m.SourceLine(Destination, Source);
    return l ? l->Id : 0;
}

std::uint64_t TSimCard::ChangeNotifications(int Mixer) const
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return 0;
    return FImpl->MixerList[size_t(Mixer)]->Notifications;
}

} // namespace vornik::platform::sim

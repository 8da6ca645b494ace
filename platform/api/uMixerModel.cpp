// The line and control model of one mixer device (see uMixerModel.h).
#include "uMixerModel.h"

#include <algorithm>
#include <cstring>

namespace vornik::platform {

namespace {

// The high word 0xFFFF sets destination lines apart from source lines, whose high word is the
// source index plus one. Destination 1 is 0xFFFF0001 and its first source is 0x00010001.
constexpr DWORD DestinationLineId = 0xFFFF0000u;
// Base of dwParam1 for selector items that lead to no source line; item 2 gets 0x8002. The high
// word stays 0, which no line ID has, so a caller cannot take the value for a line.
constexpr DWORD UnlinkedItemParam = 0x00008000u;

bool IsSelector(DWORD Type)
{
    return Type == MIXERCONTROL_CONTROLTYPE_MUX || Type == MIXERCONTROL_CONTROLTYPE_MIXER ||
           Type == MIXERCONTROL_CONTROLTYPE_SINGLESELECT ||
           Type == MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT;
}

// The selectors that must have exactly one item set per channel; SetControlDetails refuses any
// other count for them.
bool IsSingleSelect(DWORD Type)
{
    return Type == MIXERCONTROL_CONTROLTYPE_MUX || Type == MIXERCONTROL_CONTROLTYPE_SINGLESELECT;
}

// Compares only the class bits of the type, so every control type of the switch class is covered
// without a list of its members.
bool IsSwitch(DWORD Type)
{
    return (Type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_SWITCH;
}

// Zero-fills the whole field, then copies at most Size - 1 bytes, so the text is cut to fit and
// stays terminated: a 32-byte name field holds 31 bytes. Size must be at least 1, or Size - 1
// wraps.
void CopyText(CHAR* Dest, std::size_t Size, const std::string& Text)
{
    std::memset(Dest, 0, Size);
    std::memcpy(Dest, Text.data(), std::min(Text.size(), Size - 1));
}

} // namespace

// Builds all line and control records once; the queries only read them afterwards. Lines keep
// pointers into the device's layout, and the destructor may call the device, so the device must
// outlive the model.
TMixerModel::TMixerModel(TMixerDeviceImpl& Device) : FDevice(Device), FLayout(Device.Layout())
{
    // Sized before any line is added, so that an element's index is also its control's index.
    // Elements that no line refers to keep Valid false, and FindControl refuses them.
    FControls.resize(FLayout.Elements.size());
    auto addLine = [&](const TMixerLineLayout& L, DWORD d, long s, DWORD connections) {
        TLine line;
        line.Destination = d;
        line.Source = s;
        // Source 2 of destination 1 becomes (3 << 16) | 1 = 0x00030001. Adding one keeps the high
        // word of a source line above 0.
        line.Id = s < 0 ? DestinationLineId | d : (DWORD(s + 1) << 16) | d;
        line.Layout = &L;
        // At least one channel, because the value block arithmetic subtracts one from channel
        // counts and CheckBlock needs a count that a caller can meet.
        line.Channels = std::max<DWORD>(L.Channels, 1);
        line.Connections = connections;
        for (std::size_t e : L.Elements) {
            // An element belongs to one line; a backend's stray reference is left out.
            if (e >= FControls.size() || FControls[e].Valid)
                continue;
            const TMixerElement& el = FLayout.Elements[e];
            TControl& c = FControls[e];
            c.Valid = true;
            // The line is not in FLines yet; its current size is the index the line gets when it
            // is pushed below.
            c.Line = FLines.size();
            c.Switch = IsSwitch(el.Type);
            c.SingleSelect = IsSingleSelect(el.Type);
            c.Multiple = IsSelector(el.Type);
            c.Channels = (el.Flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : line.Channels;
            // A selector described without items still counts one, so Items - 1 cannot wrap below
            // and its value block is never empty.
            c.Items = c.Multiple ? DWORD(std::max<std::size_t>(1, el.Items.size())) : 1;
            if (c.Multiple) {
                c.Minimum = 0;
                c.Maximum = c.Items - 1;
                c.Steps = c.Items;
            } else if (c.Switch) {
                c.Minimum = 0;
                c.Maximum = 1;
                c.Steps = 0;
            } else {
                c.Minimum = el.Minimum;
                // Keeps the range from being reversed: a minimum of 10 with a maximum of 5 becomes
                // 10..10.
                c.Maximum = std::max(el.Minimum, el.Maximum);
                c.Steps = el.Steps;
            }
            line.Controls.push_back(e);
        }
        FLines.push_back(std::move(line));
        return FLines.size() - 1;
    };
    for (std::size_t d = 0; d < FLayout.Destinations.size(); ++d) {
        const TMixerDestinationLayout& dst = FLayout.Destinations[d];
        FDestinations.push_back(addLine(dst.Line, DWORD(d), -1, DWORD(dst.Sources.size())));
        for (std::size_t s = 0; s < dst.Sources.size(); ++s)
            addLine(dst.Sources[s], DWORD(d), long(s), 0);
    }
}

TMixerModel::~TMixerModel()
{
    bool watching = false;
    {
        std::lock_guard g(FSubsLock);
        watching = !FSubs.empty();
        FSubs.clear();
    }
    // Called after the lock is released: a backend may hold its own lock while it waits in Changed
    // for FSubsLock, and calling Watch with FSubsLock held could then block both threads.
    if (watching)
        FDevice.Watch({});
}

const TMixerModel::TLine* TMixerModel::FindLine(DWORD Id) const
{
    for (const TLine& l : FLines)
        if (l.Id == Id)
            return &l;
    return nullptr;
}

// Zero and IDs past the end are refused before Id - 1 is used as an index. With 5 elements the
// possible IDs are 1 to 5, less those that no line carries.
const TMixerModel::TControl* TMixerModel::FindControl(DWORD Id) const
{
    if (Id == 0 || Id > FControls.size() || !FControls[Id - 1].Valid)
        return nullptr;
    return &FControls[Id - 1];
}

// The device is asked first, so when it refuses, its error is returned and the caller's record is
// left as it was.
MMRESULT TMixerModel::GetCaps(MIXERCAPSA& Caps)
{
    if (const MMRESULT r = FDevice.Admit(TMixerCall::GetDevCaps, -1))
        return r;
    Caps = MIXERCAPSA{};
    Caps.wMid = 0xFFFF;
    Caps.wPid = 0xFFFF;
    Caps.vDriverVersion = 0x0100;
    CopyText(Caps.szPname, sizeof Caps.szPname, FLayout.Name);
    Caps.cDestinations = DWORD(FDestinations.size());
    return MMSYSERR_NOERROR;
}

MMRESULT TMixerModel::Open()
{
    return FDevice.Admit(TMixerCall::Open, -1);
}

void TMixerModel::FillLine(const TLine& L, MIXERLINEA& Line) const
{
    // The caller's structure size has to survive the clearing of the record, so it is saved here
    // and put back.
    const DWORD cb = Line.cbStruct;
    std::memset(&Line, 0, sizeof Line);
    Line.cbStruct = cb;
    Line.dwDestination = L.Destination;
    // A destination line and a first source both show 0 here; MIXERLINE_LINEF_SOURCE in fdwLine
    // tells them apart.
    Line.dwSource = L.Source < 0 ? 0 : DWORD(L.Source);
    Line.dwLineID = L.Id;
    Line.fdwLine = MIXERLINE_LINEF_ACTIVE | (L.Source >= 0 ? MIXERLINE_LINEF_SOURCE : 0);
    Line.dwComponentType = L.Layout->ComponentType;
    Line.cChannels = L.Channels;
    Line.cConnections = L.Connections;
    Line.cControls = DWORD(L.Controls.size());
    CopyText(Line.szShortName, sizeof Line.szShortName, L.Layout->ShortName);
    CopyText(Line.szName, sizeof Line.szName, L.Layout->Name);
    const DWORD target = L.Layout->TargetType;
    if (target == MIXERLINE_TARGETTYPE_WAVEOUT || target == MIXERLINE_TARGETTYPE_WAVEIN) {
        Line.Target.dwType = target;
        Line.Target.dwDeviceID = L.Layout->TargetDevice;
        Line.Target.wMid = 0xFFFF;
        Line.Target.wPid = 0xFFFF;
        Line.Target.vDriverVersion = 0x0100;
        CopyText(Line.Target.szPname, sizeof Line.Target.szPname, L.Layout->TargetName);
    } else {
        Line.Target.dwType = MIXERLINE_TARGETTYPE_UNDEFINED;
    }
}

// Line is both question and answer: each case reads only its own key fields, and FillLine
// overwrites the record once a line is found. On an error the record stays unchanged. An unknown
// query is refused without asking the device.
MMRESULT TMixerModel::GetLineInfo(MIXERLINEA& Line, DWORD Query)
{
    const TLine* found = nullptr;
    switch (Query) {
    case MIXER_GETLINEINFOF_DESTINATION:
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineInfo, int(Line.dwDestination)))
            return r;
        if (Line.dwDestination < FDestinations.size())
            found = &FLines[FDestinations[Line.dwDestination]];
        break;
    case MIXER_GETLINEINFOF_SOURCE:
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineInfo, int(Line.dwSource)))
            return r;
        // The destination is checked first because it is used as an index. The check against
        // Connections keeps a source index from running on into the lines of the next destination.
        if (Line.dwDestination < FDestinations.size() &&
            Line.dwSource < FLines[FDestinations[Line.dwDestination]].Connections)
            found = &FLines[FDestinations[Line.dwDestination] + 1 + Line.dwSource];
        break;
    case MIXER_GETLINEINFOF_LINEID:
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineInfo, -1))
            return r;
        found = FindLine(Line.dwLineID);
        break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineInfo, -1))
            return r;
        // The first match in line order wins, so a destination is considered before its own
        // sources, and those before the next destination.
        for (const TLine& l : FLines)
            if (!found && l.Layout->ComponentType == Line.dwComponentType)
                found = &l;
        break;
    case MIXER_GETLINEINFOF_TARGETTYPE:
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineInfo, -1))
            return r;
        // UNDEFINED is what a line without a wave device carries, so asking for it is answered
        // with no line instead of an arbitrary one.
        for (const TLine& l : FLines)
            if (!found && Line.Target.dwType != MIXERLINE_TARGETTYPE_UNDEFINED &&
                l.Layout->TargetType == Line.Target.dwType)
                found = &l;
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    if (!found)
        return MIXERR_INVALLINE;
    FillLine(*found, Line);
    return MMSYSERR_NOERROR;
}

void TMixerModel::FillControl(std::size_t Element, MIXERCONTROLA& Out) const
{
    const TMixerElement& el = FLayout.Elements[Element];
    const TControl& c = FControls[Element];
    std::memset(&Out, 0, sizeof Out);
    Out.cbStruct = sizeof(MIXERCONTROLA);
    Out.dwControlID = DWORD(Element + 1);
    Out.dwControlType = el.Type;
    // The layout's own MULTIPLE and DISABLED bits are dropped; the two flags are set below from
    // the control's type and the device's present state.
    Out.fdwControl = el.Flags & ~(MIXERCONTROL_CONTROLF_MULTIPLE | MIXERCONTROL_CONTROLF_DISABLED);
    if (c.Multiple)
        Out.fdwControl |= MIXERCONTROL_CONTROLF_MULTIPLE;
    // Asked at every query and not stored, so a part that goes away later shows as disabled the
    // next time the control is read.
    if (FDevice.ElementGone(Element))
        Out.fdwControl |= MIXERCONTROL_CONTROLF_DISABLED;
    // Items is 1 for faders and switches to make the block arithmetic work, but the record must
    // show 0 for them.
    Out.cMultipleItems = c.Multiple ? c.Items : 0;
    CopyText(Out.szShortName, sizeof Out.szShortName, el.ShortName);
    CopyText(Out.szName, sizeof Out.szName, el.Name);
    Out.Bounds.s2.dwMinimum = c.Minimum;
    Out.Bounds.s2.dwMaximum = c.Maximum;
    Out.Metrics.cSteps = c.Steps;
}

MMRESULT TMixerModel::GetLineControls(MIXERLINECONTROLSA& Lc, DWORD Query)
{
    auto* out = reinterpret_cast<char*>(Lc.pamxctrl);
    // Records are placed cbmxctrl bytes apart, the caller's own stride, which must be at least
    // sizeof c. Each is built locally and copied as bytes, so the caller's array needs no
    // particular alignment.
    auto put = [&](std::size_t At, std::size_t Element) {
        MIXERCONTROLA c;
        FillControl(Element, c);
        std::memcpy(out + At * Lc.cbmxctrl, &c, sizeof c);
    };
    switch (Query) {
    case MIXER_GETLINECONTROLSF_ALL: {
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineControls, int(Lc.dwLineID)))
            return r;
        const TLine* l = FindLine(Lc.dwLineID);
        if (!l)
            return MIXERR_INVALLINE;
        // The count must match exactly, neither more nor less; GetLineInfo reports it in
        // cControls.
        if (Lc.cControls != l->Controls.size())
            return MMSYSERR_INVALPARAM;
        for (std::size_t i = 0; i < l->Controls.size(); ++i)
            put(i, l->Controls[i]);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineControls, -1))
            return r;
        const TControl* c = FindControl(Lc.dwControlID);
        if (!c)
            return MIXERR_INVALCONTROL;
        // A query by control ID need not name the line, so the line's ID is handed back in the
        // same record.
        Lc.dwLineID = FLines[c->Line].Id;
        put(0, Lc.dwControlID - 1);
        return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
        if (const MMRESULT r = FDevice.Admit(TMixerCall::GetLineControls, int(Lc.dwLineID)))
            return r;
        const TLine* l = FindLine(Lc.dwLineID);
        if (!l)
            return MIXERR_INVALLINE;
        for (std::size_t e : l->Controls)
            if (FLayout.Elements[e].Type == Lc.dwControlType) {
                put(0, e);
                return MMSYSERR_NOERROR;
            }
        return MIXERR_INVALCONTROL;
    }
    default:
        return MMSYSERR_INVALFLAG;
    }
}

// Checks the shape of a value or list block before it is read or written. A stereo selector of 4
// items takes 1 or 2 channels and cMultipleItems 4; a fader or switch needs cMultipleItems 0.
MMRESULT TMixerModel::CheckBlock(const TControl& C, const MIXERCONTROLDETAILS& D, bool List) const
{
    // One channel stands for every channel; more than the control has is wrong.
    if (D.cChannels < 1 || D.cChannels > C.Channels)
        return MMSYSERR_INVALPARAM;
    if (D.cMultipleItems != (C.Multiple ? C.Items : 0))
        return MMSYSERR_INVALPARAM;
    // List entries may be larger than the text record, since cbDetails serves as their stride;
    // values must be exactly one DWORD each.
    if (List) {
        if (!C.Multiple || D.cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTA))
            return MMSYSERR_INVALPARAM;
    } else if (D.cbDetails != sizeof(DWORD)) {
        return MMSYSERR_INVALPARAM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TMixerModel::GetControlDetails(MIXERCONTROLDETAILS& D, DWORD Query)
{
    if (const MMRESULT r = FDevice.Admit(TMixerCall::GetControlDetails, int(D.dwControlID)))
        return r;
    const TControl* c = FindControl(D.dwControlID);
    if (!c)
        return MIXERR_INVALCONTROL;
    if (Query != MIXER_GETCONTROLDETAILSF_VALUE && Query != MIXER_GETCONTROLDETAILSF_LISTTEXT)
        return MMSYSERR_INVALFLAG;
    const bool list = Query == MIXER_GETCONTROLDETAILSF_LISTTEXT;
    if (const MMRESULT r = CheckBlock(*c, D, list))
        return r;
    const std::size_t element = D.dwControlID - 1;
    auto* out = static_cast<char*>(D.paDetails);
    if (list) {
        const TMixerElement& el = FLayout.Elements[element];
        const TLine& line = FLines[c->Line];
        // An item's Source counts within the destination of the selector's own line, even when the
        // selector sits on a source line.
        const TLine& dest = FLines[FDestinations[line.Destination]];
        for (DWORD ch = 0; ch < D.cChannels; ++ch)
            for (DWORD i = 0; i < c->Items; ++i) {
                MIXERCONTROLDETAILS_LISTTEXTA t{};
                // A selector described without items still has one entry here, which gets an empty
                // name and no source.
                const TMixerItem item = i < el.Items.size() ? el.Items[i] : TMixerItem{};
                if (item.Source >= 0 && DWORD(item.Source) < dest.Connections) {
                    const TLine& src = FLines[FDestinations[line.Destination] + 1 + item.Source];
                    t.dwParam1 = src.Id;
                    t.dwParam2 = src.Layout->ComponentType;
                } else {
                    t.dwParam1 = UnlinkedItemParam + i;
                    t.dwParam2 = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
                }
                CopyText(t.szName, sizeof t.szName, item.Name);
                // Entries run channel by channel: with 4 items, item 2 of channel 1 is entry 1 * 4
                // + 2 = 6.
                std::memcpy(out + (std::size_t(ch) * c->Items + i) * D.cbDetails, &t, sizeof t);
            }
        return MMSYSERR_NOERROR;
    }
    std::vector<DWORD> values;
    if (const MMRESULT r = FDevice.ReadElement(element, values))
        return r;
    // The copy below indexes by the model's own channel and item counts, so a block of another
    // size is refused first.
    if (values.size() != std::size_t(c->Channels) * c->Items)
        return MMSYSERR_ERROR;
    for (DWORD ch = 0; ch < D.cChannels; ++ch)
        for (DWORD i = 0; i < c->Items; ++i) {
            // CheckBlock already keeps ch below the control's channels, so the clamp changes
            // nothing here. A caller asking for one channel of a stereo control gets the first
            // channel's values.
            const DWORD v = values[std::size_t(std::min(ch, c->Channels - 1)) * c->Items + i];
            std::memcpy(out + (std::size_t(ch) * c->Items + i) * sizeof(DWORD), &v, sizeof v);
        }
    return MMSYSERR_NOERROR;
}

// Builds and checks the complete block for every channel before the single write at the end, so
// one bad value leaves the whole control untouched.
MMRESULT TMixerModel::SetControlDetails(const MIXERCONTROLDETAILS& D, DWORD Query)
{
    if (const MMRESULT r = FDevice.Admit(TMixerCall::SetControlDetails, int(D.dwControlID)))
        return r;
    const TControl* c = FindControl(D.dwControlID);
    if (!c)
        return MIXERR_INVALCONTROL;
    if (Query != MIXER_SETCONTROLDETAILSF_VALUE)
        return MMSYSERR_NOTSUPPORTED;
    if (const MMRESULT r = CheckBlock(*c, D, false))
        return r;
    const auto* in = static_cast<const char*>(D.paDetails);
    std::vector<DWORD> block(std::size_t(c->Channels) * c->Items);
    for (DWORD ch = 0; ch < c->Channels; ++ch)
        for (DWORD i = 0; i < c->Items; ++i) {
            // Channels the caller did not give take the last one given: with one channel for a
            // stereo fader, both read channel 0.
            const DWORD from = std::min(ch, D.cChannels - 1);
            DWORD x;
            std::memcpy(&x, in + (std::size_t(from) * c->Items + i) * sizeof(DWORD), sizeof x);
            // Any nonzero value counts as set, so 5 becomes 1. The single selection check below
            // counts exact ones and depends on this.
            if (c->Switch || c->Multiple)
                x = x != 0 ? 1 : 0;
            else if (x < c->Minimum || x > c->Maximum)
                return MIXERR_INVALVALUE;
            block[std::size_t(ch) * c->Items + i] = x;
        }
    if (c->SingleSelect)
        for (DWORD ch = 0; ch < c->Channels; ++ch) {
            // With 3 items, {0, 1, 0} passes, while {0, 0, 0} and {1, 1, 0} are refused. One wrong
            // channel refuses the whole block.
            const auto first = block.begin() + std::ptrdiff_t(ch * c->Items);
            if (std::count(first, first + std::ptrdiff_t(c->Items), 1u) != 1)
                return MIXERR_INVALVALUE;
        }
    // Subscribers are not told from here; they hear of the change when the backend reports it
    // through the function given to Watch.
    return FDevice.WriteElement(D.dwControlID - 1, block);
}

// Runs on whichever thread the backend reports from. The lock is held during the calls, so once
// Unsubscribe returns, that subscriber is not called again. A subscriber must not subscribe or
// unsubscribe from within its call, as the mutex is not recursive.
void TMixerModel::Changed(std::size_t Element)
{
    std::lock_guard g(FSubsLock);
    for (auto& [token, notify] : FSubs)
        if (notify)
            notify(MM_MIXM_CONTROL_CHANGE, static_cast<LPARAM>(Element + 1));
}

int TMixerModel::Subscribe(TNotify Notify)
{
    bool first = false;
    int token = 0;
    {
        std::lock_guard g(FSubsLock);
        token = FNextToken++;
        // Read before the insertion, since only the step from no subscribers to one starts the
        // watch.
        first = FSubs.empty();
        FSubs[token] = std::move(Notify);
    }
    // Outside the lock: a backend may report a change while it starts watching.
    if (first)
        FDevice.Watch([this](std::size_t Element) { Changed(Element); });
    return token;
}

void TMixerModel::Unsubscribe(int Token)
{
    bool last = false;
    {
        std::lock_guard g(FSubsLock);
        // True only when this call removed the last subscriber. An unknown or already removed
        // token leaves the watch alone.
        last = FSubs.erase(Token) > 0 && FSubs.empty();
    }
    if (last)
        FDevice.Watch({});
}

} // namespace vornik::platform

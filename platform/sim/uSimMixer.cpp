// The simulated card's mixers: the lines and elements built from a layout
// and offered to the services, the element values that shape the signal,
// change reports, and the mixer as another program sees it (set and hold
// values).
#include "uSimCardImpl.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vornik::platform::sim {

// Builds the line and control lists from the mixer's own copy of the layout, and throws
// std::invalid_argument on a layout that does not hold together. Each line record points into
// FLayout, so the layout's vectors must not be resized once the lines are made.
TSimMixer::TSimMixer(TSimCardImpl& Card, int Index, TSimMixerLayout Layout)
    : FCard(Card), FIndex(Index), FLayout(std::move(Layout))
{
    auto bad = [&](const std::string& What) {
        throw std::invalid_argument("simulated mixer \"" + FLayout.Name + "\": " + What);
    };
    // The limit counts the closing null, hence >=: 31 characters pass and 32 throw. The line and
    // control names below are tested in the same way.
    if (FLayout.Name.size() >= MAXPNAMELEN)
        bad("the name is over 31 characters");
    // One count runs over the controls of all lines, in step with FCtls, so control Id sits at
    // FCtls[Id - 1]. Control, NotifyAll and ControlID rest on this.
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
        // The low word is the destination, the high word the source plus one, or 0xFFFF for the
        // destination's own line. Destination 1 gets 0xFFFF0001 and its source 2 gets 0x00030001.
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
                // A selector keeps one 0/1 flag per item, not the number of the chosen item. Three
                // items give the range 0..2 and 3 steps, but also three values per channel. The
                // flag must be set before Items is worked out below.
                c.Def.Flags |= MIXERCONTROL_CONTROLF_MULTIPLE;
                c.Def.Minimum = 0;
                c.Def.Maximum = DWORD(def.ItemSource.size() - 1);
                c.Def.Steps = DWORD(def.ItemSource.size());
            } else if (IsSwitch(def.Type)) {
                c.Def.Minimum = 0;
                c.Def.Maximum = 1;
                c.Def.Steps = 0;
            }
            // Tested after the ranges of selectors and switches are set, so the layout's own range
            // counts for the other types alone. std::clamp below needs Minimum <= Maximum.
            if (c.Def.Minimum > c.Def.Maximum)
                bad("the control \"" + def.Name + "\" has an empty range");
            c.Channels = (c.Def.Flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : line.Channels;
            c.Items = (c.Def.Flags & MIXERCONTROL_CONTROLF_MULTIPLE)
                          ? DWORD(std::max<size_t>(1, def.ItemSource.size()))
                          : 1;
            // Values are channel-major: item i of channel ch is at ch * Items + i. Two channels of
            // three items make 6 values, with channel 1 at 3..5. A uniform control has one channel
            // whatever its line has.
            const size_t size = size_t(c.Channels) * c.Items;
            if (!def.Initial.empty() && def.Initial.size() != size)
                bad("the initial value of \"" + def.Name + "\" has " +
                    std::to_string(def.Initial.size()) + " elements, not " + std::to_string(size));
            c.Values = def.Initial.empty() ? std::vector<DWORD>(size, 0) : def.Initial;
            // A single-select control must not start with nothing selected, so without an initial
            // value each channel takes its first item: 1 0 0 1 0 0 for two channels of three
            // items.
            if (def.Initial.empty() && IsSingleSelect(def.Type))
                for (DWORD ch = 0; ch < c.Channels; ++ch)
                    c.Values[ch * c.Items] = 1;
            for (auto& v : c.Values)
                v = IsSwitch(def.Type) || IsSelector(def.Type)
                        ? (v != 0 ? 1u : 0u)
                        : std::clamp(v, c.Def.Minimum, c.Def.Maximum);
            // The line keeps positions, not pointers, because FCtls may move its elements as it
            // grows.
            rec.Ctls.push_back(FCtls.size());
            FCtls.push_back(std::move(c));
        }
        FLines.push_back(rec);
    };
    // Each destination's line is followed directly by those of its sources. The selector check
    // below and Describe both depend on that order.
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
        // The destination's own record lies just before its sources: with 3 sources it is the
        // fourth from the end. Its items can be checked only now; -1 is allowed and matches no
        // source.
        for (size_t i : FLines[FLines.size() - dst.Sources.size() - 1].Ctls)
            for (int item : FCtls[i].Def.ItemSource)
                if (item < -1 || item >= int(dst.Sources.size()))
                    bad("a selector item names source " + std::to_string(item) +
                        ", which destination " + std::to_string(d) + " does not have");
    }
    Describe();
}

TCtl* TSimMixer::Control(DWORD Id)
{
    return const_cast<TCtl*>(std::as_const(*this).Control(Id));
}

const TCtl* TSimMixer::Control(DWORD Id) const
{
    // Control IDs follow the control list from 1.
    return Id >= 1 && Id <= FCtls.size() ? &FCtls[Id - 1] : nullptr;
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

// Controls stay in layout order, so of two with the same type the one listed first wins. Null
// means the line has none, which the gain code takes as full gain or not muted.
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

// Counts the change even when nobody watches. The watcher gets the element's position, which is
// the control ID less one, as ReadElement and WriteElement take it. WriteElement, SetControlValue
// and HoldControl call this with the card's lock held.
void TSimMixer::NotifyAll(DWORD ControlId)
{
    ++Notifications;
    if (FChanged)
        FChanged(ControlId - 1);
}

// Writes a value as a program would, then lets a hold put its own back. With 5 held, writing 9
// reports two changes, to 9 and back to 5, yet ends where it began. Writing the value already
// there reports nothing. Callers check the size first.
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
    // Compared with the value at the start, so a write that the hold has undone does not pass on a
    // new set of values.
    if (c.Values != Before)
        FCard.MixerValuesChanged();
}

// Puts the held value in place directly, so it reports one change at most. Values must be a whole
// block of the control's size, as it replaces the control's value unchecked.
void TSimMixer::Hold(TCtl& c, const std::vector<DWORD>& Values)
{
    c.Held = Values;
    if (c.Values != Values) {
        c.Values = Values;
        NotifyAll(c.Id);
        FCard.MixerValuesChanged();
    }
}

// Appends to FDesc, so it must run just once, after the lines and controls are complete. The
// card's options must be set by then, since wave lines take their target names from them.
void TSimMixer::Describe()
{
    FDesc.Name = FLayout.Name;
    auto line = [&](const TSimLine& l, DWORD target) {
        TMixerLineLayout out;
        out.ComponentType = l.ComponentType;
        out.ShortName = l.ShortName;
        out.Name = l.Name;
        out.Channels = l.Channels;
        out.TargetType = target;
        if (target == MIXERLINE_TARGETTYPE_WAVEOUT)
            out.TargetName = FCard.Opt.OutputName;
        else if (target == MIXERLINE_TARGETTYPE_WAVEIN)
            out.TargetName = FCard.Opt.InputName;
        return out;
    };
    for (const TLineRec& l : FLines) {
        TMixerLineLayout out = line(*l.Line, l.TargetType);
        // These positions hold for FDesc.Elements too, because the loop below fills it in the
        // order of FCtls.
        out.Elements = l.Ctls;
        if (l.Src < 0)
            FDesc.Destinations.push_back({std::move(out), {}});
        else
            FDesc.Destinations.back().Sources.push_back(std::move(out));
    }
    for (const TCtl& c : FCtls) {
        TMixerElement e;
        e.Type = c.Def.Type;
        e.Flags = c.Def.Flags;
        e.ShortName = c.Def.ShortName;
        e.Name = c.Def.Name;
        e.Minimum = c.Def.Minimum;
        e.Maximum = c.Def.Maximum;
        e.Steps = c.Def.Steps;
        for (size_t i = 0; i < c.Def.ItemSource.size(); ++i)
            e.Items.push_back({c.Def.ItemNames[i], c.Def.ItemSource[i]});
        FDesc.Elements.push_back(std::move(e));
    }
}

// Asks Fault, under the card's lock, for the result of the matching operation. A call outside the
// list is let through.
MMRESULT TSimMixer::Admit(TMixerCall Call, int Match)
{
    std::lock_guard g(FCard.M);
    switch (Call) {
    case TMixerCall::Open:
        return Fault(TMixerOp::Open, Match);
    case TMixerCall::GetDevCaps:
        return Fault(TMixerOp::GetDevCaps, Match);
    case TMixerCall::GetLineInfo:
        return Fault(TMixerOp::GetLineInfo, Match);
    case TMixerCall::GetLineControls:
        return Fault(TMixerOp::GetLineControls, Match);
    case TMixerCall::GetControlDetails:
        return Fault(TMixerOp::GetControlDetails, Match);
    case TMixerCall::SetControlDetails:
        return Fault(TMixerOp::SetControlDetails, Match);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT TSimMixer::ReadElement(std::size_t Element, std::vector<DWORD>& Values)
{
    std::lock_guard g(FCard.M);
    if (Element >= FCtls.size())
        return MIXERR_INVALCONTROL;
    Values = FCtls[Element].Values;
    return MMSYSERR_NOERROR;
}

// Values must be the control's whole block, every channel and item. Success means the write was
// taken, even if a hold has put the old value back.
MMRESULT TSimMixer::WriteElement(std::size_t Element, const std::vector<DWORD>& Values)
{
    std::lock_guard g(FCard.M);
    if (Element >= FCtls.size())
        return MIXERR_INVALCONTROL;
    TCtl& c = FCtls[Element];
    if (Values.size() != c.Values.size())
        return MMSYSERR_INVALPARAM;
    Store(c, Values);
    return MMSYSERR_NOERROR;
}

// Replaces the earlier watcher; an empty function ends the reports.
void TSimMixer::Watch(std::function<void(std::size_t)> Changed)
{
    std::lock_guard g(FCard.M);
    FChanged = std::move(Changed);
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
    // Brought into range as in the constructor: a switch given 7 becomes 1, and 70000 in a range
    // of 0..65535 becomes 65535.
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

// Empty Values release the hold and leave the control at its present value.
bool TSimCard::HoldControl(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return false;
    auto& m = *FImpl->MixerList[size_t(Mixer)];
    TCtl* c = m.Control(ControlID);
    if (!c || (!Values.empty() && Values.size() != c->Values.size()))
        return false;
    // Set before Store, which then finds the new value equal to the held one and reports a single
    // change.
    c->Held = Values;
    if (!Values.empty())
        m.Store(*c, Values);
    return true;
}

// A negative Source means the destination's own line, and Index counts within the line. 0 is free
// to mean "none" because control IDs start at 1.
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

// 0 is never a real line ID, as the high word is at least 1 for a source and 0xFFFF for a
// destination.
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

// Takes no lock itself; MixerStateReport holds it around the call.
std::string TSimMixer::StateReport() const
{
    std::string Report;
    for (const TCtl& c : FCtls) {
        const TLineRec* l = c.Src < 0 ? Destination(c.Dest) : SourceLine(c.Dest, c.Src);
        Report += "mixer " + std::to_string(FIndex) + " \"" + (l && l->Line ? l->Line->Name : "") +
                  "\" \"" + c.Def.Name + "\":";
        for (DWORD v : c.Values)
            Report += ' ' + std::to_string(v);
        Report += "\n";
    }
    return Report;
}

// Includes the volumes of the destination's sources, since their controls carry the same Dest. The
// pointers lead into FCtls.
std::vector<TCtl*> TSimMixer::Volumes(int d)
{
    std::vector<TCtl*> List;
    for (TCtl& c : FCtls)
        if (c.Dest == d && c.Def.Type == MIXERCONTROL_CONTROLTYPE_VOLUME)
            List.push_back(&c);
    return List;
}

std::string TSimCard::MixerStateReport() const
{
    std::lock_guard g(FImpl->M);
    std::string Report;
    for (const auto& m : FImpl->MixerList)
        Report += m->StateReport();
    return Report;
}

} // namespace vornik::platform::sim

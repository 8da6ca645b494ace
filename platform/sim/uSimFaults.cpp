// The simulated card's fault injection: refused formats, wave calls that fail
// with a chosen code (after some successful ones), a device that stops
// answering or disappears, and failing mixer calls.
#include "uSimCardImpl.h"

#include <algorithm>

namespace vornik::platform::sim {

// The rule kept for d and op is spent one step per call, first Skip, then Count. With Skip 2 and
// Count 1, two calls pass, the third gets Code and the later ones pass again. Asking changes the
// counters, so ask once per call, with the card's lock held.
MMRESULT TSimCardImpl::Failing(TSimDir d, TSimOp op)
{
    auto& rules = Dir(d).Fail;
    auto it = rules.find(op);
    // A rule with Code 0 counts as none, so FailCall with Code 0 switches a fault off.
    if (it == rules.end() || it->second.Code == 0)
        return MMSYSERR_NOERROR;
    TFailRule& r = it->second;
    if (r.Skip > 0) {
        --r.Skip;
        return MMSYSERR_NOERROR;
    }
    if (r.Count == 0)
        return MMSYSERR_NOERROR;
    // A negative Count is not lowered, so such a rule fails without end; FailAlways relies on this
    // with -1.
    if (r.Count > 0)
        --r.Count;
    return r.Code;
}

// The first fault in the list that fits Op and Match answers; one added later for the same call
// has its turn only once the earlier ones are used up. A fault whose own Match is -1 fits whatever
// is asked. Unlike in Failing, a Count of 0 does not mean spent here: only a positive Count runs
// down.
MMRESULT TSimMixer::Fault(TMixerOp Op, int Match)
{
    for (auto it = Faults.begin(); it != Faults.end(); ++it) {
        if (it->Op != Op || (it->Match != -1 && it->Match != Match))
            continue;
        // Copied before the erase below, which destroys the fault and invalidates the iterator.
        const MMRESULT code = it->Code;
        if (it->Count > 0 && --it->Count == 0)
            Faults.erase(it);
        return code;
    }
    return MMSYSERR_NOERROR;
}

// The output-formats and input-formats faults write to the same place, so the filter set last
// wins.
void TSimCard::SetFormatFilter(TSimDir Dir, std::function<bool(const WAVEFORMATEX&)> Refuse)
{
    std::lock_guard g(FImpl->M);
    FImpl->Dir(Dir).Refuse = std::move(Refuse);
}

// Each direction keeps one rule per operation: a new one overwrites the old, with whatever Skip
// and Count it had left.
void TSimCard::FailCall(TSimDir Dir, TSimOp Op, MMRESULT Code, int Count, int Skip)
{
    std::lock_guard g(FImpl->M);
    TFailRule r;
    r.Code = Code;
    r.Count = Count;
    r.Skip = Skip;
    FImpl->Dir(Dir).Fail[Op] = r;
}

// Takes no lock itself: SetSilent takes it first, and the fault table's effects run with it held.
// Silent is stored even when no stream is open.
void TSimCardImpl::Silence(TSimDir d, bool Silent)
{
    CatchUp();
    TDirState& s = Dir(d);
    s.Silent = Silent;
    // Unplug has silenced the queue of an unplugged stream, and a later call with Silent false
    // must not undo that.
    if (s.Open && s.Queue && !s.Unplugged)
        s.Queue->SetSilent(Silent);
}

void TSimCardImpl::Unplug(TSimDir d)
{
    CatchUp();
    TDirState& s = Dir(d);
    s.Unplugged = true;
    if (s.Open && s.Queue) {
        // The stream posts nothing more, and its buffers are the caller's again.
        s.Queue->SetSilent(true);
        s.Queue->Abandon();
    }
}

void TSimCard::SetSilent(TSimDir Dir, bool Silent)
{
    std::lock_guard g(FImpl->M);
    FImpl->Silence(Dir, Silent);
}

void TSimCard::Unplug(TSimDir Dir)
{
    std::lock_guard g(FImpl->M);
    FImpl->Unplug(Dir);
}

// A Mixer outside the list is ignored without telling the caller. Code 0 withdraws faults instead
// of adding one.
void TSimCard::FailMixerCall(int Mixer, TMixerOp Op, MMRESULT Code, int Match, int Count)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return;
    auto& faults = FImpl->MixerList[size_t(Mixer)]->Faults;
    if (Code == 0) {
        // Match plays no part here: the faults of Op go whatever Match they were set for.
        std::erase_if(faults, [&](const TMixerFault& f) { return f.Op == Op; });
        return;
    }
    faults.push_back({Op, Code, Match, Count});
}

void TSimCardImpl::FailAlways(TSimDir d, TSimOp Op, MMRESULT Code)
{
    // Count -1 and Skip 0: calls fail from the next one on, until another rule replaces this one.
    Dir(d).Fail[Op] = TFailRule{Code, -1, 0};
}

// Reaches the mixers that are in the list now, for any Match and without end. Being added last, it
// lets earlier faults for the same Op answer first.
void TSimCardImpl::FailMixers(TMixerOp Op, MMRESULT Code)
{
    for (auto& m : MixerList)
        m->Faults.push_back({Op, Code, -1, -1});
}

void TSimCardImpl::HoldVolumes(TSimDir d)
{
    TSimMixer* m = MixerOf(d);
    if (!m)
        return; // nothing to hold
    const DWORD Target =
        d == TSimDir::Input ? MIXERLINE_TARGETTYPE_WAVEIN : MIXERLINE_TARGETTYPE_WAVEOUT;
    // Only the first destination of the wanted type is held; if there is none, nothing happens.
    for (int i = 0; i < m->DestinationCount(); ++i)
        if (m->SimLayout().Destinations[size_t(i)].TargetType == Target) {
            // Where the user had them: from the start the same as where
            // they are; later the other program changes them back.
            for (TCtl* c : m->Volumes(i))
                m->Hold(*c, c->Start.empty() ? c->Values : c->Start);
            return;
        }
}

namespace {

// A fault by name: what it is called, what goes wrong (for the program's
// help and the card's README), and what the card does to make it happen
// (with its lock held).
struct TFaultKind
{
    const char* Kind;
    const char* Description;
    // A plain function pointer, so the table's lambdas cannot capture; what they need comes
    // through Card or from namespace scope.
    void (*Effect)(TSimCardImpl& Card);
};

constexpr TSimDir Output = TSimDir::Output, Input = TSimDir::Input;

// A row added here can at once be parsed, listed and injected; the list and the error text keep
// this order. TSimCardImpl has a member Faults of its own, which hides this table inside its
// methods, so Inject reaches it through FindFault.
const TFaultKind Faults[] = {
    {"output-open", "opening the output device fails (already in use)",
     [](TSimCardImpl& C) { C.FailAlways(Output, TSimOp::Open, MMSYSERR_ALLOCATED); }},
    {"output-prepare", "preparing an output buffer fails (no memory)",
     [](TSimCardImpl& C) { C.FailAlways(Output, TSimOp::Prepare, MMSYSERR_NOMEM); }},
    {"output-submit", "handing an output buffer to the device fails",
     [](TSimCardImpl& C) { C.FailAlways(Output, TSimOp::Submit, MMSYSERR_ERROR); }},
    {"output-reset", "stopping the output device fails",
     [](TSimCardImpl& C) { C.FailAlways(Output, TSimOp::Reset, MMSYSERR_ERROR); }},
    {"output-close", "closing the output device fails",
     [](TSimCardImpl& C) { C.FailAlways(Output, TSimOp::Close, MMSYSERR_ERROR); }},
    {"output-silent", "the output device stops answering (no more messages)",
     [](TSimCardImpl& C) { C.Silence(Output, true); }},
    {"output-unplug", "the output device disappears", [](TSimCardImpl& C) { C.Unplug(Output); }},
    {"output-formats", "the output device refuses every format",
     [](TSimCardImpl& C) { C.Out.Refuse = [](const WAVEFORMATEX&) { return true; }; }},
    {"input-open", "opening the input device fails (already in use)",
     [](TSimCardImpl& C) { C.FailAlways(Input, TSimOp::Open, MMSYSERR_ALLOCATED); }},
    {"input-prepare", "preparing an input buffer fails (no memory)",
     [](TSimCardImpl& C) { C.FailAlways(Input, TSimOp::Prepare, MMSYSERR_NOMEM); }},
    {"input-submit", "handing an input buffer to the device fails",
     [](TSimCardImpl& C) { C.FailAlways(Input, TSimOp::Submit, MMSYSERR_ERROR); }},
    {"input-start", "starting the recording fails",
     [](TSimCardImpl& C) { C.FailAlways(Input, TSimOp::Start, MMSYSERR_ERROR); }},
    {"input-reset", "stopping the input device fails",
     [](TSimCardImpl& C) { C.FailAlways(Input, TSimOp::Reset, MMSYSERR_ERROR); }},
    {"input-close", "closing the input device fails",
     [](TSimCardImpl& C) { C.FailAlways(Input, TSimOp::Close, MMSYSERR_ERROR); }},
    {"input-silent", "the input device stops answering (no more messages)",
     [](TSimCardImpl& C) { C.Silence(Input, true); }},
    {"input-unplug", "the input device disappears", [](TSimCardImpl& C) { C.Unplug(Input); }},
    {"input-formats", "the input device refuses every format",
     [](TSimCardImpl& C) { C.In.Refuse = [](const WAVEFORMATEX&) { return true; }; }},
    {"input-no-signal", "the inputs record no signal (the cable is off)",
     [](TSimCardImpl& C) { C.Faults.Gain[0] = C.Faults.Gain[1] = 0; }},
    {"input-slow", "the input delivers an eighth of its rate",
     [](TSimCardImpl& C) { C.SlowFactor = 8; }},
    {"mixer-missing", "the devices report no mixer",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::GetID, MMSYSERR_NODRIVER); }},
    {"mixer-open", "opening the mixers fails",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::Open, MMSYSERR_ALLOCATED); }},
    {"mixer-caps", "asking a mixer for its name fails",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::GetDevCaps, MMSYSERR_ERROR); }},
    {"mixer-lines", "asking a mixer for its lines fails",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::GetLineInfo, MMSYSERR_ERROR); }},
    {"mixer-controls", "asking a mixer for a line's controls fails",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::GetLineControls, MMSYSERR_ERROR); }},
    {"mixer-read", "reading a control value fails",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::GetControlDetails, MMSYSERR_ERROR); }},
    {"mixer-write", "writing a control value fails (the user's values cannot be given back)",
     [](TSimCardImpl& C) { C.FailMixers(TMixerOp::SetControlDetails, MMSYSERR_ERROR); }},
    {"hold-input-volume",
     "another program holds the recording volumes where the user had them (mid-measurement it "
     "first sets them back there)",
     [](TSimCardImpl& C) { C.HoldVolumes(Input); }},
    {"hold-output-volume",
     "another program holds the playback volumes where the user had them (mid-measurement it "
     "first sets them back there)",
     [](TSimCardImpl& C) { C.HoldVolumes(Output); }},
};

// Names must match exactly, upper and lower case included. The pointer leads into the static
// table, so it stays valid.
const TFaultKind* FindFault(const std::string& Kind)
{
    for (const TFaultKind& f : Faults)
        if (Kind == f.Kind)
            return &f;
    return nullptr;
}

} // namespace

const std::vector<std::pair<std::string, std::string>>& SimFaultKinds()
{
    static const std::vector<std::pair<std::string, std::string>> Kinds = [] {
        std::vector<std::pair<std::string, std::string>> k;
        for (const TFaultKind& f : Faults)
            k.emplace_back(f.Kind, f.Description);
        return k;
    }();
    return Kinds;
}

// Splits Text at its first @ into name and moment: output-open@measure has the @ at index 11 and
// gives Kind output-open and TFaultMoment::Measure. Returns an empty string on success, otherwise
// the message for the user; Plan is written only on success.
std::string ParseSimFault(const std::string& Text, TSimFaultPlan& Plan)
{
    TSimFaultPlan P;
    const std::size_t At = Text.find('@');
    // Without an @, At is npos and substr takes the whole text.
    P.Kind = Text.substr(0, At);
    if (At != std::string::npos) {
        const std::string When = Text.substr(At + 1);
        // The moment start leaves Moment at its default, the same as giving no moment; an @ with
        // nothing after it is refused.
        if (When == "measure")
            P.Moment = TFaultMoment::Measure;
        else if (When != "start")
            return "the moment \"" + When + "\" of fault \"" + Text +
                   "\" is not one of start, measure";
    }
    if (!FindFault(P.Kind)) {
        std::string List;
        for (const TFaultKind& f : Faults)
            List += (List.empty() ? "" : ", ") + std::string(f.Kind);
        return "unknown fault \"" + P.Kind + "\" (faults: " + List + ")";
    }
    Plan = P;
    return {};
}

// Applies the effect at once, and the caller must already hold the card's lock. An unknown Kind
// returns false and changes nothing.
bool TSimCardImpl::Inject(const std::string& Kind)
{
    const TFaultKind* f = FindFault(Kind);
    if (!f)
        return false;
    f->Effect(*this);
    return true;
}

bool TSimCard::InjectFault(const std::string& Kind)
{
    std::lock_guard g(FImpl->M);
    return FImpl->Inject(Kind);
}

bool TSimCard::FaultInjected() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->FaultDone;
}

} // namespace vornik::platform::sim

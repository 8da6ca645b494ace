// The simulated card's fault injection: refused formats, wave calls that fail
// with a chosen code (after some successful ones), a device that stops
// answering or disappears, and failing mixer calls.
#include "uSimCardImpl.h"

#include <algorithm>

namespace vornik::platform::sim {

// Decides when the simulated card's calls fail, and changes the device state for faults that are
// more than an error code. Failing and Fault look up a rule for a wave or mixer call, count it
// down as they answer, and return its code or MMSYSERR_NOERROR; asking therefore uses a rule up.
// Rules come from the individual setters or from a named kind, which ParseSimFault checks and
// Inject translates into the same state. The TSimCard methods take the card's lock M; Inject,
// Failing and Fault do not, so Inject relies on its caller holding it.
MMRESULT TSimCardImpl::Failing(TSimDir d, TSimOp op)
{
    auto& rules = Dir(d).Fail;
    auto it = rules.find(op);
    if (it == rules.end() || it->second.Code == 0)
        return MMSYSERR_NOERROR;
    TFailRule& r = it->second;
    // Skip is used up before Count is touched. With Skip 2 and Count 1 the first two calls
    // succeed, the third fails, and later ones succeed again.
    if (r.Skip > 0) {
        --r.Skip;
        return MMSYSERR_NOERROR;
    }
    // A used-up rule stays in the map at 0 and lets calls through. A negative Count is never
    // lowered, so such a rule fails every call once Skip has run out.
    if (r.Count == 0)
        return MMSYSERR_NOERROR;
    if (r.Count > 0)
        --r.Count;
    return r.Code;
}

// The first rule that fits wins, in the order they were added. A rule with Match -1 fits any
// value; otherwise the caller's Match must be equal.
MMRESULT TSimMixer::Fault(TMixerOp Op, int Match)
{
    for (auto it = Faults.begin(); it != Faults.end(); ++it) {
        if (it->Op != Op || (it->Match != -1 && it->Match != Match))
            continue;
        // Copied first, because erasing the rule destroys it. Erasing a used-up rule lets a later
        // one for the same call take its turn; a Count of 0 or below never runs out.
        const MMRESULT code = it->Code;
        if (it->Count > 0 && --it->Count == 0)
            Faults.erase(it);
        return code;
    }
    return MMSYSERR_NOERROR;
}

void TSimCard::SetFormatFilter(TSimDir Dir, std::function<bool(const WAVEFORMATEX&)> Refuse)
{
    std::lock_guard g(FImpl->M);
    // Replaces the earlier filter, including the one that the "formats" fault installs.
    FImpl->Dir(Dir).Refuse = std::move(Refuse);
}

void TSimCard::FailCall(TSimDir Dir, TSimOp Op, MMRESULT Code, int Count, int Skip)
{
    std::lock_guard g(FImpl->M);
    TFailRule r;
    r.Code = Code;
    r.Count = Count;
    r.Skip = Skip;
    // Replaces any earlier rule for this call together with its counters; wave rules do not queue
    // up as the mixers' do. Code 0 switches the failure off.
    FImpl->Dir(Dir).Fail[Op] = r;
}

void TSimCard::SetSilent(TSimDir Dir, bool Silent)
{
    std::lock_guard g(FImpl->M);
    // Runs the simulation that is due, within one call's budget, before the state changes, so that
    // time already passed is handled under the old state. With a stepped clock this does nothing.
    FImpl->CatchUp();
    TDirState& s = FImpl->Dir(Dir);
    s.Silent = Silent;
    // The flag is kept even without an open stream. An unplugged stream is left alone, so
    // SetSilent(false) cannot make it post again.
    if (s.Open && s.Queue && !s.Unplugged)
        s.Queue->SetSilent(Silent);
}

void TSimCard::Unplug(TSimDir Dir)
{
    std::lock_guard g(FImpl->M);
    FImpl->CatchUp();
    TDirState& s = FImpl->Dir(Dir);
    // From here on the clock's steps pass over this direction, so its position stands still while
    // the card's time goes on.
    s.Unplugged = true;
    if (s.Open && s.Queue) {
        // The stream posts nothing more, and its buffers are the caller's again.
        s.Queue->SetSilent(true);
        // Comes after the silencing, which is thus already in force when the buffers are given up.
        s.Queue->Abandon();
    }
}

void TSimCard::FailMixerCall(int Mixer, TMixerOp Op, MMRESULT Code, int Match, int Count)
{
    std::lock_guard g(FImpl->M);
    // An index outside the list is ignored without an error.
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return;
    auto& faults = FImpl->MixerList[size_t(Mixer)]->Faults;
    // Code 0 removes all rules for this operation, whatever their Match and Count.
    if (Code == 0) {
        std::erase_if(faults, [&](const TMixerFault& f) { return f.Op == Op; });
        return;
    }
    // Goes behind the existing rules, so an older one that fits the same call is used first.
    faults.push_back({Op, Code, Match, Count});
}

// The names that ParseSimFault accepts and lists in its error. A new kind needs a row here and a
// branch in Inject; with only the row it would parse and then be refused on injection.
const std::vector<std::pair<std::string, std::string>>& SimFaultKinds()
{
    static const std::vector<std::pair<std::string, std::string>> Kinds = {
        {"output-open", "opening the output device fails (already in use)"},
        {"output-prepare", "preparing an output buffer fails (no memory)"},
        {"output-submit", "handing an output buffer to the device fails"},
        {"output-reset", "stopping the output device fails"},
        {"output-close", "closing the output device fails"},
        {"output-silent", "the output device stops answering (no more messages)"},
        {"output-unplug", "the output device disappears"},
        {"output-formats", "the output device refuses every format"},
        {"input-open", "opening the input device fails (already in use)"},
        {"input-prepare", "preparing an input buffer fails (no memory)"},
        {"input-submit", "handing an input buffer to the device fails"},
        {"input-start", "starting the recording fails"},
        {"input-reset", "stopping the input device fails"},
        {"input-close", "closing the input device fails"},
        {"input-silent", "the input device stops answering (no more messages)"},
        {"input-unplug", "the input device disappears"},
        {"input-formats", "the input device refuses every format"},
        {"input-no-signal", "the inputs record no signal (the cable is off)"},
        {"input-slow", "the input delivers an eighth of its rate"},
        {"mixer-missing", "the devices report no mixer"},
        {"mixer-open", "opening the mixers fails"},
        {"mixer-caps", "asking a mixer for its name fails"},
        {"mixer-lines", "asking a mixer for its lines fails"},
        {"mixer-controls", "asking a mixer for a line's controls fails"},
        {"mixer-read", "reading a control value fails"},
        {"mixer-write", "writing a control value fails (the user's values cannot be given back)"},
        {"hold-input-volume",
         "another program holds the recording volumes where the user had them"},
        {"hold-output-volume",
         "another program holds the playback volumes where the user had them"},
    };
    return Kinds;
}

// Returns an empty string on success, otherwise the error. "output-open@measure" gives the kind
// "output-open" and the moment Measure; "@start" leaves the plan's default moment, as does no "@"
// at all. Plan is written only at the end, so a refused text leaves it as it was.
std::string ParseSimFault(const std::string& Text, TSimFaultPlan& Plan)
{
    TSimFaultPlan P;
    const std::size_t At = Text.find('@');
    P.Kind = Text.substr(0, At);
    if (At != std::string::npos) {
        const std::string When = Text.substr(At + 1);
        if (When == "measure")
            P.Moment = TFaultMoment::Measure;
        else if (When != "start")
            return "the moment \"" + When + "\" of fault \"" + Text +
                   "\" is not one of start, measure";
    }
    const auto& Kinds = SimFaultKinds();
    if (std::none_of(Kinds.begin(), Kinds.end(),
                     [&](const auto& K) { return K.first == P.Kind; })) {
        std::string List;
        for (const auto& K : Kinds)
            List += (List.empty() ? "" : ", ") + K.first;
        return "unknown fault \"" + P.Kind + "\" (faults: " + List + ")";
    }
    Plan = P;
    return {};
}

// Splits at the first dash only: "input-no-signal" becomes "input" and "no-signal".
// "hold-input-volume" has the side "hold" and is compared whole further down. False means that the
// name is not known, not that the fault had no effect.
bool TSimCardImpl::Inject(const std::string& Kind)
{
    const std::size_t Dash = Kind.find('-');
    const std::string Side = Kind.substr(0, Dash);
    const std::string What = Dash == std::string::npos ? std::string() : Kind.substr(Dash + 1);
    if (Side == "output" || Side == "input") {
        const TSimDir d = Side == "output" ? TSimDir::Output : TSimDir::Input;
        TDirState& s = Dir(d);
        const std::pair<const char*, std::pair<TSimOp, MMRESULT>> Calls[] = {
            {"open", {TSimOp::Open, MMSYSERR_ALLOCATED}},
            {"prepare", {TSimOp::Prepare, MMSYSERR_NOMEM}},
            {"submit", {TSimOp::Submit, MMSYSERR_ERROR}},
            {"start", {TSimOp::Start, MMSYSERR_ERROR}},
            {"reset", {TSimOp::Reset, MMSYSERR_ERROR}},
            {"close", {TSimOp::Close, MMSYSERR_ERROR}},
        };
        for (const auto& [Name, Call] : Calls)
            if (What == Name) {
                // The count of -1 never runs down and nothing is skipped, so the call fails from
                // now on. An earlier rule for it is replaced.
                s.Fail[Call.first] = TFailRule{Call.second, -1, 0};
                return true;
            }
        // Brings the simulation up to the present first, for the same reason as in SetSilent and
        // Unplug.
        if (What == "silent" || What == "unplug")
            CatchUp();
        if (What == "silent") {
            s.Silent = true;
            if (s.Open && s.Queue && !s.Unplugged)
                s.Queue->SetSilent(true);
        } else if (What == "unplug") {
            s.Unplugged = true;
            if (s.Open && s.Queue) {
                // The stream posts nothing more, and its buffers are the caller's again.
                s.Queue->SetSilent(true);
                s.Queue->Abandon();
            }
        } else if (What == "formats")
            s.Refuse = [](const WAVEFORMATEX&) { return true; };
        else if (What == "no-signal" && d == TSimDir::Input)
            Faults.Gain[0] = Faults.Gain[1] = 0;
        else if (What == "slow" && d == TSimDir::Input)
            SlowFactor = 8;
        else
            return false;
        return true;
    }
    if (Side == "mixer") {
        const std::pair<const char*, std::pair<TMixerOp, MMRESULT>> Calls[] = {
            {"missing", {TMixerOp::GetID, MMSYSERR_NODRIVER}},
            {"open", {TMixerOp::Open, MMSYSERR_ALLOCATED}},
            {"caps", {TMixerOp::GetDevCaps, MMSYSERR_ERROR}},
            {"lines", {TMixerOp::GetLineInfo, MMSYSERR_ERROR}},
            {"controls", {TMixerOp::GetLineControls, MMSYSERR_ERROR}},
            {"read", {TMixerOp::GetControlDetails, MMSYSERR_ERROR}},
            {"write", {TMixerOp::SetControlDetails, MMSYSERR_ERROR}},
        };
        for (const auto& [Name, Call] : Calls)
            if (What == Name) {
                // Each mixer gets its own rule, for any Match and without end. Rules already there
                // still come first.
                for (auto& m : MixerList)
                    m->Faults.push_back({Call.first, Call.second, -1, -1});
                return true;
            }
        return false;
    }
    if (Kind == "hold-input-volume" || Kind == "hold-output-volume") {
        const TSimDir d = Kind == "hold-input-volume" ? TSimDir::Input : TSimDir::Output;
        TSimMixer* m = MixerOf(d);
        if (!m)
            return true; // nothing to hold
        const DWORD Target =
            d == TSimDir::Input ? MIXERLINE_TARGETTYPE_WAVEIN : MIXERLINE_TARGETTYPE_WAVEOUT;
        // Only the first destination of the wanted type is held; the loop stops there.
        for (int i = 0; i < m->DestinationCount(); ++i)
            if (m->SimLayout().Destinations[size_t(i)].TargetType == Target) {
                // Where the user had them: from the start the same as
                // where they are; later the other program changes them back.
                for (TCtl* c : m->Volumes(i))
                    m->Hold(*c, c->Start.empty() ? c->Values : c->Start);
                break;
            }
        return true;
    }
    return false;
}

bool TSimCard::InjectFault(const std::string& Kind)
{
    std::lock_guard g(FImpl->M);
    // Inject expects the lock taken above.
    return FImpl->Inject(Kind);
}

bool TSimCard::FaultInjected() const
{
    std::lock_guard g(FImpl->M);
    // InjectFault does not set this flag itself, so its own return value is what tells whether a
    // kind was accepted.
    return FImpl->FaultDone;
}

} // namespace vornik::platform::sim

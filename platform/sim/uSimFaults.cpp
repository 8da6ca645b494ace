// The simulated card's fault injection: refused formats, wave calls that fail
// with a chosen code (after some successful ones), a device that stops
// answering or disappears, and failing mixer calls.
#include "uSimCardImpl.h"

#include <algorithm>

namespace vornik::platform::sim {

MMRESULT TSimCardImpl::Failing(TSimDir d, TSimOp op)
{
    auto& rules = Dir(d).Fail;
    auto it = rules.find(op);
    if (it == rules.end() || it->second.Code == 0)
        return MMSYSERR_NOERROR;
    TFailRule& r = it->second;
    if (r.Skip > 0) {
        --r.Skip;
        return MMSYSERR_NOERROR;
    }
    if (r.Count == 0)
        return MMSYSERR_NOERROR;
    if (r.Count > 0)
        --r.Count;
    return r.Code;
}

MMRESULT TSimMixer::Fault(TMixerOp Op, int Match)
{
    for (auto it = Faults.begin(); it != Faults.end(); ++it) {
        if (it->Op != Op || (it->Match != -1 && it->Match != Match))
            continue;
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
    FImpl->Dir(Dir).Refuse = std::move(Refuse);
}

void TSimCard::FailCall(TSimDir Dir, TSimOp Op, MMRESULT Code, int Count, int Skip)
{
    std::lock_guard g(FImpl->M);
    TFailRule r;
    r.Code = Code;
    r.Count = Count;
    r.Skip = Skip;
    FImpl->Dir(Dir).Fail[Op] = r;
}

void TSimCard::SetSilent(TSimDir Dir, bool Silent)
{
    std::lock_guard g(FImpl->M);
    FImpl->CatchUp();
    TDirState& s = FImpl->Dir(Dir);
    s.Silent = Silent;
    if (s.Open && s.Queue && !s.Unplugged)
        s.Queue->SetSilent(Silent);
}

void TSimCard::Unplug(TSimDir Dir)
{
    std::lock_guard g(FImpl->M);
    FImpl->CatchUp();
    TDirState& s = FImpl->Dir(Dir);
    s.Unplugged = true;
    if (s.Open && s.Queue) {
        // The stream posts nothing more, and its buffers are the caller's again.
        s.Queue->SetSilent(true);
        s.Queue->Abandon();
    }
}

void TSimCard::FailMixerCall(int Mixer, TMixerOp Op, MMRESULT Code, int Match, int Count)
{
    std::lock_guard g(FImpl->M);
    if (Mixer < 0 || Mixer >= int(FImpl->MixerList.size()))
        return;
    auto& faults = FImpl->MixerList[size_t(Mixer)]->Faults;
    if (Code == 0) {
        std::erase_if(faults, [&](const TMixerFault& f) { return f.Op == Op; });
        return;
    }
    faults.push_back({Op, Code, Match, Count});
}

} // namespace vornik::platform::sim

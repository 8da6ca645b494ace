// The simulated card put together: its options checked, its devices, mixers
// and fixture made, its clock started; and taken apart again.
#include "uSimCardImpl.h"

#include <cmath>
#include <stdexcept>

namespace vornik::platform::sim {

// Every check that throws comes before StartClock(), the last step, so a refused option leaves no
// clock running. The destructor does not run for an object whose constructor threw, so nothing
// would stop it. Options are checked first, then the mixers are built, then the working copies
// (Faults, R, Speed) are taken from Opt.
TSimCardImpl::TSimCardImpl(TSimOptions o) : Opt(std::move(o))
{
    // The wave API's name fields hold 32 characters including the terminating zero, which leaves
    // 31.
    if (Opt.OutputName.size() > 31 || Opt.InputName.size() > 31)
        throw std::invalid_argument("a device name of the simulated card is over 31 characters");
    Zx = TComponent::Parse(Opt.Component);
    if (!Zx.Valid())
        throw std::invalid_argument(Zx.Error());
    // Written as !(x > 0) rather than x <= 0 so that NaN, for which every comparison is false, is
    // refused too; the checks below use the same form.
    if (!(Opt.ReferenceResistor > 0) || !std::isfinite(Opt.ReferenceResistor))
        throw std::invalid_argument("the reference resistor must be above 0 ohms");
    if (!(Opt.Speed > 0) || !std::isfinite(Opt.Speed))
        throw std::invalid_argument("the clock speed must be above 0");
    // Equal limits pass: 44100 to 44100 is a card with a single rate.
    if (Opt.MinRate == 0 || Opt.MinRate > Opt.MaxRate)
        throw std::invalid_argument("the rate range of the simulated card is empty");
    if (Opt.Faults.DelayFrames > TDelayLine::MaxDelay)
        throw std::invalid_argument("the converter delay of the simulated card is too long");
    for (const TSimInputFrontEnd& in : Opt.FrontEnd.Input) {
        // The corner is in Hz, so the lowest rate sets the limit: with MinRate 8000 it is 3600 Hz.
        if (!(in.HighPassHz >= 0) || !(in.HighPassHz <= 0.45 * Opt.MinRate))
            throw std::invalid_argument("a high-pass corner of the simulated card is not from 0 "
                                        "to 0.45 of its lowest rate");
        if (!(in.LowPass >= 0 && in.LowPass < 0.5))
            throw std::invalid_argument(
                "a low-pass corner of the simulated card is not below half the rate");
        if (!(std::abs(in.SkewFrames) <= MaxSkewFrames))
            throw std::invalid_argument("a skew of the simulated card is over one frame");
        // An infinite resistance is let through because it means no load, while an infinite
        // capacitance is refused.
        if (!(in.InputOhms > 0) || !(in.InputFarads >= 0) || !std::isfinite(in.InputFarads))
            throw std::invalid_argument("an input impedance of the simulated card is not valid");
    }
    if (Opt.FrontEnd.Crosstalk &&
        !(Opt.FrontEnd.CrosstalkDb <= 0 && Opt.FrontEnd.CrosstalkDb >= -400))
        throw std::invalid_argument("the crosstalk of the simulated card is not from -400 to 0 dB");
    for (size_t i = 0; i < Opt.Mixers.size(); ++i)
        MixerList.push_back(std::make_unique<TSimMixer>(*this, int(i), Opt.Mixers[i]));
    if (!Opt.MixerValues.empty())
        ApplyMixerValues(Opt.MixerValues);
    // Runs after ApplyMixerValues, so Start holds the restored values and not the layout's own.
    for (auto& m : MixerList)
        for (TCtl& c : m->Controls())
            c.Start = c.Values;
    MixerValuesChanged();
    Faults = Opt.Faults;
    Shorted = Opt.Shorted;
    R = Opt.ReferenceResistor;
    Speed = Opt.Speed;
    Gauss.Reseed(Faults.NoiseSeed);
    // The clock's origin is now, before a fault at the start catches the
    // card up to it (an origin left at the clock's zero would put the card
    // as far ahead as the machine has been up, and nothing would move).
    WallBase = std::chrono::steady_clock::now();
    if (!Opt.Fault.Kind.empty()) {
        // Parsed only for the error text; the moment is taken from Opt.Fault, and Checked is
        // dropped.
        TSimFaultPlan Checked;
        if (const std::string Why = ParseSimFault(Opt.Fault.Kind, Checked); !Why.empty())
            throw std::invalid_argument(Why);
        if (Opt.Fault.Moment == TFaultMoment::Start) {
            Inject(Opt.Fault.Kind);
            FaultDone = true;
        } else {
            PendingFault = Opt.Fault;
        }
    }
    StartClock();
}

TSimCardImpl::~TSimCardImpl()
{
    // Stopped in the body, before the members are destroyed, so the device thread cannot touch
    // mixers that are gone.
    StopClock();
}

TSimCard::TSimCard(TSimOptions Options) : FImpl(std::make_unique<TSimCardImpl>(std::move(Options)))
{
}

// Defined here because unique_ptr needs the complete TSimCardImpl to delete it, and the header
// only declares that class.
TSimCard::~TSimCard() = default;

std::string TSimCard::SetComponent(const std::string& Text)
{
    return FImpl->FixtureCtl.SetComponent(Text);
}

std::string TSimCard::Component() const
{
    return FImpl->FixtureCtl.Component();
}

bool TSimCard::SetReferenceResistor(double Ohms)
{
    return FImpl->FixtureCtl.SetReferenceResistor(Ohms);
}

double TSimCard::ReferenceResistor() const
{
    // R is the working value; Opt.ReferenceResistor is only what the constructor copied it from.
    std::lock_guard g(FImpl->M);
    return FImpl->R;
}

void TSimCard::SetShorted(bool Shorted)
{
    FImpl->FixtureCtl.SetShorted(Shorted);
}

bool TSimCard::SetTerminals(TFixtureControl::TTerminals Terminals, double LoadOhms)
{
    return FImpl->FixtureCtl.SetTerminals(Terminals, LoadOhms);
}

bool TSimCard::Shorted() const
{
    return FImpl->FixtureCtl.Shorted();
}

void TSimCard::SetFaults(const TSimFaults& Faults)
{
    std::lock_guard g(FImpl->M);
    auto& c = *FImpl;
    // Time already passed is worked off with the old faults before the new ones take effect.
    c.CatchUp();
    c.Faults = Faults;
    // A delay that is too long is cut to MaxDelay here, where the constructor throws; Faults()
    // then returns the cut value.
    c.Faults.DelayFrames = std::min<DWORD>(Faults.DelayFrames, DWORD(TDelayLine::MaxDelay));
    // Restarts the noise sequence even when the seed is unchanged.
    c.Gauss.Reseed(Faults.NoiseSeed);
}

TSimFaults TSimCard::Faults() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Faults;
}

DWORD TSimCard::Latency() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Latency();
}

void TSimCard::PathGains(double Playback[2], double Recording[2]) const
{
    // One lock covers both calls, so the two sets of gains belong to the same moment.
    std::lock_guard g(FImpl->M);
    FImpl->PlaybackGains(Playback);
    FImpl->RecordingGains(Recording);
}

std::uint64_t TSimCard::InputFramesLost() const
{
    std::lock_guard g(FImpl->M);
    return FImpl->Lost;
}

} // namespace vornik::platform::sim

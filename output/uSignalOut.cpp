/*
 * Joins the output stream and the playback mixer behind one set of calls, most of which check that
 * the part exists and pass the request on. The device number flows from the stream to the mixer,
 * while volumes flow from the mixer to the stream's gain when StreamGain() holds. Callers give and
 * get attenuation steps, which StepToVolume and VolumeToStep convert to and from the mixer's
 * volumes.
 */
#include "uSignalOut.h"

#include "uMixer.h"
#include "uWaveOut.h"

#include <cmath>
#include <stdexcept>

TSignalOut::TSignalOut(QObject* AOwner, bool& Success, TLogEvent OnLog_) : OnLog(std::move(OnLog_))
{
    Success = false;
    Log("Creation WaveOut ...", true);
    // TWaveOut sets Success itself. On failure the stream object stays, so device queries still
    // work, but the mixer pointer remains null.
    FWaveOut = std::make_unique<TWaveOut>(AOwner, Success, OnLog);
    if (!Success)
        return;
    Log("Creation MixerOut ...", true);
    FMixerOut = new TMixer(AOwner);
    FMixerOut->OnLog = OnLog;
    FMixerOut->SetOutDevice(FWaveOut->DeviceId());
    Success = true;
}

TSignalOut::~TSignalOut()
{
    // Nothing may reach the handler any more while the parts go: it belongs
    // to another object, which may already be gone.
    FOnControlChange = nullptr;
    if (FMixerOut)
        FMixerOut->OnChange = nullptr;

    try {
        // Goes first, while the mixer still exists, because this wait processes messages. reset()
        // clears the pointer before it deletes, so a handler running meanwhile finds FWaveOut null
        // and the forwarding methods do nothing.
        FWaveOut.reset();
        Log("WaveOut destroyed.", true);
    } catch (...) {
        Log("Can not destroy WaveOut.", false);
    }
    try {
        // The pointer is null after a failed creation or when the owner deleted the mixer first;
        // delete then has no effect.
        delete FMixerOut.data();
        FMixerOut = nullptr;
        Log("MixerOut destroyed.", true);
    } catch (...) {
        Log("Can not destroy MixerOut.", false);
    }
}

void TSignalOut::Log(const std::string& Text, bool Normal) const
{
    WriteLog(OnLog, Text, Normal);
}

TMixer* TSignalOut::MixerOut() const
{
    return FMixerOut.data();
}

// ---- devices

int TSignalOut::GetDeviceCount()
{
    return FWaveOut ? FWaveOut->GetDeviceCount() : 0;
}

void TSignalOut::GetDeviceName(int Index, std::string& Name)
{
    Name.clear();
    if (FWaveOut)
        FWaveOut->GetDeviceName(Index, Name);
}

int TSignalOut::GetDevice() const
{
    return FWaveOut ? FWaveOut->DeviceId() : -1;
}

void TSignalOut::SetDevice(int Index)
{
    if (!FWaveOut)
        return;
    // A negative index names no device; the stream keeps its own.
    if (Index >= 0)
        FWaveOut->SetDevice(Index);
    // Asks the stream for its device instead of using Index, as the stream may have refused it.
    // With device 0 playing, a request for 2 leaves both parts on 0.
    if (FMixerOut)
        FMixerOut->SetOutDevice(FWaveOut->DeviceId());
    // Comes after the binding, since it reads the volumes of the device just bound.
    SyncStreamGain();
}

void TSignalOut::SyncStreamGain()
{
    // The stream's own gain stands in for the mixer's volumes only on a
    // device whose mixer is left alone; elsewhere it stays at unity.
    for (int Ch = 0; Ch < 2; ++Ch) {
        // The size check covers a master with fewer than two channels: with one, channel 0 takes
        // its volume and channel 1 gets 1.0.
        const bool Own = FMixerOut && FMixerOut->StreamGain() &&
                         static_cast<std::size_t>(Ch) < FMixerOut->MasterVolumes().size();
        FWaveOut->SetGain(Ch, Own ? FMixerOut->MasterVolumes()[static_cast<std::size_t>(Ch)] : 1.0);
    }
}

// ---- format and generators

DWORD TSignalOut::GetSampleRate() const
{
    return FWaveOut ? FWaveOut->GetSampleRate() : 0;
}

void TSignalOut::SetSampleRate(DWORD Value)
{
    if (FWaveOut)
        FWaveOut->SetSampleRate(Value);
}

DWORD TSignalOut::GetBufferLength() const
{
    return FWaveOut ? FWaveOut->BufferLength() : 0;
}

void TSignalOut::MultiSin(int HighIndex, int Step, int NominalLength)
{
    if (FWaveOut)
        FWaveOut->MultiSin(HighIndex, Step, NominalLength);
}

void TSignalOut::ToneSignal(TToneSet Set)
{
    if (FWaveOut)
        FWaveOut->ToneSignal(Set);
}

void TSignalOut::Trapezium(long double RiseTime, long double HoldTime)
{
    if (FWaveOut)
        FWaveOut->Trapezium(RiseTime, HoldTime);
}

// Playing() stays true after this until the device's close message has been handled.
void TSignalOut::Stop()
{
    if (FWaveOut)
        FWaveOut->Close();
}

bool TSignalOut::Playing() const
{
    return FWaveOut && FWaveOut->Active();
}

// ---- sources and volumes

int TSignalOut::GetSourceCount() const
{
    return FMixerOut ? FMixerOut->GetSourceCount() : 0;
}

void TSignalOut::GetSourceName(int Index, std::string& Name) const
{
    Name.clear();
    if (FMixerOut && Index >= 0 && Index < FMixerOut->GetSourceCount())
        FMixerOut->GetSourceName(Index, Name);
}

int TSignalOut::GetSource() const
{
    return FMixerOut ? FMixerOut->SourceIndex() : -1;
}

void TSignalOut::SetSource(int Index)
{
    if (FMixerOut)
        FMixerOut->SetSource(Index);
}

int TSignalOut::GetVolumeChannelCount()
{
    return FMixerOut ? FMixerOut->GetVolumeChannelCount() : 0;
}

std::int32_t TSignalOut::GetAttenuation(int Channel)
{
    // Checked before the cast, which would turn -1 into a huge channel number.
    if (!FMixerOut || Channel < 0)
        return SilentAttenuation;
    return VolumeToStep(FMixerOut->GetVolume(static_cast<UINT>(Channel)));
}

void TSignalOut::SetAttenuation(int Channel, std::int32_t Steps)
{
    if (Channel < 0)
        throw std::out_of_range("TSignalOut.SetAttenuation: channel " + std::to_string(Channel) +
                                " out of range");
    // Converted before the mixer is touched, so a bad step throws with nothing changed, even when
    // there is no mixer.
    const double volume = StepToVolume(Steps);
    if (FMixerOut) {
        FMixerOut->SetVolume(static_cast<UINT>(Channel), volume);
        // Reads the volume back so that the gain follows what the mixer now holds, not what was
        // asked for.
        if (FMixerOut->StreamGain() && FWaveOut)
            FWaveOut->SetGain(Channel, FMixerOut->GetVolume(static_cast<UINT>(Channel)));
    }
}

void TSignalOut::SetOnControlChange(TControlChangeEvent Handler)
{
    FOnControlChange = std::move(Handler);
    if (!FMixerOut)
        return;
    // Looks FOnControlChange up at each call. It captures this, which is why the destructor clears
    // OnChange.
    if (FOnControlChange)
        FMixerOut->OnChange = [this](auto* Sender) {
            // A copy: the handler may install another one.
            const TControlChangeEvent handler = FOnControlChange;
            if (handler)
                handler(Sender);
        };
    else
        FMixerOut->OnChange = nullptr;
}

// ---- steps and volumes

double TSignalOut::StepToVolume(std::int32_t Steps)
{
    if (Steps < 0 || Steps > MaxAttenuation)
        throw std::out_of_range("Attenuation step " + std::to_string(Steps) + " out of range 0.." +
                                std::to_string(MaxAttenuation));
    // Powers of two are exact in a double: step 3 gives 8 and a volume of 0.125, step 30 gives
    // 1073741824.
    const std::uint32_t power = std::uint32_t(1) << Steps;
    return 1.0 / static_cast<double>(power);
}

// Undoes StepToVolume exactly: 0.125 gives 3 again. A NaN fails the first test and counts as
// silent. SilentAttenuation lies above MaxAttenuation, so it is an answer only; SetAttenuation
// throws on it.
std::int32_t TSignalOut::VolumeToStep(double Volume)
{
    // The mixer keeps its volumes within [0, 1]; 0 (and anything not above
    // it) is a silent channel, anything from full scale up is step 0.
    if (!(Volume > 0))
        return SilentAttenuation;
    if (Volume >= 1)
        return 0;
    // Default rounding mode: to nearest, halves to the even neighbour.
    const long double steps = std::nearbyint(std::log2(1.0L / static_cast<long double>(Volume)));
    // Rounding happens on the logarithmic scale: 0.75 gives 0.42 and step 0, 0.7 gives 0.51 and
    // step 1.
    return static_cast<std::int32_t>(steps);
}

/*
 * Keeps an offset and a gain per input channel and attenuation step, applies them to recorded
 * blocks, and measures them from calibration blocks. CurrentEntry is the one lookup that
 * correction and measurement share, so a step without an entry is handled alike in both. A block
 * takes one of two paths to the processing chain: Process corrects it here, or the reader applies
 * what Corrections handed out and ProcessCorrected then runs the chain alone. The evaluators
 * change the entries those paths read next, and the bound callbacks let a stream drive either use.
 */
#include "uCalibrIn.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

constexpr std::int32_t DefaultStepCount = 5;

// The gain undoes the input volume of 1 / 2^Step that TSignalIn::SetAttenuation sets: step 3
// records at 1/8, so its entry multiplies by 8. Step must lie in 0..31 for the 32-bit shift.
TCalibrEntry DefaultEntry(std::int32_t Step)
{
    TCalibrEntry e;
    e.Offset = 0;
    e.Gain = static_cast<long double>(std::uint32_t(1) << Step);
    return e;
}

// Sum of the samples from 0 in index order, divided by their number; 0 for
// an empty vector.
long double Mean(const TDataVector& V)
{
    if (V.empty())
        return 0;
    long double sum = 0;
    for (long double x : V)
        sum += x;
    return sum / static_cast<long double>(V.size());
}

} // namespace

TCalibrIn::TCalibrIn()
{
    // Channels is still empty here, so this call takes the branch that builds the default entries.
    SetChannelCount(2);
    RefChannel = 0;
}

void TCalibrIn::SetChannelCount(std::int32_t N)
{
    if (N < 0)
        N = 0;
    MissingReported = false;
    const std::size_t old = Channels.size();
    const std::size_t n = std::size_t(N);
    if (old >= n) {
        Channels.resize(n);
        return;
    }
    if (old == 0) {
        TCalibrChannel c;
        c.Attenuation = 0;
        for (std::int32_t s = 0; s < DefaultStepCount; ++s)
            c.Entries.push_back(DefaultEntry(s));
        Channels.assign(n, c);
    } else {
        const TCalibrChannel last = Channels[old - 1];
        Channels.resize(n, last);
    }
}

std::int32_t TCalibrIn::GetChannelCount() const
{
    return std::int32_t(Channels.size());
}

void TCalibrIn::SetAttenuationCount(std::int32_t N)
{
    if (Channels.empty())
        return;
    MissingReported = false;
    if (N < 0)
        N = 0;
    // Steps are powers of two formed in 32 bits.
    if (N > 31)
        N = 31;
    // Channel 0 stands for the whole table: when its count already equals N, no channel is
    // resized.
    const std::int32_t old = std::int32_t(Channels[0].Entries.size());
    if (N == old)
        return;
    for (TCalibrChannel& c : Channels) {
        const std::int32_t had = std::int32_t(c.Entries.size());
        c.Entries.resize(std::size_t(N));
        // Cutting to 3 entries moves a channel from step 4 to step 2. With N = 0 the step becomes
        // -1, which CurrentEntry treats as having no entry.
        if (N <= c.Attenuation)
            c.Attenuation = N - 1;
        for (std::int32_t s = had; s < N; ++s)
            c.Entries[std::size_t(s)] = DefaultEntry(s);
    }
}

std::int32_t TCalibrIn::GetAttenuationCount() const
{
    return Channels.empty() ? 0 : std::int32_t(Channels[0].Entries.size());
}

void TCalibrIn::SetAttenuation(std::int32_t Channel, std::int32_t Step)
{
    if (Channel < 0 || std::size_t(Channel) >= Channels.size())
        throw std::out_of_range("TCalibrIn.SetAttenuation: channel " + std::to_string(Channel) +
                                " out of range");
    Channels[std::size_t(Channel)].Attenuation = Step;
    MissingReported = false;
}

std::int32_t TCalibrIn::GetAttenuation(std::int32_t Channel) const
{
    if (Channel < 0 || std::size_t(Channel) >= Channels.size())
        throw std::out_of_range("TCalibrIn.GetAttenuation: channel " + std::to_string(Channel) +
                                " out of range");
    return Channels[std::size_t(Channel)].Attenuation;
}

// The pointer stays good only until Channels or the channel's Entries is resized.
TCalibrEntry* TCalibrIn::CurrentEntry(std::size_t i)
{
    TCalibrChannel& c = Channels[i];
    if (c.Attenuation >= 0 && std::size_t(c.Attenuation) < c.Entries.size())
        return &c.Entries[std::size_t(c.Attenuation)];
    // One flag serves all channels, so after the first missing entry is logged, a second channel
    // without one stays silent until a setter clears the flag.
    if (!MissingReported) {
        MissingReported = true;
        WriteLog(OnLog,
                 "No calibration for input channel " + std::to_string(i) + " at step " +
                     std::to_string(c.Attenuation) + ".",
                 false);
    }
    return nullptr;
}

std::int32_t TCalibrIn::Process(TDataMatrix& Data)
{
    const std::size_t n = std::min(Channels.size(), Data.size());
    for (std::size_t i = 0; i < n; ++i) {
        const TCalibrEntry* e = CurrentEntry(i);
        if (e == nullptr)
            continue;
        const long double offset = e->Offset;
        const long double gain = e->Gain;
        for (long double& x : Data[i])
            x = (x - offset) * gain;
    }
    // The qualified call runs the base class's chain; an unqualified one would call this override
    // again without end.
    return TSignalProcessing::Process(Data);
}

void TCalibrIn::Corrections(TSampleCorrection* Out, std::size_t Count)
{
    for (std::size_t i = 0; i < Count; ++i) {
        // Cleared before the lookup, so that neither skip below leaves a correction from an
        // earlier block in the slot.
        Out[i] = TSampleCorrection{};
        if (i >= Channels.size())
            continue;
        const TCalibrEntry* e = CurrentEntry(i);
        if (e != nullptr)
            Out[i] = TSampleCorrection{true, e->Offset, e->Gain};
    }
}

std::int32_t TCalibrIn::ProcessCorrected(TDataMatrix& Data)
{
    return TSignalProcessing::Process(Data);
}

std::int32_t TCalibrIn::CalibrateOffset(TDataMatrix& Data)
{
    if (OnCalibrationBlock)
        OnCalibrationBlock(Data);
    const std::size_t n = std::min(Channels.size(), Data.size());
    // All channels are checked before the first write, so one missing entry leaves every offset as
    // it was and the next loop can dereference without a test.
    for (std::size_t i = 0; i < n; ++i)
        if (CurrentEntry(i) == nullptr)
            return 1;
    for (std::size_t i = 0; i < n; ++i)
        CurrentEntry(i)->Offset = Mean(Data[i]);
    return 1;
}

std::int32_t TCalibrIn::CalibrateAmplitude(TDataMatrix& Data)
{
    if (OnCalibrationBlock)
        OnCalibrationBlock(Data);
    const std::size_t n = std::min(Channels.size(), Data.size());
    for (std::size_t i = 0; i < n; ++i)
        if (CurrentEntry(i) == nullptr)
            return 1;

    // The reference may come after other channels, so its scale is collected here and applied in a
    // second loop. It stays 1 if RefChannel names no channel of this block.
    long double refScale = 1;
    for (std::size_t i = 0; i < n; ++i) {
        TDataVector& v = Data[i];
        const long double mean = Mean(v);
        long double sumPos = 0, sumNeg = 0;
        std::size_t countPos = 0, countNeg = 0;
        for (long double& x : v) {
            x = x - mean;
            if (x > 0) {
                sumPos += x;
                ++countPos;
            } else {
                sumNeg += x;
                ++countNeg;
            }
        }
        // Amplitude is the mean of the positive samples minus the mean of the rest, zeros
        // included. Samples 1, 3, 1, 3 centre to -1, 1, -1, 1 and give 2. An empty or constant
        // block leaves 0 and counts as silent, as does a NaN result.
        long double amp = 0;
        if (countPos != 0 && countNeg != 0)
            amp = sumPos / static_cast<long double>(countPos) -
                  sumNeg / static_cast<long double>(countNeg);

        const bool isRef = std::int64_t(i) == RefChannel;
        TCalibrEntry& e = *CurrentEntry(i);
        if (amp > 0) {
            if (isRef)
                refScale = amp * e.Gain;
            else
                e.Gain = 1 / amp;
        } else {
            // A channel silent at step 2 keeps entries 0 and 1 and moves to step 1. The cut
            // removes the element e refers to, so e must not be used afterwards.
            if (!isRef) {
                // This step and all after it carry no signal: drop them.
                SetAttenuationCount(Channels[i].Attenuation);
            } else {
                WriteLog(OnLog, "No signal on amplitude calibration.", false);
            }
            return 1;
        }
    }
    // If the reference has amplitude 4 and gain 1, refScale is 4; a channel of amplitude 2 goes
    // from gain 0.5 to 2, and both then correct to 4.
    for (std::size_t i = 0; i < n; ++i)
        if (std::int64_t(i) != RefChannel)
            CurrentEntry(i)->Gain *= refScale;
    return 1;
}

void TCalibrIn::SaveCalibration(TIniFile& /*IniFile*/) {}

// The callback holds a bare pointer to this object, which must outlive any stream that keeps it;
// the same goes for the four below.
TProcessingEvent TCalibrIn::ProcessEvent()
{
    return [this](TDataMatrix& Data) { return Process(Data); };
}

TProcessingEvent TCalibrIn::ProcessCorrectedEvent()
{
    return [this](TDataMatrix& Data) { return ProcessCorrected(Data); };
}

TCorrectionEvent TCalibrIn::CorrectionEvent()
{
    return [this](TSampleCorrection* Out, std::size_t Count) { Corrections(Out, Count); };
}

TProcessingEvent TCalibrIn::CalibrateOffsetEvent()
{
    return [this](TDataMatrix& Data) { return CalibrateOffset(Data); };
}

TProcessingEvent TCalibrIn::CalibrateAmplitudeEvent()
{
    return [this](TDataMatrix& Data) { return CalibrateAmplitude(Data); };
}

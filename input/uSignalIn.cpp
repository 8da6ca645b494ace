#include "uSignalIn.h"

#include "uMixer.h"

#include <QMetaObject>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

TSignalIn::TSignalIn(QObject* AOwner, bool& Success, TLogEvent OnLog_) : OnLog(std::move(OnLog_))
{
    Success = false;
    Log("Creation WaveIn ...", true);
    FWaveIn = std::make_unique<TWaveIn>(AOwner, Success, OnLog);
    if (!Success)
        return;

    Log("Creation MixerIn ...", true);
    FMixerIn = new TMixer(AOwner);
    FMixerIn->OnLog = OnLog;
    FMixerIn->SetInDevice(FWaveIn->DeviceId());

    BufferLength = FWaveIn->BufferLength();

    Log("Creation CalibrIn ...", true);
    FCalibrIn = std::make_unique<TCalibrIn>();
    FCalibrIn->OnLog = OnLog;

    // Every mixer value set (or put back) restarts the recording. The call
    // goes through this object, so that it finds no stream once the stream is
    // gone.
    FMixerIn->OnChange = [this](auto* Sender) { InvalidateInput(Sender); };

    // The stream's two notifications go through this object for its whole
    // life, so that a handler may install another one (SetOnStop, a Start
    // operation) while it runs.
    FWaveIn->OnOpened = [this](QObject* Sender) { WaveInOpened(Sender); };
    FWaveIn->OnClosed = [this](QObject* Sender) { WaveInClosed(Sender); };
    Success = true;
}

TSignalIn::~TSignalIn()
{
    // A run cut short here ends without calling back into this object or the
    // main window: neither a step handler nor an end handler may start
    // anything on a channel that is being freed.
    FClosedAction = TClosedAction::None;
    FOpenedHandler = nullptr;
    ++FRunId; // drops a posted end

    try {
        FWaveIn.reset();
        Log("WaveIn destroyed.", true);
    } catch (...) {
        Log("Can not destroy WaveIn.", false);
    }
    try {
        if (FMixerIn)
            FMixerIn->OnChange = nullptr;
        delete FMixerIn.data();
        FMixerIn = nullptr;
        Log("MixerIn destroyed.", true);
    } catch (...) {
        Log("Can not destroy MixerIn.", false);
    }
    try {
        FCalibrIn.reset();
        Log("CalibrIn destroyed.", true);
    } catch (...) {
        Log("Can not destroy CalibrIn.", false);
    }
}

void TSignalIn::Log(const std::string& Text, bool Normal) const
{
    WriteLog(OnLog, Text, Normal);
}

TMixer* TSignalIn::MixerIn() const
{
    return FMixerIn.data();
}

// ---- devices and format

int TSignalIn::GetDeviceCount()
{
    return FWaveIn ? FWaveIn->GetDeviceCount() : 0;
}

void TSignalIn::GetDeviceName(int Index, std::string& Name)
{
    Name.clear();
    if (FWaveIn)
        FWaveIn->GetDeviceName(Index, Name);
}

int TSignalIn::GetDevice() const
{
    return FWaveIn ? FWaveIn->DeviceId() : -1;
}

void TSignalIn::SetDevice(int Index)
{
    if (!FWaveIn)
        return;
    // A negative index names no device; the stream keeps its own.
    if (Index >= 0)
        FWaveIn->SetDevice(Index);
    if (FMixerIn)
        FMixerIn->SetInDevice(FWaveIn->DeviceId());
}

DWORD TSignalIn::GetSampleRate() const
{
    return FWaveIn ? FWaveIn->GetSampleRate() : 0;
}

void TSignalIn::SetSampleRate(DWORD Value)
{
    if (FWaveIn)
        FWaveIn->SetSampleRate(Value);
}

// ---- sources

int TSignalIn::GetSourceCount() const
{
    return FMixerIn ? FMixerIn->GetSourceCount() : 0;
}

void TSignalIn::GetSourceName(int Index, std::string& Name) const
{
    Name.clear();
    if (FMixerIn && Index >= 0 && Index < FMixerIn->GetSourceCount())
        FMixerIn->GetSourceName(Index, Name);
}

int TSignalIn::GetSource() const
{
    return FMixerIn ? FMixerIn->SourceIndex() : -1;
}

void TSignalIn::SetSource(int Index)
{
    if (FMixerIn)
        FMixerIn->SetSource(Index);
}

// ---- attenuation steps

std::int32_t TSignalIn::GetAttenuationCount() const
{
    return FCalibrIn ? FCalibrIn->GetAttenuationCount() : 0;
}

std::int32_t TSignalIn::GetAttenuation(std::int32_t Channel) const
{
    return FCalibrIn ? FCalibrIn->GetAttenuation(Channel) : 0;
}

void TSignalIn::SetAttenuation(std::int32_t Channel, std::int32_t Step)
{
    if (Step < 0 || Step > MaxAttenuation)
        throw std::out_of_range("TSignalIn.SetAttenuation: step " + std::to_string(Step) +
                                " out of range 0.." + std::to_string(MaxAttenuation));
    if (!FCalibrIn)
        return;
    // Throws for a channel the calibration does not have, before the mixer
    // is touched.
    FCalibrIn->SetAttenuation(Channel, Step);
    const std::uint32_t power = std::uint32_t(1) << Step;
    if (FMixerIn)
        FMixerIn->SetVolume(static_cast<UINT>(Channel), 1.0 / static_cast<double>(power));
}

// ---- callbacks

void TSignalIn::AddProcessing(TProcessingEvent Proc)
{
    if (FCalibrIn)
        FCalibrIn->AddProcessing(std::move(Proc));
}

void TSignalIn::SetOnOverload(TLevelEvent Handler)
{
    if (FWaveIn)
        FWaveIn->OnOverload = std::move(Handler);
}

void TSignalIn::SetOnLowLevel(TLevelEvent Handler)
{
    if (FWaveIn)
        FWaveIn->OnLowLevel = std::move(Handler);
}

void TSignalIn::SetOnCalibrationBlock(TCalibrationBlockEvent Handler)
{
    if (FCalibrIn)
        FCalibrIn->OnCalibrationBlock = std::move(Handler);
}

void TSignalIn::SetOnStop(TNotifyEvent Handler)
{
    FOnStop = std::move(Handler);
    FClosedAction = TClosedAction::Stop;
}

void TSignalIn::WaveInOpened(QObject* Sender)
{
    FStepReported = true;
    // A copy: the handler may start another run, which installs a new one.
    const TNotifyEvent handler = FOpenedHandler;
    if (handler)
        handler(Sender);
}

void TSignalIn::WaveInClosed(QObject* Sender)
{
    switch (FClosedAction) {
    case TClosedAction::None:
        break;
    case TClosedAction::Stop: {
        const TNotifyEvent handler = FOnStop;
        if (handler)
            handler(Sender);
        break;
    }
    case TClosedAction::OffsetStep:
        OffsetCalibrationStep(Sender);
        break;
    case TClosedAction::AmplitudeStep:
        AmplitudeCalibrationStep(Sender);
        break;
    }
}

void TSignalIn::InvalidateInput(QObject* Sender)
{
    if (FWaveIn)
        FWaveIn->InvalidateInput(Sender);
}

void TSignalIn::Stop()
{
    if (FWaveIn)
        FWaveIn->Close();
}

void TSignalIn::SaveCalibration(TIniFile& IniFile)
{
    if (FCalibrIn)
        FCalibrIn->SaveCalibration(IniFile);
}

// ---- runs

void TSignalIn::StartMeasurement()
{
    if (!FWaveIn || !FCalibrIn)
        return;
    FWaveIn->SetBufferLength(BufferLength);
    // The block is read and corrected in one pass.
    FWaveIn->OnCorrection = FCalibrIn->CorrectionEvent();
    FWaveIn->OnProcess = FCalibrIn->ProcessCorrectedEvent();
    FOpenedHandler = OnStart;
    FClosedAction = TClosedAction::Stop;
    ++FRunId;
    FPhaseFailed = false;
    const bool busy = FWaveIn->Active();
    FWaveIn->Open();
    // A device that cannot be opened sends no close: end the run here, as its
    // close would have.
    if (!busy && !FWaveIn->Active()) {
        Log("Measurement stopped: the input device could not be opened.", false);
        PostEnd(FWaveIn.get());
    }
}

TProcessingEvent TSignalIn::StepEvaluator(TProcessingEvent Evaluator)
{
    return [this, Evaluator = std::move(Evaluator)](TDataMatrix& Data) {
        FStepBlock = true;
        return Evaluator(Data);
    };
}

bool TSignalIn::OpenStep()
{
    FStepBlock = false;
    FStepReported = false;
    const bool busy = FWaveIn->Active();
    FWaveIn->Open();
    FStepOpened = !busy && FWaveIn->Active();
    return busy || FStepOpened;
}

bool TSignalIn::StepRecorded()
{
    if (FStepBlock)
        return true;
    if (!FStepOpened) {
        // The close of a run that was still going when the phase started:
        // now the step can have its own run.
        if (!OpenStep())
            FailPhase("Calibration stopped: the input device could not be opened.");
        return false;
    }
    FailPhase(FStepReported
                  ? "Calibration stopped: the input device stopped before a block was recorded."
                  : "Calibration stopped: the input device could not be opened.");
    return false;
}

void TSignalIn::FailPhase(const std::string& Line)
{
    FCalibrIn->Channels = FPhaseStartTables;
    ResetAttenuations();
    FPhaseFailed = true;
    FClosedAction = TClosedAction::Stop;
    Log(Line, false);
    PostEnd(nullptr);
}

void TSignalIn::PostEnd(QObject* Sender)
{
    // From the event loop: the caller (a Start operation or a close handler)
    // finishes first, as it does before a close arrives.
    QMetaObject::invokeMethod(
        this,
        [this, Sender, Id = FRunId] {
            if (Id != FRunId)
                return;
            if (Sender == nullptr) {
                EndPhase();
                return;
            }
            const TNotifyEvent handler = FOnStop;
            if (handler)
                handler(Sender);
        },
        Qt::QueuedConnection);
}

void TSignalIn::ResetAttenuations()
{
    for (std::int32_t ch = 0; ch < FCalibrIn->GetChannelCount(); ++ch)
        SetAttenuation(ch, 0);
}

void TSignalIn::StartOffsetCalibration()
{
    if (!FWaveIn || !FCalibrIn)
        return;
    FWaveIn->SetBufferLength(FWaveIn->GetSampleRate() / 100);
    FWaveIn->OnCorrection = nullptr;
    FWaveIn->OnProcess = StepEvaluator(FCalibrIn->CalibrateOffsetEvent());
    FPhaseStartTables = FCalibrIn->Channels;
    ResetAttenuations();
    FOpenedHandler = OnStart;
    FClosedAction = TClosedAction::OffsetStep;
    ++FRunId;
    FPhaseFailed = false;
    if (!OpenStep())
        FailPhase("Calibration stopped: the input device could not be opened.");
}

void TSignalIn::OffsetCalibrationStep(QObject* /*Sender*/)
{
    if (!FWaveIn || !FCalibrIn || !StepRecorded())
        return;
    const std::int32_t s = GetAttenuation(0);
    if (s < GetAttenuationCount() - 1) {
        for (std::int32_t ch = 0; ch < FCalibrIn->GetChannelCount(); ++ch)
            SetAttenuation(ch, s + 1);
        if (!OpenStep())
            FailPhase("Calibration stopped: the input device could not be opened.");
    } else {
        EndPhase();
    }
}

TSignalIn::TAmplitudeBlock TSignalIn::AmplitudeBlock(long double Freq, DWORD Rate)
{
    // Default rounding mode: to nearest, halves to the even neighbour.
    const long double periods = std::nearbyint(Freq * 0.1L);
    if (!(periods >= std::numeric_limits<std::int32_t>::min() &&
          periods <= std::numeric_limits<std::int32_t>::max()))
        throw std::range_error("StartAmplitudeCalibration: the number of periods for " +
                               FloatToStr(Freq) + " Hz does not fit");
    TAmplitudeBlock b{};
    b.Periods = static_cast<std::int32_t>(periods);
    if (b.Periods < 1)
        b.Periods = 1;
    if (!(Freq > 0) || !std::isfinite(Freq))
        throw std::range_error("StartAmplitudeCalibration: invalid frequency " + FloatToStr(Freq) +
                               " Hz");
    const std::int64_t frames = std::int64_t(b.Periods) * std::int64_t(Rate);
    const long double len = std::nearbyint(static_cast<long double>(frames) / Freq);
    if (!(len >= 1 && len <= std::numeric_limits<std::uint32_t>::max()))
        throw std::range_error("StartAmplitudeCalibration: the block length for " +
                               FloatToStr(Freq) + " Hz does not fit");
    b.Len = static_cast<DWORD>(len);
    return b;
}

void TSignalIn::StartAmplitudeCalibration(long double Freq)
{
    if (!FWaveIn)
        return;
    // Checked before anything changes: a frequency that gives no usable block
    // starts nothing.
    const TAmplitudeBlock block = AmplitudeBlock(Freq, FWaveIn->GetSampleRate());
    if (!FCalibrIn)
        return;
    FWaveIn->SetBufferLength(block.Len);
    FWaveIn->OnCorrection = nullptr;
    FWaveIn->OnProcess = StepEvaluator(FCalibrIn->CalibrateAmplitudeEvent());
    FPhaseStartTables = FCalibrIn->Channels;
    ResetAttenuations();
    FOpenedHandler = OnStart;
    FClosedAction = TClosedAction::AmplitudeStep;
    FCalibrIn->RefChannel = 0;
    ++FRunId;
    FPhaseFailed = false;
    if (!OpenStep())
        FailPhase("Calibration stopped: the input device could not be opened.");
}

void TSignalIn::AmplitudeCalibrationStep(QObject* /*Sender*/)
{
    if (!FWaveIn || !FCalibrIn || !StepRecorded())
        return;
    const std::int32_t n = GetAttenuationCount();
    if (n < 1) {
        // Channel 1 was silent at step 0: no step is left to go on with. Put
        // back what the amplitude phase began with and end the run.
        FCalibrIn->Channels = FPhaseStartTables;
        ResetAttenuations();
        Log("Amplitude calibration stopped: no signal on input channel 1.", false);
        EndPhase();
        return;
    }
    if (n == 1) {
        EndPhase();
        return;
    }
    if (FCalibrIn->RefChannel == 0) {
        if (GetAttenuation(1) < n - 1) {
            for (std::int32_t ch = 1; ch < FCalibrIn->GetChannelCount(); ++ch)
                SetAttenuation(ch, GetAttenuation(ch) + 1);
        } else {
            FCalibrIn->RefChannel = 1;
            SetAttenuation(1, 0);
            SetAttenuation(0, 1);
        }
        if (!OpenStep())
            FailPhase("Calibration stopped: the input device could not be opened.");
    } else if (GetAttenuation(0) < n - 1) {
        SetAttenuation(0, GetAttenuation(0) + 1);
        if (!OpenStep())
            FailPhase("Calibration stopped: the input device could not be opened.");
    } else {
        EndPhase();
    }
}

void TSignalIn::EndPhase()
{
    // The phase is over: the next close ends whatever run comes next unless a
    // Start operation says otherwise. A copy, since the handler usually
    // installs the handler of the next phase.
    FClosedAction = TClosedAction::Stop;
    const TNotifyEvent handler = FOnStop;
    if (handler)
        handler(this);
}

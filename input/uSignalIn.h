// TSignalIn: the recording side of the instrument as the main window sees it.
// It owns the input stream WaveIn (TWaveIn), MixerIn (TMixer), the recording-
// side mixer of the same sound card, and CalibrIn (TCalibrIn), the per-channel
// offset and gain calibration. It creates them in that order with progress
// lines, keeps the mixer bound to the device the stream records from, moves a
// channel's calibration step and its recording volume together (step s means
// a volume of 1 / 2^s of full scale), and runs the three kinds of recording:
//
// - a measurement (StartMeasurement): every block is corrected by CalibrIn and
//   then passed through the processing chain (AddProcessing) until Stop or a
//   callback of the chain returns non-zero;
// - an offset calibration (StartOffsetCalibration, output silent): one block of
//   10 ms per step with both channels at the same step 0, 1, ... N - 1;
// - an amplitude calibration (StartAmplitudeCalibration, output plays a
//   periodic test signal): one block of whole periods per step, channel 1
//   stepping against channel 0 at step 0, then channel 0 stepping against
//   channel 1 at step 0.
//
// Every calibration block is a complete run of WaveIn (open, one block,
// close); the next step starts from the stream's close notification, and the
// handler given to SetOnStop is called with this object as sender when a
// phase is over. A level callback that answers non-zero drops the block; the
// step then waits for the next block.
//
// A channel 1 found silent at step 0 of the amplitude phase leaves no step at
// all. The calibration then ends at once: the tables get back what they held
// when the amplitude phase began (the offsets just measured, the earlier
// gains, the same step count), both channels go to step 0 at full volume, the
// error line "Amplitude calibration stopped: no signal on input channel 1."
// is written and the handler given to SetOnStop is called.
//
// A step that records no block ends the calibration in the same way: the
// device could not be opened or started, or it closed before the block came.
// The tables get back what they held when the phase began, both channels go
// to step 0 at full volume, one error line is written ("Calibration stopped:
// the input device could not be opened." or "Calibration stopped: the input
// device stopped before a block was recorded."), no further step is opened,
// PhaseFailed answers true, and the handler given to SetOnStop is called once
// with this object as sender, from the event loop (never from inside a Start
// operation). A measurement whose device cannot be opened writes
// "Measurement stopped: the input device could not be opened." and calls the
// handler the same way, with the stream as sender, as its close would.
//
// Threads: GUI thread only. The step handlers run inside WaveIn's close
// handler; SetAttenuation may run inside WaveIn's data handler (through a
// level callback). The destructor waits for the device to close by processing
// pending messages. Nothing is locked.
//
// The channel is a QObject only so that it can be the sender of the end
// handlers; it has no Qt parent.
//
// Ownership: the main window creates and deletes the channel. The channel owns
// its three parts; MixerIn is also a child of AOwner, and if the owner happens
// to delete it first the channel notices and does not free it again.
//
// After a failed creation (no usable device, default format refused) MixerIn
// and CalibrIn do not exist. The operations that forward to them then do
// nothing and answer as for an empty part: GetSourceCount 0, GetSourceName "",
// GetSource -1, GetAttenuationCount 0, GetAttenuation 0; SaveCalibration
// writes nothing; the Start operations start no recording.
#pragma once

#include "uCalibrIn.h"
#include "uCommon.h"
#include "uWaveIn.h"

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TMixer;
class TIniFile;

class TSignalIn : public QObject
{
public:
    // Highest step SetAttenuation accepts (2^Step must fit 32 bits).
    static constexpr std::int32_t MaxAttenuation = 30;

    // Writes "Creation WaveIn ...", makes WaveIn (which writes its own lines)
    // and, when it is ready, "Creation MixerIn ..." with MixerIn bound to the
    // stream's device, then "Creation CalibrIn ..." with CalibrIn; MixerIn's
    // OnChange becomes WaveIn's InvalidateInput and BufferLength WaveIn's
    // BufferLength (1024). Success: the stream found a usable device that
    // accepts the default format and the mixer and calibration were made.
    TSignalIn(QObject* AOwner, bool& Success, TLogEvent OnLog);
    // Frees WaveIn (stops the recording and waits for the close), MixerIn
    // (gives the user's mixer settings back) and CalibrIn in that order,
    // writing "WaveIn destroyed.", "MixerIn destroyed." and "CalibrIn
    // destroyed." (also for a part that was never made), or an error line for
    // a part that failed to go; the others are freed all the same. A run cut
    // short by the destruction ends without calling OnStart, OnStop or a step
    // handler. The main window removes InvalidateInput from the output
    // channel (SetOnControlChange with an empty handler) before it frees this
    // object.
    ~TSignalIn() override;
    TSignalIn(const TSignalIn&) = delete;
    TSignalIn& operator=(const TSignalIn&) = delete;

    // ---- devices and format (WaveIn)
    int GetDeviceCount();
    void GetDeviceName(int Index, std::string& Name);
    // The selected device, -1 when none.
    int GetDevice() const;
    // Selects the device (ignored by the stream while recording or when the
    // device is not usable), then binds MixerIn to the stream's device, every
    // time, whether or not the device changed.
    void SetDevice(int Index);
    DWORD GetSampleRate() const;
    // Ignored while recording; kept only when the device accepts it.
    void SetSampleRate(DWORD Value);

    // ---- sources (MixerIn)
    int GetSourceCount() const;
    // Name := the source's short name; "" for an index outside the list.
    void GetSourceName(int Index, std::string& Name) const;
    // The current recording source, -1 when none.
    int GetSource() const;
    void SetSource(int Index);

    // ---- attenuation steps (CalibrIn and MixerIn together)
    // The number of steps (5 unless a calibration shortened it).
    std::int32_t GetAttenuationCount() const;
    // The channel's current step.
    std::int32_t GetAttenuation(std::int32_t Channel) const;
    // Moves the channel's calibration step to Step and sets its recording
    // volume to 1 / 2^Step. Throws std::out_of_range (nothing changed) for a
    // channel outside the calibration's channels or Step outside
    // 0..MaxAttenuation.
    void SetAttenuation(std::int32_t Channel, std::int32_t Step);

    // ---- callbacks
    // Appends Proc to the measurement chain (after the calibration's
    // correction); a callback that answers non-zero ends the measurement.
    void AddProcessing(TProcessingEvent Proc);
    // WaveIn's level callbacks, in force in every kind of run; empty removes.
    void SetOnOverload(TLevelEvent Handler);
    void SetOnLowLevel(TLevelEvent Handler);
    // CalibrIn's OnCalibrationBlock; empty removes.
    void SetOnCalibrationBlock(TCalibrationBlockEvent Handler);
    // The end-of-run handler: from now on WaveIn's close calls Handler (with
    // the stream as sender) instead of a calibration step, so that the next
    // close ends the run; a calibration phase that ends calls it with this
    // object as sender. May be called from inside a handler.
    void SetOnStop(TNotifyEvent Handler);
    // Throws away the blocks in flight and restarts the recording (WaveIn's
    // InvalidateInput). The main window gives it to the output channel's
    // SetOnControlChange. Sender is not used.
    void InvalidateInput(QObject* Sender = nullptr);
    // Begins the stop and returns at once; the end arrives through OnClosed.
    void Stop();
    // True when the last calibration phase ended because a step recorded no
    // block (see above); false after a phase that ended normally. Every Start
    // operation clears it. The end handler reads it to tell a failed phase
    // from a finished one.
    bool PhaseFailed() const { return FPhaseFailed; }
    // The calibration is not kept in the settings file: writes nothing.
    void SaveCalibration(TIniFile& IniFile);

    // ---- runs
    // Blocks of BufferLength frames through the correction and the chain;
    // OnStart is called when the device has opened, the handler of SetOnStop
    // when it has closed. Steps stay as they are.
    void StartMeasurement();
    // Blocks of (rate div 100) frames, both channels from step 0 up.
    void StartOffsetCalibration();
    // Freq: the frequency of the periodic signal the output plays, in Hz.
    // Blocks of Len frames holding Periods whole periods (about 0.1 s; see
    // AmplitudeBlock); both channels start at step 0, RefChannel 0. Throws
    // std::range_error, starting nothing and changing nothing, when Periods or
    // Len does not fit.
    void StartAmplitudeCalibration(long double Freq);

    // Periods := round(Freq * 0.1) (halves to even; at least 1), which must
    // fit a signed 32-bit integer; Len := round(Periods * Rate / Freq), which
    // must fit an unsigned 32-bit integer and be at least 1. Throws
    // std::range_error otherwise (also for a Freq that is not a finite
    // positive number).
    struct TAmplitudeBlock
    {
        std::int32_t Periods;
        DWORD Len;
    };
    static TAmplitudeBlock AmplitudeBlock(long double Freq, DWORD Rate);

    // ---- parts, for the main window and for tests
    TWaveIn* WaveIn() const { return FWaveIn.get(); }
    // Null after a failed creation.
    TMixer* MixerIn() const;
    TCalibrIn* CalibrIn() const { return FCalibrIn.get(); }

    // Frames per block of a measurement; set at creation to WaveIn's
    // BufferLength; written by the main window before each measurement and
    // read back to turn bin numbers into frequencies.
    DWORD BufferLength = 1024;
    TLogEvent OnLog;
    // Handed to WaveIn's OnOpened by every start.
    TNotifyEvent OnStart;

protected:
    // Step handlers, installed as WaveIn's OnClosed by the calibrations.
    void OffsetCalibrationStep(QObject* Sender);
    void AmplitudeCalibrationStep(QObject* Sender);

private:
    void Log(const std::string& Text, bool Normal) const;
    // Sets every calibration channel to step 0 (calibration start).
    void ResetAttenuations();
    // Ends a calibration phase: calls OnStop with this object as sender.
    void EndPhase();
    // WaveIn's OnOpened and OnClosed, installed once at creation.
    void WaveInOpened(QObject* Sender);
    void WaveInClosed(QObject* Sender);
    // Wraps a calibration evaluator so that the step knows a block reached it.
    TProcessingEvent StepEvaluator(TProcessingEvent Evaluator);
    // Opens WaveIn for the next step; false when the device could not be
    // opened. When the stream is still busy with an earlier run, its close
    // opens the step again.
    bool OpenStep();
    // At the start of a step handler: true when the step that just closed
    // evaluated its block. Otherwise reopens the step (the close was an
    // earlier run's) or ends the calibration, and answers false.
    bool StepRecorded();
    // Ends a calibration phase whose step recorded nothing (see above).
    void FailPhase(const std::string& Line);
    // Calls the end handler from the event loop, unless another run has
    // started by then. Sender null: this object.
    void PostEnd(QObject* Sender);

    std::unique_ptr<TWaveIn> FWaveIn;
    QPointer<TMixer> FMixerIn;
    std::unique_ptr<TCalibrIn> FCalibrIn;
    TNotifyEvent FOnStop;
    // What WaveIn's close notification does.
    enum class TClosedAction { None, Stop, OffsetStep, AmplitudeStep };
    TClosedAction FClosedAction = TClosedAction::Stop;
    // OnStart as it was when the current run started.
    TNotifyEvent FOpenedHandler;
    // The tables as they were when the current calibration phase began.
    std::vector<TCalibrChannel> FPhaseStartTables;
    // The current step: its Open started a run of ours, the device reported
    // the open, a block reached the evaluator.
    bool FStepOpened = false;
    bool FStepReported = false;
    bool FStepBlock = false;
    bool FPhaseFailed = false;
    // Counts the Start operations, so that a posted end of an earlier run is
    // dropped.
    unsigned FRunId = 0;
};

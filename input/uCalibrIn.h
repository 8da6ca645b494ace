// Input calibration: corrects every recorded block for the DC offset and gain
// of each input channel at its current attenuation step, then runs the
// processing chain on the corrected block; and the two block evaluators of a
// calibration run, which measure those offsets and gains.
//
// Tables: per channel, the current attenuation step and one entry (Offset,
// Gain) per step. A new object has two channels at step 0 with five entries,
// entry s holding Offset 0 and Gain 2^s. The tables live in memory only.
//
// A channel whose current step has no entry (the table was emptied by a
// calibration that found no signal at step 0, or the step lies outside the
// table) is never read or written: Process passes that channel's vector
// uncorrected, the evaluators leave the tables unchanged, and one error line
// "No calibration for input channel <i> at step <s>." is written per table
// change (SetChannelCount, SetAttenuationCount, SetAttenuation).
//
// GUI thread only; nothing waits or locks. Nothing allocates per block.
#pragma once

#include "uCommon.h"

#include <cstdint>
#include <functional>
#include <vector>

class TIniFile;

// Receives a calibration block before it is evaluated (to plot the raw block).
using TCalibrationBlockEvent = std::function<void(const TDataMatrix& Data)>;

struct TCalibrEntry
{
    long double Offset = 0; // subtracted from each sample
    long double Gain = 1;   // applied after the subtraction
};

struct TCalibrChannel
{
    std::int32_t Attenuation = 0;      // current step: index into Entries
    std::vector<TCalibrEntry> Entries; // one per attenuation step
};

class TCalibrIn : public TSignalProcessing
{
public:
    TCalibrIn();

    // Resizes Channels to N (N < 0 counts as 0). New channels copy the last
    // existing one; when there was none they get the defaults (step 0, five
    // default entries).
    void SetChannelCount(std::int32_t N);
    std::int32_t GetChannelCount() const;

    // Resizes every channel's Entries to N (N < 0 counts as 0, N > 31 as 31,
    // since gains 2^s are formed in 32 bits); a channel whose step is no
    // longer below N moves to N - 1; new entries s get Offset 0, Gain 2^s.
    // Does nothing when there are no channels.
    void SetAttenuationCount(std::int32_t N);
    // Entries of channel 0; 0 when there are no channels.
    std::int32_t GetAttenuationCount() const;

    // Stores Step as the channel's current step (not range-checked). Throws
    // std::out_of_range for a channel outside Channels. The mixer is not
    // touched.
    void SetAttenuation(std::int32_t Channel, std::int32_t Step);
    std::int32_t GetAttenuation(std::int32_t Channel) const;

    // Corrects Data in place, x := (x - Offset) * Gain per channel at its
    // current step (vectors beyond the table's channels pass unchanged), then
    // runs the chain and returns its result.
    std::int32_t Process(TDataMatrix& Data) override;

    // What Process would apply to each of the Count vectors of a block now
    // (Apply false for a vector that it passes unchanged), with the same
    // error line for a missing entry; for a block read corrected
    // (ReadBlockCorrected), whose chain then runs through ProcessCorrected.
    void Corrections(TSampleCorrection* Out, std::size_t Count);
    // Runs the chain on a block that is already corrected; returns its result.
    std::int32_t ProcessCorrected(TDataMatrix& Data);

    // Offset phase (output silent): the current entry's Offset of each
    // channel := the mean of its vector. Block and gains unchanged. Calls
    // OnCalibrationBlock first. Always returns 1 (one block per step).
    std::int32_t CalibrateOffset(TDataMatrix& Data);

    // Amplitude phase (output plays a periodic wave, whole periods per block):
    // centres every vector in place and sets the current Gain of every channel
    // other than RefChannel so that its corrected amplitude equals the
    // reference channel's. A silent non-reference channel cuts the step count
    // to its current step; a silent reference channel writes "No signal on
    // amplitude calibration.". Calls OnCalibrationBlock first (with the raw
    // block). Always returns 1.
    std::int32_t CalibrateAmplitude(TDataMatrix& Data);

    // The calibration is not kept in the settings file: writes nothing.
    void SaveCalibration(TIniFile& IniFile);

    // Bound processing callbacks for the wave input stream's OnProcess.
    TProcessingEvent ProcessEvent();
    TProcessingEvent ProcessCorrectedEvent();
    TCorrectionEvent CorrectionEvent();
    TProcessingEvent CalibrateOffsetEvent();
    TProcessingEvent CalibrateAmplitudeEvent();

    std::vector<TCalibrChannel> Channels;
    std::int32_t RefChannel = 0;
    TCalibrationBlockEvent OnCalibrationBlock;

private:
    // The current entry of channel i, or nullptr (after one error line per
    // table change) when there is none.
    TCalibrEntry* CurrentEntry(std::size_t i);
    bool MissingReported = false;
};

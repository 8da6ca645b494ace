// TSignalOut: the output side of the instrument as the main window sees it.
// It owns the output stream WaveOut (TWaveOut) and MixerOut (TMixer), the
// playback-side mixer of the same sound card, creates them in that order with
// progress lines, keeps the mixer bound to the device the stream plays on and
// forwards each request to the one or the other. Mixer volumes are seen here
// as attenuation steps: step s means a volume of 1 / 2^s of full scale (step 0
// is full volume, each step lowers the level by 6.02 dB).
//
// Threads: GUI thread only. The generators (MultiSin, Trapezium) and the
// destructor wait for the device to close by processing pending messages, so
// other handlers may run inside them.
//
// Ownership: the main window creates and deletes the channel. The channel owns
// WaveOut and MixerOut. MixerOut is also a child of AOwner; if the owner
// happens to delete it first, the channel notices and does not free it again.
//
// After a failed creation (no usable device, default format refused) MixerOut
// does not exist; the operations that forward to it then do nothing and answer
// as for a mixer without sources or volumes: GetSourceCount 0, GetSourceName
// "", GetSource -1, GetVolumeChannelCount 0, GetAttenuation 255.
#pragma once

#include "uCommon.h"
#include "uToneSet.h"

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TWaveOut;
class TMixer;

class TSignalOut
{
public:
    // The handler that SetOnControlChange installs as MixerOut's OnChange;
    // Sender is the mixer whose value changed.
    using TControlChangeEvent = std::function<void(QObject* Sender)>;

    // Attenuation reported for a channel whose volume is exactly 0.
    static constexpr std::int32_t SilentAttenuation = 255;
    // Highest step SetAttenuation accepts (2^Steps must fit 32 bits).
    static constexpr std::int32_t MaxAttenuation = 30;

    // Writes "Creation WaveOut ...", makes WaveOut (which writes its own lines)
    // and, when it is ready, "Creation MixerOut ..." and MixerOut bound to the
    // stream's device. Success: the stream found a usable device that accepts
    // the default format and the mixer has been made. AOwner is handed to both
    // parts.
    TSignalOut(QObject* AOwner, bool& Success, TLogEvent OnLog);
    // Frees WaveOut (waits for playback to stop), then MixerOut (gives the
    // user's mixer settings back), writing "WaveOut destroyed." and "MixerOut
    // destroyed." or an error line for a part that failed to go; a failure
    // does not keep the other part from being freed.
    virtual ~TSignalOut();
    TSignalOut(const TSignalOut&) = delete;
    TSignalOut& operator=(const TSignalOut&) = delete;

    // ---- devices (WaveOut)
    int GetDeviceCount();
    void GetDeviceName(int Index, std::string& Name);
    // The selected device, -1 when none.
    int GetDevice() const;
    // Selects the device (ignored by the stream while playing or when the
    // device is not usable), then binds MixerOut to the stream's device, every
    // time, whether or not the device changed.
    void SetDevice(int Index);

    // ---- format and generators (WaveOut)
    DWORD GetSampleRate() const;
    // Ignored while a signal plays; the device is not asked.
    void SetSampleRate(DWORD Value);
    // Frames in one period of the signal last generated (1024 before any).
    DWORD GetBufferLength() const;
    // The measuring signal: components k = 0..HighIndex at 2^(k*Step) cycles
    // per period. Stops what plays, waits for the close, then plays.
    void MultiSin(int HighIndex, int Step, int NominalLength);
    // The measuring signal of a tone set (the octave set is MultiSin(9, 1,
    // 1024)). Stops what plays, waits for the close, then plays.
    void ToneSignal(TToneSet Set);
    // The calibration signal: a symmetric trapezoid, ramps of RiseTime and
    // flat parts of HoldTime seconds.
    void Trapezium(long double RiseTime, long double HoldTime);
    // Begins the two-phase stop of playback and returns at once.
    void Stop();
    // True while the output device is open: false after a signal whose
    // device could not be opened.
    bool Playing() const;

    // ---- sources and volumes (MixerOut)
    int GetSourceCount() const;
    // Name := the source's short name; "" for an index outside the list.
    void GetSourceName(int Index, std::string& Name) const;
    // The current source, -1 when none.
    int GetSource() const;
    void SetSource(int Index);
    // Volume channels of the current source, else of the master volume.
    int GetVolumeChannelCount();
    // The channel's volume v as steps: round(log2(1 / v)), halves to even;
    // SilentAttenuation when v is exactly 0.
    std::int32_t GetAttenuation(int Channel);
    // Sets the channel's volume to 1 / 2^Steps. Throws std::out_of_range for
    // Steps outside 0..MaxAttenuation or a negative Channel (nothing is set).
    void SetAttenuation(int Channel, std::int32_t Steps);
    // Installs Handler as MixerOut's OnChange (the main window passes the input
    // channel's InvalidateInput). Kept and installed again if the mixer is
    // made later; an empty handler removes it.
    void SetOnControlChange(TControlChangeEvent Handler);

    // ---- parts, for the main window's reports and for tests
    TWaveOut* WaveOut() const { return FWaveOut.get(); }
    // Null after a failed creation.
    TMixer* MixerOut() const;

    // The volume for a step: 1 / 2^Steps, Steps within 0..MaxAttenuation.
    static double StepToVolume(std::int32_t Steps);
    // The step for a volume: round(log2(1 / v)), SilentAttenuation for 0.
    static std::int32_t VolumeToStep(double Volume);

    TLogEvent OnLog;

private:
    void Log(const std::string& Text, bool Normal) const;
    // The stream's gain from MixerOut's volumes on a sound server's device,
    // else unity.
    void SyncStreamGain();

    std::unique_ptr<TWaveOut> FWaveOut;
    QPointer<TMixer> FMixerOut;
    TControlChangeEvent FOnControlChange;
};

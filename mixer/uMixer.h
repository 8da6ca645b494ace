// TMixer: the mixer side of one sound-card wave device. It finds the mixer
// of a wave device, takes the destination line the program works with (the
// speakers for playback, the wave input for recording), holds its selector,
// master volume (full scale) and master mute (sound on), mutes every source
// line, lists the sources by name, selects a default source, switches sources
// and sets the current source's volume per channel. Every control it touches
// is held through TMixerControls, so the user's settings come back at a change
// of mixer and at destruction.
//
// A playback device of a sound server (WaveOutToSoundServer) is the one
// exception: its mixer is every other program's loudness too, so nothing of
// it is touched. The mixer has no sources then and two volume channels that
// start at full scale; SetVolume writes the same lines but only keeps the
// value, which the output channel applies as its own stream's gain.
//
// Threads: GUI thread only. SetInDevice/SetOutDevice/SetMixerID and
// SetSource process pending messages inside their capture tests.
//
// Errors are written as one line to OnLog: "Error: " + Prefix() + "TMixer." +
// operation + ": " + text. Progress lines ("Set device: ", "Set source: ",
// "Set volume. ...") go out with Normal = true.
#pragma once

#include "uMixerControls.h"

#include <string>
#include <vector>

// One source line of the chosen destination.
struct TMixerSource
{
    std::string Name;               // the line's short name
    std::int32_t VolumeIndex = -1;  // index in Controls() of its first volume control; -1: none
    std::vector<double> Volumes;    // per channel, last volume set (0..1); empty without volume
    std::int32_t MuteIndex = -1;    // index in Controls() of its first mute control; -1: none
    std::int32_t SelectorItem = -1; // item of the destination's selector list; -1: none
};

class TMixer : public TMixerControls
{
public:
    explicit TMixer(QObject* AOwner);
    // Puts back every held control in reverse order of registration and
    // closes the mixer.
    ~TMixer() override;

    // Raised at the end of a set-up that went through the whole source list.
    TNotifyEvent OnSourcesChanged;

    // Forgets the device, its sources and volumes, then TMixerControls::Clear.
    void Clear() override;
    const char* ClassName() const override { return "TMixer"; }

    // Recording side: Prefix "Input: ", the mixer of wave input WaveDevice,
    // destination MIXERLINE_COMPONENTTYPE_DST_WAVEIN.
    void SetInDevice(int WaveDevice);
    // Playback side: Prefix "Output: ", the mixer of wave output WaveDevice,
    // destination MIXERLINE_COMPONENTTYPE_DST_SPEAKERS.
    void SetOutDevice(int WaveDevice);
    // Opens mixer MixerId and sets up its first destination of DestinationType.
    // The same mixer as now does nothing at all.
    void SetMixerID(UINT MixerId, DWORD DestinationType);

    int GetSourceCount() const { return static_cast<int>(FSources.size()); }
    // Name := the source's short name; 0 <= Index < GetSourceCount(), else Name := "".
    void GetSourceName(int Index, std::string& Name) const;
    std::string GetSourceName(int Index) const;
    // The current source, -1 when none.
    int SourceIndex() const { return FSourceIndex; }
    // Makes another source current: the old one gets its volume back and is
    // muted, the new one is selected (or unmuted) and its volume held.
    void SetSource(int Index);

    // True when a source is current (ErrorText := ""); otherwise ErrorText :=
    // "Current source is not valid.".
    bool IsSourceValid();
    // IsSourceValid and 0 <= Channel < the current source's volume channels;
    // otherwise ErrorText := "Channel index is out of range." (source valid).
    bool IsChannelValid(int Channel);
    // Volume channels of the current source; without a current source those
    // of the master volume, if any; else 0.
    int GetVolumeChannelCount();
    // Sets Channel of the current source's volume (or of the master volume
    // when the source has none) to Value, a fraction of full scale, clamped
    // to [0, 1]; writes round(Value * 65535).
    void SetVolume(UINT Channel, double Value);
    // The volume last set on Channel (never read from the mixer); 0 with an
    // error line when there is no such channel.
    double GetVolume(UINT Channel);

    // True while the volumes are the own stream's gain (see above).
    bool StreamGain() const { return FStreamGain; }

    const MIXERCAPSA& Caps() const { return FCaps; }
    const std::vector<TMixerSource>& Sources() const { return FSources; }
    int SelectorIndex() const { return FSelectorIndex; }
    int MasterVolumeIndex() const { return FMasterVolumeIndex; }
    const std::vector<double>& MasterVolumes() const { return FMasterVolumes; }

private:
    void SetDevice(int WaveDevice, bool Recording);
    // The set-up of a mixer (SetMixerID), in its steps: the mixer opened,
    // the destination found, its controls and the sources' registered, the
    // journal step recorded, the controls held and set.
    struct TSetUpPlan;
    void SetUp(UINT MixerId, DWORD DestinationType);
    bool OpenMixer(UINT MixerId);
    void LeaveServerVolumes();
    bool FindDestination(DWORD DestinationType);
    void NoteRegistered(TSetUpPlan& Plan, int Index) const;
    bool RegisterSelector(TSetUpPlan& Plan, const MIXERCONTROLA& Control);
    bool RegisterDestinationControls(TSetUpPlan& Plan);
    bool RegisterSources(TSetUpPlan& Plan, UINT MixerId);
    bool RegisterSource(TSetUpPlan& Plan, UINT MixerId, DWORD Source);
    std::vector<int> ChangedControls(const TSetUpPlan& Plan) const;
    void StopAt(const TSetUpPlan& Plan, int Index);
    bool ApplyDestination(TSetUpPlan& Plan);
    bool ApplySources(TSetUpPlan& Plan);
    void SetSourceSteps(int Index);
    // Fetches all controls of FLine into FControlList.
    MMRESULT FetchLineControls();
    // Captures a registered control of Line; on failure leaves ErrorText
    // (CapturedText when another program holds it) and answers false.
    bool HoldControl(int Index, const MIXERCONTROLA& Control, const MIXERLINEA& Line,
                     const char* CapturedText);

    MIXERCAPSA FCaps{};
    MIXERLINEA FLine{};
    MIXERLINECONTROLSA FLineControls{};
    std::vector<MIXERCONTROLA> FControlList;
    std::vector<TMixerSource> FSources;
    int FSelectorIndex = -1;
    int FMasterVolumeIndex = -1;
    std::vector<double> FMasterVolumes;
    int FSourceIndex = -1;
    bool FStreamGain = false;
};

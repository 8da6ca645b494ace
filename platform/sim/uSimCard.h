// The simulated sound card: a complete sound backend (one output device, one
// input device, mixers) with the measuring fixture wired between its output
// and its input, as drawn in the main window:
//
//   both outputs joined -> generator node -- Zx -- junction -- R -- ground
//   input 0 on the generator node, input 1 on the junction.
//
// The signal passes the fixture in the time domain (a long FIR taken from the
// circuit's exact response, applied by partitioned fast convolution), so any
// signal goes through it; its steady-state response matches R / (Zx(jw) + R)
// to 1e-5 relative up to 0.40 of the sample rate (above that the response
// turns smoothly into a real value at half the sample rate, as a real filter
// must). The converters add the faults of a real card (offset, gain mismatch,
// noise, quantisation, clipping, a fixed delay), each of which can be set or
// turned off. The mixers' volumes, mutes and selectors really scale or
// silence the signal: the playback volume before the fixture, the recording
// volume before the input converter.
//
// Clock: real time by default, or Speed times faster, driven by a device
// thread of the card; or stepped, where nothing moves until the test calls
// Advance (on the GUI thread) and then processes pending messages. A stepped
// card has no thread at all, so stream tests are exact and fast.
//
// Every method of TSimCard is thread-safe. The backend interface methods are
// called by the services layer on the GUI thread.
//
// Settings file, section "Simulator": every key optional, a bad value writes
// one line to the log sink and keeps the default; the keys are SimOptionKeys()
// and platform/sim/README.md describes them.
#pragma once

#include "uSoundBackend.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vornik::platform::sim {

// ---- mixer structure --------------------------------------------------------

// What a source line carries into the signal path.
enum class TLineSignal {
    None,    // silence (a CD drive, a microphone with nothing connected)
    Wave,    // playback: the wave output device's samples
    Fixture, // recording: the measuring fixture (input 0 generator node, input 1 junction)
};

struct TSimControl
{
    DWORD Type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    DWORD Flags = 0; // MIXERCONTROL_CONTROLF_UNIFORM / _MULTIPLE
    std::string ShortName;
    std::string Name;
    DWORD Minimum = 0; // volume-like controls; booleans are 0..1, selectors 0..items-1
    DWORD Maximum = 65535;
    DWORD Steps = 65535;
    // Selectors (MUX, MIXER): one item per entry, in list order. ItemSource is
    // the source index (on the same destination) the item selects, or -1 for
    // an item that no source line has; ItemNames are the list texts.
    std::vector<int> ItemSource;
    std::vector<std::string> ItemNames;
    // Initial value block, channel-major (channels x max(1, items)); empty
    // gives 0 everywhere, and the first item for a MUX.
    std::vector<DWORD> Initial;
};

struct TSimLine
{
    DWORD ComponentType = MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED;
    std::string ShortName;
    std::string Name;
    DWORD Channels = 2;
    TLineSignal Signal = TLineSignal::None;
    std::vector<TSimControl> Controls;
};

struct TSimDestination
{
    TSimLine Line; // Line.ComponentType: MIXERLINE_COMPONENTTYPE_DST_*
    // MIXERLINE_TARGETTYPE_WAVEOUT / _WAVEIN: the destination that shapes the
    // output or the input signal; the first of each kind counts.
    DWORD TargetType = MIXERLINE_TARGETTYPE_UNDEFINED;
    std::vector<TSimLine> Sources;
};

struct TSimMixerLayout
{
    std::string Name = "Simulated sound card";
    std::vector<TSimDestination> Destinations;
};

// The layout of the default card: one mixer with
//   destination 0 "Speakers" (volume, mute; target wave out), sources
//     "Wave" (SRC_WAVEOUT, volume, mute), "CD Audio" (volume, mute),
//     "Line In" (SRC_LINE, volume, mute);
//   destination 1 "Recording" (MUX "Recording Source" with items
//     Microphone, Line In, Aux; volume; target wave in), sources
//     "Microphone" (mono, volume, mute), "Line In" (the fixture; volume, mute),
//     "Aux" (volume, mute).
TSimMixerLayout DefaultMixerLayout();
// The same structure with every volume at full scale, every mute off and
// Line In (the fixture) selected: the signal passes at unity both ways.
TSimMixerLayout UnityMixerLayout();

// ---- options ----------------------------------------------------------------

enum class TClockMode { RealTime, Stepped };

struct TSimFaults
{
    double Offset[2] = {0.003, -0.002}; // added at the input converter, fraction of full scale
    double Gain[2] = {1.0, 0.975};      // input converter gain per channel
    bool Noise = true;
    double NoiseDb = -90; // rms, relative to full scale
    bool Quantise = true; // off: float formats keep the exact value (integer formats always round)
    bool Clip = true;     // off: integer formats still saturate at their limits
    double ClipLevel = 1.0; // input front-end clips at this fraction of full scale
    DWORD DelayFrames = 16; // extra frames from output to input converter
    std::uint64_t NoiseSeed = 1;

    static TSimFaults None(); // all of the above off, delay 0
};

// What stands between a fixture node and the converter of one input.
struct TSimInputFrontEnd
{
    double HighPassHz = 0; // AC-coupling corner (first order), Hz; 0: coupled at DC
    double LowPass = 0; // anti-alias corner (2nd-order Butterworth), fraction of the rate; 0: none
    double SkewFrames = 0; // the input's signal arrives this fraction of a frame late (-1 to 1)
    double InputOhms = std::numeric_limits<double>::infinity(); // input resistance; infinity: none
    double InputFarads = 0; // input capacitance, in parallel with the resistance
};

// The inputs' front ends. The defaults are those of an ordinary card;
// Ideal() passes both fixture nodes to the converters as they are.
struct TSimFrontEnd
{
    TSimInputFrontEnd Input[2] = {{4, 0.40, 0, 20e3, 100e-12}, {5, 0.36, 0.1, 20e3, 100e-12}};
    bool Crosstalk = true;
    double CrosstalkDb = -90; // input 0 into input 1, relative

    static TSimFrontEnd Ideal();
    bool IsIdeal() const;
};

// A fault of the card chosen by name (settings key "Fault", vornik-measure's
// --sim-fault): what goes wrong, and when. Start: from the card's making on.
// Measure: once an input stream has recorded one second of sound without a
// break with the Zx terminals open (inside a measurement: a calibration
// records with them shorted).
enum class TFaultMoment { Start, Measure };

struct TSimFaultPlan
{
    std::string Kind;
    TFaultMoment Moment = TFaultMoment::Start;
};

// The fault kinds, each with a line saying what it does, in a fixed order.
const std::vector<std::pair<std::string, std::string>>& SimFaultKinds();
// Reads "KIND", "KIND@start" or "KIND@measure"; "" on success (Plan set),
// else the reason (Plan untouched).
std::string ParseSimFault(const std::string& Text, TSimFaultPlan& Plan);

struct TSimOptions
{
    std::string OutputName = "Simulated sound card (output)"; // at most 31 characters
    std::string InputName = "Simulated sound card (input)";
    TClockMode Clock = TClockMode::RealTime;
    double Speed = 1.0;
    std::string Component = "1mH + 1.5";
    double ReferenceResistor = 10.0;
    bool Shorted = false;
    TSimFaults Faults;
    TSimFrontEnd FrontEnd; // an ordinary card's inputs
    DWORD MinRate = 8000;
    DWORD MaxRate = 192000;
    // Mixer devices of the card; -1: the device has no mixer.
    std::vector<TSimMixerLayout> Mixers = {DefaultMixerLayout()};
    int OutputMixer = 0;
    int InputMixer = 0;
    bool HasOutput = true;
    bool HasInput = true;
    // The output device reports itself as a sound server's (as the default
    // device of a desktop does), for tests of what the program leaves alone.
    bool SoundServer = false;
    // The mixers' control values to start from, as a previous card of the
    // same layouts left them (the text OnMixerValues was given); empty: the
    // layouts' own. A text that does not fit the layouts makes no card.
    std::string MixerValues;
    // Called with the text of every mixer's values once at the start and
    // after each change of a value (by this program or another one), with
    // the card locked: a caller that keeps it gives the next card the mixer
    // a real card keeps while no program runs.
    std::function<void(const std::string&)> OnMixerValues;
    // A fault by name (none when Kind is empty); see TSimFaultPlan.
    TSimFaultPlan Fault;

    // Stepped clock, every fault off, ideal inputs, UnityMixerLayout: for exact tests.
    // The signal still takes Latency() frames from output to input.
    static TSimOptions Exact();
};

// Where ReadSimOptions finds its values: Value(Key, Text) answers true with
// the text when Key (one of SimOptionKeys, spelt as there) is given. Where
// names the source in the error lines ("/home/me/.config/vornik/vornik.ini").
// Strict: a bad value is an error of the caller's, and its line does not
// say that the default is used (a bad component: the parser's text alone).
struct TSimOptionSource
{
    std::function<bool(const std::string& Key, std::string& Text)> Value;
    std::string Where;
    bool Strict = false;
};

// The option keys, as in the settings file's section "Simulator" (above).
const std::vector<std::string>& SimOptionKeys();

// Reads the options of the keys above into Options. Each bad value sends
// one line to Log ("Simulator: ..."); the value keeps its default.
// ReadSimOptions(const TIniFile&, ...) in uSimSettingsFile.h reads the
// settings file.
void ReadSimOptions(const TSimOptionSource& Source, TSimOptions& Options,
                    const std::function<void(const std::string&)>& Log);

// ---- the component network ------------------------------------------------

class TNetwork;

// A parsed component text. Empty (Valid() false) with an error text when the
// text cannot be read.
class TComponent
{
public:
    // Parses Text, a network of resistors, inductors and capacitors in the
    // grammar of platform/sim/README.md ("1mH + 1.5", "10uF", "100 || 1uF",
    // "(1mH + 2) || 10nF"); on failure Error() tells why, with the position. Texts
    // longer than MaxLength bytes, or with parentheses nested deeper than
    // MaxDepth, are refused.
    static TComponent Parse(const std::string& Text);
    static constexpr std::size_t MaxLength = 1000;
    static constexpr int MaxDepth = 32;
    bool Valid() const { return FNet != nullptr; }
    const std::string& Error() const { return FError; }
    const std::string& Text() const { return FText; }
    // Zx at angular frequency w (rad/s). An open circuit (a capacitor at DC,
    // a tank at resonance) gives infinity in both parts.
    struct TZ
    {
        long double Re, Im;
        bool Open;
    };
    TZ Impedance(long double w) const;
    // The fixture's response at w: R / (Zx(jw) + R), as (Re, Im).
    void Response(long double w, long double R, long double& Re, long double& Im) const;

private:
    std::shared_ptr<const TNetwork> FNet;
    std::string FError;
    std::string FText;
};

// ---- fault injection --------------------------------------------------------

enum class TSimDir { Output, Input };

enum class TSimOp {
    Open,    // waveOutOpen / waveInOpen (not the format query)
    Prepare, // waveOut/InPrepareHeader
    Submit,  // waveOutWrite / waveInAddBuffer
    Start,   // waveInStart
    Reset,   // waveOut/InReset
    Close,   // waveOut/InClose
};

enum class TMixerOp {
    GetID,             // the wave devices report no mixer (mixerGetID: MMSYSERR_NODRIVER)
    Open,              // mixerOpen
    GetDevCaps,        // mixerGetDevCaps
    GetLineInfo,       // Match: destination index (DESTINATION query) or source
                       // index (SOURCE query); -1 any
    GetLineControls,   // Match: line ID or -1
    GetControlDetails, // Match: control ID or -1
    SetControlDetails, // Match: control ID or -1
};

// ---- the card ------------------------------------------------------------------

class TSimCardImpl;

class TSimCard : public TSoundBackend
{
public:
    // Throws std::invalid_argument when the options cannot make a card (a
    // component text that does not parse, a resistor not above 0, a name over
    // 31 characters, an inconsistent mixer layout).
    explicit TSimCard(TSimOptions Options = {});
    ~TSimCard() override; // stops and joins the device thread
    TSimCard(const TSimCard&) = delete;
    TSimCard& operator=(const TSimCard&) = delete;

    // TSoundBackend
    std::string BackendName() const override { return "Simulator"; }
    std::vector<TWaveDeviceImpl*> OutputDevices() override;
    std::vector<TWaveDeviceImpl*> InputDevices() override;
    std::vector<TMixerDeviceImpl*> Mixers() override;
    bool SteppedClock() const override;
    void AdvanceClock(std::uint64_t Frames) override { Advance(Frames); }

    // ---- clock
    // Stepped clock: moves time on so that the input stream (when open and
    // started, else the output stream, else the input stream, else a stream
    // at 48000/s) gets exactly Frames more frames; every stream does its
    // work for that time (buffers filled and played, messages posted).
    // Messages are not processed here; see TSimTestRig::Advance. Ignored by
    // a real-time card.
    void Advance(std::uint64_t Frames);
    // Same, by a span of simulated time.
    void AdvanceSeconds(double Seconds);
    // Real-time card: frames per wall-clock second is Speed x the rate. When
    // the simulation cannot keep that pace (a slow machine, a high speed, a
    // stalled process), the card falls behind by at most the larger of 0.25 s
    // of its own time and 0.1 s of wall-clock time; beyond that it drops
    // frames as a card overruns (see FramesDropped). The device thread does
    // the work; a call from another thread computes at most 10 ms of card
    // time and waits at most for one step of the device thread.
    void SetSpeed(double Speed);
    double Speed() const;

    // ---- the fixture
    // Returns "" on success, else the error text (the component stays).
    std::string SetComponent(const std::string& Text);
    std::string Component() const;
    // Returns false (and changes nothing) unless Ohms is finite and above 0.
    bool SetReferenceResistor(double Ohms);
    double ReferenceResistor() const;
    void SetShorted(bool Shorted);
    bool Shorted() const;
    // The component, a wire, nothing, or a resistor of LoadOhms (finite,
    // above 0; else false and nothing changes) between the Zx terminals.
    bool SetTerminals(TFixtureControl::TTerminals Terminals, double LoadOhms = 0);
    void SetFaults(const TSimFaults& Faults);
    TSimFaults Faults() const;
    // Frames from an output frame to the input frame that first shows it
    // (converter delay + fixture filter delay). Constant for the card's life
    // except through SetFaults' DelayFrames.
    DWORD Latency() const;

    // ---- fault injection (each one-shot list is consumed in order)
    // The device refuses formats for which Refuse answers true (queries and
    // opens answer WAVERR_BADFORMAT). Empty function: accept all supported.
    void SetFormatFilter(TSimDir Dir, std::function<bool(const WAVEFORMATEX&)> Refuse);
    // The next Count calls of Op (after skipping Skip successful ones) fail
    // with Code; Count -1: every call from then on. Code 0 clears the rule.
    void FailCall(TSimDir Dir, TSimOp Op, MMRESULT Code, int Count = 1, int Skip = 0);
    // The device stops answering: no further messages of any kind (data,
    // done, close) from its streams; calls still succeed. false: answers again
    // (what was withheld is lost).
    void SetSilent(TSimDir Dir, bool Silent);
    // The device disappears: open streams stop moving and posting; every call
    // on them fails with MMSYSERR_NODRIVER except unprepare and close, which
    // succeed without a message (so the caller can free its buffers); new
    // opens and capability queries fail with MMSYSERR_NODRIVER.
    void Unplug(TSimDir Dir);
    // Mixer calls on mixer Mixer fail with Code (see TMixerOp for Match);
    // Count -1: always. Code 0 clears the rules of that operation.
    void FailMixerCall(int Mixer, TMixerOp Op, MMRESULT Code, int Match = -1, int Count = -1);
    // Injects a fault of SimFaultKinds() by name at once; false for a name
    // that is not one.
    bool InjectFault(const std::string& Kind);
    // True once the fault of the options has been injected.
    bool FaultInjected() const;

    // ---- mixer as another program sees it
    // Sets a control's whole value block (channel-major, channels x
    // max(1, items)) as another program would: every open handle of the mixer
    // gets MM_MIXM_CONTROL_CHANGE when the value changes. Values are clamped
    // to the control's range. Returns false for an unknown mixer or control or
    // a block of the wrong size.
    bool SetControlValue(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values);
    std::vector<DWORD> ControlValue(int Mixer, DWORD ControlID) const;
    // Another program holds the control at Values: whatever this program
    // writes is put back at once (two change messages). Empty Values: let go.
    bool HoldControl(int Mixer, DWORD ControlID, const std::vector<DWORD>& Values);
    // The control ID of the Index-th control (0-based, in line order) of a
    // destination line (Source -1) or of source Source of destination
    // Destination; 0 when there is none. IDs start at 1.
    DWORD ControlID(int Mixer, int Destination, int Source, int Index) const;
    // Every control of every mixer as another program reads it, one line
    // each: "mixer M \"line\" \"control\": v1 v2 ...". Faults do not apply.
    std::string MixerStateReport() const override;
    // The line ID of a destination (Source -1) or a source line.
    DWORD LineID(int Mixer, int Destination, int Source) const;
    // Number of MM_MIXM_CONTROL_CHANGE notifications sent so far by mixer
    // Mixer (to all handles together).
    std::uint64_t ChangeNotifications(int Mixer) const;

    // ---- the signal path, for tests
    // Current linear gains per channel (0..1) of the playback path (DAC to
    // fixture) and the recording path (fixture to converter).
    void PathGains(double Playback[2], double Recording[2]) const;
    // Frames the input converter has recorded with no buffer queued, or
    // dropped while recording (lost), since the input stream was opened.
    std::uint64_t InputFramesLost() const;
    // Frames the real-time card skipped on the stream of Dir since it was
    // opened, because the simulation fell too far behind the clock: an
    // overrun. The position counts them (for the input while started, for
    // the output as far as buffers were queued); recording loses them and
    // playback goes on from where the device would be. Always 0 in stepped mode.
    std::uint64_t FramesDropped(TSimDir Dir) const;
    // Test hook: every step of the simulation (at most 2.5 ms of card time)
    // takes at least Cost longer, with the card locked, as on a machine too
    // slow for the clock.
    void SetStepCostForTesting(std::chrono::microseconds Cost);
    // Moves the position count of the open stream (frames since start or
    // reset), so that tests reach the 32-bit wrap-around quickly.
    void SetPositionForTesting(TSimDir Dir, std::uint64_t Frames);

private:
    std::unique_ptr<TSimCardImpl> FImpl;
};

} // namespace vornik::platform::sim

// Options of the simulated card: defaults, the default mixer layout, and
// the options read by key (from the settings file's section "Simulator", or
// from a backend choice given to the sound services).
#include "uSimCard.h"
#include "uSimFrontEnd.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vornik::platform::sim {

// Only the switches and the values that act without a switch are reset; the rest, such as the
// noise level, the seed and the clip level, keep their defaults. Gains are factors, so neutral is
// 1, while offsets are added, so neutral is 0.
TSimFaults TSimFaults::None()
{
    TSimFaults f;
    f.Offset[0] = f.Offset[1] = 0;
    f.Gain[0] = f.Gain[1] = 1;
    f.Noise = false;
    f.Quantise = false;
    f.Clip = false;
    f.DelayFrames = 0;
    return f;
}

// Clearing the faults alone would not give exact values, since the signal also passes the front
// ends and the playback and recording gains. So the front end is made ideal, and the mixers are
// replaced by a single one at unity.
TSimOptions TSimOptions::Exact()
{
    TSimOptions o;
    o.Clock = TClockMode::Stepped;
    o.Faults = TSimFaults::None();
    o.FrontEnd = TSimFrontEnd::Ideal();
    o.Mixers = {UnityMixerLayout()};
    return o;
}

namespace {

// Gives one value per channel for a stereo line; for a mono line the caller has to cut the list to
// one value, as Source does.
TSimControl Volume(const std::string& Name, DWORD Initial)
{
    TSimControl c;
    c.Type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    c.ShortName = "Volume";
    c.Name = Name;
    c.Initial = {Initial, Initial};
    return c;
}

TSimControl Mute(const std::string& Name, bool Muted)
{
    TSimControl c;
    c.Type = MIXERCONTROL_CONTROLTYPE_MUTE;
    // Uniform means one value for all channels, so Initial holds a single entry even on a stereo
    // line.
    c.Flags = MIXERCONTROL_CONTROLF_UNIFORM;
    c.ShortName = "Mute";
    c.Name = Name;
    c.Initial = {Muted ? 1u : 0u};
    return c;
}

TSimLine Source(DWORD Type, const std::string& Short, const std::string& Name, DWORD Channels,
                TLineSignal Signal, DWORD Vol, bool Muted)
{
    TSimLine l;
    l.ComponentType = Type;
    l.ShortName = Short;
    l.Name = Name;
    l.Channels = Channels;
    l.Signal = Signal;
    TSimControl v = Volume(Name + " Volume", Vol);
    // A mono line such as the microphone gets one volume value, matching its channel count.
    if (Channels == 1)
        v.Initial = {Vol};
    l.Controls = {v, Mute(Name + " Mute", Muted)};
    return l;
}

} // namespace

// Builds two destinations: the speakers, fed by the wave output, and the recording side, where
// Line In carries the fixture. Volumes run from 0 to 0xFFFF, so 0xC000 is about three quarters of
// the range. The other sources have no signal and are there to be found and set.
TSimMixerLayout DefaultMixerLayout()
{
    TSimMixerLayout m;
    m.Name = "Simulated sound card";

    TSimDestination speakers;
    speakers.Line.ComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.Line.ShortName = "Speakers";
    speakers.Line.Name = "Speakers";
    speakers.Line.Channels = 2;
    speakers.Line.Controls = {Volume("Master Volume", 0xC000), Mute("Master Mute", false)};
    speakers.TargetType = MIXERLINE_TARGETTYPE_WAVEOUT;
    speakers.Sources = {
        Source(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave", "Wave", 2, TLineSignal::Wave, 0xC000,
               false),
        Source(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio", "CD Audio", 2,
               TLineSignal::None, 0x8000, false),
        Source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", "Line In", 2, TLineSignal::None, 0x8000,
               true),
    };

    TSimDestination recording;
    recording.Line.ComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    recording.Line.ShortName = "Recording";
    recording.Line.Name = "Recording Control";
    recording.Line.Channels = 2;
    TSimControl mux;
    mux.Type = MIXERCONTROL_CONTROLTYPE_MUX;
    mux.Flags = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
    mux.ShortName = "Source";
    mux.Name = "Recording Source";
    // Items are indexes into recording.Sources below, so 0 is Microphone, 1 Line In and 2 Aux.
    // Reordering the sources means changing these lists, and the mux value in UnityMixerLayout,
    // with them.
    mux.ItemSource = {0, 1, 2};
    mux.ItemNames = {"Microphone", "Line In", "Aux"};
    // The microphone, which has no signal, is selected at first. The fixture sits on Line In, so a
    // program has to switch the source to record it.
    mux.Initial = {1, 0, 0};
    recording.Line.Controls = {mux, Volume("Recording Volume", 0xC000)};
    recording.TargetType = MIXERLINE_TARGETTYPE_WAVEIN;
    recording.Sources = {
        Source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone", "Microphone", 1,
               TLineSignal::None, 0x8000, false),
        Source(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", "Line In", 2, TLineSignal::Fixture,
               0xA000, false),
        Source(MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, "Aux", "Aux", 2, TLineSignal::None, 0x8000,
               false),
    };
    m.Destinations = {speakers, recording};
    return m;
}

// Starts from the default layout, so lines, controls and their order stay the same and only
// initial values change. Filling in place keeps the number of values of each control: two for a
// stereo volume, one for the microphone's volume and for a mute.
TSimMixerLayout UnityMixerLayout()
{
    TSimMixerLayout m = DefaultMixerLayout();
    for (auto& d : m.Destinations) {
        auto unity = [](TSimLine& l) {
            for (auto& c : l.Controls) {
                if (c.Type == MIXERCONTROL_CONTROLTYPE_VOLUME)
                    std::fill(c.Initial.begin(), c.Initial.end(), 0xFFFFu);
                if (c.Type == MIXERCONTROL_CONTROLTYPE_MUTE)
                    std::fill(c.Initial.begin(), c.Initial.end(), 0u);
                if (c.Type == MIXERCONTROL_CONTROLTYPE_MUX)
                    c.Initial = {0, 1, 0}; // Line In, where the fixture is
            }
        };
        unity(d.Line);
        for (auto& s : d.Sources)
            unity(s);
    }
    return m;
}

namespace {

// True only when the whole text is one finite number: "12 dB" fails because parsing stops at the
// space, and "inf" is read but then refused. std::from_chars takes no leading plus, so that is
// skipped first, and it ignores the locale. Value may have been written even when the result is
// false, so callers pass a scratch variable.
bool ParseNumber(const std::string& Text, double& Value)
{
    size_t p = 0;
    if (!Text.empty() && Text[0] == '+')
        p = 1;
    const char* first = Text.data() + p;
    const char* last = Text.data() + Text.size();
    if (first == last)
        return false;
    auto [ptr, ec] = std::from_chars(first, last, Value);
    return ec == std::errc() && ptr == last && std::isfinite(Value);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string Text)
{
    for (char& c : Text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return Text;
}

// Fifteen significant digits hide binary rounding in the messages: 0.1 + 0.2 is written as 0.3.
// The point is a "." in every locale.
std::string Num(double v)
{
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("0");
}

} // namespace

// The list is built once, on the first call, and the reference stays valid afterwards. The loops
// add the keys of each input, "High-pass 0", "High-pass 1", "Low-pass 0" and so on. The spellings
// have to match those ReadSimOptions asks for, so a key added there belongs here too.
const std::vector<std::string>& SimOptionKeys()
{
    static const std::vector<std::string> Keys = [] {
        std::vector<std::string> k = {
            "Component", "Reference resistor", "Short", "Noise", "Noise seed", "Offset 0",
            "Offset 1",  "Gain mismatch",      "Delay", "Speed", "Card"};
        for (const char* Part :
             {"High-pass", "Low-pass", "Skew", "Input resistance", "Input capacitance"})
            for (const char* Input : {" 0", " 1"})
                k.push_back(std::string(Part) + Input);
        k.insert(k.end(), {"Crosstalk", "Fault"});
        return k;
    }();
    return Keys;
}

// Options comes in holding the defaults, and each key that is present and valid overwrites its own
// field. A missing key changes nothing; a bad one is logged, its field stays as it was, and
// reading goes on with the next key. The log is the only report of a bad value: Strict changes the
// wording of the messages, not what is stored.
void ReadSimOptions(const TSimOptionSource& Source, TSimOptions& Options,
                    const std::function<void(const std::string&)>& Log)
{
    auto bad = [&](const std::string& Key, const std::string& Value, const std::string& Expected,
                   const std::string& Default) {
        if (!Log)
            return;
        std::string Line = "Simulator: the value \"" + Value + "\" of key \"" + Key + "\"";
        if (!Source.Where.empty())
            Line += " in " + Source.Where;
        Line += " is not valid (" + Expected + ")";
        Log(Source.Strict ? Line + "." : Line + "; the default " + Default + " is used.");
    };
    // False when the key is missing or when the source has no lookup function at all; Value is to
    // be used only after true.
    auto text = [&](const std::string& Key, std::string& Value) {
        return Source.Value && Source.Value(Key, Value);
    };
    // A number in [Lo, Hi] (bounds included as flagged).
    auto number = [&](const std::string& Key, double& Target, double Lo, double Hi, bool LoOpen,
                      const std::string& Expected) {
        std::string v;
        if (!text(Key, v))
            return;
        double x = 0;
        // LoOpen shuts out the lower bound itself: a reference resistor of 0 is refused, while a
        // high-pass corner of 0 is accepted and means none. NaN never gets as far as these
        // comparisons, because ParseNumber refuses it.
        if (!ParseNumber(v, x) || x > Hi || x < Lo || (LoOpen && x == Lo)) {
            bad(Key, v, Expected, Num(Target));
            return;
        }
        Target = x;
    };

    std::string v;
    if (text("Component", v)) {
        // Parsed here only to test it; what is stored is the text.
        const TComponent c = TComponent::Parse(v);
        if (c.Valid())
            Options.Component = v;
        else if (Source.Strict && Log)
            Log(c.Error()); // names the text and the position already
        else
            bad("Component", v, c.Error(), Options.Component);
    }
    number("Reference resistor", Options.ReferenceResistor, 0, 1e9, true,
           "a resistance in ohms above 0 and at most 1e9");
    if (text("Short", v)) {
        if (v == "0" || v == "1")
            Options.Shorted = v == "1";
        else
            bad("Short", v, "0 or 1", Options.Shorted ? "1" : "0");
    }
    if (text("Noise", v)) {
        double db = 0;
        if (v == "off" || v == "Off" || v == "OFF")
            Options.Faults.Noise = false;
        else if (ParseNumber(v, db) && db <= 0 && db >= -200) {
            // The signal chain turns this level into a standard deviation of 10^(dB/20) of full
            // scale, so -60 gives 0.001. The value "off" leaves the level untouched and clears
            // only the switch.
            Options.Faults.Noise = true;
            Options.Faults.NoiseDb = db;
        } else
            bad("Noise", v, "dB relative to full scale from -200 to 0, or off",
                Options.Faults.Noise ? Num(Options.Faults.NoiseDb) : "off");
    }
    // The seed travels through a double, which holds every whole number up to 2^53 exactly; hence
    // the upper bound. The range check lets 2.5 through, so the comparison with floor refuses it
    // and the old seed stays.
    double seed = static_cast<double>(Options.Faults.NoiseSeed);
    number("Noise seed", seed, 1, 9007199254740992.0, false, "a whole number from 1 to 2^53");
    if (seed == std::floor(seed))
        Options.Faults.NoiseSeed = static_cast<std::uint64_t>(seed);
    else
        bad("Noise seed", Num(seed), "a whole number from 1 to 2^53",
            std::to_string(Options.Faults.NoiseSeed));
    number("Offset 0", Options.Faults.Offset[0], -0.5, 0.5, false,
           "a fraction of full scale from -0.5 to 0.5");
    number("Offset 1", Options.Faults.Offset[1], -0.5, 0.5, false,
           "a fraction of full scale from -0.5 to 0.5");
    // The option is one ratio but is stored as two gains, so the present ratio is worked out first
    // to serve as the default.
    double mismatch = Options.Faults.Gain[1] / Options.Faults.Gain[0] - 1;
    const double before = mismatch;
    number("Gain mismatch", mismatch, -0.5, 0.5, false, "a relative gain from -0.5 to 0.5");
    // Written back only when the key changed the ratio; otherwise gains such as 2 and 2.1 would be
    // rescaled and rounded for nothing. A mismatch of 0.01 gives the gains 1 and 1.01.
    if (mismatch != before) {
        Options.Faults.Gain[0] = 1;
        Options.Faults.Gain[1] = 1 + mismatch;
    }
    double delay = Options.Faults.DelayFrames;
    number("Delay", delay, 0, 48000, false, "whole frames from 0 to 48000");
    if (delay != std::floor(delay)) {
        // The text is fetched again so that the message quotes what was written, not the parsed
        // number.
        std::string given;
        text("Delay", given);
        bad("Delay", given, "whole frames from 0 to 48000",
            std::to_string(Options.Faults.DelayFrames));
    } else {
        Options.Faults.DelayFrames = static_cast<DWORD>(delay);
    }
    number("Speed", Options.Speed, 0, 1000, true, "times real time, above 0 and at most 1000");

    // The inputs' front ends: Card first, as the start the other keys change.
    TSimFrontEnd& fe = Options.FrontEnd;
    if (text("Card", v)) {
        const std::string lower = Lower(v);
        if (lower == "ideal")
            fe = TSimFrontEnd::Ideal();
        else if (lower == "ordinary")
            fe = TSimFrontEnd();
        else
            bad("Card", v, "ordinary or ideal", fe.IsIdeal() ? "ideal" : "ordinary");
    }
    const auto isOff = [](const std::string& Text) { return Lower(Text) == "off"; };
    for (int i = 0; i < 2; ++i) {
        TSimInputFrontEnd& in = fe.Input[i];
        const std::string n = " " + std::to_string(i);
        number("High-pass" + n, in.HighPassHz, 0, 1000, false,
               "a corner in Hz from 0 to 1000, 0 for none");
        // The corner is a fraction of the sampling rate, so 0.45 means 21600 Hz at 48000. It has
        // to stay below 0.5, half the rate. A stored 0 means no filter, which is why 0 is not
        // accepted as a number here and "off" is asked for.
        if (text("Low-pass" + n, v)) {
            double x = 0;
            if (isOff(v))
                in.LowPass = 0;
            else if (ParseNumber(v, x) && x >= 0.01 && x <= 0.49)
                in.LowPass = x;
            else
                bad("Low-pass" + n, v, "a fraction of the rate from 0.01 to 0.49, or off",
                    in.LowPass > 0 ? Num(in.LowPass) : "off");
        }
        number("Skew" + n, in.SkewFrames, -MaxSkewFrames, MaxSkewFrames, false,
               "a fraction of a frame from -1 to 1");
        if (text("Input resistance" + n, v)) {
            double x = 0;
            // No input resistance is stored as infinity, that is, no load on the source; the
            // message below tells the two cases apart with isfinite.
            if (isOff(v))
                in.InputOhms = std::numeric_limits<double>::infinity();
            else if (ParseNumber(v, x) && x > 0 && x <= 1e12)
                in.InputOhms = x;
            else
                bad("Input resistance" + n, v, "ohms above 0 and at most 1e12, or off",
                    std::isfinite(in.InputOhms) ? Num(in.InputOhms) : "off");
        }
        // The key is in picofarads, the field in farads: 100 becomes 1e-10. It is written back
        // only after a change, because going to picofarads and back could alter the last bits of
        // the stored value.
        double pf = in.InputFarads * 1e12;
        const double pfBefore = pf;
        number("Input capacitance" + n, pf, 0, 1e6, false, "picofarads from 0 to 1000000");
        if (pf != pfBefore)
            in.InputFarads = pf * 1e-12;
    }
    // Works like the noise level: "off" clears the switch and keeps the stored level.
    if (text("Crosstalk", v)) {
        double db = 0;
        if (isOff(v))
            fe.Crosstalk = false;
        else if (ParseNumber(v, db) && db <= 0 && db >= -200) {
            fe.Crosstalk = true;
            fe.CrosstalkDb = db;
        } else
            bad("Crosstalk", v, "dB from -200 to 0, or off",
                fe.Crosstalk ? Num(fe.CrosstalkDb) : "off");
    }
    if (text("Fault", v)) {
        // ParseSimFault fills a local plan and returns the reason for a refusal, empty on success,
        // so a refused text cannot leave Options.Fault half changed.
        TSimFaultPlan Plan;
        if (v.empty() || v == "none")
            Options.Fault = {};
        else if (const std::string Why = ParseSimFault(v, Plan); Why.empty())
            Options.Fault = Plan;
        else
            bad("Fault", v, Why, "none");
    }
}

} // namespace vornik::platform::sim

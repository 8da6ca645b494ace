/*
 * Turns the command line into a TOptions and builds the help text from the same tables. A table
 * entry ties an option's names to its help lines and to a function that checks the value, reports
 * a bad one through Fail and stores a good one. ParseOptions walks the arguments, looks up the
 * entry, hands it its value and stops at the first error. Rules between options are checked only
 * after the last argument, so related options may come in either order.
 */
#include "uMeasureOptions.h"

#include "uCommon.h"
#include "uEstimate.h"
#include "uMeasureText.h"
#include "uRefResistor.h"
#include "uSimCard.h"
#include "uVersion.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>

namespace {

// The whole text has to be the number: from_chars takes no leading space or plus sign, "12x"
// leaves R.ptr short of End, and a number too large for int sets R.ec. Value is written only on
// success, so a caller's default survives a failure. There is no upper limit here; callers with
// one test it themselves.
bool ParseInt(const std::string& Text, int Min, int& Value)
{
    int V = 0;
    const char* End = Text.data() + Text.size();
    const auto R = std::from_chars(Text.data(), End, V);
    if (R.ec != std::errc() || R.ptr != End || V < Min)
        return false;
    Value = V;
    return true;
}

// Written as !(V > 0) so that a NaN fails as well as zero and negative numbers. Value stays
// untouched on failure.
bool ParsePositive(const std::string& Text, long double& Value)
{
    long double V = 0;
    if (!TryStrToFloat(Text, V) || !std::isfinite(V) || !(V > 0))
        return false;
    Value = V;
    return true;
}

// "1kHz", "500Hz", "2.5 kHz": a frequency above 0 with its unit.
bool ParseFrequency(std::string Text, long double& Hz)
{
    long double Factor = 1;
    const auto Ends = [&Text](const char* Suffix) {
        const std::size_t n = std::strlen(Suffix);
        return Text.size() >= n && Text.compare(Text.size() - n, n, Suffix) == 0;
    };
    // kHz has to be tested first, because "1kHz" also ends in "Hz" and would otherwise be cut to
    // "1k" with a factor of 1.
    if (Ends("kHz")) {
        Factor = 1000;
        Text.resize(Text.size() - 3);
    } else if (Ends("Hz")) {
        Text.resize(Text.size() - 2);
    } else {
        // A number without a unit is refused. This keeps --spot unambiguous: "7" is a tone number
        // there, and "11" is an error and not 11 Hz.
        return false;
    }
    while (!Text.empty() && Text.back() == ' ')
        Text.pop_back();
    long double V = 0;
    // The product is tested too, since a finite number of kHz can overflow when multiplied by
    // 1000.
    if (!ParsePositive(Text, V) || !std::isfinite(V * Factor))
        return false;
    Hz = V * Factor;
    return true;
}

// What one option does with its value (empty for an option without one):
// false after writing the error.
using TApply = std::function<bool(TOptions& O, const std::string& Name, const std::string& V)>;

// One row of the option tables. The names are exact spellings of the same option. Apply gets the
// spelling that was typed, so that a message can repeat it.
struct TOptionSpec
{
    std::vector<const char*> Names;
    // Not looked at when OptionalNumber is set, because ParseOptions tests that flag first.
    bool TakesValue;
    const char* Help; // its lines of --help
    TApply Apply;
    // The value may be left out (it is taken when the next argument is a number).
    bool OptionalNumber = false;
};

// Sets a flag of TOptions.
TApply Set(bool TOptions::*Flag, bool Value = true)
{
    // The closure keeps the pointer to member and writes through it into whatever TOptions it is
    // given, so one function serves the plain flags. --no-calibrate and --no-prompt pass false to
    // clear theirs.
    return [Flag, Value](TOptions& O, const std::string&, const std::string&) {
        O.*Flag = Value;
        return true;
    };
}

// A path that may not be empty.
TApply Path(std::optional<std::string> TOptions::*Field)
{
    return [Field](TOptions& O, const std::string& Name, const std::string& V) {
        // Only an empty path is refused here; nothing is opened, so a path that cannot be read or
        // written passes the parse.
        if (V.empty()) {
            Fail(Name + ": empty path");
            return false;
        }
        O.*Field = V;
        return true;
    };
}

// A time above 0 and at most MaxSeconds.
bool ParseSeconds(const std::string& Name, const std::string& V, double& Seconds)
{
    long double S = 0;
    // The limit is tested on the long double, before the value is narrowed to double.
    if (!ParsePositive(V, S) || S > MaxSeconds) {
        Fail(Name + ": not a time above 0 and at most 1000000: " + V);
        return false;
    }
    Seconds = static_cast<double>(S);
    return true;
}

// The caller picks the field, so --input and --output share the check. 0 is valid because the
// lists are indexed from 0, and an empty optional means that no device was asked for. Whether the
// list has such an entry is not tested here.
bool ApplyDevice(std::optional<int>& Device, const std::string& Name, const std::string& V)
{
    int N = 0;
    if (!ParseInt(V, 0, N)) {
        Fail(Name + ": not a device number: " + V);
        return false;
    }
    Device = N;
    return true;
}

// SpeedGiven records that the option was there at all, so that Consistent can ask for --sim even
// if the value equals the default. "max" is a mode of its own and skips the numeric range.
bool ApplySpeed(TOptions& O, const std::string&, const std::string& V)
{
    O.SpeedGiven = true;
    if (V == "max") {
        O.SpeedMax = true;
        return true;
    }
    long double S = 0;
    if (!ParsePositive(V, S) || S < MinSpeed || S > 1000) {
        Fail("--speed: not a speed from 0.001 to 1000: " + V);
        return false;
    }
    O.Speed = static_cast<double>(S);
    return true;
}

// Levels are relative to full scale, so 0 dB is the largest accepted. The text is stored as typed,
// and whoever uses it has to tell "off" from a number again.
bool ApplyNoise(TOptions& O, const std::string&, const std::string& V)
{
    long double N = 0;
    if (V != "off" && !(TryStrToFloat(V, N) && std::isfinite(N) && N <= 0)) {
        Fail("--noise: not a level in dB (at most 0) or \"off\": " + V);
        return false;
    }
    O.Noise = V;
    return true;
}

bool ApplySpot(TOptions& O, const std::string&, const std::string& V)
{
    int N = 0;
    long double Hz = 0;
    // ParseInt fails on "1kHz" because it stops at the k, and the text then goes on to
    // ParseFrequency. "6" becomes index 5, as the user counts from 1 and the code from 0.
    if (ParseInt(V, 1, N) && N <= EstimateFrequencyCount) {
        O.SpotIndex = N - 1;
        // Drops the frequency of an earlier --spot, so that "--spot 1kHz --spot 3" ends with the
        // tone number alone.
        O.SpotHz.reset();
    } else if (ParseFrequency(V, Hz)) {
        O.SpotHz = Hz;
    } else {
        Fail("--spot: not a frequency number from 1 to 10 or a frequency such as 1kHz: " + V);
        return false;
    }
    return true;
}

const char* const UsageHead =
    "Usage: vornik-measure [options]\n"
    "Measures the component wired in series with the reference resistor and prints\n"
    "the readings of each display (about one second of signal each).\n"
    "\n";

// The exit codes are written out by hand here; changing one of the Exit constants means changing
// this text as well.
const char* const UsageTail =
    "\n"
    "The first display of a measurement averages a single block and is not printed.\n"
    "Exit codes: 0 readings made, 1 no readings (or the run stopped before all were\n"
    "made), 2 bad options, 3 no usable device (or one in use by another vornik or\n"
    "vornik-measure), 4 calibration failed, 5 readings made but the mixer settings\n"
    "not all given back, 6 readings made but the timeout reached before all of them\n"
    "(a line says how many were made).\n";

// The options in groups, each in the order of --help. The messages name the
// limits that the checks apply.
//
// The devices, the reference resistor and the length of the run.
const std::vector<TOptionSpec>& DeviceOptions()
{
    // A local static is built on the first call, so the table does not depend on the order in
    // which globals are initialised. It then lives until the program ends, which the pointers
    // returned by Find rely on.
    static const std::vector<TOptionSpec> Table = {
        {{"--input"},
         true,
         "  --input N          input device (index in the input list; default: first usable)\n",
         [](TOptions& O, const std::string& Name, const std::string& V) {
             return ApplyDevice(O.Input, Name, V);
         }},
        {{"--output"},
         true,
         "  --output N         output device (index in the output list)\n",
         [](TOptions& O, const std::string& Name, const std::string& V) {
             return ApplyDevice(O.Output, Name, V);
         }},
        {{"--list-devices"},
         false,
         "  --list-devices     print the device lists and exit\n",
         Set(&TOptions::ListDevices)},
        {{"-R", "--reference"},
         true,
         "  -R, --reference OHMS  reference resistor in ohms (10, 4.7k, 4k7), above 0 and\n"
         "                     at most 1 GOhm (default 10)\n",
         [](TOptions& O, const std::string& Name, const std::string& V) {
             // Parse understands forms such as 4k7 and supplies the reason shown in brackets; only
             // the value in ohms is kept.
             TRefResistor R;
             std::string Error;
             if (!TRefResistor::Parse(V, R, Error)) {
                 Fail(Name + ": not a resistance above 0 and at most 1 GOhm: " + V + " (" + Error +
                      ")");
                 return false;
             }
             O.R = R.Ohms();
             return true;
         }},
        {{"--swap"},
         false,
         "  --swap             input channel 1 (right) is the generator side\n",
         Set(&TOptions::Swap)},
        {{"--rate"},
         true,
         "  --rate N           sample rate in frames per second (default: the richest the\n"
         "                     devices accept)\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             int N = 0;
             // ParseInt checks the lower limit alone, so the upper one follows here: 999 fails in
             // the call, 1000001 in the comparison.
             if (!ParseInt(V, 1000, N) || N > 1000000) {
                 Fail("--rate: not a sample rate from 1000 to 1000000: " + V);
                 return false;
             }
             O.Rate = N;
             return true;
         }},
        {{"--displays"},
         true,
         "  --displays N       number of displays to print (default 1)\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             // Parsing straight into the option is fine because ParseInt leaves it alone on
             // failure. The upper limit in the message is that of int, which from_chars enforces:
             // 2147483648 is refused where int has 32 bits.
             if (!ParseInt(V, 1, O.Displays)) {
                 Fail("--displays: not a whole number from 1 to " +
                      std::to_string(std::numeric_limits<int>::max()) + ": " + V);
                 return false;
             }
             // Tells an explicit "--displays 1" from the default of 1; Consistent needs the
             // difference to refuse it together with --seconds.
             O.DisplaysGiven = true;
             return true;
         }},
        {{"--seconds"},
         true,
         "  --seconds S        measure for S seconds of signal instead (at most 1000000)\n",
         [](TOptions& O, const std::string& Name, const std::string& V) {
             double S = 0;
             if (!ParseSeconds(Name, V, S))
                 return false;
             O.Seconds = S;
             return true;
         }},
    };
    return Table;
}

// The calibration and its correction steps.
const std::vector<TOptionSpec>& CalibrationOptions()
{
    static const std::vector<TOptionSpec> Table = {
        {{"--no-calibrate"},
         false,
         "  --no-calibrate     measure with the calibration tables as they start\n",
         Set(&TOptions::Calibrate, false)},
        {{"--no-prompt"},
         false,
         "  --no-prompt        do not wait for Enter before and after the calibration\n"
         "                     (devices without a switchable fixture)\n",
         Set(&TOptions::Prompt, false)},
        {{"--open-calibration"},
         false,
         "  --open-calibration after the calibration, measure the crosstalk with the Zx\n"
         "                     terminals open (nothing connected)\n",
         Set(&TOptions::OpenCalibration)},
        {{"--load-calibration"},
         true,
         "  --load-calibration OHMS  then measure with a known resistor of OHMS in the\n"
         "                     place of Zx (the reference resistor as the input loads it)\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             // Unlike -R, this takes no upper limit beyond being finite.
             long double Ohms = 0;
             if (!ParsePositive(V, Ohms)) {
                 Fail("--load-calibration: not a resistance above 0: " + V);
                 return false;
             }
             O.LoadOhms = Ohms;
             return true;
         }},
        {{"--corrections-file"},
         true,
         "  --corrections-file PATH  read the channel corrections (response, open, load)\n"
         "                     from PATH at start and write them there when measured\n",
         Path(&TOptions::CorrectionsFile)},
        {{"--no-corrections"},
         false,
         "  --no-corrections   measure without the channel corrections\n",
         Set(&TOptions::NoCorrections)},
    };
    return Table;
}

// The simulated card.
const std::vector<TOptionSpec>& SimulatedCardOptions()
{
    // Apart from --sim itself, these options are refused by Consistent when --sim is missing. A
    // new one that makes sense only with the simulated card has to be added to that check too.
    static const std::vector<TOptionSpec> Table = {
        {{"--sim"},
         true,
         "  --sim COMPONENT    use only the simulated card, with Zx = COMPONENT\n"
         "                     (\"1mH + 1.5\", \"10uF\", \"220uH + 2\", \"100 || 1uF\")\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             O.Sim = V; // the card checks it
             return true;
         }},
        {{"--speed"},
         true,
         "  --speed X|max      simulated card's clock, times real time (0.001 to 1000; default\n"
         "                     1); max: the card runs exactly as fast as the program keeps up\n",
         ApplySpeed},
        {{"--noise"},
         true,
         "  --noise DB|off     simulated card's rms noise in dB of full scale (default -90)\n",
         ApplyNoise},
        {{"--sim-seed"},
         true,
         "  --sim-seed N       simulated card's noise sequence (a whole number from 1; default\n"
         "                     1): another seed, another realisation of the same noise\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             int N = 0;
             if (!ParseInt(V, 1, N)) {
                 Fail("--sim-seed: not a whole number of at least 1: " + V);
                 return false;
             }
             O.SimSeed = N;
             return true;
         }},
        {{"--sim-card"},
         true,
         "  --sim-card ordinary|ideal  simulated card's inputs: those of an ordinary card\n"
         "                     (coupling and anti-alias filters, skew, input impedance,\n"
         "                     crosstalk; the default) or ideal ones\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             // An exact comparison: "Ideal" with a capital is refused.
             if (V != "ordinary" && V != "ideal") {
                 Fail("--sim-card: not \"ordinary\" or \"ideal\": " + V);
                 return false;
             }
             O.SimCard = V;
             return true;
         }},
        {{"--sim-mixer"},
         true,
         "  --sim-mixer FILE   the simulated card keeps its mixer settings in FILE from one\n"
         "                     run to the next, as a real card does\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             if (V.empty()) {
                 Fail("--sim-mixer: needs a file name");
                 return false;
             }
             O.SimMixer = V;
             return true;
         }},
    };
    return Table;
}

// The readout, the measuring tones and the simulated card's faults.
const std::vector<TOptionSpec>& ReadoutOptions()
{
    static const std::vector<TOptionSpec> Table = {
        {{"--circuit"},
         true,
         "  --circuit series|parallel  equivalent circuit of the readout: Ls-Rs, Cs-Rs\n"
         "                     (default) or Lp-Rp, Cp-Rp\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             const auto Circuit = ParseEquivalentCircuit(V);
             if (!Circuit) {
                 Fail("--circuit: not \"series\" or \"parallel\": " + V);
                 return false;
             }
             O.Circuit = *Circuit;
             return true;
         }},
        {{"--tones"},
         true,
         "  --tones octave|standard  measuring signal: ten tones an octave apart (default)\n"
         "                     or the standard test frequencies 20, 50, 100, 120, 200,\n"
         "                     500 Hz, 1, 2, 5 and 10 kHz (at least 22050 frames per\n"
         "                     second)\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             const auto Tones = ParseToneSet(V);
             if (!Tones) {
                 Fail("--tones: not \"octave\" or \"standard\": " + V);
                 return false;
             }
             O.Tones = *Tones;
             return true;
         }},
        {{"--nominal"},
         true,
         "  --nominal VALUE    compare each reading with VALUE (100nF, 4k7, 10mH); needs\n"
         "                     --tolerance; the verdict (PASS, FAIL or AT LIMIT when the\n"
         "                     reading's uncertainty straddles a limit), the deviation\n"
         "                     and the bin of +-1, 2, 5, 10, 20 % in every output\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             // --nominal and --tolerance fill one TNominal between them, in either order. Each
             // starts from what the other left and stores the copy only on success: "--tolerance 5
             // --nominal 100nF" first sets TolerancePct, then adds Value and Unit beside it.
             TNominal N = O.Nominal.value_or(TNominal{});
             std::string Error;
             if (!ParseNominalValue(V, N.Value, N.Unit, Error)) {
                 Fail("--nominal: " + Error);
                 return false;
             }
             O.Nominal = N;
             return true;
         }},
        {{"--tolerance"},
         true,
         "  --tolerance PCT    the nominal value's tolerance in per cent (above 0, at\n"
         "                     most 100)\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             TNominal N = O.Nominal.value_or(TNominal{});
             std::string Error;
             if (!ParseTolerance(V, N.TolerancePct, Error)) {
                 Fail("--tolerance: " + Error);
                 return false;
             }
             O.Nominal = N;
             // Either of the two options makes O.Nominal present, so its presence does not show
             // that a tolerance was given; this flag does.
             O.ToleranceGiven = true;
             return true;
         }},
        {{"--speed-class"},
         true,
         "  --speed-class fast|medium|slow  a display every 0.25 s, 1 s (default) or 4 s\n"
         "                     of signal, averaging its blocks\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             const auto Speed = ParseSpeedClass(V);
             if (!Speed) {
                 Fail("--speed-class: not \"fast\", \"medium\" or \"slow\": " + V);
                 return false;
             }
             O.SpeedClass = *Speed;
             return true;
         }},
        {{"--spot"},
         true,
         "  --spot N|FREQ      spot reading at measuring frequency N (1 to 10, lowest\n"
         "                     first; default 6) or the one nearest to FREQ, written\n"
         "                     with its unit (1kHz, 500Hz)\n",
         ApplySpot},
        {{"--sim-fault"},
         true,
         "  --sim-fault KIND[@start|@measure]\n"
         "                     simulated card: inject a fault from the start (default) or\n"
         "                     mid-measurement; KIND is one of:\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             if (V.empty()) {
                 Fail("--sim-fault: needs a fault kind (the kinds are listed in the card's "
                      "README)");
                 return false;
             }
             // Plan is thrown away: the parse only finds a bad fault early, while the option keeps
             // the text.
             vornik::platform::sim::TSimFaultPlan Plan;
             if (const std::string Why = vornik::platform::sim::ParseSimFault(V, Plan);
                 !Why.empty()) {
                 Fail("--sim-fault: " + Why);
                 return false;
             }
             O.SimFault = V;
             return true;
         }},
    };
    return Table;
}

// Where the readings go, the run's limits and the log.
const std::vector<TOptionSpec>& OutputOptions()
{
    static const std::vector<TOptionSpec> Table = {
        {{"--csv"},
         false,
         "  --csv              CSV output, one row per frequency\n",
         [](TOptions& O, const std::string&, const std::string&) {
             // --csv, --json and --jsonl write the same field, so the last one on the command line
             // wins: "--csv --json" gives JSON.
             O.Format = TFormat::Csv;
             return true;
         }},
        {{"--json"},
         false,
         "  --json             JSON output, one object for the whole run\n",
         [](TOptions& O, const std::string&, const std::string&) {
             O.Format = TFormat::Json;
             return true;
         }},
        {{"--jsonl"},
         false,
         "  --jsonl            JSON lines output: one object per display, written and\n"
         "                     flushed as soon as it is made (a pipe or a file follows\n"
         "                     the measurement live)\n",
         [](TOptions& O, const std::string&, const std::string&) {
             O.Format = TFormat::JsonLines;
             return true;
         }},
        {{"--csv-file"},
         true,
         "  --csv-file PATH    also write the CSV to PATH\n",
         Path(&TOptions::CsvFile)},
        {{"--json-file"},
         true,
         "  --json-file PATH   also write the JSON to PATH\n",
         Path(&TOptions::JsonFile)},
        {{"--timeout"},
         true,
         "  --timeout S        give up after S seconds of wall time (at most 1000000)\n",
         [](TOptions& O, const std::string& Name, const std::string& V) {
             return ParseSeconds(Name, V, O.Timeout);
         }},
        {{"--scpi"},
         true,
         "  --scpi [PORT]      answer remote-control commands (SCPI) on TCP port PORT\n"
         "                     (default 5025; 0: any free port) while measuring; without\n"
         "                     --displays or --seconds, measure until interrupted\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             // An empty V means that the port was left out, and 5025 stays. 0 is let through as
             // the request for a free port.
             int Port = 5025;
             if (!V.empty() && (!ParseInt(V, 0, Port) || Port > 65535)) {
                 Fail("--scpi: not a port number from 0 to 65535: " + V);
                 return false;
             }
             O.ScpiPort = Port;
             return true;
         },
         true},
        {{"--scpi-listen"},
         true,
         "  --scpi-listen ADDRESS  listen for remote control on ADDRESS instead of the\n"
         "                     loopback address 127.0.0.1 (anyone who reaches it can\n"
         "                     drive the instrument)\n",
         [](TOptions& O, const std::string&, const std::string& V) {
             O.ScpiListen = V; // the server checks it
             O.ScpiListenGiven = true;
             return true;
         }},
        {{"-q", "--quiet"},
         false,
         "  -q, --quiet        no log lines on standard error\n",
         Set(&TOptions::Quiet)},
    };
    return Table;
}

// Every option, in the order of --help.
const std::vector<TOptionSpec>& Options()
{
    // Copies the groups into one list, once. The order of the groups here is the order of --help,
    // and a group left out would be neither found by Find nor shown to the user.
    static const std::vector<TOptionSpec> Table = [] {
        std::vector<TOptionSpec> All;
        for (const auto* Group : {&DeviceOptions(), &CalibrationOptions(), &SimulatedCardOptions(),
                                  &ReadoutOptions(), &OutputOptions()})
            All.insert(All.end(), Group->begin(), Group->end());
        return All;
    }();
    return Table;
}

// Matches whole names only: there are no abbreviations, and "--rate=48000" is unknown because the
// value has to be an argument of its own. Returns nullptr for an unknown name.
const TOptionSpec* Find(const std::string& Name)
{
    for (const TOptionSpec& Spec : Options())
        for (const char* N : Spec.Names)
            if (Name == N)
                return &Spec;
    return nullptr;
}

// The checks between options, once all are read.
bool Consistent(const TOptions& O)
{
    if (O.DisplaysGiven && O.Seconds) {
        Fail("--displays and --seconds exclude each other");
        return false;
    }
    // Tests that the options were given, not what they say, so "--speed 1" without --sim is
    // refused although 1 is the default.
    if ((O.SpeedGiven || O.Noise || O.SimSeed || O.SimCard || O.SimMixer || O.SimFault) && !O.Sim) {
        Fail("--speed, --noise, --sim-seed, --sim-card, --sim-mixer and --sim-fault need --sim");
        return false;
    }
    // The flag catches --nominal alone. The test of Value is for --tolerance alone, and works as
    // long as a fresh TNominal has a Value that is not above 0.
    if (O.Nominal && (!O.ToleranceGiven || !(O.Nominal->Value > 0))) {
        Fail("--nominal and --tolerance go together");
        return false;
    }
    if (O.ScpiListenGiven && !O.ScpiPort) {
        Fail("--scpi-listen needs --scpi");
        return false;
    }
    return true;
}

} // namespace

std::string UsageText()
{
    std::string Text = UsageHead;
    for (const TOptionSpec& Spec : Options()) {
        Text += Spec.Help;
        // The names are C strings, so == would compare addresses. The list of kinds is asked of
        // the simulated card, which keeps the help in step with it.
        if (std::strcmp(Spec.Names.front(), "--sim-fault") == 0)
            for (const auto& [Kind, What] : vornik::platform::sim::SimFaultKinds())
                Text += "                       " + Kind + ": " + What + "\n";
    }
    // These two have no table entry because ParseOptions answers them before it looks one up.
    Text += "  -h, --help         this text\n"
            "  --version          the program's version\n";
    return Text + UsageTail;
}

// Args begins with the first option, without the program's name. ExitOk with Done false means go
// on and measure; with Done true the answer is already printed and the caller should end. After
// ExitUsage, O may hold the options read before the error.
int ParseOptions(const std::vector<std::string>& Args, TOptions& O, bool& Done)
{
    Done = false;
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        // Answered as soon as it is reached: "--displays 3 --seconds 5 --help" prints the help,
        // since Consistent has not run yet, but an unknown option in front of --help still ends in
        // an error.
        if (A == "-h" || A == "--help") {
            std::cout << UsageText();
            Done = true;
            return ExitOk;
        }
        if (A == "--version") {
            std::cout << "vornik-measure " << VORNIK_VERSION << "\n";
            Done = true;
            return ExitOk;
        }
        const TOptionSpec* Spec = Find(A);
        if (!Spec) {
            Fail("unknown option: " + A + " (see --help)");
            return ExitUsage;
        }
        std::string Value;
        // Only a leading digit is looked at. "--scpi 5026" takes the port, "--scpi --csv" leaves
        // the value empty and goes on with --csv, and "--scpi 50x" takes "50x", which the option
        // then refuses.
        const bool NumberNext = i + 1 < Args.size() && !Args[i + 1].empty() &&
                                Args[i + 1][0] >= '0' && Args[i + 1][0] <= '9';
        if (Spec->OptionalNumber) {
            if (NumberNext)
                Value = Args[++i];
        } else if (Spec->TakesValue) {
            if (i + 1 >= Args.size()) {
                Fail("option " + A + " needs a value");
                return ExitUsage;
            }
            // Taken as it stands, even with a dash in front, which "--noise -60" needs. The other
            // side of this is that "--csv-file --help" names a file and prints no help.
            Value = Args[++i];
        }
        // The message has already been written by Apply, so nothing is added here.
        if (!Spec->Apply(O, A, Value))
            return ExitUsage;
    }
    return Consistent(O) ? ExitOk : ExitUsage;
}

// vornik-measure: the instrument without a window. It makes the same output
// and input channels as the main window, drives the same run control
// (calibration, level rules, estimate), and prints the readings of each
// display on standard output as a table, CSV or JSON; the log lines go to
// standard error.
//
// Exit codes: 0 readings were made; 1 the measurement gave no readings (the
// run ended, timed out or was interrupted); 2 bad options; 3 no usable sound
// device; 4 the calibration failed; 5 readings were made but the mixer
// settings could not all be given back.
#include "uAppPaths.h"
#include "uMessageTarget.h"
#include "uMixerControls.h"
#include "uMixerJournal.h"
#include "uReadingsText.h"
#include "uRunControl.h"
#include "uRunView.h"
#include "uSignalIn.h"
#include "uSignalOut.h"
#include "uSoundServices.h"
#include "uSteppedClockDriver.h"
#include "uVersion.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The enum is unscoped so that its values convert to the int that Run and main return. Scripts see
// these numbers as the exit status, so a new outcome needs a new number and the existing ones must
// keep theirs.
enum TExit {
    ExitOk = 0,
    ExitNoReadings = 1,
    ExitUsage = 2,
    ExitNoDevice = 3,
    ExitCalibration = 4,
    ExitMixerNotGivenBack = 5,
};

// Governs standard output alone. The files of --csv-file and --json-file are written whatever the
// format, so one run can print the table and fill both files.
enum class TFormat { Table, Csv, Json };

// Bounds of the times and the simulated clock: every wait and alarm derived
// from them stays far inside the range of its counter.
constexpr double MaxSeconds = 1e6;
// The limits are typed out again in the usage text and in the error messages of ParseOptions
// ("0.001", "1000000"), so a change here has to be made there as well.
constexpr double MinSpeed = 0.001;

// Filled by ParseOptions and passed to Run as const. An optional member tells "not given" from a
// chosen value, which the checks between options and the defaults of the channels depend on.
struct TOptions
{
    // Index in the channel's own device list, 0 or higher. Without a value the device the channel
    // took when it was made is kept.
    std::optional<int> Input;
    std::optional<int> Output;
    long double R = 10;
    bool Swap = false;
    std::optional<int> Rate;
    int Displays = 1;
    std::optional<double> Seconds;
    bool Calibrate = true;
    bool Prompt = true;
    std::optional<std::string> Sim;
    double Speed = 1;
    // Speed starts at 1, so its value cannot show whether --speed was used. This flag lets
    // ParseOptions refuse --speed without --sim even for "--speed 1".
    bool SpeedGiven = false;
    bool SpeedMax = false; // the card's clock follows the program: as fast as it runs
    // Kept as text because "off" is allowed beside a number. ParseOptions checks it, and Run
    // parses it a second time when it builds the card's options.
    std::optional<std::string> Noise;
    std::optional<std::string> SimCard;  // "ordinary" or "ideal"
    std::optional<std::string> SimMixer; // file keeping the simulated card's mixer
    std::optional<std::string> SimFault; // NAME[@start|@measure]
    TFormat Format = TFormat::Table;
    std::optional<std::string> CsvFile;
    std::optional<std::string> JsonFile;
    double Timeout = 0; // 0: chosen from the run's length
    bool Quiet = false;
    bool ListDevices = false;
    TEquivalentCircuit Circuit = TEquivalentCircuit::Series;
    // Counted from 0, while the option counts from 1: "--spot 6" is stored as 5.
    int SpotIndex = DefaultSpotIndex;  // used when SpotHz is not given
    std::optional<long double> SpotHz; // the nearest measuring frequency
    bool OpenCalibration = false;
    std::optional<long double> LoadOhms;
    std::optional<std::string> CorrectionsFile;
    bool NoCorrections = false;
};

// Limits and defaults are written here as plain text and are not derived from the constants or
// from TOptions, so a changed default or bound needs its line here changed by hand.
const char* const Usage =
    "Usage: vornik-measure [options]\n"
    "Measures the component wired in series with the reference resistor and prints\n"
    "the readings of each display (about one second of signal each).\n"
    "\n"
    "  --input N          input device (index in the input list; default: first usable)\n"
    "  --output N         output device (index in the output list)\n"
    "  --list-devices     print the device lists and exit\n"
    "  -R, --reference OHMS  reference resistor in ohms, above 0 (default 10)\n"
    "  --swap             input channel 1 (right) is the generator side\n"
    "  --rate N           sample rate in frames per second (default: the richest the\n"
    "                     devices accept)\n"
    "  --displays N       number of displays to print (default 1)\n"
    "  --seconds S        measure for S seconds of signal instead (at most 1000000)\n"
    "  --no-calibrate     measure with the calibration tables as they start\n"
    "  --no-prompt        do not wait for Enter before and after the calibration\n"
    "                     (devices without a switchable fixture)\n"
    "  --open-calibration after the calibration, measure the crosstalk with the Zx\n"
    "                     terminals open (nothing connected)\n"
    "  --load-calibration OHMS  then measure with a known resistor of OHMS in the\n"
    "                     place of Zx (the reference resistor as the input loads it)\n"
    "  --corrections-file PATH  read the channel corrections (response, open, load)\n"
    "                     from PATH at start and write them there when measured\n"
    "  --no-corrections   measure without the channel corrections\n"
    "  --sim COMPONENT    use only the simulated card, with Zx = COMPONENT\n"
    "                     (\"1mH + 1.5\", \"10uF\", \"220uH + 2\", \"100 || 1uF\")\n"
    "  --speed X|max      simulated card's clock, times real time (0.001 to 1000; default\n"
    "                     1); max: the card runs exactly as fast as the program keeps up\n"
    "  --noise DB|off     simulated card's rms noise in dB of full scale (default -90)\n"
    "  --sim-card ordinary|ideal  simulated card's inputs: those of an ordinary card\n"
    "                     (coupling and anti-alias filters, skew, input impedance,\n"
    "                     crosstalk; the default) or ideal ones\n"
    "  --sim-mixer FILE   the simulated card keeps its mixer settings in FILE from one\n"
    "                     run to the next, as a real card does\n"
    "  --circuit series|parallel  equivalent circuit of the readout: Ls-Rs, Cs-Rs\n"
    "                     (default) or Lp-Rp, Cp-Rp\n"
    "  --spot N|FREQ      spot reading at measuring frequency N (1 to 10, lowest\n"
    "                     first; default 6) or the one nearest to FREQ, written\n"
    "                     with its unit (1kHz, 500Hz)\n"
    "  --sim-fault KIND[@start|@measure]\n"
    "                     simulated card: inject a fault from the start (default) or\n"
    "                     mid-measurement; the kinds are listed in the card's README\n"
    "  --csv              CSV output, one row per frequency\n"
    "  --json             JSON output, one object for the whole run\n"
    "  --csv-file PATH    also write the CSV to PATH\n"
    "  --json-file PATH   also write the JSON to PATH\n"
    "  --timeout S        give up after S seconds of wall time (at most 1000000)\n"
    "  -q, --quiet        no log lines on standard error\n"
    "  -h, --help         this text\n"
    "  --version          the program's version\n"
    "\n"
    "The first display of a measurement averages a single block and is not printed.\n"
    "Exit codes: 0 readings made, 1 no readings, 2 bad options, 3 no usable device,\n"
    "4 calibration failed, 5 readings made but the mixer settings not all given back.\n";

// Set in a signal handler and read by ordinary code. volatile sig_atomic_t is the type the
// language allows for that, and the waiting code must read it afresh each time.
volatile std::sig_atomic_t Interrupted = 0;
// A byte written here by the signal handler wakes a waiting event loop.
int WakeFds[2] = {-1, -1};

// The first SIGINT or SIGTERM ends the run in order (the devices are closed
// and the mixer settings given back); a second one, or a run that cannot
// reach its own checks any more, ends the process at once.
void OnSignal(int)
{
    // The second signal skips Finish, so the devices are not closed in order and the mixers are
    // not given back by this process. Recover, called early in Run, deals with settings left
    // behind like that.
    if (Interrupted)
        std::_Exit(ExitNoReadings);
    // The flag is set before the byte is written: a loop woken by the pipe must already find it
    // set, or it would go back to sleep.
    Interrupted = 1;
    if (WakeFds[1] >= 0) {
        // The signal can arrive between a failed system call and the test of its errno, and write
        // may change errno. Saving and restoring it hides the handler from the interrupted code.
        const int Saved = errno;
        const char Byte = 1;
        (void)!write(WakeFds[1], &Byte, 1);
        errno = Saved;
    }
}

// Last resort for a run stuck where WaitFor no longer gets to test its timeout. It never returns,
// so unlike OnSignal it has no errno to restore.
void OnAlarm(int)
{
    // A fixed array and write are used because a handler may not use std::cerr or allocate memory.
    // The length leaves out the terminating zero.
    static const char Text[] = "vornik-measure: the devices stopped answering; giving up\n";
    (void)!write(STDERR_FILENO, Text, sizeof Text - 1);
    std::_Exit(ExitNoReadings);
}

// Control characters of a log line (a device name may hold any bytes) are
// shown as \xNN, so that nothing reaches the terminal as a command.
std::string Printable(const std::string& Text)
{
    std::string Out;
    // The bytes are taken as unsigned char: as signed values, those from 0x80 up would be
    // negative, pass the test below 0x20 and break up UTF-8 names. They are copied unchanged.
    for (const unsigned char C : Text) {
        if (C < 0x20 || C == 0x7f) {
            // The longest result is four characters and the terminating zero, for example \x0a for
            // a line feed, so eight bytes are enough.
            char Buf[8];
            std::snprintf(Buf, sizeof Buf, "\\x%02x", C);
            Out += Buf;
        } else {
            Out += static_cast<char>(C);
        }
    }
    return Out;
}

// A CSV field, quoted (its quotes doubled) when it holds a separator, a quote
// or a line break.
std::string CsvField(const std::string& Text)
{
    // A plain field is returned as it is. Otherwise the field is wrapped and each inner quote
    // doubled: 5" mic becomes "5"" mic".
    if (Text.find_first_of(",\"\r\n") == std::string::npos)
        return Text;
    std::string Out = "\"";
    for (const char C : Text)
        Out += C == '"' ? std::string("\"\"") : std::string(1, C);
    return Out + "\"";
}

// Each line of Rows (each ending with a line break) with "," + Columns at its end.
std::string WithDevices(const std::string& Rows, const std::string& Columns)
{
    std::string Out;
    std::size_t At = 0;
    // With Columns "in,out", the rows "a,1\nb,2\n" become "a,1,in,out\nb,2,in,out\n". Empty Rows
    // give an empty result, which the caller uses for the displays after the first, where no
    // header is wanted.
    while (At < Rows.size()) {
        const std::size_t End = Rows.find('\n', At);
        // Text after the last line break is copied without the columns; a row must end with a line
        // break to get them.
        if (End == std::string::npos) {
            Out += Rows.substr(At);
            break;
        }
        Out += Rows.substr(At, End - At) + "," + Columns + "\n";
        At = End + 1;
    }
    return Out;
}

// Writes the message and nothing more: the run goes on unless the caller returns an exit code. It
// does not look at --quiet, so errors are shown even then.
void Fail(const std::string& Text)
{
    std::cerr << "vornik-measure: " << Printable(Text) << "\n";
}

// Value is written only on success, so a caller may pass a field that holds its default, as
// --displays does.
bool ParseInt(const std::string& Text, int Min, int& Value)
{
    int V = 0;
    const char* End = Text.data() + Text.size();
    // from_chars takes no leading blanks and no plus sign and reports numbers too large for int.
    // Comparing the end pointer refuses trailing text: "12x" stops at the x and fails.
    const auto R = std::from_chars(Text.data(), End, V);
    if (R.ec != std::errc() || R.ptr != End || V < Min)
        return false;
    Value = V;
    return true;
}

bool ParsePositive(const std::string& Text, long double& Value)
{
    long double V = 0;
    // Infinity and NaN are refused along with zero and negative numbers, so callers can divide by
    // the value or compare it with a limit. Value is left alone on failure.
    if (!TryStrToFloat(Text, V) || !std::isfinite(V) || !(V > 0))
        return false;
    Value = V;
    return true;
}

// "1kHz", "500Hz", "2.5 kHz": a frequency above 0 with its unit.
bool ParseFrequency(std::string Text, long double& Hz)
{
    long double Factor = 1;
    // The lambda refers to Text, the function's own copy, so it sees the text as it is at the
    // moment of the call.
    const auto Ends = [&Text](const char* Suffix) {
        const std::size_t n = std::strlen(Suffix);
        return Text.size() >= n && Text.compare(Text.size() - n, n, Suffix) == 0;
    };
    // "kHz" must be tested before "Hz", since it ends with "Hz" too: the other order would leave
    // "1k" to be parsed as a number. The comparison is case-sensitive, so "khz" is refused.
    if (Ends("kHz")) {
        Factor = 1000;
        Text.resize(Text.size() - 3);
    } else if (Ends("Hz")) {
        Text.resize(Text.size() - 2);
    } else {
        return false;
    }
    // Blanks between number and unit go here: "2.5 kHz" is cut to "2.5 ", then "2.5", and gives
    // 2500.
    while (!Text.empty() && Text.back() == ' ')
        Text.pop_back();
    long double V = 0;
    // The product is tested as well, because a finite number near the top of the range can
    // overflow when multiplied by 1000.
    if (!ParsePositive(Text, V) || !std::isfinite(V * Factor))
        return false;
    Hz = V * Factor;
    return true;
}

// Returns ExitOk, or the exit code after writing the error.
int ParseOptions(const std::vector<std::string>& Args, TOptions& O, bool& Done)
{
    Done = false;
    bool DisplaysGiven = false;
    // Options are taken from left to right and later values replace earlier ones in the same
    // field. Conditions between options are tested after the loop, so their order on the command
    // line does not matter there.
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& A = Args[i];
        // Takes the next argument as the value and moves i past it. The argument is not examined,
        // so in "--sim --csv" the text "--csv" becomes the component.
        auto Value = [&](std::string& V) {
            if (i + 1 >= Args.size()) {
                Fail("option " + A + " needs a value");
                return false;
            }
            V = Args[++i];
            return true;
        };
        std::string V;
        // Returns at once with Done set, so the arguments after it are not looked at and main ends
        // before any device is opened.
        if (A == "-h" || A == "--help") {
            std::cout << Usage;
            Done = true;
            return ExitOk;
        } else if (A == "--version") {
            std::cout << "vornik-measure " << VORNIK_VERSION << "\n";
            Done = true;
            return ExitOk;
        } else if (A == "--input" || A == "--output") {
            if (!Value(V))
                return ExitUsage;
            int N = 0;
            if (!ParseInt(V, 0, N)) {
                Fail(A + ": not a device number: " + V);
                return ExitUsage;
            }
            (A == "--input" ? O.Input : O.Output) = N;
        } else if (A == "--list-devices") {
            O.ListDevices = true;
        } else if (A == "-R" || A == "--reference") {
            if (!Value(V))
                return ExitUsage;
            if (!ParsePositive(V, O.R)) {
                Fail(A + ": not a resistance above 0: " + V);
                return ExitUsage;
            }
        } else if (A == "--swap") {
            O.Swap = true;
        } else if (A == "--rate") {
            if (!Value(V))
                return ExitUsage;
            int N = 0;
            // ParseInt has a lower bound only, so the upper one is tested here. N is stored after
            // both tests, and O.Rate stays empty on an error.
            if (!ParseInt(V, 1000, N) || N > 1000000) {
                Fail("--rate: not a sample rate from 1000 to 1000000: " + V);
                return ExitUsage;
            }
            O.Rate = N;
        } else if (A == "--displays") {
            if (!Value(V))
                return ExitUsage;
            if (!ParseInt(V, 1, O.Displays)) {
                Fail("--displays: not a whole number of at least 1: " + V);
                return ExitUsage;
            }
            DisplaysGiven = true;
        } else if (A == "--seconds") {
            if (!Value(V))
                return ExitUsage;
            long double S = 0;
            if (!ParsePositive(V, S) || S > MaxSeconds) {
                Fail("--seconds: not a time above 0 and at most 1000000: " + V);
                return ExitUsage;
            }
            O.Seconds = static_cast<double>(S);
        } else if (A == "--no-calibrate") {
            O.Calibrate = false;
        } else if (A == "--no-prompt") {
            O.Prompt = false;
        } else if (A == "--open-calibration") {
            O.OpenCalibration = true;
        } else if (A == "--load-calibration") {
            if (!Value(V))
                return ExitUsage;
            long double Ohms = 0;
            if (!ParsePositive(V, Ohms)) {
                Fail("--load-calibration: not a resistance above 0: " + V);
                return ExitUsage;
            }
            O.LoadOhms = Ohms;
        } else if (A == "--corrections-file") {
            if (!Value(V))
                return ExitUsage;
            if (V.empty()) {
                Fail(A + ": empty path");
                return ExitUsage;
            }
            O.CorrectionsFile = V;
        } else if (A == "--no-corrections") {
            O.NoCorrections = true;
        } else if (A == "--sim") {
            if (!Value(V))
                return ExitUsage;
            O.Sim = V;
        } else if (A == "--speed") {
            if (!Value(V))
                return ExitUsage;
            long double S = 0;
            // "max" is not a number, so it is handled before the range test. Speed itself is left
            // as it was; Run looks at SpeedMax where the pace matters.
            if (V == "max") {
                O.SpeedMax = true;
                O.SpeedGiven = true;
                continue;
            }
            if (!ParsePositive(V, S) || S < MinSpeed || S > 1000) {
                Fail("--speed: not a speed from 0.001 to 1000: " + V);
                return ExitUsage;
            }
            O.Speed = static_cast<double>(S);
            O.SpeedGiven = true;
        } else if (A == "--noise") {
            if (!Value(V))
                return ExitUsage;
            long double N = 0;
            // Levels are relative to full scale, so 0 is the loudest allowed. TryStrToFloat stands
            // first in the chain because N means something only after it has succeeded.
            if (V != "off" && !(TryStrToFloat(V, N) && std::isfinite(N) && N <= 0)) {
                Fail("--noise: not a level in dB (at most 0) or \"off\": " + V);
                return ExitUsage;
            }
            O.Noise = V;
        } else if (A == "--sim-card") {
            if (!Value(V))
                return ExitUsage;
            if (V != "ordinary" && V != "ideal") {
                Fail("--sim-card: not \"ordinary\" or \"ideal\": " + V);
                return ExitUsage;
            }
            O.SimCard = V;
        } else if (A == "--sim-mixer") {
            if (!Value(V))
                return ExitUsage;
            if (V.empty()) {
                Fail("--sim-mixer: needs a file name");
                return ExitUsage;
            }
            O.SimMixer = V;
        } else if (A == "--circuit") {
            if (!Value(V))
                return ExitUsage;
            const auto Circuit = ParseEquivalentCircuit(V);
            if (!Circuit) {
                Fail("--circuit: not \"series\" or \"parallel\": " + V);
                return ExitUsage;
            }
            O.Circuit = *Circuit;
        } else if (A == "--spot") {
            if (!Value(V))
                return ExitUsage;
            int N = 0;
            long double Hz = 0;
            // A plain whole number is tried first and a frequency second. "6" selects index 5;
            // "1kHz" fails ParseInt at the k and goes on to ParseFrequency; "11" fails both, being
            // above the count and without a unit.
            if (ParseInt(V, 1, N) && N <= EstimateFrequencyCount) {
                O.SpotIndex = N - 1;
                // Run prefers SpotHz when it has a value, so an earlier "--spot 1kHz" must be
                // cleared for a later "--spot 3" to take effect.
                O.SpotHz.reset();
            } else if (ParseFrequency(V, Hz)) {
                O.SpotHz = Hz;
            } else {
                Fail("--spot: not a frequency number from 1 to 10 or a frequency such as "
                     "1kHz: " +
                     V);
                return ExitUsage;
            }
        } else if (A == "--sim-fault") {
            if (!Value(V))
                return ExitUsage;
            O.SimFault = V; // the card checks it
        } else if (A == "--csv" || A == "--json") {
            O.Format = A == "--csv" ? TFormat::Csv : TFormat::Json;
        } else if (A == "--csv-file" || A == "--json-file") {
            if (!Value(V))
                return ExitUsage;
            if (V.empty()) {
                Fail(A + ": empty path");
                return ExitUsage;
            }
            (A == "--csv-file" ? O.CsvFile : O.JsonFile) = V;
        } else if (A == "--timeout") {
            if (!Value(V))
                return ExitUsage;
            long double T = 0;
            if (!ParsePositive(V, T) || T > MaxSeconds) {
                Fail("--timeout: not a time above 0 and at most 1000000: " + V);
                return ExitUsage;
            }
            O.Timeout = static_cast<double>(T);
        } else if (A == "-q" || A == "--quiet") {
            O.Quiet = true;
        } else {
            Fail("unknown option: " + A + " (see --help)");
            return ExitUsage;
        }
    }
    // Displays has a default of 1, so only the separate flag shows that the option was used.
    // Without this check Seconds would silently win, as Run tests it first.
    if (DisplaysGiven && O.Seconds) {
        Fail("--displays and --seconds exclude each other");
        return ExitUsage;
    }
    // These settings reach the simulated card through the options Run builds for --sim and would
    // be ignored without it, so they are refused instead.
    if ((O.SpeedGiven || O.Noise || O.SimCard || O.SimMixer || O.SimFault) && !O.Sim) {
        Fail("--speed, --noise, --sim-card, --sim-mixer and --sim-fault need --sim");
        return ExitUsage;
    }
    return ExitOk;
}

// The view of a program without a window: log lines to standard error,
// readings handed on; nothing else is shown.
class TConsoleView : public TRunView
{
public:
    explicit TConsoleView(bool Quiet) : FQuiet(Quiet) {}

    void Log(const std::string& Text, bool Normal) override
    {
        // Counting comes before the test of FQuiet because Run judges the calibration by this
        // number, which must not depend on --quiet. Saturation lines are recognised by their
        // opening words, so rewording that message elsewhere would make them count as errors.
        if (!Normal && Text.rfind("Saturation. Channel: ", 0) != 0)
            ++ErrorLines;
        if (FQuiet)
            return;
        std::cerr << (Normal ? "" : "error: ") << Printable(Text) << "\n";
    }
    void SetBottomAxis(bool, const std::string&) override {}
    void SetSeriesTitle(TSeries, const std::string&) override {}
    void ClearSeries(TSeries) override {}
    void SetSeriesPoints(TSeries, const std::vector<double>&, const std::vector<double>&) override
    {
    }
    void SetImpedanceCaption(const std::string&) override {}
    void ShowRecording(bool, const std::string&) override {}
    void ShowRunMode(TRunMode) override {}
    void ShowReadings(const TImpedanceDisplay& Display, const TSeriesValues& Series) override
    {
        // The function is empty until Run sets it just before the measurement, so readings shown
        // during the calibration or the open and load steps are dropped.
        if (OnReadings)
            OnReadings(Display, Series);
    }

    // Error lines other than the level rules' saturation lines.
    int ErrorLines = 0;
    std::function<void(const TImpedanceDisplay&, const TSeriesValues&)> OnReadings;

private:
    bool FQuiet;
};

// A simulated card on a stepped clock, moved on by the program itself whenever
// its event loop (its own waits and those of the channels) passes by.
std::unique_ptr<vornik::platform::TSteppedClockDriver> SteppedDriver;

// Runs the event loop until Done() holds; false on timeout or interruption.
bool WaitFor(const std::function<bool()>& Done, double Seconds)
{
    // Tested before anything else, so a condition that already holds counts as success even with
    // no time left or after an interruption.
    if (Done())
        return true;
    if (SteppedDriver) {
        // The card moves on by a few milliseconds of sound at each pass of the
        // loop, so that no block is ever late.
        QElapsedTimer Clock;
        Clock.start();
        // This path has neither timer nor socket notifier: the lambda is polled instead and ends
        // the wait on a signal or when the wall time is used up. elapsed() counts milliseconds,
        // hence the factor 1000.
        return SteppedDriver->RunUntil(Done, UINT64_MAX, [&] {
            return Interrupted || Clock.elapsed() > static_cast<qint64>(Seconds * 1000);
        });
    }
    // Everything Done() looks at changes in the handlers of the event loop
    // (device messages, the run control's callbacks), so it is tested each
    // time the loop has handled what was pending and is about to sleep (and
    // when it wakes, for a loop that never runs out of work); the loop sleeps
    // until the next event, the timeout or a signal.
    if (Interrupted)
        return false;
    QEventLoop Loop;
    bool Ok = false;
    // Done() is tested before Interrupted, so a wait whose condition came true together with the
    // signal still reports success.
    const auto Check = [&] {
        if (Done()) {
            Ok = true;
            Loop.quit();
        } else if (Interrupted) {
            Loop.quit();
        }
    };
    // The dispatcher of this thread, which exists because main makes the QCoreApplication first.
    // Its signals are used because Done() is an arbitrary condition with no signal of its own.
    QAbstractEventDispatcher* const Dispatcher = QAbstractEventDispatcher::instance();
    const QMetaObject::Connection BeforeSleep =
        QObject::connect(Dispatcher, &QAbstractEventDispatcher::aboutToBlock, &Loop, Check);
    const QMetaObject::Connection AfterWake =
        QObject::connect(Dispatcher, &QAbstractEventDispatcher::awake, &Loop, Check);
    QTimer Timeout;
    Timeout.setSingleShot(true);
    Timeout.setTimerType(Qt::CoarseTimer);
    // Done() is asked a last time, so an event handled just before the timeout is not reported as
    // a failure.
    QObject::connect(&Timeout, &QTimer::timeout, &Loop, [&] {
        Ok = Done();
        Loop.quit();
    });
    // The timer takes an int of milliseconds. The cap of 2e6 seconds gives 2,000,000,000, below
    // the limit of 2,147,483,647; a longer wait would overflow the cast.
    Timeout.start(static_cast<int>(std::min(Seconds, 2e6) * 1000));
    std::unique_ptr<QSocketNotifier> Wake;
    if (WakeFds[0] >= 0) {
        Wake = std::make_unique<QSocketNotifier>(WakeFds[0], QSocketNotifier::Read);
        QObject::connect(Wake.get(), &QSocketNotifier::activated, &Loop, [&] {
            char Byte = 0;
            // The pipe has to be emptied, since the notifier fires as long as there is something
            // to read and the loop would spin. The read end is non-blocking, so the read after the
            // last byte fails and ends this loop. Check then sees Interrupted.
            while (read(WakeFds[0], &Byte, 1) == 1) {
            }
        });
    }
    Loop.exec();
    // Both connections call Check, which refers to local variables of this function, so they are
    // cut before it returns.
    QObject::disconnect(BeforeSleep);
    QObject::disconnect(AfterWake);
    return Ok;
}

// The lines of After that Before does not hold, as "old -> new" where the
// control is the same.
std::vector<std::string> ChangedLines(const std::string& Before, const std::string& After)
{
    // Splits without the line breaks. A last line without a break is kept, and a final break adds
    // no empty line.
    auto Lines = [](const std::string& Text) {
        std::vector<std::string> L;
        std::size_t At = 0;
        while (At < Text.size()) {
            const std::size_t End = Text.find('\n', At);
            L.push_back(Text.substr(At, End == std::string::npos ? std::string::npos : End - At));
            At = End == std::string::npos ? Text.size() : End + 1;
        }
        return L;
    };
    const auto B = Lines(Before);
    const auto A = Lines(After);
    std::vector<std::string> Changed;
    // Lines are paired by position, not by name. "Mic:30" against "Mic:45" gives "Mic:30 -> 45",
    // the text after the last colon; a line without a colon is shown whole, as npos + 1 is 0.
    // Lines found only in Before are not listed here, but the comparison of the whole reports in
    // Run notices them.
    for (std::size_t i = 0; i < A.size(); ++i)
        if (i >= B.size() || A[i] != B[i])
            Changed.push_back(i < B.size() ? B[i] + " -> " + A[i].substr(A[i].rfind(':') + 1)
                                           : A[i]);
    return Changed;
}

// Goes to standard error so that standard output holds nothing but readings. What is typed is
// ignored, and at the end of input getline returns at once, so the run goes on as if Enter had
// been pressed.
void Prompt(const std::string& Text)
{
    std::cerr << Text << std::flush;
    std::string Line;
    std::getline(std::cin, Line);
}

// The star marks the device each channel holds at the moment. Run calls this before PickDevice, so
// the star shows the channel's own choice and not the one of --input or --output.
void ListDevices(TSignalOut& Out, TSignalIn& In)
{
    std::string Name;
    std::cout << "Output devices:\n";
    for (int i = 0; i < Out.GetDeviceCount(); ++i) {
        Out.GetDeviceName(i, Name);
        std::cout << "  " << i << ": " << Printable(Name) << (i == Out.GetDevice() ? " *" : "")
                  << "\n";
    }
    std::cout << "Input devices:\n";
    for (int i = 0; i < In.GetDeviceCount(); ++i) {
        In.GetDeviceName(i, Name);
        std::cout << "  " << i << ": " << Printable(Name) << (i == In.GetDevice() ? " *" : "")
                  << "\n";
    }
}

// Picks device Index of a channel; false (with the error) when it is not
// there or cannot be used.
template <class TChannel> bool PickDevice(TChannel& Channel, const char* Side, int Index)
{
    // Only the upper end needs a test, since ParseOptions lets no negative number through. With 2
    // devices the valid numbers are 0 and 1.
    if (Index >= Channel.GetDeviceCount()) {
        Fail(std::string(Side) + " device " + std::to_string(Index) + " not found (" +
             std::to_string(Channel.GetDeviceCount()) + " devices)");
        return false;
    }
    Channel.SetDevice(Index);
    // SetDevice is judged by its effect: a channel that did not take the device still answers with
    // another index.
    if (Channel.GetDevice() != Index) {
        Fail(std::string(Side) + " device " + std::to_string(Index) + " cannot be used");
        return false;
    }
    return true;
}

// Takes the run through its phases: choose the sound backend, restore and record the mixers, open
// the channels, calibrate, do the open and load steps, measure, and print. Once Finish is defined,
// each return goes through it, so the channels are closed and the mixers compared on failures too.
// New returns must do the same.
int Run(const TOptions& O)
{
    // A simulated card of the user's choice replaces every other device.
    if (O.Sim) {
        // to_chars writes the shortest text that reads back as the same double and ignores the
        // locale, so the decimal sign is a point under any language setting. 10 becomes "10".
        auto Number = [](long double V) {
            char Text[64];
            const auto End = std::to_chars(Text, Text + sizeof Text, static_cast<double>(V)).ptr;
            return std::string(Text, End);
        };
        vornik::platform::TBackendChoice Sim{"sim", {{"component", *O.Sim}}, false};
        Sim.Options.emplace_back("reference resistor", Number(O.R));
        Sim.Options.emplace_back("speed", Number(O.Speed));
        if (O.SpeedMax)
            Sim.Options.emplace_back("clock", "stepped");
        // N is filled by the TryStrToFloat in the condition and used only in the branch where that
        // succeeded. A level of -250 is passed on as -200.
        if (O.Noise) {
            long double N = 0;
            // Below -200 dB the noise is far under the quantisation anyway.
            Sim.Options.emplace_back("noise", *O.Noise == "off" || !TryStrToFloat(*O.Noise, N)
                                                  ? std::string("off")
                                                  : Number(std::max<long double>(N, -200)));
        }
        if (O.SimCard)
            Sim.Options.emplace_back("card", *O.SimCard);
        if (O.SimMixer)
            Sim.Options.emplace_back("mixer file", *O.SimMixer);
        if (O.SimFault)
            Sim.Options.emplace_back("fault", *O.SimFault);
        // Has to come before the mixers are read and the channels are made, so that both already
        // work with the simulated card. Nothing is open yet, so a refusal returns directly and not
        // through Finish.
        const std::string Error = vornik::platform::ConfigureSoundServices({{Sim}});
        if (!Error.empty()) {
            Fail("--sim: " + Error);
            return ExitUsage;
        }
        // The presence of this object switches WaitFor from the sleeping event loop to moving the
        // card on by itself, for the calibration and the measurement alike.
        if (O.SpeedMax)
            SteppedDriver = std::make_unique<vornik::platform::TSteppedClockDriver>();
    }

    // Control reports to this view, so the view is declared first and thereby destroyed after it.
    // The same holds for Owner and the two channels it is passed to.
    TConsoleView View(O.Quiet);
    TRunControl Control(View);
    // Mixer settings that a run which did not end cleanly left changed are
    // given back before anything else touches the mixers.
    TMixerJournal::Instance().SetFolder(
        std::filesystem::path(vornik::platform::SettingsFilePath()).parent_path().string());
    TMixerJournal::Instance().Recover(Control.LogEvent());
    // The mixers as the user left them (after that), to be found so again at the end.
    const std::string MixerBefore = vornik::platform::MixerStateReport();
    QObject Owner;
    bool Ok = false;
    std::unique_ptr<TSignalOut> Out;
    std::unique_ptr<TSignalIn> In;
    auto Finish = [&](int Code) {
        // The run control was attached to the bare pointers of both channels, so it has to let go
        // before they are destroyed. The second mixer report is taken after the channels are
        // closed, when their settings should have been given back.
        Control.Detach();
        In.reset();
        Out.reset();
        // The mixer wrote a line for each control it could not give back.
        bool GivenBack = TMixerControls::GiveBackFailures() == 0;
        // Where no report was available at the start there is nothing to compare with, and the
        // count of failures alone decides.
        if (!MixerBefore.empty()) {
            const std::string After = vornik::platform::MixerStateReport();
            for (const std::string& Line : ChangedLines(MixerBefore, After))
                Fail("mixer left changed: " + Line);
            if (After != MixerBefore)
                GivenBack = false;
            else if (!O.Quiet)
                std::cerr << "The mixer is as it was before the run.\n";
        }
        if (!GivenBack) {
            Fail("the mixer settings were not all given back");
            // An earlier failure keeps its own code: a failed calibration still ends with 4 when
            // the mixers differ, and only a successful run is turned into 5.
            if (Code == ExitOk)
                Code = ExitMixerNotGivenBack;
        }
        return Code;
    };
    Out = std::make_unique<TSignalOut>(&Owner, Ok, Control.LogEvent());
    if (!Ok) {
        Fail("no usable sound output device");
        return Finish(ExitNoDevice);
    }
    // Cleared again so that the true left by the output channel cannot pass for success of the
    // input channel.
    Ok = false;
    In = std::make_unique<TSignalIn>(&Owner, Ok, Control.LogEvent());
    if (!Ok) {
        Fail("no usable sound input device");
        return Finish(ExitNoDevice);
    }
    // The channels must exist for their lists to be read, so listing needs a usable output and
    // input and otherwise ends with code 3.
    if (O.ListDevices) {
        ListDevices(*Out, *In);
        return Finish(ExitOk);
    }
    if ((O.Output && !PickDevice(*Out, "output", *O.Output)) ||
        (O.Input && !PickDevice(*In, "input", *O.Input)))
        return Finish(ExitNoDevice);
    std::string InName;
    std::string OutName;
    In->GetDeviceName(In->GetDevice(), InName);
    Out->GetDeviceName(Out->GetDevice(), OutName);
    // Both names stay the same for the whole run, so the columns are built once. Printable comes
    // first and turns line breaks into visible text; CsvField then has commas and quotes left to
    // deal with.
    const std::string DeviceColumns =
        CsvField(Printable(InName)) + "," + CsvField(Printable(OutName));
    if (!O.Sim) {
        // The simulated card is the only device with a switchable fixture; it
        // is listed after the real devices, and takes their numbers when they
        // are gone (a sound server that stopped): never measure it unawares.
        const int InDevice = In->GetDevice();
        // The index is tested for being 0 or more before the casts below, because -1 turned into
        // an unsigned number would ask for a device far outside the list.
        const int OutDevice = Out->GetDevice();
        const bool SimIn =
            InDevice >= 0 && vornik::platform::WaveInFixture(static_cast<UINT>(InDevice));
        const bool SimOut =
            OutDevice >= 0 && vornik::platform::WaveOutFixture(static_cast<UINT>(OutDevice));
        // This is a warning and not an error: the run continues on the simulated card. It is
        // printed with --quiet too, since the readings would otherwise look like those of real
        // hardware.
        if (SimIn || SimOut)
            std::cerr << "vornik-measure: no real sound device: the "
                      << (SimIn && SimOut ? "input and the output are"
                          : SimIn         ? "input is"
                                          : "output is")
                      << " the simulated sound card (input " << InDevice << " \""
                      << Printable(InName) << "\", output " << OutDevice << " \""
                      << Printable(OutName)
                      << "\"); --list-devices lists the devices, --sim chooses the "
                         "simulator on purpose\n";
    }

    if (O.Rate) {
        const DWORD Rate = static_cast<DWORD>(*O.Rate);
        In->SetSampleRate(Rate);
        Out->SetSampleRate(Rate);
        // The rate is read back to learn whether the input took it. A device that stays at another
        // rate ends the run with code 3 before anything is started.
        if (In->GetSampleRate() != Rate) {
            Fail("the input device does not record at " + std::to_string(Rate) +
                 " frames per second");
            return Finish(ExitNoDevice);
        }
    }

    // The same start button serves calibration and measurement, and the mode set beforehand
    // decides which one it starts. It is switched to Measurement further down, after the
    // calibration.
    Control.SetRunMode(TRunMode::Calibration);
    Control.Attach(Out.get(), In.get());
    Control.SetRefResistance(O.R);
    Control.SetSwap(O.Swap);
    // A display averages one second of signal, whatever the device's pace.
    Control.UseRecordedTime(true);

    // A simulated card at speed 0.1 needs ten times the wall time for the same signal. With "max"
    // there is no fixed ratio, and the timeout is reckoned as for real time.
    const double Pace = O.Sim && !O.SpeedMax ? O.Speed : 1.0;
    const double Length = O.Seconds ? *O.Seconds : O.Displays;
    // One display at normal speed gives 30 + 3 * (1 + 4) / 1 = 45 seconds; at speed 0.1 it is 180.
    // A million seconds at speed 0.001 would come to about 3e9 and is cut to MaxSeconds, which
    // keeps the timers and the alarm in range.
    const double Timeout =
        O.Timeout > 0 ? O.Timeout : std::min(MaxSeconds, 30 + 3 * (Length + 4) / Pace);
    QElapsedTimer Wall;
    Wall.start();
    // Far beyond the timeout the run's own checks have stopped being reached.
    std::signal(SIGALRM, OnAlarm);
    // The alarm comes at least 30 seconds after the timeout, so the orderly end has time to happen
    // first. The added 30 also matters for a timeout below 1 second, which the cast makes 0:
    // alarm(0) would set no alarm.
    alarm(static_cast<unsigned>(Timeout) + 30);
    // The phases share one timeout, so each wait gets what the earlier ones left over. Once it is
    // used up the result is 0 and not negative.
    auto Left = [&] { return std::max(0.0, Timeout - static_cast<double>(Wall.elapsed()) / 1000); };

    if (O.CorrectionsFile)
        Control.UseCompensationFile(*O.CorrectionsFile);

    const int Device = In->GetDevice();
    // Decides whether hands are needed: with a switchable fixture no prompt to join, open or
    // connect the terminals is shown.
    const bool HasFixture =
        Device >= 0 && vornik::platform::WaveInFixture(static_cast<UINT>(Device)) != nullptr;

    if (O.Calibrate) {
        if (!HasFixture && O.Prompt)
            Prompt("Join the Zx terminals with a wire, then press Enter.");
        // Lines logged while the devices were being opened must not count against the calibration,
        // which is judged by this number further down.
        View.ErrorLines = 0;
        Control.btnStartClick(nullptr);
        // Waits for either of two outcomes, because reaching the lowest output level with the
        // input still overloaded is noticed before the run itself has ended.
        const bool Ended = WaitFor(
            [&] { return Control.GetLastEnd() != TRunEnd::None || Control.OutputLimitReached(); },
            Left());
        // Ended is also true for the output limit, so the kind of end has to be tested as well.
        // Just CalibrationDone goes on to the measurement.
        if (!Ended || Control.GetLastEnd() != TRunEnd::CalibrationDone) {
            // A run that timed out, was interrupted or hit the output limit may still be going and
            // has to be told to stop before Finish closes the channels.
            if (Control.GetState() != TRunState::Idle) {
                Control.btnStopCalibrationClick(nullptr);
                WaitFor([&] { return Control.GetState() == TRunState::Idle; }, 5);
            }
            Fail(Interrupted ? "calibration interrupted"
                 : Control.OutputLimitReached()
                     ? "calibration failed: the input is overloaded at the lowest output level"
                 : Ended ? "calibration failed"
                         : "calibration timed out");
            return Finish(Interrupted ? ExitNoReadings : ExitCalibration);
        }
        // A calibration can come to its regular end and still be useless, so it must also have
        // logged no error and left at least one attenuation in the input channel.
        if (View.ErrorLines > 0 || In->GetAttenuationCount() < 1) {
            Fail("calibration failed (see the error lines above)");
            return Finish(ExitCalibration);
        }
    }
    // The open and load steps, each a run of its own; the terminals as each
    // step needs them.
    const bool Steps = O.OpenCalibration || O.LoadOhms;
    // Waits for the run to become idle whatever the reason and takes success from the kind of end
    // alone: a step that was stopped, timed out or interrupted does not end with StepDone.
    auto RunStep = [&](const std::string& Instruction, const std::function<void()>& Start) {
        if (!HasFixture && O.Prompt)
            Prompt(Instruction);
        Start();
        WaitFor([&] { return Control.GetState() == TRunState::Idle; }, Left());
        // The result of the wait above is not used; the state says directly whether something is
        // still running and has to be stopped.
        if (Control.GetState() != TRunState::Idle) {
            Control.btnStopCalibrationClick(nullptr);
            WaitFor([&] { return Control.GetState() == TRunState::Idle; }, 5);
        }
        return Control.GetLastEnd() == TRunEnd::StepDone;
    };
    // Set before the steps as well, so they and the final start happen in measurement mode, also
    // after --no-calibrate.
    Control.SetRunMode(TRunMode::Measurement);
    if (O.OpenCalibration &&
        !RunStep(O.Calibrate ? "Remove the wire and leave the Zx terminals open, then press Enter."
                             : "Leave the Zx terminals open (nothing connected), then press Enter.",
                 [&] { Control.btnStartOpenCalibrationClick(nullptr); })) {
        Fail(Interrupted ? "open calibration interrupted" : "open calibration failed");
        return Finish(Interrupted ? ExitNoReadings : ExitCalibration);
    }
    if (O.LoadOhms &&
        !RunStep("Connect the known resistor of " + FloatToStrG(*O.LoadOhms, 6) +
                     " Ohm between the Zx terminals, then press Enter.",
                 [&] { Control.btnStartLoadCalibrationClick(nullptr, *O.LoadOhms); })) {
        Fail(Interrupted ? "load calibration interrupted" : "load calibration failed");
        return Finish(Interrupted ? ExitNoReadings : ExitCalibration);
    }
    // Without calibration and steps the terminals were never touched, so there is nothing to ask.
    // The wire is mentioned only when no step followed the calibration, as the open and load steps
    // have already had it taken off.
    if ((O.Calibrate || Steps) && !HasFixture && O.Prompt)
        Prompt(O.Calibrate && !Steps
                   ? "Remove the wire and connect the component, then press Enter."
                   : "Connect the component, then press Enter.");
    // Placed after the corrections file and the steps, so that whatever they put in place is
    // dropped too before the readings are made.
    if (O.NoCorrections)
        Control.ClearCompensation();

    // Both files are opened before the measurement, so a path that cannot be written ends the run
    // before any readings are made. An existing file is emptied here, even if the measurement then
    // gives nothing.
    std::ofstream CsvFile;
    std::ofstream JsonFile;
    if (O.CsvFile) {
        CsvFile.open(*O.CsvFile, std::ios::out | std::ios::trunc);
        if (!CsvFile) {
            Fail("cannot write " + *O.CsvFile + ": " + std::strerror(errno));
            return Finish(ExitUsage);
        }
    }
    if (O.JsonFile) {
        JsonFile.open(*O.JsonFile, std::ios::out | std::ios::trunc);
        if (!JsonFile) {
            Fail("cannot write " + *O.JsonFile + ": " + std::strerror(errno));
            return Finish(ExitUsage);
        }
    }

    // The readings: the first display (one block) is skipped.
    int Seen = 0;
    int Printed = 0;
    double SignalSeconds = 0;
    bool Enough = false;
    std::string Json;
    // Can be worked out only now, as it depends on whether the JSON file is open.
    const bool WantJson = O.Format == TFormat::Json || JsonFile.is_open();
    // For the simulated card: blocks estimated against blocks the card made
    // between the first and the last display (its clock runs Speed times
    // faster than the wall clock).
    double FirstDisplayWall = 0;
    double LastDisplayWall = 0;
    long long BlocksKept = 0;
    std::uint32_t BlockLength = 0;
    std::uint32_t BlockRate = 0;
    // The lambda holds references to the variables around it, so they have to live until Finish
    // has detached the run control. It is called from within the event loop while WaitFor waits.
    View.OnReadings = [&](const TImpedanceDisplay& D, const TSeriesValues& S) {
        const double Now = static_cast<double>(Wall.nsecsElapsed()) / 1e9;
        // The moment of the skipped display is still noted: it starts the interval for the count
        // of blocks, and the blocks of that display are left out of BlocksKept accordingly.
        if (++Seen == 1) {
            FirstDisplayWall = Now;
            return;
        }
        // More displays can arrive between the last one asked for and the stop of the run. They
        // must be neither printed nor counted.
        if (Enough)
            return;
        LastDisplayWall = Now;
        BlocksKept += D.BlockCount;
        BlockLength = D.BlockLength;
        BlockRate = D.SampleRate;
        ++Printed;
        // The time is reckoned from the signal and not from the clock: 12 blocks of 4096 frames at
        // 48000 frames per second add 1.024 seconds. With "--seconds 3", three such displays make
        // 3.072 and end the run. A rate of 0 adds nothing, which avoids a division by zero.
        if (D.SampleRate > 0)
            SignalSeconds += static_cast<double>(D.BlockCount) * D.BlockLength / D.SampleRate;
        // Looked up anew for each display, because the nearest frequency is chosen among those the
        // display itself carries.
        const int Spot = O.SpotHz ? NearestFrequencyIndex(D, *O.SpotHz) : O.SpotIndex;
        // Built whatever the format, since standard output, the file or both may want it. The
        // header comes with display 1 only; later an empty string goes through WithDevices and
        // stays empty.
        const std::string Csv =
            WithDevices(Printed == 1 ? ReadingsCsvHeader() : std::string(),
                        "input_device,output_device") +
            WithDevices(ReadingsCsvRows(Printed, D, S, O.Circuit, Spot), DeviceColumns);
        // The JSON text is kept for the end of the run only when it is written.
        if (WantJson)
            Json += (Printed > 1 ? ",\n" : "\n") + ReadingsJson(Printed, D, S, O.Circuit, Spot);
        switch (O.Format) {
        case TFormat::Table:
            if (Printed == 1)
                std::cout << "Input: \"" << Printable(InName) << "\"  Output: \""
                          << Printable(OutName) << "\"\n\n";
            std::cout << (Printed > 1 ? "\n" : "") << ReadingsTable(Printed, D, S, O.Circuit, Spot)
                      << std::flush;
            break;
        case TFormat::Csv:
            std::cout << Csv << std::flush;
            break;
        case TFormat::Json:
            break;
        }
        // Flushed after each display, so the rows already made are in the file even if the process
        // is ended abruptly.
        if (CsvFile.is_open())
            CsvFile << Csv << std::flush;
        // The condition the main wait looks for. Seconds replaces the count of displays when it is
        // given; otherwise the default of one display applies.
        Enough = O.Seconds ? SignalSeconds >= *O.Seconds : Printed >= O.Displays;
    };

    // The mode is Measurement by now, so the button that started the calibration starts the
    // measurement. The wait also ends when the run goes idle by itself, for example after a
    // failure.
    Control.btnStartClick(nullptr);
    WaitFor([&] { return Enough || Control.GetState() == TRunState::Idle; }, Left());
    // This is the usual way out after enough displays, too: the run does not know how many were
    // wanted and has to be stopped.
    if (Control.GetState() != TRunState::Idle) {
        Control.btnStopMeasurementClick(nullptr);
        WaitFor([&] { return Control.GetState() == TRunState::Idle; }, 5);
    }
    if (O.Sim && !O.Quiet) {
        std::cerr << "Simulated card: "
                  << (Device >= 0 ? vornik::platform::WaveInFramesLost(static_cast<UINT>(Device))
                                  : 0)
                  << " input frames lost.\n";
        // Two displays at different times are needed for a rate. With 2 seconds between them at
        // speed 10, 48000 frames per second and blocks of 4096, the card made 2 * 10 * 48000 /
        // 4096 = 234.375, shown as 234. At "max" wall time says nothing about the card's clock, so
        // the line is left out.
        if (BlockLength > 0 && LastDisplayWall > FirstDisplayWall && !O.SpeedMax)
            std::cerr << "Simulated card: " << BlocksKept << " of "
                      << std::llround((LastDisplayWall - FirstDisplayWall) * O.Speed * BlockRate /
                                      BlockLength)
                      << " blocks estimated.\n";
    }

    // Written before the test for success, so an interrupted run still gives a complete JSON
    // object with the displays made so far, or an empty list.
    if (WantJson) {
        std::string Whole =
            "{\"program\":\"vornik-measure\",\"version\":" + JsonString(VORNIK_VERSION) +
            ",\"input_device\":" + JsonString(InName) +
            ",\"output_device\":" + JsonString(OutName) +
            ",\"reference_ohm\":" + NumberText(static_cast<double>(O.R)) +
            ",\"swap\":" + (O.Swap ? "true" : "false") +
            ",\"calibrated\":" + (O.Calibrate ? "true" : "false") +
            ",\"circuit\":" + JsonString(EquivalentCircuitName(O.Circuit));
        if (O.Sim)
            Whole += ",\"component\":" + JsonString(*O.Sim);
        Whole += ",\"displays\":[" + Json + "]}\n";
        if (O.Format == TFormat::Json)
            std::cout << Whole << std::flush;
        if (JsonFile.is_open())
            JsonFile << Whole << std::flush;
    }
    // Displays may already have been printed at this point. The exit code is 1 all the same unless
    // everything asked for was made, and a signal that came after the last wanted display no
    // longer counts.
    if (!Enough) {
        Fail(Interrupted   ? "interrupted"
             : Printed > 0 ? "the measurement ended before all readings were made"
                           : "the measurement gave no readings");
        return Finish(ExitNoReadings);
    }
    return Finish(ExitOk);
}

} // namespace

// The application object comes first because the event loops, timers and notifiers in Run need it.
// The options are read before the signal handlers are set, so --help or a bad option ends without
// touching any device.
int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    std::vector<std::string> Args(argv + 1, argv + argc);
    TOptions O;
    bool Done = false;
    const int Code = ParseOptions(Args, O, Done);
    if (Code != ExitOk || Done)
        return Code;
    // Non-blocking matters at both ends: the handler must not hang on a full pipe, and the reader
    // empties it until a read fails. Close-on-exec keeps the pipe from started programs. With -1
    // in both places the handler and WaitFor skip the pipe.
    if (pipe2(WakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        WakeFds[0] = WakeFds[1] = -1; // a signal is then seen at the next event
    // Installed after the pipe is made, so the handler finds WakeFds in its final state, and
    // before Run, so an interruption while the devices are being opened is noted too.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const int Result = Run(O);
    SteppedDriver.reset(); // its timer goes with the application
    return Result;
}

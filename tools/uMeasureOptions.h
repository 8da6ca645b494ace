// vornik-measure's command line: the options, their --help text and their
// parsing, from one table (uMeasureOptions.cpp). A new option is one entry
// there: its names, its lines of --help and what it sets in TOptions.
#pragma once

#include "uComparator.h"
#include "uReadout.h"
#include "uSpeedClass.h"

#include <optional>
#include <string>
#include <vector>

// The program's exit codes.
enum TExit {
    ExitOk = 0,
    ExitNoReadings = 1,
    ExitUsage = 2,
    ExitNoDevice = 3,
    ExitCalibration = 4,
    ExitMixerNotGivenBack = 5,
    ExitTimedOut = 6, // readings made, but the timeout came before all of them
};

enum class TFormat { Table, Csv, Json, JsonLines };

// Bounds of the times and the simulated clock: every wait and alarm derived
// from them stays far inside the range of its counter.
constexpr double MaxSeconds = 1e6;
constexpr double MinSpeed = 0.001;

struct TOptions
{
    std::optional<int> Input;
    std::optional<int> Output;
    long double R = 10;
    bool Swap = false;
    std::optional<int> Rate;
    int Displays = 1;
    bool DisplaysGiven = false;
    std::optional<double> Seconds;
    bool Calibrate = true;
    bool Prompt = true;
    std::optional<std::string> Sim;
    double Speed = 1;
    bool SpeedGiven = false;
    bool SpeedMax = false; // the card's clock follows the program: as fast as it runs
    std::optional<std::string> Noise;
    std::optional<int> SimSeed;          // the simulated card's noise seed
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
    TToneSet Tones = TToneSet::Octave;
    TSpeedClass SpeedClass = TSpeedClass::Medium;
    // The comparator: a nominal value (its unit, when given, checked against
    // the reading's) and a tolerance, both or neither.
    std::optional<TNominal> Nominal;
    bool ToleranceGiven = false;
    int SpotIndex = DefaultSpotIndex;  // used when SpotHz is not given
    std::optional<long double> SpotHz; // the nearest measuring frequency
    bool OpenCalibration = false;
    std::optional<long double> LoadOhms;
    std::optional<std::string> CorrectionsFile;
    bool NoCorrections = false;
    // Remote control: the port (0: any free one) and the address to listen on.
    std::optional<int> ScpiPort;
    std::string ScpiListen = "127.0.0.1";
    bool ScpiListenGiven = false;
};

// The text of --help.
std::string UsageText();

// Reads the arguments (without the program's name) into O. Returns ExitOk,
// or the exit code after writing the error to standard error. Done is set
// when an option (--help, --version) has already done all there is to do.
int ParseOptions(const std::vector<std::string>& Args, TOptions& O, bool& Done);

// The main window's settings file: the instrument's keys (devices, sources,
// R, Swap, run mode), the window's own (the readout's circuit and spot
// frequency, the window's place and size, the export folder) and the
// simulated card's component, all in one struct, read and written here and
// nowhere else.
//
// Section "Vornik":
//   Output, SourceOut, Input, SourceIn   integers (a leading 0x: hexadecimal)
//   Reference resistor                   ohms, above 0
//   Swap L<->R                           1 or 0 (any non-zero integer reads as 1)
//   Run mode                             0 or 1; written, never read back
//   Equivalent circuit                   series or parallel
//   Spot frequency                       0 to 9
//   Measuring tones                      octave or standard
//   Speed                                fast, medium or slow
//   Window left, Window top, Window width, Window height, Window maximized
//   Export folder
//   Nominal value, Tolerance             the comparator's entries, as typed
//   Remote control                       1: answer SCPI on port 5025 (default 0)
// Section "Simulator":
//   Component                            the simulated card's component text
//
// Plain functions, any thread (one file at a time).
#pragma once

#include "uReadout.h"
#include "uRefResistor.h"
#include "uSpeedClass.h"
#include "uToneSet.h"

#include <optional>
#include <string>
#include <vector>

struct TWindowSettings
{
    // ---- the instrument's; empty when missing or unreadable
    std::optional<int> Output, SourceOut, Input, SourceIn;
    // A stored value that is a number but no usable resistance is reported
    // by ReadWindowSettings and replaced by the default TRefResistor (10 ohms).
    std::optional<TRefResistor> RefResistance;
    std::optional<bool> Swap;
    int RunMode = 0; // 0 Calibration, 1 Measurement

    // ---- the window's own
    std::optional<TEquivalentCircuit> Circuit;
    std::optional<int> Spot;          // 0 .. EstimateFrequencyCount - 1
    std::optional<TToneSet> Tones;    // the measuring signal
    std::optional<TSpeedClass> Speed; // the display interval
    // The normal (not maximised) geometry; Width and Height 0 when unknown.
    std::optional<int> Left, Top;
    int Width = 0, Height = 0;
    bool Maximized = false;
    std::string ExportFolder;   // empty: none remembered
    std::string Nominal;        // the comparator's nominal value ("100nF"); empty: none
    std::string Tolerance;      // its tolerance in per cent ("5"); empty: none
    bool RemoteControl = false; // the SCPI server on port 5025

    // ---- the simulated card; empty: not written (and not in the file)
    std::optional<std::string> SimComponent;
};

// Reads Path (a missing file reads as empty). Errors receives one line per
// stored value that is readable but cannot be used (an R of 0, say).
TWindowSettings ReadWindowSettings(const std::string& Path, std::vector<std::string>& Errors);

// Writes every key of Settings into Path, the instrument's first in the
// order above, keeping everything else in the file. A missing device or
// source (its channel was never made) stops the writing there with
// std::runtime_error; a file that cannot be written throws EIniFileError.
void WriteWindowSettings(const std::string& Path, const TWindowSettings& Settings);

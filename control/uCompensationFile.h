// The channel correction tables as the run control keeps them (with what
// they were measured for) and their file: a small text file of its own
// beside the settings file ("vornik.cal" beside "vornik.ini").
//
// File layout (INI sections, numbers with "." whatever the locale):
//   [Corrections]  Version=2, Input device, Output device, Sample rate,
//                  Block length, Tones (octave/standard; missing: octave),
//                  Swap (0/1), Gain ratio
//   [Response]     Date (UTC, 2026-12-22T20:15:03Z), F0 .. F9 = "re im",
//                  E0 .. E9 (the standard error of each value)
//   [Open]         Date, F0 .. F9, E0 .. E9
//   [Load]         Date, Known resistor (ohms), Reference resistor (R of the
//                  step, ohms), F0 .. F9 (the input's admittance Yin,
//                  siemens), E0 .. E9
// A table section that is missing means no such table. Device names are
// written with control characters and "\" as \xNN escapes. Version 1 (no
// E keys, the reference resistor in [Corrections], [Load] holding R as the
// input loads it) is read and converted to the input's admittance.
//
// Use on the GUI thread; nothing is locked.
#pragma once

#include "uCompensation.h"

#include <cstdint>
#include <ctime>
#include <string>

struct TCompensationRecord
{
    TCompensation Tables;
    // What every table of the record was measured with.
    std::string InputDevice;
    std::string OutputDevice;
    std::uint32_t SampleRate = 0;
    std::uint32_t BlockLength = 0;
    TToneSet Tones = TToneSet::Octave; // the measuring signal the tables belong to
    bool Swap = false;
    long double RefResistance = 0; // R (ohms) of the load step; 0 without one
    long double KnownResistor = 0; // the load step's resistor, ohms
    // Gain of the resistor-side channel over the generator side's, both at
    // step 0, from the offset and gain calibration in force when the tables
    // were measured: the response and open tables hold it, and are scaled by
    // the ratio of today's gains to it when they are used (0: unknown, not
    // scaled).
    long double GainRatio = 0;
    // When each table was measured (seconds since the epoch, UTC).
    std::int64_t ResponseTime = 0;
    std::int64_t OpenTime = 0;
    std::int64_t LoadTime = 0;

    bool Any() const { return Tables.Any(); }
    // True when the record's tables were measured with these devices, rate,
    // block length, channel roles and tone set.
    bool SameSetup(const std::string& In, const std::string& Out, std::uint32_t Rate,
                   std::uint32_t Length, bool SwapRoles, TToneSet ToneSet = TToneSet::Octave) const
    {
        return InputDevice == In && OutputDevice == Out && SampleRate == Rate &&
               BlockLength == Length && Swap == SwapRoles && Tones == ToneSet;
    }
};

// Writes the record to Path (through a temporary file renamed over it).
// False with Error ("cannot write <path>: <reason>") when that fails.
bool SaveCompensationFile(const std::string& Path, const TCompensationRecord& Record,
                          std::string& Error);

// Reads Path into Record. A missing file answers false with Error empty; a
// file that is not a complete, readable record, or whose values are not what
// a calibration can produce (CheckTables), answers false with Error saying
// what is wrong; Record is left unchanged either way.
bool LoadCompensationFile(const std::string& Path, TCompensationRecord& Record, std::string& Error);

// "2026-12-22T20:15:03Z"; ParseUtcTime answers false for any other text.
std::string UtcTimeText(std::int64_t Seconds);
bool ParseUtcTime(const std::string& Text, std::int64_t& Seconds);

// "Channel corrections loaded from PATH: response (12 minutes old), open
// (2 days old)." for the tables Record holds; Now in seconds since the epoch.
std::string LoadedCorrectionsText(const TCompensationRecord& Record, const std::string& Path,
                                  std::int64_t Now);

// The system clock in seconds since the epoch.
std::int64_t SystemSeconds();

// How long ago: "12 minutes", "3 hours", "2 days" (at least "0 minutes").
std::string AgeText(std::int64_t Then, std::int64_t Now);

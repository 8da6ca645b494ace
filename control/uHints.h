// Plausibility hints on the readings: a short line for each cause that
// makes a reading doubtful, raised once when the cause appears and again
// only after it has gone away (or, for the range, changed) and come back.
//
// Causes, checked at every display of a measurement:
//   - the series resistance is clearly negative (below zero by more than
//     three standard errors and by more than 1 % of R): inputs swapped;
//   - |Zx| is more than 30 times R, or less than R/30, at every frequency;
//   - an input's peak stays below a tenth of full scale (far below the
//     0.45 .. 0.99 the level rules aim at, so they can raise it no further);
//   - the measurement runs without a calibration since the program started;
//   - the card's input load is not known (no Load step) and an input of
//     10 kOhm would shift the reading by more than 0.1 % (InputLoadNote of
//     uUncertainty.h); raised again when that shift changes (a new R).
//
// One object per front end; GUI thread (or any single thread).
#pragma once

#include "uEstimate.h"

#include <array>
#include <string>
#include <vector>

enum class THintCause { NegativeRs = 0, RangeHigh, RangeLow, LowLevel, NoCalibration, InputLoad };
inline constexpr int HintCauseCount = 6;

// Factor between |Zx| and R beyond which a nearer reference resistor helps.
inline constexpr long double HintRangeFactor = 30;
// Peak (fraction of full scale) below which an input counts as far too low.
inline constexpr long double HintLowPeak = 0.1L;

struct THint
{
    THintCause Cause;
    std::string Text; // the log line, also the note under the readout
};

class TPlausibilityHints
{
public:
    // Checks one display. Calibrated: a calibration was completed since the
    // program started. Returns the hints newly raised by this display, in
    // the order of THintCause; the active ones are kept for Active().
    std::vector<THint> Update(const TImpedanceDisplay& D, const TSeriesValues& S, bool Calibrated);

    // The hints whose cause held at the last display, in cause order.
    const std::vector<THint>& Active() const { return FActive; }
    // The active hints as one note, one per line (empty when none).
    std::string Note() const;

    // Forgets every cause (a later display raises its lines again).
    void Reset();

private:
    std::array<bool, HintCauseCount> FRaised{};
    std::string FInputLoadText; // the input load's line as last raised
    std::vector<THint> FActive;
};

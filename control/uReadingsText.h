// Text forms of one display of the impedance estimate, shared by every front
// end: the series readout below the fitted value, the CSV export, a readable
// table and a JSON object. Numbers always use "." as decimal separator; the
// CSV and JSON numbers are the shortest text that reads back to the same
// double. A frequency without an estimate, and a value that is not defined,
// give an empty CSV field, "-" in the table and null in JSON.
//
// Plain functions, any thread.
#pragma once

#include "uEstimate.h"
#include "uReadout.h"

#include <QJsonObject>

#include <string>

// "Rs= 1.5 Ohm  Q= 23.1", "Rs= 2.01 Ohm  D= 12.3 m", "Rs= ?" when there is no
// series resistance; the values with three significant digits and an SI
// prefix.
std::string SeriesReadout(const TSeriesValues& Series);

// The CSV column names, ending with "\n":
// display,blocks,sample_rate,frequency_hz,re_ohm,im_ohm,abs_ohm,phase_deg,
// fit,fit_value,rs_ohm,q,d,ref_frequency_hz,noise_ohm,circuit,primary,
// primary_value,secondary,secondary_value,spot_frequency_hz,corrections,
// tone_element,tone_element_value,tone_resistance,tone_resistance_ohm,
// tone_q,tone_d
// fit is "L" (fit_value in henry), "C" (farad) or empty. noise_ohm is the
// standard error of the row's Zx (empty after a single block). circuit is
// "series" or "parallel"; primary is the readout's primary value ("Ls",
// "Cs", "Lp", "Cp", "R" or empty; primary_value in henry, farad or ohm),
// secondary its resistance ("Rs", "Rp") or, for a resistor, "|theta|" in
// degrees; spot_frequency_hz the spot frequency the readout shows.
// corrections names the channel corrections applied, joined by "+"
// ("response+open+load"), or is "none". Then the expanded uncertainty
// (about 95 %) of each readout value in its unit, empty after a single
// block: primary_uncertainty, secondary_uncertainty, q_uncertainty,
// d_uncertainty, spot_abs_uncertainty_ohm, spot_phase_uncertainty_deg,
// spot_rs_uncertainty_ohm, spot_xs_uncertainty_ohm; and input_load_shift,
// the fraction by which an input of 10 kOhm would shift the primary value
// (0 with the card's input load known).
// Last, tone_element .. tone_d are the values at the row's own frequency in the
// circuit (uToneValues.h): tone_element "Ls", "Cs", "Lp", "Cp" or empty,
// tone_element_value in henry or farad, tone_resistance "Rs" or "Rp",
// tone_resistance_ohm, and tone_q or tone_d.
std::string ReadingsCsvHeader();

// The channel corrections a display had, joined by Separator ("response",
// "open", "load"), or "none".
std::string CorrectionsText(const TImpedanceDisplay& D, const char* Separator);

// The ten rows of one display (one per frequency, each ending with "\n"); the
// display's own values (blocks, fit, Rs, Q or D, readout) repeat on every
// row. Display is the number shown in the first column. Circuit and Spot
// choose the readout (MakeReadout).
std::string ReadingsCsvRows(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                            TEquivalentCircuit Circuit = TEquivalentCircuit::Series,
                            int Spot = DefaultSpotIndex);

// A readable table of one display: a heading, the ten frequencies with Re,
// Im, |Zx|, phase and noise, a line naming the channel corrections when any
// were applied, a line with the fit, Rs and Q or D, and the readout's three
// lines (primary, secondary, spot), then the values at the spot frequency
// and at each frequency in the circuit ("Cs = 10.02 µF   Rs = ...   D = ...
// at 120.0 Hz").
std::string ReadingsTable(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                          TEquivalentCircuit Circuit = TEquivalentCircuit::Series,
                          int Spot = DefaultSpotIndex);

// One display as a JSON object:
// {"display":1,"blocks":22,"sample_rate":44100,"block_length":2048,
//  "reference_ohm":10,"points":[{"frequency_hz":..,"re_ohm":..,"im_ohm":..,
//  "abs_ohm":..,"phase_deg":..},...],"fit":"L","fit_value":0.001,
//  "caption":"Lx= 1 mH","rs_ohm":1.5,"q":..,"d":null,"ref_frequency_hz":..,
//  "readout":{"circuit":"series","kind":"inductance","primary":"Ls",
//   "primary_value":0.001,"primary_text":"Ls = 1.000 mH","secondary":"Rs",
//   "secondary_value":1.5,"secondary_text":"...","spot":{"index":5,
//   "frequency_hz":..,"abs_ohm":..,"phase_deg":..,"rs_ohm":..,"xs_ohm":..},
//   "spot_text":"..."},
//  "corrections":{"response":true,"open":false,"load":false}}
// Each point also carries "noise_ohm" (null after a single block). The
// readout also carries "primary_uncertainty", "secondary_uncertainty",
// "q_uncertainty", "d_uncertainty" (expanded, about 95 %, in the values'
// units; null after a single block or for a value not shown),
// "coverage_factor", "input_load_shift" and "input_load_note" (the note's
// text, or null); its spot "abs_uncertainty_ohm", "phase_uncertainty_deg",
// "rs_uncertainty_ohm" and "xs_uncertainty_ohm".
// Each point also carries "values", the values at its frequency in the
// circuit: {"element":"Cs","element_value":..,"resistance":"Rs",
// "resistance_ohm":..,"q":null,"d":..,"text":"Cs = ..."}; the readout carries
// the same for its spot frequency as "spot_values".
QJsonObject ReadingsJsonObject(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                               TEquivalentCircuit Circuit = TEquivalentCircuit::Series,
                               int Spot = DefaultSpotIndex);

// The same object as compact JSON text (uJsonText.h; its keys sorted, no
// trailing newline).
std::string ReadingsJson(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                         TEquivalentCircuit Circuit = TEquivalentCircuit::Series,
                         int Spot = DefaultSpotIndex);

// The shortest "." text that reads back to Value ("1.5", "0.001", "1e-05").
// Not-finite values give "nan", "inf" or "-inf"; the writers above never pass
// them (they write an empty field, "-" or null instead).
std::string NumberText(double Value);

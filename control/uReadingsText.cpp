/*
 * Writes one display of the impedance estimate as CSV rows, as a readable table and as JSON. The
 * three writers follow the same path: PointOf reduces a frequency to plain numbers, FitValue picks
 * the fitted value, MakeReadout gives the readout and ToneValues the values at one frequency.
 * Number helpers take a Defined flag beside the value, so a missing value becomes an empty field,
 * a dash or null instead of a misleading zero. No state is kept between calls. The CSV header and
 * the rows are separate code and have to agree in column order.
 */
#include "uReadingsText.h"

#include "uToneValues.h"

#include "uEngStr.h"
#include "uJsonText.h"

#include <QJsonArray>

#include <charconv>
#include <cmath>
#include <numbers>

namespace {

// Three significant digits and an SI prefix, without the prefix's trailing
// space when there is no prefix letter.
std::string Eng(long double Value)
{
    std::string T = FloatToEngStr(Value);
    while (!T.empty() && T.back() == ' ')
        T.pop_back();
    return T;
}

bool Finite(long double V)
{
    return std::isfinite(V);
}

// One frequency in double precision. When Valid is false the impedance fields stay at zero and
// must not be printed as readings; F is filled in either way.
struct TPoint
{
    bool Valid = false;
    double F = 0, Re = 0, Im = 0, Abs = 0, Phase = 0;
};

TPoint PointOf(const TImpedanceDisplay& D, int k)
{
    TPoint P;
    // Set before the validity check, so that a frequency without an estimate still gets its own
    // row with the frequency in it.
    P.F = static_cast<double>(D.Frequency[k]);
    if (!D.Valid[k] || !Finite(D.Zx[k].Re) || !Finite(D.Zx[k].Im))
        return P;
    P.Valid = true;
    P.Re = static_cast<double>(D.Zx[k].Re);
    P.Im = static_cast<double>(D.Zx[k].Im);
    // Taken from the rounded Re and Im, so the four printed numbers belong together: 3 and 4 Ohm
    // give 5 Ohm and 53.13 degrees.
    P.Abs = std::hypot(P.Re, P.Im);
    P.Phase = std::atan2(P.Im, P.Re) * 180.0 / std::numbers::pi;
    return P;
}

const char* FitLetter(TFitKind Kind)
{
    switch (Kind) {
    case TFitKind::Inductance:
        return "L";
    case TFitKind::Capacitance:
        return "C";
    case TFitKind::None:
        break;
    }
    return "";
}

// False when there is no fit or its value is not finite. Value is then left as it was, so callers
// start it at 0 and go by the result. The fit letter is written separately and can stand beside an
// empty value.
bool FitValue(const TImpedanceDisplay& D, double& Value)
{
    const long double V = D.Fit == TFitKind::Inductance    ? D.Lx
                          : D.Fit == TFitKind::Capacitance ? D.Cx
                                                           : 0;
    if (D.Fit == TFitKind::None || !Finite(V))
        return false;
    Value = static_cast<double>(V);
    return true;
}

std::string CsvNumber(bool Defined, long double Value)
{
    return Defined && Finite(Value) ? NumberText(static_cast<double>(Value)) : std::string();
}

// A table cell: Value with Digits significant digits, right-aligned in Width.
std::string Cell(bool Defined, long double Value, int Digits, int Width)
{
    // The width is a minimum: a longer text is kept whole and pushes the rest of its row to the
    // right, rather than losing digits.
    std::string T = Defined && Finite(Value) ? FloatToStrG(Value, Digits) : std::string("-");
    if (static_cast<int>(T.size()) < Width)
        T.insert(0, static_cast<std::size_t>(Width) - T.size(), ' ');
    return T;
}

// The uncertainty of each value the readout shows, in its unit; undefined
// (a single block) or not shown gives an empty field or null.
bool Shown(const TReadout& R, int Index)
{
    // Tested first because without it no entry of U counts, whatever the readout shows.
    if (!R.Uncertainty.Defined)
        return false;
    // Each readout value has its own flag, while the spot values share one and fall to the
    // default. A new index would land there too and be tied to the spot's validity.
    switch (Index) {
    case ValuePrimary:
        return R.PrimaryDefined;
    case ValueSecondary:
        return R.SecondaryDefined;
    case ValueQ:
        return R.QDefined;
    case ValueD:
        return R.DDefined;
    default:
        return R.Spot.Valid;
    }
}

std::string UncertaintyCsv(const TReadout& R)
{
    std::string Out;
    // Follows the order of the Value indices, which must therefore match the order of the
    // uncertainty columns in ReadingsCsvHeader. Each field brings its own leading comma, so the
    // caller appends the result directly after the corrections.
    for (int i = 0; i < ValueCount; ++i) {
        Out += ',';
        Out += CsvNumber(Shown(R, i), R.Uncertainty.U[i]);
    }
    Out += ',';
    // Depends on the kind of readout and not on the uncertainty, so after a single block the shift
    // can be present while the fields before it are empty.
    Out += CsvNumber(R.Kind != TReadoutKind::None, R.InputLoadShift);
    return Out;
}

QJsonValue Uncertainty(const TReadout& R, int Index)
{
    return JsonNumber(Shown(R, Index), R.Uncertainty.U[Index]);
}

} // namespace

std::string NumberText(double Value)
{
    if (std::isnan(Value))
        return "nan";
    if (std::isinf(Value))
        return Value < 0 ? "-inf" : "inf";
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so the conversion cannot run out of room and its error code is not looked at.
    char Buf[64];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, Value);
    return std::string(Buf, R.ptr);
}

std::string SeriesReadout(const TSeriesValues& S)
{
    if (!S.RsDefined || !Finite(S.Rs))
        return "Rs= ?";
    // The untrimmed text is used here because its trailing space separates the number from the
    // unit, as in "1.5 Ohm". Q and D have no unit and go through Eng, which removes that space.
    std::string T = "Rs= " + FloatToEngStr(S.Rs) + "Ohm";
    // At most one of the two is shown, and Q wins if both are defined.
    if (S.QDefined && Finite(S.Q))
        T += "  Q= " + Eng(S.Q);
    else if (S.DDefined && Finite(S.D))
        T += "  D= " + Eng(S.D);
    return T;
}

std::string CorrectionsText(const TImpedanceDisplay& D, const char* Separator)
{
    std::string Out;
    // The separator goes in front of a name once there is something before it, so response and
    // load without open give "response+load". Name is made a std::string because two plain
    // character pointers cannot be added.
    auto Add = [&](bool Has, const char* Name) {
        if (Has)
            Out += (Out.empty() ? "" : Separator) + std::string(Name);
    };
    Add(D.ResponseCorrected, "response");
    Add(D.OpenCorrected, "open");
    Add(D.LoadCorrected, "load");
    return Out.empty() ? "none" : Out;
}

namespace {

// The columns tone_element .. tone_d of one tone.
std::string ToneValuesCsv(const TToneValues& V)
{
    // Gives six fields with five commas and no comma at either end. V.QD holds either Q or D, and
    // QDName decides which of the last two columns receives it; the other stays empty. The
    // resistance name is written even when the tone has no valid reading.
    const bool Element = V.Valid && V.Element != TToneElement::None;
    const bool Q = V.QDName == "Q" && V.QDDefined, Dv = V.QDName == "D" && V.QDDefined;
    return (Element ? V.ElementName : std::string()) + "," + CsvNumber(Element, V.ElementValue) +
           "," + V.ResistanceName + "," + CsvNumber(V.Valid && V.ResistanceDefined, V.Resistance) +
           "," + CsvNumber(V.Valid && Q, V.QD) + "," + CsvNumber(V.Valid && Dv, V.QD);
}

QJsonObject ToneValuesJson(const TToneValues& V)
{
    // The same conditions as in ToneValuesCsv; change both together, or the CSV and the JSON will
    // disagree about which values exist.
    const bool Element = V.Valid && V.Element != TToneElement::None;
    return QJsonObject{
        {"element", Element ? JsonText(V.ElementName) : QJsonValue(QJsonValue::Null)},
        {"element_value", JsonNumber(Element, V.ElementValue)},
        {"resistance", JsonText(V.ResistanceName)},
        {"resistance_ohm", JsonNumber(V.Valid && V.ResistanceDefined, V.Resistance)},
        {"q", JsonNumber(V.Valid && V.QDName == "Q" && V.QDDefined, V.QD)},
        {"d", JsonNumber(V.Valid && V.QDName == "D" && V.QDDefined, V.QD)},
        {"text", JsonText(ToneValuesText(V))},
    };
}

} // namespace

std::string ReadingsCsvHeader()
{
    // These are 37 names, in the order ReadingsCsvRows joins them: 8 for the display and the tone,
    // 6 from Tail1, the noise, 7 from Tail2 up to the corrections, 9 from UncertaintyCsv and 6
    // from ToneValuesCsv. A new column has to be added at the same place in both functions.
    return "display,blocks,sample_rate,frequency_hz,re_ohm,im_ohm,abs_ohm,phase_deg,"
           "fit,fit_value,rs_ohm,q,d,ref_frequency_hz,noise_ohm,circuit,primary,"
           "primary_value,secondary,secondary_value,spot_frequency_hz,corrections,"
           "primary_uncertainty,secondary_uncertainty,q_uncertainty,d_uncertainty,"
           "spot_abs_uncertainty_ohm,spot_phase_uncertainty_deg,spot_rs_uncertainty_ohm,"
           "spot_xs_uncertainty_ohm,input_load_shift,"
           "tone_element,tone_element_value,tone_resistance,tone_resistance_ohm,tone_q,tone_d\n";
}

std::string ReadingsCsvRows(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                            TEquivalentCircuit Circuit, int Spot)
{
    double Fit = 0;
    const bool HasFit = FitValue(D, Fit);
    const TReadout R = MakeReadout(D, S, Circuit, Spot);
    // The fields that do not change with the frequency are built once, before the loop. They come
    // in two parts because the noise, which differs by row, sits between them; Tail1 therefore
    // ends with a comma and Tail2 starts with one.
    const std::string Tail1 =
        std::string(",") + FitLetter(D.Fit) + "," + (HasFit ? NumberText(Fit) : std::string()) +
        "," + CsvNumber(S.RsDefined, S.Rs) + "," + CsvNumber(S.QDefined, S.Q) + "," +
        CsvNumber(S.DDefined, S.D) + "," + CsvNumber(S.RefIndex >= 0, S.RefFrequency) + ",";
    // The corrections are joined by a plus sign, since fields are not quoted and a comma would
    // start another column.
    const std::string Tail2 = std::string(",") + EquivalentCircuitName(Circuit) + "," +
                              R.PrimaryName + "," + CsvNumber(R.PrimaryDefined, R.Primary) + "," +
                              R.SecondaryName + "," + CsvNumber(R.SecondaryDefined, R.Secondary) +
                              "," + NumberText(double(R.Spot.Frequency)) + "," +
                              CorrectionsText(D, "+") + UncertaintyCsv(R);
    std::string Out;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const TPoint P = PointOf(D, k);
        const TToneValues V = ToneValues(D, k, Circuit);
        Out += std::to_string(Display) + "," + std::to_string(D.BlockCount) + "," +
               std::to_string(D.SampleRate) + "," + NumberText(P.F) + "," +
               CsvNumber(P.Valid, P.Re) + "," + CsvNumber(P.Valid, P.Im) + "," +
               CsvNumber(P.Valid, P.Abs) + "," + CsvNumber(P.Valid, P.Phase) + Tail1 +
               CsvNumber(P.Valid && D.NoiseDefined[k], D.Noise[k]) + Tail2 + "," +
               ToneValuesCsv(V) + "\n";
    }
    return Out;
}

std::string ReadingsTable(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                          TEquivalentCircuit Circuit, int Spot)
{
    std::string Out = "Display " + std::to_string(Display) + ": " + std::to_string(D.BlockCount) +
                      " blocks of " + std::to_string(D.BlockLength) + " frames at " +
                      std::to_string(D.SampleRate) +
                      " frames/s, R = " + FloatToStrG(D.RefResistance, 6) + " Ohm\n";
    // The headings are spaced to the cell widths used below, 11, 15, 15, 14, 13 and 13 characters,
    // so a changed width needs a changed heading.
    Out += "     f (Hz)   Re(Zx) (Ohm)   Im(Zx) (Ohm)    |Zx| (Ohm)  phase (deg)  noise (Ohm)\n";
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const TPoint P = PointOf(D, k);
        Out += Cell(true, P.F, 6, 11) + Cell(P.Valid, P.Re, 6, 15) + Cell(P.Valid, P.Im, 6, 15) +
               Cell(P.Valid, P.Abs, 6, 14) + Cell(P.Valid, P.Phase, 5, 13) +
               Cell(P.Valid && D.NoiseDefined[k], D.Noise[k], 3, 13) + "\n";
    }
    double Fit = 0;
    if (D.ResponseCorrected || D.OpenCorrected || D.LoadCorrected)
        Out += "Channel corrections: " + CorrectionsText(D, ", ") + "\n";
    // The caption, the fitted value in brackets, the series readout and its frequency share one
    // line, which is why the line break comes only after all four.
    Out += D.Caption;
    if (FitValue(D, Fit))
        Out += " (" + FloatToStrG(Fit, 6) + (D.Fit == TFitKind::Inductance ? " H)" : " F)");
    Out += "  " + SeriesReadout(S);
    if (S.RefIndex >= 0)
        Out += "  at " + Eng(S.RefFrequency) + "Hz";
    Out += "\n";
    const TReadout R = MakeReadout(D, S, Circuit, Spot);
    Out += std::string(Circuit == TEquivalentCircuit::Parallel ? "Parallel" : "Series") +
           " circuit: " + R.PrimaryText + "   " + R.SecondaryText + "\n";
    Out += "Spot " + R.SpotText + "\n";
    // Uses the index from the readout, not the Spot argument: MakeReadout has already brought it
    // into range, and the line then matches the spot line above it.
    Out += "Spot values: " + ToneValuesText(ToneValues(D, R.Spot.Index, Circuit)) + "\n";
    Out += "At each frequency:\n";
    for (const TToneValues& V : AllToneValues(D, Circuit))
        Out += "  " + ToneValuesText(V) + "\n";
    return Out;
}

QJsonObject ReadingsJsonObject(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                               TEquivalentCircuit Circuit, int Spot)
{
    QJsonArray Points;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const TPoint P = PointOf(D, k);
        Points.append(QJsonObject{
            {"frequency_hz", P.F},
            {"re_ohm", JsonNumber(P.Valid, P.Re)},
            {"im_ohm", JsonNumber(P.Valid, P.Im)},
            {"abs_ohm", JsonNumber(P.Valid, P.Abs)},
            {"phase_deg", JsonNumber(P.Valid, P.Phase)},
            {"noise_ohm", JsonNumber(P.Valid && D.NoiseDefined[k], D.Noise[k])},
            {"values", ToneValuesJson(ToneValues(D, k, Circuit))},
        });
    }
    double Fit = 0;
    const bool HasFit = FitValue(D, Fit);
    const TReadout R = MakeReadout(D, S, Circuit, Spot);
    // A readout without a primary value leaves that name empty, and null says so more clearly than
    // an empty string would.
    const auto Name = [](const std::string& N) {
        return N.empty() ? QJsonValue(QJsonValue::Null) : JsonText(N);
    };
    const QJsonObject SpotObject{
        {"index", R.Spot.Index},
        {"frequency_hz", JsonNumber(true, R.Spot.Frequency)},
        {"abs_ohm", JsonNumber(R.Spot.Valid, R.Spot.AbsZ)},
        {"phase_deg", JsonNumber(R.Spot.Valid, R.Spot.ThetaDeg)},
        {"rs_ohm", JsonNumber(R.Spot.Valid, R.Spot.Rs)},
        {"xs_ohm", JsonNumber(R.Spot.Valid, R.Spot.Xs)},
        {"abs_uncertainty_ohm", Uncertainty(R, ValueSpotAbsZ)},
        {"phase_uncertainty_deg", Uncertainty(R, ValueSpotTheta)},
        {"rs_uncertainty_ohm", Uncertainty(R, ValueSpotRs)},
        {"xs_uncertainty_ohm", Uncertainty(R, ValueSpotXs)},
    };
    const QJsonObject Readout{
        {"circuit", JsonText(EquivalentCircuitName(Circuit))},
        {"kind", JsonText(ReadoutKindName(R.Kind))},
        {"primary", Name(R.PrimaryName)},
        {"primary_value", JsonNumber(R.PrimaryDefined, R.Primary)},
        {"primary_text", JsonText(R.PrimaryText)},
        {"secondary", Name(R.SecondaryName)},
        {"secondary_value", JsonNumber(R.SecondaryDefined, R.Secondary)},
        {"secondary_text", JsonText(R.SecondaryText)},
        {"spot", SpotObject},
        {"spot_text", JsonText(R.SpotText)},
        {"primary_uncertainty", Uncertainty(R, ValuePrimary)},
        {"secondary_uncertainty", Uncertainty(R, ValueSecondary)},
        {"q_uncertainty", Uncertainty(R, ValueQ)},
        {"d_uncertainty", Uncertainty(R, ValueD)},
        {"coverage_factor", JsonNumber(R.Uncertainty.Defined, R.Uncertainty.Coverage)},
        {"input_load_shift", JsonNumber(R.Kind != TReadoutKind::None, R.InputLoadShift)},
        {"input_load_note",
         R.InputLoadNote.empty() ? QJsonValue(QJsonValue::Null) : JsonText(R.InputLoadNote)},
        {"spot_values", ToneValuesJson(ToneValues(D, R.Spot.Index, Circuit))},
    };
    // The casts to qint64 select one QJsonValue constructor; an unsigned integer would fit several
    // of them equally well and not compile. The order written here does not reach the output, as
    // QJsonObject sorts its keys.
    return QJsonObject{
        {"display", Display},
        {"blocks", D.BlockCount},
        {"sample_rate", static_cast<qint64>(D.SampleRate)},
        {"block_length", static_cast<qint64>(D.BlockLength)},
        {"reference_ohm", JsonNumber(true, D.RefResistance)},
        {"points", Points},
        {"fit",
         D.Fit == TFitKind::None ? QJsonValue(QJsonValue::Null) : JsonText(FitLetter(D.Fit))},
        {"fit_value", JsonNumber(HasFit, Fit)},
        {"caption", JsonText(D.Caption)},
        {"rs_ohm", JsonNumber(S.RsDefined, S.Rs)},
        {"q", JsonNumber(S.QDefined, S.Q)},
        {"d", JsonNumber(S.DDefined, S.D)},
        {"ref_frequency_hz", JsonNumber(S.RefIndex >= 0, S.RefFrequency)},
        {"readout", Readout},
        {"corrections", QJsonObject{{"response", D.ResponseCorrected},
                                    {"open", D.OpenCorrected},
                                    {"load", D.LoadCorrected}}},
    };
}

std::string ReadingsJson(int Display, const TImpedanceDisplay& D, const TSeriesValues& S,
                         TEquivalentCircuit Circuit, int Spot)
{
    return JsonObjectText(ReadingsJsonObject(Display, D, S, Circuit, Spot));
}

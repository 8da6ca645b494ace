// Text forms of a display: series readout, CSV rows, JSON object; the JSON
// text's number forms.
#include "uJsonText.h"
#include "uReadingsText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Empty parts are kept, so n separators give n + 1 parts: "a,,b" gives three, and an empty text
// gives one empty part. A text that ends in the separator has an empty last part, which the line
// counts below rely on.
std::vector<std::string> Split(const std::string& Text, char Sep)
{
    std::vector<std::string> Parts(1);
    for (char C : Text) {
        if (C == Sep)
            Parts.emplace_back();
        else
            Parts.back() += C;
    }
    return Parts;
}

// 1 mH + 1.5 ohm at 44100 frames per second and L = 2048, frequency 3
// without an estimate.
TImpedanceDisplay InductorDisplay()
{
    TImpedanceDisplay D;
    D.BlockCount = 22;
    D.SampleRate = 44100;
    D.BlockLength = 2048;
    D.RefResistance = 10;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        // Each frequency is double the one before: 21.53 Hz at k = 0, 172.3 Hz at k = 3, 689.1 Hz
        // at k = 5, 2756.25 Hz at k = 7 and 11025 Hz at k = 9. The tests find their expected
        // frequencies from these indexes.
        D.Frequency[k] = 44100.0L * (1 << k) / 2048;
        D.Omega[k] = 2 * M_PIl * D.Frequency[k];
        D.Valid[k] = k != 3;
        if (D.Valid[k])
            D.Zx[k] = TComplex{1.5L, D.Omega[k] * 1e-3L};
    }
    // Set by hand, so it must agree with the loop above: ten frequencies less the one at k = 3.
    D.ValidCount = 9;
    D.Fit = TFitKind::Inductance;
    D.LxDefined = true;
    D.Lx = 1e-3L;
    D.Caption = "Lx= 1 mH";
    D.FitTitle = "Lx";
    return D;
}

// Series values that belong to InductorDisplay(). The reference is k = 7, since 44100 * 128 / 2048
// = 2756.25 Hz, and there Q = 2 * pi * 2756.25 * 0.001 / 1.5 = 11.545. A change of L, resistance
// or sample rate in the display has to be carried over here by hand. D stays undefined, which the
// empty CSV field and the JSON null depend on.
TSeriesValues InductorSeries()
{
    TSeriesValues S;
    S.RsDefined = true;
    S.Rs = 1.5L;
    S.Kind = TFitKind::Inductance;
    S.RefIndex = 7;
    S.RefFrequency = 2756.25L;
    S.QDefined = true;
    S.Q = 11.5454L;
    return S;
}

// One input and its expected readout. A number whose Defined flag is false is a mere placeholder:
// the readout must leave out Q or D, and show "?" for Rs.
struct TReadoutCase
{
    const char* Name;
    bool RsDefined;
    long double Rs;
    bool QDefined;
    long double Q;
    bool DDefined;
    long double D;
    const char* Text;
};

const TReadoutCase ReadoutCases[] = {
    {"InductorWithQ", true, 1.5L, true, 23.14L, false, 0, "Rs= 1.5 Ohm  Q= 23.1"},
    {"CapacitorWithD", true, 2.0123L, false, 0, true, 0.01234L, "Rs= 2.01 Ohm  D= 12.3 m"},
    {"SmallValues", true, 0.00072L, false, 0, true, 7.07e-5L, "Rs= 720 \u00b5Ohm  D= 70.7 \u00b5"},
    {"ZeroRsHasNoQ", true, 0, false, 0, false, 0, "Rs= 0 pOhm"},
    {"NoRs", false, 0, false, 0, false, 0, "Rs= ?"},
};

class SeriesReadoutTest : public ::testing::TestWithParam<TReadoutCase>
{
};

} // namespace

TEST_P(SeriesReadoutTest, WritesThreeDigitsWithPrefix)
{
    const TReadoutCase& C = GetParam();
    TSeriesValues S;
    S.RsDefined = C.RsDefined;
    S.Rs = C.Rs;
    S.QDefined = C.QDefined;
    S.Q = C.Q;
    S.DDefined = C.DDefined;
    S.D = C.D;
    EXPECT_EQ(SeriesReadout(S), C.Text);
}

// The name becomes part of the test's name, where GoogleTest accepts no spaces or punctuation and
// no duplicates. New cases need a unique Name of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SeriesReadoutTest, ::testing::ValuesIn(ReadoutCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ReadingsCsv, TenRowsOfTheHeaderColumns_EmptyFieldsForAFrequencyWithoutEstimate)
{
    const std::vector<std::string> Header = Split(ReadingsCsvHeader(), ',');
    ASSERT_EQ(Header.size(), 37u);
    EXPECT_EQ(Header[13], "ref_frequency_hz");
    EXPECT_EQ(Header[20], "spot_frequency_hz");
    EXPECT_EQ(Header[21], "corrections");
    EXPECT_EQ(Header[22], "primary_uncertainty");
    EXPECT_EQ(Header[30], "input_load_shift");
    EXPECT_EQ(Header[31], "tone_element");
    // The header is split at commas only, so its line end stays attached to the last column.
    EXPECT_EQ(Header.back(), "tone_d\n");

    const std::string Rows = ReadingsCsvRows(4, InductorDisplay(), InductorSeries());
    std::vector<std::string> Lines = Split(Rows, '\n');
    // Ten rows, each closed by a newline, split into eleven parts. The last one is empty and is
    // dropped before the rows are read.
    ASSERT_EQ(Lines.size(), 11u);
    EXPECT_TRUE(Lines.back().empty());
    Lines.pop_back();
    for (int k = 0; k < 10; ++k) {
        const std::vector<std::string> C = Split(Lines[k], ',');
        // The row without an estimate must have all 37 columns too: its empty fields keep their
        // commas, or later columns would shift.
        ASSERT_EQ(C.size(), 37u) << Lines[k];
        EXPECT_EQ(C[0], "4");
        EXPECT_EQ(C[1], "22");
        EXPECT_EQ(C[2], "44100");
        EXPECT_EQ(std::stod(C[3]), static_cast<double>(44100.0L * (1 << k) / 2048));
        EXPECT_EQ(C[8], "L");
        EXPECT_EQ(C[9], "0.001");
        EXPECT_EQ(C[10], "1.5");
        EXPECT_TRUE(C[12].empty()); // no D for an inductor
        EXPECT_EQ(C[13], "2756.25");
        EXPECT_TRUE(C[14].empty()); // no scatter known: no noise
        EXPECT_EQ(C[15], "series");
        EXPECT_EQ(C[16], "Ls");
        EXPECT_EQ(C[17], "0.001");
        EXPECT_EQ(C[18], "Rs");
        EXPECT_EQ(C[19], "1.5");
        // The spot is the frequency at k = 5 (32 = 1 << 5), 689.0625 Hz, and is repeated in every
        // row, as are the reference and the series values.
        EXPECT_EQ(std::stod(C[20]), static_cast<double>(44100.0L * 32 / 2048));
        EXPECT_EQ(C[21], "none");
        if (k == 3) {
            for (int i = 4; i <= 7; ++i)
                EXPECT_TRUE(C[i].empty()) << i;
            // The circuit's resistance (33) is named all the same.
            for (const int i : {31, 32, 34, 35, 36})
                EXPECT_TRUE(C[i].empty()) << i;
            continue;
        }
        // The row's own values: an inductive Zx, Ls = Im / omega, Q = Im / Re.
        const TImpedanceDisplay D = InductorDisplay();
        EXPECT_EQ(C[31], "Ls");
        // Compared exactly: the field must hold enough digits to read back as the same double,
        // after the division was done in long double.
        EXPECT_EQ(std::stod(C[32]), double(D.Zx[k].Im / D.Omega[k]));
        EXPECT_EQ(C[33], "Rs");
        EXPECT_EQ(std::stod(C[34]), double(D.Zx[k].Re));
        EXPECT_EQ(std::stod(C[35]), double(D.Zx[k].Im / D.Zx[k].Re));
        EXPECT_TRUE(C[36].empty());
        const double Re = std::stod(C[4]);
        const double Im = std::stod(C[5]);
        EXPECT_EQ(Re, 1.5);
        // Modulus and phase are recomputed here from fields already rounded to double, so the last
        // bits may differ; EXPECT_DOUBLE_EQ allows 4 units in the last place. At k = 9, Im is
        // about 69.27 and the phase about 88.8 degrees.
        EXPECT_DOUBLE_EQ(std::stod(C[6]), std::hypot(Re, Im));
        EXPECT_DOUBLE_EQ(std::stod(C[7]), std::atan2(Im, Re) * 180 / M_PI);
    }
}

TEST(ReadingsText, NameTheChannelCorrectionsApplied)
{
    TImpedanceDisplay D = InductorDisplay();
    D.ResponseCorrected = true;
    D.LoadCorrected = true;
    const std::vector<std::string> Row =
        Split(Split(ReadingsCsvRows(1, D, InductorSeries()), '\n')[0], ',');
    ASSERT_GT(Row.size(), 30u);
    EXPECT_EQ(Row[21], "response+load");
    EXPECT_EQ(Row[30], "0"); // the load known: nothing to shift
    const QJsonObject O =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadingsJson(1, D, InductorSeries())))
            .object()
            .value("corrections")
            .toObject();
    EXPECT_TRUE(O.value("response").toBool());
    EXPECT_FALSE(O.value("open").toBool());
    EXPECT_TRUE(O.value("load").toBool());
    EXPECT_NE(ReadingsTable(1, D, InductorSeries()).find("Channel corrections: response, load\n"),
              std::string::npos);
    // Without corrections the table leaves the line out altogether, whereas the CSV writes "none".
    EXPECT_EQ(ReadingsTable(1, InductorDisplay(), InductorSeries()).find("corrections"),
              std::string::npos);
}

TEST(ReadingsJson, ParsesWithNullsAndEscapedCaption)
{
    TImpedanceDisplay D = InductorDisplay();
    // Quote, backslash, tab and a control character all need escaping in JSON. The parse must
    // succeed and give back the same caption.
    D.Caption = "Lx= \"1\" m\\H\t\x01";
    const std::string Text = ReadingsJson(2, D, InductorSeries());
    QJsonParseError Error;
    const QJsonDocument Doc = QJsonDocument::fromJson(QByteArray::fromStdString(Text), &Error);
    ASSERT_EQ(Error.error, QJsonParseError::NoError) << Text;
    const QJsonObject O = Doc.object();
    EXPECT_EQ(O.value("display").toInt(), 2);
    EXPECT_EQ(O.value("caption").toString().toStdString(), D.Caption);
    EXPECT_EQ(O.value("fit").toString(), "L");
    EXPECT_EQ(O.value("fit_value").toDouble(), 0.001);
    EXPECT_EQ(O.value("q").toDouble(), 11.5454);
    EXPECT_TRUE(O.value("d").isNull());
    const QJsonArray P = O.value("points").toArray();
    ASSERT_EQ(P.size(), 10);
    EXPECT_TRUE(P[3].toObject().value("re_ohm").isNull());
    EXPECT_TRUE(P[3].toObject().value("phase_deg").isNull());
    EXPECT_EQ(P[4].toObject().value("re_ohm").toDouble(), 1.5);

    // Lx and LxDefined are still set, so the null fit_value has to follow from the fit kind alone.
    // The empty series values passed below make rs_ohm null.
    D.Fit = TFitKind::None;
    const QJsonObject None =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadingsJson(1, D, {}))).object();
    EXPECT_TRUE(None.value("fit").isNull());
    EXPECT_TRUE(None.value("fit_value").isNull());
    EXPECT_TRUE(None.value("rs_ohm").isNull());
}

TEST(ReadingsTable, ShowsEveryFrequencyAndTheFitLine)
{
    const std::string T = ReadingsTable(1, InductorDisplay(), InductorSeries());
    const std::vector<std::string> Lines = Split(T, '\n');
    // Heading, ten rows, the fit, the readout's two lines and its spot, the
    // spot's values, then the values at each frequency under their heading.
    ASSERT_EQ(Lines.size(), 2u + 10u + 1u + 2u + 1u + 1u + 1u + 10u);
    // rfind from position 0 can only match at the start, so this tests a prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(Lines[0].rfind("Display 1: 22 blocks of 2048 frames at 44100 frames/s", 0), 0u);
    EXPECT_NE(Lines[2 + 3].find(" -"), std::string::npos); // no estimate at 172 Hz
    // The fit line rounds the reference frequency to three digits, 2.76 kHz, while the circuit
    // line below shows four, 2.756 kHz.
    EXPECT_EQ(Lines[12], "Lx= 1 mH (0.001 H)  Rs= 1.5 Ohm  Q= 11.5  at 2.76 kHz");
    EXPECT_EQ(Lines[13],
              "Series circuit: Ls = 1.000 mH   Rs = 1.500 \u03A9   Q = 11.5   at 2.756 kHz");
    EXPECT_EQ(Lines[14].rfind("Spot at 689.1 Hz:   |Z| = ", 0), 0u) << Lines[14];
    EXPECT_EQ(Lines[15].rfind("Spot values: Ls = ", 0), 0u) << Lines[15];
    EXPECT_NE(Lines[15].find("   at 689.1 Hz"), std::string::npos) << Lines[15];
    EXPECT_EQ(Lines[16], "At each frequency:");
    EXPECT_EQ(Lines[17 + 3], "  no reading at 172.3 Hz");
    EXPECT_EQ(Lines[17 + 9].rfind("  Ls = ", 0), 0u) << Lines[17 + 9];
}

// Qt writes whole numbers in full and would give "100000" where the CSV has
// "1e+05"; the JSON keeps the CSV's shortest forms, and leaves digits inside
// strings alone.
TEST(JsonText, NumbersInTheShortestFormStringsAsTheyAre)
{
    // The shorter of plain and exponent form wins: "1e+05" beats "100000", but "12500" beats
    // "1.25e+04". At equal length the plain form stays, as with "0.001" against "1e-03". The sum
    // 0.1 + 0.2 needs 17 digits to read back unchanged, and 5e-324 is the smallest positive
    // double.
    const struct
    {
        double Value;
        const char* Text;
    } Cases[] = {
        {100000, "1e+05"}, {1e15, "1e+15"},    {-100000, "-1e+05"},
        {10, "10"},        {12500, "12500"},   {0.001, "0.001"},
        {1e-05, "1e-05"},  {1562.5, "1562.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e300, "1e+300"}, {5e-324, "5e-324"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(JsonObjectText(QJsonObject{{"v", C.Value}}),
                  std::string("{\"v\":") + C.Text + "}")
            << C.Text;
    // A number becomes null when its flag is false or when it is infinite, which JSON can't
    // express. The escaped quotes check that the number rewriting doesn't take \" for the end of
    // the string and alter the 1e5 or -2.50 near it. Keys come out sorted, not in the order given.
    EXPECT_EQ(JsonObjectText(QJsonObject{{"s", JsonText("R 100000 \"1e5\" -2.50")},
                                         {"n", JsonNumber(false, 1)},
                                         {"i", JsonNumber(true, INFINITY)}}),
              "{\"i\":null,\"n\":null,\"s\":\"R 100000 \\\"1e5\\\" -2.50\"}");
}

TEST(JsonText, OpenArrayMemberIsTheObjectLeftOpenAtTheArray)
{
    // The caller appends the array's elements and then "]}" itself; here the array stays empty.
    EXPECT_EQ(JsonOpenArrayMember(QJsonObject{{"a", 100000.0}, {"b", "x"}}, "displays") + "]}",
              "{\"a\":1e+05,\"b\":\"x\",\"displays\":[]}");
    // An object without members must not leave a comma before the array's name, and the name is
    // escaped like other strings.
    EXPECT_EQ(JsonOpenArrayMember(QJsonObject{}, "d\"q") + "]}", "{\"d\\\"q\":[]}");
}

TEST(ReadingsJson, NumbersAsInTheCsv)
{
    TImpedanceDisplay D = InductorDisplay();
    D.RefResistance = 100000;
    const std::string Json = ReadingsJson(1, D, InductorSeries());
    // The comma in the search text marks the number's end, so a longer number that merely starts
    // with these digits doesn't match.
    EXPECT_NE(Json.find("\"reference_ohm\":1e+05,"), std::string::npos) << Json;
    // Row 4 has an estimate, so its modulus field isn't empty. The CSV text itself is searched for
    // in the JSON, which compares the spelling of the numbers and not just their values.
    const std::vector<std::string> Row =
        Split(Split(ReadingsCsvRows(1, D, InductorSeries()), '\n')[4], ',');
    EXPECT_NE(Json.find("\"abs_ohm\":" + Row[6] + ","), std::string::npos) << Json;
    EXPECT_NE(Json.find("\"frequency_hz\":" + Row[3] + ","), std::string::npos) << Json;
}

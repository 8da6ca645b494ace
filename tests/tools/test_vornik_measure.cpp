// vornik-measure as a process on the simulated card at a high speed factor:
// the printed fit and series resistance of a table of components, CSV and
// JSON that carry the same numbers, and the errors of bad options and a
// missing device.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// The simulated card at its own rate (100000 frames per second), its clock
// moved on by the program as fast as it keeps up: every block arrives, in a
// sanitizer build on a busy machine as well. Its inputs are ideal, so that
// the readings are those of the component.
QStringList SimArgs(const char* Component)
{
    // Each option and each value is an entry of its own, and QProcess passes them on without a
    // shell: "10mH + 5" stays one argument in spite of its spaces. The list is returned by value,
    // so callers append further options with <<.
    return {"--sim", Component, "--sim-card", "ideal", "--speed", "max"};
}

// What one run left behind. Exit stays -1 when the program did not start, did not finish in time
// or crashed; in the first two cases Err holds the reason in place of the program's own error
// output.
struct TResult
{
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// Runs the program to its end and collects both output channels separately. QProcess keeps reading
// the pipes while it waits for the end, so a long output does not block the program although it is
// fetched here only afterwards.
TResult RunMeasure(const QStringList& Args, int TimeoutMs = 120000)
{
    QProcess P;
    P.start(QStringLiteral(VORNIK_MEASURE), Args);
    TResult R;
    if (!P.waitForStarted(10000)) {
        R.Err = "did not start";
        return R;
    }
    // Closes the program's standard input: a read from it gets the end of file at once instead of
    // waiting for an answer until the timeout.
    P.closeWriteChannel();
    if (!P.waitForFinished(TimeoutMs)) {
        P.kill();
        // kill() only asks for the end. Waiting for it keeps P from being destroyed while its
        // process is still running.
        P.waitForFinished();
        R.Err = "did not finish";
        return R;
    }
    // exitCode() means something after a normal exit only. A crash becomes -1, which equals none
    // of the exit codes the tests expect, so it cannot pass for one of them.
    R.Exit = P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
    R.Out = P.readAllStandardOutput().toStdString();
    R.Err = P.readAllStandardError().toStdString();
    return R;
}

// Cuts Text at each Sep and keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a",
// "" and "b", and an empty text gives one empty part. Quotes have no special meaning, so a quoted
// CSV cell with a comma in it would be cut in two.
std::vector<std::string> Split(const std::string& Text, char Sep)
{
    std::vector<std::string> Parts;
    std::string Cur;
    for (char C : Text) {
        if (C == Sep) {
            Parts.push_back(Cur);
            Cur.clear();
        } else {
            Cur += C;
        }
    }
    // The part after the last separator is added even when it is empty: "a\n" gives "a" and "".
    // The line counts of the CSV tests include this tail.
    Parts.push_back(Cur);
    return Parts;
}

// A component as the text for --sim, and the same component as the numbers the readings are
// compared with. The two are written by hand and have to be changed together.
struct TComponentCase
{
    const char* Name;
    const char* Component;
    char Fit;     // 'L' or 'C'
    double Value; // henry or farad
    // 0 means no series resistor and makes the test take its tolerance from the reactance instead
    // of from this value.
    double Rs;    // ohms
};

const TComponentCase Components[] = {
    {"Inductor1mH", "1mH", 'L', 1e-3, 0},
    {"Inductor10mHWith5R", "10mH + 5", 'L', 10e-3, 5},
    {"Inductor1mHWith1R5", "1mH + 1.5", 'L', 1e-3, 1.5},
    {"Inductor220uHWith2R", "220uH + 2", 'L', 220e-6, 2},
    {"Capacitor10uF", "10uF", 'C', 10e-6, 0},
    {"Capacitor47uFWith1R", "47uF + 1", 'C', 47e-6, 1},
    {"Capacitor2u2FWith10R", "2.2uF + 10", 'C', 2.2e-6, 10},
};

// Carries the parameter to the TEST_P below; it needs no set-up, since each case starts a process
// of its own.
class MeasureComponentTest : public ::testing::TestWithParam<TComponentCase>
{
};

} // namespace

// Measures one component of the table for three displays and checks each display by itself, so the
// first has to be as accurate as the later ones.
TEST_P(MeasureComponentTest, Json_FitWithinPointTwoPercentAndRsWithinOnePercent)
{
    const TComponentCase& C = GetParam();
    const TResult R = RunMeasure(SimArgs(C.Component) << "--displays"
                                                      << "3"
                                                      << "--json"
                                                      << "--quiet");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    QJsonParseError Error;
    // The whole standard output is parsed as one document, so a log line or a table mixed into it
    // would fail here as a parse error.
    const QJsonDocument Doc = QJsonDocument::fromJson(QByteArray::fromStdString(R.Out), &Error);
    ASSERT_EQ(Error.error, QJsonParseError::NoError) << R.Out;
    const QJsonArray Displays = Doc.object().value("displays").toArray();
    ASSERT_EQ(Displays.size(), 3);
    for (const QJsonValue& V : Displays) {
        const QJsonObject D = V.toObject();
        // The letter is asserted before the value is compared, because it decides the unit of
        // fit_value: henry for 'L', farad for 'C'.
        ASSERT_EQ(D.value("fit").toString().toStdString(), std::string(1, C.Fit));
        const double Fit = D.value("fit_value").toDouble();
        // The tolerance is relative: 1 mH may read from 0.998 to 1.002 mH, and 10 uF from 9.98 to
        // 10.02 uF.
        EXPECT_NEAR(Fit, C.Value, 0.002 * C.Value);
        const double Rs = D.value("rs_ohm").toDouble();
        // A pure reactance: Rs within 1 % of the reactance at the reference frequency.
        const double W = 2 * M_PI * D.value("ref_frequency_hz").toDouble();
        // The magnitude of the reactance, omega * L or 1 / (omega * C). 10 uF at 1000 Hz, for
        // example, has about 15.9 ohms, which would allow Rs to be off by 0.159 ohms.
        const double X = C.Fit == 'L' ? W * C.Value : 1 / (W * C.Value);
        // With a resistor the tolerance is 1 % of it, 0.05 ohms for 5 ohms. For Rs = 0 that would
        // be a tolerance of zero, which no measured value could be expected to meet, hence the
        // second scale.
        EXPECT_NEAR(Rs, C.Rs, C.Rs > 0 ? 0.01 * C.Rs : 0.01 * X);
        const QJsonArray Points = D.value("points").toArray();
        // Asserted before the loop, which would pass without checking anything if the array were
        // missing: toArray() gives an empty array then.
        ASSERT_EQ(Points.size(), 10);
        for (const QJsonValue& P : Points) {
            const QJsonObject Q = P.toObject();
            const double Re = Q.value("re_ohm").toDouble();
            const double Im = Q.value("im_ohm").toDouble();
            // The magnitude must agree with the two parts printed beside it. The tolerance is
            // relative, 1e-9 of the magnitude, and leaves room for little more than rounding.
            EXPECT_NEAR(Q.value("abs_ohm").toDouble(), std::hypot(Re, Im),
                        1e-9 * std::hypot(Re, Im));
            EXPECT_GT(Q.value("frequency_hz").toDouble(), 0);
        }
    }
}

// Makes one test of each row and names it after the row, as in
// Components/MeasureComponentTest.Json_FitWithinPointTwoPercentAndRsWithinOnePercent/Inductor1mH,
// so that a single component can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Components, MeasureComponentTest, ::testing::ValuesIn(Components),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MeasureOutput, CsvFileAndJson_CarryTheSameNumbers)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QString CsvPath = Dir.filePath("readings.csv");
    const TResult R = RunMeasure(SimArgs("220uH + 2") << "--displays"
                                                      << "2"
                                                      << "--json"
                                                      << "--csv-file" << CsvPath << "--quiet");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    const QJsonDocument Doc = QJsonDocument::fromJson(QByteArray::fromStdString(R.Out));
    ASSERT_TRUE(Doc.isObject());
    EXPECT_EQ(Doc.object().value("component").toString(), "220uH + 2");
    const QJsonArray Displays = Doc.object().value("displays").toArray();
    ASSERT_EQ(Displays.size(), 2);

    QFile F(CsvPath);
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    const std::vector<std::string> Lines = Split(F.readAll().toStdString(), '\n');
    ASSERT_EQ(Lines.size(), 1u + 20u + 1u); // header, 2 x 10 rows, the empty tail
    EXPECT_TRUE(Lines.back().empty());
    const std::vector<std::string> Header = Split(Lines[0], ',');
    ASSERT_EQ(Header.size(), 39u);
    EXPECT_EQ(Header[3], "frequency_hz");
    EXPECT_EQ(Header[17], "primary_value");
    EXPECT_EQ(Header[22], "primary_uncertainty");
    EXPECT_EQ(Header[32], "tone_element_value");
    EXPECT_EQ(Header[37], "input_device");
    EXPECT_EQ(Header[38], "output_device");
    for (int Row = 0; Row < 20; ++Row) {
        const std::vector<std::string> Cells = Split(Lines[1 + Row], ',');
        ASSERT_EQ(Cells.size(), Header.size()) << Lines[1 + Row];
        const QJsonObject D = Displays[Row / 10].toObject();
        const QJsonObject P = D.value("points").toArray()[Row % 10].toObject();
        EXPECT_EQ(std::stoi(Cells[0]), D.value("display").toInt());
        EXPECT_EQ(std::stoi(Cells[1]), D.value("blocks").toInt());
        // The same double on both sides: the texts read back exactly.
        EXPECT_EQ(std::stod(Cells[3]), P.value("frequency_hz").toDouble());
        EXPECT_EQ(std::stod(Cells[4]), P.value("re_ohm").toDouble());
        EXPECT_EQ(std::stod(Cells[5]), P.value("im_ohm").toDouble());
        EXPECT_EQ(std::stod(Cells[6]), P.value("abs_ohm").toDouble());
        EXPECT_EQ(std::stod(Cells[7]), P.value("phase_deg").toDouble());
        EXPECT_EQ(Cells[8], D.value("fit").toString().toStdString());
        EXPECT_EQ(std::stod(Cells[9]), D.value("fit_value").toDouble());
        EXPECT_EQ(std::stod(Cells[10]), D.value("rs_ohm").toDouble());
        EXPECT_EQ(std::stod(Cells[11]), D.value("q").toDouble());
        EXPECT_TRUE(Cells[12].empty()); // no D for an inductor
        EXPECT_TRUE(D.value("d").isNull());
        const QJsonObject Readout = D.value("readout").toObject();
        EXPECT_EQ(Cells[15], "series");
        EXPECT_EQ(Cells[16], "Ls");
        EXPECT_EQ(std::stod(Cells[17]), Readout.value("primary_value").toDouble());
        EXPECT_EQ(std::stod(Cells[20]),
                  Readout.value("spot").toObject().value("frequency_hz").toDouble());
        // Every display after the first averages many blocks: each point has
        // its standard error.
        EXPECT_EQ(std::stod(Cells[14]), P.value("noise_ohm").toDouble());
        // The calibration measured the channels' response; it was applied.
        EXPECT_EQ(Cells[21], "response");
        EXPECT_TRUE(D.value("corrections").toObject().value("response").toBool());
        EXPECT_FALSE(D.value("corrections").toObject().value("open").toBool());
        // Each value's uncertainty, the same in both.
        EXPECT_EQ(std::stod(Cells[22]), Readout.value("primary_uncertainty").toDouble());
        EXPECT_GT(std::stod(Cells[22]), 0);
        EXPECT_EQ(std::stod(Cells[23]), Readout.value("secondary_uncertainty").toDouble());
        EXPECT_EQ(std::stod(Cells[24]), Readout.value("q_uncertainty").toDouble());
        EXPECT_TRUE(Cells[25].empty());
        EXPECT_EQ(std::stod(Cells[29]),
                  Readout.value("spot").toObject().value("xs_uncertainty_ohm").toDouble());
        // The values at the row's own frequency.
        const QJsonObject Values = P.value("values").toObject();
        EXPECT_EQ(Cells[31], "Ls");
        EXPECT_EQ(Values.value("element").toString(), "Ls");
        EXPECT_EQ(std::stod(Cells[32]), Values.value("element_value").toDouble());
        EXPECT_NEAR(std::stod(Cells[32]), 220e-6, 1e-6);
        EXPECT_EQ(std::stod(Cells[34]), Values.value("resistance_ohm").toDouble());
        EXPECT_EQ(std::stod(Cells[35]), Values.value("q").toDouble());
        EXPECT_EQ(Cells[37], Doc.object().value("input_device").toString().toStdString());
        EXPECT_EQ(Cells[38], Doc.object().value("output_device").toString().toStdString());
    }
    EXPECT_EQ(Doc.object().value("input_device").toString(), "Simulated sound card (input)");
    EXPECT_EQ(Doc.object().value("output_device").toString(), "Simulated sound card (output)");
}

// Without --sim the simulated card is a fallback behind the real devices: a
// run that ends up on it says so on standard error (also with --quiet), and
// the table names the devices it measured with.
// --open-calibration and --load-calibration run as the steps of the
// calibration, after the short and before "Calibration done.", and their
// tables are applied.
TEST(MeasureOutput, OpenAndLoadSteps_RunInsideTheCalibration)
{
    const TResult R = RunMeasure(SimArgs("47nF") << "-R"
                                                 << "1000"
                                                 << "--open-calibration"
                                                 << "--load-calibration"
                                                 << "1000"
                                                 << "--displays"
                                                 << "1"
                                                 << "--json");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    const auto At = [&R](const char* Text) { return R.Err.find(Text); };
    const std::size_t Response = At("Response calibration: ");
    const std::size_t Open = At("Open calibration: the resistor input picks up at most ");
    const std::size_t Load = At("Load calibration: the reference resistor acts as ");
    const std::size_t Done = At("Calibration done.");
    ASSERT_NE(Done, std::string::npos) << R.Err;
    EXPECT_LT(Response, Open) << R.Err;
    EXPECT_LT(Open, Load) << R.Err;
    EXPECT_LT(Load, Done) << R.Err;
    EXPECT_EQ(R.Err.find("skipped"), std::string::npos) << R.Err;
    EXPECT_NE(At("Load calibration: the known resistor of 1000 Ohm in the place of Zx..."),
              std::string::npos)
        << R.Err;
    const QJsonObject C = QJsonDocument::fromJson(QByteArray::fromStdString(R.Out))
                              .object()
                              .value("displays")
                              .toArray()[0]
                              .toObject()
                              .value("corrections")
                              .toObject();
    EXPECT_TRUE(C.value("response").toBool());
    EXPECT_TRUE(C.value("open").toBool());
    EXPECT_TRUE(C.value("load").toBool());
}

// Without --sim the simulated card is a fallback behind the real devices: a
// run that ends up on it says so on standard error (also with --quiet), and
// the table names the devices it measured with.
TEST(MeasureOutput, SimulatedCardWithoutSim_SaidOnStandardErrorAndNamedInTheTable)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    // No sound server and no ALSA configuration: no real device.
    QFile Empty(Dir.filePath("asound.conf"));
    ASSERT_TRUE(Empty.open(QIODevice::WriteOnly));
    Empty.close();
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    // The home, configuration and runtime folders all point into the temporary folder, so that no
    // sound server's socket or settings of the user's session are found through them.
    for (const char* Key : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "XDG_CONFIG_HOME"})
        Env.insert(Key, Dir.path());
    // A socket path inside the temporary folder at which nothing listens, so connecting to the
    // named server fails.
    Env.insert("PULSE_SERVER", "unix:" + Dir.filePath("none"));
    Env.insert("ALSA_CONFIG_PATH", Empty.fileName());
    const char* const Line = "vornik-measure: no real sound device: the input and the output "
                             "are the simulated sound card (input 0 \"Simulated sound card "
                             "(input)\", output 0 \"Simulated sound card (output)\")";
    // Said tells whether the line about the simulated card is expected on standard error for these
    // arguments.
    struct TCase
    {
        QStringList Args;
        bool Said;
    };
    // Both runs get the same environment without real devices and both are quiet. They differ in
    // --sim: a card that was asked for needs no notice, one that was fallen back on does.
    const TCase Cases[] = {
        {{"--no-calibrate", "--displays", "1", "--quiet", "--timeout", "60"}, true},
        {SimArgs("1mH") << "--no-calibrate"
                        << "--displays"
                        << "1"
                        << "--quiet",
         false},
    };
    for (const TCase& C : Cases) {
        // Started by hand and not through RunMeasure, which has no parameter for the environment.
        QProcess P;
        P.setProcessEnvironment(Env);
        P.start(QStringLiteral(VORNIK_MEASURE), C.Args);
        ASSERT_TRUE(P.waitForStarted(10000));
        P.closeWriteChannel();
        ASSERT_TRUE(P.waitForFinished(120000));
        const std::string Out = P.readAllStandardOutput().toStdString();
        const std::string Err = P.readAllStandardError().toStdString();
        EXPECT_EQ(P.exitCode(), 0) << Err;
        // Compares two truth values, so the line has to be there in the first case and absent in
        // the second.
        EXPECT_EQ(Err.find(Line) != std::string::npos, C.Said) << Err;
        // rfind with position 0 can match at the very start only. The result 0 therefore means
        // that Out begins with this text: the device names, an empty line, then the first display.
        EXPECT_EQ(Out.rfind("Input: \"Simulated sound card (input)\"  Output: \"Simulated sound "
                            "card (output)\"\n\nDisplay 1:",
                            0),
                  0u)
            << Out;
    }
}

// Runs without an output option and without --quiet, to see that readings and log lines keep to
// their own channels.
TEST(MeasureOutput, Table_IsTheDefaultAndLogGoesToStandardError)
{
    const TResult R = RunMeasure(SimArgs("10uF"));
    ASSERT_EQ(R.Exit, 0) << R.Err;
    EXPECT_NE(R.Out.find("Display 1:"), std::string::npos) << R.Out;
    // The micro sign is compared byte by byte, so the output has to use the encoding of the
    // compiler's narrow strings, which is UTF-8 by default with GCC.
    EXPECT_NE(R.Out.find("Cx= 10 \u00b5F"), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find("Rs= "), std::string::npos);
    EXPECT_NE(R.Out.find("D= "), std::string::npos);
    // Neither --displays nor --seconds is given, and the run is expected to stop after one
    // display.
    EXPECT_EQ(R.Out.find("Display 2:"), std::string::npos);
    EXPECT_EQ(R.Out.find("Calibration done."), std::string::npos);
    EXPECT_NE(R.Err.find("Offset calibration..."), std::string::npos);
    EXPECT_NE(R.Err.find("Calibration done."), std::string::npos);
    EXPECT_NE(R.Err.find("Start measurement..."), std::string::npos);
}

// Checks that the chosen circuit decides which quantities the readout names, and that the spot can
// be chosen by a frequency with its unit or by its number.
TEST(MeasureOutput, CircuitAndSpot_ChooseTheReadout)
{
    // A capacitor with loss in the parallel circuit, the spot nearest 1 kHz
    // (781.25 Hz at the simulated card's 100000 frames per second).
    const TResult R = RunMeasure(SimArgs("10uF + 0.5") << "--circuit"
                                                       << "parallel"
                                                       << "--spot"
                                                       << "1kHz"
                                                       << "--json"
                                                       << "--quiet");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    const QJsonObject Run = QJsonDocument::fromJson(QByteArray::fromStdString(R.Out)).object();
    EXPECT_EQ(Run.value("circuit").toString(), "parallel");
    const QJsonObject Readout =
        Run.value("displays").toArray()[0].toObject().value("readout").toObject();
    EXPECT_EQ(Readout.value("primary").toString(), "Cp");
    EXPECT_EQ(Readout.value("secondary").toString(), "Rp");
    // Cp = Cs / (1 + D^2) just below 10 uF; Rp far above Rs.
    EXPECT_NEAR(Readout.value("primary_value").toDouble(), 10e-6, 0.05e-6);
    // At 781.25 Hz 10 uF has a reactance of about 20.4 ohms, so D = 0.5 / 20.4 is about 0.0245 and
    // Rp = Rs * (1 + 1 / D^2) about 830 ohms. Cp is then about 9.994 uF. Both bounds would still
    // hold at a frequency up to about 2.2 kHz.
    EXPECT_GT(Readout.value("secondary_value").toDouble(), 100);
    const QJsonObject Spot = Readout.value("spot").toObject();
    EXPECT_EQ(Spot.value("index").toInt(), 5);
    // 781.25 is 100000 / 128 and has an exact binary form, so the comparison can be as strict as a
    // few units in the last place.
    EXPECT_DOUBLE_EQ(Spot.value("frequency_hz").toDouble(), 781.25);
    EXPECT_NEAR(Spot.value("rs_ohm").toDouble(), 0.5, 0.02);

    // The same in the table, by number.
    const TResult T = RunMeasure(SimArgs("10uF + 0.5") << "--spot"
                                                       << "10"
                                                       << "--quiet");
    ASSERT_EQ(T.Exit, 0) << T.Err;
    EXPECT_NE(T.Out.find("Series circuit: Cs = "), std::string::npos) << T.Out;
    // 12.50 kHz is 100000 / 8, sixteen times the 781.25 Hz of the first run.
    EXPECT_NE(T.Out.find("Spot at 12.50 kHz:"), std::string::npos) << T.Out;
}

TEST(MeasureOutput, StandardTones_ReadAtTheStandardFrequencies)
{
    const TResult R = RunMeasure(SimArgs("10uF + 0.05") << "--tones"
                                                        << "standard"
                                                        << "--rate"
                                                        << "48000"
                                                        << "--spot"
                                                        << "120Hz"
                                                        << "--json"
                                                        << "--quiet");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    const QJsonObject Display = QJsonDocument::fromJson(QByteArray::fromStdString(R.Out))
                                    .object()
                                    .value("displays")
                                    .toArray()[0]
                                    .toObject();
    EXPECT_EQ(Display.value("block_length").toInt(), 4800);
    const QJsonArray Points = Display.value("points").toArray();
    ASSERT_EQ(Points.size(), 10);
    const double Hz[] = {20, 50, 100, 120, 200, 500, 1000, 2000, 5000, 10000};
    for (int k = 0; k < 10; ++k) {
        const QJsonObject P = Points[k].toObject();
        EXPECT_EQ(P.value("frequency_hz").toDouble(), Hz[k]);
        // Im Zx = -1 / (2 pi f C).
        const double X = -1 / (2 * 3.14159265358979 * Hz[k] * 10e-6);
        EXPECT_NEAR(P.value("im_ohm").toDouble() / X, 1, 1e-3) << Hz[k];
    }
    const QJsonObject Spot = Display.value("readout").toObject().value("spot").toObject();
    EXPECT_EQ(Spot.value("frequency_hz").toDouble(), 120);
}

// --jsonl: a reader has the first display's object while the run is still
// measuring (the card at real-time speed, ten displays asked for), then
// stops it the way a user does.
TEST(MeasureOutput, JsonLines_FollowedLiveByAReader)
{
    QProcess P;
    P.start(QStringLiteral(VORNIK_MEASURE),
            {"--sim", "1mH + 1.5", "--sim-card", "ideal", "--no-calibrate", "--displays", "10",
             "--jsonl", "--quiet"});
    ASSERT_TRUE(P.waitForStarted(10000));
    P.closeWriteChannel();
    QByteArray Line;
    while (!P.canReadLine() && P.state() == QProcess::Running)
        P.waitForReadyRead(30000);
    ASSERT_TRUE(P.canReadLine());
    Line = P.readLine();
    // Read before the run ended: it is still measuring the later displays.
    EXPECT_EQ(P.state(), QProcess::Running);
    const QJsonDocument Doc = QJsonDocument::fromJson(Line);
    ASSERT_TRUE(Doc.isObject()) << Line.toStdString();
    EXPECT_EQ(Doc.object().value("display").toInt(), 1);
    // Uncalibrated: the ideal card's 2.5 % gain mismatch is in the reading.
    EXPECT_NEAR(Doc.object().value("fit_value").toDouble(), 1e-3, 0.05e-3);
    P.terminate(); // SIGTERM: the run ends in order
    ASSERT_TRUE(P.waitForFinished(60000));
    // What followed is whole lines, one object each.
    for (const QByteArray& More : P.readAllStandardOutput().split('\n')) {
        if (!More.isEmpty()) {
            EXPECT_TRUE(QJsonDocument::fromJson(More).isObject()) << More.toStdString();
        }
    }
}

TEST(MeasureOutput, Nominal_VerdictInTheTableCsvAndJson)
{
    struct Case
    {
        const char* Nominal;
        const char* Tolerance;
        const char* Verdict;
        int Bin;
    };
    // 10 uF measured: inside 5 %, outside 5 % of 11 uF (9.1 % low), and an
    // inductance's nominal value that a capacitor is not compared with.
    const Case Cases[] = {
        {"10uF", "5", "pass", 1}, {"11uF", "5", "fail", 10}, {"1mH", "5", "none", 0}};
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Nominal);
        const TResult J = RunMeasure(SimArgs("10uF") << "--nominal" << c.Nominal << "--tolerance"
                                                     << c.Tolerance << "--json"
                                                     << "--quiet");
        ASSERT_EQ(J.Exit, 0) << J.Err;
        const QJsonObject C = QJsonDocument::fromJson(QByteArray::fromStdString(J.Out))
                                  .object()
                                  .value("displays")
                                  .toArray()[0]
                                  .toObject()
                                  .value("comparison")
                                  .toObject();
        EXPECT_EQ(C.value("verdict").toString().toStdString(), c.Verdict);
        if (c.Bin)
            EXPECT_EQ(C.value("bin_pct").toInt(), c.Bin);
        else
            EXPECT_TRUE(C.value("bin_pct").isNull());

        const TResult T = RunMeasure(SimArgs("10uF") << "--nominal" << c.Nominal << "--tolerance"
                                                     << c.Tolerance << "--quiet");
        ASSERT_EQ(T.Exit, 0) << T.Err;
        EXPECT_NE(T.Out.find("Nominal "), std::string::npos) << T.Out;

        const TResult V = RunMeasure(SimArgs("10uF") << "--nominal" << c.Nominal << "--tolerance"
                                                     << c.Tolerance << "--csv"
                                                     << "--quiet");
        ASSERT_EQ(V.Exit, 0) << V.Err;
        const std::vector<std::string> Lines = Split(V.Out, '\n');
        ASSERT_GE(Lines.size(), 2u);
        const std::vector<std::string> Header = Split(Lines[0], ',');
        const std::vector<std::string> Row = Split(Lines[1], ',');
        ASSERT_EQ(Row.size(), Header.size());
        const auto Column = std::find(Header.begin(), Header.end(), "verdict");
        ASSERT_NE(Column, Header.end());
        EXPECT_EQ(Row[Column - Header.begin()], c.Verdict);
        EXPECT_EQ(Header.back(), "output_device");
    }
}

namespace {

// A command line that must be refused. Args is the complete list, without the options of SimArgs,
// because several cases are about a missing --sim.
struct TBadCase
{
    const char* Name;
    std::vector<const char*> Args;
    int Exit;
    const char* Message; // part of the error on standard error
};

const TBadCase BadCases[] = {
    {"UnknownOption", {"--bogus"}, 2, "unknown option: --bogus"},
    {"UnknownCircuit", {"--sim", "1mH", "--circuit", "star"}, 2, "--circuit: not \"series\""},
    {"UnknownTones", {"--sim", "1mH", "--tones", "fifths"}, 2, "--tones: not \"octave\""},
    {"UnknownSpeedClass",
     {"--sim", "1mH", "--speed-class", "max"},
     2,
     "--speed-class: not \"fast\", \"medium\" or \"slow\": max"},
    {"NominalWithoutTolerance",
     {"--sim", "1mH", "--nominal", "1mH"},
     2,
     "--nominal and --tolerance go together"},
    {"ToleranceWithoutNominal",
     {"--sim", "1mH", "--tolerance", "5"},
     2,
     "--nominal and --tolerance go together"},
    {"NominalNotAValue",
     {"--sim", "1mH", "--nominal", "1x", "--tolerance", "5"},
     2,
     "--nominal: not a value with an SI prefix and unit: 1x"},
    {"ToleranceTooLarge",
     {"--sim", "1mH", "--nominal", "1mH", "--tolerance", "150"},
     2,
     "--tolerance: not a tolerance above 0 and at most 100 %: 150"},
    {"StandardTonesTooSlow",
     {"--sim", "1mH", "--tones", "standard", "--rate", "11025"},
     2,
     "--tones standard: the standard tones need at least 22050 frames per second"},
    {"SpotOutOfRange", {"--sim", "1mH", "--spot", "11"}, 2, "--spot: not a frequency number"},
    {"SpotWithoutUnit", {"--sim", "1mH", "--spot", "1000"}, 2, "--spot: "},
    {"SpotZeroHz", {"--sim", "1mH", "--spot", "0Hz"}, 2, "--spot: "},
    {"MissingValue", {"--displays"}, 2, "option --displays needs a value"},
    {"ZeroDisplays", {"--sim", "1mH", "--displays", "0"}, 2, "--displays"},
    {"TextResistor",
     {"--sim", "1mH", "-R", "abc"},
     2,
     "not a resistance above 0 and at most 1 GOhm: abc"},
    // The limits the messages name are those the checks apply.
    {"ResistorAboveLimit",
     {"--sim", "1mH", "-R", "1000000001"},
     2,
     "-R: not a resistance above 0 and at most 1 GOhm: 1000000001"},
    {"DisplaysAboveLimit",
     {"--sim", "1mH", "--displays", "2147483648"},
     2,
     "--displays: not a whole number from 1 to 2147483647: 2147483648"},
    {"EmptyFault", {"--sim", "1mH", "--sim-fault", ""}, 2, "--sim-fault: needs a fault kind"},
    {"NegativeResistor", {"--sim", "1mH", "-R", "-10"}, 2, "not a resistance above 0"},
    {"BadComponent", {"--sim", "1xH"}, 2, "--sim: "},
    {"SpeedWithoutSim",
     {"--speed", "5"},
     2,
     "--speed, --noise, --sim-seed, --sim-card, --sim-mixer and --sim-fault need --sim"},
    {"SeedWithoutSim", {"--sim-seed", "3"}, 2, "--sim-seed, --sim-card"},
    {"BadSeed", {"--sim", "1mH", "--sim-seed", "0"}, 2, "--sim-seed: not a whole number"},
    {"SimCardWithoutSim",
     {"--sim-card", "ideal"},
     2,
     "--sim-card, --sim-mixer and --sim-fault need --sim"},
    {"UnknownSimCard",
     {"--sim", "1mH", "--sim-card", "perfect"},
     2,
     "--sim-card: not \"ordinary\" or \"ideal\": perfect"},
    {"DisplaysAndSeconds",
     {"--sim", "1mH", "--displays", "2", "--seconds", "2"},
     2,
     "exclude each other"},
    {"SpeedTooHigh", {"--sim", "1mH", "--speed", "5000"}, 2, "--speed"},
    // Values whose products or conversions would overflow a counter.
    {"SpeedTiny", {"--sim", "1mH", "--speed", "1e-300"}, 2, "--speed: not a speed from 0.001"},
    {"TimeoutHuge", {"--sim", "1mH", "--timeout", "1e16"}, 2, "--timeout: not a time above 0 and"},
    {"TimeoutNearUintMax", {"--sim", "1mH", "--timeout", "4294967290"}, 2, "--timeout: "},
    {"SecondsHuge", {"--sim", "1mH", "--seconds", "1e16"}, 2, "--seconds: not a time above 0 and"},
    {"UnknownFault", {"--sim", "1mH", "--sim-fault", "bogus"}, 2, "unknown fault \"bogus\""},
    {"ScpiPortTooHigh", {"--sim", "1mH", "--scpi", "70000"}, 2, "--scpi: not a port number"},
    {"ScpiListenWithoutScpi",
     {"--sim", "1mH", "--scpi-listen", "::1"},
     2,
     "--scpi-listen needs --scpi"},
    {"ScpiListenNotAnAddress",
     {"--sim", "1mH", "--scpi", "0", "--scpi-listen", "x; rm -rf"},
     2,
     "--scpi: cannot listen on x; rm -rf port 0"},
    {"FaultAtNoMoment",
     {"--sim", "1mH", "--sim-fault", "input-open@later"},
     2,
     "the moment \"later\""},
    {"FaultWithoutSim", {"--sim-fault", "input-open"}, 2, "need --sim"},
    {"MissingInputDevice", {"--sim", "1mH", "--input", "3"}, 3, "input device 3 not found"},
    {"MissingOutputDevice", {"--sim", "1mH", "--output", "9"}, 3, "output device 9 not found"},
};

class MeasureErrorTest : public ::testing::TestWithParam<TBadCase>
{
};

} // namespace

// Besides the code and the message, standard output must stay empty, so that a script reading it
// does not take part of a table for a result.
TEST_P(MeasureErrorTest, GivesErrorAndExitCode)
{
    const TBadCase& C = GetParam();
    QStringList Args;
    for (const char* A : C.Args)
        Args << QString::fromUtf8(A);
    // A refusal needs no measurement, so 30 s are enough. A run that goes on for longer is killed
    // and gives -1, which fails the comparison of the exit code.
    const TResult R = RunMeasure(Args, 30000);
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasureErrorTest, ::testing::ValuesIn(BadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MeasureOutput, Seconds_MeasuresThatMuchSignal)
{
    const TResult R = RunMeasure(SimArgs("10uF") << "--seconds"
                                                 << "2"
                                                 << "--csv"
                                                 << "--quiet");
    ASSERT_EQ(R.Exit, 0) << R.Err;
    const std::vector<std::string> Lines = Split(R.Out, '\n');
    // Header, then ten rows per display of about one second each.
    ASSERT_EQ(Lines.size(), 1u + 20u + 1u) << R.Out;
    EXPECT_EQ(Lines[20].rfind("2,", 0), 0u);
}

TEST(MeasureOutput, ListDevices_NamesTheSimulatedCard)
{
    const TResult R = RunMeasure({"--sim", "1mH", "--list-devices", "--quiet"});
    ASSERT_EQ(R.Exit, 0) << R.Err;
    // The heading and the entry are searched as one text, so the simulated card has to stand
    // directly below the heading with number 0.
    EXPECT_NE(R.Out.find("Output devices:\n  0: Simulated sound card (output) *"),
              std::string::npos)
        << R.Out;
    EXPECT_NE(R.Out.find("Input devices:\n  0: Simulated sound card (input) *"), std::string::npos)
        << R.Out;
}

TEST(MeasureErrors, DeeplyNestedComponent_RefusedWithExitTwo)
{
    // 30001 characters, far above the 1000 that the message names. A parser that called itself for
    // each bracket would go 15000 levels deep, so the length has to be refused before that.
    const QString Deep = QString(15000, '(') + "1" + QString(15000, ')');
    const TResult R = RunMeasure({"--sim", Deep, "--quiet"}, 30000);
    EXPECT_EQ(R.Exit, 2) << R.Err.substr(0, 300);
    EXPECT_NE(R.Err.find("the text is longer than 1000 characters"), std::string::npos)
        << R.Err.substr(0, 300);
    // Keeps the message short: the 30001 characters of the component must not be repeated in it.
    EXPECT_LT(R.Err.size(), 400u);
}

// At real-time speed the program sleeps between the card's messages; a
// signal and the timeout must still end its waits.
TEST(RealTimeMeasure, Signal_EndsTheRunInOrder)
{
    // Started by hand, because the signal has to be sent while the program is running; RunMeasure
    // returns only after its end.
    QProcess P;
    P.start(QStringLiteral(VORNIK_MEASURE),
            {"--sim", "1mH", "--no-calibrate", "--displays", "100000", "--csv"});
    ASSERT_TRUE(P.waitForStarted(10000));
    P.closeWriteChannel();
    // The first row: the measurement is under way.
    QByteArray Out;
    // A row may arrive in pieces, so the output is gathered until it holds a line end.
    // waitForReadyRead also returns false when the program ends or stays silent for 60 s; the loop
    // then stops and the assertion below reports it.
    while (!Out.contains('\n') && P.waitForReadyRead(60000))
        Out += P.readAllStandardOutput();
    ASSERT_TRUE(Out.contains('\n')) << P.readAllStandardError().toStdString();
    // Sends SIGTERM on Unix, which a program can handle, unlike the SIGKILL of kill().
    P.terminate();
    const bool Ended = P.waitForFinished(60000);
    // Cleans up before the assertion, which leaves the test at once when it fails.
    if (!Ended) {
        P.kill();
        P.waitForFinished();
    }
    ASSERT_TRUE(Ended) << "the signal did not end the run";
    const std::string Err = P.readAllStandardError().toStdString();
    // A program that died of the signal would be reported as CrashExit. NormalExit with code 1
    // shows that it handled the signal and returned by itself.
    EXPECT_EQ(P.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(P.exitCode(), 1);
    EXPECT_NE(Err.find("vornik-measure: interrupted"), std::string::npos) << Err;
    // This line is expected from the end of an orderly run, so it shows that the interruption did
    // not cut the closing steps short.
    EXPECT_NE(Err.find("MixerOut destroyed."), std::string::npos) << Err;
}

// Two displays would take 200 s at this speed, more than the 60 s given to RunMeasure. If
// --timeout did not end the wait, the run would be killed there and Exit would be -1 instead of 1.
TEST(RealTimeMeasure, Timeout_EndsTheWait)
{
    // At a hundredth of real time a display takes 100 s: only the timeout ends the run.
    const TResult R = RunMeasure(
        {"--sim", "1mH", "--speed", "0.01", "--no-calibrate", "--displays", "2", "--timeout", "2"},
        60000);
    EXPECT_EQ(R.Exit, 1) << R.Err;
    EXPECT_NE(R.Err.find("the measurement gave no readings"), std::string::npos) << R.Err;
}

// The user's mixer after a run that was killed: the simulated card keeps its
// mixer in a file, as a real card keeps its own between programs, and a copy
// of the program in a folder of its own keeps its journal there.
namespace {

struct TKillCase
{
    const char* Name;
    std::vector<const char*> Args;
    const char* Moment; // the run is killed at the first line holding this after the mixer changed
};

// Without further options the run calibrates first, so the first case is killed there;
// --no-calibrate takes the second one straight to the measurement.
const TKillCase KillCases[] = {
    {"InTheCalibration", {}, "Open Input"},
    {"InTheMeasurement", {"--no-calibrate"}, "Start measurement..."},
};

class MeasureKilledTest : public ::testing::TestWithParam<TKillCase>
{
};

// Gives an empty text for an empty file and for one that cannot be opened. Callers that need to
// tell a missing file have to check for the empty text themselves.
std::string FileText(const QString& Path)
{
    QFile F(Path);
    return F.open(QIODevice::ReadOnly) ? F.readAll().toStdString() : std::string();
}

QStringList Journals(const QDir& Dir)
{
    return Dir.entryList({"vornik-mixer.*.journal"}, QDir::Files);
}

} // namespace

// Four starts of the same copy share one mixer file: the first records the user's settings, the
// second changes them and is killed, the third has to give them back, and the fourth has to find
// nothing left to do.
TEST_P(MeasureKilledTest, NextStartGivesTheMixerBack)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QString Program = Dir.filePath("vornik-measure");
    // Gives the run a folder of its own for its journal, apart from the journals of other runs.
    // QFile::copy takes the permissions along, so the copy can be started.
    ASSERT_TRUE(QFile::copy(QStringLiteral(VORNIK_MEASURE), Program));
    const QString Mixer = Dir.filePath("card-mixer");
    const QStringList Card = {"--sim", "1mH + 1.5", "--sim-mixer", Mixer};

    // The card's mixer as the user left it.
    QProcess List;
    List.start(Program, Card + QStringList{"--list-devices"});
    // Also false when the program could not be started, so no separate waitForStarted is needed.
    ASSERT_TRUE(List.waitForFinished(60000));
    ASSERT_EQ(List.exitCode(), 0) << List.readAllStandardError().toStdString();
    const std::string User = FileText(Mixer);
    // An empty text would also come from a missing file, and the comparisons with User below would
    // then prove nothing.
    ASSERT_FALSE(User.empty());

    QProcess P;
    // So much signal is asked for that the run should not come to its own end, and restore the
    // mixer by itself, before it is killed.
    QStringList Args = Card + QStringList{"--speed", "max", "--seconds", "1000000", "--no-prompt"};
    for (const char* A : GetParam().Args)
        Args << A;
    P.start(Program, Args);
    ASSERT_TRUE(P.waitForStarted(10000));
    P.closeWriteChannel();
    std::string Err;
    while (Err.find(GetParam().Moment) == std::string::npos && P.waitForReadyRead(60000))
        Err += P.readAllStandardError().toStdString();
    // SIGKILL on Unix: the program cannot catch it and gets no chance to restore the mixer or
    // remove its journal.
    P.kill();
    P.waitForFinished(60000);
    // Checked after the kill, so that no process is left running when the moment did not come.
    ASSERT_NE(Err.find(GetParam().Moment), std::string::npos) << Err;
    // Without this check the test would also pass if the run had left the mixer alone and there
    // had been nothing to give back.
    EXPECT_NE(FileText(Mixer), User) << "the run changed nothing";
    EXPECT_EQ(Journals(QDir(Dir.path())).size(), 1);

    QProcess Next;
    // Listing the devices is enough: the settings have to come back at the next start of any kind,
    // not just at the next measurement.
    Next.start(Program, Card + QStringList{"--list-devices"});
    ASSERT_TRUE(Next.waitForFinished(60000));
    // Reading empties the channel, so the text is kept for the checks that follow.
    const std::string NextErr = Next.readAllStandardError().toStdString();
    EXPECT_EQ(Next.exitCode(), 0) << NextErr;
    EXPECT_NE(NextErr.find("Mixer settings of the last run given back (it did not end cleanly)."),
              std::string::npos)
        << NextErr;
    EXPECT_EQ(FileText(Mixer), User);
    EXPECT_TRUE(Journals(QDir(Dir.path())).isEmpty());

    // Once given back, the journal is gone and a further start says nothing of it.
    QProcess Again;
    Again.start(Program, Card + QStringList{"--list-devices"});
    ASSERT_TRUE(Again.waitForFinished(60000));
    EXPECT_EQ(Again.readAllStandardError().toStdString().find("given back"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Moments, MeasureKilledTest, ::testing::ValuesIn(KillCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

namespace {

// The displays of a JSON text that a run cut short left: its first line opens
// the run's object and its array of displays, each further line is one
// display (with a comma after it but the last); a last line that does not read
// as a whole display is the one the run did not finish.
QJsonObject ReadCutJson(const std::string& Text, int& Rows)
{
    const std::vector<std::string> Lines = Split(Text, '\n');
    std::string Whole = Lines[0];
    Rows = 0;
    for (std::size_t i = 1; i < Lines.size(); ++i) {
        std::string Row = Lines[i];
        if (!Row.empty() && Row.back() == ',')
            Row.pop_back();
        if (!QJsonDocument::fromJson(QByteArray::fromStdString(Row)).isObject())
            break;
        Whole += (Rows++ > 0 ? ",\n" : "\n") + Row;
    }
    QJsonParseError Error;
    const QJsonDocument Doc =
        QJsonDocument::fromJson(QByteArray::fromStdString(Whole + "]}"), &Error);
    EXPECT_EQ(Error.error, QJsonParseError::NoError) << Whole.substr(0, 400);
    return Doc.object();
}

} // namespace

// The JSON is written as the run goes: a run killed mid-measurement leaves
// every display it finished, readable, on standard output and in its file.
TEST(MeasureKilled, JsonKeepsEveryFinishedDisplay)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const QString Program = Dir.filePath("vornik-measure");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VORNIK_MEASURE), Program));
    const QString File = Dir.filePath("run.json");
    QProcess P;
    P.start(Program, SimArgs("1mH + 1.5") << "--no-calibrate"
                                          << "--seconds"
                                          << "1000000"
                                          << "--json"
                                          << "--json-file" << File << "--quiet");
    ASSERT_TRUE(P.waitForStarted(10000));
    P.closeWriteChannel();
    // Three displays seen: the third begins with the second's comma.
    std::string Out;
    const auto Displays = [&Out] {
        int N = 0;
        for (std::size_t At = Out.find("\n{"); At != std::string::npos;
             At = Out.find("\n{", At + 1))
            ++N;
        return N;
    };
    while (Displays() < 3 && P.waitForReadyRead(60000))
        Out += P.readAllStandardOutput().toStdString();
    P.kill();
    P.waitForFinished(60000);
    Out += P.readAllStandardOutput().toStdString();
    ASSERT_GE(Displays(), 3) << Out.substr(0, 400);
    for (const std::string& Text : {Out, FileText(File)}) {
        int Rows = 0;
        const QJsonObject Run = ReadCutJson(Text, Rows);
        EXPECT_EQ(Run.value("component").toString(), "1mH + 1.5");
        const QJsonArray List = Run.value("displays").toArray();
        EXPECT_GE(List.size(), 2);
        EXPECT_EQ(List.size(), Rows);
        for (int i = 0; i < List.size(); ++i) {
            EXPECT_EQ(List[i].toObject().value("display").toInt(), i + 1);
            EXPECT_EQ(List[i].toObject().value("points").toArray().size(), 10);
        }
    }
}

// Each text breaks the form "mixer control value..." or names something the card does not have,
// and the error has to give the number of the line at fault.
TEST(MeasureErrors, MixerFileThatDoesNotFitTheCard_RefusedWithItsLine)
{
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const struct
    {
        const char* Text;
        const char* Message;
    } Cases[] = {
        {"0 1 49152 49152\n0 1 5\n", "line 2, do not fit the card: control 1 has 2 values"},
        {"0 999 1\n", "line 1, do not fit the card: no control 999"},
        {"7 1 1 1\n", "line 1, do not fit the card: not \"mixer control value...\""},
        {"0 1 loud loud\n", "line 1, do not fit the card: \"loud\" is not a value"},
    };
    for (const auto& C : Cases) {
        const QString Path = Dir.filePath("mixer");
        QFile F(Path);
        // The cases share one path, so what the case before wrote has to be cut off first.
        ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
        F.write(C.Text);
        // Closing writes out the buffered text; the program started next would otherwise find an
        // empty file.
        F.close();
        const TResult R = RunMeasure({"--sim", "1mH", "--sim-mixer", Path, "--list-devices"});
        EXPECT_EQ(R.Exit, 2) << C.Text << R.Err;
        EXPECT_NE(R.Err.find(C.Message), std::string::npos) << C.Text << R.Err;
        // The file is the user's: left as it was.
        EXPECT_EQ(FileText(Path), C.Text);
    }
}

// Fault is the text for --sim-fault: the name of a fault alone, or followed by @ and the moment at
// which it sets in.
struct TFaultCase
{
    const char* Name;
    const char* Fault;
    int Exit;
    const char* Error; // part of an error line
};

// The exit code depends on when and how the device fails: 4 when the input cannot be opened, 3
// when no output is found, 1 when a run breaks off for want of usable input, and 0 when just the
// hold on a volume is given up and the readings go on.
const TFaultCase FaultCases[] = {
    {"InputInUseAtStart", "input-open", 4,
     "TWaveIn.Open: waveInOpen: The device is already in use."},
    {"InputBuffersRefusedMidMeasurement", "input-submit@measure", 1, "waveInAddBuffer"},
    {"OutputGoneAtStart", "output-unplug", 3, "WaveOut devices not found."},
    // An input that hands nothing back, records no signal or far too little:
    // the run ends as soon as that is clear, with a line that says so.
    {"InputSilentAtStart", "input-silent", 4, "TWaveIn.Open: The device did not answer."},
    {"InputSilentMidMeasurement", "input-silent@measure", 1,
     "TWaveIn.Record: The device stopped answering: no block for 2 s of recording."},
    {"NoSignal", "input-no-signal", 1,
     "No signal on either input for 2 s: is the output connected to the input?"},
    {"NoSignalMidMeasurement", "input-no-signal@measure", 1,
     "No signal on either input for 2 s: is the output connected to the input?"},
    {"SlowInput", "input-slow", 1, "The input delivers 12 % of its rate."},
    {"SlowInputMidMeasurement", "input-slow@measure", 1, "The input delivers 12 % of its rate."},
    // Another program puts the volumes back where the user had them: the
    // fight ends, the run goes on and ends.
    {"RecordingVolumeFoughtOver", "hold-input-volume@measure", 0,
     "Error: Input: TMixer.OnChange: \"Recording Volume\" is changed back by another program "
     "again and again: it is no longer held against it."},
    {"PlaybackVolumeFoughtOver", "hold-output-volume@measure", 0,
     "Error: Output: TMixer.OnChange: \"Master Volume\" is changed back by another program "
     "again and again: it is no longer held against it."},
};

class MeasureFaultTest : public ::testing::TestWithParam<TFaultCase>
{
};

// Whatever the fault and the exit code, the last check is the same: the log has to say that the
// mixer is back as it was, also when the run broke off early.
TEST_P(MeasureFaultTest, ErrorLineExitCodeAndTheMixerGivenBack)
{
    const TFaultCase& C = GetParam();
    const TResult R = RunMeasure(SimArgs("1mH + 1.5") << "--displays"
                                                      << "3"
                                                      << "--no-prompt"
                                                      << "--sim-fault" << C.Fault);
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    EXPECT_NE(R.Err.find(C.Error), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("The mixer is as it was before the run."), std::string::npos) << R.Err;
}

INSTANTIATE_TEST_SUITE_P(Faults, MeasureFaultTest, ::testing::ValuesIn(FaultCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A run that is cut short after readings were made says so in its exit
// code: the timeout has a code of its own and a line that counts the
// displays made; a mixer not given back is 5 whatever else happened, and the
// line that all is as before is not written then.
namespace {

struct TCutShortCase
{
    const char* Name;
    std::vector<const char*> Args;
    int Exit;
    const char* Line;   // part of an error line
    bool MixerAsBefore; // "The mixer is as it was before the run." written
};

const TCutShortCase CutShortCases[] = {
    {"TimeoutAfterReadings",
     {"--timeout", "10"},
     6,
     "vornik-measure: the timeout of 10 s was reached: ",
     true},
    {"TimeoutWithTheMixerNotGivenBack",
     {"--timeout", "10", "--sim-fault", "mixer-write@measure"},
     5,
     "vornik-measure: the mixer settings were not all given back",
     false},
};

class MeasureCutShortTest : public ::testing::TestWithParam<TCutShortCase>
{
};

} // namespace

TEST_P(MeasureCutShortTest, ExitCodeSaysWhatHappened)
{
    const TCutShortCase& C = GetParam();
    QStringList Args = SimArgs("1mH + 1.5") << "--no-calibrate"
                                            << "--displays"
                                            << "100000"
                                            << "--json";
    for (const char* A : C.Args)
        Args << A;
    const TResult R = RunMeasure(Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    EXPECT_NE(R.Err.find(C.Line), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find("The mixer is as it was before the run.") != std::string::npos,
              C.MixerAsBefore)
        << R.Err;
    // The JSON is closed, and the count in the timeout's line is its displays'.
    const QJsonArray Displays = QJsonDocument::fromJson(QByteArray::fromStdString(R.Out))
                                    .object()
                                    .value("displays")
                                    .toArray();
    ASSERT_GT(Displays.size(), 0) << R.Out.substr(0, 400);
    const std::string Count = "was reached: " + std::to_string(Displays.size()) +
                              " of the 100000 displays asked for were made";
    EXPECT_NE(R.Err.find(Count), std::string::npos) << R.Err;
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasureCutShortTest, ::testing::ValuesIn(CutShortCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The measurement itself succeeds and its table is printed, yet the exit code is 5: a script has
// to learn that the user's mixer was left changed even though the readings are there.
TEST(MeasureFaults, MixerThatCannotBeWrittenBack_EachControlNamedAndExitFive)
{
    const TResult R = RunMeasure(SimArgs("1mH + 1.5") << "--displays"
                                                      << "2"
                                                      << "--sim-fault"
                                                      << "mixer-write@measure");
    EXPECT_EQ(R.Exit, 5) << R.Err;
    EXPECT_NE(R.Err.find("the control \"Line In Volume\" could not be given back"),
              std::string::npos)
        << R.Err;
    EXPECT_NE(R.Err.find("vornik-measure: mixer left changed: "), std::string::npos) << R.Err;
    EXPECT_NE(R.Out.find("Display 1:"), std::string::npos);
}

// The main window driven as a user drives it: clicks on its controls, on
// simulated sound cards with a stepped clock that moves on whenever the event
// loop passes by (so each test is exact and as fast as the machine allows), and
// once on a card that keeps real time; with its settings file and report in a
// temporary folder.
#include "DisplayFixture.h"
#include "uDeviceLock.h"
#include "uEngStr.h"
#include "uIniFile.h"
#include "uMainForm.h"
#include "uReadingsText.h"
#include "uRunControl.h"
#include "uSignalHandler.h"
#include "uSignalIn.h"
#include "uSignalOut.h"
#include "uSimTestRig.h"
#include "uSoundServices.h"
#include "uSteppedClockDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace vornik::platform::sim;

namespace {

// Reads in binary, so line ends come through unchanged and two results can be compared byte for
// byte. A file that is missing or cannot be opened gives an empty string rather than a failure, so
// a caller that looks for text in it fails at that search.
std::string ReadFile(const std::string& Name)
{
    std::ifstream f(Name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True when a line of the form's log begins with Text.
bool Logged(const TfmLCR& Form, const std::string& Text)
{
    // The rfind call with position 0 can only match at the very start of the line, which makes it
    // a prefix test that does not search the rest. Tests use it for lines whose tail varies, such
    // as a path or a number; Find compares whole lines instead.
    for (int i = 0; i < Form.LogLineCount(); ++i)
        if (Form.LogLine(i).toStdString().rfind(Text, 0) == 0)
            return true;
    return false;
}

// The cards' sample rate: blocks of 2048 frames, light enough for the sanitizer
// builds.
constexpr std::uint64_t CardRate = 48000;

// Builds the options of one card that moves only when the test steps it. A suffix such as "2"
// names its devices "Simulated card 2 (output)" and "Simulated card 2 (input)", which keeps two
// cards apart in the selectors; without one the default names stay.
TSimOptions SteppedCard(const std::string& Component = "1mH + 1.5", const std::string& Suffix = "")
{
    TSimOptions o;
    o.Clock = TClockMode::Stepped;
    o.FrontEnd = vornik::platform::sim::TSimFrontEnd::Ideal(); // the readings are the component's
    o.MaxRate = CardRate;
    o.Component = Component;
    if (!Suffix.empty()) {
        o.OutputName = "Simulated card " + Suffix + " (output)";
        o.InputName = "Simulated card " + Suffix + " (input)";
    }
    return o;
}

// Its device thread at twice real time.
TSimOptions RealTimeCard(const std::string& Component)
{
    // Starts from the stepped card so that both kinds share the ideal front end and the 48000
    // rate; only the source of time differs between them.
    TSimOptions o = SteppedCard(Component);
    o.Clock = TClockMode::RealTime;
    o.Speed = 2;
    return o;
}

// The shared ground of the window tests: a temporary folder for the files, a rig that holds the
// simulated cards and the window that uses them. The usual path is WriteIni and MakeRig where a
// test needs them, then Start, clicks through Click, and WaitFor to let events and sound move on
// until a condition holds.
class MainFormTest : public ::testing::Test
{
protected:
    // Runs also after a failed ASSERT has left the test early. The window goes first because its
    // channels are open on the rig's cards; the cards must still be there while it shuts down.
    void TearDown() override
    {
        Form.reset();
        Rig.reset();
    }

    // Sets up the cards before the window exists. A single real-time card in the list switches the
    // whole rig to waiting by the machine's clock; with stepped cards only, the rig is told to
    // drive the sound whenever the event loop is idle.
    void MakeRig(std::vector<TSimOptions> Cards = {SteppedCard()})
    {
        // This has to look at the cards before they are moved into the rig below, since the vector
        // cannot be relied on to hold them afterwards.
        RealTime = std::any_of(Cards.begin(), Cards.end(), [](const TSimOptions& o) {
            return o.Clock == TClockMode::RealTime;
        });
        Rig = std::make_unique<TSimTestRig>(std::move(Cards));
        if (!RealTime)
            Rig->DriveWhenIdle();
    }

    // Handles events until Done() holds; false when it has not after Ms
    // milliseconds of the machine's time and, on the stepped cards, as much
    // sound (the window's own timers keep the machine's time, the blocks the
    // cards'; a slow machine or build must not end a wait early).
    bool WaitFor(const std::function<bool()>& Done, int Ms = 15000)
    {
        // The limit is checked against two measures on stepped cards, frames of sound and elapsed
        // milliseconds. The default 15000 ms gives 15000 * 48000 / 1000 = 720000 frames. The cast
        // to 64 bits comes before the product because the 90000 ms waits reach 4320000000, beyond
        // what 32 bits hold.
        QElapsedTimer t;
        t.start();
        if (!RealTime)
            return Rig->RunUntil(Done, std::uint64_t(Ms) * CardRate / 1000,
                                 [&] { return t.elapsed() > Ms; });
        // The condition is tested before the time, so one that already holds succeeds even when
        // the limit has just passed.
        while (!Done()) {
            if (t.elapsed() > Ms)
                return false;
            // Events are handled for up to 5 ms, then the thread sleeps for 1 ms. The sleep leaves
            // processor time to the card's own device thread, which makes the blocks on this path.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        return true;
    }

    // Both file names lie in the test's own temporary folder, so a test never reads or overwrites
    // the settings of the user who runs it, and no test sees the file of another.
    std::string IniName() const { return (Dir.path() + "/vornik.ini").toStdString(); }
    std::string ReportName() const { return (Dir.path() + "/vornik.txt").toStdString(); }

    // Replaces the whole settings file. It has an effect on a window only when called before
    // Start, because the settings are read during start-up; the stream is closed on return, so the
    // text is on disk by then.
    void WriteIni(const std::string& Text)
    {
        std::ofstream f(IniName(), std::ios::binary);
        f << Text;
    }

    // Makes the window, shows it and waits for the end of its start-up.
    TfmLCR& Start()
    {
        // A rig is made only when the test has not made one, and it outlives the window. A second
        // Start in the same test therefore meets the same cards in the state the first window left
        // them, which the tests of remembered settings make use of.
        if (!Rig)
            MakeRig();
        // The new window is constructed before the old one held by Form is destroyed. A test that
        // starts the window twice has to call Form.reset() first, or two windows would be on the
        // same cards for a moment.
        Form = std::make_unique<TfmLCR>(TFormFiles{IniName(), ReportName(), {}});
        Form->show();
        // An EXPECT, not an ASSERT, since this method returns a value: a start-up that does not
        // finish is recorded as a failure and the test goes on with the window as it stands.
        EXPECT_TRUE(WaitFor([this] { return Form->StartupDone(); }));
        return *Form;
    }

    // Takes a copy of the log as it is now. Lines written later do not appear in it, so the tests
    // take a fresh copy after each step they judge.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> v;
        for (int i = 0; i < Form->LogLineCount(); ++i)
            v.push_back(Form->LogLine(i).toStdString());
        return v;
    }

    // Index of the first line equal to Text at or after From; -1 when none.
    int Find(const std::string& Text, int From = 0) const
    {
        // The index returned serves as a position in time: passing it as From to the next search
        // proves that one line came after another, not just that both exist.
        const auto v = Lines();
        for (int i = From; i < static_cast<int>(v.size()); ++i)
            if (v[i] == Text)
                return i;
        return -1;
    }

    bool HasLine(const std::string& Text) const { return Find(Text) >= 0; }

    // Presses and releases the left button at the middle of the widget. The handlers run before
    // this returns, so lines and states they set directly can be checked without a wait; what
    // depends on further blocks of sound needs WaitFor.
    void Click(QWidget* W) { QTest::mouseClick(W, Qt::LeftButton); }

    // Clicks Skip (or Continue) whenever the calibration asks for a step,
    // until the calibration ends with Done().
    bool AnswerStepsUntil(const std::function<bool()>& Done, bool Continue = false, int Ms = 60000)
    {
        return WaitFor(
            [&] {
                // The answer is given inside the condition, so it is repeated each time the wait
                // looks: the open step and then the load step are both answered by one call. Done
                // is asked after the click, so a line the click itself writes ends the wait in the
                // same pass.
                if (Form->RunControl()->AwaitingStep())
                    Click(Continue ? Form->btnContinue : Form->btnSkip);
                return Done();
            },
            Ms);
    }

    // A whole calibration, its open and load steps skipped (or run).
    void Calibrate(bool Steps = false)
    {
        // Expects the window in Calibration mode and leaves it in Measurement mode, stopped. A
        // failed ASSERT here leaves only this method, not the test that called it. The end is
        // found by a line anywhere in the log, so the method suits one calibration per window.
        ASSERT_EQ(Form->RunModeIndex(), 0);
        Click(Form->btnStart);
        ASSERT_TRUE(AnswerStepsUntil([this] { return HasLine("Calibration done."); }, Steps));
        ASSERT_TRUE(WaitFor([this] { return Form->btnStart->text() == "Start"; }));
    }

    // Members are destroyed in reverse order of declaration. The folder comes first here so that
    // it is removed last, after the window that may still write its files there.
    QTemporaryDir Dir;
    // Chooses the branch WaitFor takes. It stays false until MakeRig finds a real-time card, and
    // the stepped branch goes through Rig, so a rig has to exist before the first wait.
    bool RealTime = false;
    // Declared before Form, so that even without TearDown the cards would outlast the window that
    // plays and records on them.
    std::unique_ptr<TSimTestRig> Rig;
    std::unique_ptr<TfmLCR> Form;
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(MainFormTest, Startup_OnSimulatedCard_WritesReportAndCreationLinesAndEnablesStart)
{
    TfmLCR& f = Start();
    EXPECT_TRUE(f.btnStart->isEnabled());
    EXPECT_EQ(f.windowTitle(), "Vornik debug 2");
    // The program's own icon: its rounded case drawn at the small and the
    // large sizes (transparent in the corners, opaque in the middle).
    const QIcon Icon = f.windowIcon();
    ASSERT_FALSE(Icon.isNull());
    for (const int Size : {16, 48, 128}) {
        // The ratio 1.0 is passed explicitly so that the picture has exactly Size by Size pixels
        // also when the suite runs with a scale factor; otherwise the size check below would
        // depend on the screen.
        const QImage Image = Icon.pixmap(QSize(Size, Size), 1.0).toImage();
        ASSERT_EQ(Image.size(), QSize(Size, Size));
        EXPECT_EQ(qAlpha(Image.pixel(0, 0)), 0) << Size;
        EXPECT_EQ(qAlpha(Image.pixel(Size / 2, Size / 2)), 255) << Size;
    }

    const std::string Report = ReadFile(ReportName());
    EXPECT_NE(Report.find("--- Data mask ---"), std::string::npos);
    EXPECT_NE(Report.find("------ End ------"), std::string::npos);

    // The log says that the devices are the simulated card, once each.
    const char* const SimOut =
        "Output: the simulated sound card is in use, not a real sound device.";
    const char* const SimIn = "Input: the simulated sound card is in use, not a real sound device.";
    const char* const Expected[] = {
        "SaveMixerToFile",     "Creation WaveOut ...", "Creation MixerOut ...", SimOut,
        "Creation WaveIn ...", "Creation MixerIn ...", "Creation CalibrIn ...", SimIn,
        "Creation is done."};
    // At holds the place of the last expected line found. A missing line gives -1 and leaves At
    // alone, so one missing line is reported once and the lines after it are still judged against
    // the last good position.
    int At = 0;
    for (const char* Line : Expected) {
        const int i = Find(Line, At);
        EXPECT_GE(i, At) << "missing or out of order: " << Line;
        if (i >= 0)
            At = i;
    }
    // The second search begins one line after the first hit, so -1 means there was no repetition.
    // If the line were missing altogether the inner search gives -1, the outer one starts at 0 and
    // finds nothing either; the loop above reports that case.
    for (const char* Line : {SimOut, SimIn})
        EXPECT_EQ(Find(Line, Find(Line, 0) + 1), -1) << "written twice: " << Line;
    EXPECT_EQ(Lines().back(), "Creation is done.");
    EXPECT_EQ(Lines().front(), "SaveMixerToFile");
    // No line of a clean start may be marked as an error, including the two that say a simulated
    // card is in use.
    for (int i = 0; i < f.LogLineCount(); ++i)
        EXPECT_TRUE(f.LogLineNormal(i)) << f.LogLine(i).toStdString();

    // The device selectors list the card's devices; Calibration mode drawn.
    EXPECT_EQ(f.cbOut->count(), 1);
    EXPECT_EQ(f.cbIn->count(), 1);
    EXPECT_GT(f.cbInSrc->count(), 0);
    EXPECT_EQ(f.RunModeIndex(), 0);
    EXPECT_FALSE(f.ShCC->isHidden());
    EXPECT_TRUE(f.lblZ->isHidden());
    EXPECT_TRUE(f.lblR->isHidden());
    EXPECT_TRUE(f.shpR->Dotted());
    // The lamp has the window's button colour when nothing is recorded; the run tests below see it
    // turn red while blocks are being recorded.
    EXPECT_EQ(f.shLED->BrushColor(), f.palette().color(QPalette::Button));
}

TEST_F(MainFormTest, Startup_WithoutSoundDevice_StopsWithStartDisabled)
{
    // A card without output, input and mixers leaves the window nothing to open, so the start-up
    // halts after its first creation line.
    TSimOptions o = SteppedCard();
    o.HasOutput = false;
    o.HasInput = false;
    o.Mixers.clear();
    MakeRig({o});
    // The window is made by hand here because Start expects the start-up to finish, which it does
    // not do without a device.
    Form = std::make_unique<TfmLCR>(TFormFiles{IniName(), ReportName(), {}});
    Form->show();
    ASSERT_TRUE(WaitFor([this] { return HasLine("Creation WaveOut ..."); }));
    // The absence of later lines proves something only after they had time to appear. This wait
    // lets any further start-up step run before the checks below.
    QTest::qWait(200);
    EXPECT_FALSE(Form->btnStart->isEnabled());
    EXPECT_FALSE(HasLine("Creation is done."));
    EXPECT_FALSE(HasLine("Creation WaveIn ..."));
    // Closing now saves what it can and closes at once.
    EXPECT_TRUE(Form->close());
}

// ---------------------------------------------------------------------------
// Settings file

TEST_F(MainFormTest, Settings_NoFile_DefaultsAndFirstCloseWritesAllSevenKeys)
{
    TfmLCR& f = Start();
    EXPECT_EQ(f.edR->text(), "10");
    EXPECT_EQ(f.RefResistance(), 10.0L);
    EXPECT_FALSE(f.cbSwap->isChecked());
    EXPECT_EQ(f.cbOut->currentIndex(), f.SignalOut()->GetDevice());
    EXPECT_EQ(f.cbInSrc->currentIndex(), f.SignalIn()->GetSource());

    // The first close is refused so that the log can be read, but the settings are written by
    // then. The window still exists afterwards, which is why its width can be compared with the
    // stored one further down.
    EXPECT_FALSE(f.close());
    const TIniFile Ini(IniName());
    const auto Keys = Ini.ReadSection("Vornik");
    // The instrument's seven keys first, in their order, then the window's own.
    const std::vector<std::string> Want = {"Output",
                                           "SourceOut",
                                           "Input",
                                           "SourceIn",
                                           "Reference resistor",
                                           "Swap L<->R",
                                           "Run mode",
                                           "Equivalent circuit",
                                           "Spot frequency",
                                           "Measuring tones",
                                           "Speed",
                                           "Window left",
                                           "Window top",
                                           "Window width",
                                           "Window height",
                                           "Window maximized",
                                           "Remote control"};
    // The whole list is compared, order included, so a new key has to be added here too. Keys that
    // other tests find, such as those for the export folder, the nominal value and the tolerance,
    // are absent because this test exports and enters nothing.
    EXPECT_EQ(Keys, Want);
    EXPECT_EQ(Ini.ReadString("Vornik", "Measuring tones", ""), "octave");
    EXPECT_EQ(Ini.ReadString("Vornik", "Speed", ""), "medium");
    EXPECT_EQ(Ini.ReadString("Vornik", "Remote control", ""), "0");
    EXPECT_EQ(Ini.ReadString("Vornik", "Equivalent circuit", ""), "series");
    EXPECT_EQ(Ini.ReadInteger("Vornik", "Window width", 0), f.width());
    EXPECT_EQ(Ini.ReadString("Vornik", "Reference resistor", ""), "10");
    EXPECT_EQ(Ini.ReadString("Vornik", "Swap L<->R", ""), "0");
    EXPECT_EQ(Ini.ReadString("Vornik", "Run mode", ""), "0");
    EXPECT_EQ(Ini.ReadString("Vornik", "Output", ""), "0");
}

// One row of the settings table: the text of the file, how many cards are present and what must
// hold once the window has started. A row needs no test body of its own, since Check receives the
// started window.
struct TSettingsCase
{
    // Becomes the last part of the test's name, so it has to be unique in the table and may hold
    // only letters, digits and underscores.
    const char* Name;
    const char* Ini;
    int Cards;
    std::function<void(TfmLCR&)> Check;
};

// Joins the window fixture with a parameter, so that each row runs with its own temporary folder,
// rig and window.
class SettingsCases : public MainFormTest, public ::testing::WithParamInterface<TSettingsCase>
{
};

TEST_P(SettingsCases, ReadAtStartup)
{
    // The file is written and the cards are made before Start, which reads the one and opens the
    // other. The cards are numbered from 1 in their names, while the device indexes in the
    // settings count from 0.
    const TSettingsCase& c = GetParam();
    WriteIni(c.Ini);
    std::vector<TSimOptions> Cards;
    for (int i = 0; i < c.Cards; ++i)
        Cards.push_back(SteppedCard("1mH + 1.5", std::to_string(i + 1)));
    MakeRig(Cards);
    c.Check(Start());
}

// Covers usable values, values outside the lists and text that is no number. The row with
// "[vornik]" and "swap l<->r = 2" also shows that section and key match without regard to case,
// that spaces around the equals sign are dropped and that 2 counts as ticked.
const TSettingsCase SettingsTable[] = {
    {"Resistor47", "[Vornik]\nReference resistor=4.7\n", 1,
     [](TfmLCR& f) {
         EXPECT_EQ(f.edR->text(), "4.7");
         // Compared with a long double constant on purpose: 4.7 rounded to double is a different
         // number where long double is wider, so this would fail if the text were read through a
         // double.
         EXPECT_EQ(f.RefResistance(), 4.7L);
         EXPECT_EQ(f.RunControl()->GetRefResistance(), 4.7L);
     }},
    {"Swap1", "[Vornik]\nSwap L<->R=1\n", 1,
     [](TfmLCR& f) {
         EXPECT_TRUE(f.cbSwap->isChecked());
         EXPECT_GT(f.lblLeft->x(), f.lblRight->x()); // the input labels traded places
         EXPECT_TRUE(f.RunControl()->GetSwap());
     }},
    {"Swap2", "[vornik]\nswap l<->r = 2\n", 1,
     [](TfmLCR& f) { EXPECT_TRUE(f.cbSwap->isChecked()); }},
    {"OutputHex", "[Vornik]\nOutput=0x1\n", 2,
     [](TfmLCR& f) {
         EXPECT_EQ(f.cbOut->count(), 2);
         // The text 0x1 is read as hexadecimal 1, the second of the two cards. The input has no
         // key in this file and so stays at device 0, which shows that the two choices are
         // independent.
         EXPECT_EQ(f.SignalOut()->GetDevice(), 1);
         EXPECT_EQ(f.cbOut->currentIndex(), 1);
         EXPECT_EQ(f.SignalIn()->GetDevice(), 0);
     }},
    {"InputNotANumber", "[Vornik]\nInput=abc\n", 2,
     [](TfmLCR& f) {
         // With two cards present a wrong index would be visible: text that is no number must fall
         // back to the first device.
         EXPECT_EQ(f.SignalIn()->GetDevice(), 0);
         EXPECT_EQ(f.cbIn->currentIndex(), 0);
     }},
    {"DevicesOutsideLists", "[Vornik]\nOutput=-1\nInput=7\nSourceIn=99\nSourceOut=-1\n", 1,
     [](TfmLCR& f) {
         // With one card the only usable index is 0. Both -1 and 7 fall back to it, and the start
         // button must still be enabled, so a stale settings file cannot keep the window from
         // starting.
         EXPECT_EQ(f.SignalOut()->GetDevice(), 0);
         EXPECT_EQ(f.SignalIn()->GetDevice(), 0);
         EXPECT_EQ(f.cbInSrc->currentIndex(), f.SignalIn()->GetSource());
         EXPECT_TRUE(f.btnStart->isEnabled());
     }},
    {"RunModeNotRead", "[Vornik]\nRun mode=1\n", 1,
     [](TfmLCR& f) {
         // The mode is written to the file on closing but not taken from it, so a window begins in
         // Calibration mode even after a run that ended in Measurement.
         EXPECT_EQ(f.RunModeIndex(), 0);
         EXPECT_EQ(f.RunControl()->GetRunMode(), TRunMode::Calibration);
     }},
    {"ResistorNotANumber", "[Vornik]\nReference resistor=abc\n", 1,
     [](TfmLCR& f) {
         EXPECT_EQ(f.edR->text(), "10");
         EXPECT_EQ(f.RefResistance(), 10.0L);
     }},
    {"SourcesOutsideLists_TheMixerSaysSo", "[Vornik]\nSourceIn=7\nSourceOut=-1\n", 1,
     [](TfmLCR& f) {
         // The text comes from the mixer and is put behind the direction it concerns, so a user
         // can tell which of the two sources was wrong. The start-up goes on, and the selector
         // shows the source really in use.
         EXPECT_TRUE(Logged(f, "Error: Input: TMixer.SetSource: Source index is out of range."));
         EXPECT_TRUE(Logged(f, "Error: Output: TMixer.SetSource: Source index is out of range."));
         EXPECT_GE(f.SignalIn()->GetSource(), 0);
         EXPECT_EQ(f.cbInSrc->currentIndex(), f.SignalIn()->GetSource());
         EXPECT_TRUE(f.btnStart->isEnabled());
     }},
    {"ResistorZero_ReplacedByTenWithALine", "[Vornik]\nReference resistor=0\n", 1,
     [](TfmLCR& f) {
         // Zero reads as a number but cannot serve as a reference, so 10 replaces it in all three
         // places that hold it: the window's value, the entry field and the run control.
         EXPECT_EQ(f.RefResistance(), 10.0L);
         EXPECT_EQ(f.edR->text(), "10");
         EXPECT_EQ(f.RunControl()->GetRefResistance(), 10.0L);
         EXPECT_TRUE(Logged(f, "The stored reference resistor 0 cannot be used"));
     }},
    {"ResistorNegative_ReplacedByTen", "[Vornik]\nReference resistor=-750e-3\n", 1,
     [](TfmLCR& f) {
         EXPECT_EQ(f.RefResistance(), 10.0L);
         // The line quotes the text as the file has it, not the number it was read as, so that the
         // user can find it there.
         EXPECT_TRUE(Logged(f, "The stored reference resistor -750e-3 cannot be used"));
     }},
    {"ResistorTooSmall_ReplacedByTen", "[Vornik]\nReference resistor=1e-400\n", 1,
     [](TfmLCR& f) {
         // 1e-400 lies below the smallest double, about 5e-324, although an 80-bit long double can
         // hold it. It must be refused like zero, with its own text in the line, whichever way it
         // is read.
         EXPECT_EQ(f.RefResistance(), 10.0L);
         EXPECT_TRUE(Logged(f, "The stored reference resistor 1e-400 cannot be used"));
     }},
    {"MarkupInSettingsIsNotRead", "[Vornik]\nOutput=<b>1</b>\n[Other]\nKey=kept\n", 2,
     [](TfmLCR& f) { EXPECT_EQ(f.SignalOut()->GetDevice(), 0); }},
};

// Without the naming function the rows would be numbered; with it a failure reads, for example, as
// MainForm/SettingsCases.ReadAtStartup/Swap1.
INSTANTIATE_TEST_SUITE_P(MainForm, SettingsCases, ::testing::ValuesIn(SettingsTable),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(MainFormTest, Settings_ResistorUnderCommaLocale_ReadsAndWritesFullStop)
{
    // Keeps the default locale so that it can be put back at the end; it belongs to the whole
    // process and would otherwise follow into the later tests.
    const QLocale Saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The result is not checked: where this locale is not installed the call changes nothing, and
    // the Qt locale set above still puts a decimal comma in force for Qt's own conversions.
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // where installed
    WriteIni("[Vornik]\nReference resistor=4.7\n[Simulator]\nNoise=off\n");
    TfmLCR& f = Start();
    EXPECT_EQ(f.edR->text(), "4.7");
    EXPECT_EQ(f.RefResistance(), 4.7L);
    f.edR->setText("0.22");
    EXPECT_FALSE(f.close());
    const TIniFile Ini(IniName());
    EXPECT_EQ(Ini.ReadString("Vornik", "Reference resistor", ""), "0.22");
    EXPECT_EQ(Ini.ReadString("Simulator", "Noise", ""), "off"); // other sections kept
    // There is no ASSERT in this test, so these two lines are reached even when a check above has
    // failed, and the tests that follow do not inherit the comma.
    QLocale::setDefault(Saved);
    std::setlocale(LC_ALL, "C");
}

// ---------------------------------------------------------------------------
// Resistor entry and the log

TEST_F(MainFormTest, ResistorEntry_NotANumber_KeepsValueMarksFieldAndWritesOneLine)
{
    TfmLCR& f = Start();
    const QColor Plain = f.edR->palette().color(QPalette::Base);
    // The number of lines before a step is also the index of the first line that step writes. The
    // same pattern, Before or Lines, returns throughout the tests; the count is asserted first so
    // that the index exists when it is read.
    const int Before = f.LogLineCount();
    f.edR->setText("4,7");
    EXPECT_EQ(f.RefResistance(), 10.0L);
    ASSERT_EQ(f.LogLineCount(), Before + 1);
    EXPECT_EQ(f.LogLine(Before), "Reference resistor: \"4,7\" is not a resistance (for example "
                                 "10, 470 Ohm, 4.7k, 4k7, 2.2 k or 1M)");
    EXPECT_FALSE(f.LogLineNormal(Before));
    // The mark is judged only as different from the plain colour noted above, so the test holds
    // with any palette and any colour chosen for the mark.
    EXPECT_NE(f.edR->palette().color(QPalette::Base), Plain);

    f.edR->setText("4,75"); // still invalid: no second line
    EXPECT_EQ(f.LogLineCount(), Before + 1);
    f.edR->setText(""); // empty: R kept, mark gone
    EXPECT_EQ(f.RefResistance(), 10.0L);
    EXPECT_EQ(f.edR->palette().color(QPalette::Base), Plain);

    // Typed key by key, so the field passes through 2 before it holds 22, and the value must
    // follow to the last key without Enter or a change of focus.
    QTest::keyClicks(f.edR, "22");
    EXPECT_EQ(f.RefResistance(), 22.0L);
    EXPECT_EQ(f.RunControl()->GetRefResistance(), 22.0L);

    // What the component text accepts, and zero or negative refused with a line.
    const struct
    {
        const char* Text;
        long double Ohms; // 0: refused, R stays
        const char* Line;
    } Cases[] = {
        {"4k7", 4700, nullptr},
        {"4.7k", 4700, nullptr},
        {"1M", 1e6L, nullptr},
        {"0", 0, "Reference resistor: \"0\" is not above 0 ohms"},
        {"470 Ohm", 470, nullptr},
        {"-3", 0, "Reference resistor: \"-3\" is negative: the reference resistor is above 0 ohms"},
    };
    // The rows build on each other. After "1M" the value is 1000000, so the refused "0" must leave
    // 1000000. An accepted row stands before each refused one, because a second bad text in a row
    // writes no line, as shown above; "470 Ohm" clears the mark before "-3" is tried.
    for (const auto& c : Cases) {
        const long double Was = f.RefResistance();
        const int Lines = f.LogLineCount();
        f.edR->setText(c.Text);
        EXPECT_EQ(f.RefResistance(), c.Ohms > 0 ? c.Ohms : Was) << c.Text;
        // The run control holds its own copy of the resistance, so it is compared after accepted
        // and refused entries alike; a measurement would otherwise go on with another value than
        // the field's.
        EXPECT_EQ(f.RunControl()->GetRefResistance(), f.RefResistance()) << c.Text;
        if (c.Line) {
            ASSERT_EQ(f.LogLineCount(), Lines + 1) << c.Text;
            EXPECT_EQ(f.LogLine(Lines).toStdString(), c.Line);
            EXPECT_FALSE(f.LogLineNormal(Lines));
            EXPECT_NE(f.edR->palette().color(QPalette::Base), Plain) << c.Text;
        } else {
            EXPECT_EQ(f.edR->palette().color(QPalette::Base), Plain) << c.Text;
        }
    }
}

TEST_F(MainFormTest, Log_ShowsMarkupAndControlCharactersLiterally)
{
    TfmLCR& f = Start();
    const int Before = f.LogLineCount();
    // Four messages go in and three lines come out, since the blank one is dropped. Escape and
    // newline bytes come out as \x1B and \x0A, and the markup stays as typed, so text from a
    // device cannot colour, split or format the log.
    f.LogMessage("<b>Card</b> &amp; \x1b[31mred\nnext", true);
    f.LogMessage(" \t\r\n ", true); // blank: nothing
    f.LogMessage("  Error: Output: <i>x</i>", false);
    f.LogMessage("Card \xE2\x80\xAE)tuptuo(\tA", true); // a right-to-left override and a tab
    ASSERT_EQ(f.LogLineCount(), Before + 3);
    // The three bytes written above are the UTF-8 form of U+202E, which would show the text after
    // it reversed. It is escaped by its code point, and the tab as \t.
    EXPECT_EQ(f.LogLine(Before + 2), "Card \\u202E)tuptuo(\\tA");
    EXPECT_EQ(f.LogLine(Before), "<b>Card</b> &amp; \\x1B[31mred\\x0Anext");
    EXPECT_TRUE(f.LogLineNormal(Before));
    EXPECT_EQ(f.LogLine(Before + 1), "  Error: Output: <i>x</i>");
    EXPECT_FALSE(f.LogLineNormal(Before + 1));
    // The newest line is in view.
    const QScrollBar* Bar = f.reMes->verticalScrollBar();
    EXPECT_EQ(Bar->value(), Bar->maximum());
}

// ---------------------------------------------------------------------------
// Chart

TEST_F(MainFormTest, Chart_ClickOnVerticalAxes_ChoosesWhoseGridIsShown)
{
    TfmLCR& f = Start();
    TChart* c = f.Chart1;
    // The plot's rectangle is only laid out by a replot; the click positions below are derived
    // from it and would be meaningless before.
    c->replot();
    EXPECT_FALSE(c->RightGridVisible());
    EXPECT_TRUE(c->LeftGridVisible());
    const QRect Plot = c->axisRect()->rect();
    // Three pixels outside the plot's edge falls on the axis itself, while a point inside would
    // hit the plot.
    const QPoint OnRight(Plot.right() + 3, Plot.center().y());
    const QPoint OnLeft(Plot.left() - 3, Plot.center().y());
    const QPoint OnBottom(Plot.center().x(), Plot.bottom() + 3);

    struct
    {
        QPoint Pos;
        Qt::MouseButton Button;
        bool Right, Left;
    } const Steps[] = {
        {OnRight, Qt::LeftButton, true, false}, {OnBottom, Qt::LeftButton, true, false},
        {OnLeft, Qt::RightButton, false, true}, {OnRight, Qt::RightButton, true, false},
        {OnLeft, Qt::LeftButton, false, true},
    };
    // Each step starts from the state the one before left. The click on the bottom axis comes
    // second and must change nothing, so the right grid stays; the left and the right mouse button
    // are both tried on both vertical axes.
    for (const auto& s : Steps) {
        QTest::mouseClick(c, s.Button, {}, s.Pos);
        EXPECT_EQ(c->RightGridVisible(), s.Right);
        EXPECT_EQ(c->LeftGridVisible(), s.Left);
    }
}

TEST_F(MainFormTest, Chart_LeftAxisForAll_MovesSeriesAndLabelColours)
{
    TfmLCR& f = Start();
    TChart* c = f.Chart1;
    // Choosing the right grid first makes the later check mean something: the left grid was on at
    // the start anyway, so only from here can its return be credited to the tick.
    c->ClickAxis(c->yAxis2); // right grid shown first
    Click(f.cbGraphScale);
    EXPECT_TRUE(f.cbGraphScale->isChecked());
    EXPECT_EQ(c->Series2->valueAxis(), c->yAxis);
    EXPECT_EQ(c->Series3->valueAxis(), c->yAxis);
    EXPECT_EQ(c->Series1->valueAxis(), c->yAxis);
    EXPECT_TRUE(c->LeftGridVisible());
    EXPECT_FALSE(c->RightGridVisible());
    // The left axis has red numbers while it belongs to one series only. Once all three share it
    // the colour of one would mislead, so it must change, and it comes back when the box is
    // unticked.
    EXPECT_NE(c->yAxis->tickLabelColor(), QColor(Qt::red));

    Click(f.cbGraphScale);
    EXPECT_EQ(c->Series2->valueAxis(), c->yAxis2);
    EXPECT_EQ(c->Series3->valueAxis(), c->yAxis2);
    EXPECT_EQ(c->yAxis->tickLabelColor(), QColor(Qt::red));
    EXPECT_TRUE(c->LeftGridVisible()); // grids stay as they are
    EXPECT_FALSE(c->RightGridVisible());
}

TEST_F(MainFormTest, Chart_FixScale_KeepsVerticalRangesUntilUnticked)
{
    TfmLCR& f = Start();
    TChart* c = f.Chart1;
    f.SetBottomAxis(true, "Hz");
    f.SetSeriesPoints(TSeries::Series1, {10, 100, 1000}, {1, 2, 3});
    f.SetSeriesPoints(TSeries::Series2, {10, 100, 1000}, {-5, 0, 5});
    // The ranges are kept as copies, so that they can be compared with the axes after new points
    // have arrived.
    const QCPRange Left = c->yAxis->range();
    const QCPRange Right = c->yAxis2->range();
    EXPECT_LE(Left.lower, 1);
    EXPECT_GE(Left.upper, 3);

    Click(f.cbFixAxis);
    // The new points are a hundred times larger than the first, so an axis that scaled in spite of
    // the tick would show it plainly.
    f.SetSeriesPoints(TSeries::Series1, {10, 100, 1000}, {100, 200, 300});
    f.SetSeriesPoints(TSeries::Series2, {10, 100, 1000}, {-500, 0, 500});
    EXPECT_EQ(c->yAxis->range(), Left);
    EXPECT_EQ(c->yAxis2->range(), Right);
    EXPECT_GE(c->xAxis->range().upper, 1000); // the bottom axis always scales

    // No new points are given after this click: unticking alone must fit the axes to the data
    // already there.
    Click(f.cbFixAxis);
    EXPECT_GE(c->yAxis->range().upper, 300);
    EXPECT_LE(c->yAxis2->range().lower, -500);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(MainFormTest, Close_FirstRequestShowsLogWithDestructionLines_SecondCloses)
{
    TfmLCR& f = Start();
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isVisible());
    // After the refused close the log covers the whole window, so that the lines about freeing the
    // devices can be read; the second request then really closes.
    EXPECT_EQ(f.reMes->geometry(), f.rect());
    EXPECT_EQ(f.SignalIn(), nullptr);
    EXPECT_EQ(f.SignalOut(), nullptr);
    const char* const Expected[] = {"WaveIn destroyed.", "MixerIn destroyed.",
                                    "CalibrIn destroyed.", "WaveOut destroyed.",
                                    "MixerOut destroyed."};
    // The search starts at the end of the start-up and demands a strictly later line each time,
    // which fixes the order in which the channels are freed: input before output, and each wave
    // device before its mixer.
    int At = Find("Creation is done.");
    for (const char* Line : Expected) {
        const int i = Find(Line, At);
        EXPECT_GT(i, At) << Line;
        At = std::max(At, i);
    }
    // The log view ends with how to quit.
    ASSERT_GE(Lines().size(), 2u);
    EXPECT_EQ(Lines()[Lines().size() - 2], "MixerOut destroyed.");
    EXPECT_EQ(Lines().back(), "Close the window again to quit.");
    // The log keeps filling the window when it is resized.
    f.resize(f.width() + 50, f.height() + 30);
    EXPECT_EQ(f.reMes->geometry(), f.rect());

    EXPECT_TRUE(f.close());
    EXPECT_FALSE(f.isVisible());
}

TEST_F(MainFormTest, Close_SettingsFileIsAFolder_SaysSoAndStillFreesTheChannels)
{
    // A folder under the name of the settings file makes writing fail in a way that does not
    // depend on the user's rights. The start-up meets the same folder and has to cope with it as
    // well.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(IniName())));
    TfmLCR& f = Start();
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(Logged(f, "The settings were not saved: Cannot write the file " + IniName()));
    EXPECT_TRUE(HasLine("WaveIn destroyed."));
    // Failing to save must not cut the shutdown short: the input and the output are still freed,
    // in the usual order, and the hint on how to quit still comes last.
    EXPECT_GT(Find("MixerOut destroyed."), Find("WaveIn destroyed."));
    EXPECT_EQ(Lines().back(), "Close the window again to quit.");
    EXPECT_TRUE(f.isVisible()); // the log is there to be read
    EXPECT_TRUE(f.close());
}

TEST_F(MainFormTest, Close_SettingsFileIsALink_WritesItsTarget)
{
    const std::string Target = (Dir.path() + "/kept/settings.ini").toStdString();
    ASSERT_TRUE(QDir().mkpath(Dir.path() + "/kept"));
    {
        std::ofstream(Target) << "[Other]\nKey=kept\n";
    }
    // The link's target is relative, so it is resolved from the folder the link lies in, the
    // temporary folder. Saving has to end up in kept/settings.ini and not beside the link.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("kept/settings.ini"), QString::fromStdString(IniName())));
    TfmLCR& f = Start();
    f.edR->setText("22");
    EXPECT_FALSE(f.close());
    // Writing a new file over the name would have replaced the link by a plain file. The link must
    // survive, the target must hold the new value next to its old section, and no temporary file
    // may stay beside it.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(IniName())).isSymLink());
    const TIniFile Ini(Target);
    EXPECT_EQ(Ini.ReadString("Vornik", "Reference resistor", ""), "22");
    EXPECT_EQ(Ini.ReadString("Other", "Key", ""), "kept");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Target + ".tmp")));
}

TEST_F(MainFormTest, Close_DuringMeasurement_StopsRecordingAndFreesChannels)
{
    TfmLCR& f = Start();
    Click(f.rbMeasurement);
    ASSERT_EQ(f.RunModeIndex(), 1);
    Click(f.btnStart);
    // Waits for a first reading so that the close below meets a measurement in full progress, with
    // blocks still arriving.
    ASSERT_TRUE(WaitFor([&f] { return f.HasReadings(); }));
    EXPECT_FALSE(f.close());
    EXPECT_EQ(f.SignalIn(), nullptr);
    EXPECT_GT(Find("MixerOut destroyed."), Find("WaveIn destroyed."));
    EXPECT_GT(Find("Close Input"), Find("Start measurement..."));
    EXPECT_EQ(TIniFile(IniName()).ReadString("Vornik", "Run mode", ""), "1");
    // A click that still reaches the start button does no harm.
    Click(f.btnStart);
    EXPECT_TRUE(f.close());
}

// The remote control reads what the window measures, over the loopback
// address, and is remembered.
TEST_F(MainFormTest, RemoteControl_AnswersWithTheWindowsReadingAndIsRemembered)
{
    TfmLCR& f = Start();
    // Port 0 leaves the choice to the system, so test runs side by side do not collide; the port
    // really taken is asked from the server afterwards.
    ASSERT_TRUE(f.SetRemoteControl(true, 0));
    ASSERT_NE(f.RemoteServer(), nullptr);
    QTcpSocket Client;
    Client.connectToHost(QHostAddress::LocalHost, f.RemoteServer()->Port());
    // Client and server share this one thread, so a blocking wait on the socket would keep the
    // server from answering. WaitFor lets the event loop serve both ends.
    ASSERT_TRUE(WaitFor([&] { return Client.state() == QAbstractSocket::ConnectedState; }));
    Click(f.rbMeasurement);
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.HasReadings(); }));
    Client.write("FUNC:IMP RX;:FREQ 1.5kHz;FREQ?;:FETC?\n");
    ASSERT_TRUE(WaitFor([&] { return Client.canReadLine(); }));
    const std::string Answer = Client.readLine().toStdString();
    double Hz = 0, R = 0, X = 0;
    int Status = -1;
    // One line carries both answers: the frequency, a semicolon, then resistance, reactance and
    // status separated by commas. Asserting four conversions makes sure that every variable was
    // filled before it is compared.
    ASSERT_EQ(std::sscanf(Answer.c_str(), "%lf;%lf,%lf,%d", &Hz, &R, &X, &Status), 4) << Answer;
    EXPECT_EQ(Status, 0);
    // The window's latest display at that frequency (the fetch's or a newer one).
    const TImpedanceDisplay& D = f.RunControl()->Estimate().GetDisplay();
    const int k = NearestFrequencyIndex(D, Hz);
    EXPECT_NEAR(static_cast<double>(D.Frequency[k]), Hz, Hz * 1e-9);
    // Both parts are allowed one percent of the impedance's magnitude, not of themselves. A part
    // that is close to zero would otherwise have almost no tolerance.
    const double Abs = std::hypot(static_cast<double>(D.Zx[k].Re), static_cast<double>(D.Zx[k].Im));
    EXPECT_NEAR(R, static_cast<double>(D.Zx[k].Re), Abs * 0.01);
    EXPECT_NEAR(X, static_cast<double>(D.Zx[k].Im), Abs * 0.01);
    EXPECT_TRUE(HasLine("Remote control: listening on 127.0.0.1 port " +
                        std::to_string(f.RemoteServer()->Port()) + "."));
    EXPECT_FALSE(f.close());
    EXPECT_EQ(f.RemoteServer(), nullptr);
    EXPECT_EQ(TIniFile(IniName()).ReadString("Vornik", "Remote control", ""), "1");
}

TEST_F(MainFormTest, DeviceSelector_RefusedDevice_SnapsBackAndRebuildsSources)
{
    MakeRig({SteppedCard("1mH + 1.5", "1"), SteppedCard("1mH + 1.5", "2")});
    TfmLCR& f = Start();
    ASSERT_EQ(f.cbIn->count(), 2);
    ASSERT_EQ(f.SignalIn()->GetDevice(), 0);
    // The card is unplugged after the start-up, so it is still listed and can be picked, but
    // opening it fails.
    Rig->Card(1).Unplug(TSimDir::Input);
    f.cbInSrc->setCurrentIndex(0);
    f.cbIn->setCurrentIndex(1);
    f.cbInChange(); // what picking item 1 runs
    // The refusal must leave no trace of the failed choice: the device, the selector and the
    // source list all have to be those of the first card again, not an emptied or mixed state.
    EXPECT_EQ(f.SignalIn()->GetDevice(), 0);
    EXPECT_EQ(f.cbIn->currentIndex(), 0);
    EXPECT_EQ(f.cbInSrc->currentIndex(), f.SignalIn()->GetSource());
    EXPECT_GT(f.cbInSrc->count(), 0);
}

// Before the first reading: the chart at its full width over the band a
// measurement on the chosen devices covers, with a line that says what to
// do, and the spot selector with those devices' frequencies; both follow a
// newly chosen device at once, and the line gives way to the first points.
TEST_F(MainFormTest, EmptyChartAndSpotList_ShowTheChosenDevicesBandBeforeTheFirstReading)
{
    TSimOptions Slow = SteppedCard("1mH + 1.5", "2");
    // The output stays on the first card at 48000, so choosing this card as input makes 44100 the
    // lower of the two rates, which is the one the band follows.
    Slow.MaxRate = 44100;
    MakeRig({SteppedCard("1mH + 1.5", "1"), Slow});
    TfmLCR& f = Start();
    f.resize(1200, 800);
    QCoreApplication::processEvents();
    f.Chart1->replot();

    const struct
    {
        int Input;
        // Worked out for 48000: 48000 / 2048 = 23.4375 Hz to 512 times that, 12000 Hz, and the
        // default spot of 750 Hz is 32 steps of 23.4375. For 44100 the band runs from about 21.53
        // to 11025 Hz, and 32 steps give 689.06, shown as 689.1.
        double Low, High; // the band at the lower of the two rates
        const char* Spot; // the default spot frequency's item
    } Cases[] = {{0, 48000.0 / 2048, 48000.0 * 512 / 2048, "Spot 750.0 Hz"},
                 {1, 44100.0 / 2048, 44100.0 * 512 / 2048, "Spot 689.1 Hz"}};
    for (const auto& c : Cases) {
        SCOPED_TRACE("input " + std::to_string(c.Input));
        f.cbIn->setCurrentIndex(c.Input);
        // The selection above is set from code, so the handler that a user's choice would run is
        // called by hand.
        f.cbInChange();
        f.Chart1->replot();
        EXPECT_EQ(f.Readout->cbSpot->itemText(DefaultSpotIndex).toStdString(), c.Spot);
        EXPECT_EQ(f.Readout->cbSpot->currentIndex(), DefaultSpotIndex);
        EXPECT_TRUE(f.Chart1->BottomAxisLogarithmic());
        EXPECT_NEAR(f.Chart1->xAxis->range().lower, c.Low, 1e-9);
        EXPECT_NEAR(f.Chart1->xAxis->range().upper, c.High, 1e-6);
        EXPECT_GT(f.Chart1->axisRect()->width(), f.Chart1->width() / 2);
        EXPECT_TRUE(f.Chart1->PromptVisible());
        EXPECT_NE(f.Chart1->Prompt().indexOf(QStringLiteral("Start")), -1);
    }
    // The line names what Start does in the mode chosen.
    const QString Calibration = f.Chart1->Prompt();
    f.rbMeasurement->click();
    EXPECT_NE(f.Chart1->Prompt(), Calibration);
    EXPECT_NE(f.Chart1->Prompt().indexOf(QStringLiteral("Start")), -1);
    // Back to Calibration, because Calibrate asserts that mode before it starts.
    f.rbCalibration->click();

    Calibrate();
    EXPECT_GT(f.Chart1->PointCount(1), 0);
    EXPECT_FALSE(f.Chart1->PromptVisible());
}

TEST_F(MainFormTest, Close_OnSigtermAndSigint_SavesSettingsAndFreesChannelsInOrder)
{
    // Each signal gets a window of its own on the same rig.
    for (const int Signal : {SIGTERM, SIGINT}) {
        // The file is removed first, so that the settings found at the end of each round were
        // written in that round and not left by the one before.
        std::remove(IniName().c_str());
        TfmLCR& f = Start();
        f.edR->setText("4.7");
        TTerminationSignals Signals;
        ASSERT_TRUE(Signals.Installed());
        int Received = 0;
        // Connected before the closing slot, and slots run in the order of their connection, so
        // the number is noted before the window begins to shut down.
        QObject::connect(&Signals, &TTerminationSignals::Requested, &f,
                         [&](int Number) { Received = Number; });
        QObject::connect(&Signals, &TTerminationSignals::Requested, &f, &TfmLCR::CloseInOrder);
        // The signal reaches this very process. The wait below lets the request go through the
        // event loop, and ends only when the number has arrived and the output channel is gone.
        std::raise(Signal);
        ASSERT_TRUE(WaitFor([&] { return Received != 0 && f.SignalOut() == nullptr; }));
        EXPECT_EQ(Received, Signal);
        EXPECT_EQ(f.SignalIn(), nullptr);
        EXPECT_EQ(f.SignalOut(), nullptr);
        // Closing in order on a signal does not ask for a second request, so the log ends with the
        // last freed device and without the hint on how to quit.
        EXPECT_EQ(Lines().back(), "MixerOut destroyed.");
        EXPECT_EQ(TIniFile(IniName()).ReadString("Vornik", "Reference resistor", ""), "4.7");
        Form.reset();
    }
}

// ---------------------------------------------------------------------------
// Runs through the window's button

TEST_F(MainFormTest, Calibration_ThroughButton_WritesLinesInOrderAndSwitchesToMeasurement)
{
    TfmLCR& f = Start();
    const int From = Find("Creation is done.");
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Stop"; }));
    EXPECT_EQ(f.shLED->BrushColor(), QColor(Qt::red));
    // While recording, the mode and the device are locked, since changing either would pull the
    // run's basis away; the input source stays open to change.
    EXPECT_FALSE(f.rgRunMode->isEnabled());
    EXPECT_FALSE(f.cbIn->isEnabled());
    EXPECT_TRUE(f.cbInSrc->isEnabled());
    EXPECT_TRUE(Rig->Card().Shorted()); // the fixture is shorted for the calibration
    // During a calibration the chart shows the recorded waves over time, on a linear axis in
    // milliseconds. The measurement tests find a logarithmic axis in hertz instead.
    EXPECT_FALSE(f.Chart1->BottomAxisLogarithmic());
    EXPECT_EQ(f.Chart1->xAxis->label(), "ms");
    EXPECT_EQ(f.Chart1->SeriesTitle(1), "Channel 1");

    ASSERT_TRUE(AnswerStepsUntil([this] { return HasLine("Calibration done."); }));
    // Each search starts at the line before it, so the three must come in this order. The
    // comparisons with plus one demand at least one other line between two of them, which shows
    // that blocks were handled in each phase.
    const int Offset = Find("Offset calibration...", From);
    const int Amplitude = Find("Amplitude calibration...", Offset);
    const int Done = Find("Calibration done.", Amplitude);
    EXPECT_GT(Offset, From);
    EXPECT_GT(Amplitude, Offset + 1); // the stream's lines of the offset blocks between
    EXPECT_GT(Done, Amplitude + 1);

    // The end of the calibration switches the window by itself: mode, drawing and the task of the
    // start button are now those of a measurement, which a user can begin with the same button.
    EXPECT_EQ(f.RunModeIndex(), 1);
    EXPECT_EQ(f.btnStart->text(), "Start");
    EXPECT_NE(f.shLED->BrushColor(), QColor(Qt::red));
    EXPECT_TRUE(f.rgRunMode->isEnabled());
    EXPECT_TRUE(f.ShCC->isHidden());
    EXPECT_FALSE(f.lblZ->isHidden());
    EXPECT_FALSE(f.shpR->Dotted());
    EXPECT_FALSE(Rig->Card().Shorted());
    EXPECT_EQ(f.RunControl()->GetStartHandler(), TStartHandler::StartMeasurement);
}

TEST_F(MainFormTest, Calibration_StopDuringOffsetPhase_WritesAbortedInRed)
{
    TfmLCR& f = Start();
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Stop"; }));
    // Makes sure that the stop below really falls into the first phase. If the run had already
    // moved on, the checks for a missing amplitude phase would say nothing.
    ASSERT_FALSE(HasLine("Amplitude calibration..."));
    Click(f.btnStart);
    // The line is looked for without a wait, as the click writes it at once. The button's caption
    // follows only when recording has ended, so that is waited for.
    const int i = Find("Calibration aborted.");
    ASSERT_GE(i, 0);
    EXPECT_FALSE(f.LogLineNormal(i));
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    EXPECT_NE(f.shLED->BrushColor(), QColor(Qt::red));
    EXPECT_EQ(f.RunModeIndex(), 0);
    // Gives a next phase, if one were still scheduled, the time to begin before its absence is
    // checked.
    QTest::qWait(100);
    EXPECT_FALSE(HasLine("Amplitude calibration..."));
}

// The guided calibration: each step says what to connect, in the log, the
// step line and the drawing, and waits; an open that reads a short and a
// load far from its stated value are refused with one line and asked again.
// The simulated card sets its terminals itself; the test undoes that as a
// user who left the wire (or took another resistor) would.
TEST_F(MainFormTest, GuidedCalibration_AsksEachStepRefusesTheWrongConnectionAndShowsItsDrawing)
{
    TfmLCR& f = Start();
    using TTerminals = vornik::platform::TFixtureControl::TTerminals;
    // Another value than the default 10, so that the known resistor taken from it further down is
    // clearly this entry and not a default.
    f.edR->setText("22");
    EXPECT_EQ(f.lblStep->text(), "Short: a wire between the Zx terminals, then Start.");
    EXPECT_FALSE(f.ShCC->isHidden());
    EXPECT_TRUE(f.shpLoad->isHidden());
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->AwaitingStep(); }, 60000));
    EXPECT_EQ(f.edLoad->text(), "22"); // the known resistor starts at R

    // The open step asked: the wire gone from the drawing, nothing recorded.
    EXPECT_EQ(f.RunControl()->StepPrompt().Step, TCalibrationStep::Open);
    EXPECT_TRUE(Logged(f, "Open step: Remove the wire and leave the Zx terminals open, then "
                          "Continue; Skip leaves it out (the crosstalk"));
    EXPECT_EQ(f.lblStep->text(), "Open: nothing between the Zx terminals.");
    EXPECT_TRUE(f.ShCC->isHidden());
    EXPECT_TRUE(f.shpLoad->isHidden());
    EXPECT_TRUE(f.btnContinue->isEnabled() && f.btnSkip->isEnabled());
    EXPECT_FALSE(f.cbIn->isEnabled());
    EXPECT_FALSE(f.rgRunMode->isEnabled());
    EXPECT_NE(f.shLED->BrushColor(), QColor(Qt::red));
    EXPECT_EQ(f.RunModeIndex(), 0);
    EXPECT_FALSE(HasLine("Calibration done."));

    // The wire left in place: refused with one line, asked again.
    const auto Undo = [&](TRunState Phase, TTerminals Terminals, double Ohms) {
        // Done makes the change happen once and also guards the end of the wait: the result is
        // true only when the wrong connection was made during the phase and the step has been
        // asked again after it.
        bool Done = false;
        return [&f, this, Phase, Terminals, Ohms, Done]() mutable {
            // The card sets its terminals when the phase begins, so they can be changed only once
            // the run has reached that phase; a change made before the click would be overwritten.
            if (!Done && f.RunControl()->GetState() == Phase) {
                Rig->Card().SetTerminals(Terminals, Ohms);
                Done = true;
            }
            return Done && f.RunControl()->AwaitingStep();
        };
    };
    int Before = f.LogLineCount();
    Click(f.btnContinue);
    EXPECT_FALSE(f.btnContinue->isEnabled());
    ASSERT_TRUE(WaitFor(Undo(TRunState::OpenCalibration, TTerminals::Shorted, 0), 60000));
    // Only lines marked as errors since the click are collected. Exactly one is allowed, although
    // the failed phase also writes ordinary lines, so a refusal must not repeat itself or bring a
    // second complaint.
    std::vector<std::string> Errors;
    for (int i = Before; i < f.LogLineCount(); ++i)
        if (!f.LogLineNormal(i))
            Errors.push_back(f.LogLine(i).toStdString());
    ASSERT_EQ(Errors.size(), 1u);
    // With the terminals shorted, the resistor input gets the same level as the generator side, a
    // ratio of 1 and so 0.0 dB. Open terminals would leave only the small crosstalk, many decibels
    // lower.
    EXPECT_EQ(Errors[0], "Open calibration failed: the resistor input picks up 0.0 dB of the "
                         "generator side; are the Zx terminals open?");
    EXPECT_EQ(f.RunControl()->StepPrompt().Step, TCalibrationStep::Open);
    // A refused step must not leave its table behind, or later measurements would be corrected
    // with the readings of a short.
    EXPECT_FALSE(f.RunControl()->GetCompensation().Tables.HasOpen);

    // Open this time; then the load step, its resistor drawn.
    Click(f.btnContinue);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->AwaitingStep(); }, 60000));
    EXPECT_TRUE(f.RunControl()->GetCompensation().Tables.HasOpen);
    EXPECT_EQ(f.RunControl()->StepPrompt().Step, TCalibrationStep::Load);
    EXPECT_EQ(f.lblStep->text(), "Load: the known resistor between the Zx terminals.");
    EXPECT_FALSE(f.ShCC->isHidden());
    EXPECT_FALSE(f.shpLoad->isHidden());
    EXPECT_EQ(f.lblLoad->text(), "Known R");

    // A known resistor that is none: its line, still asked.
    f.edLoad->setText("0");
    Before = f.LogLineCount();
    Click(f.btnContinue);
    ASSERT_EQ(f.LogLineCount(), Before + 1);
    EXPECT_EQ(f.LogLine(Before), "Known resistor: \"0\" is not above 0 ohms");
    EXPECT_TRUE(f.RunControl()->AwaitingStep());

    // A resistor far from the value stated: refused with one line.
    f.edLoad->setText("22");
    Before = f.LogLineCount();
    Click(f.btnContinue);
    // The entry says 22 ohms while 470 are connected, far enough apart that the step has to refuse
    // it.
    ASSERT_TRUE(WaitFor(Undo(TRunState::LoadCalibration, TTerminals::Load, 470), 60000));
    Errors.clear();
    for (int i = Before; i < f.LogLineCount(); ++i)
        if (!f.LogLineNormal(i))
            Errors.push_back(f.LogLine(i).toStdString());
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].rfind("Load calibration failed: the reference resistor acts as ", 0), 0u)
        << Errors[0];
    EXPECT_FALSE(f.RunControl()->GetCompensation().Tables.HasLoad);

    // No terminals are changed this time, so the card's own load of the stated value is measured
    // and the calibration can finish.
    Click(f.btnContinue);
    ASSERT_TRUE(WaitFor([this] { return HasLine("Calibration done."); }, 60000));
    const TCompensationRecord& C = f.RunControl()->GetCompensation();
    // All three tables count towards the correction, and the known resistor is stored with them
    // because the load table has a meaning only together with the value it was measured on.
    EXPECT_TRUE(C.Tables.HasResponse && C.Tables.HasOpen && C.Tables.HasLoad);
    EXPECT_EQ(C.KnownResistor, 22.0L);
    EXPECT_EQ(f.RunModeIndex(), 1);
    EXPECT_TRUE(f.ShCC->isHidden());
    EXPECT_TRUE(f.shpLoad->isHidden());
    EXPECT_TRUE(f.lblStep->isHidden());
    EXPECT_TRUE(f.rgRunMode->isEnabled());

    // The readout says which corrections are in force, and since when.
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 1; }, 90000));
    EXPECT_EQ(f.Readout->lblCorrections->text(), "Corrections: response (0 minutes ago), open (0 "
                                                 "minutes ago), load (0 minutes ago)");
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
}

// Skipping says what it costs; Start during a step asked aborts.
TEST_F(MainFormTest, GuidedCalibration_SkipSaysWhatItCostsAndStopAborts)
{
    TfmLCR& f = Start();
    f.edR->setText("1k");
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->AwaitingStep(); }, 60000));
    EXPECT_EQ(f.btnStart->text(), "Stop");
    Click(f.btnSkip);
    // The line is there right after the click, and the load step is asked at once, as skipping
    // records nothing that would have to be waited for.
    EXPECT_TRUE(HasLine("Open step skipped: the crosstalk between the inputs stays uncorrected, "
                        "which shifts impedances far above R."));
    ASSERT_TRUE(f.RunControl()->AwaitingStep());
    EXPECT_EQ(f.RunControl()->StepPrompt().Step, TCalibrationStep::Load);
    // The figure follows from the entry 1k: 10 kOhm in parallel with 1000 ohms makes about 909
    // ohms, so a current worked out with 1000 is too small and the impedance comes out 1000 / 909
    // = 1.1 times too high, the 10 % in the text.
    EXPECT_EQ(f.btnSkip->toolTip().toStdString(),
              "Skipping: the card's input load on R stays uncorrected: a card input of 10 kOhm "
              "would make readings up to 10 % high at R = 1000 Ohm");
    // The button reads Stop while a step is asked, although nothing is being recorded then, and it
    // ends the calibration as it would end a running phase.
    Click(f.btnStart);
    const int i = Find("Calibration aborted.");
    ASSERT_GE(i, 0);
    EXPECT_FALSE(f.LogLineNormal(i));
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->GetState() == TRunState::Idle; }));
    EXPECT_FALSE(f.RunControl()->AwaitingStep());
    EXPECT_EQ(f.RunControl()->GetLastEnd(), TRunEnd::CalibrationAborted);
    EXPECT_EQ(f.btnStart->text(), "Start");
    EXPECT_EQ(f.RunModeIndex(), 0);
    EXPECT_TRUE(f.rgRunMode->isEnabled());
    EXPECT_FALSE(f.btnSkip->isEnabled());
    EXPECT_FALSE(HasLine("Calibration done."));
    // The response measured before stays.
    EXPECT_TRUE(f.RunControl()->GetCompensation().Tables.HasResponse);
}

TEST_F(MainFormTest, GuidedCalibration_CloseWhileAStepIsAsked_AbortsAndFreesTheChannels)
{
    TfmLCR& f = Start();
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->AwaitingStep(); }, 60000));
    EXPECT_FALSE(f.close());
    EXPECT_EQ(f.SignalIn(), nullptr);
    EXPECT_TRUE(HasLine("Calibration aborted."));
    // The run control lives on after the channels are gone, so it must be told that no answer is
    // due any more; a step left open would lead to a recording on devices that no longer exist.
    EXPECT_FALSE(f.RunControl()->AwaitingStep());
    EXPECT_EQ(f.RunControl()->GetState(), TRunState::Idle);
    // The handler is called directly, as the click could be swallowed by a disabled button. The
    // missing line after it shows that no open phase was started.
    f.btnContinueClick(); // nothing left to answer
    EXPECT_FALSE(HasLine("Open calibration: nothing connected between the Zx terminals..."));
    EXPECT_TRUE(f.close());
}

// One component and what the window has to make of it. Fit decides which of the two fitted values
// is compared with Value, so the two must be chosen together.
struct TComponentCase
{
    const char* Name;
    const char* Component;
    TFitKind Fit;
    long double Value;      // henry or farad
    // Only the beginning is fixed, since the figures after it, such as the quality factor, depend
    // on the measured loss.
    const char* SeriesText; // start of the series readout
};

class MeasurementCases : public MainFormTest, public ::testing::WithParamInterface<TComponentCase>
{
};

TEST_P(MeasurementCases, CalibrateThenMeasure_ShowsComponentValueAndImpedances)
{
    const TComponentCase& c = GetParam();
    // Replaces the default card, so it has to come before Start, which makes a rig only when there
    // is none.
    MakeRig({SteppedCard(c.Component)});
    TfmLCR& f = Start();
    f.RunControl()->UseRecordedTime(true);
    Calibrate();
    ASSERT_EQ(f.RunModeIndex(), 1);

    Click(f.btnStart);
    // A few displays, so that the level rules have settled.
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 4; }, 90000));
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    EXPECT_TRUE(HasLine("Stop measurement."));

    // The fitted value to three significant digits, shown as the estimate
    // made it.
    const TImpedanceDisplay& D = f.RunControl()->Estimate().GetDisplay();
    ASSERT_EQ(D.Fit, c.Fit);
    const long double Fitted = c.Fit == TFitKind::Inductance ? D.Lx : D.Cx;
    // Compared as a ratio, so one tolerance serves henries and farads alike: 5e-4 allows 0.5
    // microhenry on 1 mH and 5 nanofarads on 10 uF.
    EXPECT_NEAR(static_cast<double>(Fitted / c.Value), 1.0, 5e-4);
    // The expected caption is built from the estimate's own value, not from the component's. The
    // check above covers how exact the value is, this one only whether the label shows it
    // unchanged.
    const std::string Caption = (c.Fit == TFitKind::Inductance ? "Lx= " : "Cx= ") +
                                FloatToEngStr(Fitted) + (c.Fit == TFitKind::Inductance ? "H" : "F");
    EXPECT_EQ(f.lblZ->text().toStdString(), Caption);
    EXPECT_EQ(f.lblSeries->text().left(static_cast<int>(std::strlen(c.SeriesText))).toStdString(),
              c.SeriesText);
    EXPECT_FALSE(f.lblSeries->isHidden());
    EXPECT_TRUE(f.Chart1->BottomAxisLogarithmic());
    EXPECT_EQ(f.Chart1->xAxis->label(), "Hz");
    EXPECT_EQ(f.Chart1->SeriesTitle(1), "Re(Z) Ohm ");
    EXPECT_EQ(f.Chart1->SeriesTitle(2), "Im(Z) Ohm ");

    // Series1 and Series2 against the component's own impedance.
    const TComponent Zx = TComponent::Parse(c.Component);
    ASSERT_TRUE(Zx.Valid());
    const QCPGraph* Re = f.Chart1->Series1;
    const QCPGraph* Im = f.Chart1->Series2;
    ASSERT_EQ(Re->data()->size(), 10);
    ASSERT_EQ(Im->data()->size(), 10);
    for (int k = 0; k < 10; ++k) {
        const double Freq = Re->data()->at(k)->key;
        const auto z = Zx.Impedance(2 * std::numbers::pi_v<long double> * Freq);
        // The magnitude sets the tolerance for both parts. The bare 10 uF has no real part at all,
        // so a tolerance relative to the part itself would be zero there.
        const double Abs = std::hypot(static_cast<double>(z.Re), static_cast<double>(z.Im));
        EXPECT_NEAR(Re->data()->at(k)->value, static_cast<double>(z.Re), 0.01 * Abs)
            << Freq << " Hz";
        EXPECT_NEAR(Im->data()->at(k)->value, static_cast<double>(z.Im), 0.01 * Abs)
            << Freq << " Hz";
    }

    // Exports of the readings and of the chart.
    const QString Csv = Dir.path() + "/r.csv";
    ASSERT_TRUE(f.ExportCsv(Csv));
    QFile File(Csv);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QStringList Rows = QString::fromUtf8(File.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(Rows.size(), 11);
    EXPECT_TRUE(Rows[0].startsWith("display,blocks,sample_rate,frequency_hz,re_ohm,im_ohm"));
    for (int k = 0; k < 10; ++k) {
        // Row 0 is the header, so point k is in row k + 1. Columns 3, 4 and 5 are the frequency
        // and the two parts of the impedance, as the header checked above names them.
        const QStringList Row = Rows[k + 1].split(',');
        ASSERT_GE(Row.size(), 6);
        EXPECT_DOUBLE_EQ(Row[3].toDouble(), Re->data()->at(k)->key);
        // Equal to within the last few bits of a double, which demands that the file carries
        // enough digits to give back the numbers in the chart.
        EXPECT_DOUBLE_EQ(Row[4].toDouble(), Re->data()->at(k)->value);
        EXPECT_DOUBLE_EQ(Row[5].toDouble(), Im->data()->at(k)->value);
    }
    const QString Png = Dir.path() + "/c.png";
    const QString Pdf = Dir.path() + "/c.pdf";
    ASSERT_TRUE(f.ExportPng(Png));
    ASSERT_TRUE(f.ExportPdf(Pdf));
    // Twice the chart's size on screen, and a band below it for the readout.
    const QImage Picture(Png);
    ASSERT_FALSE(Picture.isNull());
    EXPECT_EQ(Picture.width(), 2 * f.Chart1->width());
    EXPECT_GT(Picture.height(), 2 * f.Chart1->height());
    QFile PdfFile(Pdf);
    ASSERT_TRUE(PdfFile.open(QIODevice::ReadOnly));
    // A PDF begins with these five bytes, which is enough to tell it from an empty file or one of
    // another format.
    EXPECT_TRUE(PdfFile.read(5) == "%PDF-");
}

// ---------------------------------------------------------------------------
// Readout, hints and the window's own settings

struct THintRunCase
{
    const char* Name;
    const char* Component;
    // Ticks the swap box although the card's inputs are in order, which makes the estimate see
    // them exchanged.
    bool Swap;
    std::vector<std::string> Lines; // each written exactly once
};

// Each row brings about one cause. With the box ticked on 10 uF the series resistance comes out
// negative; 10 kOhm is a thousand times the default reference of 10 ohms. No row calibrates first,
// which is why the first one also expects the line about that.
const THintRunCase HintRuns[] = {
    {"SwappedInputs",
     "10uF",
     true,
     {"Rs is negative: are the inputs swapped? See Swap.",
      "Measuring without a calibration in this run: calibrate first for exact readings."}},
    {"FarAboveR",
     "10k",
     false,
     {"Zx is about 10 k\u03A9: a reference resistor nearer to it measures better."}},
};

class HintRuns_ : public MainFormTest, public ::testing::WithParamInterface<THintRunCase>
{
};

TEST_P(HintRuns_, EachCauseWritesItsLineOnceAndStaysInTheNote)
{
    // The mode is chosen directly instead of going through a calibration, so that the hint about
    // measuring without one has its cause.
    const THintRunCase& c = GetParam();
    MakeRig({SteppedCard(c.Component)});
    TfmLCR& f = Start();
    f.RunControl()->UseRecordedTime(true);
    if (c.Swap)
        Click(f.cbSwap);
    Click(f.rbMeasurement);
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 4; }, 90000));
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    const auto All = Lines();
    for (const std::string& Line : c.Lines) {
        // Four displays have met the same cause by now, so a count of 1 shows that the line is not
        // written with each of them. The note beside the readout keeps it for as long as it
        // applies.
        EXPECT_EQ(std::count(All.begin(), All.end(), Line), 1) << Line;
        EXPECT_TRUE(f.Readout->lblNote->text().contains(QString::fromStdString(Line))) << Line;
    }
    // The next measurement raises them again, once.
    Click(f.btnStart);
    // Read after the click, so the wait for three more displays holds whether or not a start sets
    // the count back.
    const auto Displays = f.RunControl()->Estimate().GetDisplayCount();
    ASSERT_TRUE(WaitFor(
        [&] { return f.RunControl()->Estimate().GetDisplayCount() >= Displays + 3; }, 90000));
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    const auto After = Lines();
    // Counted over the whole log: one from the first measurement and exactly one more from the
    // second.
    for (const std::string& Line : c.Lines)
        EXPECT_EQ(std::count(After.begin(), After.end(), Line), 2) << Line;
}

INSTANTIATE_TEST_SUITE_P(MainForm, HintRuns_, ::testing::ValuesIn(HintRuns),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(MainFormTest, WindowSettings_CircuitSpotAndSizeComeBackAtTheNextStart)
{
    {
        TfmLCR& f = Start();
        EXPECT_EQ(f.Readout->Circuit(), TEquivalentCircuit::Series);
        f.Readout->SetCircuit(TEquivalentCircuit::Parallel);
        f.Readout->SetSpot(3);
        f.resize(1000, 700);
        f.move(40, 30);
        // Lets the new size and place reach the window before closing saves them.
        QCoreApplication::processEvents();
        // The first request saves the settings and the second one closes. The window is then
        // destroyed, so the next start has nothing but the file to go by.
        EXPECT_FALSE(f.close());
        EXPECT_TRUE(f.close());
        Form.reset();
    }
    // The frame's place: a window inside a frame reopens where it was, not
    // lower and further right by the frame at every start.
    EXPECT_NE(ReadFile(IniName()).find("Window left=40\n"), std::string::npos);
    EXPECT_NE(ReadFile(IniName()).find("Window top=30\n"), std::string::npos);
    // Two restarts, each of which saves the place again. An error of one frame height per start
    // would show in the first and double in the second, while a single restart could hide one made
    // only when saving.
    for (int Start_ = 0; Start_ < 2; ++Start_) {
        TfmLCR& g = Start();
        EXPECT_EQ(g.Readout->Circuit(), TEquivalentCircuit::Parallel);
        EXPECT_EQ(g.Readout->Spot(), 3);
        EXPECT_EQ(g.pos(), QPoint(40, 30)) << "start " << Start_ + 2;
        EXPECT_EQ(g.frameGeometry().topLeft(), QPoint(40, 30));
        // The size as far as the screen holds it (the offscreen screen is small).
        const QSize Avail = QGuiApplication::primaryScreen()->availableGeometry().size();
        // The stored size is cut to the screen and then raised to the window's minimum, in this
        // order. On a screen with 800 by 800 free, 1000 by 700 becomes 800 by 700, and larger
        // again only if the minimum asks for it.
        EXPECT_EQ(g.size(), QSize(1000, 700).boundedTo(Avail).expandedTo(g.minimumSize()));
        EXPECT_FALSE(g.close());
        EXPECT_TRUE(g.close());
        Form.reset();
    }
}

// The CSV's rows as name -> value maps (no quoted commas in these tests'
// fields except the device names, which come last).
std::vector<std::map<std::string, std::string>> CsvRows(const std::string& Text)
{
    // The first line that is not empty gives the names, and each later line becomes one map. A row
    // shorter than the header lacks the last names, and reading those with at() throws, which
    // fails the test instead of passing with an empty value.
    std::vector<std::map<std::string, std::string>> Rows;
    std::istringstream In(Text);
    std::string Line;
    std::vector<std::string> Names;
    while (std::getline(In, Line)) {
        std::vector<std::string> Fields;
        std::string Field;
        std::istringstream L(Line);
        while (std::getline(L, Field, ','))
            Fields.push_back(Field);
        if (Names.empty()) {
            Names = Fields;
            continue;
        }
        std::map<std::string, std::string> Row;
        // Stops at the shorter of the two lists, so fields beyond the header are dropped.
        for (std::size_t i = 0; i < Names.size() && i < Fields.size(); ++i)
            Row[Names[i]] = Fields[i];
        Rows.push_back(Row);
    }
    return Rows;
}

// Hold freezes every export: after Hold, a Stop, another component and a new
// measurement, the CSV, the PNG's footer and the copy on the clipboard are
// still those of the reading held, with the circuit, spot and devices shown;
// released, they follow the latest reading.
TEST_F(MainFormTest, Hold_FreezesTheCsvThePngFooterAndTheCopy)
{
    TfmLCR& f = Start();
    f.RunControl()->UseRecordedTime(true);
    Calibrate();
    // Both choices differ from the defaults, so that the exports can be seen to carry what is
    // shown and not what a fresh window would show.
    f.Readout->SetCircuit(TEquivalentCircuit::Parallel);
    f.Readout->SetSpot(3);
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 3; }, 90000));
    Click(f.Readout->btnHold);
    ASSERT_TRUE(f.Readout->Held());
    // Taken while the measurement is still running. These texts are the yardstick for everything
    // exported later in the test.
    const std::string HeldCsv = f.ReadingsCsv();
    const std::string HeldPrimary = f.Readout->Shown().PrimaryText;
    ASSERT_EQ(HeldPrimary.rfind("Lp = ", 0), 0u) << HeldPrimary;
    // A copy is needed here: the estimate goes on and will overwrite its display with those of
    // another component.
    const TImpedanceDisplay Held = f.RunControl()->Estimate().GetDisplay();

    // The CSV carries what the window shows.
    const auto Rows = CsvRows(HeldCsv);
    ASSERT_EQ(Rows.size(), 10u);
    for (const auto& Row : Rows) {
        EXPECT_EQ(Row.at("circuit"), "parallel");
        EXPECT_EQ(Row.at("primary"), "Lp");
        EXPECT_DOUBLE_EQ(std::stod(Row.at("spot_frequency_hz")), double(Held.Frequency[3]));
        EXPECT_EQ(Row.at("input_device"), f.cbIn->currentText().toStdString());
        EXPECT_EQ(Row.at("output_device"), f.cbOut->currentText().toStdString());
        EXPECT_EQ(Row.at("fit"), "L");
    }

    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    ASSERT_FALSE(f.edComponent->isHidden());
    f.edComponent->setText("10uF");
    // Setting the text from code does not tell the window that editing has ended, so the signal a
    // user's Enter would cause is sent by hand.
    emit f.edComponent->editingFinished();
    ASSERT_EQ(Rig->Card().Component(), "10uF");
    const auto Displays = f.RunControl()->Estimate().GetDisplayCount();
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor(
        [&] { return f.RunControl()->Estimate().GetDisplayCount() >= Displays + 3; }, 90000));
    // Proves that the live reading is a capacitance by now. Without it the comparisons below would
    // also pass if nothing had been measured since the hold.
    ASSERT_EQ(f.RunControl()->Estimate().GetDisplay().Fit, TFitKind::Capacitance);

    EXPECT_EQ(f.ReadingsCsv(), HeldCsv);
    const QString Csv = Dir.path() + "/held.csv";
    ASSERT_TRUE(f.ExportCsv(Csv));
    EXPECT_EQ(ReadFile(Csv.toStdString()), HeldCsv);
    const std::vector<std::string> Footer = f.ReadingLines();
    EXPECT_EQ(Footer[0], HeldPrimary);
    EXPECT_EQ(Footer[3].rfind("Fit: " + Held.Caption + "   R = 10 Ohm", 0), 0u) << Footer[3];
    ASSERT_TRUE(f.ExportPng(Dir.path() + "/held.png"));
    ASSERT_TRUE(f.CopyReading());
    const std::string Copied = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(Copied.rfind(HeldPrimary + "\n", 0), 0u) << Copied;
    EXPECT_NE(Copied.find("(parallel circuit)"), std::string::npos) << Copied;
    EXPECT_NE(Copied.find("Fit: " + Held.Caption), std::string::npos) << Copied;
    // The live reading would bring this text, so its absence shows that nothing of the new
    // measurement has slipped into the copy.
    EXPECT_EQ(Copied.find("Cx="), std::string::npos) << Copied;

    // Released: the latest reading everywhere; Ctrl+C copies it.
    Click(f.Readout->btnHold);
    for (const auto& Row : CsvRows(f.ReadingsCsv())) {
        EXPECT_EQ(Row.at("primary"), "Cp");
        EXPECT_EQ(Row.at("fit"), "C");
    }
    EXPECT_EQ(f.ReadingLines()[3].rfind("Fit: Cx= ", 0), 0u) << f.ReadingLines()[3];
    // Emptied first, so that the text found below can only come from the key press and not from
    // the copy made while holding.
    QGuiApplication::clipboard()->clear();
    // The shortcut is sent to the chart, so the chart is given the focus as a user's click would
    // do.
    f.Chart1->setFocus();
    QTest::keyClick(f.Chart1, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString().rfind("Cp = ", 0), 0u)
        << QGuiApplication::clipboard()->text().toStdString();
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
}

// A new R typed during a measurement takes effect at once, for the estimate
// and for the simulated card alike: the readings after it are the
// component's again.
TEST_F(MainFormTest, ResistorEntry_NewRDuringAMeasurement_TakesEffectAtOnce)
{
    TfmLCR& f = Start();
    f.RunControl()->UseRecordedTime(true);
    EXPECT_EQ(Rig->Card().ReferenceResistor(), 10.0);
    Calibrate();
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 2; }, 90000));
    // The cursor is put behind the "10" already there, so that one more 0 makes 100; at the front
    // or over a selection the same key would give another number.
    QTest::keyClick(f.edR, Qt::Key_End);
    QTest::keyClicks(f.edR, "0"); // 100
    EXPECT_EQ(f.RefResistance(), 100.0L);
    EXPECT_EQ(Rig->Card().ReferenceResistor(), 100.0);
    EXPECT_EQ(f.RunControl()->GetRefResistance(), 100.0L);
    const auto Displays = f.RunControl()->Estimate().GetDisplayCount();
    // The display under way mixes blocks of both; the next one is clean.
    ASSERT_TRUE(WaitFor(
        [&] { return f.RunControl()->Estimate().GetDisplayCount() >= Displays + 2; }, 90000));
    const TImpedanceDisplay& D = f.RunControl()->Estimate().GetDisplay();
    EXPECT_EQ(D.RefResistance, 100.0L);
    ASSERT_EQ(D.Fit, TFitKind::Inductance);
    // The tolerance is a thousandth of the value. If only the card had changed to 100 ohms while
    // the estimate still reckoned with 10, the result would be ten times too small, 0.1 mH, so
    // both must have followed the entry.
    EXPECT_NEAR(double(D.Lx), 1e-3, 1e-6);
    EXPECT_TRUE(f.RunControl()->IsRecording()); // no Stop and Start needed
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
}

// The simulated card's component: shown while it is the input device,
// changed from the field (text it cannot read refused with a line, the part
// kept) and remembered for the next start.
TEST_F(MainFormTest, SimulatedComponent_FieldChangesThePartAndIsRemembered)
{
    {
        TfmLCR& f = Start();
        ASSERT_FALSE(f.edComponent->isHidden());
        EXPECT_EQ(f.edComponent->text(), "1mH + 1.5");
        EXPECT_EQ(f.lblComponent->text(), "Simulated Zx");
        f.edComponent->setText("4.7uF + 0.5");
        emit f.edComponent->editingFinished();
        EXPECT_EQ(Rig->Card().Component(), "4.7uF + 0.5");
        EXPECT_TRUE(HasLine("Simulated component: 4.7uF + 0.5"));
        const int Before = f.LogLineCount();
        f.edComponent->setText("4.7 bananas");
        emit f.edComponent->editingFinished();
        EXPECT_EQ(Rig->Card().Component(), "4.7uF + 0.5");
        ASSERT_EQ(f.LogLineCount(), Before + 1);
        // The first 21 characters are the fixed beginning "Simulated component: "; the rest is the
        // reason, which the next checks find again as the field's tool tip.
        EXPECT_EQ(f.LogLine(Before).left(21), "Simulated component: ");
        EXPECT_FALSE(f.LogLineNormal(Before));
        EXPECT_EQ(f.edComponent->toolTip().toStdString(), f.LogLine(Before).mid(21).toStdString());
        EXPECT_FALSE(f.close());
        EXPECT_TRUE(f.close());
        Form.reset();
    }
    EXPECT_EQ(TIniFile(IniName()).ReadString("Simulator", "Component", ""), "4.7uF + 0.5");
    // The next start gives the card the component remembered.
    ASSERT_TRUE(Rig->Card().SetComponent("1mH").empty());
    TfmLCR& g = Start();
    EXPECT_EQ(Rig->Card().Component(), "4.7uF + 0.5");
    EXPECT_EQ(g.edComponent->text(), "4.7uF + 0.5");
}

// Opens the chart's context menu, picks Entry and answers the file dialog
// that follows with FileName; returns the folder the dialog opened in (empty
// when no dialog came).
QString ExportThroughDialog(TfmLCR& f, const QString& Entry, const QString& FileName)
{
    // The menu and the dialog run event loops of their own, so the code after the signal is held
    // up until they close. A timer therefore plays the user: each tick looks at what is open,
    // first the menu, then the dialog, and answers it.
    QString Opened;
    QTimer Poll;
    Poll.setInterval(10);
    QObject::connect(&Poll, &QTimer::timeout, [&] {
        if (auto* Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : Menu->actions())
                if (a->text() == Entry) {
                    // The timer goes on after this, because the dialog appears only when the menu
                    // has closed.
                    Menu->setActiveAction(a);
                    QTest::keyClick(Menu, Qt::Key_Return);
                    return;
                }
            Menu->close(); // no such entry
            return;
        }
        if (auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // Read before a name is entered, since a full path could make the dialog change its
            // folder.
            Opened = Dialog->directory().absolutePath();
            // Typed into the name field, as a user would.
            auto* Edit = Dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (Edit)
                Edit->setText(FileName);
            else
                Dialog->selectFile(FileName);
            QMetaObject::invokeMethod(Dialog, "accept"); // a protected slot
            Poll.stop();
        }
    });
    // Started before the signal is sent; afterwards it would be too late, as the menu would
    // already hold up this function with nobody to answer it.
    Poll.start();
    emit f.Chart1->customContextMenuRequested(QPoint(20, 20));
    return Opened;
}

// Opens the chart's context menu and picks the entry Path.back(), through
// the submenus named before it; false when an entry is not there.
bool ChooseFromChartMenu(TfmLCR& f, const std::vector<QString>& Path)
{
    // Works like the function above, with a timer that answers the open menu, but follows submenus
    // and leaves any dialog alone. It stays false unless the last entry of the path was picked.
    bool Found = false;
    QTimer Poll;
    Poll.setInterval(10);
    QObject::connect(&Poll, &QTimer::timeout, [&] {
        auto* Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!Menu)
            return;
        for (QAction* a : Menu->actions()) {
            // Any entry named in the path is followed. For Speed and then Fast, the first tick
            // finds Speed, which has a submenu and opens it; at the next tick that submenu is the
            // active popup, and Fast is found in it.
            const auto At = std::find(Path.begin(), Path.end(), a->text());
            if (At == Path.end())
                continue;
            Menu->setActiveAction(a);
            if (a->menu()) {
                a->menu()->popup(Menu->pos());
                return;
            }
            // Tells the end of the path from an entry in its middle that has no submenu: the
            // latter is also pressed, but counts as a failure.
            Found = At + 1 == Path.end();
            QTest::keyClick(Menu, Qt::Key_Return);
            Poll.stop();
            return;
        }
        Menu->close(); // no such entry
    });
    Poll.start();
    emit f.Chart1->customContextMenuRequested(QPoint(20, 20));
    return Found;
}

TEST_F(MainFormTest, TonesAndSpeed_ChosenInTheChartMenu_MeasureAndComeBackAtTheNextStart)
{
    const QString Standard =
        QStringLiteral("Standard (20 Hz to 10 kHz, with 100 Hz, 120 Hz, 1 kHz and 10 kHz)");
    const QString Fast = QStringLiteral("Fast (a display every 0.25 s)");
    {
        TfmLCR& f = Start();
        EXPECT_EQ(f.ToneSet(), TToneSet::Octave);
        EXPECT_EQ(f.SpeedClass(), TSpeedClass::Medium);
        ASSERT_TRUE(ChooseFromChartMenu(f, {QStringLiteral("Measuring tones"), Standard}));
        ASSERT_TRUE(ChooseFromChartMenu(f, {QStringLiteral("Speed"), Fast}));
        EXPECT_EQ(f.ToneSet(), TToneSet::Standard);
        EXPECT_EQ(f.SpeedClass(), TSpeedClass::Fast);
        // In milliseconds: the 0.25 s of the menu's text. The settings test for unusable values
        // finds 1000 for the default speed.
        EXPECT_EQ(f.RunControl()->Estimate().GetDisplayInterval(), 250);
        EXPECT_TRUE(HasLine("Measuring tones: standard."));
        EXPECT_TRUE(HasLine("Speed: fast."));

        f.RunControl()->UseRecordedTime(true);
        Click(f.rbMeasurement);
        Click(f.btnStart);
        ASSERT_TRUE(
            WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 2; }, 90000));
        const TImpedanceDisplay& D = f.RunControl()->Estimate().GetDisplay();
        // The ten frequencies are rounded figures that the card's blocks must be able to carry,
        // checked in hertz against what the estimate reports, not against the menu's text.
        const long double Want[EstimateFrequencyCount] = {20,  50,   100,  120,  200,
                                                          500, 1000, 2000, 5000, 10000};
        for (int k = 0; k < EstimateFrequencyCount; ++k)
            EXPECT_NEAR(static_cast<double>(D.Frequency[k]), static_cast<double>(Want[k]), 1e-6)
                << k;
        // A choice made while measuring holds from the next start.
        f.SetToneSet(TToneSet::Octave);
        EXPECT_TRUE(HasLine("Measuring tones: octave, from the next start."));
        // Put back so that the file checked below has to hold the standard set; the choice made
        // during the run would otherwise be the one remembered.
        f.SetToneSet(TToneSet::Standard);
        Click(f.btnStart);
        ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
        EXPECT_FALSE(f.close());
        EXPECT_TRUE(f.close());
        Form.reset();
    }
    const TIniFile Ini(IniName());
    EXPECT_EQ(Ini.ReadString("Vornik", "Measuring tones", ""), "standard");
    EXPECT_EQ(Ini.ReadString("Vornik", "Speed", ""), "fast");
    TfmLCR& g = Start();
    EXPECT_EQ(g.ToneSet(), TToneSet::Standard);
    EXPECT_EQ(g.SpeedClass(), TSpeedClass::Fast);
    EXPECT_EQ(g.RunControl()->Estimate().GetDisplayInterval(), 250);
    // A speed set past the window (the remote control's aperture) is the
    // one shown and remembered.
    g.RunControl()->Estimate().SetDisplayInterval(4000);
    EXPECT_EQ(g.SpeedClass(), TSpeedClass::Slow);
    EXPECT_FALSE(g.close());
    EXPECT_EQ(TIniFile(IniName()).ReadString("Vornik", "Speed", ""), "slow");
}

// The value of a table cell such as "Cs = 10.02 µF" (10.02e-6) or
// "D = 0.0038" (its prefix applied; NaN for an empty cell).
double CellNumber(const QTableWidget* Table, int Row, int Col)
{
    const QTableWidgetItem* Item = Table->item(Row, Col);
    if (!Item)
        return std::nan("");
    // Takes what follows the equals sign; without one the search gives -1 and the whole text is
    // used. "Cs = 10.02 µF" leaves "10.02 µF", split at the space into 10.02 and the unit.
    const QString Text = Item->text().mid(Item->text().indexOf('=') + 1).trimmed();
    const double Number = Text.section(' ', 0, 0).toDouble();
    const QString Unit = Text.section(' ', 1, 1);
    const std::map<QChar, double> Prefix = {{QChar('p'), 1e-12},   {QChar('n'), 1e-9},
                                            {QChar(0x00B5), 1e-6}, {QChar('m'), 1e-3},
                                            {QChar('k'), 1e3},     {QChar('M'), 1e6}};
    // A prefix is looked for only in a unit of at least two characters, so that a bare unit is not
    // taken for one. "µF" gives the factor 1e-6 and so 10.02e-6, while "F" or no unit leaves the
    // number as it is.
    const auto At = Unit.size() > 1 ? Prefix.find(Unit[0]) : Prefix.end();
    return At == Prefix.end() ? Number : Number * At->second;
}

TEST_F(MainFormTest, ToneTable_ListsEachStandardTonesValuesAndFollowsTheCircuit)
{
    MakeRig({SteppedCard("10uF + 0.5")});
    TfmLCR& f = Start();
    // Opened before anything is measured, to see the placeholder first and then the same open
    // table filling during the run.
    ASSERT_TRUE(ChooseFromChartMenu(f, {QStringLiteral("Values at each tone...")}));
    TToneTable* T = f.ToneTable();
    ASSERT_NE(T, nullptr);
    EXPECT_TRUE(T->isVisible());
    ASSERT_NE(T->Table->item(0, 0), nullptr);
    EXPECT_EQ(T->Table->item(0, 0)->text(), "no reading yet");

    f.SetToneSet(TToneSet::Standard);
    f.RunControl()->UseRecordedTime(true);
    Click(f.rbMeasurement);
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 2; }, 90000));
    ASSERT_EQ(T->Table->rowCount(), EstimateFrequencyCount);
    const char* const Hz[] = {"20.00 Hz", "50.00 Hz",  "100.0 Hz",  "120.0 Hz",  "200.0 Hz",
                              "500.0 Hz", "1.000 kHz", "2.000 kHz", "5.000 kHz", "10.00 kHz"};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        SCOPED_TRACE(Hz[k]);
        ASSERT_NE(T->Table->item(k, 0), nullptr);
        EXPECT_EQ(T->Table->item(k, 0)->text().toStdString(), Hz[k]);
        ASSERT_NE(T->Table->item(k, 1), nullptr);
        EXPECT_TRUE(T->Table->item(k, 1)->text().startsWith("Cs = "));
        EXPECT_TRUE(T->Table->item(k, 3)->text().startsWith("D = "));
    }
    // 10 uF with 0.5 ohms at 120 Hz, measured uncorrected (no calibration):
    // the capacitance close, Rs and so D = 2 pi f C Rs (0.00377) of that order.
    EXPECT_NEAR(CellNumber(T->Table, 3, 1), 10e-6, 0.5e-6);
    // The bounds are half and twice the 0.5 ohms connected, and those for D below are half and
    // twice 0.00377. They only check the order of size, since a small loss next to a large
    // reactance suffers most without a calibration.
    EXPECT_GT(CellNumber(T->Table, 3, 2), 0.25);
    EXPECT_LT(CellNumber(T->Table, 3, 2), 1.0);
    EXPECT_GT(CellNumber(T->Table, 3, 3), 0.0019);
    EXPECT_LT(CellNumber(T->Table, 3, 3), 0.0076);
    // The reactance at 120 Hz is 1 / (2 pi * 120 * 10e-6), about 132.6 ohms, and 7 ohms allow it
    // roughly five percent.
    EXPECT_NEAR(CellNumber(T->Table, 3, 4), 1 / (2 * std::numbers::pi * 120 * 10e-6), 7.0);

    f.Readout->SetCircuit(TEquivalentCircuit::Parallel);
    // Announces the change as a user's choice in the readout would, so the table has to rewrite
    // its rows from the reading it already has.
    emit f.Readout->ChoiceChanged();
    EXPECT_TRUE(T->Table->item(3, 1)->text().startsWith("Cp = "));
    EXPECT_TRUE(T->Table->item(3, 2)->text().startsWith("Rp = "));
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
}

// A capacitance reading of Farad with the expanded uncertainty U (0: none).
TReadout CapacitanceReadout(long double Farad, long double U)
{
    // Fills only the fields the comparison needs and leaves the rest at their defaults, so the
    // judgement can be tested with exact numbers and without a measurement. An uncertainty of 0 is
    // passed on as undefined, not as perfectly exact.
    TReadout R;
    R.Kind = TReadoutKind::Capacitance;
    R.PrimaryName = "Cs";
    R.Primary = Farad;
    R.PrimaryDefined = true;
    R.PrimaryUnit = "F";
    R.Uncertainty.Defined = U > 0;
    R.Uncertainty.U[ValuePrimary] = U;
    return R;
}

TEST_F(MainFormTest, Comparator_JudgesAndCountsPartsRefusesABadEntryAndRemembersItsEntries)
{
    {
        TfmLCR& f = Start();
        ASSERT_TRUE(ChooseFromChartMenu(f, {QStringLiteral("Nominal and tolerance...")}));
        TComparatorPanel* P = f.Comparator();
        ASSERT_NE(P, nullptr);
        EXPECT_TRUE(P->isVisible());
        EXPECT_FALSE(P->Nominal().has_value());
        // Without a nominal value there is nothing to judge by, so no part can be counted yet.
        EXPECT_FALSE(P->btnCount->isEnabled());

        P->SetEntries("100nF", "5");
        ASSERT_TRUE(P->Nominal().has_value());
        EXPECT_NEAR(static_cast<double>(P->Nominal()->Value), 100e-9, 1e-18);

        // A bad entry is marked, says why in one error line and changes nothing.
        const int Before = f.LogLineCount();
        P->edTolerance->setText("five");
        emit P->edTolerance->editingFinished();
        EXPECT_TRUE(P->edTolerance->styleSheet().contains("red"));
        ASSERT_EQ(f.LogLineCount(), Before + 1);
        EXPECT_TRUE(f.LogLine(Before).startsWith("Tolerance \"five\": "));
        EXPECT_FALSE(f.LogLineNormal(Before));
        // The nominal and tolerance last accepted stay in force while the field holds a bad text,
        // so a slip in typing does not end the comparison.
        ASSERT_TRUE(P->Nominal().has_value());
        EXPECT_EQ(P->Nominal()->TolerancePct, 5);
        P->edTolerance->setText("5");
        emit P->edTolerance->editingFinished();
        EXPECT_TRUE(P->edTolerance->styleSheet().isEmpty());

        struct Case
        {
            const char* Name;
            long double Farad, U;
            const char* Verdict;
        };
        // 100 nF with 5 percent allows 95 to 105 nF. 101 with 0.1 lies wholly inside and 120
        // wholly outside, while 105 with 0.5 reaches from 104.5 to 105.5, across the limit, so
        // neither verdict could be given with certainty.
        const Case Cases[] = {{"inside", 101e-9L, 0.1e-9L, "PASS"},
                              {"outside", 120e-9L, 0.1e-9L, "FAIL"},
                              {"straddling", 105e-9L, 0.5e-9L, "AT LIMIT"}};
        for (const Case& c : Cases) {
            SCOPED_TRACE(c.Name);
            P->ShowReadout(CapacitanceReadout(c.Farad, c.U));
            EXPECT_TRUE(P->lblVerdict->text().contains(": " + QString(c.Verdict) + " "))
                << P->lblVerdict->text().toStdString();
            ASSERT_TRUE(P->btnCount->isEnabled());
            // Judging alone does not count a part. It is added to the tally by this click, once
            // for each reading.
            P->btnCount->click();
        }
        EXPECT_EQ(P->Tally().Passed(), 1u);
        EXPECT_EQ(P->Tally().Failed(), 1u);
        EXPECT_EQ(P->Tally().Straddled(), 1u);
        EXPECT_TRUE(P->lblTally->text().startsWith("3 parts")) << P->lblTally->text().toStdString();
        // The spread is the largest less the smallest, in percent of the mean: 19 / 108.67 gives
        // about 17.5 percent. The part at the limit is part of it like the others.
        EXPECT_NEAR(static_cast<double>(P->Tally().SpreadPct()),
                    100 * (120 - 101) / ((101 + 120 + 105) / 3.0), 1e-6);
        P->btnReset->click();
        EXPECT_EQ(P->Tally().Count(), 0u);
        EXPECT_FALSE(P->lblTally->text().startsWith("3 parts"));

        // A reading of another kind is not compared, nor counted.
        TReadout Coil = CapacitanceReadout(1e-3L, 0);
        Coil.Kind = TReadoutKind::Inductance;
        P->ShowReadout(Coil);
        EXPECT_FALSE(P->btnCount->isEnabled());
        EXPECT_FALSE(f.close());
    }
    const TIniFile Ini(IniName());
    EXPECT_EQ(Ini.ReadString("Vornik", "Nominal value", ""), "100nF");
    EXPECT_EQ(Ini.ReadString("Vornik", "Tolerance", ""), "5");
    Form.reset();
    TfmLCR& f = Start();
    TComparatorPanel* P = f.ShowComparator();
    EXPECT_EQ(P->edNominal->text(), "100nF");
    EXPECT_EQ(P->edTolerance->text(), "5");
    ASSERT_TRUE(P->Nominal().has_value());
}

TEST_F(MainFormTest, Recording_AppendsEachDisplayWithItsTimeAndRefusesAFolder)
{
    MakeRig({SteppedCard("10uF + 0.5")});
    TfmLCR& f = Start();
    // A folder, or a file that takes no data, is refused in one error line.
    const struct
    {
        QString Name;
        const char* Why;
    } Refused[] = {{Dir.path(), "it is a folder"}, {QStringLiteral("/dev/full"), ""}};
    for (const auto& r : Refused) {
        SCOPED_TRACE(r.Name.toStdString());
        // The second name is a Linux device that can be opened but refuses data; on systems
        // without it the row is skipped. Its reason is left empty in the table because the system
        // words it, so only the fixed start of the line is checked.
        if (!QFileInfo::exists(r.Name))
            continue;
        const int Before = f.LogLineCount();
        EXPECT_FALSE(f.StartRecording(r.Name));
        EXPECT_FALSE(f.Recording());
        ASSERT_EQ(f.LogLineCount(), Before + 1);
        EXPECT_TRUE(f.LogLine(Before).startsWith("Can not record to " + r.Name + ": " + r.Why));
        EXPECT_FALSE(f.LogLineNormal(Before));
    }

    const QString Name = Dir.path() + "/record.csv";
    ExportThroughDialog(f, "Record readings...", Name);
    ASSERT_TRUE(f.Recording());
    EXPECT_TRUE(Logged(f, "Recording every display to " + Name.toStdString()));
    f.RunControl()->UseRecordedTime(true);
    Click(f.rbMeasurement);
    Click(f.btnStart);
    // The displays are counted by the text the window shows. Recording is stopped as soon as it
    // says three, so the file has a known number of rows.
    ASSERT_TRUE(WaitFor([&f] { return f.RecordingText().endsWith(": 3 displays"); }, 90000));
    EXPECT_EQ(f.RecordingText(), "recording to record.csv: 3 displays");
    f.StopRecording();
    EXPECT_FALSE(f.Recording());
    EXPECT_TRUE(Logged(f, "Recording stopped: 3 displays in " + Name.toStdString()));

    QFile File(Name);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QStringList Lines = QString::fromUtf8(File.readAll()).split('\n', Qt::SkipEmptyParts);
    // One header and three displays of ten rows each make 31 lines.
    ASSERT_EQ(Lines.size(), 1 + 3 * EstimateFrequencyCount);
    // The header function's text ends in a line break, which the split above has removed from the
    // file's line, so its last character is left out. The recording puts a time column in front of
    // the columns of an ordinary export.
    EXPECT_EQ(Lines[0].toStdString(),
              "time," + ReadingsCsvHeader().substr(0, ReadingsCsvHeader().size() - 1));
    QString LastStamp;
    for (int d = 0; d < 3; ++d) {
        // Display d begins at row 1 + 10 * d, so at 1, 11 and 21. Its first row gives the time and
        // the display number that all its ten rows must share.
        const QStringList First = Lines[1 + d * EstimateFrequencyCount].split(',');
        ASSERT_GE(First.size(), 2);
        const QDateTime When = QDateTime::fromString(First[0], Qt::ISODateWithMs);
        EXPECT_TRUE(When.isValid()) << First[0].toStdString();
        // The stamps are compared as text, which follows time because they have a fixed width with
        // the largest unit first. The empty text before the first display is smaller than any of
        // them.
        EXPECT_GT(First[0], LastStamp);
        for (int k = 0; k < EstimateFrequencyCount; ++k) {
            EXPECT_TRUE(Lines[1 + d * EstimateFrequencyCount + k].startsWith(First[0] + "," +
                                                                             First[1] + ","));
        }
        if (d > 0) {
            EXPECT_GT(First[1].toInt(),
                      Lines[1 + (d - 1) * EstimateFrequencyCount].split(',')[1].toInt());
        }
        LastStamp = First[0];
    }
    File.close();

    // Recording again appends without a second header; closing the window
    // ends the recording.
    ASSERT_TRUE(f.StartRecording(Name));
    EXPECT_FALSE(f.close());
    EXPECT_FALSE(f.Recording());
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QStringList Again = QString::fromUtf8(File.readAll()).split('\n', Qt::SkipEmptyParts);
    // Not an exact number, since a further display may or may not arrive before the window closes.
    // What is certain is checked next: the old lines are unchanged and there is still a single
    // header.
    EXPECT_GE(Again.size(), Lines.size());
    EXPECT_EQ(std::count_if(Again.begin(), Again.end(),
                            [](const QString& l) { return l.startsWith("time,"); }),
              1);
    EXPECT_EQ(Again.mid(0, Lines.size()), Lines);
    int Stops = 0;
    for (int i = 0; i < f.LogLineCount(); ++i)
        Stops += f.LogLine(i).startsWith("Recording stopped: ");
    // One from the call above and one from closing the window while it was recording.
    EXPECT_EQ(Stops, 2);
}

TEST_F(MainFormTest, ExportDialogs_OpenInTheFolderOfTheLastExportAlsoAfterARestart)
{
    const QString First = Dir.path() + "/first", Second = Dir.path() + "/second";
    // Two folders, so that a dialog opening in the right one can be told from one that merely
    // repeats the first.
    ASSERT_TRUE(QDir().mkpath(First));
    ASSERT_TRUE(QDir().mkpath(Second));
    {
        TfmLCR& f = Start();
        // Nothing exported yet: the home folder.
        EXPECT_EQ(ExportThroughDialog(f, "Save chart as PNG...", First + "/a.png").toStdString(),
                  QDir::home().absolutePath().toStdString());
        EXPECT_TRUE(QFileInfo(First + "/a.png").isFile());
        EXPECT_TRUE(Logged(f, "Saved " + (First + "/a.png").toStdString()));
        // The next dialog, of another kind, opens where the last one saved.
        EXPECT_EQ(ExportThroughDialog(f, "Save chart as PDF...", Second + "/b.pdf").toStdString(),
                  First.toStdString());
        EXPECT_TRUE(QFileInfo(Second + "/b.pdf").isFile());
        EXPECT_EQ(ExportThroughDialog(f, "Save chart as PNG...", Second + "/c.png").toStdString(),
                  Second.toStdString());
        EXPECT_TRUE(QFileInfo(Second + "/c.png").isFile());
        EXPECT_FALSE(f.close());
        EXPECT_TRUE(f.close());
        Form.reset();
    }
    // The last export of the first window went to the second folder, so this is the one stored,
    // not the first and not the home folder.
    EXPECT_EQ(TIniFile(IniName()).ReadString("Vornik", "Export folder", ""), Second.toStdString());
    {
        TfmLCR& g = Start();
        // The dialog opens in the folder remembered from the last run, but the file is saved to
        // the first one, which thereby becomes the remembered folder for the next start.
        EXPECT_EQ(ExportThroughDialog(g, "Save chart as PNG...", First + "/d.png").toStdString(),
                  Second.toStdString());
        EXPECT_FALSE(g.close());
        EXPECT_TRUE(g.close());
        Form.reset();
    }
    // A remembered folder that is gone: the home folder again.
    ASSERT_TRUE(QDir(First).removeRecursively());
    TfmLCR& h = Start();
    EXPECT_EQ(ExportThroughDialog(h, "Save chart as PNG...", Second + "/e.png").toStdString(),
              QDir::home().absolutePath().toStdString());
}

TEST_F(MainFormTest, WindowSettings_UnusableValuesKeepTheDefaults)
{
    // Each entry fails in its own way: unknown words, a spot index beyond the ten frequencies, a
    // negative width and a height that is no number. None may keep another from its default.
    WriteIni("[Vornik]\nEquivalent circuit=diagonal\nSpot frequency=12\nWindow width=-5\n"
             "Window height=abc\nMeasuring tones=decade\nSpeed=warp\n");
    TfmLCR& f = Start();
    EXPECT_EQ(f.Readout->Circuit(), TEquivalentCircuit::Series);
    EXPECT_EQ(f.ToneSet(), TToneSet::Octave);
    EXPECT_EQ(f.SpeedClass(), TSpeedClass::Medium);
    EXPECT_EQ(f.RunControl()->Estimate().GetDisplayInterval(), 1000);
    EXPECT_EQ(f.Readout->Spot(), DefaultSpotIndex);
    EXPECT_GE(f.width(), f.minimumWidth());
    EXPECT_GE(f.height(), f.minimumHeight());
}

TEST_F(MainFormTest, Layout_GrowingWindow_GivesTheRoomToChartReadoutAndLog)
{
    TfmLCR& f = Start();
    // Starts from the smallest size so that the growth is known exactly: 600 in width and 400 in
    // height.
    f.resize(f.minimumSize());
    const QRect Chart0 = f.Chart1->geometry(), Readout0 = f.Readout->geometry();
    const QRect Log0 = f.reMes->geometry(), Panel0 = f.Panel1->geometry();
    f.resize(f.minimumWidth() + 600, f.minimumHeight() + 400);
    // The drawing beside the chart keeps its width, so the chart has to take up all of the 600
    // added.
    EXPECT_EQ(f.Chart1->width(), Chart0.width() + 600);
    EXPECT_GT(f.Chart1->height(), Chart0.height());
    EXPECT_GT(f.Readout->height(), Readout0.height());
    EXPECT_GT(f.reMes->height(), Log0.height());
    // The drawing keeps its size at the right edge, right above the log,
    // under the readout.
    EXPECT_EQ(f.Panel1->size(), Panel0.size());
    // The right edge of a QRect is its last pixel, x + width - 1, hence the 1 taken off here and
    // added to the bottom edges in the next lines.
    EXPECT_EQ(f.Panel1->geometry().right(), f.width() - 1);
    EXPECT_EQ(f.Panel1->geometry().bottom() + 1, f.reMes->y());
    EXPECT_EQ(f.Readout->geometry().bottom() + 1, f.Panel1->y());
    EXPECT_EQ(f.reMes->width(), f.width());
}

// ---------------------------------------------------------------------------
// Device-pixel ratios: this test runs once at each ratio the suite is started
// with (QT_SCALE_FACTOR 1, 1.5 and 2 on a large offscreen screen, see
// CMakeLists.txt).

// Every visible widget inside W lies within W, and the text of each label,
// button and entry fits the room it has.
void ExpectNothingClipped(const QWidget* W, const char* Where)
{
    // Goes through all widgets at any depth, not just the direct children, and turns each position
    // into W's own coordinates. Failures are EXPECTs that name the widget and its place, so one
    // pass reports all that do not fit.
    const QRect Room = W->rect();
    for (const QWidget* c : W->findChildren<QWidget*>()) {
        // Asks whether the widget would show if W did, so the check also works for a part that is
        // itself not on screen. Windows of their own, such as the list of a selector, are not
        // bound to W's room.
        if (!c->isVisibleTo(W) || c->isWindow())
            continue;
        const QRect Box(c->mapTo(W, QPoint(0, 0)), c->size());
        EXPECT_TRUE(Room.contains(Box))
            << Where << ": " << c->metaObject()->className() << " \""
            << c->objectName().toStdString() << "\" at " << Box.x() << "," << Box.y() << " "
            << Box.width() << "x" << Box.height() << " outside " << Room.width() << "x"
            << Room.height();
        QString Text;
        bool Wraps = false;
        if (const auto* l = qobject_cast<const QLabel*>(c)) {
            // Marked-up text is drawn without its tags, so the width measured from the plain
            // string would be too large; such labels are only checked for their place.
            if (l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text()))
                continue;
            Text = l->text();
            Wraps = l->wordWrap();
            if (Wraps && !Text.isEmpty()) {
                // A wrapping label gets as many lines as its width asks for, so it is the height
                // that can run short. The label is asked what height it needs at the width it has.
                EXPECT_LE(l->heightForWidth(l->width()), l->height())
                    << Where << ": the note \"" << Text.toStdString() << "\" is cut off";
            }
        } else if (const auto* b = qobject_cast<const QAbstractButton*>(c)) {
            Text = b->text();
        } else if (const auto* e = qobject_cast<const QLineEdit*>(c)) {
            Text = e->text();
        } else if (const auto* x = qobject_cast<const QComboBox*>(c)) {
            EXPECT_GE(x->height(), x->fontMetrics().height()) << Where << ": a selector is too low";
            continue;
        } else {
            continue;
        }
        if (Text.isEmpty() || Wraps)
            continue;
        // A text of several lines: its longest line, and all of them.
        const QFontMetrics fm = c->fontMetrics();
        // The ampersand that marks a shortcut letter is not drawn, so it must not count towards
        // the width. The work is done on a copy, as the text is still needed for the messages.
        const QStringList Plain = QString(Text).remove(QLatin1Char('&')).split(QLatin1Char('\n'));
        int Wide = 0;
        for (const QString& Line : Plain)
            Wide = std::max(Wide, fm.horizontalAdvance(Line));
        EXPECT_LE(Wide, c->width())
            << Where << ": \"" << Text.toStdString() << "\" is wider than its "
            << c->metaObject()->className() << " (" << c->width() << ")";
        // The first line takes the font's height and each further line one line spacing. With a
        // height of 15 and a spacing of 17, three lines need 15 + 2 * 17 = 49.
        EXPECT_LE(fm.height() + (Plain.size() - 1) * fm.lineSpacing(), c->height())
            << Where << ": \"" << Text.toStdString() << "\" is higher than its "
            << c->metaObject()->className() << " (" << c->height() << ")";
    }
}

// No wire of the drawing runs through a label or a control of the panel
// (the drawing's own shapes, the resistor and the terminals' leads, join the
// wires on purpose).
void ExpectWiresClearTheControls(const TCircuitPanel* Panel)
{
    const double Half = Panel->WireWidth() / 2.0;
    for (const QLineF& Wire : Panel->Wires()) {
        // A straight wire has no height or no width as a rectangle, and Qt lets such a rectangle
        // intersect nothing, so it is grown by half the wire's width all round. A wire 2 wide from
        // 50,10 to 20,10 becomes 19 to 51 across and 9 to 11 down; normalizing comes first because
        // a wire may run leftwards or upwards.
        const QRectF Stroke =
            QRectF(Wire.p1(), Wire.p2()).normalized().adjusted(-Half, -Half, Half, Half);
        // Only direct children, since their geometry is given in the panel's coordinates, the same
        // as the wires'.
        for (const QWidget* c : Panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!c->isVisibleTo(Panel) || qobject_cast<const TShape*>(c))
                continue;
            const auto* l = qobject_cast<const QLabel*>(c);
            EXPECT_FALSE(Stroke.intersects(QRectF(c->geometry())))
                << "the wire from " << Wire.x1() << "," << Wire.y1() << " to " << Wire.x2() << ","
                << Wire.y2() << " runs through " << c->metaObject()->className() << " \""
                << (l ? l->text().toStdString() : c->objectName().toStdString()) << "\" at "
                << c->x() << "," << c->y() << " " << c->width() << "x" << c->height();
        }
    }
}

// The heights of the runs of rows of Area in Image that hold a pixel that
// is not white (the lines of text drawn there), top to bottom.
std::vector<int> InkRows(const QImage& Image, const QRect& Area)
{
    std::vector<int> Runs;
    int Run = 0;
    // Runs one row past the area. That row is never read and counts as blank, so a run that
    // touches the bottom edge is closed and recorded like the others.
    for (int y = Area.top(); y <= Area.bottom() + 1; ++y) {
        bool Ink = false;
        // The colour alone is compared, without the top byte for opacity. Rows with ink, ink,
        // blank and ink give the heights 2 and 1.
        for (int x = Area.left(); y <= Area.bottom() && x <= Area.right() && !Ink; ++x)
            Ink = (Image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF;
        if (Ink) {
            ++Run;
        } else if (Run > 0) {
            Runs.push_back(Run);
            Run = 0;
        }
    }
    return Runs;
}

// True when a pixel of Area in Image is not white.
bool Drawn(const QImage& Image, const QRect& Area)
{
    // Stops at the first pixel with a colour, so it looks through the whole area only when that is
    // blank. It answers whether anything was drawn there, not what.
    for (int y = Area.top(); y <= Area.bottom(); ++y)
        for (int x = Area.left(); x <= Area.right(); ++x)
            if ((Image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF)
                return true;
    return false;
}

TEST_F(MainFormTest, Scale_ReadoutChartAndControlsFitAtEachSizeAndThePngIsTwiceTheChart)
{
    // Without the variable the window runs at ratio 1, so the test also works when started by
    // itself.
    const double Ratio = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                             ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                             : 1.0;
    ASSERT_GT(Ratio, 0);
    TfmLCR& f = Start();
    // The calibration's step controls, shown before it starts, clear the
    // wires too.
    ExpectNothingClipped(f.Panel1, "drawing before the calibration");
    ExpectWiresClearTheControls(f.Panel1);
    // The readout and the chart need a real reading before their layout can be judged; a
    // calibration and two displays fill every label that is checked below.
    f.RunControl()->UseRecordedTime(true);
    Calibrate();
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 2; }, 90000));
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    ASSERT_TRUE(f.Readout->HasReadings());
    EXPECT_DOUBLE_EQ(f.devicePixelRatioF(), Ratio);

    const QSize Avail = QGuiApplication::primaryScreen()->availableGeometry().size();
    const struct
    {
        const char* Name;
        QSize Size; // empty: maximised
    } Sizes[] = {{"smallest", f.minimumSize()},
                 {"1600 x 1000", QSize(1600, 1000).boundedTo(Avail).expandedTo(f.minimumSize())},
                 {"maximised", QSize()}};
    for (const auto& Case : Sizes) {
        SCOPED_TRACE(std::string(Case.Name) + " at ratio " + std::to_string(Ratio));
        // A default QSize is -1 by -1 and counts as empty, which the table uses to ask for a
        // maximised window; its size is the screen's and is only known then.
        if (Case.Size.isEmpty()) {
            f.showMaximized();
            ASSERT_TRUE(WaitFor([&f] { return f.isMaximized(); }));
            QCoreApplication::processEvents();
            EXPECT_EQ(f.size(), QGuiApplication::primaryScreen()->availableGeometry().size());
        } else {
            f.resize(Case.Size);
            QCoreApplication::processEvents();
            EXPECT_EQ(f.size(), Case.Size);
        }
        EXPECT_DOUBLE_EQ(f.devicePixelRatioF(), Ratio);

        // The readout, the chart, the drawing and the log are all in the
        // window, and none covers another.
        const QWidget* Parts[] = {f.Readout, f.Chart1, f.Panel1, f.reMes};
        for (const QWidget* w : Parts) {
            EXPECT_TRUE(w->isVisible()) << w->metaObject()->className();
            EXPECT_FALSE(w->geometry().isEmpty()) << w->metaObject()->className();
            EXPECT_TRUE(f.rect().contains(w->geometry())) << w->metaObject()->className();
        }
        for (std::size_t i = 0; i < std::size(Parts); ++i)
            for (std::size_t j = i + 1; j < std::size(Parts); ++j)
                EXPECT_FALSE(Parts[i]->geometry().intersects(Parts[j]->geometry()))
                    << Parts[i]->metaObject()->className() << " and "
                    << Parts[j]->metaObject()->className();
        ExpectNothingClipped(f.Readout, "readout");
        ExpectNothingClipped(f.Panel1, "drawing");
        ExpectWiresClearTheControls(f.Panel1);
        EXPECT_GT(f.Readout->lblPrimary->font().pointSizeF(), f.font().pointSizeF());

        // The plot with its axes and legend inside the chart, the plot
        // itself taking most of it.
        const QRect Chart = f.Chart1->rect();
        QCPAxisRect* Plot = f.Chart1->axisRect();
        EXPECT_TRUE(Chart.contains(Plot->outerRect())) << "plot";
        EXPECT_TRUE(Chart.contains(f.Chart1->legend->outerRect())) << "legend";
        EXPECT_GT(Plot->width(), Chart.width() / 2);
        EXPECT_GT(Plot->height(), Chart.height() / 3);
        for (QCPAxis* Axis : {f.Chart1->xAxis, f.Chart1->yAxis, f.Chart1->yAxis2})
            EXPECT_FALSE(Axis->label().isEmpty());

        // The picture: twice the chart's size, the chart drawn to its right
        // and bottom edges (axis and tick labels), the readout in the band.
        const QString Png = Dir.path() + "/scale.png";
        ASSERT_TRUE(f.ExportPng(Png));
        const QImage Picture(Png);
        ASSERT_FALSE(Picture.isNull());
        // The picture has twice the chart's pixels each way. What lies below ChartH is the band
        // with the readout, so this height is the border for the checks that follow.
        const int ChartW = 2 * f.Chart1->width(), ChartH = 2 * f.Chart1->height();
        EXPECT_EQ(Picture.width(), ChartW);
        ASSERT_GT(Picture.height(), ChartH);
        // Looks at the last tenth of the width, and the next check at the last tenth of the
        // height. A chart drawn at single size into the doubled picture would fill only its upper
        // left quarter and leave both blank.
        EXPECT_TRUE(Drawn(Picture, QRect(ChartW * 9 / 10, 0, ChartW / 10, ChartH)))
            << "nothing drawn at the chart's right edge";
        EXPECT_TRUE(Drawn(Picture, QRect(0, ChartH * 9 / 10, ChartW, ChartH / 10)))
            << "nothing drawn at the chart's bottom edge";
        EXPECT_TRUE(Drawn(Picture, QRect(0, ChartH, ChartW, Picture.height() - ChartH)))
            << "the band under the chart is empty";
        // Its four lines (or more, wrapped) in a type no smaller than the
        // chart's own labels, which the picture has at twice their size.
        const std::vector<int> Lines =
            InkRows(Picture, QRect(0, ChartH, ChartW, Picture.height() - ChartH));
        EXPECT_GE(Lines.size(), 4u);
        // The picture is at double scale, so a line of the band must be at least twice as high as
        // the letters of the window's font rise above the baseline.
        for (const int h : Lines)
            EXPECT_GE(h, 2 * f.fontMetrics().ascent()) << "a line of the band is too small";
        // Back to the normal state, so that the next size, or the end of the test, does not start
        // from a maximised window.
        f.showNormal();
        QCoreApplication::processEvents();
    }
}

// The readout's longest texts, each in both circuits, with a hint below
// them: they fit their labels at every window size, in a type not much
// smaller than the window's own, and the primary value in a larger one.
TEST_F(MainFormTest, Scale_WidestReadoutTextsFitAtEachSize)
{
    using namespace displayfixture;
    // Made-up readings instead of measured ones, so that the longest texts appear on purpose: many
    // zeros before the digits, minus signs and prefixed units.
    const struct
    {
        const char* Name;
        std::function<CLD(LD)> Zx;
        LD Noise;
    } Cases[] = {
        // D with three digits after its zeros.
        {"capacitor", RC(0.5L, 10e-6L), 1e-4L},
        // Negative values, kilohms, a negative D below a thousandth.
        {"small capacitor, negative Rs", RC(-0.05L, 100e-9L), 1e-3L},
        {"inductor, negative Rs", RL(-9.11L, 80e-6L), 1e-4L},
        {"resistor", Resistor(10000, 0.004L), 20},
    };
    const std::string Note = "Rs is negative: are the inputs swapped? See Swap.\n"
                             "Measuring without a calibration in this run: calibrate first for "
                             "exact readings.";
    TfmLCR& f = Start();
    const QSize Avail = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QSize Sizes[] = {f.minimumSize(),
                           QSize(1600, 1000).boundedTo(Avail).expandedTo(f.minimumSize()), Avail};
    for (const QSize& Size : Sizes) {
        f.resize(Size);
        QCoreApplication::processEvents();
        for (const auto& c : Cases) {
            for (const auto Circuit : {TEquivalentCircuit::Series, TEquivalentCircuit::Parallel}) {
                SCOPED_TRACE(std::string(c.Name) + ", " + EquivalentCircuitName(Circuit) + ", " +
                             std::to_string(Size.width()) + " x " + std::to_string(Size.height()));
                f.Readout->SetCircuit(Circuit);
                // The readout is handed the reading directly and no measurement runs, so nothing
                // can replace the texts while they are being checked.
                const TImpedanceDisplay D = MakeDisplay(c.Zx, 10, c.Noise);
                f.Readout->ShowReadings(D, EquivalentSeries(D), Note);
                QCoreApplication::processEvents();
                ExpectNothingClipped(f.Readout, "readout");
                const double Base = f.font().pointSizeF();
                // The main value has to stand out even where it is longest. The labels below it
                // may give way a little, to 0.8 of the window's size, but not until they are hard
                // to read.
                EXPECT_GT(f.Readout->lblPrimary->font().pointSizeF(), Base * 1.5)
                    << f.Readout->lblPrimary->text().toStdString();
                for (const QLabel* l :
                     {f.Readout->lblSecondary, f.Readout->lblSpotAbs, f.Readout->lblSpotTheta,
                      f.Readout->lblSpotRs, f.Readout->lblSpotXs, f.Readout->lblSpotValues})
                    EXPECT_GE(l->font().pointSizeF(), 0.8 * Base) << l->text().toStdString();
            }
        }
    }
}

// Two inductors and a capacitor. The value column repeats in henry or farad what the component
// text says, so the two must be changed together; the capacitor has no resistance of its own, so
// its text stops before the figure.
const TComponentCase Components[] = {
    {"Inductor", "1mH + 1.5", TFitKind::Inductance, 1e-3L, "Rs= 1.5 Ohm  Q= "},
    {"Capacitor", "10uF", TFitKind::Capacitance, 10e-6L, "Rs= "},
    {"SmallInductor", "220uH + 2", TFitKind::Inductance, 220e-6L, "Rs= 2 Ohm  Q= "},
};

INSTANTIATE_TEST_SUITE_P(MainForm, MeasurementCases, ::testing::ValuesIn(Components),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The same run on a card whose device thread keeps (twice) real time, as the
// program meets a real card: blocks arrive when the thread makes them, not when
// the test asks. The only test of the window whose pace is the machine's.
TEST_F(MainFormTest, RealTimeCard_CalibrateThenMeasure_ShowsTheInductance)
{
    // A single real-time card makes WaitFor take its other branch, which leaves the blocks to the
    // device thread and only handles events.
    MakeRig({RealTimeCard("1mH + 1.5")});
    TfmLCR& f = Start();
    f.RunControl()->UseRecordedTime(true);
    Calibrate();
    ASSERT_EQ(f.RunModeIndex(), 1);
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.RunControl()->Estimate().GetDisplayCount() >= 2; }, 90000));
    Click(f.btnStart);
    ASSERT_TRUE(WaitFor([&f] { return f.btnStart->text() == "Start"; }));
    const TImpedanceDisplay& D = f.RunControl()->Estimate().GetDisplay();
    ASSERT_EQ(D.Fit, TFitKind::Inductance);
    // Ten times the tolerance of the stepped runs, 5 microhenries on 1 mH, because the pace here
    // depends on the machine.
    EXPECT_NEAR(static_cast<double>(D.Lx / 1e-3L), 1.0, 5e-3);
    EXPECT_TRUE(f.lblZ->text().startsWith("Lx= "));
}

// One program per card: a window started on the simulated card of a running
// vornik-measure (one mixer file, so one card) says so in red and leaves the
// card alone; the run that holds it goes on undisturbed.
TEST_F(MainFormTest, DeviceInUseByAnotherRun_SaidAndTheCardLeftAlone)
{
    // This test sets up the sound services itself instead of through the rig, as another program
    // would find them: from a text that names the card and the file its mixer is kept in. An empty
    // answer from each call means success.
    const std::string Mixer = (Dir.path() + "/card-mixer").toStdString();
    vornik::platform::TSoundServicesConfig Config;
    ASSERT_EQ(vornik::platform::ParseSoundServicesSpec(
                  "sim:clock=stepped,card=ideal,mixer file=" + Mixer, Config),
              "");
    ASSERT_EQ(vornik::platform::ConfigureSoundServices(Config), "");
    // Moves the stepped clock for as long as it exists; without a rig nobody else would do it.
    const vornik::platform::TSteppedClockDriver Driver;
    vornik::platform::TDeviceLock Other;
    // The lock is taken in this process but under another program's name, before the window
    // starts. That is why the line expected below names vornik-measure together with this
    // process's own number.
    ASSERT_EQ(Other.Take(vornik::platform::DevicesToLock(0, 0),
                         vornik::platform::DeviceLockFolder(Dir.path().toStdString()),
                         "vornik-measure"),
              "");
    const std::string Before = ReadFile(Mixer);

    // Start is not used: it would make a rig with other cards, and it expects a start-up that
    // finishes.
    Form = std::make_unique<TfmLCR>(TFormFiles{IniName(), ReportName(), {}});
    Form->show();
    const std::string Line =
        "is in use by vornik-measure (process " + std::to_string(getpid()) + ") since ";
    const auto Said = [&] {
        for (int i = 0; i < Form->LogLineCount(); ++i)
            if (Form->LogLine(i).toStdString().find(Line) != std::string::npos)
                return true;
        return false;
    };
    // A wait of its own, because WaitFor goes through the rig and this test has none.
    QElapsedTimer t;
    t.start();
    while (!Said() && t.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(Said()) << testing::PrintToString(Lines());
    EXPECT_FALSE(Form->btnStart->isEnabled());
    // The start-up must stop before it opens anything. The unchanged mixer file and the lock still
    // held show the same from the other side: the run that has the card is not disturbed.
    EXPECT_FALSE(HasLine("Creation WaveOut ..."));
    EXPECT_EQ(ReadFile(Mixer), Before);
    EXPECT_TRUE(Other.Held());
    // The window goes before the services it was started on, and these are then set back, since
    // they belong to the whole process and the next test makes its own.
    Form.reset();
    vornik::platform::ResetBackendsForTesting();
}

} // namespace

int main(int argc, char** argv)
{
    // Chosen only when the environment says nothing, so that the tests run without a display but
    // can still be watched on one. Like the scale factor, it has to be set before QApplication is
    // constructed, which reads both.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // --scale-factor=R runs the window at device-pixel ratio R (QT_SCALE_FACTOR).
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--scale-factor=", 15) == 0)
            qputenv("QT_SCALE_FACTOR", argv[i] + 15);
    // Has to exist before any test runs, as no widget can be made without it. It lives until main
    // returns, so it outlasts all windows of the tests.
    QApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The standard tones through the run control on the simulated card: the
// calibration and the measurement play and estimate them, and the channel
// corrections stay with the tone set they were measured with.
#include "RunRig.h"

#include "uCompensationFile.h"

#include <QTemporaryDir>

#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>

using vornik::platform::sim::TClockMode;
using vornik::platform::sim::TSimOptions;

namespace {

using LD = long double;
using CLD = std::complex<LD>;

// The simulated part is 1 mH in series with 1.5 ohms against a 10 ohm reference. The calibration
// test computes its expected impedance from the same two part values, so a change here has to be
// made there too.
TSimOptions Stepped()
{
    TSimOptions O;
    O.Clock = TClockMode::Stepped;
    O.Component = "1mH + 1.5";
    O.ReferenceResistor = 10;
    return O;
}

// Runs one whole measurement: start, wait for two displays, stop, wait for Idle. The result is a
// reference to one static object, so the next call overwrites what an earlier caller still holds;
// check one result before measuring again.
const TImpedanceDisplay& Measure(TRunRig& Rig)
{
    // Without this, the displays of an earlier run would satisfy the wait below at once.
    Rig.View.Displays.clear();
    Rig.Run.UseRecordedTime(true);
    Rig.Run.btnStartMeasurementClick(nullptr);
    // EXPECT lets the function go on to the stop after a timeout; ASSERT would not compile here,
    // as it needs a function returning void.
    EXPECT_TRUE(Rig.RunUntil([&] { return Rig.View.Displays.size() >= 2; }, 10));
    Rig.Run.btnStopMeasurementClick(nullptr);
    EXPECT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2));
    static TImpedanceDisplay Last;
    // After a timeout there may be no display at all, and back() on an empty vector is undefined,
    // so an empty display is returned and the caller's checks fail instead.
    Last = Rig.View.Displays.empty() ? TImpedanceDisplay{} : Rig.View.Displays.back();
    return Last;
}

// Counts the lines from index From on that begin with Head. rfind with position 0 can match only
// at the start of the text, so a line that merely contains Head is not counted.
int CountStarting(const TRecordingView& View, std::size_t From, const std::string& Head)
{
    int n = 0;
    for (std::size_t i = From; i < View.Lines.size(); ++i)
        if (View.Lines[i].Text.rfind(Head, 0) == 0)
            ++n;
    return n;
}

TEST(ToneSetRun, StandardCalibration_CorrectsStandardMeasurementsOnly)
{
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 1024;
    Rig.SetRates(48000);
    Rig.Run.SetToneSet(TToneSet::Standard);
    ASSERT_TRUE(Rig.Calibrate());
    EXPECT_EQ(Rig.Run.GetCompensation().Tones, TToneSet::Standard);
    // 4800 frames at 48000 per second last 0.1 s, so every tone that is a multiple of 10 Hz fits
    // in whole cycles: 20 Hz makes 2, 50 Hz makes 5.
    EXPECT_EQ(Rig.Run.GetCompensation().BlockLength, 4800u);
    bool Summary = false;
    for (const auto& Line : Rig.View.Lines)
        Summary = Summary || (Line.Text.rfind("Response calibration: channels differ", 0) == 0 &&
                              Line.Text.find("(20 Hz to 10 kHz)") != std::string::npos);
    EXPECT_TRUE(Summary);

    const TImpedanceDisplay& D = Measure(Rig);
    EXPECT_TRUE(D.ResponseCorrected);
    EXPECT_EQ(D.Tones, TToneSet::Standard);
    EXPECT_EQ(D.BlockLength, 4800u);
    ASSERT_EQ(D.ValidCount, EstimateFrequencyCount);
    const LD Want[] = {20, 50, 100, 120, 200, 500, 1000, 2000, 5000, 10000};
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        EXPECT_EQ(D.Frequency[k], Want[k]);
        // The expected value is R + jwL: about 1.5 + j0.126 ohms at 20 Hz and 1.5 + j62.8 at 10
        // kHz. The error is taken relative to its magnitude, so 2e-3 allows about 3 milliohms at
        // the low end and 0.13 ohms at the high end.
        const CLD Zx(1.5L, TwoPi * Want[k] * 1e-3L);
        const CLD Got(D.Zx[k].Re, D.Zx[k].Im);
        EXPECT_LT(double(std::abs(Got - Zx) / std::abs(Zx)), 2e-3) << Want[k];
    }

    // The octave tones do not take the standard set's tables.
    Rig.Run.SetToneSet(TToneSet::Octave);
    // Taken before the second run, so that only lines written from here on are counted.
    const std::size_t Before = Rig.View.Lines.size();
    // D refers to the same static object and shows the octave result from here on.
    const TImpedanceDisplay& O = Measure(Rig);
    EXPECT_FALSE(O.ResponseCorrected);
    EXPECT_EQ(O.Tones, TToneSet::Octave);
    EXPECT_EQ(O.BlockLength, 2048u);
    // Exactly one line is expected although the run makes at least two displays: the notice comes
    // once for the measurement, not with each display.
    EXPECT_EQ(CountStarting(Rig.View, Before,
                            "The channel corrections were measured with the standard tones, "
                            "this measurement plays the octave tones; measuring uncorrected."),
              1);
}

// The highest standard tone is 10 kHz. Half of 11025 is about 5.5 kHz, too low to carry it, while
// half of 22050 is 11025 Hz, just above it.
TEST(ToneSetRun, RateTooLowForTheStandardTones_StartsNothing)
{
    TRunRig Rig(Stepped());
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.SetRates(11025);
    Rig.Run.SetToneSet(TToneSet::Standard);
    Rig.Run.SetRunMode(TRunMode::Measurement);
    Rig.Run.btnStartMeasurementClick(nullptr);
    EXPECT_EQ(Rig.Run.GetState(), TRunState::Idle);
    EXPECT_GE(Rig.View.Find("Measurement not started: the standard tones need at least 22050 "
                            "frames per second, the devices run at 11025."),
              0);
}

// A file that cannot be opened gives an empty string; the search for the text to replace then
// fails in the test below.
std::string ReadAll(const std::string& Path)
{
    std::ifstream F(Path);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
}

TEST(ToneSetFile, ToneSet_ReadsBack_AndOlderFilesAreOctave)
{
    QTemporaryDir Dir;
    const std::string Path = Dir.filePath("vornik.cal").toStdString();
    TCompensationRecord R;
    R.InputDevice = "in";
    R.OutputDevice = "out";
    R.SampleRate = 44100;
    R.BlockLength = 4410;
    R.Tones = TToneSet::Standard;
    R.RefResistance = 10;
    R.GainRatio = 1;
    R.Tables.HasResponse = true;
    for (TComplex& K : R.Tables.Response)
        K = TComplex{1, 0.01L};
    std::string Error;
    ASSERT_TRUE(SaveCompensationFile(Path, R, Error)) << Error;
    TCompensationRecord Back;
    ASSERT_TRUE(LoadCompensationFile(Path, Back, Error)) << Error;
    EXPECT_TRUE(Back.SameSetup("in", "out", 44100, 4410, false, TToneSet::Standard));
    EXPECT_FALSE(Back.SameSetup("in", "out", 44100, 4410, false, TToneSet::Octave));

    struct Case
    {
        const char* From;
        const char* To;
        bool Loads;
        TToneSet Tones;
    };
    // Each case replaces From by To in a freshly saved standard file. Removing only the tones line
    // leaves 4410 frames for the octave tones, which is refused; with 2048 the same file loads.
    // Tones is compared only where Loads is true.
    const Case Cases[] = {
        // A file without the line was written for the octave tones, whose
        // blocks are powers of two.
        {"Tones=standard\n", "", false, TToneSet::Octave},
        {"Block length=4410\nTones=standard\n", "Block length=2048\n", true, TToneSet::Octave},
        {"Tones=standard", "Tones=fifths", false, TToneSet::Octave},
        {"Block length=4410\nTones=standard", "Block length=2000\nTones=standard", false,
         TToneSet::Octave},
    };
    const std::string Original = ReadAll(Path);
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.To);
        std::string Text = Original;
        const std::size_t At = Text.find(c.From);
        // If the saved text no longer held this piece, the case would test an unedited file, so it
        // stops here.
        ASSERT_NE(At, std::string::npos);
        Text.replace(At, std::string(c.From).size(), c.To);
        {
            // The inner block closes the stream, which puts the text on disk before the load reads
            // it.
            std::ofstream F(Path, std::ios::trunc);
            F << Text;
        }
        TCompensationRecord Read;
        EXPECT_EQ(LoadCompensationFile(Path, Read, Error), c.Loads) << Error;
        if (c.Loads)
            EXPECT_EQ(Read.Tones, c.Tones);
        else
            EXPECT_FALSE(Error.empty());
    }
}

} // namespace

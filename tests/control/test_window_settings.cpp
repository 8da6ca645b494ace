// The window's settings file: what is written reads back the same, in the
// keys' order; values that cannot be used are left out or replaced with a
// line; a channel that was never made stops the writing at its first key.
#include "uIniFile.h"
#include "uWindowSettings.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The framework builds a new fixture for each test, so each gets its own empty directory, which is
// removed with its files when the fixture goes.
class WindowSettingsTest : public ::testing::Test
{
protected:
    std::string Path() const { return Dir.filePath("vornik.ini").toStdString(); }
    // Replaces the whole file. Binary mode keeps the line ends as given on every platform, and the
    // stream closes on return, so a read may follow directly.
    void Write(const std::string& Text) const
    {
        std::ofstream f(Path(), std::ios::binary);
        f << Text;
    }
    // The caller's list is replaced, not added to; a caller that passes none ignores the lines.
    TWindowSettings Read(std::vector<std::string>* Errors = nullptr) const
    {
        std::vector<std::string> Lines;
        TWindowSettings S = ReadWindowSettings(Path(), Lines);
        if (Errors)
            *Errors = Lines;
        return S;
    }
    QTemporaryDir Dir;
};

// The four channel numbers all differ, so two keys mixed up would show. Input is 0 on purpose: a
// stored 0 has to stay distinct from no value. The negative Left covers a window partly off the
// screen's left edge.
TWindowSettings Full()
{
    TWindowSettings S;
    S.Output = 1;
    S.SourceOut = 2;
    S.Input = 0;
    S.SourceIn = 3;
    std::string Error;
    TRefResistor R;
    EXPECT_TRUE(TRefResistor::Parse("4k7", R, Error)) << Error;
    S.RefResistance = R;
    S.Swap = true;
    S.RunMode = 1;
    S.Circuit = TEquivalentCircuit::Parallel;
    S.Spot = 7;
    S.Tones = TToneSet::Standard;
    S.Speed = TSpeedClass::Slow;
    S.Left = -20;
    S.Top = 30;
    S.Width = 1000;
    S.Height = 700;
    S.Maximized = true;
    S.ExportFolder = "/tmp/exports here";
    S.RemoteControl = true;
    S.SimComponent = "4.7uF + 0.5";
    return S;
}

TEST_F(WindowSettingsTest, Written_ReadsBackTheSameInTheKeysOrder)
{
    // A section the settings do not own has to survive the writing; the last check of this test
    // looks for it.
    Write("[Other]\nKey=kept\n");
    const TWindowSettings W = Full();
    WriteWindowSettings(Path(), W);
    std::vector<std::string> Errors;
    const TWindowSettings R = Read(&Errors);
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(R.Output, W.Output);
    EXPECT_EQ(R.SourceOut, W.SourceOut);
    EXPECT_EQ(R.Input, W.Input);
    EXPECT_EQ(R.SourceIn, W.SourceIn);
    EXPECT_EQ(R.RefResistance, W.RefResistance);
    EXPECT_EQ(R.Swap, W.Swap);
    // Checked against the number, not against W, so the stored mode itself is fixed as 1.
    EXPECT_EQ(R.RunMode, 1);
    EXPECT_EQ(R.Circuit, W.Circuit);
    EXPECT_EQ(R.Spot, W.Spot);
    EXPECT_EQ(R.Tones, W.Tones);
    EXPECT_EQ(R.Speed, W.Speed);
    EXPECT_EQ(R.Left, W.Left);
    EXPECT_EQ(R.Top, W.Top);
    EXPECT_EQ(R.Width, W.Width);
    EXPECT_EQ(R.Height, W.Height);
    EXPECT_TRUE(R.Maximized);
    EXPECT_EQ(R.ExportFolder, W.ExportFolder);
    EXPECT_EQ(R.RemoteControl, W.RemoteControl);
    EXPECT_EQ(R.SimComponent, W.SimComponent);

    const TIniFile Ini(Path());
    // The comparison covers the order as well as the names, so a new or moved key has to be
    // entered here at its place. The simulated component is missing from the list although it
    // reads back, as it is kept outside this section.
    const std::vector<std::string> Keys = {"Output",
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
                                           "Export folder",
                                           "Remote control"};
    EXPECT_EQ(Ini.ReadSection("Vornik"), Keys);
    // The stored words are the lower-case names, not the enum's numbers.
    EXPECT_EQ(Ini.ReadString("Vornik", "Measuring tones", ""), "standard");
    EXPECT_EQ(Ini.ReadString("Vornik", "Speed", ""), "slow");
    EXPECT_EQ(Ini.ReadString("Other", "Key", ""), "kept");
}

// The keys are written one after another, so the missing Input throws only after the two output
// keys are stored. Those stay in the file: the writing is not all or nothing, and a caller has to
// expect a partly written section.
TEST_F(WindowSettingsTest, NoInputChannel_WritesTheOutputsKeysThenStops)
{
    TWindowSettings W = Full();
    W.Input.reset();
    EXPECT_THROW(WriteWindowSettings(Path(), W), std::runtime_error);
    EXPECT_EQ(TIniFile(Path()).ReadSection("Vornik"),
              (std::vector<std::string>{"Output", "SourceOut"}));
}

// Ini is the whole text of the settings file, and Check gets the settings read from it with the
// lines reported on the way.
struct TReadCase
{
    const char* Name;
    const char* Ini;
    std::function<void(const TWindowSettings&, const std::vector<std::string>&)> Check;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class WindowSettingsRead : public WindowSettingsTest,
                           public ::testing::WithParamInterface<TReadCase>
{
};

TEST_P(WindowSettingsRead, Values)
{
    Write(GetParam().Ini);
    std::vector<std::string> Errors;
    const TWindowSettings S = Read(&Errors);
    // An ASSERT that fails inside Check leaves only that function, not this one.
    GetParam().Check(S, Errors);
}

const TReadCase ReadCases[] = {
    {"NoFile_NothingKnown", "",
     [](const TWindowSettings& S, const std::vector<std::string>& E) {
         // These fields are tested for holding a value, not for the value: a stored channel 0 or a
         // swap stored as off would fail here. Width is a plain number, with 0 for no stored size.
         EXPECT_FALSE(S.Output || S.SourceOut || S.Input || S.SourceIn || S.RefResistance ||
                      S.Swap || S.Circuit || S.Spot || S.Tones || S.Speed || S.Left ||
                      S.SimComponent);
         EXPECT_EQ(S.Width, 0);
         EXPECT_TRUE(E.empty());
     }},
    {"UnreadableValues_AreLeftOut",
     "[Vornik]\nOutput=abc\nInput=0x1\nSwap L<->R=yes\nReference resistor=1,5\n"
     "Spot frequency=10\nEquivalent circuit=diagonal\nWindow width=-5\nWindow height=300\n"
     "Measuring tones=decade\nSpeed=2\n",
     [](const TWindowSettings& S, const std::vector<std::string>& E) {
         EXPECT_FALSE(S.Output);
         // Hexadecimal is accepted, so this is the one value of the case that is kept.
         EXPECT_EQ(S.Input, 1);
         // Not known, which differs from known to be off: "yes" is not a number.
         EXPECT_FALSE(S.Swap);
         EXPECT_FALSE(S.RefResistance);
         EXPECT_FALSE(S.Spot);
         EXPECT_FALSE(S.Circuit);
         EXPECT_FALSE(S.Tones);
         EXPECT_FALSE(S.Speed);
         EXPECT_EQ(S.Width, 0);
         // The height of 300 is not taken either when it comes with a width of -5.
         EXPECT_EQ(S.Height, 0);
         // Values left out this way give no line, unlike the resistor in the next case.
         EXPECT_TRUE(E.empty());
     }},
    {"ResistorNotAbove0_ReplacedWithALine", "[Vornik]\nReference resistor=-0.5\n",
     [](const TWindowSettings& S, const std::vector<std::string>& E) {
         // The default resistor is the 10 ohms the line names. Here -0.5 is a readable number but
         // out of range, so it is replaced and reported, while the unreadable "1,5" above simply
         // gave no value.
         EXPECT_EQ(S.RefResistance, TRefResistor());
         // Stops before E[0] is read from an empty list.
         ASSERT_EQ(E.size(), 1u);
         EXPECT_EQ(E[0], "The stored reference resistor -0.5 cannot be used (-0.5 is negative: "
                         "the reference resistor is above 0 ohms); 10 Ohm is used.");
     }},
    {"SwapAnyNonZero_IsOn", "[vornik]\nswap l<->r = 2\n",
     [](const TWindowSettings& S, const std::vector<std::string>&) { EXPECT_EQ(S.Swap, true); }},
    {"TonesAndSpeed_AnyCase", "[Vornik]\nMeasuring tones=Standard\nSpeed=FAST\n",
     [](const TWindowSettings& S, const std::vector<std::string>&) {
         EXPECT_EQ(S.Tones, TToneSet::Standard);
         EXPECT_EQ(S.Speed, TSpeedClass::Fast);
     }},
    {"EmptyComponent_IsKnownAsEmpty", "[Simulator]\nComponent=\n",
     [](const TWindowSettings& S, const std::vector<std::string>&) {
         // The key is there with nothing after it, so the setting holds an empty string. No value
         // at all would compare unequal and fail.
         EXPECT_EQ(S.SimComponent, std::string());
     }},
};

// Each case runs as a test of its own under its Name, with a fresh directory.
INSTANTIATE_TEST_SUITE_P(WindowSettings, WindowSettingsRead, ::testing::ValuesIn(ReadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace

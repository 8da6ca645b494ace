// The readout panel offscreen: what its labels show for a table of
// displays and equivalent circuits, the spot selector, and Hold.
#include "DisplayFixture.h"
#include "uReadoutPanel.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace displayfixture;

struct TPanelCase
{
    const char* Name;
    std::function<CLD(LD)> Zx;
    LD Noise;
    TEquivalentCircuit Circuit;
    const char* Primary;
    const char* Secondary;
};

const TPanelCase PanelCases[] = {
    {"Inductor", RL(1.5L, 1e-3L), -1, TEquivalentCircuit::Series, "Ls = 1.000 mH",
     "Rs = 1.500 \u03A9   Q = 46.2   at 11.02 kHz"},
    {"InductorParallel", RL(1.5L, 1e-3L), -1, TEquivalentCircuit::Parallel, "Lp = 1.000 mH",
     "Rp = 3.201 k\u03A9   Q = 46.2   at 11.02 kHz"},
    {"Capacitor", RC(0.5L, 10e-6L), -1, TEquivalentCircuit::Series, "Cs = 10.00 \u00B5F",
     "Rs = 500.0 m\u03A9   D = 0.000676   at 21.53 Hz"},
    {"CapacitorParallel", RC(0.5L, 10e-6L), -1, TEquivalentCircuit::Parallel,
     "Cp = 10.00 \u00B5F", "Rp = 1.093 M\u03A9   D = 0.000676   at 21.53 Hz"},
    // 999.97 uH is written 1.000 mH, never "1E3 µH".
    {"RoundsUpAcrossAPrefix", RL(2, 999.97e-6L), -1, TEquivalentCircuit::Series, "Ls = 1.000 mH",
     "Rs = 2.000 \u03A9   Q = 34.6   at 11.02 kHz"},
    {"NegativeRs", RL(-9.11L, 80e-6L), -1, TEquivalentCircuit::Series, "Ls = 80.00 \u00B5H",
     "Rs = -9.110 \u03A9   Q = -0.608   at 11.02 kHz"},
    {"Resistor", Resistor(10000, 0.004L), 20, TEquivalentCircuit::Series, "R = 10.00 k\u03A9",
     "|\u03B8| \u2264 0.23\u00B0 at every frequency"},
    {"ResistorParallel", Resistor(470, 0.0004L), -1, TEquivalentCircuit::Parallel,
     "R = 470.0 \u03A9", "|\u03B8| \u2264 0.02\u00B0 at every frequency"},
};

class PanelCases_ : public ::testing::TestWithParam<TPanelCase>
{
};

TEST_P(PanelCases_, LabelsShowTheReadout)
{
    const TPanelCase& c = GetParam();
    TReadoutPanel Panel;
    Panel.resize(320, 260);
    Panel.show();
    Panel.SetCircuit(c.Circuit);
    const TImpedanceDisplay D = MakeDisplay(c.Zx, 10, c.Noise);
    Panel.ShowReadings(D, EquivalentSeries(D), "");
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), c.Primary);
    EXPECT_EQ(Panel.lblSecondary->text().toStdString(), c.Secondary);
    // The primary value is in a larger type than the rest, and fits.
    EXPECT_GT(Panel.lblPrimary->font().pointSizeF(), Panel.font().pointSizeF() * 1.5);
    EXPECT_LE(Panel.lblPrimary->fontMetrics().horizontalAdvance(Panel.lblPrimary->text()),
              Panel.lblPrimary->width());
}

INSTANTIATE_TEST_SUITE_P(ReadoutPanel, PanelCases_, ::testing::ValuesIn(PanelCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ReadoutPanel, SpotSelector_ListsTheFrequenciesAndShowsThePickedOne)
{
    TReadoutPanel Panel;
    Panel.resize(320, 260);
    const TImpedanceDisplay D = MakeDisplay(RL(1.5L, 1e-3L));
    Panel.ShowReadings(D, EquivalentSeries(D), "");
    ASSERT_EQ(Panel.cbSpot->count(), 10);
    EXPECT_EQ(Panel.cbSpot->itemText(0).toStdString(), "Spot 21.53 Hz");
    EXPECT_EQ(Panel.cbSpot->itemText(6).toStdString(), "Spot 1.378 kHz");
    EXPECT_EQ(Panel.Spot(), DefaultSpotIndex);
    Panel.SetSpot(9);
    EXPECT_EQ(Panel.lblSpotAbs->text().toStdString(), "|Z| = 69.29 \u03A9");
    EXPECT_EQ(Panel.lblSpotTheta->text().toStdString(), "\u03B8 = 88.76\u00B0");
    EXPECT_EQ(Panel.lblSpotRs->text().toStdString(), "Rs = 1.500 \u03A9");
    EXPECT_EQ(Panel.lblSpotXs->text().toStdString(), "Xs = 69.27 \u03A9");
    // Other rates rename the items.
    TImpedanceDisplay Fast = D;
    Fast.SampleRate = 96000;
    Fast.BlockLength = 4096;
    Panel.ShowReadings(Fast, EquivalentSeries(Fast), "");
    EXPECT_EQ(Panel.cbSpot->itemText(0).toStdString(), "Spot 23.44 Hz");
}

TEST(ReadoutPanel, Hold_FreezesTheTextsUntilReleased_ThenShowsTheLatest)
{
    TReadoutPanel Panel;
    Panel.resize(320, 260);
    Panel.show();
    const TImpedanceDisplay First = MakeDisplay(RL(1.5L, 1e-3L));
    const TImpedanceDisplay Second = MakeDisplay(RL(1.5L, 2.2e-3L));
    Panel.ShowReadings(First, EquivalentSeries(First), "");
    ASSERT_EQ(Panel.lblPrimary->text().toStdString(), "Ls = 1.000 mH");

    // A click on the value holds it.
    QTest::mouseClick(&Panel, Qt::LeftButton, {}, Panel.lblPrimary->geometry().center());
    EXPECT_TRUE(Panel.Held());
    EXPECT_EQ(Panel.btnHold->text(), "Held");
    Panel.ShowReadings(Second, EquivalentSeries(Second), "a note");
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), "Ls = 1.000 mH");
    EXPECT_TRUE(Panel.lblNote->text().isEmpty());
    // The circuit still applies to the held values.
    Panel.cbCircuit->setCurrentIndex(1);
    emit Panel.cbCircuit->activated(1);
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), "Lp = 1.000 mH");

    QTest::mouseClick(Panel.btnHold, Qt::LeftButton);
    EXPECT_FALSE(Panel.Held());
    EXPECT_EQ(Panel.btnHold->text(), "Hold");
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), "Lp = 2.200 mH");
    EXPECT_EQ(Panel.lblNote->text().toStdString(), "a note");
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

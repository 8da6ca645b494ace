// The readout panel offscreen: what its labels show for a table of
// displays and equivalent circuits, the spot selector, and Hold.
#include "DisplayFixture.h"
#include "uChart.h"
#include "uReadoutPanel.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <numbers>
#include <string>

namespace {

using namespace displayfixture;

// A row covers the path from an impedance to the two main label texts: Zx takes the angular
// frequency, MakeDisplay samples it, EquivalentSeries reduces it, and the panel formats the
// result.
struct TPanelCase
{
    const char* Name;
    std::function<CLD(LD)> Zx;
    LD Noise;
    TEquivalentCircuit Circuit;
    // Compared as a whole string, so spacing counts too. For 1.5 ohm and 1 mH at 11025 Hz, Xs is
    // 69.27 ohm and Q = 69.27 / 1.5 = 46.2; in parallel form Rp = 1.5 (1 + 46.18^2) = 3.2 kOhm,
    // while Lp is larger than Ls by only 1 part in 2100 and prints the same.
    const char* Primary;
    const char* Secondary;
};

// Inductors are read at the highest tone and capacitors at the lowest, where their reactance is
// largest. The capacitor's D is 2 pi x 21.53 Hz x 10 uF x 0.5 ohm = 0.000676, so Rp = 0.5 / D^2 =
// 1.093 MOhm.
const TPanelCase PanelCases[] = {
    {"Inductor", RL(1.5L, 1e-3L), -1, TEquivalentCircuit::Series, "Ls = 1.000 mH",
     "Rs = 1.500 \u03A9   Q = 46.2   at 11.02 kHz"},
    {"InductorParallel", RL(1.5L, 1e-3L), -1, TEquivalentCircuit::Parallel, "Lp = 1.000 mH",
     "Rp = 3.201 k\u03A9   Q = 46.2   at 11.02 kHz"},
    {"Capacitor", RC(0.5L, 10e-6L), -1, TEquivalentCircuit::Series, "Cs = 10.00 \u00B5F",
     "Rs = 500.0 m\u03A9   D = 0.000676   at 21.53 Hz"},
    {"CapacitorParallel", RC(0.5L, 10e-6L), -1, TEquivalentCircuit::Parallel, "Cp = 10.00 \u00B5F",
     "Rp = 1.093 M\u03A9   D = 0.000676   at 21.53 Hz"},
    // 999.97 uH is written 1.000 mH, never "1E3 µH".
    {"RoundsUpAcrossAPrefix", RL(2, 999.97e-6L), -1, TEquivalentCircuit::Series, "Ls = 1.000 mH",
     "Rs = 2.000 \u03A9   Q = 34.6   at 11.02 kHz"},
    {"NegativeRs", RL(-9.11L, 80e-6L), -1, TEquivalentCircuit::Series, "Ls = 80.00 \u00B5H",
     "Rs = -9.110 \u03A9   Q = -0.608   at 11.02 kHz"},
    {"Resistor", Resistor(10000, 0.004L), 20, TEquivalentCircuit::Series,
     "R = 10.00 k\u03A9 \u00B1 0.29 %", "|\u03B8| \u2264 0.23\u00B0 at every frequency"},
    {"ResistorParallel", Resistor(470, 0.0004L), -1, TEquivalentCircuit::Parallel,
     "R = 470.0 \u03A9", "|\u03B8| \u2264 0.03\u00B0 at every frequency"},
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
    // The circuit is chosen before there are readings, so ShowReadings has to honour a choice made
    // earlier; the Hold test covers the opposite order.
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

// Tone k lies at 44100 / 2048 x 2^k Hz: 21.53 Hz for k = 0, 1378 Hz for k = 6, 11025 Hz for k = 9.
// At the last one 1.5 ohm with 69.27 ohm of reactance gives |Z| = 69.29 ohm and atan(69.27 / 1.5)
// = 88.76 degrees.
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
    // No second ShowReadings follows: the panel has to keep the last readings and rewrite the spot
    // labels from them.
    Panel.SetSpot(9);
    EXPECT_EQ(Panel.lblSpotAbs->text().toStdString(), "|Z| = 69.29 \u03A9");
    EXPECT_EQ(Panel.lblSpotTheta->text().toStdString(), "\u03B8 = 88.76\u00B0");
    EXPECT_EQ(Panel.lblSpotRs->text().toStdString(), "Rs = 1.500 \u03A9");
    EXPECT_EQ(Panel.lblSpotXs->text().toStdString(), "Xs = 69.27 \u03A9");
    // Other rates rename the items.
    TImpedanceDisplay Fast = D;
    // Fast is a copy in which only the rate and the block length change, so the new name has to
    // follow from those two: 96000 / 4096 = 23.44 Hz.
    Fast.SampleRate = 96000;
    Fast.BlockLength = 4096;
    Panel.ShowReadings(Fast, EquivalentSeries(Fast), "");
    EXPECT_EQ(Panel.cbSpot->itemText(0).toStdString(), "Spot 23.44 Hz");
}

// A display at the standard tones of 44100 frames per second (blocks of 4410
// frames: 20, 50, 100, 120, 200, 500 Hz, 1, 2, 5, 10 kHz).
TImpedanceDisplay StandardToneDisplay(const std::function<CLD(LD)>& Zx)
{
    TImpedanceDisplay D = MakeDisplay(Zx);
    const LD Hz[EstimateFrequencyCount] = {20, 50, 100, 120, 200, 500, 1000, 2000, 5000, 10000};
    // 44100 / 4410 gives a spacing of 10 Hz, and the ten tones are multiples of it, so each
    // completes whole periods in a block: 2 at 20 Hz, 12 at 120 Hz, 1000 at 10 kHz.
    D.BlockLength = 4410;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        D.Frequency[k] = Hz[k];
        D.Omega[k] = 2 * std::numbers::pi_v<LD> * Hz[k];
        // Impedance and admittance come from the same z at the new angular frequency; leaving
        // either at MakeDisplay's value would mix two sets of tones in one display.
        const CLD z = Zx(D.Omega[k]);
        const CLD y = LD(1) / z;
        D.Zx[k] = TComplex{z.real(), z.imag()};
        D.Y[k] = TComplex{y.real(), y.imag()};
    }
    return D;
}

struct TSpotValuesCase
{
    const char* Name;
    std::function<CLD(LD)> Zx;
    TEquivalentCircuit Circuit;
    int Spot;
    // For the capacitor D = 2 pi x 120 x 10e-6 x 5 = 0.0377 and D^2 = 0.00142, which gives Cp = 10
    // / 1.00142 = 9.986 uF and Rp = 5 (1 + 703.6) = 3523 ohm.
    const char* Text;
};

// 10 uF with 5 ohms at 120 Hz: D = 2 pi f C Rs = 0.0377, Cp = Cs / (1 + D^2),
// Rp = Rs (1 + 1 / D^2); 10 mH with 5 ohms at 1 kHz: Q = 2 pi f L / Rs = 12.6.
const TSpotValuesCase SpotValuesCases[] = {
    {"CapacitorAt120Hz", RC(5, 10e-6L), TEquivalentCircuit::Series, 3,
     "Cs = 10.00 \u00B5F   Rs = 5.000 \u03A9   D = 0.0377   at 120.0 Hz"},
    {"CapacitorParallelAt120Hz", RC(5, 10e-6L), TEquivalentCircuit::Parallel, 3,
     "Cp = 9.986 \u00B5F   Rp = 3.523 k\u03A9   D = 0.0377   at 120.0 Hz"},
    {"InductorAt1kHz", RL(5, 10e-3L), TEquivalentCircuit::Series, 6,
     "Ls = 10.00 mH   Rs = 5.000 \u03A9   Q = 12.6   at 1.000 kHz"},
};

class SpotValues_ : public ::testing::TestWithParam<TSpotValuesCase>
{
};

// Circuit and spot are both set while the panel is still empty and have to survive the first
// ShowReadings.
TEST_P(SpotValues_, TheSpotToneAloneGivesTheBenchMetersValues)
{
    const TSpotValuesCase& c = GetParam();
    TReadoutPanel Panel;
    Panel.resize(320, 260);
    Panel.show();
    Panel.SetCircuit(c.Circuit);
    Panel.SetSpot(c.Spot);
    const TImpedanceDisplay D = StandardToneDisplay(c.Zx);
    Panel.ShowReadings(D, EquivalentSeries(D), "");
    EXPECT_EQ(Panel.lblSpotValues->text().toStdString(), c.Text);
    // Below the spot reading, inside the panel.
    EXPECT_GE(Panel.lblSpotValues->geometry().top(), Panel.lblSpotRs->geometry().bottom());
    EXPECT_TRUE(Panel.rect().contains(Panel.lblSpotValues->geometry()));
}

INSTANTIATE_TEST_SUITE_P(ReadoutPanel, SpotValues_, ::testing::ValuesIn(SpotValuesCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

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
    // The click above is sent to the panel at a point inside the label, so it is the panel's own
    // mouse handling that turns Hold on.
    EXPECT_TRUE(Panel.Held());
    EXPECT_EQ(Panel.btnHold->text(), "Held");
    // While held, new readings and their note are remembered but not shown: after the release
    // 2.200 mH and the note appear without another ShowReadings.
    Panel.ShowReadings(Second, EquivalentSeries(Second), "a note");
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), "Ls = 1.000 mH");
    EXPECT_TRUE(Panel.lblNote->text().isEmpty());
    // The circuit still applies to the held values.
    Panel.cbCircuit->setCurrentIndex(1);
    // QComboBox emits activated when the user picks an item, not on setCurrentIndex, so the test
    // emits it in the user's place.
    emit Panel.cbCircuit->activated(1);
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), "Lp = 1.000 mH");

    QTest::mouseClick(Panel.btnHold, Qt::LeftButton);
    EXPECT_FALSE(Panel.Held());
    EXPECT_EQ(Panel.btnHold->text(), "Hold");
    EXPECT_EQ(Panel.lblPrimary->text().toStdString(), "Lp = 2.200 mH");
    EXPECT_EQ(Panel.lblNote->text().toStdString(), "a note");
}

TEST(ReadoutPanel, Note_GetsRoomForItsLinesAndGivesItBackWhenGone)
{
    TReadoutPanel Panel;
    Panel.resize(320, 260);
    Panel.show();
    const TImpedanceDisplay D = MakeDisplay(RL(1.5L, 1e-3L));
    const TSeriesValues S = EquivalentSeries(D);
    const int Line = Panel.lblNote->fontMetrics().height();
    const auto NoteInside = [&] {
        return Panel.rect().contains(Panel.lblNote->geometry()) &&
               Panel.lblNote->geometry().top() >= Panel.lblSpotRs->geometry().bottom();
    };
    // The notes grow and shrink again on one panel. The second short note and the last empty one
    // catch height left over from the long note.
    struct
    {
        const char* Note;
        int Lines; // at least
    } const Steps[] = {
        {"", 0},
        {"a note", 1},
        {"a note long enough to need more than one line in a panel as narrow as this one", 2},
        {"a note", 1},
        {"", 0},
    };
    for (const auto& Step : Steps) {
        // The same values each time: only the note changes.
        Panel.ShowReadings(D, S, Step.Note);
        ASSERT_EQ(Panel.lblNote->text().toStdString(), Step.Note);
        if (Step.Lines == 0) {
            EXPECT_EQ(Panel.lblNote->height(), 0) << Step.Note;
        } else {
            EXPECT_GE(Panel.lblNote->height(), Step.Lines * Line) << Step.Note;
            if (Step.Lines == 1) {
                EXPECT_LT(Panel.lblNote->height(), 2 * Line) << Step.Note;
            }
            EXPECT_TRUE(NoteInside()) << Step.Note;
        }
    }
}

// ---------------------------------------------------------------------------
// The chart's measurement look

// A chart with a measurement of 1.5 ohm + 1 mH with a little noise on Re.
void FillChart(TChart& C)
{
    C.resize(600, 400);
    C.SetBottomAxisLogarithmic(true);
    C.SetSeriesTitle(1, "Re(Z) Ohm ");
    C.SetSeriesTitle(2, "Im(Z) Ohm ");
    C.SetSeriesTitle(3, "Lx");
    for (int k = 0; k < 10; ++k) {
        const double f = MeasuringFrequency(44100, 2048, k);
        const double x = 2 * std::numbers::pi * f * 1e-3;
        C.AddXY(1, f, 1.5 + ((k % 2) ? 0.0004 : -0.0004));
        C.AddXY(2, f, x);
        C.AddXY(3, f, x);
    }
    C.Redraw();
    // QCustomPlot settles its layout in replot, and the tooltip test converts values to pixels
    // after this.
    C.replot();
}

TEST(Chart, Legend_ListsOnlySeriesWithATitle)
{
    TChart C;
    EXPECT_EQ(C.legend->itemCount(), 0); // all titles " " before the first run
    EXPECT_FALSE(C.legend->visible());
    FillChart(C);
    ASSERT_EQ(C.legend->itemCount(), 3);
    C.SetSeriesTitle(3, " ");
    ASSERT_EQ(C.legend->itemCount(), 2);
    EXPECT_TRUE(C.legend->hasItemWithPlottable(C.Series2));
    EXPECT_FALSE(C.legend->hasItemWithPlottable(C.Series3));
}

TEST(Chart, Measurement_MarkersAxisTitlesAndAMinimumSpan)
{
    TChart C;
    FillChart(C);
    EXPECT_EQ(C.yAxis->label(), "Re(Z) (\u03A9)");
    EXPECT_EQ(C.yAxis2->label(), "Im(Z) (\u03A9)");
    EXPECT_EQ(C.Series1->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    EXPECT_EQ(C.Series2->scatterStyle().shape(), QCPScatterStyle::ssCircle);
    // Im as markers alone, the fit as a dashed line of its own.
    EXPECT_EQ(C.Series2->lineStyle(), QCPGraph::lsNone);
    EXPECT_EQ(C.Series3->pen().style(), Qt::DashLine);
    // Re varies by 0.8 mOhm; the axis spans 1 % of the largest |Zx| (69.3 ohm).
    const double Largest = std::hypot(1.5004, 2 * std::numbers::pi * 11025 * 1e-3);
    // The top tone has an odd k, hence 1.5004 above. Largest is 69.29 ohm, so the axis spans at
    // least 0.693 ohm; fitted to the data alone, it would stretch 0.0008 ohm of noise over the
    // full height.
    EXPECT_NEAR(C.MinimumValueSpan(), 0.01 * Largest, 1e-3);
    EXPECT_GE(C.yAxis->range().size(), 0.01 * Largest);
    EXPECT_TRUE(C.yAxis->range().contains(1.5));

    // A calibration has plain traces in fractions of full scale.
    C.SetBottomAxisLogarithmic(false);
    EXPECT_EQ(C.Series1->scatterStyle().shape(), QCPScatterStyle::ssNone);
    EXPECT_EQ(C.yAxis->label(), "input (full scale)");
    EXPECT_TRUE(C.PointToolTip(QPointF(300, 200)).isEmpty());
}

TEST(Chart, ToolTip_GivesTheNearestMeasuredFrequency)
{
    TChart C;
    FillChart(C);
    const double f = MeasuringFrequency(44100, 2048, 6);
    // Three pixels beside the point, so the tooltip has to find the nearest tone without an exact
    // hit. The stored Re is 1.4996 ohm, shown as 1.500; with Im = 8.659 ohm that makes |Z| = 8.788
    // ohm.
    const QPointF At(C.xAxis->coordToPixel(f) + 3, C.yAxis->coordToPixel(1.5));
    const QString Tip = C.PointToolTip(At);
    EXPECT_TRUE(Tip.startsWith("f = 1.378 kHz\n")) << Tip.toStdString();
    EXPECT_TRUE(Tip.contains("Re = 1.500 \u03A9")) << Tip.toStdString();
    EXPECT_TRUE(Tip.contains("Im = 8.659 \u03A9")) << Tip.toStdString();
    EXPECT_TRUE(Tip.contains("|Z| = 8.788 \u03A9")) << Tip.toStdString();
    EXPECT_TRUE(Tip.contains("\u03B8 = 80.17\u00B0")) << Tip.toStdString();
    // A chart without points has none.
    TChart Empty;
    Empty.resize(600, 400);
    EXPECT_TRUE(Empty.PointToolTip(At).isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication is constructed, which loads the platform plugin. A platform
    // already named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

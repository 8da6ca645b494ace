// End to end on the simulated card with its faults (offsets, gain mismatch,
// noise, delay): calibrate, then measure a few displays, and compare what the
// view shows with the component's own impedance.
#include "RunRig.h"

#include "sim/uSimCard.h"

#include <cmath>

using vornik::platform::sim::TComponent;
using vornik::platform::sim::TSimOptions;

namespace {

struct TComponentCase
{
    const char* Name;
    const char* Component;
    const char* Caption;
    TFitKind Fit;
    double Value; // henry or farad
    // Allowed error of Re and Im at the two lowest frequencies, as a fraction
    // of |Zx| there (1 % at the other eight). The measuring signal's
    // components repeat every L - 1 frames, so each leaks a little into every
    // point of the block, and the half-length transform folds the band just
    // below half the sample rate onto the lowest points. Where the resistor
    // side is tiny (a capacitor at its largest |Zx|, 1.5 % of the generator
    // side at 24 Hz) this costs 2.6 % of |Zx| at the first and 1.3 % at the
    // second frequency, with an ideal card as much as with this one.
    double LowBandTolerance;
};

const TComponentCase ComponentCases[] = {
    {"Inductor1mHWith1R5", "1mH + 1.5", "Lx= 1 mH", TFitKind::Inductance, 1e-3, 0.01},
    {"Capacitor10uF", "10uF", "Cx= 10 \u00b5F", TFitKind::Capacitance, 10e-6, 0.03},
    {"Inductor220uHWith2R", "220uH + 2", "Lx= 220 \u00b5H", TFitKind::Inductance, 220e-6, 0.01},
};

class EndToEndTest : public ::testing::TestWithParam<TComponentCase>
{
};

} // namespace

TEST_P(EndToEndTest, CalibrateThenMeasure_ShowsComponentValueAndImpedance)
{
    const TComponentCase& C = GetParam();
    TSimOptions O;
    O.Clock = vornik::platform::sim::TClockMode::Stepped;
    O.Component = C.Component;
    O.ReferenceResistor = 10;
    TRunRig Rig(O);
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Chunk = 1024;
    Rig.Run.SetRefResistance(10);
    Rig.Run.UseRecordedTime(true);

    ASSERT_TRUE(Rig.Calibrate());
    ASSERT_EQ(Rig.Run.GetStartHandler(), TStartHandler::StartMeasurement);

    Rig.Run.btnStartClick(nullptr);
    ASSERT_EQ(Rig.Run.GetState(), TRunState::Measuring);
    // The first display shows a single block; two more average a second each.
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.View.Displays.size() >= 3; }, 20));
    Rig.Run.btnStartClick(nullptr);
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetState() == TRunState::Idle; }, 2));

    EXPECT_EQ(Rig.View.Caption, C.Caption);
    const TImpedanceDisplay& D = Rig.View.Displays.back();
    EXPECT_EQ(D.Fit, C.Fit);
    EXPECT_GT(D.BlockCount, 1);
    EXPECT_EQ(Rig.View.Titles[2], C.Fit == TFitKind::Inductance ? "Lx" : "Cx");

    // Series1/Series2 hold Re/Im of Zx at each of the ten frequencies.
    const TComponent Ref = TComponent::Parse(C.Component);
    ASSERT_TRUE(Ref.Valid());
    const auto& Re = Rig.View.Points[0];
    const auto& Im = Rig.View.Points[1];
    ASSERT_EQ(Re.size(), 10u);
    ASSERT_EQ(Im.size(), 10u);
    ASSERT_EQ(Rig.View.Points[2].size(), 10u);
    for (int k = 0; k < 10; ++k) {
        const double F = Re[k].first;
        EXPECT_NEAR(F, static_cast<double>(D.Frequency[k]), 1e-9 * F);
        const auto Z = Ref.Impedance(2 * M_PIl * F);
        const double Mag = std::hypot(static_cast<double>(Z.Re), static_cast<double>(Z.Im));
        const double Tol = (k < 2 ? C.LowBandTolerance : 0.01) * Mag;
        EXPECT_NEAR(Re[k].second, static_cast<double>(Z.Re), Tol) << "f = " << F;
        EXPECT_NEAR(Im[k].second, static_cast<double>(Z.Im), Tol) << "f = " << F;
    }

    // Every display, the first (one block, right after the level rules moved
    // the input steps) included, carries only blocks recorded at the level
    // they were corrected for.
    EXPECT_GE(Rig.Run.StaleBlockCount(), 1u);
    for (const TImpedanceDisplay& Each : Rig.View.Displays) {
        ASSERT_EQ(Each.Fit, C.Fit);
        const long double Fit = C.Fit == TFitKind::Inductance ? Each.Lx : Each.Cx;
        EXPECT_NEAR(static_cast<double>(Fit), C.Value, 0.005 * C.Value);
    }
}

INSTANTIATE_TEST_SUITE_P(Components, EndToEndTest, ::testing::ValuesIn(ComponentCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

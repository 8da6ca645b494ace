// End to end on the simulated card with its faults (offsets, gain mismatch,
// noise, delay): calibrate, then measure a few displays, and compare what the
// view shows with the component's own impedance.
#include "RunRig.h"

#include "sim/uSimCard.h"

#include <cmath>
#include <cstring>

using vornik::platform::sim::TComponent;
using vornik::platform::sim::TSimOptions;

namespace {

struct TComponentCase
{
    const char* Name;
    const char* Component;
    const char* CaptionStart;
    TFitKind Fit;
    double Value; // henry or farad
};

const TComponentCase ComponentCases[] = {
    {"Inductor1mHWith1R5", "1mH + 1.5", "Lx= ", TFitKind::Inductance, 1e-3},
    {"Capacitor10uF", "10uF", "Cx= ", TFitKind::Capacitance, 10e-6},
    {"Inductor220uHWith2R", "220uH + 2", "Lx= ", TFitKind::Inductance, 220e-6},
};

// The value of "<number> <prefix><unit>" as written by the readout.
double CaptionValue(const std::string& Text)
{
    std::size_t Used = 0;
    const double Number = std::stod(Text, &Used);
    const std::string Rest = Text.substr(Used);
    const struct
    {
        const char* Prefix;
        double Factor;
    } Prefixes[] = {{" M", 1e6},       {" k", 1e3},  {" m", 1e-3},
                    {" \u00b5", 1e-6}, {" n", 1e-9}, {" p", 1e-12}};
    for (const auto& P : Prefixes)
        if (Rest.rfind(P.Prefix, 0) == 0 && Rest.size() == std::strlen(P.Prefix) + 1)
            return Number * P.Factor;
    return Rest.size() == 2 && Rest[0] == ' ' ? Number : -1;
}

class EndToEndTest : public ::testing::TestWithParam<TComponentCase>
{
};

} // namespace

TEST_P(EndToEndTest, CalibrateThenMeasure_ShowsComponentValueAndImpedance)
{
    const TComponentCase& C = GetParam();
    TSimOptions O;
    O.Clock = vornik::platform::sim::TClockMode::Stepped;
    O.FrontEnd = vornik::platform::sim::TSimFrontEnd::Ideal(); // the readings are the component's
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

    // The caption holds the value to three significant digits with its SI
    // prefix ("Lx= 1 mH", or "Lx= 1E3 \u00b5H" for a fit just below 1 mH).
    const std::string& Caption = Rig.View.Caption;
    ASSERT_EQ(Caption.rfind(C.CaptionStart, 0), 0u) << Caption;
    EXPECT_NEAR(CaptionValue(Caption.substr(4)), C.Value, 0.005 * C.Value) << Caption;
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
        EXPECT_NEAR(Re[k].second, static_cast<double>(Z.Re), 0.01 * Mag) << "f = " << F;
        EXPECT_NEAR(Im[k].second, static_cast<double>(Z.Im), 0.01 * Mag) << "f = " << F;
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

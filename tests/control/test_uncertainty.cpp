// The uncertainty of the readout's values: its texts, the coverage factor,
// the propagation of each frequency's error and the bound of an unknown
// input load.
#include "DisplayFixture.h"
#include "uReadout.h"
#include "uUncertainty.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace displayfixture;

namespace {

TEST(Uncertainty, Texts_RelativeBelowTheValueElseInTheUncertaintysUnit)
{
    const struct
    {
        long double Value, U;
        const char* Unit;
        const char* Text;
    } cases[] = {
        {1e-3L, 2.13e-7L, "H", "1.000 mH \u00B1 0.021 %"},
        {1.5L, 0.0451L, "\u03A9", "1.500 \u03A9 \u00B1 3 %"},
        {-1.2e-3L, 3.0e-3L, "\u03A9", "-1.2 m\u03A9 \u00B1 3.0 m\u03A9"},
        {0.00002L, 0.0014L, "\u03A9", "0.0 m\u03A9 \u00B1 1.4 m\u03A9"},
        {-9.232e-3L, 0.051L, "\u03A9", "-9 m\u03A9 \u00B1 51 m\u03A9"},
        {12, 340, "\u03A9", "12 \u03A9 \u00B1 340 \u03A9"},
        {4.7e-9L, 0, "F", "4.700 nF"}, // no uncertainty: the value alone
        {4.7e-9L, NAN, "F", "4.700 nF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValueWithUncertainty(c.Value, c.U, c.Unit), c.Text) << c.Text;
    EXPECT_EQ(DegreesWithUncertainty(73.0082L, 0.0064L), "73.01\u00B0 \u00B1 0.0064\u00B0");
}

TEST(Uncertainty, Student95_AtTheTablesPointsAndBeyond)
{
    const struct
    {
        long double Dof, T;
    } cases[] = {{1, 12.706L}, {4, 2.776L}, {10, 2.228L}, {24, 2.066L}, {60, 2.0L}, {1e9L, 1.96L}};
    for (const auto& c : cases)
        EXPECT_NEAR(double(Student95(c.Dof)), double(c.T), 0.006) << double(c.Dof);
    EXPECT_GT(Student95(0), 12); // no degrees of freedom: the widest
}

// Each frequency with standard error Sigma, the load known: the spot values
// carry t Sigma / sqrt 2 (a part of the complex error), the fitted values
// what the frequencies' errors give through the fit.
TEST(Uncertainty, Propagation_SpotValuesAndTheFit)
{
    const LD Sigma = 1e-3L;
    TImpedanceDisplay D = MakeDisplay(RL(1.5L, 1e-3L), 10, Sigma);
    D.LoadCorrected = true;
    TReadingShape Shape{TValueKind::Inductance, false, 9, 5};
    const TReadingUncertainty U = ReadingUncertainty(D, Shape);
    ASSERT_TRUE(U.Defined);
    const LD t = Student95(21);
    EXPECT_NEAR(double(U.Coverage), double(t), 1e-12);
    EXPECT_EQ(U.Birge, 1); // the fixture fits exactly
    EXPECT_NEAR(double(U.U[ValueSpotRs]), double(t * Sigma / std::sqrt(2.0L)), 1e-9);
    EXPECT_NEAR(double(U.U[ValueSpotXs]), double(t * Sigma / std::sqrt(2.0L)), 1e-9);
    const LD AbsZ = std::hypot(D.Zx[5].Re, D.Zx[5].Im);
    EXPECT_NEAR(double(U.U[ValueSpotTheta]),
                double(t * Sigma / std::sqrt(2.0L) / AbsZ * 180 / M_PI), 1e-9);
    // L fit: L = sum(a w Im) / sum(a w^2) with a = |Y|^2: its variance is
    // sum(a^2 w^2) / sum(a w^2)^2 times Sigma^2 / 2 (|Y| held: second order).
    LD Num = 0, Den = 0, SumA = 0, SumA2 = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const LD a = ComplexSqrAbs(D.Y[k]), w = D.Omega[k];
        Num += a * a * w * w;
        Den += a * w * w;
        SumA += a;
        SumA2 += a * a;
    }
    EXPECT_NEAR(double(U.U[ValuePrimary] / (t * std::sqrt(Num) / Den * Sigma / std::sqrt(2.0L))), 1,
                0.05);
    EXPECT_NEAR(
        double(U.U[ValueSecondary] / (t * std::sqrt(SumA2) / SumA * Sigma / std::sqrt(2.0L))), 1,
        0.05);
    for (long double B : U.LoadBound)
        EXPECT_EQ(B, 0);
}

// Without the load known, every value carries the whole shift an input of
// 10 kOhm would cause: L and Rs read high by s = R / 10 kOhm (a bound of
// s / (1 + s) of the reading), C low by the same factor (a bound of s of the
// reading), Q and D and the phase not at all.
TEST(Uncertainty, UnknownInputLoad_BoundOfEachValue)
{
    const struct
    {
        const char* Name;
        std::function<CLD(LD)> Zx;
        TValueKind Kind;
        LD R;
        LD Primary, Secondary; // relative bounds
    } cases[] = {
        {"inductor", RL(20, 0.1L), TValueKind::Inductance, 1000, 0.1L / 1.1L, 0.1L / 1.1L},
        {"capacitor", RC(2, 150e-9L), TValueKind::Capacitance, 1000, 0.1L, 0.1L / 1.1L},
        {"resistor", Resistor(4700), TValueKind::Resistance, 470, 0.047L / 1.047L, 0},
        {"small R", RL(1.5L, 1e-3L), TValueKind::Inductance, 1, 1e-4L / 1.0001L, 1e-4L / 1.0001L},
    };
    for (const auto& c : cases) {
        const TImpedanceDisplay D = MakeDisplay(c.Zx, c.R, 0);
        const TSeriesValues S = EquivalentSeries(D);
        TReadingShape Shape{c.Kind, false, S.RefIndex, 5};
        const TReadingUncertainty U = ReadingUncertainty(D, Shape);
        ASSERT_TRUE(U.Defined) << c.Name;
        const TReadout R = MakeReadout(D, S, TEquivalentCircuit::Series, 5);
        EXPECT_NEAR(double(U.LoadBound[ValuePrimary] / std::fabs(R.Primary)), double(c.Primary),
                    1e-9)
            << c.Name;
        if (c.Kind != TValueKind::Resistance) {
            EXPECT_NEAR(double(U.LoadBound[ValueSecondary] / std::fabs(R.Secondary)),
                        double(c.Secondary), 1e-9)
                << c.Name;
            EXPECT_NEAR(double(U.LoadBound[c.Kind == TValueKind::Inductance ? ValueQ : ValueD]), 0,
                        1e-12)
                << c.Name;
        }
        EXPECT_NEAR(double(U.LoadBound[ValueSpotTheta]), 0, 1e-9) << c.Name;
        // Noise 0: the bound is the whole uncertainty.
        EXPECT_EQ(U.U[ValuePrimary], U.LoadBound[ValuePrimary]) << c.Name;
    }
}

// A fit whose residuals scatter more than the frequencies' errors say: the
// errors are scaled up by the residuals' own scatter.
TEST(Uncertainty, ResidualsAboveTheNoise_WidenTheInterval)
{
    // Rs that changes with frequency (a real coil) against a noise of 1 mOhm.
    TImpedanceDisplay Fits = MakeDisplay(RL(1.5L, 1e-3L), 10, 1e-3L);
    TImpedanceDisplay Drifts =
        MakeDisplay([](LD w) { return CLD(1.5L + 1e-6L * w, w * 1e-3L); }, 10, 1e-3L);
    Fits.LoadCorrected = Drifts.LoadCorrected = true;
    TReadingShape Shape{TValueKind::Inductance, false, 9, 5};
    const TReadingUncertainty A = ReadingUncertainty(Fits, Shape);
    const TReadingUncertainty B = ReadingUncertainty(Drifts, Shape);
    EXPECT_EQ(A.Birge, 1);
    EXPECT_GT(B.Birge, 10);
    EXPECT_GT(B.U[ValueSecondary], 10 * A.U[ValueSecondary]);
}

TEST(Uncertainty, SingleBlock_NoUncertainty)
{
    const TImpedanceDisplay D = MakeDisplay(RL(1.5L, 1e-3L), 10); // no scatter
    EXPECT_FALSE(ReadingUncertainty(D, TReadingShape{TValueKind::Inductance, false, 9, 5}).Defined);
    EXPECT_EQ(MakeReadout(D, EquivalentSeries(D), TEquivalentCircuit::Series, 5).PrimaryText,
              "Ls = 1.000 mH");
}

} // namespace

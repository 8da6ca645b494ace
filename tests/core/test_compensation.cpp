// Channel corrections of the estimate on a noise-free card whose two inputs
// differ: each table is measured from blocks as a calibration would, and the
// estimate must then give the component's exact impedance.
#include "uCompensation.h"
#include "uEstimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace {

using LD = long double;
using CLD = std::complex<LD>;

constexpr std::uint32_t Rate = 48000;
constexpr std::uint32_t L = 2048;
constexpr LD R = 10;
constexpr LD Pi = 3.141592653589793238462643383279502884L;

LD Omega(int k)
{
    return 2 * Pi * Rate * LD(1u << k) / L;
}

// A card with ordinary channel differences, exaggerated so that every
// correction matters: coupling high-pass, anti-alias low-pass, skew,
// crosstalk into the resistor channel and an input impedance that loads the
// junction.
struct TCardModel
{
    static CLD Channel(LD w, LD HighPassHz, LD LowPassHz, LD SkewFrames)
    {
        const CLD s(0, w);
        const CLD hp = s / (s + CLD(2 * Pi * HighPassHz));
        const CLD lp = CLD(1) / (CLD(1) + s / CLD(2 * Pi * LowPassHz));
        return hp * lp * std::exp(CLD(0, -w * SkewFrames / Rate));
    }
    CLD Ha(LD w) const { return Channel(w, 4, 19000, 0); }
    CLD Hb(LD w) const { return Channel(w, 5, 17000, 0.1L); }
    CLD Crosstalk(LD) const { return CLD(3e-3L, 1e-3L); }
    // The junction: R in parallel with 2 kOhm || 1 nF.
    CLD Junction(LD w) const
    {
        const CLD yin = CLD(1 / 2000.0L, w * 1e-9L);
        return CLD(1) / (CLD(1 / Ref) + yin);
    }
    LD Ref = R;
};

enum class TLoad { Short, Open, Component };

// One block: node A = sum of the ten tones (amplitude 0.08 each); B as the
// terminals give it (Zx for a component); the card's channels on top.
TDataMatrix MakeBlock(const TCardModel& Card, TLoad Load, const std::function<CLD(LD)>& Zx,
                      bool Swapped = false)
{
    TDataMatrix m(2, TDataVector(L, 0));
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        const LD w = Omega(k);
        const CLD A = std::polar(0.08L, 0.3L * k);
        CLD B = A;
        if (Load == TLoad::Open)
            B = 0;
        else if (Load == TLoad::Component)
            B = A * Card.Junction(w) / (Zx(w) + Card.Junction(w));
        const CLD a = Card.Ha(w) * A;
        const CLD b = Card.Hb(w) * B + Card.Crosstalk(w) * A;
        for (std::uint32_t n = 0; n < L; ++n) {
            const LD t = 2 * Pi * LD((std::uint64_t(1) << k) * n % L) / L;
            m[0][n] += std::abs(a) * std::cos(t + std::arg(a));
            m[1][n] += std::abs(b) * std::cos(t + std::arg(b));
        }
    }
    if (Swapped)
        std::swap(m[0], m[1]);
    return m;
}

TFrequencyTable Measure(const TCardModel& Card, TLoad Load, const std::function<CLD(LD)>& Zx,
                        bool Swapped = false)
{
    TChannelRatio Meter;
    for (int i = 0; i < 2; ++i) {
        TDataMatrix Block = MakeBlock(Card, Load, Zx, Swapped);
        EXPECT_TRUE(Meter.AddBlock(Block, Swapped));
    }
    TFrequencyTable Ratio{};
    EXPECT_TRUE(Meter.Ratio(Ratio));
    return Ratio;
}

const auto Component = [](LD w) { return CLD(1.5L, w * 1e-3L); }; // 1 mH + 1.5 ohm
const auto KnownResistor = [](LD) { return CLD(22, 0); };

// The worst relative error of the estimate's Zx over the ten frequencies.
LD WorstError(const TCompensation& C, bool Swapped = false, LD RefOhms = R,
              const std::function<CLD(LD)>& Zx = Component)
{
    TImpedanceEstimate Est([] { return std::int64_t(0); });
    Est.SetSampleRate(Rate);
    Est.SetRefResistance(RefOhms);
    Est.SetSwap(Swapped);
    Est.SetCompensation(C);
    TCardModel Card;
    Card.Ref = RefOhms;
    TDataMatrix Block = MakeBlock(Card, TLoad::Component, Zx, Swapped);
    Est.EstimateImpedance(Block);
    const TImpedanceDisplay& D = Est.GetDisplay();
    EXPECT_EQ(D.ResponseCorrected, C.HasResponse);
    EXPECT_EQ(D.OpenCorrected, C.HasOpen);
    EXPECT_EQ(D.LoadCorrected, C.HasLoad);
    LD Worst = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        EXPECT_TRUE(D.Valid[k]);
        const CLD Want = Zx(Omega(k));
        Worst = std::max(Worst, std::abs(CLD(D.Zx[k].Re, D.Zx[k].Im) - Want) / std::abs(Want));
    }
    return Worst;
}

// The three tables as a calibration measures them, in its order: joined
// terminals, open terminals, then the known resistor corrected by both.
TCompensation Calibrate(bool Swapped = false)
{
    const TCardModel Card;
    TCompensation C;
    C.Response = Measure(Card, TLoad::Short, Component, Swapped);
    C.HasResponse = true;
    C.Open = Measure(Card, TLoad::Open, Component, Swapped);
    C.HasOpen = true;
    std::string Error;
    TFrequencyTable Reff{};
    EXPECT_TRUE(
        LoadReference(C, Measure(Card, TLoad::Component, KnownResistor, Swapped), 22, Reff, Error))
        << Error;
    C.InputLoad = InputAdmittance(Reff, R);
    C.HasLoad = true;
    return C;
}

TEST(Compensation, AllTables_EstimateIsExact_EitherChannelOrder)
{
    EXPECT_LT(WorstError(Calibrate(false), false), 1e-9L);
    EXPECT_LT(WorstError(Calibrate(true), true), 1e-9L);
}

// The load step measures the card's input once, at one R; any other R then
// reads exactly, a component near it as well as the one calibrated with.
TEST(Compensation, LoadStepAtOneR_CorrectsEveryOtherR)
{
    const TCompensation C = Calibrate();
    const struct
    {
        LD Ohms;
        std::function<CLD(LD)> Zx;
    } cases[] = {
        {1, [](LD w) { return CLD(0.2L, w * 1e-5L); }},
        {10, Component},
        {100, [](LD w) { return CLD(20, w * 1e-2L); }},
        {1000, [](LD w) { return CLD(0, -1 / (w * 150e-9L)); }},
        {1000, [](LD) { return CLD(1000, 0); }},
        {10000, [](LD w) { return CLD(0, -1 / (w * 15e-9L)); }},
    };
    for (const auto& c : cases) {
        EXPECT_LT(WorstError(C, false, c.Ohms, c.Zx), 1e-9L) << "R = " << double(c.Ohms);
        TCompensation NoLoad = C;
        NoLoad.HasLoad = false;
        // Without the input's load the same readings are off by about R / 2 kOhm.
        EXPECT_GT(WorstError(NoLoad, false, c.Ohms, c.Zx), 0.3L * c.Ohms / 2000)
            << "R = " << double(c.Ohms);
    }
}

struct TLeftOut
{
    const char* Name;
    bool Response, Open, Load;
};

class CompensationLeftOut : public ::testing::TestWithParam<TLeftOut>
{
};

TEST_P(CompensationLeftOut, AnyTableLeftOut_EstimateIsWrong)
{
    TCompensation C = Calibrate();
    C.HasResponse = GetParam().Response;
    C.HasOpen = GetParam().Open;
    C.HasLoad = GetParam().Load;
    EXPECT_GT(WorstError(C), 1e-3L) << GetParam().Name;
}

INSTANTIATE_TEST_SUITE_P(Tables, CompensationLeftOut,
                         ::testing::Values(TLeftOut{"no response", false, true, true},
                                           TLeftOut{"no open", true, false, true},
                                           TLeftOut{"no load", true, true, false},
                                           TLeftOut{"none", false, false, false}),
                         [](const auto& Info) { return "Case" + std::to_string(Info.index); });

TEST(Compensation, NoTables_ReadingsIdenticalToAnUncorrectedEstimate)
{
    auto Run = [](bool SetEmpty) {
        TImpedanceEstimate Est([] { return std::int64_t(0); });
        Est.SetSampleRate(Rate);
        if (SetEmpty)
            Est.SetCompensation(TCompensation{});
        TDataMatrix Block = MakeBlock(TCardModel{}, TLoad::Component, Component);
        Est.EstimateImpedance(Block);
        return Est.GetDisplay();
    };
    const TImpedanceDisplay A = Run(false), B = Run(true);
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        EXPECT_EQ(A.Zx[k].Re, B.Zx[k].Re);
        EXPECT_EQ(A.Zx[k].Im, B.Zx[k].Im);
    }
    EXPECT_EQ(A.Lx, B.Lx);
}

TEST(Compensation, UnusableTables_AreLeftOut)
{
    TCompensation C = Calibrate();
    C.Response[3] = TComplex{};        // a zero response
    C.InputLoad[2].Re = std::nanl(""); // a damaged admittance
    TImpedanceEstimate Est;
    Est.SetCompensation(C);
    EXPECT_FALSE(Est.GetCompensation().HasResponse);
    EXPECT_TRUE(Est.GetCompensation().HasOpen);
    EXPECT_FALSE(Est.GetCompensation().HasLoad);
}

TEST(Compensation, Ratio_NeedsSignalAndTheBlockShape)
{
    TChannelRatio Meter;
    TFrequencyTable Out{};
    EXPECT_FALSE(Meter.Ratio(Out)); // no block yet
    TDataMatrix Short(2, TDataVector(1000, 0.1L));
    EXPECT_FALSE(Meter.AddBlock(Short, false));
    EXPECT_EQ(Short[0][5], 0.1L); // left unchanged
    TDataMatrix Silent(2, TDataVector(L, 0));
    EXPECT_TRUE(Meter.AddBlock(Silent, false));
    EXPECT_FALSE(Meter.Ratio(Out));
}

TEST(Compensation, LoadReference_RefusesBadResistorOrSignal)
{
    TCompensation C;
    TFrequencyTable Ratio{};
    for (TComplex& Z : Ratio)
        Z = TComplex{0.5L, 0};
    TFrequencyTable Reff{};
    std::string Error;
    EXPECT_FALSE(LoadReference(C, Ratio, 0, Reff, Error));
    EXPECT_FALSE(Error.empty());
    ASSERT_TRUE(LoadReference(C, Ratio, 22, Reff, Error));
    EXPECT_NEAR(double(Reff[4].Re), 22.0, 1e-12); // rho 0.5: Reff equals the resistor
    Ratio[6] = TComplex{1, 0};                    // the same voltage on both sides
    Error.clear();
    EXPECT_FALSE(LoadReference(C, Ratio, 22, Reff, Error));
    EXPECT_NE(Error.find("7"), std::string::npos) << Error;
}

TEST(Compensation, ResponseSummary_GivesTheLargestDifferenceAndTheRange)
{
    TFrequencyTable K{};
    for (TComplex& Z : K)
        Z = TComplex{1, 0};
    const LD Gain = std::pow(10.0L, -0.31L / 20);
    K[2] = TComplex{Gain * std::cos(2.4L * Pi / 180), -Gain * std::sin(2.4L * Pi / 180)};
    K[7] = TComplex{std::cos(1.0L * Pi / 180), std::sin(1.0L * Pi / 180)};
    EXPECT_EQ(ResponseSummary(K, 44100, 2048),
              "channels differ by up to 0.31 dB and 2.4\u00b0 (21.5 Hz to 11 kHz)");
}

} // namespace

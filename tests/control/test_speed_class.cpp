// The measuring speeds: their names and display intervals, the
// estimate's display after the interval of each, and the remote control's
// aperture, which chooses them.
#include "uEstimate.h"
#include "uRunControl.h"
#include "uRunInstrument.h"
#include "uRunView.h"
#include "uScpiSession.h"
#include "uSpeedClass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(SpeedClass, NamesAndIntervals)
{
    struct Case
    {
        TSpeedClass Speed;
        const char* Name;
        std::int64_t Ms;
    };
    for (const Case c :
         {Case{TSpeedClass::Fast, "fast", 250}, Case{TSpeedClass::Medium, "medium", 1000},
          Case{TSpeedClass::Slow, "slow", 4000}}) {
        EXPECT_EQ(SpeedClassIntervalMs(c.Speed), c.Ms);
        EXPECT_STREQ(SpeedClassName(c.Speed), c.Name);
        EXPECT_EQ(ParseSpeedClass(c.Name), c.Speed);
    }
    EXPECT_EQ(ParseSpeedClass("SLOW"), TSpeedClass::Slow);
    EXPECT_FALSE(ParseSpeedClass("max").has_value());
    EXPECT_FALSE(ParseSpeedClass("").has_value());
}

// Blocks 100 ms apart: after the first display (at once), the next comes
// with the first block at least the interval after it.
TEST(SpeedClass, EstimateDisplaysAfterTheInterval)
{
    for (const TSpeedClass Speed : {TSpeedClass::Fast, TSpeedClass::Medium, TSpeedClass::Slow}) {
        std::int64_t Now = 0;
        TImpedanceEstimate Est([&Now] { return Now; });
        Est.SetDisplayInterval(SpeedClassIntervalMs(Speed));
        TDataMatrix Block(2, TDataVector(2048, 0));
        for (std::size_t n = 0; n < 2048; ++n) {
            Block[0][n] = 0.4L * std::sin(TwoPi * 8 * n / 2048);
            Block[1][n] = 0.2L * std::sin(TwoPi * 8 * n / 2048);
        }
        std::vector<std::int32_t> Blocks;
        Est.OnDisplay = [&](const TImpedanceDisplay& D) { Blocks.push_back(D.BlockCount); };
        for (int i = 0; i < 90; ++i, Now += 100) {
            TDataMatrix Copy = Block;
            Est.EstimateImpedance(Copy);
        }
        ASSERT_GE(Blocks.size(), 2u) << SpeedClassName(Speed);
        EXPECT_EQ(Blocks[0], 1);
        EXPECT_EQ(Blocks[1], std::int32_t((SpeedClassIntervalMs(Speed) + 99) / 100))
            << SpeedClassName(Speed);
    }
}

// A remote session over the run control's instrument, nothing measuring.
struct TApertureRig
{
    TNullRunView View;
    TRunControl Run{View};
    TRunInstrument Instrument{Run};
    TScpiSession Session{Instrument, "Maker,Model,0,1"};
    std::string Answers;

    TApertureRig()
    {
        Session.OnAnswer = [this](const std::string& Text) { Answers += Text; };
    }
    std::string Send(const std::string& Text)
    {
        Answers.clear();
        Session.Receive(Text);
        return Answers;
    }
};

TEST(SpeedClass, ApertureChoosesTheDisplayInterval)
{
    struct Case
    {
        const char* Command;
        std::int64_t Ms;
        const char* Answer;
    };
    for (const Case& c :
         {Case{"APER SHOR", 250, "SHOR,1\n"}, Case{"APER MED,3", 1000, "MED,3\n"},
          Case{"APERTURE LONG,16", 4000, "LONG,16\n"}, Case{"aper short,2", 250, "SHOR,2\n"}}) {
        TApertureRig Rig;
        EXPECT_EQ(Rig.Send(std::string(c.Command) + ";APER?\n"), c.Answer) << c.Command;
        EXPECT_EQ(Rig.Run.Estimate().GetDisplayInterval(), c.Ms) << c.Command;
        EXPECT_EQ(Rig.Send("SYST:ERR?\n"), "0,\"No error\"\n") << c.Command;
        // *RST: medium speed, one display.
        EXPECT_EQ(Rig.Send("*RST;APER?\n"), "MED,1\n") << c.Command;
        EXPECT_EQ(Rig.Run.Estimate().GetDisplayInterval(), 1000) << c.Command;
    }
}

// The program's own choice (its option) is the speed the query answers.
TEST(SpeedClass, ApertureQuery_AnswersTheIntervalInForce)
{
    for (const auto& [Speed, Answer] :
         {std::pair{TSpeedClass::Fast, "SHOR,1\n"}, std::pair{TSpeedClass::Medium, "MED,1\n"},
          std::pair{TSpeedClass::Slow, "LONG,1\n"}}) {
        TApertureRig Rig;
        Rig.Run.Estimate().SetDisplayInterval(SpeedClassIntervalMs(Speed));
        EXPECT_EQ(Rig.Send("APER?\n"), Answer) << SpeedClassName(Speed);
    }
}

// Blocks 100 ms apart: an aperture sent between displays decides when the
// next display comes.
TEST(SpeedClass, ApertureTakesEffectForTheNextDisplay)
{
    TApertureRig Rig;
    std::int64_t Now = 0;
    Rig.Run.Estimate().SetClock([&Now] { return Now; });
    TDataMatrix Block(2, TDataVector(2048, 0));
    for (std::size_t n = 0; n < 2048; ++n) {
        Block[0][n] = 0.4L * std::sin(TwoPi * 8 * n / 2048);
        Block[1][n] = 0.2L * std::sin(TwoPi * 8 * n / 2048);
    }
    // Feeds blocks until the next display and returns how many it took.
    const auto NextDisplay = [&] {
        const std::uint64_t Before = Rig.Run.Estimate().GetDisplayCount();
        for (int i = 1; i <= 100; ++i) {
            Now += 100;
            TDataMatrix Copy = Block;
            Rig.Run.Estimate().EstimateImpedance(Copy);
            if (Rig.Run.Estimate().GetDisplayCount() != Before)
                return i;
        }
        return 0;
    };
    NextDisplay(); // the first display comes at once
    EXPECT_EQ(NextDisplay(), 10);
    Rig.Send("APER LONG\n");
    EXPECT_EQ(NextDisplay(), 40);
    Rig.Send("APER SHOR\n");
    EXPECT_EQ(NextDisplay(), 3);
    Rig.Send("APER MED\n");
    EXPECT_EQ(NextDisplay(), 10);
}

} // namespace

// The measuring speeds: their names and display intervals, and the
// estimate's display after the interval of each.
#include "uEstimate.h"
#include "uSpeedClass.h"

#include <gtest/gtest.h>

#include <cmath>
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

} // namespace

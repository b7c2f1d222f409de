/*
 * Checks the bit positions at which makeConfig packs its four arguments into one 64-bit config
 * value.
 */
#include "pmu_events.h"

#include <bitset>
#include <gtest/gtest.h>

namespace {

TEST(MakeConfigTest, PlacesEachFieldAtItsBit)
{
    EXPECT_EQ(makeConfig(Frequency, 0, 0, 0), 4U);
    EXPECT_EQ(makeConfig(ActiveTicks, 0, 0, 0), 2U);
    EXPECT_EQ(makeConfig(TotalTicks, 0, 0, 0), 3U);
    EXPECT_EQ(frequencyConfig, 4U);

    const std::bitset<64> small(makeConfig(ActiveTicks, Video, 1, 1));
    EXPECT_EQ(small, std::bitset<64>((1ULL << 1) | (1ULL << 12) | (1ULL << 21) | (1ULL << 60)));

    // The distinct values 15 and 7 tell the argument at bit 12 from the one at bit 60, which 1 and
    // 1 cannot.
    const std::bitset<64> widest(makeConfig(TotalTicks, Enhance, 15, 7));
    EXPECT_EQ(widest, std::bitset<64>(0x3ULL | (0xfULL << 12) | (0x3ULL << 20) | (0x7ULL << 60)));
}

} // namespace

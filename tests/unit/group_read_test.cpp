#include "group_read.h"

#include <gtest/gtest.h>

namespace {

// Ids 70, 71 and 72 count configs 2, 3 and 4, in slots 0, 1 and 2.
CounterGroup threeCounters()
{
    return indexCounterGroup(5, {{4, 72}, {2, 70}, {3, 71}}, {});
}

TEST(GroupReadTest, DecodesEntriesByIdInAnyOrder)
{
    const auto group = threeCounters();
    CounterSnapshot current(group.openedConfigs.size());
    const std::vector<std::uint64_t> record{3, 1234, 30, 72, 10, 70, 20, 71};
    EXPECT_EQ(decodeGroupRecord(record, group.idToConfig, current), 1234U);
    EXPECT_EQ(current, (CounterSnapshot{10, 20, 30}));
}

TEST(GroupReadTest, ReadBufferHoldsOneRecordOfTheCountersWithIds)
{
    const auto group = threeCounters();
    EXPECT_EQ(makeReadBuffer(group), std::vector<std::uint64_t>(8, 0));
    EXPECT_EQ(makeReadBuffer(indexCounterGroup(5, {}, {})).size(), 2U);
}

// What sends the loop to look whether the PMU's directory is still there.
TEST(GroupReadTest, PmuMayBeGoneWhenTheRecordIsShortOrFrozen)
{
    const std::vector<std::uint64_t> leaderAlone{1, 99, 5, 72};
    const std::vector<std::uint64_t> whole{3, 99, 1, 70, 2, 71, 3, 72};
    EXPECT_FALSE(pmuMayBeGone(whole, 3, 98));
    EXPECT_FALSE(pmuMayBeGone(whole, 3, 0)); // the first read
    EXPECT_TRUE(pmuMayBeGone(leaderAlone, 3, 98));
    EXPECT_FALSE(pmuMayBeGone(leaderAlone, 1, 98));
    EXPECT_TRUE(pmuMayBeGone(leaderAlone, 1, 99)); // a lone counter, frozen
    EXPECT_TRUE(pmuMayBeGone(whole, 3, 100));
    EXPECT_TRUE(pmuMayBeGone(std::vector<std::uint64_t>{0, 0}, 0, 0)); // the zeroed buffer
}

struct DecodeCase {
    std::string name;
    std::vector<std::uint64_t> record;
    CounterSnapshot expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, KeepsOnlyWhatTheRecordSays)
{
    const auto group = threeCounters();
    // Left over from an earlier read: a decode must start from nothing.
    CounterSnapshot current{7, 7, 7};
    decodeGroupRecord(GetParam().record, group.idToConfig, current);
    EXPECT_EQ(current, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DecodeTest,
    ::testing::Values(
        DecodeCase{"NoEntries", {0, 99, 1, 70, 2, 71, 3, 72}, {{}, {}, {}}},
        DecodeCase{"UnknownIdIgnored", {3, 99, 1, 70, 2, 555, 3, 72}, {1, {}, 3}},
        DecodeCase{"RepeatedIdKeepsTheLaterValue", {3, 99, 1, 70, 2, 70, 3, 72}, {2, {}, 3}},
        DecodeCase{"FewerEntriesThanRoom", {1, 99, 1, 71, 2, 70, 3, 72}, {{}, 1, {}}},
        DecodeCase{"CountBeyondTheBuffer", {~0ULL, 99, 1, 70, 2, 71, 3, 72}, {1, 2, 3}},
        DecodeCase{"HalfAnEntryAtTheEnd", {2, 99, 1, 70, 2}, {1, {}, {}}},
        DecodeCase{"HeaderOnly", {5, 99}, {{}, {}, {}}},
        DecodeCase{"ShorterThanAHeader", {5}, {{}, {}, {}}}),
    [](const auto& row) { return row.param.name; });

} // namespace

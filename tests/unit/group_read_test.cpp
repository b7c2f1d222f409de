#include "group_read.h"
#include "test_engines.h"

#include <gtest/gtest.h>

namespace {

using test_engines::render0;
using Record = std::vector<std::uint64_t>;

// Ids 70, 71 and 72 count configs 2, 3 and 4 (render0's active and total ticks and the
// frequency), in slots 0, 1 and 2.
CounterGroup threeCounters()
{
    return indexCounterGroup(5, {{4, 72}, {2, 70}, {3, 71}}, {render0});
}

TEST(GroupReadTest, DecodesEntriesByIdInAnyOrder)
{
    const auto group = threeCounters();
    Sample current = makeSample(group);
    const Record record{3, 1234, 30, 72, 10, 70, 20, 71};
    decodeGroupRecord(record, group.idToConfig, current);
    EXPECT_EQ(current.timeEnabled, 1234U);
    EXPECT_EQ(current.values, (CounterSnapshot{10, 20, 30}));
}

TEST(GroupReadTest, ReadBufferHoldsOneRecordOfTheCountersWithIds)
{
    const auto group = threeCounters();
    EXPECT_EQ(makeReadBuffer(group), std::vector<std::uint64_t>(8, 0));
    EXPECT_EQ(makeReadBuffer(indexCounterGroup(5, {}, {})).size(), 2U);
}

struct GoneCase {
    std::string name;
    std::optional<Record> previous; // none before the first read
    Record record;
    bool mayBeGone;
};

class PmuMayBeGoneTest : public ::testing::TestWithParam<GoneCase> {};

// What sends the loop to look whether the PMU's directory is still there.
TEST_P(PmuMayBeGoneTest, WhenTheRecordIsShortFrozenOrStandsStill)
{
    const auto group = threeCounters();
    Sample previous = makeSample(group);
    Sample current = makeSample(group);
    if (GetParam().previous)
        decodeGroupRecord(*GetParam().previous, group.idToConfig, previous);
    decodeGroupRecord(GetParam().record, group.idToConfig, current);
    EXPECT_EQ(pmuMayBeGone(GetParam().record, group, current, previous), GetParam().mayBeGone);
}

const Record before{3, 100, 1, 70, 10, 71, 5, 72};

INSTANTIATE_TEST_SUITE_P(
    Records, PmuMayBeGoneTest,
    ::testing::Values(
        GoneCase{"Healthy", before, {3, 200, 2, 70, 20, 71, 6, 72}, false},
        GoneCase{"IdleEngineTicksOn", before, {3, 200, 1, 70, 20, 71, 5, 72}, false},
        GoneCase{"FirstRead", std::nullopt, before, false},
        // Linux 6.16 and later: the events leave the group, the leader stays frozen.
        GoneCase{"LeaderAlone", before, {1, 200, 5, 72}, true},
        GoneCase{"EnabledTimeStoodStill", before, {3, 100, 2, 70, 20, 71, 6, 72}, true},
        GoneCase{"EnabledTimeWentBack", before, {3, 99, 2, 70, 20, 71, 6, 72}, true},
        // Linux 6.15: the group stays whole, its time runs on, its counters stand still.
        GoneCase{"CountersStandStill", before, {3, 200, 1, 70, 10, 71, 5, 72}, true},
        GoneCase{"TotalTicksWentBack", before, {3, 200, 2, 70, 9, 71, 6, 72}, true},
        GoneCase{"TotalTicksMissing", before, {3, 200, 2, 70, 20, 555, 6, 72}, true},
        GoneCase{"ZeroedBuffer", std::nullopt, {0, 0, 0, 0, 0, 0, 0, 0}, true}),
    [](const auto& row) { return row.param.name; });

// A group without engine counters (the frequency counter alone) has no total ticks to stand
// still: only a short or frozen record counts.
TEST(PmuMayBeGoneWithoutEnginesTest, FrequencyAloneStandingStillIsNoSign)
{
    const auto group = indexCounterGroup(5, {{4, 72}}, {});
    Sample previous = makeSample(group);
    Sample current = makeSample(group);
    decodeGroupRecord(Record{1, 100, 5, 72}, group.idToConfig, previous);
    const Record later{1, 200, 5, 72};
    decodeGroupRecord(later, group.idToConfig, current);
    EXPECT_FALSE(pmuMayBeGone(later, group, current, previous));
    const Record frozen{1, 100, 5, 72};
    decodeGroupRecord(frozen, group.idToConfig, current);
    EXPECT_TRUE(pmuMayBeGone(frozen, group, current, previous));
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
    Sample current{{7, 7, 7}, 7};
    decodeGroupRecord(GetParam().record, group.idToConfig, current);
    EXPECT_EQ(current.values, GetParam().expected);
    EXPECT_EQ(current.timeEnabled, GetParam().record.size() < 2 ? 0U : GetParam().record[1]);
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

/*
 * Checks how the counters that opened in one group become lookup tables. The IndexCounterGroupTest
 * cases hand indexCounterGroup a leader descriptor, the counters' configs with their ids and the
 * engines wanted, then follow the result from two sides: from an id to its config, and from an
 * engine class through its pairs to their configs. Both ways end in a position in the sorted
 * openedConfigs, which slotOf searches.
 */
#include "counter_group.h"
#include "test_engines.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace test_engines;

// The configs behind a class's pairs, active then total, in the order of the pairs. Going through
// openedConfigs makes a wrong slot show as a wrong config.
std::vector<std::uint64_t> configsOf(const CounterGroup& group, std::size_t engineClass)
{
    std::vector<std::uint64_t> configs;
    for (const CounterPair& pair : group.classPairs[engineClass]) {
        configs.push_back(group.openedConfigs[pair.activeSlot]);
        configs.push_back(group.openedConfigs[pair.totalSlot]);
    }
    return configs;
}

// An unknown id is recorded as a failure without ending the test; the 0 returned lets the caller's
// comparison go on.
std::uint64_t configForId(const CounterGroup& group, std::uint64_t id)
{
    const auto entry = group.idToConfig.find(id);
    if (entry == group.idToConfig.end()) {
        ADD_FAILURE() << "no entry for id " << id;
        return 0;
    }
    return group.openedConfigs[entry->second];
}

TEST(IndexCounterGroupTest, PairsEnginesWhoseTwoCountersReportedIds)
{
    // copy0's total-ticks counter is missing: it never opened or never told its id.
    const std::vector<OpenedCounter> opened{{4, 900},
                                            {render0.activeConfig, 880},
                                            {render0.totalConfig, 870},
                                            {video0.activeConfig, 860},
                                            {video0.totalConfig, 850},
                                            {copy0.activeConfig, 840},
                                            {gt1Render0.activeConfig, 830},
                                            {gt1Render0.totalConfig, 820}};
    // The ids fall from 900 to 820 and video0 comes ahead of copy0, so a table that leaned on
    // rising ids or on the order of arrival would fail below.
    const auto group = indexCounterGroup(7, opened, {render0, video0, copy0, gt1Render0});

    EXPECT_EQ(group.leaderFd, 7);
    EXPECT_TRUE(std::is_sorted(group.openedConfigs.begin(), group.openedConfigs.end()));
    // copy0's lone active counter stays in both tables; what it lacks is a pair.
    EXPECT_EQ(group.openedConfigs.size(), 8U);
    EXPECT_EQ(group.idToConfig.size(), 8U);
    for (const OpenedCounter& counter : opened)
        EXPECT_EQ(configForId(group, counter.id), counter.config);

    EXPECT_EQ(configsOf(group, Render),
              (std::vector<std::uint64_t>{render0.activeConfig, render0.totalConfig,
                                          gt1Render0.activeConfig, gt1Render0.totalConfig}));
    EXPECT_EQ(configsOf(group, Video),
              (std::vector<std::uint64_t>{video0.activeConfig, video0.totalConfig}));
    EXPECT_TRUE(group.classPairs[Copy].empty());
    EXPECT_TRUE(group.classPairs[Enhance].empty());
    ASSERT_TRUE(group.frequencySlot.has_value());
    EXPECT_EQ(group.openedConfigs[*group.frequencySlot], frequencyConfig);
}

// Linux 6.15 has no frequency event, and the counter may fail to report its id.
TEST(IndexCounterGroupTest, NoFrequencySlotWithoutItsCounter)
{
    const auto group =
        indexCounterGroup(7, {{render0.activeConfig, 880}, {render0.totalConfig, 870}}, {render0});
    EXPECT_EQ(group.frequencySlot, std::nullopt);
    EXPECT_EQ(group.classPairs[Render].size(), 1U);
}

TEST(IndexCounterGroupTest, RepeatedIdKeepsTheFirstCounter)
{
    // Two counters share id 5. The earlier one keeps it, so three opened configs have two ids
    // between them.
    const std::vector<OpenedCounter> opened{{render0.activeConfig, 5},
                                            {render0.totalConfig, 5},
                                            {4, 9}};
    const auto group = indexCounterGroup(3, opened, {render0});

    ASSERT_EQ(group.idToConfig.size(), 2U);
    EXPECT_EQ(configForId(group, 5), render0.activeConfig);
    EXPECT_EQ(configForId(group, 9), 4U);
    // Both configs still count as opened, so the engine is still paired.
    EXPECT_EQ(group.openedConfigs.size(), 3U);
    EXPECT_EQ(group.classPairs[Render].size(), 1U);
}

TEST(IndexCounterGroupTest, NoIdsLeaveEmptyTables)
{
    const auto group = indexCounterGroup(3, {}, {render0});
    EXPECT_EQ(group.leaderFd, 3);
    EXPECT_TRUE(group.openedConfigs.empty());
    EXPECT_TRUE(group.idToConfig.empty());
    for (const auto& pairs : group.classPairs)
        EXPECT_TRUE(pairs.empty());
}

TEST(SlotOfTest, FindsOnlyPresentConfigs)
{
    const std::vector<std::uint64_t> configs{2, 3, 4, 0x1002};
    EXPECT_EQ(slotOf(configs, 2), 0U);
    EXPECT_EQ(slotOf(configs, 0x1002), 3U);
    // 5 would belong between 4 and 0x1002, and 0x2000 past the end: a miss gives nothing, not the
    // place where the value would go.
    EXPECT_EQ(slotOf(configs, 5), std::nullopt);
    EXPECT_EQ(slotOf(configs, 0x2000), std::nullopt);
    EXPECT_EQ(slotOf({}, 4), std::nullopt);
}

} // namespace

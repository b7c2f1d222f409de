#include "counter_group.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

EngineInfo engine(std::int32_t engineClass, std::int32_t instance, std::int32_t gt)
{
    return {engineClass, instance, gt, makeConfig(ActiveTicks, engineClass, instance, gt),
            makeConfig(TotalTicks, engineClass, instance, gt)};
}

std::vector<std::uint64_t> configsOf(const CounterGroup& group, std::size_t engineClass)
{
    std::vector<std::uint64_t> configs;
    for (const CounterPair& pair : group.classPairs[engineClass]) {
        configs.push_back(group.openedConfigs[pair.activeSlot]);
        configs.push_back(group.openedConfigs[pair.totalSlot]);
    }
    return configs;
}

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
    const auto render0 = engine(Render, 0, 0);
    const auto render1 = engine(Render, 0, 1);
    const auto video0 = engine(Video, 0, 0);
    const auto copy0 = engine(Copy, 0, 0);
    // copy0's total-ticks counter is missing: it never opened or never told its id.
    const std::vector<OpenedCounter> opened{{4, 900},
                                            {render0.activeConfig, 880},
                                            {render0.totalConfig, 870},
                                            {video0.activeConfig, 860},
                                            {video0.totalConfig, 850},
                                            {copy0.activeConfig, 840},
                                            {render1.activeConfig, 830},
                                            {render1.totalConfig, 820}};
    const auto group = indexCounterGroup(7, opened, {render0, video0, copy0, render1});

    EXPECT_EQ(group.leaderFd, 7);
    EXPECT_TRUE(std::is_sorted(group.openedConfigs.begin(), group.openedConfigs.end()));
    EXPECT_EQ(group.openedConfigs.size(), 8U);
    EXPECT_EQ(group.idToConfig.size(), 8U);
    for (const OpenedCounter& counter : opened)
        EXPECT_EQ(configForId(group, counter.id), counter.config);

    EXPECT_EQ(configsOf(group, Render),
              (std::vector<std::uint64_t>{render0.activeConfig, render0.totalConfig,
                                          render1.activeConfig, render1.totalConfig}));
    EXPECT_EQ(configsOf(group, Video),
              (std::vector<std::uint64_t>{video0.activeConfig, video0.totalConfig}));
    EXPECT_TRUE(group.classPairs[Copy].empty());
    EXPECT_TRUE(group.classPairs[Enhance].empty());
}

TEST(IndexCounterGroupTest, RepeatedIdKeepsTheFirstCounter)
{
    const auto render0 = engine(Render, 0, 0);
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
    const auto group = indexCounterGroup(3, {}, {engine(Render, 0, 0)});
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
    EXPECT_EQ(slotOf(configs, 5), std::nullopt);
    EXPECT_EQ(slotOf(configs, 0x2000), std::nullopt);
    EXPECT_EQ(slotOf({}, 4), std::nullopt);
}

} // namespace

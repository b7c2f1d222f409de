/*
 * Checks the report line built from two counter snapshots. groupOf makes up counters for a few
 * engines, snapshotOf puts values into the slots of that group, and line formats the change from
 * one snapshot to the next. The frequency figure is a plain increase, while the busyness of a
 * class is the sum of its engines' active increases over the sum of their total increases. A
 * figure that cannot be computed leaves its field out of the line.
 */
#include "report.h"
#include "test_engines.h"

#include <gtest/gtest.h>
#include <limits>
#include <map>

namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
// Enabled times are in nanoseconds.
constexpr std::uint64_t second = 1'000'000'000;

using test_engines::copy0;
using test_engines::render0;
using test_engines::video0;
using test_engines::video1;

// A group of the frequency counter and the given engines, every counter with an id.
CounterGroup groupOf(const std::vector<EngineInfo>& engines, bool withFrequency = true)
{
    std::vector<OpenedCounter> opened;
    std::uint64_t id = 100;
    if (withFrequency)
        opened.push_back({frequencyConfig, id++});
    for (const EngineInfo& e : engines) {
        // An engine has two counters, active before total, and the ids count up from 100 so that
        // none repeats.
        opened.push_back({e.activeConfig, id++});
        opened.push_back({e.totalConfig, id++});
    }
    return indexCounterGroup(3, opened, engines);
}

CounterSnapshot snapshotOf(const CounterGroup& group,
                           const std::map<std::uint64_t, std::uint64_t>& values)
{
    CounterSnapshot snapshot(group.openedConfigs.size());
    // A config in values must be one the group opened, since its slot is used directly. A config
    // left out keeps an empty slot, which stands for a counter that was not read.
    for (const auto& [config, value] : values)
        snapshot[*slotOf(group.openedConfigs, config)] = value;
    return snapshot;
}

std::string line(const CounterGroup& group, const std::map<std::uint64_t, std::uint64_t>& before,
                 const std::map<std::uint64_t, std::uint64_t>& after, std::uint64_t previousTime,
                 std::uint64_t timeEnabled)
{
    // formatReport takes the current reading first, the reverse of this helper's order. The text
    // is copied into a string while the result that the view belongs to still lives.
    return std::string(formatReport({snapshotOf(group, after), timeEnabled},
                                    {snapshotOf(group, before), previousTime}, group)
                           .view());
}

TEST(ReportLineTest, WorkedExample)
{
    const auto group = groupOf({render0, video0, video1});
    // Key 4 in these maps is frequencyConfig.
    const std::map<std::uint64_t, std::uint64_t> before{{4, 1000},
                                                        {render0.activeConfig, 0},
                                                        {render0.totalConfig, 0},
                                                        {video0.activeConfig, 0},
                                                        {video0.totalConfig, 0},
                                                        {video1.activeConfig, 0},
                                                        {video1.totalConfig, 0}};
    const std::map<std::uint64_t, std::uint64_t> after{{4, 1130},
                                                       {render0.activeConfig, 37},
                                                       {render0.totalConfig, 100},
                                                       {video0.activeConfig, 25},
                                                       {video0.totalConfig, 100},
                                                       {video1.activeConfig, 5},
                                                       {video1.totalConfig, 100}};
    // 130 is 1130 - 1000, not scaled by the 1.00025 s between the reads. Video joins both engines:
    // (25 + 5) / (100 + 100) gives 15.
    EXPECT_EQ(line(group, before, after, 5 * second, 5 * second + 1'000'250'000),
              "|Frequency|130|Render|37|Video|15\n");
}

TEST(ReportLineTest, FirstLineIsEmpty)
{
    // With no earlier values and a previous time of 0 there is nothing to compare with, yet the
    // line still ends in its newline.
    const auto group = groupOf({render0});
    EXPECT_EQ(
        line(group, {}, {{4, 10}, {render0.activeConfig, 5}, {render0.totalConfig, 9}}, 0, second),
        "\n");
}

TEST(ReportLineTest, FieldsAppearOnlyWhereTheyCanBeComputed)
{
    const auto group = groupOf({render0, video0, copy0});
    const std::map<std::uint64_t, std::uint64_t> before{{4, 0},
                                                        {render0.activeConfig, 0},
                                                        {render0.totalConfig, 0},
                                                        {video0.activeConfig, 0},
                                                        {video0.totalConfig, 0},
                                                        {copy0.activeConfig, 0},
                                                        {copy0.totalConfig, 0}};
    // Starting from a copy of before leaves Render's counters unchanged. Its total then gains
    // nothing, and there is no ratio to report.
    auto after = before;
    after[4] = 500;
    after[video0.activeConfig] = 1;
    after[video0.totalConfig] = 2;
    after[copy0.activeConfig] = 50;
    after[copy0.totalConfig] = 100;
    // Render stood still and Copy is never reported.
    EXPECT_EQ(line(group, before, after, second, 2 * second), "|Frequency|500|Video|50\n");
    // Equal or earlier enabled time: no frequency, busyness still there.
    EXPECT_EQ(line(group, before, after, second, second), "|Video|50\n");
    EXPECT_EQ(line(group, before, after, 2 * second, second), "|Video|50\n");
}

TEST(ReportLineTest, NoFrequencyCounterStartsWithRender)
{
    const auto group = groupOf({render0, video0}, false);
    // Without the frequency counter its field is missing and not zero. The rest is unaffected: 1/4
    // gives 25 and 3/4 gives 75.
    EXPECT_EQ(line(group,
                   {{render0.activeConfig, 0},
                    {render0.totalConfig, 0},
                    {video0.activeConfig, 0},
                    {video0.totalConfig, 0}},
                   {{render0.activeConfig, 1},
                    {render0.totalConfig, 4},
                    {video0.activeConfig, 3},
                    {video0.totalConfig, 4}},
                   second, 2 * second),
              "|Render|25|Video|75\n");
}

struct FrequencyCase {
    std::string name;
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> previous;
    std::uint64_t previousTime;
    std::uint64_t timeEnabled;
    std::optional<std::uint64_t> expected;
};

class FrequencyTest : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(FrequencyTest, IsTheCounterIncreaseFromOneReadToTheNext)
{
    const auto& c = GetParam();
    EXPECT_EQ(frequencyFigure(c.current, c.previous, c.previousTime, c.timeEnabled), c.expected);
}

// The figure is current minus previous whatever the interval: AfterAStall gives 1250 over ten
// seconds, not 125. NoPreviousRead has a previous value of 0 but no figure, because a previous
// time of 0 means there was no earlier read. GpuAsleep is the opposite case: an increase of 0 is a
// real figure.
INSTANTIATE_TEST_SUITE_P(
    Intervals, FrequencyTest,
    ::testing::Values(
        FrequencyCase{"OneSecond", 2250, 1000, second, 2 * second, 1250},
        // Two reads are always a little more than a second apart; the figure does not drop.
        FrequencyCase{"SlightlyLongerInterval", 1380, 130, second, second + 1'000'250'000, 1250},
        FrequencyCase{"AfterAStall", 1250, 0, second, 11 * second, 1250},
        FrequencyCase{"ShorterInterval", 2250, 0, second, second + 999'000'000, 2250},
        FrequencyCase{"GpuAsleep", 700, 700, second, 2 * second, 0},
        FrequencyCase{"LargestIncrease", max64, 0, second, second + 1, max64},
        FrequencyCase{"NoPreviousRead", 130, 0, 0, second, std::nullopt},
        FrequencyCase{"MissingNow", std::nullopt, 0, second, 2 * second, std::nullopt},
        FrequencyCase{"MissingBefore", 5, std::nullopt, second, 2 * second, std::nullopt},
        FrequencyCase{"CounterWentBack", 5, 6, second, 2 * second, std::nullopt},
        FrequencyCase{"TimeStoodStill", 6, 5, second, second, std::nullopt},
        FrequencyCase{"TimeWentBack", 6, 5, 2 * second, second, std::nullopt}),
    [](const auto& row) { return row.param.name; });

struct BusyCase {
    std::string name;
    std::uint64_t active;
    std::uint64_t total;
    std::optional<std::uint64_t> expected;
};

class BusyTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyTest, CutsTowardZeroInDoublePrecision)
{
    const auto group = groupOf({render0});
    // Both counters start at 0, so their increases equal the active and total of the case.
    const auto before = snapshotOf(group, {{render0.activeConfig, 0}, {render0.totalConfig, 0}});
    const auto after = snapshotOf(group, {{render0.activeConfig, GetParam().active},
                                          {render0.totalConfig, GetParam().total}});
    EXPECT_EQ(busyPercent(after, before, group.classPairs[Render]), GetParam().expected);
}

// The quotient is taken first and then multiplied by 100, so 29/100 becomes 28.999999999999996 and
// is cut to 28, while 37/100 comes out at 37. Nothing caps the result at 100. As a double, max64
// rounds to 2^64, so HugeRatioStillFits is 2^56 * 100, while RatioBeyond64Bits would be 2^64 *
// 100, which no 64-bit value can hold.
INSTANTIATE_TEST_SUITE_P(
    Ratios, BusyTest,
    ::testing::Values(BusyCase{"TwentyNineOfAHundred", 29, 100, 28},
                      BusyCase{"FiftySevenOfAHundred", 57, 100, 56},
                      BusyCase{"FiftyEightOfAHundred", 58, 100, 57}, BusyCase{"OneThird", 1, 3, 33},
                      BusyCase{"TwoThirds", 2, 3, 66},
                      BusyCase{"ThirtySevenOfAHundred", 37, 100, 37},
                      BusyCase{"AboveAHundred", 150, 100, 150}, BusyCase{"Idle", 0, 100, 0},
                      BusyCase{"TotalStoodStill", 0, 0, std::nullopt},
                      BusyCase{"HugeRatioStillFits", max64, 1ULL << 8, 7205759403792793600},
                      BusyCase{"RatioBeyond64Bits", max64, 1, std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST(BusyTest, EnginesThatWentBackOrStoodStillAreLeftOut)
{
    const auto group = groupOf({video0, video1});
    const auto before = snapshotOf(group, {{video0.activeConfig, 50},
                                           {video0.totalConfig, 100},
                                           {video1.activeConfig, 10},
                                           {video1.totalConfig, 100}});
    // video0After is taken by value so that the lambda can add video1's readings to it. video1
    // gains 30 active of 100 total in each check, so a result of 30 means that video0 was left
    // out, and 20 that both counted.
    const auto check = [&](std::map<std::uint64_t, std::uint64_t> video0After,
                           std::optional<std::uint64_t> expected) {
        video0After[video1.activeConfig] = 40;
        video0After[video1.totalConfig] = 200;
        EXPECT_EQ(busyPercent(snapshotOf(group, video0After), before, group.classPairs[Video]),
                  expected);
    };
    check({{video0.activeConfig, 60}, {video0.totalConfig, 200}}, 20); // (10+30)/(100+100)
    // video0 drops out as a whole: had its total increase of 100 still counted, the result would
    // be 30/200 = 15.
    check({{video0.activeConfig, 49}, {video0.totalConfig, 200}}, 30); // active went back
    check({{video0.activeConfig, 60}, {video0.totalConfig, 99}}, 30);  // total went back
    check({{video0.activeConfig, 50}, {video0.totalConfig, 100}}, 30); // total stood still
    check({{video0.activeConfig, 60}}, 30);                            // total not read
    // The same snapshot twice gives no total increase to divide by, and a class without engines
    // has none either. Both give no figure rather than 0.
    EXPECT_EQ(busyPercent(before, before, group.classPairs[Video]), std::nullopt);
    EXPECT_EQ(busyPercent(before, before, {}), std::nullopt);
}

} // namespace

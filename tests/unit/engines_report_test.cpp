/*
 * Tests the text line made from two samples of the engine counters: busy percentages by class,
 * then frequencies by GT. openedOf builds the group from a list of engines, sampleOf puts named
 * values into its slots, and line formats the difference between an earlier and a later sample one
 * second apart. The tests therefore speak of configs and values, and the slots stay hidden in the
 * helpers. The choice of GTs and the order of their frequency counters are tested on their own.
 */
#include "engines_report.h"
#include "test_engines.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace {

// Sample times are in nanoseconds. With samples one second apart, a frequency counter's increase
// is the figure in MHz.
constexpr std::uint64_t second = 1'000'000'000;

using test_engines::compute0;
using test_engines::copy0;
using test_engines::gt1Video0;
using test_engines::render0;
using test_engines::video0;

// Frequency belongs to a GT and not to an engine, so class and instance are 0.
constexpr std::uint64_t actual(std::int32_t gt)
{
    return makeConfig(Frequency, 0, 0, gt);
}
constexpr std::uint64_t requested(std::int32_t gt)
{
    return makeConfig(RequestedFrequency, 0, 0, gt);
}

// The group as vizozuri-engines opens it, of the counters that opened: frequencies lead.
struct Opened {
    CounterGroup group;
    // Positions in group's openedConfigs, so they hold for this group alone.
    std::vector<GtFrequencySlots> frequencies;
};
// Opens both counters of every engine given, with ids counted up from 100 so that no two are
// alike. Without frequencies their counters are left out of the group, as on a kernel that has no
// such events.
Opened openedOf(const std::vector<EngineInfo>& engines, bool withFrequencies = true)
{
    const auto gts = countedGts(engines);
    std::vector<OpenedCounter> opened;
    std::uint64_t id = 100;
    if (withFrequencies)
        for (const std::uint64_t config : gtFrequencyConfigs(gts))
            opened.push_back({config, id++});
    for (const EngineInfo& e : engines) {
        opened.push_back({e.activeConfig, id++});
        opened.push_back({e.totalConfig, id++});
    }
    Opened result{indexCounterGroup(3, opened, engines), {}};
    // The slots can be looked up only after the group has been indexed, since indexing decides the
    // positions.
    result.frequencies = gtFrequencySlots(result.group, gts);
    return result;
}

// Every config named in values must be among the opened ones, because its slot is used without a
// check.
Sample sampleOf(const CounterGroup& group, const std::map<std::uint64_t, std::uint64_t>& values,
                std::uint64_t time)
{
    Sample sample{CounterSnapshot(group.openedConfigs.size()), time};
    for (const auto& [config, value] : values)
        sample.values[*slotOf(group.openedConfigs, config)] = value;
    return sample;
}

std::string line(const Opened& opened, const std::map<std::uint64_t, std::uint64_t>& before,
                 const std::map<std::uint64_t, std::uint64_t>& after)
{
    // The later sample goes first. The text is copied into a string because the formatted line is
    // a temporary that ends with this statement.
    return std::string(formatEnginesLine(sampleOf(opened.group, after, 2 * second),
                                         sampleOf(opened.group, before, second), opened.group,
                                         opened.frequencies)
                           .view());
}

TEST(EnginesLineTest, NamesEveryClassAndEachGtsFrequencies)
{
    // No video enhance engine is in the group, so the line has no field for that class, while
    // render, idle at 0 of 100 ticks, is still shown as 0. The gt0 figures are increases: 2250 -
    // 1000 = 1250 and 6300 - 5000 = 1300.
    const Opened opened = openedOf({render0, copy0, video0, compute0, gt1Video0});
    const std::map<std::uint64_t, std::uint64_t> before{
        {actual(0), 1000},           {requested(0), 5000},       {actual(1), 0},
        {requested(1), 0},           {render0.activeConfig, 0},  {render0.totalConfig, 0},
        {copy0.activeConfig, 0},     {copy0.totalConfig, 0},     {video0.activeConfig, 0},
        {video0.totalConfig, 0},     {compute0.activeConfig, 0}, {compute0.totalConfig, 0},
        {gt1Video0.activeConfig, 0}, {gt1Video0.totalConfig, 0}};
    const std::map<std::uint64_t, std::uint64_t> after{{actual(0), 2250},
                                                       {requested(0), 6300},
                                                       {actual(1), 800},
                                                       {requested(1), 900},
                                                       {render0.activeConfig, 0},
                                                       {render0.totalConfig, 100},
                                                       {copy0.activeConfig, 3},
                                                       {copy0.totalConfig, 100},
                                                       {video0.activeConfig, 20},
                                                       {video0.totalConfig, 100},
                                                       {compute0.activeConfig, 95},
                                                       {compute0.totalConfig, 100},
                                                       {gt1Video0.activeConfig, 10},
                                                       {gt1Video0.totalConfig, 100}};
    // Video sums its engines on both GTs: 30 of 200 ticks.
    EXPECT_EQ(line(opened, before, after),
              "render_busy_percent=0 copy_busy_percent=3 video_busy_percent=15 "
              "compute_busy_percent=95 gt0_actual_mhz=1250 gt0_requested_mhz=1300 "
              "gt1_actual_mhz=800 gt1_requested_mhz=900\n");
}

TEST(EnginesLineTest, FirstLineIsEmpty)
{
    const Opened opened = openedOf({compute0});
    // The earlier sample is given no values, so neither the frequency nor the active ticks of the
    // later one make a field; the newline alone remains.
    EXPECT_EQ(line(opened, {}, {{actual(0), 10}, {compute0.activeConfig, 5}}), "\n");
}

// Linux 6.15 has no frequency events: the classes alone, the first field without a space.
TEST(EnginesLineTest, WithoutFrequencyEventsStartsWithTheFirstClass)
{
    const Opened opened = openedOf({compute0}, false);
    EXPECT_EQ(line(opened, {{compute0.activeConfig, 0}, {compute0.totalConfig, 0}},
                   {{compute0.activeConfig, 50}, {compute0.totalConfig, 100}}),
              "compute_busy_percent=50\n");
}

TEST(EnginesLineTest, CountsGtZeroAndEveryGtWithAnEngineInOrder)
{
    // GT 0 is counted even with no engine at all. The second list names GTs 3, 1 and 0 and comes
    // back sorted, without the GT 2 that has no engine.
    EXPECT_EQ(countedGts({}), std::vector<std::int32_t>{0});
    EXPECT_EQ(countedGts({test_engines::engine(Video, 0, 3), gt1Video0, render0}),
              (std::vector<std::int32_t>{0, 1, 3}));
    EXPECT_EQ(gtFrequencyConfigs({0, 1}),
              (std::vector<std::uint64_t>{actual(0), requested(0), actual(1), requested(1)}));
}

// The longest line: every class, and two frequencies on each of eight GTs, every figure of
// 20 digits, fits in the line's fixed room.
TEST(EnginesLineTest, LongestLineFits)
{
    std::vector<EngineInfo> engines;
    for (std::int32_t gt = 0; gt < 8; ++gt)
        for (const EngineClass engineClass : {Render, Copy, Video, Enhance, Compute})
            engines.push_back(test_engines::engine(engineClass, 0, gt));
    const Opened opened = openedOf(engines);
    std::map<std::uint64_t, std::uint64_t> before, after;
    for (std::int32_t gt = 0; gt < 8; ++gt) {
        for (const std::uint64_t config : {actual(gt), requested(gt)}) {
            before[config] = 0;
            // The largest increase 64 bits can hold, in one second. Multiplying it by a time in
            // nanoseconds within 64 bits would wrap and print a smaller figure.
            after[config] = 18'446'744'073'709'551'615U;
        }
    }
    for (const EngineInfo& engine : engines) {
        before[engine.activeConfig] = before[engine.totalConfig] = 0;
        // Each class adds up its eight engines, 800 of 800 ticks, for the three digits of 100.
        after[engine.activeConfig] = after[engine.totalConfig] = 100;
    }
    const std::string text = line(opened, before, after);
    // Five classes and sixteen frequencies make 21 fields, with 20 spaces between them.
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 5 + 16 - 1) << text;
    EXPECT_TRUE(text.ends_with("gt7_requested_mhz=18446744073709551615\n")) << text;
    EXPECT_NE(text.find("video_enhance_busy_percent=100 compute_busy_percent=100 gt0_"),
              std::string::npos)
        << text;
}

} // namespace

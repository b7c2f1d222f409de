// The work of one sample on plain data: decoding a group record and formatting the line,
// for one Render engine (3 counters) and for the largest group (257 counters); and
// vizozuri-engines' line for a discrete and an integrated GPU.
#include "counter_group.h"
#include "engines_report.h"
#include "group_read.h"
#include "report.h"

#include <benchmark/benchmark.h>

namespace {

struct Fixture {
    CounterGroup group;
    std::vector<std::uint64_t> previousRecord;
    std::vector<std::uint64_t> currentRecord;
};

struct EngineCount {
    int gt;
    int engineClass;
    int instances;
};

// The engines counted, the leading counters first, every counter moving, ids in open order.
Fixture makeFixture(const std::vector<EngineCount>& counts,
                    const std::vector<std::uint64_t>& leading = {frequencyConfig})
{
    std::vector<EngineInfo> engines;
    for (const EngineCount& count : counts)
        for (int instance = 0; instance < count.instances; ++instance)
            engines.push_back({count.engineClass, instance, count.gt,
                               makeConfig(ActiveTicks, count.engineClass, instance, count.gt),
                               makeConfig(TotalTicks, count.engineClass, instance, count.gt)});
    std::vector<OpenedCounter> opened;
    for (const std::uint64_t config : leading)
        opened.push_back({config, 1000 + opened.size()});
    for (const EngineInfo& engine : engines) {
        opened.push_back({engine.activeConfig, 1000 + opened.size()});
        opened.push_back({engine.totalConfig, 1000 + opened.size()});
    }
    Fixture fixture{indexCounterGroup(3, opened, engines), {}, {}};
    for (auto* record : {&fixture.previousRecord, &fixture.currentRecord}) {
        const bool later = record == &fixture.currentRecord;
        record->assign({opened.size(), later ? 2'000'000'000U : 1'000'000'000U});
        for (std::size_t i = 0; i < opened.size(); ++i) {
            // Total ticks grow by 100, every other counter by 37.
            const bool total = (opened[i].config & 0xfff) == TotalTicks;
            record->push_back(later ? (total ? 200 : 37 + i) : (total ? 100 : i));
            record->push_back(opened[i].id);
        }
    }
    return fixture;
}

// gts x classes x instances engines.
Fixture makeFixture(int gts, int classes, int instances)
{
    std::vector<EngineCount> counts;
    for (int gt = 0; gt < gts; ++gt)
        for (int engineClass = 0; engineClass < classes; ++engineClass)
            counts.push_back({gt, engineClass, instances});
    return makeFixture(counts);
}

// A sample's steady work, over and over: the read decoded, the PMU's presence checked and
// the line made by formatLine(current, previous, group).
template <typename FormatLine>
void sampleOver(benchmark::State& state, const Fixture& fixture, FormatLine formatLine)
{
    const CounterGroup& group = fixture.group;
    Sample previous = makeSample(group);
    Sample current = makeSample(group);
    decodeGroupRecord(fixture.previousRecord, group.idToConfig, previous);
    for (auto _ : state) {
        decodeGroupRecord(fixture.currentRecord, group.idToConfig, current);
        benchmark::DoNotOptimize(pmuMayBeGone(fixture.currentRecord, group, current, previous));
        benchmark::DoNotOptimize(formatLine(current, previous, group));
    }
    state.counters["counters"] = static_cast<double>(group.idToConfig.size());
}

void decodeAndReport(benchmark::State& state)
{
    sampleOver(state, state.range(0) == 3 ? makeFixture(1, 1, 1) : makeFixture(2, 4, 16),
               formatReport);
}

BENCHMARK(decodeAndReport)->Arg(3)->Arg(257);

// A discrete card like Battlemage: GT 0 alone, render 1, copy 2, video 2, video enhance 2,
// compute 4.
const std::vector<EngineCount> discreteEngines{{0, Render, 1},
                                               {0, Copy, 2},
                                               {0, Video, 2},
                                               {0, Enhance, 2},
                                               {0, Compute, 4}};
// An integrated one like Meteor Lake: render, copy and compute on GT 0; video 2 and video
// enhance 1 on the media GT 1.
const std::vector<EngineCount> integratedEngines{{0, Render, 1},
                                                 {0, Copy, 1},
                                                 {0, Compute, 1},
                                                 {1, Video, 2},
                                                 {1, Enhance, 1}};

// vizozuri-engines' sample: 0 for the discrete card, 1 for the integrated GPU.
void decodeAndEnginesLine(benchmark::State& state)
{
    const bool discrete = state.range(0) == 0;
    const std::vector<EngineCount>& counts = discrete ? discreteEngines : integratedEngines;
    const std::vector<std::int32_t> gts =
        discrete ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{0, 1};
    const Fixture fixture = makeFixture(counts, gtFrequencyConfigs(gts));
    const std::vector<GtFrequencySlots> frequencies = gtFrequencySlots(fixture.group, gts);
    sampleOver(
        state, fixture,
        [&frequencies](const Sample& current, const Sample& previous, const CounterGroup& group) {
            return formatEnginesLine(current, previous, group, frequencies);
        });
}

BENCHMARK(decodeAndEnginesLine)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();

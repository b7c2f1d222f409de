// The work of one sample on plain data: decoding a group record and formatting the line,
// for one Render engine (3 counters) and for the largest group (257 counters).
#include "counter_group.h"
#include "group_read.h"
#include "report.h"

#include <benchmark/benchmark.h>

namespace {

struct Fixture {
    CounterGroup group;
    std::vector<std::uint64_t> previousRecord;
    std::vector<std::uint64_t> currentRecord;
};

// gts x classes x instances engines, every counter moving, ids in open order.
Fixture makeFixture(int gts, int classes, int instances)
{
    std::vector<EngineInfo> engines;
    for (int gt = 0; gt < gts; ++gt)
        for (int engineClass = 0; engineClass < classes; ++engineClass)
            for (int instance = 0; instance < instances; ++instance)
                engines.push_back({engineClass, instance, gt,
                                   makeConfig(ActiveTicks, engineClass, instance, gt),
                                   makeConfig(TotalTicks, engineClass, instance, gt)});
    std::vector<OpenedCounter> opened{{frequencyConfig, 1000}};
    for (const EngineInfo& engine : engines) {
        opened.push_back({engine.activeConfig, 1000 + opened.size()});
        opened.push_back({engine.totalConfig, 1000 + opened.size()});
    }
    Fixture fixture{indexCounterGroup(3, opened, engines), {}, {}};
    for (auto* record : {&fixture.previousRecord, &fixture.currentRecord}) {
        const bool later = record == &fixture.currentRecord;
        record->assign({opened.size(), later ? 2'000'000'000U : 1'000'000'000U});
        for (std::size_t i = 0; i < opened.size(); ++i) {
            const bool total = i % 2 == 0;
            record->push_back(later ? (total ? 200 : 37 + i) : (total ? 100 : i));
            record->push_back(opened[i].id);
        }
    }
    return fixture;
}

void decodeAndReport(benchmark::State& state)
{
    const Fixture fixture = state.range(0) == 3 ? makeFixture(1, 1, 1) : makeFixture(2, 4, 16);
    const CounterGroup& group = fixture.group;
    Sample previous = makeSample(group);
    Sample current = makeSample(group);
    decodeGroupRecord(fixture.previousRecord, group.idToConfig, previous);
    for (auto _ : state) {
        decodeGroupRecord(fixture.currentRecord, group.idToConfig, current);
        benchmark::DoNotOptimize(pmuMayBeGone(fixture.currentRecord, group, current, previous));
        benchmark::DoNotOptimize(formatReport(current, previous, group));
    }
    state.counters["counters"] = static_cast<double>(group.idToConfig.size());
}

BENCHMARK(decodeAndReport)->Arg(3)->Arg(257);

} // namespace

BENCHMARK_MAIN();

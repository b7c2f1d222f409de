// Engine discovery: an engine exists when its active-ticks counter opens.
#include "engine_discovery.h"

#include "pmu_events.h"
#include "system_calls.h"

namespace {
constexpr int maxInstances = 16;
} // namespace

std::vector<EngineInfo> discoverEngines(int pmuType, DiscoveryScope scope)
{
    std::vector<EngineInfo> engines;
    for (int gt = 0; gt < static_cast<int>(mostGts); ++gt) {
        bool gtAnswered = false;
        for (int engineClass = 0; engineClass < scope.classCount; ++engineClass) {
            // The driver numbers instances from 0 without gaps, so the first probe that
            // fails ends the class.
            for (int instance = 0; instance < maxInstances; ++instance) {
                const auto activeConfig = makeConfig(ActiveTicks, engineClass, instance, gt);
                const int probe = perf_open(pmuType, activeConfig, -1);
                if (probe < 0)
                    break;
                closeDescriptor(probe);
                engines.push_back({engineClass, instance, gt, activeConfig,
                                   makeConfig(TotalTicks, engineClass, instance, gt)});
                gtAnswered = true;
            }
        }
        // Without gaps, a GT with no engine is past the last one.
        if (!gtAnswered && !scope.pastGaps)
            break;
    }
    return engines;
}

std::vector<EngineInfo> discoverEngines(int pmuType)
{
    return discoverEngines(pmuType, monitorScope);
}

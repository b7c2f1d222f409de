// vizozuri-engines: once a second, every engine class's busyness and each GT's actual and
// requested frequency of one xe GPU, on ViZozuri's own stages: the same PMU, one counter
// group read once a second, the same arithmetic, the same messages and exit statuses.
//
// Usage: vizozuri-engines <pci_address>
#include "counter_group.h"
#include "device.h"
#include "engine_discovery.h"
#include "engines_report.h"
#include "sampling.h"
#include "system_calls.h"

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

constexpr int setupFailed = 1;
constexpr int noCounterOpened = -1;

} // namespace

int main(int argc, char** argv)
{
    // As ViZozuri: the service runs every instance as the same user.
    static_cast<void>(stopDumping());
    const PmuFound pmu = findPmu(argc, argv, "vizozuri-engines");
    if (!pmu.found) {
        if (!pmu.failure.empty())
            writeError(pmu.failure);
        return setupFailed;
    }

    const std::vector<EngineInfo> engines = discoverEngines(pmu.type, everyEngineScope);
    const std::vector<std::int32_t> gts = countedGts(engines);
    const CounterGroup group = openCounterGroup(pmu.type, gtFrequencyConfigs(gts), engines);
    if (group.leaderFd < 0) {
        writeError("Failed opening any event\n");
        return noCounterOpened;
    }
    static_cast<void>(dropCapabilities());

    const std::vector<GtFrequencySlots> frequencies = gtFrequencySlots(group, gts);
    const SamplingEnd end = sampleUntilEnd(
        group, pmu.directory,
        [&frequencies](const Sample& current, const Sample& previous, const CounterGroup& counted) {
            return formatEnginesLine(current, previous, counted, frequencies);
        });
    if (end.reason == SamplingEnd::ReaderGone)
        return EPIPE;
    writeError("Error reading events\n");
    return readFailureStatus(end.error);
}

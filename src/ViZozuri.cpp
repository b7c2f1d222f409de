// ViZozuri: once a second, the frequency and the Render and Video busyness of one xe GPU.
//
// Usage: ViZozuri <pci_address>
// main runs the stages in order; the first that fails ends the run with its message and
// exit status, and a run that gets its counters open samples until a group read fails, the
// GPU goes away or the reader of its output does.
#include "counter_group.h"
#include "device.h"
#include "engine_discovery.h"
#include "report.h"
#include "sampling.h"
#include "system_calls.h"

#include <cerrno>
#include <vector>

namespace {

constexpr int setupFailed = 1;
constexpr int noCounterOpened = -1;

} // namespace

int main(int argc, char** argv)
{
    // Every instance of the service runs as the same user. Exec made the process dumpable
    // again, so this is the program's own to undo, first. Where a filter refuses it, the run
    // goes on: the figures do not depend on it, and the launcher's filter keeps other
    // instances' counters off this process all the same.
    static_cast<void>(stopDumping());
    const PmuFound pmu = findPmu(argc, argv, "ViZozuri");
    if (!pmu.found) {
        if (!pmu.failure.empty())
            writeError(pmu.failure);
        return setupFailed;
    }

    const std::vector<EngineInfo> engines = discoverEngines(pmu.type);
    const CounterGroup group = openCounterGroup(pmu.type, engines);
    if (group.leaderFd < 0) {
        writeError("Failed opening any event\n");
        return noCounterOpened;
    }
    // Open counters count on without the capability that opening them may have taken, so
    // none is kept for the rest of the run. Where a filter refuses the call, the run
    // samples all the same.
    static_cast<void>(dropCapabilities());

    const SamplingEnd end = sampleUntilEnd(group, pmu.directory, formatReport);
    // A reader that has gone is told nothing, as if SIGPIPE had ended the run.
    if (end.reason == SamplingEnd::ReaderGone)
        return EPIPE;
    writeError("Error reading events\n");
    return readFailureStatus(end.error);
}

// The rest states' transitions: a function of the last state and one step's readings.
#include "rest_states.h"

#include <algorithm>

const char* restName(Rest rest)
{
    switch (rest) {
    case Rest::Asleep:
        return "asleep";
    case Rest::Idle:
        return "idle";
    case Rest::Busy:
        return "busy";
    case Rest::Unknown:
        break;
    }
    return "unknown";
}

const char* unknownReasonText(UnknownReason reason)
{
    switch (reason) {
    case UnknownReason::NoRuntimeStatus:
        return "The kernel shows no runtime power management for this GPU, so ViZozuri runs "
               "all the time";
    case UnknownReason::RuntimePmOff:
        return "Runtime power management is off for this GPU, so ViZozuri runs all the time";
    case UnknownReason::NoGtidle:
        return "The driver shows no idle residency for this GPU's GTs (an older kernel, or a "
               "virtual function), so ViZozuri runs all the time";
    case UnknownReason::MonitorEnded:
        return "ViZozuri ended";
    case UnknownReason::None:
        break;
    }
    return "";
}

RuntimeStatus parseRuntimeStatus(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos)
        return RuntimeStatus::Other;
    text.remove_prefix(first);
    text = text.substr(0, text.find_first_of(" \t\n"));
    if (text == "active")
        return RuntimeStatus::Active;
    if (text == "suspending")
        return RuntimeStatus::Suspending;
    if (text == "suspended")
        return RuntimeStatus::Suspended;
    if (text == "resuming")
        return RuntimeStatus::Resuming;
    return RuntimeStatus::Other;
}

// The PM core's autosuspend timer may fire up to a quarter of the delay late (rpm_suspend in
// drivers/base/power/runtime.c gives it that slack to gather wakeups), and suspending takes
// a moment more. A read that came sooner would find the device still active and start its
// delay again, so a device read that often would never suspend; beyond the delay, its slack
// and 100 ms, it has suspended unless something else holds it.
std::int64_t xeReadSpacingMs(std::int64_t autosuspendDelayMs)
{
    const std::int64_t delay =
        autosuspendDelayMs >= 0 ? autosuspendDelayMs : defaultAutosuspendDelayMs;
    return delay + delay / 4 + 100;
}

std::int64_t ownProgramsSpacingMs(std::int64_t autosuspendDelayMs)
{
    const std::int64_t delay =
        autosuspendDelayMs >= 0 ? autosuspendDelayMs : defaultAutosuspendDelayMs;
    return delay >= xeReadSpacingMs(monitorLineMs)
               ? monitorLineMs
               : std::max(monitorLineMs, xeReadSpacingMs(delay));
}

RestMachine startRest(std::size_t gtCount)
{
    RestMachine machine;
    machine.gtCount = std::min(gtCount, mostGts);
    if (machine.gtCount == 0) {
        machine.shown = Rest::Unknown;
        machine.why = UnknownReason::NoGtidle;
    }
    return machine;
}

namespace {

void forgetWindow(RestMachine& machine)
{
    machine.baselineResidencyMs.fill(std::nullopt);
    machine.baselineSuspendedMs.reset();
}

void start(RestMachine& machine, RestActions& actions, std::int64_t restPermille)
{
    actions.startMonitor = true;
    machine.monitor = MonitorPhase::Running;
    machine.quietLines = 0;
    machine.sawWork = false;
    machine.startedAtPermille = restPermille;
    forgetWindow(machine);
}

// Counts a line of the running monitor; true once it has had enough quiet ones in a row.
bool quietLongEnough(RestMachine& machine, std::uint64_t busiestPercent)
{
    if (busiestPercent >= quietBelowPercent) {
        machine.quietLines = 0;
        machine.sawWork = true;
        return false;
    }
    ++machine.quietLines;
    return machine.quietLines >= quietLinesToStop;
}

void stop(RestMachine& machine, RestActions& actions)
{
    actions.stopMonitor = true;
    machine.monitor = MonitorPhase::Stopping;
    if (!machine.sawWork)
        machine.startBelow = std::max(machine.startedAtPermille - falseStartMarginPermille,
                                      lowestStartBelowPermille);
}

// The lowest share of the window that a GT rested, in per mille; nothing where no GT's
// window can say: the first reading, a residency that went back (the driver was loaded
// again), a GT that could not be read, or a suspend inside the window, when the residency
// stood still while the clock ran.
std::optional<std::int64_t> lowestRest(const RestMachine& machine, const RestReadings& readings,
                                       std::span<const std::optional<std::int64_t>> residencies)
{
    const std::int64_t window = readings.nowMs - machine.baselineMs;
    if (window <= 0 || machine.baselineSuspendedMs != readings.power.suspendedTimeMs)
        return std::nullopt;
    std::optional<std::int64_t> lowest;
    for (std::size_t gt = 0; gt < machine.gtCount && gt < residencies.size(); ++gt) {
        const auto& before = machine.baselineResidencyMs[gt];
        const auto& now = residencies[gt];
        if (!before || !now || *now < *before)
            continue;
        const std::int64_t permille = (*now - *before) * 1000 / window;
        lowest = lowest ? std::min(*lowest, permille) : permille;
    }
    return lowest;
}

void takeResidencies(RestMachine& machine, RestActions& actions, const RestReadings& readings,
                     std::span<const std::optional<std::int64_t>> residencies)
{
    machine.lastXeReadMs = readings.nowMs;
    const bool anyRead = std::any_of(residencies.begin(), residencies.end(),
                                     [](const auto& residency) { return residency.has_value(); });
    if (!anyRead) {
        // Every GT's gtidle has gone: the states cannot be known from here on.
        machine.shown = Rest::Unknown;
        machine.why = UnknownReason::NoGtidle;
        start(machine, actions, 0);
        return;
    }
    const auto lowest = lowestRest(machine, readings, residencies);
    if (lowest && *lowest < machine.startBelow) {
        machine.shown = Rest::Busy;
        start(machine, actions, *lowest);
        return;
    }
    forgetWindow(machine);
    for (std::size_t gt = 0; gt < machine.gtCount && gt < residencies.size(); ++gt)
        machine.baselineResidencyMs[gt] = residencies[gt];
    machine.baselineMs = readings.nowMs;
    machine.baselineSuspendedMs = readings.power.suspendedTimeMs;
}

// While the monitor does not run: the device's own rest decides.
void followRest(RestMachine& machine, RestActions& actions, const RestReadings& readings)
{
    const std::int64_t now = readings.nowMs;
    if (readings.power.runtimeStatus != RuntimeStatus::Active) {
        // Suspending and resuming too: a read would wait for the device and wake it.
        machine.shown = Rest::Asleep;
        machine.startBelow = startBelowPermille;
        forgetWindow(machine);
        actions.wakeAtMs = now + powerPollMs;
        return;
    }
    machine.shown = Rest::Idle;
    // A stopping monitor still holds its GTs out of C6: a window must not start before it
    // has ended.
    if (machine.monitor == MonitorPhase::Stopping) {
        actions.wakeAtMs = now + powerPollMs;
        return;
    }
    if (readings.residenciesMs) {
        takeResidencies(machine, actions, readings, *readings.residenciesMs);
        if (actions.startMonitor)
            return;
    }
    const std::int64_t nextRead =
        machine.lastXeReadMs
            ? *machine.lastXeReadMs + xeReadSpacingMs(readings.power.autosuspendDelayMs.value_or(
                                          defaultAutosuspendDelayMs))
            : now;
    if (!readings.residenciesMs && now >= nextRead) {
        actions.readResidencies = true;
        return;
    }
    actions.wakeAtMs = std::min(nextRead, now + powerPollMs);
}

} // namespace

RestStep stepRest(const RestMachine& machine, const RestReadings& readings)
{
    RestStep step{machine, {}};
    RestMachine& next = step.next;
    RestActions& actions = step.actions;

    const MonitorNews& news = readings.monitor;
    if (news.event == MonitorEvent::Ended) {
        const bool asked = next.monitor == MonitorPhase::Stopping;
        next.monitor = MonitorPhase::Stopped;
        if (!asked) {
            // Ended on its own, as when the GPU has gone: the companion ends with it.
            next.shown = Rest::Unknown;
            next.why = UnknownReason::MonitorEnded;
            actions.exitStatus = news.status;
            return step;
        }
    }
    const bool line = news.event == MonitorEvent::Line && next.monitor == MonitorPhase::Running;
    if (line) {
        actions.readSensors = true;
        next.lastXeReadMs = readings.nowMs;
    }

    // Without the power files nothing can be known, gtidle or not: that is the reason named.
    if (next.why == UnknownReason::None || next.why == UnknownReason::NoGtidle) {
        if (!readings.power.runtimeStatus)
            next.why = UnknownReason::NoRuntimeStatus;
        else if (*readings.power.runtimeStatus == RuntimeStatus::Other)
            next.why = UnknownReason::RuntimePmOff;
    }
    if (next.why != UnknownReason::None) {
        next.shown = Rest::Unknown;
        if (next.monitor == MonitorPhase::Stopped)
            start(next, actions, 0);
        return step;
    }

    if (next.monitor == MonitorPhase::Running) {
        next.shown = Rest::Busy;
        // A source that holds nothing stops once the device no longer stays active: its next
        // read would wake it.
        const bool leftToSleep =
            !readings.sourceHoldsDevice && readings.power.runtimeStatus != RuntimeStatus::Active;
        if (!leftToSleep && (!line || !quietLongEnough(next, news.busiestPercent)))
            return step;
        stop(next, actions);
    }
    followRest(next, actions, readings);
    return step;
}

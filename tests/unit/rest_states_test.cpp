// The companion's rest states on recorded readings, and on GPUs scripted over a minute; time
// is the tests' own, in ms.
#include "rest_states.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Residencies = std::vector<std::optional<std::int64_t>>;

// One step as recorded: runtime_status's text (nullptr: no such file), the residencies read
// at it when the last step asked, the monitor's news and runtime_suspended_time.
struct Tick {
    std::int64_t ms = 0;
    const char* status = "active";
    std::optional<Residencies> residencies;
    MonitorNews monitor;
    std::optional<std::int64_t> suspendedMs;
};

Tick at(std::int64_t ms, const char* status, std::optional<Residencies> residencies = {},
        MonitorNews monitor = {}, std::optional<std::int64_t> suspendedMs = {})
{
    return {ms, status, std::move(residencies), monitor, suspendedMs};
}

RestReadings readingsOf(const Tick& tick)
{
    RestReadings readings;
    readings.nowMs = tick.ms;
    if (tick.status)
        readings.power.runtimeStatus = parseRuntimeStatus(tick.status);
    readings.power.autosuspendDelayMs = 1000;
    readings.power.suspendedTimeMs = tick.suspendedMs;
    if (tick.residencies)
        readings.residenciesMs = *tick.residencies;
    readings.monitor = tick.monitor;
    return readings;
}

// What a step shows and does, as "busy sensors stop wake 7850".
std::string describe(const RestStep& step)
{
    std::string text = restName(step.next.shown);
    const RestActions& actions = step.actions;
    if (actions.readResidencies)
        text += " read-gtidle";
    if (actions.startMonitor)
        text += " start";
    if (actions.readSensors)
        text += " sensors";
    if (actions.stopMonitor)
        text += " stop";
    if (actions.exitStatus)
        text += " exit " + std::to_string(*actions.exitStatus);
    if (actions.wakeAtMs)
        text += " wake " + std::to_string(*actions.wakeAtMs);
    return text;
}

// Steps through the ticks in order: what each step showed and did.
std::vector<std::string> play(RestMachine machine, const std::vector<Tick>& ticks)
{
    std::vector<std::string> steps;
    for (const Tick& tick : ticks) {
        const RestStep step = stepRest(machine, readingsOf(tick));
        steps.push_back(describe(step));
        machine = step.next;
    }
    return steps;
}

MonitorNews lineOf(std::uint64_t busiestPercent)
{
    return {MonitorEvent::Line, busiestPercent, 0};
}

MonitorNews endOf(int status)
{
    return {MonitorEvent::Ended, 0, status};
}

TEST(RestStates, FollowADiscreteGpuFromSleepToWorkAndBackToSleep)
{
    const std::vector<Tick> ticks = {
        at(0, "suspended"),
        at(500, "suspended"),
        // Work wakes it: the first read of the GT's residency starts a window.
        at(1000, "active"),
        at(1000, "active", Residencies{5000}),
        at(1500, "active"),
        at(2000, "active"),
        at(2350, "active"),
        // The GT rested a tenth of 1350 ms.
        at(2350, "active", Residencies{5135}),
        at(3350, "active", {}, lineOf(0)),
        at(4350, "active", {}, lineOf(60)),
        at(5350, "active", {}, lineOf(3)),
        at(6350, "active", {}, lineOf(2)),
        at(7350, "active", {}, lineOf(0)),
        at(7370, "active", {}, endOf(143)),
        at(7870, "active"),
        at(8370, "suspended"),
        at(8870, "suspended"),
    };
    EXPECT_EQ(play(startRest(1), ticks),
              (std::vector<std::string>{"asleep wake 500", "asleep wake 1000", "idle read-gtidle",
                                        "idle wake 1500", "idle wake 2000", "idle wake 2350",
                                        "idle read-gtidle", "busy start", "busy sensors",
                                        "busy sensors", "busy sensors", "busy sensors",
                                        "idle sensors stop wake 7850", "idle wake 7870",
                                        "idle wake 8370", "asleep wake 8870", "asleep wake 9370"}));
}

// A monitor that is slow to end still holds its GTs out of C6: a window read then would
// show work that is not there.
TEST(RestStates, ReadsNoResidencyUntilAStoppedMonitorHasEnded)
{
    std::vector<Tick> ticks = {at(0, "active"), at(0, "active", Residencies{0}), at(1350, "active"),
                               at(1350, "active", Residencies{100})};
    for (std::int64_t second = 3; second <= 5; ++second)
        ticks.push_back(at(second * 1000, "active", {}, lineOf(0)));
    for (std::int64_t ms = 5500; ms <= 12'000; ms += 500)
        ticks.push_back(at(ms, "active"));
    const auto steps = play(startRest(1), ticks);
    ASSERT_EQ(steps[6], "idle sensors stop wake 5500");
    for (std::size_t i = 7; i < steps.size(); ++i)
        EXPECT_EQ(steps[i], "idle wake " + std::to_string(ticks[i].ms + powerPollMs));
    ticks.push_back(at(12'100, "active", {}, endOf(143)));
    EXPECT_EQ(play(startRest(1), ticks).back(), "idle read-gtidle");
}

// The user's own programs, read where the monitor may not count, hold the device no more
// than a read does: once it no longer stays active the run stops at once, as a next read
// would wake it. The monitor's counters hold it, and the same readings leave it running.
TEST(RestStates, StopsWhatHoldsNothingOnceTheDeviceNoLongerStaysActive)
{
    const std::vector<Tick> ticks = {at(0, "active"),
                                     at(0, "active", Residencies{0}),
                                     at(1350, "active"),
                                     at(1350, "active", Residencies{100}),
                                     at(2700, "active", {}, lineOf(60)),
                                     at(4050, "suspending")};
    for (const bool holds : {true, false}) {
        RestMachine machine = startRest(1);
        std::vector<std::string> steps;
        for (const Tick& tick : ticks) {
            RestReadings readings = readingsOf(tick);
            readings.sourceHoldsDevice = holds;
            const RestStep step = stepRest(machine, readings);
            steps.push_back(describe(step));
            machine = step.next;
        }
        EXPECT_EQ(steps[3], "busy start");
        EXPECT_EQ(steps[4], "busy sensors");
        EXPECT_EQ(steps[5], holds ? "busy" : "asleep stop wake 4550") << "holds: " << holds;
    }
}

// A second apart where the delay leaves the margin of the residency's reads, so that the
// reads keep the device awake as the counters do; else past the delay, never under a second.
TEST(RestStates, SpacesTheOwnProgramsLinesClearOfTheSuspend)
{
    const std::vector<std::pair<std::int64_t, std::int64_t>> delayAndSpacing = {
        {1000, 1350},
        {1349, 1786},
        {1350, 1000},
        {4000, 1000},
        {700, 1000},
        {0, 1000},
        // Autosuspend off: the driver's default.
        {-1, 1350}};
    for (const auto& [delay, spacing] : delayAndSpacing)
        EXPECT_EQ(ownProgramsSpacingMs(delay), spacing) << "delay " << delay;
}

// Suspending and resuming count as asleep too: a read then would wait for the device and
// wake it.
TEST(RestStates, ReadsNothingOfXeWhileTheDeviceIsNotActive)
{
    for (const char* status : {"suspended", "suspending", "resuming"}) {
        SCOPED_TRACE(status);
        RestMachine machine = startRest(2);
        machine.lastXeReadMs = -100'000;
        machine.baselineResidencyMs = {1000, 1000};
        for (std::int64_t ms = 0; ms <= 60'000; ms += 100) {
            const Tick tick = at(ms, status);
            const RestStep step = stepRest(machine, readingsOf(tick));
            ASSERT_EQ(describe(step), "asleep wake " + std::to_string(ms + powerPollMs));
            machine = step.next;
        }
    }
}

// A GPU scripted over time, stepped as the companion's loop would: it reads the power files
// at each step, the residencies when asked, and the monitor sends a line a second.
struct ScriptedGpu {
    std::size_t gts = 1;
    std::optional<std::int64_t> delayMs = 1000;
    std::function<const char*(std::int64_t)> status = [](std::int64_t) { return "active"; };
    std::function<std::optional<std::int64_t>(std::size_t, std::int64_t)> residency =
        [](std::size_t, std::int64_t ms) { return ms * 98 / 100; };
    std::function<std::uint64_t(std::int64_t)> busiest = [](std::int64_t) {
        return std::uint64_t{0};
    };
};

struct Played {
    std::vector<std::int64_t> residencyReads;
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> stops;
    std::vector<std::string> shown; // each change
};

Played playFor(const ScriptedGpu& gpu, std::int64_t untilMs)
{
    Played result;
    RestMachine machine = startRest(gpu.gts);
    std::optional<std::int64_t> nextLine;
    std::optional<std::int64_t> ends;
    std::int64_t now = 0;
    while (now <= untilMs) {
        RestReadings readings;
        readings.nowMs = now;
        readings.power.runtimeStatus = parseRuntimeStatus(gpu.status(now));
        readings.power.autosuspendDelayMs = gpu.delayMs;
        if (ends == now) {
            readings.monitor = endOf(0);
            ends.reset();
        } else if (nextLine == now) {
            readings.monitor = lineOf(gpu.busiest(now));
            nextLine = now + 1000;
        }
        RestStep step = stepRest(machine, readings);
        if (step.actions.readResidencies) {
            result.residencyReads.push_back(now);
            Residencies residencies;
            for (std::size_t gt = 0; gt < gpu.gts; ++gt)
                residencies.push_back(gpu.residency(gt, now));
            readings.residenciesMs = residencies;
            readings.monitor = {};
            step = stepRest(step.next, readings);
        }
        machine = step.next;
        if (step.actions.startMonitor) {
            result.starts.push_back(now);
            nextLine = now + 1000;
        }
        if (step.actions.stopMonitor) {
            result.stops.push_back(now);
            nextLine.reset();
            ends = now + 20;
        }
        if (result.shown.empty() || result.shown.back() != restName(machine.shown))
            result.shown.emplace_back(restName(machine.shown));
        std::int64_t next = step.actions.wakeAtMs.value_or(untilMs + 1);
        for (const auto& event : {nextLine, ends})
            if (event)
                next = std::min(next, *event);
        if (next <= now) {
            ADD_FAILURE() << "a step at " << now << " wakes at " << next;
            break;
        }
        now = next;
    }
    return result;
}

struct SpacingCase {
    std::string name;
    std::optional<std::int64_t> delayMs;
    std::int64_t spacingMs;
};

class ReadSpacingTest : public ::testing::TestWithParam<SpacingCase> {};

// An integrated GPU never suspends while its screen is on; an idle one is read only as often
// as would let a discrete one suspend between reads.
TEST_P(ReadSpacingTest, ReadsAnIdleGpusResidencyAtMostOncePerDelayAndMargin)
{
    ScriptedGpu gpu;
    gpu.delayMs = GetParam().delayMs;
    const Played result = playFor(gpu, 60'000);
    EXPECT_TRUE(result.starts.empty());
    ASSERT_GE(result.residencyReads.size(), 60'000u / (GetParam().spacingMs + powerPollMs));
    for (std::size_t i = 1; i < result.residencyReads.size(); ++i) {
        const std::int64_t gap = result.residencyReads[i] - result.residencyReads[i - 1];
        EXPECT_GE(gap, GetParam().spacingMs) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, ReadSpacingTest,
    ::testing::Values(SpacingCase{"Default", 1000, 1350}, SpacingCase{"Long", 4000, 5100},
                      SpacingCase{"Zero", 0, 100},
                      // Autosuspend off, or a file that cannot be read: the driver's default.
                      SpacingCase{"Negative", -1, 1350}, SpacingCase{"Unreadable", {}, 1350}),
    [](const auto& row) { return row.param.name; });

struct WindowCase {
    std::string name;
    Residencies first;
    Residencies second; // 1350 ms later
    std::optional<std::int64_t> suspendedFirst;
    std::optional<std::int64_t> suspendedSecond;
    std::string shown; // after the second
};

class WindowTest : public ::testing::TestWithParam<WindowCase> {};

// Two reads of each GT's residency, 1350 ms apart: whether the monitor starts.
TEST_P(WindowTest, StartsTheMonitorOnlyWhenAWindowShowsWork)
{
    const WindowCase& window = GetParam();
    const std::vector<Tick> ticks = {
        at(0, "active"),
        at(0, "active", window.first, {}, window.suspendedFirst),
        at(1350, "active", {}, {}, window.suspendedSecond),
        at(1350, "active", window.second, {}, window.suspendedSecond),
    };
    const auto steps = play(startRest(window.first.size()), ticks);
    EXPECT_EQ(steps.back(), window.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowTest,
    ::testing::Values(
        WindowCase{"BothRest", {1000, 1000}, {2323, 2323}, {}, {}, "idle wake 1850"},
        WindowCase{"MediaWorks", {1000, 1000}, {2323, 1135}, {}, {}, "busy start"},
        // 80 % is resting still; under it is work.
        WindowCase{"AtTheThreshold", {0}, {1080}, {}, {}, "idle wake 1850"},
        WindowCase{"UnderTheThreshold", {0}, {1079}, {}, {}, "busy start"},
        // The driver was loaded again: the residency restarts from 0. Going back is no work.
        WindowCase{"ResidencyWentBack", {900'000}, {20}, {}, {}, "idle wake 1850"},
        // A GT that cannot be read says nothing; the others decide.
        WindowCase{"MissingGtOthersRest",
                   {1000, std::nullopt},
                   {2323, 5},
                   {},
                   {},
                   "idle wake 1850"},
        WindowCase{"MissingGtOtherWorks", {1000, 1000}, {1135, std::nullopt}, {}, {}, "busy start"},
        // Every GT's gtidle gone: the states cannot be known.
        WindowCase{"EveryGtMissing", {1000}, {std::nullopt}, {}, {}, "unknown start"},
        // The device slept inside the window, when the residency stands still: no work.
        WindowCase{"SuspendedBetween", {1000}, {1100}, 5000, 6000, "idle wake 1850"},
        WindowCase{"AwakeBetween", {1000}, {1100}, 5000, 5000, "busy start"}),
    [](const auto& row) { return row.param.name; });

TEST(RestStates, ResidencyReadAfterADriverReloadStartsTheNextWindow)
{
    const std::vector<Tick> ticks = {
        at(0, "active"),    at(0, "active", Residencies{900'000}),
        at(1350, "active"), at(1350, "active", Residencies{20}),
        at(2700, "active"), at(2700, "active", Residencies{155}),
    };
    const auto steps = play(startRest(1), ticks);
    EXPECT_EQ(steps[3], "idle wake 1850");
    EXPECT_EQ(steps[5], "busy start");
}

TEST(RestStates, MonitorThatEndsOnItsOwnEndsTheCompanionWithItsStatus)
{
    const std::vector<Tick> ticks = {
        at(0, "active"),
        at(0, "active", Residencies{0}),
        at(1350, "active"),
        at(1350, "active", Residencies{100}),
        at(1400, "active", {}, endOf(1)),
    };
    RestMachine machine = startRest(1);
    for (const Tick& tick : ticks)
        machine = stepRest(machine, readingsOf(tick)).next;
    EXPECT_EQ(machine.shown, Rest::Unknown);
    EXPECT_EQ(machine.why, UnknownReason::MonitorEnded);
    EXPECT_EQ(play(startRest(1), ticks).back(), "unknown exit 1");
}

struct UnknownCase {
    std::string name;
    std::size_t gts;
    const char* status;
    UnknownReason why;
};

class UnknownTest : public ::testing::TestWithParam<UnknownCase> {};

// As the companion always did: the monitor runs, quiet or not, with hwmon beside each line.
TEST_P(UnknownTest, KeepsTheMonitorRunningAndSaysWhy)
{
    std::vector<Tick> ticks = {at(0, GetParam().status)};
    for (std::int64_t second = 1; second <= 20; ++second)
        ticks.push_back(at(second * 1000, GetParam().status, {}, lineOf(0)));
    const auto steps = play(startRest(GetParam().gts), ticks);
    EXPECT_EQ(steps.front(), "unknown start");
    for (std::size_t i = 1; i < steps.size(); ++i)
        EXPECT_EQ(steps[i], "unknown sensors") << "line " << i;

    RestMachine machine = startRest(GetParam().gts);
    for (const Tick& tick : ticks)
        machine = stepRest(machine, readingsOf(tick)).next;
    EXPECT_EQ(machine.why, GetParam().why);
    EXPECT_NE(std::string(unknownReasonText(machine.why)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Unknowable, UnknownTest,
    ::testing::Values(
        UnknownCase{"NoRuntimeStatusFile", 1, nullptr, UnknownReason::NoRuntimeStatus},
        UnknownCase{"RuntimePmUnsupported", 1, "unsupported", UnknownReason::RuntimePmOff},
        UnknownCase{"RuntimePmError", 1, "error", UnknownReason::RuntimePmOff},
        UnknownCase{"NoGtidle", 0, "active", UnknownReason::NoGtidle},
        // An older kernel has neither: the power files' absence is the one to name.
        UnknownCase{"NeitherRuntimeStatusNorGtidle", 0, nullptr, UnknownReason::NoRuntimeStatus}),
    [](const auto& row) { return row.param.name; });

// A GT that rests this share of the time, in per mille, and lines with these figures.
struct EdgeCase {
    std::string name;
    std::int64_t restPermille;
    std::vector<std::uint64_t> busiestCycle; // the lines' busiest figures, repeated
    std::size_t starts;
    std::size_t stops;
};

// Ten seconds of lines at 30 %, then fifty at 4 %.
std::vector<std::uint64_t> workThenQuiet()
{
    std::vector<std::uint64_t> cycle(60, 4);
    std::fill_n(cycle.begin(), 10, 30);
    return cycle;
}

class EdgeTest : public ::testing::TestWithParam<EdgeCase> {};

// Over a minute of steady work near a threshold, the monitor starts and stops at most once.
TEST_P(EdgeTest, DoesNotFlapAtTheEdge)
{
    const EdgeCase& edge = GetParam();
    ScriptedGpu gpu;
    gpu.residency = [&edge](std::size_t, std::int64_t ms) { return ms * edge.restPermille / 1000; };
    gpu.busiest = [&edge](std::int64_t ms) {
        return edge.busiestCycle[static_cast<std::size_t>(ms / 1000) % edge.busiestCycle.size()];
    };
    const Played result = playFor(gpu, 60'000);
    EXPECT_EQ(result.starts.size(), edge.starts);
    EXPECT_EQ(result.stops.size(), edge.stops);
}

INSTANTIATE_TEST_SUITE_P(Edges, EdgeTest,
                         ::testing::Values(
                             // Work just under a fifth of the time never starts it; just over, it
                             // starts and its lines over 5 % keep it.
                             EdgeCase{"JustUnderStart", 801, {19}, 0, 0},
                             EdgeCase{"JustOverStart", 790, {21}, 1, 0},
                             // One line of three at 5 % keeps it running.
                             EdgeCase{"QuietButOneLineInThree", 600, {4, 4, 5}, 1, 0},
                             // The GT is kept from resting by what the lines do not show: after one
                             // false start the same background starts it no more.
                             EdgeCase{"FalseStart", 700, {0}, 1, 1},
                             // Work that ends over such a background: stopped once when it ends,
                             // started again by the background once, and then no more.
                             EdgeCase{"WorkEndsOverABackground", 600, workThenQuiet(), 2, 2}),
                         [](const auto& row) { return row.param.name; });

TEST(RestStates, ForgetsAFalseStartOnceTheDeviceHasSlept)
{
    ScriptedGpu gpu;
    // Kept from resting for its first 20 s by work the lines do not show, asleep for 10 s,
    // then at the same level again.
    gpu.status = [](std::int64_t ms) {
        return ms >= 20'000 && ms < 30'000 ? "suspended" : "active";
    };
    gpu.residency = [](std::size_t, std::int64_t ms) { return ms * 700 / 1000; };
    const Played result = playFor(gpu, 45'000);
    ASSERT_EQ(result.starts.size(), 2u);
    EXPECT_LT(result.starts[0], 20'000);
    EXPECT_GE(result.starts[1], 30'000);
}

struct StatusCase {
    std::string name;
    std::string text;
    RuntimeStatus status;
};

class RuntimeStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RuntimeStatusTest, ReadsTheWordThePmCoreWrites)
{
    EXPECT_EQ(parseRuntimeStatus(GetParam().text), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Words, RuntimeStatusTest,
    ::testing::Values(StatusCase{"Active", "active\n", RuntimeStatus::Active},
                      StatusCase{"Suspended", "suspended\n", RuntimeStatus::Suspended},
                      StatusCase{"Suspending", "suspending", RuntimeStatus::Suspending},
                      StatusCase{"Resuming", " resuming \n", RuntimeStatus::Resuming},
                      StatusCase{"Unsupported", "unsupported\n", RuntimeStatus::Other},
                      StatusCase{"Error", "error\n", RuntimeStatus::Other},
                      StatusCase{"Empty", "", RuntimeStatus::Other},
                      StatusCase{"Prefix", "activeX\n", RuntimeStatus::Other}),
    [](const auto& row) { return row.param.name; });

} // namespace

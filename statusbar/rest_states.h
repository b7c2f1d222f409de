// The companion's rest states: whether the GPU sleeps, rests or works, and so whether the
// monitor runs and which xe files may be read. A pure state machine: time comes in as
// milliseconds of a monotonic clock and every reading as a plain record; stepRest answers
// with the next state and what to do, so the loop only reads, calls it and acts.
//
// What it rests on, from the xe driver and the PM core:
// - The PCI device's power files (runtime_status, autosuspend_delay_ms,
//   runtime_suspended_time) wake nothing; they are read at every step.
// - Opening a PMU counter holds the device awake and its GTs out of C6 until the descriptor
//   closes, and reading an hwmon or gtidle file resumes the device and restarts its
//   autosuspend delay. So the monitor runs only while the GPU works, hwmon is read only
//   beside its lines, and gtidle only while the device is active anyway, spaced so that it
//   can suspend between two reads.
// - idle_residency_ms grows at nearly the clock's rate while its GT rests, slowly while it
//   works, never goes back while the driver stays loaded, and stands still while the device
//   is suspended.
//
// Thresholds, and why:
// - startBelowPermille (800): the monitor starts when a GT rested less than 80 % of the
//   time between two reads of its residency, that is worked a fifth of it or more. A resting
//   GT shows well above 95 %; the margin takes in the residency's ms granularity and the
//   jitter of the reads. Work that starts late in a window shows in the next one, so with
//   reads 1.35 s apart (the default delay) the monitor starts at most ~1.7 s after work
//   begins, and with its first figures a second later stays inside 4 s.
// - quietBelowPercent (5) and quietLinesToStop (3): the monitor stops after three lines in
//   a row, one a second, whose busiest engine class is under 5 %. Three seconds keeps a
//   discrete GPU suspended for more than 90 % of an idle minute that follows work: it is
//   awake for those seconds and the autosuspend delay after them, under 5 s in all.
// - The hysteresis is the band between the two: starting needs a fifth of the time at work,
//   staying needs 5 % busy in one line of three, so a steady workload anywhere between
//   neither starts a stopped monitor nor stops a running one.
// - A false start, a run in which no line reached 5 % (the GT was kept out of C6 by work the
//   monitor's figures do not show: the display, a copy), lowers the start threshold to
//   200 per mille under the share that started it (never under 100), so that the same
//   background does not start it again and again. It returns to 800 once the device sleeps.
#pragma once

#include "pmu_events.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// What the label shows.
enum class Rest { Unknown, Asleep, Idle, Busy };

// "unknown", "asleep", "idle" or "busy".
const char* restName(Rest rest);

// Why the states cannot be known; the monitor then runs all the time, as it always did.
enum class UnknownReason {
    None,
    NoRuntimeStatus, // the kernel shows no runtime power management for the device
    RuntimePmOff,    // runtime_status says unsupported or error: the device never suspends
    NoGtidle,        // no GT's idle residency (an older kernel, an SR-IOV VF)
    MonitorEnded,    // the monitor ended on its own: its status is the companion's
};

// A sentence for the tooltip saying why.
const char* unknownReasonText(UnknownReason reason);

// runtime_status as the PM core writes it; Other for unsupported and error, in which the
// device's runtime power is not managed.
enum class RuntimeStatus { Active, Suspending, Suspended, Resuming, Other };

// The file's text, its newline and blanks around it ignored.
RuntimeStatus parseRuntimeStatus(std::string_view text);

// The PCI device's power files at this step; each nothing where it could not be read.
struct PowerReadings {
    std::optional<RuntimeStatus> runtimeStatus; // nothing: there is no runtime_status file
    std::optional<std::int64_t> autosuspendDelayMs;
    std::optional<std::int64_t> suspendedTimeMs; // runtime_suspended_time
};

enum class MonitorEvent { None, Line, Ended };

// What the monitor did since the last step.
struct MonitorNews {
    MonitorEvent event = MonitorEvent::None;
    std::uint64_t busiestPercent = 0; // a line's highest engine class figure; 0 for none
    int status = 0;                   // how it ended, as a shell reports it
};

// One step's readings. residenciesMs is there only when the last step asked for it and the
// loop read each GT's idle_residency_ms at once, in the order of the GTs found at start;
// nothing for a GT whose file could not be read. sourceHoldsDevice says whether what runs in
// the monitor's place holds the device awake, as the monitor's counters do; the user's own
// programs, read where the monitor may not count, hold nothing.
struct RestReadings {
    std::int64_t nowMs = 0;
    PowerReadings power;
    std::optional<std::span<const std::optional<std::int64_t>>> residenciesMs;
    MonitorNews monitor;
    bool sourceHoldsDevice = true;
};

constexpr std::int64_t startBelowPermille = 800;
constexpr std::int64_t falseStartMarginPermille = 200;
constexpr std::int64_t lowestStartBelowPermille = 100;
constexpr std::uint64_t quietBelowPercent = 5;
constexpr int quietLinesToStop = 3;
// Where autosuspend_delay_ms cannot be read or is negative (autosuspend off), the driver's.
constexpr std::int64_t defaultAutosuspendDelayMs = 1000;
// How often the power files are looked at while the monitor does not run.
constexpr std::int64_t powerPollMs = 500;

// The shortest time between two reads of xe files while the monitor does not run, for an
// autosuspend delay.
std::int64_t xeReadSpacingMs(std::int64_t autosuspendDelayMs);

// How often the monitor writes a line.
constexpr std::int64_t monitorLineMs = 1000;

// How often the user's own programs make a line where the monitor may not count: a second,
// as the monitor's, where the autosuspend delay is longer than xeReadSpacingMs of a second,
// so that the reads keep the device awake from one to the next, as the counters do, until
// quiet lines stop them. With a shorter delay a second would land on the device's suspend:
// the reads are spaced past the delay instead, the device suspends between two once the work
// ends, and the machine stops them when it finds it so.
std::int64_t ownProgramsSpacingMs(std::int64_t autosuspendDelayMs);

enum class MonitorPhase { Stopped, Running, Stopping };

// What the machine knows between steps. Fixed in size, so a step allocates nothing.
struct RestMachine {
    Rest shown = Rest::Asleep;
    UnknownReason why = UnknownReason::None;
    MonitorPhase monitor = MonitorPhase::Stopped;
    std::size_t gtCount = 0;
    // The residencies of the window's start, when it was, and the suspended time then.
    std::array<std::optional<std::int64_t>, mostGts> baselineResidencyMs{};
    std::int64_t baselineMs = 0;
    std::optional<std::int64_t> baselineSuspendedMs;
    std::optional<std::int64_t> lastXeReadMs;
    int quietLines = 0;
    bool sawWork = false;               // a line of the monitor's current run showed work
    std::int64_t startedAtPermille = 0; // the rest share that started it
    std::int64_t startBelow = startBelowPermille;
};

// The machine before its first step, for the number of GTs whose gtidle directory was found.
RestMachine startRest(std::size_t gtCount);

// What to do after a step.
struct RestActions {
    bool readResidencies = false; // read each GT's idle_residency_ms now and step again
    bool startMonitor = false;
    bool stopMonitor = false;      // end its process, which closes its counters
    bool readSensors = false;      // read hwmon for the line that came
    std::optional<int> exitStatus; // end the companion with this status
    // When to step again at the latest; nothing: at the monitor's next line or end.
    std::optional<std::int64_t> wakeAtMs;
};

struct RestStep {
    RestMachine next;
    RestActions actions;
};

// One step: the loop steps at wakeAtMs, at each line of the monitor and at its end, each
// time with the power files just read; when asked, it reads the residencies at once and steps
// again with them. Allocates nothing.
RestStep stepRest(const RestMachine& machine, const RestReadings& readings);

// A simulated xe device's runtime power management, as the driver and the PM core behave:
// a usage count, an autosuspend delay, the runtime_status the kernel shows, the times the
// power directory accumulates, and each GT's idle residency. Pure: time comes in as
// milliseconds from the caller, and nothing here touches a file.
//
// What the model takes from the kernel's sources:
// - xe_pmu_event_init takes a runtime-PM reference (xe_pm_runtime_get), and engine events
//   (and the frequency events from Linux 6.16) GT forcewake; both go only in
//   xe_pmu_event_destroy, when the descriptor closes. Forcewake keeps its GT out of C6.
// - Reading an hwmon, frequency or gtidle file takes a reference and puts it back at once;
//   the put marks the device busy, so the autosuspend delay starts again (xe_pm_runtime_put).
//   So does reading a DRM client's fdinfo, to sample the GPU's timestamp
//   (xe_drm_client.c, show_run_ticks).
// - The delay is 1000 ms by default (xe_pm.c). GPU execution holds a reference too.
// - runtime_status says active, suspending, suspended or resuming; runtime_active_time and
//   runtime_suspended_time are in ms, and suspending and resuming count as active
//   (drivers/base/power/sysfs.c, runtime.c).
// - idle_residency_ms is the driver's own running total of the GT's C6 time: it adds what
//   the hardware counter moved since the last read, so it never goes back while the
//   driver stays loaded, and restarts from 0 when the driver loads again (xe_gt_idle.c).
//   While the device is suspended its GTs are powered down, not in C6: runtime suspend
//   disables their power gating and resume enables it again (xe_gt_suspend, xe_gt_resume),
//   so the residency stands still then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simulated_device {

enum class Kind { Discrete, Integrated };
enum class Status { Active, Suspending, Suspended, Resuming };

// "active", "suspended" and the others, as runtime_status shows them.
const char* statusText(Status status);

// A working GT rests this share of the time, between batches.
inline constexpr double workingRestShare = 0.1;

struct Gt {
    int id = 0;
    bool media = false;
    double residencyMs = 0;
    int forcewake = 0; // PMU counters holding its forcewake
    bool working = false;
};

// What changed, in order: the tests and the log read these.
struct Transition {
    std::int64_t ms;
    std::string what; // "suspending", "suspended", "resuming", "active", "read NAME", ...
};

struct Device {
    Kind kind = Kind::Discrete;
    std::int64_t autosuspendDelayMs = 1000;
    std::int64_t transitionMs = 50; // how long suspending and resuming take
    std::vector<Gt> gts;

    std::int64_t now = 0;
    Status status = Status::Active;
    std::int64_t transitionEnds = 0; // while suspending or resuming
    bool resumePending = false;      // a reference came while suspending
    std::int64_t lastBusy = 0;       // the autosuspend delay runs from here
    int counters = 0;                // PMU counters open, each a reference
    bool workload = false;           // a workload runs, holding a reference
    std::int64_t activeMs = 0;
    std::int64_t suspendedMs = 0;

    // For the summary: the idle parts (no workload), and the reads.
    std::int64_t idleMs = 0;
    std::int64_t idleSuspendedMs = 0;
    std::int64_t idleAsleepOrRestingMs = 0; // suspended, or every GT resting
    std::vector<double> idleRestMs;         // per GT
    std::uint64_t xeAccesses = 0;
    std::uint64_t xeAccessesWhileSuspended = 0; // status other than active
    std::uint64_t fdinfoAccesses = 0;           // of those, of a client's fdinfo
    std::uint64_t fdinfoAccessesWhileSuspended = 0;
    std::uint64_t suspends = 0;
    std::uint64_t resumes = 0;
    std::vector<Transition> transitions;
};

// A device awake at time 0, with GT 0 (render) and, when media says so, GT 1 (media).
Device makeDevice(Kind kind, bool media = false);

// The references held now: an integrated GPU's screen holds one that never goes.
int usageCount(const Device& device);

// Moves time on to nowMs (never back), through every transition due on the way.
void advance(Device& device, std::int64_t nowMs);

// An hwmon, frequency or gtidle file opened or read at nowMs.
void xeAccess(Device& device, std::int64_t nowMs, const std::string& name);
// A DRM client's fdinfo opened or read at nowMs: an xe access, counted apart too.
void fdinfoAccess(Device& device, std::int64_t nowMs, const std::string& name);

// The PMU counters open from nowMs on, and per GT how many of them hold its forcewake.
void setCounters(Device& device, std::int64_t nowMs, int open,
                 const std::vector<int>& forcewakePerGt);

// The GTs a workload runs on from nowMs (none: no workload).
void setWorkload(Device& device, std::int64_t nowMs, const std::vector<int>& gtIds);

// The driver unloaded and loaded again: the residencies start from 0.
void reloadDriver(Device& device, std::int64_t nowMs);

bool resting(const Device& device, const Gt& gt);
// "gt-c6" while the GT rests, "gt-c0" otherwise.
const char* idleStatusText(const Device& device, const Gt& gt);
// The GT's name as gtidle/name shows it: gtN-rc, or gtN-mc for a media GT.
std::string gtName(const Gt& gt);

// A scripted timeline for the simulator, one line each ('#' starts a comment):
//   kind discrete|integrated      autosuspend-delay MS      transition MS
//   media-gt                      the device has a media GT, GT 1
//   frequency-forcewake yes|no    whether the frequency events hold forcewake (Linux 6.16
//                                 on: yes, the default)
//   idle DURATION                 no workload     work DURATION GT...   a workload on GTs
//   idle until PATH               no workload until PATH exists (a test starts the work)
//   reload                        the driver loads again
// DURATION is a number of ms, or of seconds with an s after it.
struct Phase {
    bool work = false;
    bool reload = false;
    std::int64_t ms = 0;
    std::vector<int> gts;
    std::string until; // ends when this path exists, not after ms
};

struct Timeline {
    Kind kind = Kind::Discrete;
    bool media = false;
    bool frequencyForcewake = true;
    std::int64_t autosuspendDelayMs = 1000;
    std::int64_t transitionMs = 50;
    std::vector<Phase> phases;
};

// The timeline, or nothing with why in error.
std::optional<Timeline> parseTimeline(const std::string& text, std::string& error);

// What a running monitor holds, from the simulated PMU's published lines: "open N",
// "engine GT N", "frequency GT N".
struct Held {
    int open = 0;
    std::vector<int> forcewakePerGt;
};
void addHeld(Held& held, const std::string& published, bool frequencyForcewake, int gtCount);

// The summary's lines, "key value" each.
std::string summary(const Device& device, std::int64_t workStartedMs);

} // namespace simulated_device

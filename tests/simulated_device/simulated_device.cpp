// simulated-device [--counters DIR] [--log FILE] [--work FILE] [--fdinfo DIR]... DEVICE TIMELINE
// SUMMARY: plays the timeline (power_model.h says its lines) on a simulated xe device whose PCI
// directory is DEVICE, such as a fixture bound at /sys/bus/pci/devices/ADDRESS. It lays and
// keeps up power/{runtime_status,runtime_suspended_time,runtime_active_time,autosuspend_delay_ms}
// and tile0/gtN/gtidle/{name,idle_status,idle_residency_ms}, every tick of real time.
// References to the device: each open or read of a file in the gtidle directories, in
// DEVICE/hwmon/* and in tile0/gtN/freq0 (seen through inotify), the timeline's work, and
// every counter that a process preloaded with the simulated PMU holds open, as it
// publishes them in DIR (SIMULATED_PMU_COUNTERS). So is each open or read of a file in
// each --fdinfo DIR, a DRM client's fdinfo directory (such as a fixture /proc's
// PID/fdinfo, as tests/support/drm_clients lays it), whose reads in xe sample the GPU's
// timestamp; these are counted apart too (fdinfo_accesses). The power files are not
// watched: reading them wakes nothing. At the timeline's end, or on SIGTERM or SIGINT, it
// writes SUMMARY ("key value" lines) and exits 0; the log FILE gets every transition as
// "MS WHAT", a fdinfo read as "read fdinfo NAME".
// The work FILE names the GTs the timeline's work runs on, one id a line, from the moment
// each phase begins: a simulated PMU whose scenario says work-file FILE moves its engines'
// active ticks only then, so that a monitor's busyness follows the timeline.
#include "device_system_calls.h"
#include "power_model.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace simulated_device;

namespace {

constexpr int tickMs = 20;

struct Arguments {
    std::string counters;
    std::string log;
    std::string work;
    std::vector<std::string> fdinfo;
    std::string device;
    std::string timeline;
    std::string summary;
};

bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--counters" && i + 1 < argc)
            arguments.counters = argv[++i];
        else if (word == "--log" && i + 1 < argc)
            arguments.log = argv[++i];
        else if (word == "--work" && i + 1 < argc)
            arguments.work = argv[++i];
        else if (word == "--fdinfo" && i + 1 < argc)
            arguments.fdinfo.push_back(argv[++i]);
        else
            positional.push_back(word);
    }
    if (positional.size() != 3)
        return false;
    arguments.device = positional[0];
    arguments.timeline = positional[1];
    arguments.summary = positional[2];
    return true;
}

std::string gtDirectory(const Arguments& arguments, const Gt& gt)
{
    return arguments.device + "/tile0/gt" + std::to_string(gt.id);
}

bool writeFiles(const Arguments& arguments, const Device& device)
{
    const std::string power = arguments.device + "/power";
    bool written =
        replaceFile(power, "runtime_status", std::string(statusText(device.status)) + "\n") &&
        replaceFile(power, "runtime_suspended_time", std::to_string(device.suspendedMs) + "\n") &&
        replaceFile(power, "runtime_active_time", std::to_string(device.activeMs) + "\n");
    for (const Gt& gt : device.gts) {
        const std::string gtidle = gtDirectory(arguments, gt) + "/gtidle";
        written =
            written &&
            replaceFile(gtidle, "idle_residency_ms",
                        std::to_string(static_cast<std::int64_t>(gt.residencyMs)) + "\n") &&
            replaceFile(gtidle, "idle_status", std::string(idleStatusText(device, gt)) + "\n");
    }
    return written;
}

// The directories, and the files that never change.
bool layFixture(const Arguments& arguments, const Device& device)
{
    const std::string power = arguments.device + "/power";
    bool laid = makeDirectories(power) &&
                replaceFile(power, "autosuspend_delay_ms",
                            std::to_string(device.autosuspendDelayMs) + "\n") &&
                replaceFile(power, "control", "auto\n");
    for (const Gt& gt : device.gts) {
        const std::string gtidle = gtDirectory(arguments, gt) + "/gtidle";
        laid = laid && makeDirectories(gtidle) && replaceFile(gtidle, "name", gtName(gt) + "\n");
    }
    return laid && writeFiles(arguments, device);
}

std::vector<std::string> watchedDirectories(const Arguments& arguments, const Device& device)
{
    std::vector<std::string> directories = subdirectories(arguments.device + "/hwmon");
    for (const Gt& gt : device.gts) {
        directories.push_back(gtDirectory(arguments, gt) + "/gtidle");
        if (exists(gtDirectory(arguments, gt) + "/freq0"))
            directories.push_back(gtDirectory(arguments, gt) + "/freq0");
    }
    return directories;
}

Held heldCounters(const Arguments& arguments, const Timeline& timeline, const Device& device)
{
    Held held;
    held.forcewakePerGt.assign(device.gts.size(), 0);
    if (arguments.counters.empty())
        return held;
    for (const std::string& published : publishedByLiveProcesses(arguments.counters))
        addHeld(held, published, timeline.frequencyForcewake, static_cast<int>(device.gts.size()));
    return held;
}

// Replaced whole, so that the PMU never reads half of it.
bool writeWork(const Arguments& arguments, const Device& device)
{
    if (arguments.work.empty())
        return true;
    std::string text;
    for (const Gt& gt : device.gts)
        if (gt.working)
            text += std::to_string(gt.id) + "\n";
    const auto slash = arguments.work.rfind('/');
    return slash == std::string::npos ? replaceFile(".", arguments.work, text)
                                      : replaceFile(arguments.work.substr(0, slash),
                                                    arguments.work.substr(slash + 1), text);
}

// Appends the transitions not logged yet.
void writeLog(const Arguments& arguments, const Device& device, std::size_t& logged)
{
    for (; logged < device.transitions.size(); ++logged)
        if (!arguments.log.empty())
            appendFile(arguments.log, std::to_string(device.transitions[logged].ms) + " " +
                                          device.transitions[logged].what + "\n");
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        std::fprintf(stderr, "usage: simulated-device [--counters DIR] [--log FILE] "
                             "[--work FILE] [--fdinfo DIR]... DEVICE TIMELINE SUMMARY\n");
        return 2;
    }
    std::string text, error;
    if (!readFile(arguments.timeline, text)) {
        std::fprintf(stderr, "simulated-device: cannot read %s\n", arguments.timeline.c_str());
        return 1;
    }
    const auto timeline = parseTimeline(text, error);
    if (!timeline) {
        std::fprintf(stderr, "simulated-device: %s: %s\n", arguments.timeline.c_str(),
                     error.c_str());
        return 1;
    }
    Device device = makeDevice(timeline->kind, timeline->media);
    device.autosuspendDelayMs = timeline->autosuspendDelayMs;
    device.transitionMs = timeline->transitionMs;
    if (!layFixture(arguments, device) || !writeWork(arguments, device) || !catchStopSignals()) {
        std::fprintf(stderr, "simulated-device: cannot lay the files in %s\n",
                     arguments.device.c_str());
        return 1;
    }
    const int watcher = watchOpensAndReads(watchedDirectories(arguments, device));
    if (watcher < 0) {
        std::fprintf(stderr, "simulated-device: cannot watch the files in %s\n",
                     arguments.device.c_str());
        return 1;
    }
    // Apart, so that a client's files are told from the device's whatever their names.
    const int fdinfoWatcher = watchOpensAndReads(arguments.fdinfo);
    if (fdinfoWatcher < 0) {
        std::fprintf(stderr, "simulated-device: cannot watch the --fdinfo directories\n");
        return 1;
    }

    const std::int64_t start = monotonicMs();
    std::size_t phase = 0;
    std::int64_t phaseStart = 0;
    std::int64_t workStarted = -1;
    std::size_t logged = 0;
    bool started = false;
    Held held;
    while (!stopRequested()) {
        const std::int64_t now = monotonicMs() - start;
        // Each phase begins at its scheduled time, whatever the tick; one that waits for a
        // path ends at the tick that finds it.
        const auto ended = [&](const Phase& current) {
            return current.until.empty() ? now >= phaseStart + current.ms : exists(current.until);
        };
        while (phase < timeline->phases.size() && (!started || ended(timeline->phases[phase]))) {
            if (started) {
                const Phase& done = timeline->phases[phase++];
                phaseStart = done.until.empty() ? phaseStart + done.ms : now;
            }
            started = true;
            if (phase == timeline->phases.size())
                break;
            const Phase& next = timeline->phases[phase];
            if (next.reload)
                reloadDriver(device, phaseStart);
            else
                setWorkload(device, phaseStart, next.gts);
            writeWork(arguments, device);
            if (next.work && workStarted < 0)
                workStarted = phaseStart;
        }
        if (!timeline->phases.empty() && phase == timeline->phases.size())
            break;
        const Held nowHeld = heldCounters(arguments, *timeline, device);
        if (nowHeld.open != held.open || nowHeld.forcewakePerGt != held.forcewakePerGt)
            setCounters(device, now, nowHeld.open, nowHeld.forcewakePerGt);
        held = nowHeld;
        advance(device, now);
        writeFiles(arguments, device);
        writeLog(arguments, device, logged);
        // The wait for the next tick, and the reads made during it.
        for (const std::string& name : touchedFiles(watcher, tickMs))
            xeAccess(device, monotonicMs() - start, name);
        for (const std::string& name : touchedFiles(fdinfoWatcher, 0))
            fdinfoAccess(device, monotonicMs() - start, name);
    }
    // A timeline played to its end ends at its last phase's end, not at the last tick.
    const bool played = !timeline->phases.empty() && phase == timeline->phases.size();
    advance(device, played ? phaseStart : monotonicMs() - start);
    writeLog(arguments, device, logged);
    if (!writeFile(arguments.summary, summary(device, workStarted))) {
        std::fprintf(stderr, "simulated-device: cannot write %s\n", arguments.summary.c_str());
        return 1;
    }
    return 0;
}

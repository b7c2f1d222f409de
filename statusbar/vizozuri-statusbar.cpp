// vizozuri-statusbar: runs vizozuri-engines for a status bar while the GPU works and turns
// each of its lines into what the bar shows, such as "GPU 1250 MHz, R 37%, V 15%, 45 W, 61 °C"
// (and "C 95%" where the GPU has compute engines);
// while the GPU sleeps or rests it shows "GPU asleep" or "GPU idle" and holds nothing open.
// Beside each line it reads the DRM fdinfo of the programs the user may see, and waybar's
// tooltip names the busiest; for a menu, only while the menu is open. Where the monitor may not
// count the GPU (no CAP_PERFMON, and perf_event_paranoid forbids it), the figures come from those
// programs alone, and GT 0's frequency from sysfs, in the same form, the tooltip saying so.
//
// Usage: vizozuri-statusbar label|waybar|menu <pci_address>
//   label    one plain line a second (i3blocks, polybar)
//   waybar   one JSON object a second, with a tooltip and a class (return-type json)
//   menu     waybar's JSON for a menu (GNOME Shell's) that names the programs only while it
//            is open: it sends the line "open" on standard input, and "closed"
// The rest states (rest_states.h) decide when the monitor runs and what may be read. Power
// and temperatures come from the xe driver's hwmon files beside each of its lines. The exit
// status is the monitor's when it ends by itself (the GPU has gone), at its next line once
// the bar has gone, or by SIGTERM or SIGHUP, which are passed on to it; with no monitor
// running, 32 once the bar has gone and 128 plus the signal's number after one of those.
#include "bar.h"
#include "fdinfo.h"
#include "fdinfo_files.h"
#include "report_line.h"
#include "rest_states.h"
#include "sensors.h"
#include "statusbar_system_calls.h"
#include "system_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

constexpr int usageError = 2;
constexpr int cannotRunMonitor = 127;
constexpr int readerGone = 32; // as the monitor ends when its reader has gone
constexpr const char* monitorName = "vizozuri-engines";
constexpr int noCounterOpened = 255; // the monitor's status when it could open no counter
// How often the bar is told of a GPU asleep or idle: bars show the last line they got.
constexpr std::int64_t restUpdateMs = 1000;

std::int64_t nowMs()
{
    return monotonicMicroseconds() / 1000;
}

// The busiest engine class of a line, whatever the class: compute work is work.
std::uint64_t busiestOf(const std::optional<EnginesFields>& line)
{
    std::uint64_t busiest = 0;
    if (line)
        for (const auto& percent : line->busyPercent)
            busiest = std::max(busiest, percent.value_or(0));
    return busiest;
}

// The programs using the GPU, from the DRM fdinfo of the processes the user may see: found
// seldom, read beside each line into storage made once.
struct Programs {
    std::vector<std::string> gpuNodes; // the GPU's DRM nodes: renderD128, card1
    ClientScan scan = makeClientScan();
    std::int64_t nextScanMs = 0;
    bool lastReadOk = false;
    FdinfoReads reads;
    std::array<GpuClients, 2> clients{};
    std::size_t current = 0;
    GpuUsage usage;
};

// Everything the loop keeps, made once: a line a second for as long as the bar runs
// allocates nothing.
struct Companion {
    BarFormat format = BarFormat::Label;
    const char* pciAddress = nullptr;
    PowerFiles power;
    std::optional<std::int64_t> autosuspendDelayMs; // as last read
    Residencies residencies{};
    // Found when the monitor first starts: reading hwmon's names would wake a sleeping GPU.
    bool sensorsFound = false;
    SensorFiles sensors;
    SensorReadings sensorReadings;
    BarText bar;
    CompanionState lineState;
    std::array<char, 4096> chunk{};
    LineAssembly assembly;
    // The menu's requests on standard input, for the menu format alone.
    int requestsFd = -1;
    LineAssembly requests;
    bool menuOpen = false;
    RestMachine machine;
    MonitorProcess monitor;
    Programs programs;
    bool programsRead = false; // this line's programs were read already
    // The monitor could not count for lack of permission: the user's own programs make the
    // lines instead, one a second while the machine has the monitor run.
    bool ownProgramsOnly = false;
    bool ownProgramsRun = false;
    std::int64_t nextOwnLineMs = 0;
    std::string frequencyFile;
    std::optional<std::int64_t> wakeAtMs;
    std::int64_t nextRestUpdateMs = 0;
    Rest lastShown = Rest::Unknown;
    std::optional<int> exitStatus;
    // What the companion could not do, and errno then, for main to say.
    std::string failedTo;
    int failureError = 0;
};

// Ends the companion with status, what it could not do kept for main to say.
void fail(Companion& companion, std::string what, int status)
{
    companion.failedTo = std::move(what);
    companion.failureError = errno;
    companion.exitStatus = status;
}

bool monitorRuns(const Companion& companion)
{
    return companion.monitor.pid > 0;
}

// Whether the programs are read beside each line: for waybar's tooltip, for a menu while it
// is open, and when they are the figures. The label has no room for them.
bool programsWanted(const Companion& companion)
{
    return companion.format == BarFormat::Waybar ||
           (companion.format == BarFormat::Menu && companion.menuOpen) || companion.ownProgramsOnly;
}

// Reads the programs' fdinfo, looking through the processes again when one has gone or it
// is time to.
void readPrograms(Companion& companion)
{
    Programs& programs = companion.programs;
    const std::int64_t now = nowMs();
    if (!programs.lastReadOk || now >= programs.nextScanMs) {
        findClientFiles("/proc", companion.pciAddress, programs.gpuNodes, programs.scan);
        programs.nextScanMs = now + fdinfoRescanMs;
    }
    programs.lastReadOk =
        readClientFiles(programs.scan.found(), companion.pciAddress, programs.reads);
    const std::size_t next = 1 - programs.current;
    takeFdinfo(programs.clients[programs.current], programs.reads.view(), companion.pciAddress,
               programs.clients[next], programs.usage);
    programs.current = next;
}

// A run's first read of the programs is their baseline: their figures are over the run's
// seconds alone, not the rest before it.
void startPrograms(Companion& companion)
{
    companion.programs.clients[companion.programs.current].count = 0;
    companion.programs.usage = {};
}

// How often the user's own programs make a line, for the autosuspend delay last read. Where
// the rest states cannot be known, a second all the time, as the monitor runs then.
std::int64_t ownProgramsSpacing(const Companion& companion)
{
    if (companion.machine.why != UnknownReason::None)
        return monitorLineMs;
    return ownProgramsSpacingMs(companion.autosuspendDelayMs.value_or(-1));
}

// Whether the monitor's end says it may not count the GPU: it could open no counter, and
// this process, under the same user, is refused a counter of the whole system.
bool refusedForPermission(int monitorStatus)
{
    if (monitorStatus != noCounterOpened)
        return false;
    const int refusal = wholeSystemCountRefusal();
    return refusal == EACCES || refusal == EPERM;
}

// False when the bar has gone.
bool write(Companion& companion)
{
    // The bar may start us with SIGPIPE ignored: a failed write says it has gone, which is
    // no error of ours to report.
    return writeAll(STDOUT_FILENO, companion.bar.update) >= 0;
}

void endBecauseReaderGone(Companion& companion)
{
    if (!monitorRuns(companion)) {
        companion.exitStatus = readerGone;
        return;
    }
    // Once its pipe is closed, the monitor ends at its next line with its own status.
    closeDescriptor(companion.monitor.outputFd);
    const int status = waitForMonitor(companion.monitor.pid);
    companion.monitor = {};
    if (status < 0) {
        fail(companion, std::string("cannot wait for ") + monitorName, 1);
        return;
    }
    companion.exitStatus = status;
}

bool start(Companion& companion)
{
    // A signal that came while no monitor ran ends the companion; none is started for it.
    if (endingSignal() != 0) {
        companion.exitStatus = 128 + endingSignal();
        return false;
    }
    if (!companion.sensorsFound) {
        companion.sensors = findSensors(companion.pciAddress);
        companion.sensorReadings = makeSensorReadings(companion.sensors);
        companion.bar = makeBarText(companion.sensors.fans.size());
        companion.sensorsFound = true;
    }
    companion.lineState = {};
    startNextLine(companion.assembly);
    // The bar stops saying asleep or idle before the monitor holds anything: it waits for
    // the figures, as at start.
    if (companion.lastShown == Rest::Asleep || companion.lastShown == Rest::Idle) {
        formatBar(companion.bar, companion.format, {});
        companion.lastShown = Rest::Busy;
        if (!write(companion)) {
            companion.exitStatus = readerGone;
            return false;
        }
    }
    startPrograms(companion);
    if (companion.ownProgramsOnly) {
        readPrograms(companion);
        companion.ownProgramsRun = true;
        companion.nextOwnLineMs = nowMs() + ownProgramsSpacing(companion);
        return true;
    }
    companion.monitor = startMonitor(monitorName, companion.pciAddress);
    if (companion.monitor.pid < 0) {
        fail(companion, std::string("cannot run ") + monitorName, cannotRunMonitor);
        companion.monitor = {};
        return false;
    }
    return true;
}

// Shows a line of the monitor with the hwmon files read beside it.
void showLine(Companion& companion, const std::optional<EnginesFields>& line)
{
    readSensors(companion.sensors, companion.sensorReadings);
    if (!companion.programsRead && programsWanted(companion))
        readPrograms(companion);
    companion.programsRead = false;
    const LineOutcome outcome = takeLine(companion.lineState, line, companion.sensorReadings);
    companion.lineState = outcome.next;
    const std::string_view why = companion.machine.shown == Rest::Unknown
                                     ? unknownReasonText(companion.machine.why)
                                     : std::string_view();
    BarFigures figures = outcome.figures;
    figures.programs = companion.programs.usage.ranked();
    figures.ownProgramsOnly = companion.ownProgramsOnly;
    formatBar(companion.bar, companion.format, figures, why);
    if (!write(companion))
        endBecauseReaderGone(companion);
}

// Shows asleep or idle at once when the state changes, then once a second.
void showRest(Companion& companion, std::int64_t now)
{
    const Rest shown = companion.machine.shown;
    const bool resting = shown == Rest::Asleep || shown == Rest::Idle;
    if (resting && (shown != companion.lastShown || now >= companion.nextRestUpdateMs)) {
        formatRest(companion.bar, companion.format, shown);
        companion.nextRestUpdateMs = now + restUpdateMs;
        if (!write(companion))
            endBecauseReaderGone(companion);
    }
    companion.lastShown = shown;
}

// The machine's readings now: the power files, and the news given.
RestReadings readingsNow(Companion& companion, MonitorNews news)
{
    RestReadings readings{nowMs(), readPowerFiles(companion.power), std::nullopt, news,
                          !companion.ownProgramsRun};
    companion.autosuspendDelayMs = readings.power.autosuspendDelayMs;
    return readings;
}

// Steps the machine with the power files read now and the monitor's news, and does what it
// says, stepping again where it asks (the residencies, a monitor stopped); line is the
// monitor's line that came, if any.
void step(Companion& companion, MonitorNews news, const std::optional<EnginesFields>& line)
{
    RestReadings readings = readingsNow(companion, news);
    for (;;) {
        const RestStep next = stepRest(companion.machine, readings);
        companion.machine = next.next;
        const RestActions& actions = next.actions;
        if (actions.exitStatus) {
            companion.monitor = {};
            companion.exitStatus = actions.exitStatus;
            return;
        }
        if (actions.readSensors) {
            showLine(companion, line);
            if (companion.exitStatus)
                return;
        }
        if (actions.stopMonitor) {
            const int status = companion.ownProgramsRun ? 0 : stopMonitor(companion.monitor);
            companion.monitor = {};
            companion.ownProgramsRun = false;
            readings = readingsNow(companion, {MonitorEvent::Ended, 0, status});
            continue;
        }
        if (actions.readResidencies) {
            readResidencies(companion.power, companion.residencies);
            readings.nowMs = nowMs();
            readings.residenciesMs = std::span<const std::optional<std::int64_t>>(
                companion.residencies.data(), companion.power.residencies.size());
            readings.monitor = {};
            continue;
        }
        if (actions.startMonitor && !start(companion))
            return;
        companion.wakeAtMs = actions.wakeAtMs;
        showRest(companion, readings.nowMs);
        return;
    }
}

// Takes what the monitor wrote: each whole line is a step.
void takeOutput(Companion& companion)
{
    const long got = readOutput(companion.monitor.outputFd, companion.chunk);
    if (got <= 0) {
        closeDescriptor(companion.monitor.outputFd);
        const int status = waitForMonitor(companion.monitor.pid);
        if (refusedForPermission(status)) {
            // The run goes on with the user's own programs; the machine sees no end.
            companion.monitor = {};
            companion.ownProgramsOnly = true;
            start(companion);
            return;
        }
        step(companion, {MonitorEvent::Ended, 0, status < 0 ? 1 : status}, std::nullopt);
        return;
    }
    std::string_view input(companion.chunk.data(), static_cast<std::size_t>(got));
    while (monitorRuns(companion) && !companion.exitStatus &&
           assembleLine(companion.assembly, input)) {
        const auto line =
            companion.assembly.overlong ? std::nullopt : parseEnginesLine(companion.assembly.line);
        step(companion, {MonitorEvent::Line, busiestOf(line), 0}, line);
        startNextLine(companion.assembly);
    }
}

// Takes the menu's requests. Opened while the GPU works, the programs are read at once, so
// that the next line has their figures; closed, they are read no more and named no more.
// Where they are the figures, they are read all the same.
void takeRequests(Companion& companion)
{
    const long got = readOutput(companion.requestsFd, companion.chunk);
    if (got <= 0) {
        // The menu has gone: as closed.
        companion.requestsFd = -1;
        companion.menuOpen = false;
        return;
    }
    std::string_view input(companion.chunk.data(), static_cast<std::size_t>(got));
    while (assembleLine(companion.requests, input)) {
        const auto open = parseMenuRequest(companion.requests.line);
        startNextLine(companion.requests);
        if (!open || *open == companion.menuOpen)
            continue;
        companion.menuOpen = *open;
        if (companion.ownProgramsOnly)
            continue;
        startPrograms(companion);
        if (companion.menuOpen && monitorRuns(companion))
            readPrograms(companion);
    }
}

// A line of the user's own programs: each class's busyness over their clients, and GT 0's
// frequency from sysfs.
void takeOwnProgramsLine(Companion& companion)
{
    // The machine sees the power files first: reading the programs' fdinfo would wake a
    // device that no longer stays active, and it stops the run then.
    step(companion, {}, std::nullopt);
    if (!companion.ownProgramsRun || companion.exitStatus)
        return;
    readPrograms(companion);
    companion.programsRead = true;
    companion.nextOwnLineMs += ownProgramsSpacing(companion);
    EnginesFields line;
    line.busyPercent = companion.programs.usage.busyPercent;
    line.actualMhz[0] = readActualFrequency(companion.frequencyFile);
    step(companion, {MonitorEvent::Line, busiestOf(line), 0}, line);
}

int run(Companion& companion)
{
    companion.assembly.line.reserve(longestLine);
    companion.machine = startRest(companion.power.residencies.size());
    step(companion, {}, std::nullopt);
    while (!companion.exitStatus) {
        if (endingSignal() != 0 && !monitorRuns(companion))
            return 128 + endingSignal();
        const std::int64_t now = nowMs();
        std::int64_t wakeAt = companion.wakeAtMs.value_or(now + restUpdateMs);
        const Rest shown = companion.machine.shown;
        if (shown == Rest::Asleep || shown == Rest::Idle)
            wakeAt = std::min(wakeAt, companion.nextRestUpdateMs);
        if (companion.ownProgramsRun)
            wakeAt = std::min(wakeAt, companion.nextOwnLineMs);
        // Without a monitor, this only waits; with one, its output and its end come first.
        Waited waited{companion.monitor.outputFd, companion.requestsFd};
        const int ready = waitForInput(waited, monitorRuns(companion) && !companion.wakeAtMs
                                                   ? -1
                                                   : std::max<std::int64_t>(wakeAt - now, 0));
        if (ready < 0) {
            fail(companion, "cannot wait", 1);
            break;
        }
        if (waited.requestsReady)
            takeRequests(companion);
        if (waited.monitorReady && monitorRuns(companion))
            takeOutput(companion);
        else if (endingSignal() == 0 && companion.ownProgramsRun &&
                 nowMs() >= companion.nextOwnLineMs)
            takeOwnProgramsLine(companion);
        else if (endingSignal() == 0 && nowMs() >= wakeAt)
            step(companion, {}, std::nullopt);
    }
    return *companion.exitStatus;
}

} // namespace

int main(int argc, char** argv)
{
    const auto format = argc == 3 ? parseBarFormat(argv[1]) : std::nullopt;
    if (!format) {
        writeError("usage: vizozuri-statusbar label|waybar|menu <pci_address>\n");
        return usageError;
    }
    if (!catchEndingSignals()) {
        writeError(std::string("vizozuri-statusbar: cannot catch signals: ") +
                   std::strerror(errno) + "\n");
        return 1;
    }
    Companion companion;
    companion.format = *format;
    companion.pciAddress = argv[2];
    companion.power = findPowerFiles(companion.pciAddress);
    companion.frequencyFile = actualFrequencyFile(companion.pciAddress);
    companion.programs.gpuNodes = findGpuNodes(companion.pciAddress);
    companion.bar = makeBarText(0);
    if (companion.format == BarFormat::Menu) {
        companion.requestsFd = STDIN_FILENO;
        companion.requests.line.reserve(longestLine);
    }
    const int status = run(companion);
    if (!companion.failedTo.empty())
        writeError("vizozuri-statusbar: " + companion.failedTo + ": " +
                   std::strerror(companion.failureError) + "\n");
    return status;
}

// A simulated xe PMU. Preloaded into ViZozuri (LD_PRELOAD), it answers perf_event_open
// (reached through syscall), the PERF_EVENT_IOC_ID ioctl, group reads, close and sleep the
// way the xe driver and the kernel would, for the engines and the workload that a scenario
// file describes. Every other call passes through to the C library. It records each call
// it answers in a log, so a test can check the exact sequence the program made.
//
// The events, by the config word's event id (bits 0-11), engine instance (12-19), engine
// class (20-27) and GT (60-63), as the driver offers them:
//   1 gt-c6-residency (ms)      on every GT. It grows only by the read words CONFIG+=N, and
//                               not while this process holds the GT's forcewake (an open
//                               engine or frequency counter of that GT): a GT kept awake
//                               never enters C6, so the counter stands still (CONFIG=N still
//                               sets it). It holds no forcewake itself
//   2, 3 engine active and total ticks    on each engine the scenario lists
//   4 gt-actual-frequency, 5 gt-requested-frequency (MHz, from Linux 6.16)    on every GT;
//                               every read adds the GT's current frequency to the counter
// "Every GT" is GT 0 and each GT an engines or engine line names, less the no-gt ones. An
// event of any other GT, and events 1, 4 and 5 with an engine class or instance, get ENOENT,
// as the driver's event_param_valid makes it answer.
//
// As the perf core does (kernel/events/core.c), it refuses a caller without CAP_PERFMON or
// CAP_SYS_ADMIN in its effective set with EACCES: every counter when perf_event_paranoid is
// above 1, for each counts the kernel too (exclude_kernel 0), before the driver sees it
// (perf_allow_kernel); and when it is above 0, once the driver has taken the event, a
// CPU-wide counter (pid -1, find_get_context's perf_allow_cpu). The log says
// "open CONFIG none|group fail EACCES" then. The paranoid level is read at the first open;
// the capabilities (capget) at each, as the kernel checks them at each. They are the ones the
// caller holds in its own user namespace, where the kernel counts those of the initial one:
// so a test run as root in a user namespace of its own still opens its counters.
//
// SIMULATED_PMU_SCENARIO names the scenario file; without it the library stays inert.
// SIMULATED_PMU_LOG names the log file. SIMULATED_PMU_COUNTERS names a directory where the
// library publishes, in a file named by the process id and replaced at each open and
// close, what its open counters hold of the device, as a simulated device reads it:
// "open N" (each holds a runtime-PM reference, gt-c6-residency too), then "engine GT N"
// (events 2 and 3) and "frequency GT N" (events 4 and 5): the events that hold that GT's
// forcewake, the frequency ones from Linux 6.16. The file goes at a normal exit; the reader
// leaves out the files of processes gone. Scenario lines ('#' starts a comment):
//   type N                      the PMU's perf type (default the one tests/simulated_pmu/type
//                               holds); other types get ENOENT
//   engines GT CLASS COUNT      instances 0 .. COUNT-1 of CLASS exist on GT; classes 0 to 3
//                               are counted, and 4 (compute) exists as on real GPUs
//   engine GT CLASS INSTANCE    one instance exists
//   no-frequency                events 4 and 5 exist on no GT (Linux 6.15)
//   no-gt GT                    GT does not exist, so none of its events opens (ENOENT):
//                               since Linux 6.19 an administrator may disable the primary
//                               GT (GT 0) through configfs
//   no-engine-activity          the firmware lacks engine activity: every engine event
//                               gets ENOENT, as the driver's event_init answers
//   directory PATH              the PMU's sysfs directory, which remove-directory removes
//                               (default /sys/bus/event_source/devices/xe_0000_03_00.0)
//   fail-open CONFIG ERRNO      every open of CONFIG fails with ERRNO
//   fail-id CONFIG|all ERRNO    the id request for CONFIG (or every one) fails
//   real-sleep                  sleep really waits (by default it returns at once)
//   file-capability             the program holds CAP_PERFMON from its start, as a binary
//                               given cap_perfmon=ep does (the loader preloads nothing into
//                               such a binary, so this stands in for it), until it sets its
//                               capabilities itself (a capset that succeeds)
//   work-file PATH              an engine's active ticks grow only while PATH names its GT
//                               (one id a line, as simulated-device --work keeps it), so the
//                               busyness follows a simulated device's timeline; no file, no
//                               work. The total ticks and the frequencies run on regardless
//   repeat N                    the read line above answers N more reads in a row
//   read WORD...                the next group read; reads run in order, then start over.
//                               The words of a read line:
//     time=NS        the enabled time advances by NS (default 1000000000)
//     freq=MHZ       GT 0's actual frequency from now on (default 1250); as the driver does,
//                    every read adds the current MHz to each of GT 0's actual frequency
//                    counters, whatever the time
//     freq@N=MHZ     the same for GT N (default 1250)
//     requested=MHZ  GT 0's requested frequency from now on, added to its requested
//                    frequency counters as freq is (default: GT 0's actual frequency,
//                    following it until a requested word sets it)
//     requested@N=MHZ  the same for GT N
//     CONFIG+=N      that counter grows by N         CONFIG=N   that counter is set to N
//     shuffle        the entries come in reverse     unknown=CONFIG   its entry has a foreign id
//     nr=N           the record's count says N, whatever it holds
//     zero-bytes     the read returns 0 bytes and leaves the buffer alone
//     fail=ERRNO     the read fails with ERRNO
//     detach         the PMU is unregistered on Linux 6.16 and later: as the perf core
//                    does, every event leaves the group and freezes, so from this read on
//                    the record holds the leader alone with its value and the enabled time
//                    frozen, and reads still succeed
//     stop           the PMU is unregistered on Linux 6.15: the perf core leaves the events
//                    in the group, but the driver stops updating them, so from this read on
//                    the record stays whole, its enabled time runs on and every counter
//                    stands still
//     remove-directory  the PMU's directory disappears from sysfs
//     unplug         detach and remove-directory
// Numbers are decimal, or hexadecimal after 0x. A malformed number, an unknown line or read
// word, and a repeat before any read are violations (scenario.cpp reads the file).
#include "simulation.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <linux/perf_event.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace simulated_pmu {

Simulation& simulation()
{
    static Simulation* instance = new Simulation; // outlives every destructor that logs
    return *instance;
}

void record(const char* format, ...)
{
    FILE* log = simulation().log;
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    std::fputc('\n', log);
    std::fflush(log);
}

void violation(const std::string& what)
{
    record("violation %s", what.c_str());
    std::fprintf(stderr, "simulated PMU: %s\n", what.c_str());
}

} // namespace simulated_pmu

namespace {

using simulated_pmu::Counter;
using simulated_pmu::gtCount;
using simulated_pmu::loadScenario;
using simulated_pmu::ReadStep;
using simulated_pmu::record;
using simulated_pmu::Simulation;
using simulated_pmu::simulation;
using simulated_pmu::violation;

// What the driver and the perf core know of the monitor's counters: the read format every
// counter must ask for, the events the driver offers and where the config word holds them.
constexpr std::uint64_t expectedReadFormat =
    PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_ID | PERF_FORMAT_GROUP;
constexpr std::uint32_t expectedAttributeSize = 144;
constexpr std::uint64_t c6ResidencyEvent = 1;
constexpr std::uint64_t activeTicksEvent = 2;
constexpr std::uint64_t totalTicksEvent = 3;
constexpr std::uint64_t actualFrequencyEvent = 4;
constexpr std::uint64_t requestedFrequencyEvent = 5;
constexpr std::uint64_t eventMask = 0xfff;
constexpr int instanceShift = 12;
constexpr int classShift = 20;
constexpr int gtShift = 60;
constexpr std::uint64_t fieldMask = 0xff;
// The id an unknown= entry carries: no counter has it.
constexpr std::uint64_t foreignId = 0xf0f0f0f0;

std::uint64_t eventOf(std::uint64_t config)
{
    return config & eventMask;
}

// Always below gtCount: the GT field is the word's top four bits.
int gtOf(std::uint64_t config)
{
    return static_cast<int>(config >> gtShift);
}

bool isEngineEvent(std::uint64_t config)
{
    return eventOf(config) == activeTicksEvent || eventOf(config) == totalTicksEvent;
}

bool isFrequencyEvent(std::uint64_t config)
{
    return eventOf(config) == actualFrequencyEvent || eventOf(config) == requestedFrequencyEvent;
}

template <typename Function> Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start()
{
    const char* scenario = std::getenv("SIMULATED_PMU_SCENARIO");
    if (scenario == nullptr)
        return;
    Simulation& sim = simulation();
    if (const char* logPath = std::getenv("SIMULATED_PMU_LOG"))
        sim.log = std::fopen(logPath, "ae");
    if (const char* counters = std::getenv("SIMULATED_PMU_COUNTERS"))
        sim.countersDirectory = counters;
    loadScenario(scenario);
    sim.active = true;
}

// The file a simulated device reads this process's open counters from.
std::string publishedPath()
{
    return simulation().countersDirectory + "/" + std::to_string(getpid());
}

__attribute__((destructor)) void finish()
{
    for (const auto& [fd, counter] : simulation().counters)
        record("open-at-exit 0x%llx", static_cast<unsigned long long>(counter.config));
    if (!simulation().countersDirectory.empty())
        unlink(publishedPath().c_str());
}

// Replaces the published file whole, so that a reader never sees half of it.
void publishCounters()
{
    const Simulation& sim = simulation();
    if (sim.countersDirectory.empty())
        return;
    std::map<std::pair<std::string, std::uint64_t>, int> held;
    for (const auto& [fd, counter] : sim.counters) {
        const std::uint64_t gt = counter.config >> gtShift;
        if (isEngineEvent(counter.config))
            ++held[{"engine", gt}];
        else if (isFrequencyEvent(counter.config))
            ++held[{"frequency", gt}];
    }
    std::string text = "open " + std::to_string(sim.counters.size()) + "\n";
    for (const auto& [what, count] : held)
        text += what.first + " " + std::to_string(what.second) + " " + std::to_string(count) + "\n";
    const std::string path = publishedPath();
    const std::string spare = sim.countersDirectory + "/." + std::to_string(getpid()) + ".new";
    const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    static const auto realClose = real<int (*)(int)>("close");
    realClose(fd);
    if (!whole || rename(spare.c_str(), path.c_str()) != 0)
        violation("cannot publish the open counters in " + sim.countersDirectory);
}

// GT 0, and each GT that has engines, unless the scenario removed it.
bool gtExists(int gt)
{
    const Simulation& sim = simulation();
    return (gt == 0 || sim.namedGts.contains(gt)) && !sim.missingGts.contains(gt);
}

bool eventExists(std::uint64_t config)
{
    const Simulation& sim = simulation();
    const std::uint64_t event = eventOf(config);
    const auto instance = static_cast<int>((config >> instanceShift) & fieldMask);
    const auto engineClass = static_cast<int>((config >> classShift) & fieldMask);
    const int gt = gtOf(config);
    const std::uint64_t rebuilt = event | std::uint64_t(instance) << instanceShift |
                                  std::uint64_t(engineClass) << classShift |
                                  std::uint64_t(gt) << gtShift;
    // The driver answers ENOENT for any event of a GT that does not exist.
    if (rebuilt != config || !gtExists(gt))
        return false;
    // A GT's own events take no engine: the driver refuses them with a class or an instance.
    const bool wholeGt = engineClass == 0 && instance == 0;
    if (event == c6ResidencyEvent)
        return wholeGt;
    if (isFrequencyEvent(config))
        return sim.frequency && wholeGt;
    return sim.engineActivity && isEngineEvent(config) &&
           sim.engines.contains({gt, engineClass, instance});
}

// What the kernel checks and what ViZozuri promises: 144 bytes, zero but four fields.
bool attributesValid(const unsigned char* block, std::uint64_t& config, std::uint32_t& type)
{
    perf_event_attr known{};
    std::uint32_t size = 0;
    std::memcpy(&size, block + offsetof(perf_event_attr, size), sizeof size);
    if (size != expectedAttributeSize) {
        violation("attribute size " + std::to_string(size));
        return false;
    }
    std::uint64_t readFormat = 0;
    std::memcpy(&type, block + offsetof(perf_event_attr, type), sizeof type);
    std::memcpy(&config, block + offsetof(perf_event_attr, config), sizeof config);
    std::memcpy(&readFormat, block + offsetof(perf_event_attr, read_format), sizeof readFormat);
    if (readFormat != expectedReadFormat) {
        violation("read_format " + std::to_string(readFormat));
        return false;
    }
    std::array<unsigned char, expectedAttributeSize> others{};
    std::memcpy(others.data(), block, others.size());
    const auto clear = [&](std::size_t offset, std::size_t length) {
        std::memset(others.data() + offset, 0, length);
    };
    clear(offsetof(perf_event_attr, type), sizeof known.type);
    clear(offsetof(perf_event_attr, size), sizeof known.size);
    clear(offsetof(perf_event_attr, config), sizeof known.config);
    clear(offsetof(perf_event_attr, read_format), sizeof known.read_format);
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (others[i] != 0) {
            violation("attribute byte " + std::to_string(i) + " is not zero");
            return false;
        }
    }
    return true;
}

long fail(int error)
{
    errno = error;
    return -1;
}

// kernel.perf_event_paranoid, read once: a fixture may lay another /proc over the real one
// later on.
int paranoid()
{
    static const int level = [] {
        int value = 0;
        FILE* file = std::fopen("/proc/sys/kernel/perf_event_paranoid", "re");
        const bool read = file != nullptr && std::fscanf(file, "%d", &value) == 1;
        if (file != nullptr)
            std::fclose(file);
        if (read)
            return value;
        violation("cannot read /proc/sys/kernel/perf_event_paranoid");
        return 2; // the kernel's default
    }();
    return level;
}

// Whether the caller passes the perf core's perfmon_capable().
bool perfmonCapable()
{
    if (simulation().fileCapability)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
    static const auto next = real<long (*)(long, ...)>("syscall");
    if (next(SYS_capget, &header, sets.data()) != 0) {
        violation(std::string("capget: ") + std::strerror(errno));
        return false;
    }
    const auto effective = [&sets](unsigned capability) {
        return (sets[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
    };
    return effective(CAP_PERFMON) || effective(CAP_SYS_ADMIN);
}

// The kernel takes pid, cpu and group_fd as ints, so only their low 32 bits count.
long openCounter(const void* attributes, int pid, int cpu, int groupFd, unsigned long flags)
{
    Simulation& sim = simulation();
    std::uint64_t config = 0;
    std::uint32_t type = 0;
    if (!attributesValid(static_cast<const unsigned char*>(attributes), config, type))
        return fail(EINVAL);
    if (pid != -1 || cpu != 0 || flags != PERF_FLAG_FD_CLOEXEC) {
        violation("pid " + std::to_string(pid) + " cpu " + std::to_string(cpu) + " flags " +
                  std::to_string(flags));
        return fail(EINVAL);
    }
    const auto leader = sim.counters.find(groupFd);
    if (groupFd != -1 && (leader == sim.counters.end() || leader->second.leader != groupFd)) {
        violation("group descriptor " + std::to_string(groupFd) + " is not a leader's");
        return fail(EINVAL);
    }
    const char* where = groupFd == -1 ? "none" : "group";
    const bool capable = perfmonCapable();
    const bool kernelRefused = !capable && paranoid() > 1;
    const bool cpuWideRefused = !capable && pid == -1 && paranoid() > 0;
    if (kernelRefused) {
        record("open 0x%llx %s fail EACCES", static_cast<unsigned long long>(config), where);
        return fail(EACCES);
    }
    const auto failure = sim.failOpen.find(config);
    const int error = static_cast<int>(type) != sim.type ? ENOENT
                      : !eventExists(config)             ? ENOENT
                      : cpuWideRefused                   ? EACCES
                      : failure != sim.failOpen.end()    ? failure->second
                                                         : 0;
    if (error != 0) {
        record("open 0x%llx %s fail%s", static_cast<unsigned long long>(config), where,
               cpuWideRefused && error == EACCES ? " EACCES" : "");
        return fail(error);
    }
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int leaderFd = groupFd == -1 ? fd : groupFd;
    sim.counters[fd] = Counter{config, sim.nextId, leaderFd, 0, {}};
    sim.nextId -= 7; // unique, and not in open order, as nothing promises that
    sim.counters[leaderFd].members.push_back(fd);
    record("open 0x%llx %s ok", static_cast<unsigned long long>(config), where);
    publishCounters();
    return fd;
}

// Whether the work file names gt (true when the scenario has none). Read into a buffer on
// the stack, so that the read path still allocates nothing.
bool gtWorks(std::uint64_t gt)
{
    const Simulation& sim = simulation();
    if (sim.workFile.empty())
        return true;
    std::array<char, 256> text{};
    const int fd = ::open(sim.workFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    static const auto realRead = real<ssize_t (*)(int, void*, std::size_t)>("read");
    static const auto realClose = real<int (*)(int)>("close");
    const ssize_t length = realRead(fd, text.data(), text.size() - 1);
    realClose(fd);
    if (length <= 0)
        return false;
    // The zero after the text ends its last id.
    std::uint64_t id = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= static_cast<std::size_t>(length); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            id = id * 10 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        } else if (digits && id == gt) {
            return true;
        } else {
            id = 0;
            digits = false;
        }
    }
    return false;
}

// The counters of a group that still counts move on by one read.
void advance(Counter& leader, const ReadStep& step)
{
    Simulation& sim = simulation();
    sim.timeEnabled += step.time;
    for (std::size_t gt = 0; gt < gtCount; ++gt) {
        if (step.actualMhz[gt] >= 0)
            sim.actualMhz[gt] = step.actualMhz[gt];
        if (step.requestedMhz[gt] >= 0)
            sim.requestedMhz[gt] = step.requestedMhz[gt];
    }
    // The events stay enabled, so their time runs on, but the driver no longer reads them.
    if (sim.stopped)
        return;
    // A GT held in forcewake by any counter of this process never enters C6.
    std::array<bool, gtCount> awake{};
    for (const auto& [fd, counter] : sim.counters)
        if (isEngineEvent(counter.config) || isFrequencyEvent(counter.config))
            awake[static_cast<std::size_t>(gtOf(counter.config))] = true;
    for (const int fd : leader.members) {
        Counter& counter = sim.counters[fd];
        const std::uint64_t event = eventOf(counter.config);
        const auto gt = static_cast<std::size_t>(gtOf(counter.config));
        // A frequency is no count: as the driver does, every read adds the current MHz.
        const std::int64_t requested = sim.requestedMhz[gt];
        if (event == actualFrequencyEvent)
            counter.value += static_cast<std::uint64_t>(sim.actualMhz[gt]);
        else if (event == requestedFrequencyEvent)
            counter.value +=
                static_cast<std::uint64_t>(requested >= 0 ? requested : sim.actualMhz[gt]);
        const bool still =
            (event == activeTicksEvent && !gtWorks(gt)) || (event == c6ResidencyEvent && awake[gt]);
        for (const auto& [config, increase] : step.increases)
            if (counter.config == config && !still)
                counter.value += increase;
        for (const auto& [config, value] : step.settings)
            if (counter.config == config)
                counter.value = value;
    }
}

ssize_t readGroup(Counter& leader, void* buffer, std::size_t count)
{
    Simulation& sim = simulation();
    if (sim.reads.empty())
        sim.reads.emplace_back();
    const ReadStep& step = sim.reads[sim.nextRead];
    if (++sim.timesAnswered == step.times) {
        sim.timesAnswered = 0;
        sim.nextRead = (sim.nextRead + 1) % sim.reads.size();
    }
    if (step.error != 0) {
        record("read fail %d", step.error);
        errno = step.error;
        return -1;
    }
    if (step.zeroBytes) {
        record("read 0");
        return 0;
    }
    if (step.detach && !sim.detached) {
        sim.detached = true;
        leader.members.resize(1);
        record("detach");
    }
    if (step.stop && !sim.stopped) {
        sim.stopped = true;
        record("stop");
    }
    if (step.removeDirectory) {
        std::error_code ignored;
        std::filesystem::remove_all(sim.directory, ignored);
        record("remove-directory %s", sim.directory.c_str());
    }
    if (!sim.detached)
        advance(leader, step);
    const std::size_t entries = leader.members.size();
    const std::size_t needed = 16 * (entries + 1);
    if (count < needed) {
        record("read fail %d", ENOSPC);
        errno = ENOSPC;
        return -1;
    }
    const std::uint64_t nr =
        step.reportedCount < 0 ? entries : static_cast<std::uint64_t>(step.reportedCount);
    // Written straight into the reader's buffer: the read path allocates nothing, so an
    // allocation counter preloaded beside it counts the program's allocations alone.
    const auto put = [buffer](std::size_t word, std::uint64_t value) {
        std::memcpy(static_cast<unsigned char*>(buffer) + word * sizeof value, &value,
                    sizeof value);
    };
    put(0, nr);
    put(1, sim.timeEnabled);
    for (std::size_t i = 0; i < entries; ++i) {
        const int fd = leader.members[step.shuffle ? entries - 1 - i : i];
        const Counter& counter = sim.counters[fd];
        const bool foreign = step.unknownConfig >= 0 &&
                             counter.config == static_cast<std::uint64_t>(step.unknownConfig);
        put(2 + 2 * i, counter.value);
        put(3 + 2 * i, foreign ? foreignId : counter.id);
    }
    const std::size_t bytes = needed;
    record("read %zu", bytes);
    return static_cast<ssize_t>(bytes);
}

} // namespace

// The monitor's calls through syscall() take five arguments at most (perf_event_open's),
// and only as many are read: a sixth would come from the caller's stack, past what it passed.
extern "C" long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    std::array<long, 5> a{};
    for (long& argument : a)
        argument = va_arg(args, long);
    va_end(args);
    if (number == SYS_perf_event_open && simulation().active)
        return openCounter(reinterpret_cast<const void*>(a[0]), static_cast<int>(a[1]),
                           static_cast<int>(a[2]), static_cast<int>(a[3]),
                           static_cast<unsigned long>(a[4]));
    static const auto next = real<long (*)(long, ...)>("syscall");
    const long result = next(number, a[0], a[1], a[2], a[3], a[4]);
    // The sets the program chose replace those its file capability gave it.
    if (number == SYS_capset && result == 0)
        simulation().fileCapability = false;
    return result;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    Simulation& sim = simulation();
    const auto counter = sim.counters.find(fd);
    if (!sim.active || counter == sim.counters.end()) {
        static const auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
        return next(fd, request, argument);
    }
    const std::uint64_t config = counter->second.config;
    if (request != PERF_EVENT_IOC_ID) {
        violation("ioctl request " + std::to_string(request));
        return static_cast<int>(fail(EINVAL));
    }
    const auto failure = sim.failId.find(config);
    const int error = failure != sim.failId.end() ? failure->second : sim.failEveryId;
    if (error != 0) {
        record("id 0x%llx fail", static_cast<unsigned long long>(config));
        return static_cast<int>(fail(error));
    }
    *static_cast<std::uint64_t*>(argument) = counter->second.id;
    record("id 0x%llx ok", static_cast<unsigned long long>(config));
    return 0;
}

extern "C" ssize_t read(int fd, void* buffer, std::size_t count)
{
    Simulation& sim = simulation();
    const auto counter = sim.counters.find(fd);
    if (!sim.active || counter == sim.counters.end()) {
        static const auto next = real<ssize_t (*)(int, void*, std::size_t)>("read");
        return next(fd, buffer, count);
    }
    if (counter->second.leader != fd) {
        violation("read of a group member that does not lead");
        return fail(EINVAL);
    }
    return readGroup(counter->second, buffer, count);
}

extern "C" int close(int fd)
{
    Simulation& sim = simulation();
    if (sim.active) {
        const auto counter = sim.counters.find(fd);
        if (counter != sim.counters.end()) {
            record("close 0x%llx", static_cast<unsigned long long>(counter->second.config));
            sim.counters.erase(counter);
            const int closed = real<int (*)(int)>("close")(fd);
            publishCounters(); // once the descriptor is gone, as the driver lets go then
            return closed;
        }
    }
    static const auto next = real<int (*)(int)>("close");
    return next(fd);
}

extern "C" unsigned int sleep(unsigned int seconds)
{
    const Simulation& sim = simulation();
    if (!sim.active) {
        static const auto next = real<unsigned int (*)(unsigned int)>("sleep");
        return next(seconds);
    }
    record("sleep %u", seconds);
    if (sim.realSleep) {
        static const auto next = real<unsigned int (*)(unsigned int)>("sleep");
        return next(seconds);
    }
    return 0;
}
// The status-bar companion under a simulated xe device whose runtime power management
// behaves as the driver's, with the real monitor on the simulated PMU: over a timeline of
// rest, work and rest it shows the states in order, reads nothing of the driver while the
// device is suspended, and runs no monitor while it says asleep or idle.
#include "sandbox.h"
#include "scratch_directory.h"
#include "simulated_device_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The script's tail: it samples, ten times a second, the monitor's pid before and after the
// bar's last label, so that a label seen between two sightings of the same monitor was shown
// while it ran, until the simulator ends; then it ends the companion.
const std::string sampling = R"script(
children() { cat "/proc/$companion/task/$companion/children" 2>/dev/null | tr -d ' '; }
while kill -0 "$simulator" 2>/dev/null; do
  before=$(children)
  label=$(tail -n 1 "$scratch/labels")
  after=$(children)
  echo "sample ${before:-none} ${after:-none} $label"
  sleep 0.1
done
wait "$simulator"
echo "simulator status $?"
kill "$companion"
wait "$companion"
echo "companion status $?"
# A monitor ended by a signal leaves its published counters behind.
rm -f "$scratch"/counters/*
)script";

// After the arguments of a script in the sandbox, with the monitor's run on the simulated PMU
// as "$@" (tools/run-simulated's command line): the monitor on the PATH that the companion
// gets, and the rest of that command for the companion's own run there, which its monitor
// inherits.
const std::string monitorOnPath = R"script(
device=/sys/bus/pci/devices/0000:03:00.0
mkdir "$scratch/bin"
run_simulated=$1 libraries=$3 scenario=$4
ln -s "$2" "$scratch/bin/vizozuri-engines"
# start_simulator [OPTION...]: the simulated device over the timeline, returning once its
# power files are laid; simulator is then its process.
start_simulator() {
  "$simulator" --counters "$scratch/counters" --log "$scratch/log" --work "$scratch/work" "$@" \
    "$device" "$scratch/timeline" "$scratch/summary" &
  simulator=$!
  for i in $(seq 1 100); do
    [ -e "$device/power/runtime_status" ] && break
    sleep 0.05
  done
}
)script";

// The script runs in the sandbox, with the monitor's run on the simulated PMU after its own
// arguments.
const std::string script = R"script(
set -u
scratch=$1 simulator=$2 companion=$3
shift 3
)script" + monitorOnPath + R"script(
start_simulator
PATH=$scratch/bin:$PATH SIMULATED_PMU_COUNTERS=$scratch/counters \
  "$run_simulated" "$companion" "$libraries" "$scenario" label 0000:03:00.0 >"$scratch/labels" &
companion=$!
)script" + sampling;

// The same for a user who granted nothing: two programs of the user's on the GPU, whose
// cycles grow while the timeline works, in a fixture /proc whose fdinfo directories the
// simulator counts as references; perf_event_paranoid 2 there, as Debian's, so that the
// simulated PMU refuses the monitor and the companion alike. The companion runs as nobody
// with no capability and sees the fixture as /proc; the script keeps the machine's.
const std::string fallbackScript = R"script(
set -u
scratch=$1 simulator=$2 companion=$3 clients=$4
shift 4
)script" + monitorOnPath + R"script(
# What nobody reaches: the scratch directory, the scenario, the PMU's log and the counters.
chmod 755 "$scratch"
chmod 1777 "$scratch/counters"
cp "$scenario" "$scratch/scenario"
install -o 65534 -m 644 /dev/null "$scratch/pmu.log"
"$clients" --work "$scratch/work" "$scratch/proc" \
  4242:glxgears:5:7:0000:03:00.0:rcs=37,vcs=15:2048 4243:inference:9:8:0000:03:00.0:ccs=80:1024 &
clients=$!
for i in $(seq 1 100); do
  [ -e "$scratch/proc/4243/fdinfo/9" ] && break
  sleep 0.05
done
echo 2 >"$scratch/proc/sys/kernel/perf_event_paranoid"
start_simulator --fdinfo "$scratch/proc/4242/fdinfo" --fdinfo "$scratch/proc/4243/fdinfo"
PATH=$scratch/bin:$PATH unshare --mount sh -c 'mount --bind "$0" /proc &&
  exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
    env "$@"' "$scratch/proc" SIMULATED_PMU_LOG="$scratch/pmu.log" \
  SIMULATED_PMU_COUNTERS="$scratch/counters" "$run_simulated" "$companion" "$libraries" \
  "$scratch/scenario" label 0000:03:00.0 >"$scratch/labels" &
companion=$!
)script" + sampling + R"script(
kill "$clients"
wait "$clients"
)script";

struct Samples {
    std::vector<std::string> labels;    // each label once, in the order first seen
    std::vector<std::string> whileHeld; // asleep or idle seen while a monitor ran
    std::map<std::string, std::string> ends;
};

Samples samplesOf(const std::string& out)
{
    Samples samples;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, before, after;
        words >> kind >> before >> after;
        if (kind != "sample") {
            samples.ends[kind + " " + before] = after;
            continue;
        }
        std::string label;
        std::getline(words >> std::ws, label);
        if (label.empty())
            continue;
        if (samples.labels.empty() || samples.labels.back() != label)
            samples.labels.push_back(label);
        if ((label == "GPU asleep" || label == "GPU idle") && before != "none" && before == after)
            samples.whileHeld.push_back(line);
    }
    return samples;
}

struct CompanionRun {
    std::string out;
    std::string err;
    Samples samples;
    std::map<std::string, std::string> summary;
    std::string log;
};

// Render on GT 0, 50 % busy while the work runs.
const std::string renderAtWork = "engines 0 0 1\nread 0x2+=500 0x3+=1000\n";

// Runs the sandbox, the companion in it, and gathers what the run left in scratch.
CompanionRun runInSandbox(sandbox::Options& options, const ScratchDirectory& scratch)
{
    options.timeout = std::chrono::milliseconds(100'000);
    const auto result = sandbox::run(options);
    CompanionRun run;
    run.out = result.out;
    run.err = result.timedOut ? "timed out" : result.err;
    run.samples = samplesOf(result.out);
    run.summary = summaryOf(readWhole(scratch.file("summary")));
    run.log = readWhole(scratch.file("log"));
    return run;
}

// Runs the companion over the timeline, the engines' scenario lines given.
CompanionRun runCompanion(const std::string& timeline, const std::string& engines = renderAtWork)
{
    const std::string device = "device";
    const ScratchDirectory scratch(
        simulatedDeviceNames(device, {"hwmon"},
                             {"counters", "timeline", "summary", "log", "labels", "work",
                              "bin/vizozuri-engines", "bin"}));
    CompanionRun run;
    if (scratch.path.empty()) {
        run.err = scratch.why;
        return run;
    }
    mkdir(scratch.file(device).c_str(), 0755);
    mkdir(scratch.file(device + "/hwmon").c_str(), 0755);
    mkdir(scratch.file("counters").c_str(), 0755);
    std::ofstream(scratch.file("timeline")) << timeline;

    sandbox::Options options = sandbox::simulatedPmuOptions("real-sleep\nwork-file " +
                                                            scratch.file("work") + "\n" + engines);
    options.fixture.push_back({sandbox::Entry::PciDevice, "0000:03:00.0", scratch.file(device)});
    options.program = ENGINES_BINARY;
    options.wrapper = {
        "bash", "-c", script, "script", scratch.path, SIMULATED_DEVICE_BINARY, STATUSBAR_BINARY};
    options.wrapperStartsSimulatedRun = true;
    return runInSandbox(options, scratch);
}

// Runs the companion as nobody over the timeline, with the user's two programs on the GPU
// and GT 0's frequency in sysfs: the monitor's counters are refused, and the fallback reads
// the programs' fdinfo. The simulated PMU's log comes back in pmuLog.
CompanionRun runFallback(const std::string& timeline, std::string& pmuLog)
{
    const std::string device = "device";
    std::vector<std::string> names{device + "/tile0/gt0/freq0/act_freq",
                                   device + "/tile0/gt0/freq0"};
    for (const std::string& name :
         simulatedDeviceNames(device, {"hwmon", "drm/card0", "drm/renderD128", "drm"},
                              {"counters", "timeline", "summary", "log", "labels", "work",
                               "scenario", "pmu.log", "bin/vizozuri-engines", "bin"}))
        names.push_back(name);
    for (const char* client : {"4242/fd/5", "4242/fdinfo/5", "4243/fd/9", "4243/fdinfo/9"})
        names.push_back("proc/" + std::string(client));
    for (const char* directory :
         {"4242/comm", "4242/fd", "4242/fdinfo", "4242", "4243/comm", "4243/fd", "4243/fdinfo",
          "4243", "sys/kernel/perf_event_paranoid", "sys/kernel", "sys", ".fdinfo.new"})
        names.push_back("proc/" + std::string(directory));
    names.push_back("proc");
    const ScratchDirectory scratch(names);
    if (scratch.path.empty()) {
        CompanionRun failed;
        failed.err = scratch.why;
        return failed;
    }
    for (const char* directory : {"", "/hwmon", "/drm", "/drm/card0", "/drm/renderD128", "/tile0",
                                  "/tile0/gt0", "/tile0/gt0/freq0"})
        mkdir(scratch.file(device + directory).c_str(), 0755);
    std::ofstream(scratch.file(device + "/tile0/gt0/freq0/act_freq")) << "1250\n";
    mkdir(scratch.file("counters").c_str(), 0755);
    std::ofstream(scratch.file("timeline")) << timeline;

    sandbox::Options options = sandbox::simulatedPmuOptions(
        "real-sleep\nwork-file " + scratch.file("work") + "\n" + renderAtWork);
    options.fixture.push_back({sandbox::Entry::PciDevice, "0000:03:00.0", scratch.file(device)});
    options.program = ENGINES_BINARY;
    options.wrapper = {"bash",           "-c",         fallbackScript,
                       "script",         scratch.path, SIMULATED_DEVICE_BINARY,
                       STATUSBAR_BINARY, DRM_CLIENTS};
    options.wrapperStartsSimulatedRun = true;
    CompanionRun run = runInSandbox(options, scratch);
    pmuLog = readWhole(scratch.file("pmu.log"));
    return run;
}

// The labels seen, with asleep and idle taken together as resting.
std::vector<std::string> restsOf(const std::vector<std::string>& labels)
{
    std::vector<std::string> rests;
    for (const std::string& label : labels) {
        const std::string rest = label == "GPU asleep" || label == "GPU idle" ? "resting" : label;
        if (rests.empty() || rests.back() != rest)
            rests.push_back(rest);
    }
    return rests;
}

TEST(CompanionRest, DiscreteGpuSleepsThenShowsTheWorkThenSleepsAgainReadingNothingAsleep)
{
    REQUIRE_SANDBOX();
    CompanionRun run = runCompanion("kind discrete\nidle 5s\nwork 8s 0\nidle 8s\n");
    ASSERT_EQ(run.err, "");
    EXPECT_EQ(run.samples.ends["simulator status"], "0") << run.out;
    // "GPU" alone until the monitor's first line, its figures while the work runs, and its
    // quiet lines after it (the engine's total ticks move on, its active ones do not), until
    // it is stopped.
    EXPECT_EQ(restsOf(run.samples.labels),
              (std::vector<std::string>{"resting", "GPU", "GPU 1250 MHz, R 50%",
                                        "GPU 1250 MHz, R 0%", "resting"}))
        << run.out;
    EXPECT_EQ(run.samples.labels.back(), "GPU asleep") << run.out;
    EXPECT_EQ(run.samples.whileHeld, std::vector<std::string>{}) << run.out;
    EXPECT_EQ(run.summary.at("xe_accesses_while_suspended"), "0") << run.log;
    // SIGTERM with no monitor to pass it on to ends the companion itself.
    EXPECT_EQ(run.samples.ends["companion status"], "143") << run.out;
}

TEST(CompanionRest, IntegratedGpuRestsThenShowsTheWorkThenRestsAgain)
{
    REQUIRE_SANDBOX();
    CompanionRun run = runCompanion("kind integrated\nidle 5s\nwork 8s 0\nidle 8s\n");
    ASSERT_EQ(run.err, "");
    EXPECT_EQ(run.samples.ends["simulator status"], "0") << run.out;
    EXPECT_EQ(run.samples.labels,
              (std::vector<std::string>{"GPU idle", "GPU", "GPU 1250 MHz, R 50%",
                                        "GPU 1250 MHz, R 0%", "GPU idle"}))
        << run.out;
    EXPECT_EQ(run.samples.whileHeld, std::vector<std::string>{}) << run.out;
}

// A user who granted nothing: the figures are the user's own programs', read only while the
// GPU works, and none of their fdinfo, each of which wakes xe, is read while it sleeps.
TEST(CompanionRest, FallbackReadsTheProgramsOnlyWhileTheGpuWorks)
{
    REQUIRE_SANDBOX();
    if (geteuid() != 0)
        SKIP_OR_FAIL("running the companion as user 65534 needs root");
    std::string pmuLog;
    CompanionRun run = runFallback("kind discrete\nidle 5s\nwork 8s 0\nidle 8s\n", pmuLog);
    // The monitor's message alone, once: the companion does not start it again.
    ASSERT_EQ(run.err, "Failed opening any event\n");
    EXPECT_EQ(run.samples.ends["simulator status"], "0") << run.out;
    // Both were refused as the perf core refuses them, which is what makes it fall back.
    EXPECT_NE(pmuLog.find(" fail EACCES"), std::string::npos) << pmuLog;
    EXPECT_EQ(pmuLog.find("violation"), std::string::npos) << pmuLog;
    // Their cycles grow while the work runs. Once it ends, the device suspends between two
    // reads and the run stops there, without quiet lines: the one line over the work's end
    // may show a part of it.
    const std::string working = "GPU 1250 MHz, R 37%, V 15%, C 80%";
    std::vector<std::string> rests = restsOf(run.samples.labels);
    if (rests.size() == 5 && rests[3].starts_with("GPU 1250 MHz, R "))
        rests.erase(rests.begin() + 3);
    EXPECT_EQ(rests, (std::vector<std::string>{"resting", "GPU", working, "resting"})) << run.out;
    EXPECT_EQ(run.samples.labels.back(), "GPU asleep") << run.out;
    // The programs were read, and counted, while the GPU was awake: the zeros below say
    // something.
    EXPECT_GT(std::stoll(run.summary.at("fdinfo_accesses")), 0) << run.log;
    EXPECT_EQ(run.summary.at("fdinfo_accesses_while_suspended"), "0") << run.log;
    EXPECT_EQ(run.summary.at("xe_accesses_while_suspended"), "0") << run.log;
    EXPECT_EQ(run.samples.ends["companion status"], "143") << run.out;
}

// Inference on the compute engines alone: the label shows it, and the monitor is not stopped
// for quiet Render while compute works.
TEST(CompanionRest, ComputeWorkAloneShowsAndKeepsTheMonitorRunning)
{
    REQUIRE_SANDBOX();
    CompanionRun run = runCompanion("kind discrete\nidle 5s\nwork 8s 0\nidle 8s\n",
                                    "engines 0 0 1\nengines 0 4 1\nread 0x2+=0 0x3+=1000 "
                                    "0x400002+=500 0x400003+=1000\n");
    ASSERT_EQ(run.err, "");
    EXPECT_EQ(restsOf(run.samples.labels),
              (std::vector<std::string>{"resting", "GPU", "GPU 1250 MHz, R 0%, C 50%",
                                        "GPU 1250 MHz, R 0%, C 0%", "resting"}))
        << run.out;
    EXPECT_EQ(run.samples.whileHeld, std::vector<std::string>{}) << run.out;
}

// With no monitor running, a bar that has gone ends the companion with 32, as it would end
// the monitor; nothing is started for it.
TEST(CompanionRest, AsleepEndsWith32OnceTheBarHasGone)
{
    REQUIRE_SANDBOX();
    const std::string device = "device";
    const ScratchDirectory scratch({device + "/power/runtime_status", device + "/power",
                                    device + "/tile0/gt0/gtidle/idle_residency_ms",
                                    device + "/tile0/gt0/gtidle", device + "/tile0/gt0",
                                    device + "/tile0", device});
    ASSERT_FALSE(scratch.path.empty()) << scratch.why;
    for (const char* directory : {"", "/power", "/tile0", "/tile0/gt0", "/tile0/gt0/gtidle"})
        ASSERT_EQ(mkdir(scratch.file(device + directory).c_str(), 0755), 0);
    std::ofstream(scratch.file(device + "/power/runtime_status")) << "suspended\n";
    std::ofstream(scratch.file(device + "/tile0/gt0/gtidle/idle_residency_ms")) << "5000\n";

    sandbox::Options options;
    options.fixture.push_back({sandbox::Entry::PciDevice, "0000:03:00.0", scratch.file(device)});
    // No vizozuri-engines on PATH: starting it would end the companion with 127.
    options.wrapper = {"bash", "-c", R"(PATH=/nonexistent exec "$0" label 0000:03:00.0)",
                       STATUSBAR_BINARY};
    options.stdoutReaderGone = true;
    options.ignoreSigpipe = true;
    const auto result = sandbox::run(options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 32);
}

} // namespace

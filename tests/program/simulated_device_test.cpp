// The simulated device over a fixture PCI directory in a private mount namespace, with the
// real monitor on the simulated PMU: it suspends when nothing reads, a cat of an hwmon file
// resumes it and is counted, a running monitor keeps it awake and its GT out of C6, and the
// monitor's busyness follows the timeline's work.
#include "sandbox.h"
#include "scratch_directory.h"
#include "simulated_device_fixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

// The script runs in the sandbox, with the monitor's run on the simulated PMU as "$@". Each
// wait is bounded only so that a broken simulator cannot hang the test.
const char* script = R"script(
set -u
scratch=$1 simulator=$2
shift 2
device=/sys/bus/pci/devices/0000:03:00.0
"$simulator" --counters "$scratch/counters" --log "$scratch/log" "$device" "$scratch/timeline" \
  "$scratch/summary" &
simulator=$!
# waitFor FILE TEXT: until FILE says TEXT.
waitFor() {
  local i
  for i in $(seq 1 400); do
    [ "$(cat "$1" 2>/dev/null)" = "$2" ] && return 0
    sleep 0.05
  done
  echo "never: $1 $2"
}
status=$device/power/runtime_status gtidle=$device/tile0/gt0/gtidle
waitFor "$status" suspended
cat "$device/hwmon/hwmon3/temp2_input" >/dev/null
waitFor "$status" active
waitFor "$status" suspended
SIMULATED_PMU_COUNTERS=$scratch/counters "$@" >"$scratch/monitor.out" &
monitor=$!
# Reading idle_status would wake the device itself: the monitor's counters do first.
waitFor "$status" active
waitFor "$gtidle/idle_status" gt-c0
before=$(cat "$gtidle/idle_residency_ms")
for i in $(seq 1 40); do
  echo "while monitoring: $(cat "$status") $(cat "$gtidle/idle_status")"
  sleep 0.05
done
echo "residency moved by $(($(cat "$gtidle/idle_residency_ms") - before))"
echo "monitor lines $(wc -l <"$scratch/monitor.out")"
kill "$monitor"
wait "$monitor"
rm -f "$scratch/counters/$monitor"
waitFor "$status" suspended
kill "$simulator"
wait "$simulator"
echo "simulator status $?"
)script";

// The monitor runs from the device's first tick to the timeline's end.
const char* followScript = R"script(
set -u
scratch=$1 simulator=$2
shift 2
device=/sys/bus/pci/devices/0000:03:00.0
"$simulator" --counters "$scratch/counters" --work "$scratch/work" "$device" \
  "$scratch/timeline" "$scratch/summary" &
simulator=$!
for i in $(seq 1 400); do
  [ -e "$device/power/runtime_status" ] && break
  sleep 0.05
done
SIMULATED_PMU_COUNTERS=$scratch/counters "$@" >"$scratch/monitor.out" &
monitor=$!
wait "$simulator"
echo "simulator status $?"
kill "$monitor"
wait "$monitor"
# A monitor ended by a signal leaves its published counters behind.
rm -f "$scratch/counters/$monitor"
)script";

// The log's power transitions in order, without times or reads, and when the first counter
// opened and the last closed: the monitor opens them one by one.
std::vector<std::string> storyOf(const std::string& log, std::vector<std::string>& reads)
{
    std::vector<std::string> story;
    bool countersOpen = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string what = line.substr(line.find(' ') + 1);
        if (what.starts_with("read ")) {
            reads.push_back(what);
        } else if (what.starts_with("counters ")) {
            if (countersOpen != (what != "counters 0"))
                story.push_back(countersOpen ? "counters closed" : "counters open");
            countersOpen = what != "counters 0";
        } else {
            story.push_back(what);
        }
    }
    return story;
}

TEST(SimulatedDevice, SuspendsWhenNothingHoldsItWakesOnAReadAndStaysAwakeForTheMonitor)
{
    REQUIRE_SANDBOX();
    const std::string device = "device";
    const ScratchDirectory scratch(
        simulatedDeviceNames(device, {"hwmon/hwmon3/temp2_input", "hwmon/hwmon3", "hwmon"},
                             {"counters", "timeline", "summary", "log", "monitor.out"}));
    ASSERT_FALSE(scratch.path.empty()) << scratch.why;
    ASSERT_EQ(mkdir(scratch.file(device).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file(device + "/hwmon").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file(device + "/hwmon/hwmon3").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file("counters").c_str(), 0755), 0);
    std::ofstream(scratch.file(device + "/hwmon/hwmon3/temp2_input")) << "61000\n";
    std::ofstream(scratch.file("timeline")) << "kind discrete\n";

    // The monitor counts render on GT 0, whose events hold its forcewake, once a second.
    sandbox::Options options =
        sandbox::simulatedPmuOptions("real-sleep\nengines 0 0 1\nread 0x2+=500 0x3+=1000\n");
    options.fixture.push_back({sandbox::Entry::PciDevice, "0000:03:00.0", scratch.file(device)});
    options.wrapper = {"bash", "-c", script, "script", scratch.path, SIMULATED_DEVICE_BINARY};
    options.wrapperStartsSimulatedRun = true;
    options.timeout = std::chrono::milliseconds(100'000);
    const auto result = sandbox::run(options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "");

    std::istringstream out(result.out);
    std::map<std::string, int> seen;
    for (std::string line; std::getline(out, line);)
        ++seen[line.starts_with("while monitoring") || line.starts_with("monitor lines")
                   ? line.substr(0, line.find(':') == std::string::npos ? 13 : line.size())
                   : line];
    EXPECT_EQ(seen["while monitoring: active gt-c0"], 40) << result.out;
    EXPECT_EQ(seen["residency moved by 0"], 1) << result.out;
    EXPECT_EQ(seen["simulator status 0"], 1) << result.out;
    EXPECT_EQ(result.out.find("never"), std::string::npos) << result.out;
    EXPECT_NE(readWhole(scratch.file("monitor.out")).find("|Render|50"), std::string::npos);

    std::vector<std::string> reads;
    const auto story = storyOf(readWhole(scratch.file("log")), reads);
    EXPECT_EQ(story,
              (std::vector<std::string>{"suspending", "suspended", "resuming", "active",
                                        "suspending", "suspended", "counters open", "resuming",
                                        "active", "counters closed", "suspending", "suspended"}))
        << readWhole(scratch.file("log"));
    // The cat opened and read the file while the device slept: both counted, nothing else.
    const auto summary = summaryOf(readWhole(scratch.file("summary")));
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), "read temp2_input");
    const auto catReads = std::count(reads.begin(), reads.end(), "read temp2_input");
    EXPECT_GE(catReads, 1);
    EXPECT_EQ(summary.at("xe_accesses_while_suspended"), std::to_string(catReads));
    EXPECT_EQ(summary.at("suspends"), "3");
}

TEST(SimulatedDevice, MonitorShowsBusynessOnlyWhileTheTimelineWorks)
{
    REQUIRE_SANDBOX();
    const std::string device = "device";
    const ScratchDirectory scratch(simulatedDeviceNames(
        device, {}, {"counters", "work", "timeline", "summary", "monitor.out"}));
    ASSERT_FALSE(scratch.path.empty()) << scratch.why;
    ASSERT_EQ(mkdir(scratch.file(device).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file("counters").c_str(), 0755), 0);
    std::ofstream(scratch.file("timeline")) << "kind discrete\nidle 3s\nwork 3s 0\nidle 3s\n";

    // Every read would move Render by half; the work file lets it only while GT 0 works.
    sandbox::Options options =
        sandbox::simulatedPmuOptions("real-sleep\nwork-file " + scratch.file("work") +
                                     "\nengines 0 0 1\nread 0x2+=500 0x3+=1000\n");
    options.fixture.push_back({sandbox::Entry::PciDevice, "0000:03:00.0", scratch.file(device)});
    options.wrapper = {"bash", "-c", followScript, "script", scratch.path, SIMULATED_DEVICE_BINARY};
    options.wrapperStartsSimulatedRun = true;
    options.timeout = std::chrono::milliseconds(100'000);
    const auto result = sandbox::run(options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "simulator status 0\n");

    // The Render busyness of each line, each run of equal values once.
    std::vector<std::string> runs;
    const std::string lines = readWhole(scratch.file("monitor.out"));
    const std::regex render(R"(\|Render\|([0-9]+))");
    for (std::sregex_iterator match(lines.begin(), lines.end(), render), end; match != end; ++match)
        if (runs.empty() || runs.back() != (*match)[1].str())
            runs.push_back((*match)[1].str());
    EXPECT_EQ(runs, (std::vector<std::string>{"0", "50", "0"})) << lines;
}

} // namespace

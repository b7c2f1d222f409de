// vizozuri-engines against the simulated xe PMU: its lines for each GPU shape and kernel
// line, the engines it looks for, the group it opens, and the monitor's messages and exit
// statuses, which it shares.
#include "pmu_events.h"
#include "pmu_log.h"
#include "sandbox.h"
#include "test_engines.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using namespace test_engines;

sandbox::Result runEngines(sandbox::Options options)
{
    options.program = ENGINES_BINARY;
    return sandbox::run(options);
}

sandbox::Result runEngines(const std::string& scenario)
{
    return runEngines(sandbox::simulatedPmuOptions(scenario));
}

// Two reads that move the counters as the line says, then a read that fails, so that the
// run prints its first (empty) line and one line of figures.
std::string twoReads(const std::string& engines, const std::string& read)
{
    return engines + "\nread " + read + "\nrepeat 1\nread fail=5\n";
}

struct ShapeCase {
    std::string name;
    std::string scenario;
    std::string line;
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, LineHoldsEveryFigureTheGpuGives)
{
    REQUIRE_SANDBOX();
    const auto result = runEngines(GetParam().scenario);
    EXPECT_EQ(result.out, "\n" + GetParam().line);
    EXPECT_EQ(result.err, "Error reading events\n");
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(pmu_log::matching(pmu_log::lines(result.pmuLog), "violation"),
              std::vector<std::string>{});
}

const std::string computeAtWork = active(compute0) + "+=95 " + total(compute0) + "+=100 " +
                                  hex(engine(Compute, 1).activeConfig) + "+=95 " +
                                  hex(engine(Compute, 1).totalConfig) + "+=100";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    ::testing::Values(
        // A discrete card running inference: compute busy, render and copy idle, no video
        // engine at all.
        ShapeCase{"DiscreteWithCompute",
                  twoReads("engines 0 0 1\nengines 0 1 1\nengines 0 4 2",
                           "freq=2400 requested=2450 " + active(render0) + "+=0 " + total(render0) +
                               "+=100 " + active(copy0) + "+=0 " + total(copy0) + "+=100 " +
                               computeAtWork),
                  "render_busy_percent=0 copy_busy_percent=0 compute_busy_percent=95 "
                  "gt0_actual_mhz=2400 gt0_requested_mhz=2450\n"},
        // Linux 6.15: no frequency events, the engines' figures alone.
        ShapeCase{"WithoutFrequencyEvents", twoReads("no-frequency\nengines 0 4 2", computeAtWork),
                  "compute_busy_percent=95\n"},
        // Meteor Lake and later: the video engines on the media GT, which has a frequency
        // of its own.
        ShapeCase{"IntegratedWithMediaGt",
                  twoReads("engines 0 0 1\nengines 1 2 1",
                           "freq=1250 requested=1300 freq@1=600 requested@1=650 " +
                               active(render0) + "+=37 " + total(render0) + "+=100 " +
                               active(gt1Video0) + "+=15 " + total(gt1Video0) + "+=100"),
                  "render_busy_percent=37 video_busy_percent=15 gt0_actual_mhz=1250 "
                  "gt0_requested_mhz=1300 gt1_actual_mhz=600 gt1_requested_mhz=650\n"},
        // GTs numbered with a gap: GT 2 is found past the missing GT 1.
        ShapeCase{"GtsWithAGap",
                  twoReads("engines 0 0 1\nengines 2 4 1",
                           "freq=1250 freq@2=1000 " + active(render0) + "+=10 " + total(render0) +
                               "+=100 " + hex(engine(Compute, 0, 2).activeConfig) + "+=50 " +
                               hex(engine(Compute, 0, 2).totalConfig) + "+=100"),
                  "render_busy_percent=10 compute_busy_percent=50 gt0_actual_mhz=1250 "
                  "gt0_requested_mhz=1250 gt2_actual_mhz=1000 gt2_requested_mhz=1000\n"}),
    [](const auto& row) { return row.param.name; });

// Discovery looks at every class on each of the eight GTs, past GTs without engines; then
// the group opens every counted GT's two frequencies first, GT by GT, and the engines after.
TEST(EnginesTest, LooksAtEveryClassOnEveryGtThenOpensTheFrequenciesFirst)
{
    REQUIRE_SANDBOX();
    const auto result = runEngines(twoReads("engines 1 4 1", ""));
    const auto log = pmu_log::lines(result.pmuLog);
    const auto probes = pmu_log::matching(pmu_log::discovery(log), "open ");
    // Instance 0 of five classes on eight GTs, and instance 1 of the one class that answered.
    EXPECT_EQ(probes.size(), 5U * 8U + 1U);
    EXPECT_EQ(std::count(probes.begin(), probes.end(),
                         "open " + hex(engine(Compute, 0, 1).activeConfig) + " none ok"),
              1);
    const auto opens = pmu_log::matching(pmu_log::assembly(log), "open ");
    const std::vector<std::string> expected{
        "open 0x4 none ok",
        "open 0x5 group ok",
        "open " + hex(makeConfig(Frequency, 0, 0, 1)) + " group ok",
        "open " + hex(makeConfig(RequestedFrequency, 0, 0, 1)) + " group ok",
        "open " + hex(engine(Compute, 0, 1).activeConfig) + " group ok",
        "open " + hex(engine(Compute, 0, 1).totalConfig) + " group ok"};
    EXPECT_EQ(opens, expected);
}

struct EndCase {
    std::string name;
    std::vector<std::string> args;
    std::string scenario;
    std::string type;
    std::string err;
    int exitStatus;
};

class EndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTest, SaysWhatTheMonitorSaysAndEndsAsItDoes)
{
    REQUIRE_SANDBOX();
    sandbox::Options options = sandbox::simulatedPmuOptions(GetParam().scenario, GetParam().type);
    options.args = GetParam().args;
    const auto result = runEngines(options);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndTest,
    ::testing::Values(
        EndCase{"NoArgument",
                {},
                "",
                sandbox::simulatedPmuType,
                "Usage: " ENGINES_BINARY " <pci_address>\n",
                1},
        EndCase{"BadAddress",
                {"0000:03:00"},
                "",
                sandbox::simulatedPmuType,
                "Invalid PCI address format: 0000:03:00\n",
                1},
        EndCase{"NoPmuDirectory",
                {"0000:04:00.0"},
                "",
                sandbox::simulatedPmuType,
                "Device directory \"/sys/bus/event_source/devices/xe_0000_04_00.0\" does not "
                "exist\n",
                1},
        // Another PMU's type: not one counter opens.
        EndCase{"NothingOpens",
                {"0000:03:00.0"},
                "engines 0 4 1\n",
                "4242",
                "Failed opening any event\n",
                255},
        EndCase{"GpuGone",
                {"0000:03:00.0"},
                "engines 0 4 1\nread\nread unplug\n",
                sandbox::simulatedPmuType,
                "Error reading events\n",
                19}),
    [](const auto& row) { return row.param.name; });

} // namespace

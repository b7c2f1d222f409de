// Engine discovery and the counter group, against the simulated xe PMU: the exact calls the
// program makes, and what the user sees.
#include "pmu_events.h"
#include "pmu_log.h"
#include "sandbox.h"
#include "test_engines.h"

#include <gtest/gtest.h>

namespace {

using namespace test_engines;

struct Probe {
    int gt;
    int engineClass;
    int instance;
    bool answers;
};

// The discovery calls a probe makes: an open, and a close at once when it opened.
std::vector<std::string> probeCalls(const std::vector<Probe>& probes)
{
    std::vector<std::string> calls;
    for (const Probe& p : probes) {
        const std::string config = hex(makeConfig(ActiveTicks, p.engineClass, p.instance, p.gt));
        calls.push_back("open " + config + " none " + (p.answers ? "ok" : "fail"));
        if (p.answers)
            calls.push_back("close " + config);
    }
    return calls;
}

// GT gt's four classes all failing at instance 0, as when discovery stops.
std::vector<Probe> emptyGt(int gt)
{
    return {{gt, 0, 0, false}, {gt, 1, 0, false}, {gt, 2, 0, false}, {gt, 3, 0, false}};
}

std::vector<Probe> operator+(std::vector<Probe> a, const std::vector<Probe>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct DiscoveryCase {
    std::string name;
    std::string engines;
    std::vector<Probe> probes;
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, ProbesInOrderAndClosesEveryProbe)
{
    REQUIRE_SANDBOX();
    const auto result = sandbox::runOnSimulatedPmu(GetParam().engines + "\nread fail=5\n");
    const auto log = pmu_log::lines(result.pmuLog);
    EXPECT_EQ(pmu_log::discovery(log), probeCalls(GetParam().probes));
    EXPECT_EQ(pmu_log::matching(log, "violation"), std::vector<std::string>{});
    EXPECT_EQ(result.err, "Error reading events\n");
    EXPECT_EQ(result.exitStatus, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, DiscoveryTest,
    ::
        testing::Values(DiscoveryCase{"NoEngineAnswers", "", emptyGt(0)},
                        DiscoveryCase{"RenderTwiceAndVideoOnce", "engines 0 0 2\nengines 0 2 1",
                                      std::vector<Probe>{{0, 0, 0, true},
                                                         {0, 0, 1, true},
                                                         {0, 0, 2, false},
                                                         {0, 1, 0, false},
                                                         {0, 2, 0, true},
                                                         {0, 2, 1, false},
                                                         {0, 3, 0, false}} +
                                          emptyGt(1)},
                        DiscoveryCase{"OnlyGtOneHasEngines", "engines 1 0 1", emptyGt(0)},
                        DiscoveryCase{"GtOneMissingBetweenZeroAndTwo",
                                      "engines 0 0 1\nengines 2 0 1",
                                      std::vector<Probe>{{0, 0, 0, true},
                                                         {0, 0, 1, false},
                                                         {0, 1, 0, false},
                                                         {0, 2, 0, false},
                                                         {0, 3, 0, false}} +
                                          emptyGt(1)},
                        DiscoveryCase{"SixteenInstancesAndNoSeventeenthProbe", "engines 0 1 16",
                                      [] {
                                          std::vector<Probe> probes{{0, 0, 0, false}};
                                          for (int instance = 0; instance < 16; ++instance)
                                              probes.push_back({0, 1, instance, true});
                                          return probes +
                                                 std::vector<Probe>{{0, 2, 0, false},
                                                                    {0, 3, 0, false}} +
                                                 emptyGt(1);
                                      }()},
                        DiscoveryCase{"InstanceOneWithoutZero", "engine 0 2 1", emptyGt(0)},
                        DiscoveryCase{"OneClassOnTwoGts", "engines 0 2 1\nengines 1 2 1",
                                      std::vector<Probe>{{0, 0, 0, false},
                                                         {0, 1, 0, false},
                                                         {0, 2, 0, true},
                                                         {0, 2, 1, false},
                                                         {0, 3, 0, false},
                                                         {1, 0, 0, false},
                                                         {1, 1, 0, false},
                                                         {1, 2, 0, true},
                                                         {1, 2, 1, false},
                                                         {1, 3, 0, false}} +
                                          emptyGt(2)}),
    [](const auto& row) { return row.param.name; });

struct AssemblyCase {
    std::string name;
    std::string scenario;
    std::vector<std::string> calls; // the group's opens and id requests, in order
    std::string out;
    std::string err;
    int exitStatus;
};

class AssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(AssemblyTest, OpensOneGroupAndReportsFromIt)
{
    REQUIRE_SANDBOX();
    const auto result = sandbox::runOnSimulatedPmu(GetParam().scenario);
    const auto log = pmu_log::lines(result.pmuLog);
    EXPECT_EQ(pmu_log::assembly(log), GetParam().calls);
    EXPECT_EQ(pmu_log::matching(log, "violation"), std::vector<std::string>{});
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus);
}

const std::string renderWork = "read\nread 0x2+=25 0x3+=100\nread fail=5\n";

INSTANTIATE_TEST_SUITE_P(
    Groups, AssemblyTest,
    ::testing::Values(
        AssemblyCase{"NothingOpens",
                     "no-frequency\n",
                     {"open 0x4 none fail"},
                     "",
                     "Failed opening any event\n",
                     255},
        AssemblyCase{"FrequencyAlone",
                     "read\nread\nread fail=5\n",
                     {"open 0x4 none ok", "id 0x4 ok"},
                     "\n|Frequency|1250\n",
                     "Error reading events\n",
                     5},
        AssemblyCase{"EveryCounterOpensInOrder",
                     "engines 0 0 1\n" + renderWork,
                     {"open 0x4 none ok", "id 0x4 ok", "open 0x2 group ok", "id 0x2 ok",
                      "open 0x3 group ok", "id 0x3 ok"},
                     "\n|Frequency|1250|Render|25\n",
                     "Error reading events\n",
                     5},
        AssemblyCase{"FirstEngineLeadsWithoutFrequency",
                     "no-frequency\nengines 0 0 1\n" + renderWork,
                     {"open 0x4 none fail", "open 0x2 none ok", "id 0x2 ok", "open 0x3 group ok",
                      "id 0x3 ok"},
                     "\n|Render|25\n",
                     "Error reading events\n",
                     5},
        // The leader keeps its place without an id, so the group's record outgrows the
        // buffer sized for the counters with ids, and the kernel refuses the read.
        AssemblyCase{"LeaderWithoutId",
                     "fail-id 4 5\nengines 0 0 1\n" + renderWork,
                     {"open 0x4 none ok", "id 0x4 fail", "open 0x2 group ok", "id 0x2 ok",
                      "open 0x3 group ok", "id 0x3 ok"},
                     "",
                     "Error reading events\n",
                     28},
        AssemblyCase{"NoCounterTellsItsId",
                     "fail-id all 5\nengines 0 0 1\n" + renderWork,
                     {"open 0x4 none ok", "id 0x4 fail", "open 0x2 group ok", "id 0x2 fail",
                      "open 0x3 group ok", "id 0x3 fail"},
                     "",
                     "Error reading events\n",
                     28},
        AssemblyCase{"EngineWithoutTotalTicks",
                     "fail-open 0x3 19\nengines 0 0 1\n" + renderWork,
                     {"open 0x4 none ok", "id 0x4 ok", "open 0x2 group ok", "id 0x2 ok",
                      "open 0x3 group fail"},
                     "\n|Frequency|1250\n",
                     "Error reading events\n",
                     5},
        // Firmware without engine activity: the driver refuses every engine event.
        AssemblyCase{"FrequencyWithoutEngineActivity",
                     "no-engine-activity\nengines 0 0 1\nengines 0 2 1\nread\nread\nread fail=5\n",
                     {"open 0x4 none ok", "id 0x4 ok"},
                     "\n|Frequency|1250\n",
                     "Error reading events\n",
                     5},
        // An administrator may disable the primary GT (Linux 6.19 and later): its events are
        // gone, discovery stops at the GT without engines, and the frequency counter is GT 0's.
        AssemblyCase{"PrimaryGtDisabled",
                     "no-gt 0\nengines 1 2 2\nread\nread fail=5\n",
                     {"open 0x4 none fail"},
                     "",
                     "Failed opening any event\n",
                     255},
        AssemblyCase{"NeitherEngineActivityNorFrequency",
                     "no-engine-activity\nno-frequency\nengines 0 0 1\n",
                     {"open 0x4 none fail"},
                     "",
                     "Failed opening any event\n",
                     255},
        AssemblyCase{"OneClassOnTwoGts",
                     "engines 0 2 1\nengines 1 2 1\nread\nread " + active(video0) + "+=10 " +
                         total(video0) + "+=100 " + active(gt1Video0) + "+=30 " + total(gt1Video0) +
                         "+=100\nread fail=5\n",
                     {"open 0x4 none ok", "id 0x4 ok", "open " + active(video0) + " group ok",
                      "id " + active(video0) + " ok", "open " + total(video0) + " group ok",
                      "id " + total(video0) + " ok", "open " + active(gt1Video0) + " group ok",
                      "id " + active(gt1Video0) + " ok", "open " + total(gt1Video0) + " group ok",
                      "id " + total(gt1Video0) + " ok"},
                     "\n|Frequency|1250|Video|20\n",
                     "Error reading events\n",
                     5}),
    [](const auto& row) { return row.param.name; });

TEST(CounterSetupTest, ATypeThePmuDoesNotKnowOpensNothing)
{
    REQUIRE_SANDBOX();
    const auto result = sandbox::runOnSimulatedPmu("engines 0 0 1\n", "5\n");
    const auto log = pmu_log::lines(result.pmuLog);
    EXPECT_EQ(pmu_log::discovery(log), probeCalls(emptyGt(0)));
    EXPECT_EQ(result.err, "Failed opening any event\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 255);
}

// The driver also has compute engines (class 4), which the monitor never asks for.
TEST(CounterSetupTest, ComputeEnginesChangeNothing)
{
    REQUIRE_SANDBOX();
    const std::string engines = "engines 0 0 1\nengines 1 2 1\n";
    const auto without = sandbox::runOnSimulatedPmu(engines + renderWork);
    const auto with =
        sandbox::runOnSimulatedPmu(engines + "engines 0 4 2\nengines 1 4 1\n" + renderWork);
    EXPECT_EQ(with.out, "\n|Frequency|1250|Render|25\n");
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.exitStatus, without.exitStatus);
    EXPECT_EQ(pmu_log::lines(with.pmuLog), pmu_log::lines(without.pmuLog));
}

// Probes are closed at once; the group's counters stay open for the life of the process.
TEST(CounterSetupTest, OnlyTheGroupOutlivesSetup)
{
    REQUIRE_SANDBOX();
    const auto result = sandbox::runOnSimulatedPmu("engines 0 0 2\nread fail=5\n");
    const auto log = pmu_log::lines(result.pmuLog);
    EXPECT_EQ(pmu_log::matching(log, "open-at-exit"),
              (std::vector<std::string>{"open-at-exit 0x4", "open-at-exit 0x2", "open-at-exit 0x3",
                                        "open-at-exit 0x1002", "open-at-exit 0x1003"}));
    EXPECT_EQ(pmu_log::matching(log, "close").size(), 2U);
}

} // namespace

// vizozuri-engines run by an ordinary user with no capability, on the simulated PMU, which
// refuses counters as the perf core does under the machine's perf_event_paranoid.
#include "pmu_log.h"
#include "sandbox.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>

namespace {

constexpr uid_t nobody = 65534;

const std::string engines = "engines 0 0 1\nengines 1 2 1\n";

// The machine's perf_event_paranoid, which the simulated PMU reads too.
std::optional<int> machineParanoid()
{
    std::ifstream file("/proc/sys/kernel/perf_event_paranoid");
    int level = 0;
    if (file >> level)
        return level;
    return std::nullopt;
}

// The monitor run as nobody on the scenario; skips (or fails under CI) where the machine
// would let nobody open CPU-wide counters, or where the test cannot become nobody.
#define REQUIRE_PARANOID_MACHINE()                                                                 \
    do {                                                                                           \
        REQUIRE_SANDBOX();                                                                         \
        if (geteuid() != 0)                                                                        \
            SKIP_OR_FAIL("running the monitor as user 65534 needs root");                          \
        const auto level = machineParanoid();                                                      \
        if (!level || *level < 1)                                                                  \
            SKIP_OR_FAIL("perf_event_paranoid is " +                                               \
                         (level ? std::to_string(*level) : std::string("unreadable")) +            \
                         ": below 1 any user may open CPU-wide counters");                         \
    } while (false)

sandbox::Result runAsNobody(const std::string& scenario)
{
    auto options = sandbox::simulatedPmuOptions(scenario);
    options.program = ENGINES_BINARY;
    options.user = nobody;
    return sandbox::run(options);
}

TEST(PermissionTest, WithoutCapabilityNoCounterOpens)
{
    REQUIRE_PARANOID_MACHINE();
    const auto result = runAsNobody(engines + "read fail=5\n"); // a run that opens ends at once
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Failed opening any event\n");
    EXPECT_EQ(result.exitStatus, 255);
    const auto log = pmu_log::lines(result.pmuLog);
    const auto opens = pmu_log::matching(log, "open ");
    ASSERT_FALSE(opens.empty()) << result.pmuLog;
    // Above 1 the perf core refuses each before the driver sees it; at 1, those the driver
    // takes, which include the frequency counter.
    for (const std::string& open : opens) {
        if (*machineParanoid() > 1)
            EXPECT_TRUE(open.ends_with(" fail EACCES")) << open;
        else
            EXPECT_TRUE(open.ends_with(" fail EACCES") || open.ends_with(" fail")) << open;
    }
    EXPECT_EQ(pmu_log::matching(log, "open 0x4 none fail EACCES").size(), 1U) << result.pmuLog;
    EXPECT_EQ(pmu_log::matching(log, "violation"), std::vector<std::string>{});
}

// The same user, with the binary's CAP_PERFMON, opens them all and reads.
TEST(PermissionTest, AFileCapabilityLetsItOpenItsCounters)
{
    REQUIRE_PARANOID_MACHINE();
    const auto result = runAsNobody("file-capability\n" + engines + "read\nread fail=5\n");
    EXPECT_EQ(result.err, "Error reading events\n");
    EXPECT_EQ(result.exitStatus, 5);
    const auto log = pmu_log::lines(result.pmuLog);
    EXPECT_EQ(pmu_log::matching(log, "open 0x4 none ok").size(), 1U) << result.pmuLog;
    EXPECT_EQ(pmu_log::matching(log, "violation"), std::vector<std::string>{});
}

} // namespace

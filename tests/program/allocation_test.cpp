// The once-a-second path allocates nothing: the heap allocations of a whole run do not grow
// with the number of samples. Counted, not timed, so the figure is the same on any machine.
#include "pmu_events.h"
#include "pmu_log.h"
#include "sandbox.h"

#include <gtest/gtest.h>

namespace {

using pmu_log::hex;

std::optional<unsigned long> allocationsOfARunWith(int reads)
{
    const std::string video0 = hex(makeConfig(ActiveTicks, Video, 0, 1));
    const std::string video0Total = hex(makeConfig(TotalTicks, Video, 0, 1));
    auto options = sandbox::simulatedPmuOptions(
        "engines 0 0 2\nengines 1 2 1\nread 0x2+=37 0x3+=100 " + video0 + "+=15 " + video0Total +
        "+=100\nrepeat " + std::to_string(reads - 1) + "\nread fail=5\n");
    options.countAllocations = true;
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.exitStatus, 5) << result.err;
    EXPECT_EQ(pmu_log::matching(pmu_log::lines(result.pmuLog), "read fail").size(), 1U);
    return result.allocations;
}

TEST(SteadyStateTest, SamplesAllocateNothing)
{
    REQUIRE_SANDBOX();
    const auto fewer = allocationsOfARunWith(50);
    const auto more = allocationsOfARunWith(100);
    ASSERT_TRUE(fewer && more) << "the allocation counter wrote no count";
    EXPECT_GT(*fewer, 0U) << "setup allocates, so a count of 0 means nothing was counted";
    EXPECT_EQ(*more, *fewer);
}

} // namespace

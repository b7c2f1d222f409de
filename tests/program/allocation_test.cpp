// The once-a-second path allocates nothing: the heap allocations of a whole run do not grow
// with the number of samples. Counted, not timed, so the figure is the same on any machine.
#include "pmu_events.h"
#include "pmu_log.h"
#include "sandbox.h"
#include "test_engines.h"

#include <gtest/gtest.h>

namespace {

using test_engines::active;
using test_engines::gt1Video0;
using test_engines::total;

std::optional<unsigned long> allocationsOfARunWith(int reads)
{
    auto options = sandbox::simulatedPmuOptions(
        "engines 0 0 2\nengines 1 2 1\nread 0x2+=37 0x3+=100 " + active(gt1Video0) + "+=15 " +
        total(gt1Video0) + "+=100\nrepeat " + std::to_string(reads - 1) + "\nread fail=5\n");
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

// A whole run under valgrind's memcheck: several lines, then a failing read. Any memory
// error, or memory definitely or indirectly lost at exit, fails it.
#include "sandbox.h"

#include <gtest/gtest.h>

namespace {

TEST(MemcheckTest, WholeRunIsClean)
{
    REQUIRE_SANDBOX();
    REQUIRE_TOOL("/usr/bin/valgrind");
    sandbox::Options options;
    options.fixture = sandbox::pmuFixture(sandbox::simulatedPmuType);
    options.scenario = "engines 0 0 2\nengines 0 2 1\nread\nread 0x2+=5 0x3+=10\nrepeat 4\n"
                       "read fail=5\n";
    options.wrapper = {"valgrind",
                       "--quiet",
                       "--error-exitcode=99",
                       "--leak-check=full",
                       "--show-leak-kinds=definite,indirect",
                       "--errors-for-leak-kinds=definite,indirect"};
    options.timeout = std::chrono::seconds(60);
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.err, "Error reading events\n");
    EXPECT_EQ(result.exitStatus, 5);
    EXPECT_EQ(result.out, "\n|Frequency|1250|Render|50\n|Frequency|1250|Render|50\n"
                          "|Frequency|1250|Render|50\n|Frequency|1250|Render|50\n"
                          "|Frequency|1250|Render|50\n");
}

} // namespace

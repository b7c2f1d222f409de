// The whole program against the real kernel. Its software PMU (perf type 1) takes config
// words 2, 3 and 4 as page faults, context switches and CPU migrations and rejects every
// other word the program probes, so with "1" in the type file the program finds one Render
// engine and samples real counters. The run is pinned to CPU 0 so that its own wake-ups
// give the CPU-0 counters something to count.
#include "sandbox.h"
#include "scratch_directory.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Why the real-kernel runs cannot happen here: they need the sandbox, root and strace.
std::optional<std::string> realKernelUnavailable()
{
    if (const auto why = sandbox::unavailableReason())
        return "needs a private mount namespace: " + *why;
    if (geteuid() != 0)
        return std::string("opening CPU-wide perf counters needs root here");
    if (access("/usr/bin/strace", X_OK) != 0)
        return std::string("/usr/bin/strace is not installed");
    return std::nullopt;
}

#define REQUIRE_REAL_KERNEL()                                                                      \
    do {                                                                                           \
        if (const auto why = realKernelUnavailable())                                              \
            SKIP_OR_FAIL(*why);                                                                    \
    } while (false)

struct PerfOpen {
    std::uint64_t config;
    int groupFd;
    int result;
};

struct Trace {
    std::vector<PerfOpen> opens;
    std::vector<std::uint64_t> ids;
    std::vector<std::string> capabilitySets; // what each capset left, with its result
    std::size_t opensBeforeCapset = 0;
    std::vector<std::string> afterFirstLine; // system call names
};

std::uint64_t softwareConfig(const std::string& text)
{
    static const std::map<std::string, std::uint64_t> names{{"PERF_COUNT_SW_PAGE_FAULTS", 2},
                                                            {"PERF_COUNT_SW_CONTEXT_SWITCHES", 3},
                                                            {"PERF_COUNT_SW_CPU_MIGRATIONS", 4}};
    const auto named = names.find(text);
    return named != names.end() ? named->second : std::stoull(text, nullptr, 0);
}

Trace parseTrace(const std::string& text)
{
    static const std::regex open(
        R"(perf_event_open\(\{.*config=([A-Z_]+|0x[0-9a-f]+).*\}, -1, 0, (-?\d+), PERF_FLAG_FD_CLOEXEC\)\s+= (-?\d+))");
    static const std::regex id(R"(ioctl\(\d+, PERF_EVENT_IOC_ID, \[(\d+)\]\)\s+= 0)");
    static const std::regex capset(R"(capset\(\{[^}]*\}, (\{.*\})\)\s+= (-?\d+))");
    // strace pads short calls before their result.
    static const std::regex firstLine(R"(write\(1, "\\n", 1\)\s+= 1)");
    static const std::regex call(R"(^\d+\s+([a-z_0-9]+)\()");
    Trace trace;
    bool sampling = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, open))
            trace.opens.push_back(
                {softwareConfig(match[1]), std::stoi(match[2]), std::stoi(match[3])});
        if (std::regex_search(line, match, id))
            trace.ids.push_back(std::stoull(match[1]));
        if (std::regex_search(line, match, capset)) {
            trace.capabilitySets.push_back(match[1].str() + " = " + match[2].str());
            trace.opensBeforeCapset = trace.opens.size();
        }
        if (sampling && std::regex_search(line, match, call))
            trace.afterFirstLine.push_back(match[1]);
        sampling = sampling || std::regex_search(line, firstLine);
    }
    return trace;
}

sandbox::Options onSoftwarePmu()
{
    sandbox::Options options;
    options.fixture = sandbox::pmuFixture("1\n");
    options.pinToCpu0 = true;
    options.terminateAfter = 3500ms;
    return options;
}

// One traced run of about 3.5 seconds serves the tests that look at the system calls.
class TracedRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (realKernelUnavailable())
            return;
        const ScratchDirectory scratch({"trace"});
        if (scratch.path.empty()) {
            ADD_FAILURE() << scratch.why;
            return;
        }
        auto options = onSoftwarePmu();
        options.wrapper = {"strace", "-f", "-o", scratch.file("trace")};
        run = sandbox::run(options);
        std::ifstream in(scratch.file("trace"));
        std::ostringstream text;
        text << in.rdbuf();
        trace = parseTrace(text.str());
    }

    static inline sandbox::Result run;
    static inline Trace trace;
};

TEST_F(TracedRunTest, ProbesNineTimesAndFindsOneRenderEngine)
{
    REQUIRE_REAL_KERNEL();
    ASSERT_GE(trace.opens.size(), 9U) << run.err;
    const std::vector<std::uint64_t> probed{2,
                                            0x1002,
                                            0x100002,
                                            0x200002,
                                            0x300002,
                                            0x1000000000000002,
                                            0x1000000000100002,
                                            0x1000000000200002,
                                            0x1000000000300002};
    for (std::size_t i = 0; i < probed.size(); ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        EXPECT_EQ(trace.opens[i].config, probed[i]);
        EXPECT_EQ(trace.opens[i].groupFd, -1);
        EXPECT_EQ(trace.opens[i].result >= 0, i == 0);
    }
}

TEST_F(TracedRunTest, OpensOneGroupWithThreeDistinctIds)
{
    REQUIRE_REAL_KERNEL();
    ASSERT_EQ(trace.opens.size(), 12U) << run.err;
    const PerfOpen& leader = trace.opens[9];
    EXPECT_EQ(leader.config, 4U);
    EXPECT_EQ(leader.groupFd, -1);
    ASSERT_GE(leader.result, 0);
    EXPECT_EQ(trace.opens[10].config, 2U);
    EXPECT_EQ(trace.opens[11].config, 3U);
    for (const PerfOpen& member : {trace.opens[10], trace.opens[11]}) {
        EXPECT_EQ(member.groupFd, leader.result);
        EXPECT_GE(member.result, 0);
    }
    ASSERT_EQ(trace.ids.size(), 3U);
    EXPECT_NE(trace.ids[0], trace.ids[1]);
    EXPECT_NE(trace.ids[1], trace.ids[2]);
    EXPECT_NE(trace.ids[0], trace.ids[2]);
}

// Root's capabilities opened the counters; the rest of the run keeps none of them.
TEST_F(TracedRunTest, GivesUpEveryCapabilityOnceTheGroupIsOpen)
{
    REQUIRE_REAL_KERNEL();
    ASSERT_EQ(trace.opens.size(), 12U) << run.err;
    EXPECT_EQ(trace.capabilitySets,
              std::vector<std::string>{"{effective=0, permitted=0, inheritable=0} = 0"});
    EXPECT_EQ(trace.opensBeforeCapset, trace.opens.size());
}

// Once sampling, each second costs the group read, one write of the line and the sleep:
// nothing is opened, allocated from the kernel or looked up.
TEST_F(TracedRunTest, SteadyStateCostsThreeSystemCallsASecond)
{
    REQUIRE_REAL_KERNEL();
    ASSERT_GE(trace.afterFirstLine.size(), 6U) << run.err;
    const std::vector<std::string> cycle{"clock_nanosleep", "read", "write"};
    for (std::size_t i = 0; i < trace.afterFirstLine.size(); ++i)
        EXPECT_EQ(trace.afterFirstLine[i], cycle[i % cycle.size()]) << "system call " << i;
}

// As it runs by itself, and as the service runs it, under the filter that keeps one
// instance from reaching another.
TEST(RealKernelTest, LinesReachAPipeAsTheyAreWritten)
{
    REQUIRE_REAL_KERNEL();
    for (const std::vector<std::string>& wrapper :
         {std::vector<std::string>{}, std::vector<std::string>{ISOLATE_BINARY}}) {
        SCOPED_TRACE(wrapper.empty() ? "by itself" : "isolated");
        auto options = onSoftwarePmu();
        options.wrapper = wrapper;
        const auto result = sandbox::run(options);
        EXPECT_EQ(result.signal, SIGTERM);
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(result.out.starts_with("\n")) << result.out;
        std::istringstream lines(result.out.substr(1));
        int reported = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(
                std::regex_match(line, std::regex(R"(\|Frequency\|[0-9]+\|Render\|[0-9]+)")))
                << line;
            ++reported;
        }
        EXPECT_GE(reported, 2);
    }
}

TEST(RealKernelTest, ATypeTheKernelDoesNotKnowOpensNothing)
{
    REQUIRE_REAL_KERNEL();
    auto options = onSoftwarePmu();
    options.fixture = sandbox::pmuFixture("4242\n");
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Failed opening any event\n");
    EXPECT_EQ(result.exitStatus, 255);
}

TEST(RealKernelTest, EndsWhenTheReaderOfItsOutputHasGone)
{
    REQUIRE_REAL_KERNEL();
    auto options = onSoftwarePmu();
    options.terminateAfter.reset();
    options.stdoutReaderGone = true;
    options.timeout = 10s;
    const auto result = sandbox::run(options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
}

} // namespace

// The sampling loop and the report line end to end, against the simulated xe PMU, whose
// sleeps return at once: every byte of both streams and the exit status.
#include "pmu_events.h"
#include "pmu_log.h"
#include "sandbox.h"
#include "test_engines.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

namespace {

using namespace test_engines;

struct SamplingCase {
    std::string name;
    std::string scenario;
    std::string out;
    int exitStatus;
};

class SamplingTest : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(SamplingTest, PrintsOneLinePerReadUntilAReadFails)
{
    REQUIRE_SANDBOX();
    const auto result = sandbox::runOnSimulatedPmu(GetParam().scenario);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "Error reading events\n");
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus);
    EXPECT_EQ(pmu_log::matching(pmu_log::lines(result.pmuLog), "violation"),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SamplingTest,
    ::testing::Values(
        SamplingCase{"WorkedExample",
                     "engines 0 0 1\nengines 0 2 2\nread\n"
                     "read time=1000250000 freq=130 0x2+=37 0x3+=100 " +
                         active(video0) + "+=25 " + total(video0) + "+=100 " + active(video1) +
                         "+=5 " + total(video1) + "+=100\nread fail=5\n",
                     "\n|Frequency|130|Render|37|Video|15\n", 5},
        // The driver adds the current MHz at every read: the interval's length does not count.
        SamplingCase{"FrequencyIsPerReadWhateverTheInterval",
                     "read\nread time=10000000000\nread time=999000000 freq=2250\nread fail=5\n",
                     "\n|Frequency|1250\n|Frequency|2250\n", 5},
        SamplingCase{"BusynessIsCutNotRounded",
                     "engines 0 0 1\nread\nread 0x2+=29 0x3+=100\nread 0x2+=57 0x3+=100\n"
                     "read 0x2+=58 0x3+=100\nread 0x2+=1 0x3+=3\nread 0x2+=2 0x3+=3\n"
                     "read 0x2+=37 0x3+=100\nread 0x2+=150 0x3+=100\nread fail=5\n",
                     "\n|Frequency|1250|Render|28\n|Frequency|1250|Render|56\n"
                     "|Frequency|1250|Render|57\n|Frequency|1250|Render|33\n"
                     "|Frequency|1250|Render|66\n|Frequency|1250|Render|37\n"
                     "|Frequency|1250|Render|150\n",
                     5},
        // Render 0 goes back, stands still, then only its total moves; Render 1 works on.
        SamplingCase{
            "EnginesGoingBackOrStandingStillAreLeftOut",
            "engines 0 0 2\nread 0x2=500 0x3=1000\nread 0x2=400 0x3+=100 " + active(render1) +
                "+=10 " + total(render1) + "+=100\nread " + active(render1) + "+=20 " +
                total(render1) + "+=100\nread 0x3=10\nread fail=5\n",
            "\n|Frequency|1250|Render|10\n|Frequency|1250|Render|20\n|Frequency|1250\n", 5},
        SamplingCase{"EnabledTimeStillOrBack",
                     "engines 0 0 1\nread\nread time=0 0x2+=1 0x3+=2\n"
                     "read freq=0 time=-5 0x2+=1 0x3+=4\nread fail=5\n",
                     "\n|Render|50\n|Render|25\n", 5},
        SamplingCase{"FrequencyCounterGoesBack",
                     "engines 0 0 1\nread\nread 0x4=0 0x2+=1 0x3+=2\nread fail=5\n",
                     "\n|Render|50\n", 5},
        SamplingCase{"OnlyCopyAndEnhance",
                     "engines 0 1 1\nengines 0 3 1\nread\nread " + active(copy0) + "+=5 " +
                         total(copy0) + "+=10\nread fail=5\n",
                     "\n|Frequency|1250\n", 5},
        SamplingCase{"NoFrequencyCounter",
                     "no-frequency\nengines 0 0 1\nengines 0 2 1\nread\nread 0x2+=1 0x3+=4 " +
                         active(video0) + "+=3 " + total(video0) + "+=4\nread fail=5\n",
                     "\n|Render|25|Video|75\n", 5},
        SamplingCase{"VideoWithoutRender",
                     "engines 0 2 1\nread\nread " + active(video0) + "+=3 " + total(video0) +
                         "+=4\nread fail=5\n",
                     "\n|Frequency|1250|Video|75\n", 5},
        SamplingCase{"RecordWithNoEntries",
                     "engines 0 0 1\nread\nread nr=0 0x2+=1 0x3+=2\nread fail=5\n", "\n\n", 5},
        SamplingCase{"UnknownIdIgnored",
                     "engines 0 0 1\nread\nread unknown=0x3 0x2+=1 0x3+=2\nread fail=5\n",
                     "\n|Frequency|1250\n", 5},
        SamplingCase{"ShuffledEntries",
                     "engines 0 0 1\nengines 0 2 1\nread shuffle\nread shuffle 0x2+=1 0x3+=2 " +
                         active(video0) + "+=1 " + total(video0) + "+=4\nread fail=5\n",
                     "\n|Frequency|1250|Render|50|Video|25\n", 5},
        // A zero-byte read leaves the last record in the buffer: nothing has moved since.
        SamplingCase{"ZeroByteRead",
                     "engines 0 0 1\nread\nread zero-bytes\nread 0x2+=1 0x3+=2\nread fail=5\n",
                     "\n\n|Frequency|1250|Render|50\n", 5},
        SamplingCase{"FirstReadFailsWithNoDevice", "engines 0 0 1\nread fail=19\n", "", ENODEV},
        SamplingCase{"FirstReadFailsWithIoError", "engines 0 0 1\nread fail=5\n", "", EIO},
        SamplingCase{"FailureAfterThreeGoodReads",
                     "engines 0 0 1\nread\nread\nread\nread fail=22\n",
                     "\n|Frequency|1250\n|Frequency|1250\n", EINVAL},
        // The GPU goes away: the perf core leaves the leader alone and frozen, and reads
        // still succeed; only a PMU directory that is gone ends the run.
        SamplingCase{"UnpluggedMidRun", "engines 0 0 1\nread\nread 0x2+=1 0x3+=2\nread unplug\n",
                     "\n|Frequency|1250|Render|50\n", ENODEV},
        SamplingCase{"UnpluggedBeforeTheFirstRead", "engines 0 0 1\nread unplug\n", "", ENODEV},
        SamplingCase{"DetachedWhileTheDirectoryStays",
                     "engines 0 0 1\nread\nread detach\nread\nread fail=5\n", "\n\n\n", 5},
        SamplingCase{"DirectoryGoesAfterTheDetach",
                     "engines 0 0 1\nread\nread detach\nread unplug\n", "\n\n", ENODEV},
        // Linux 6.15 keeps the events of an unregistered PMU in the group and lets their time
        // run on, but the driver stops updating them: no engine's total ticks grow.
        SamplingCase{"StoppedWhileTheDirectoryStays",
                     "no-frequency\nengines 0 0 1\nread\nread 0x2+=1 0x3+=2\n"
                     "read stop 0x2+=1 0x3+=2\nread\nread fail=5\n",
                     "\n|Render|50\n\n\n", 5},
        SamplingCase{"StoppedAndTheDirectoryGone",
                     "no-frequency\nengines 0 0 1\nread\nread 0x2+=1 0x3+=2\n"
                     "read stop remove-directory\n",
                     "\n|Render|50\n", ENODEV},
        SamplingCase{"DirectoryGoesAfterTheStop",
                     "no-frequency\nengines 0 0 1\nengines 1 2 1\nread\nread stop\n"
                     "read remove-directory\n",
                     "\n\n", ENODEV},
        // A lone frequency counter frozen by the unplug still looks whole; its time stands still.
        SamplingCase{"FrequencyAloneUnplugged",
                     "no-engine-activity\nengines 0 0 1\nread\nread unplug\n", "\n", ENODEV},
        // Mends of arithmetic that would otherwise print a wrong figure or read past the buffer.
        SamplingCase{"LargestFrequencyIncreaseInFull",
                     "read 0x4=0\nread 0x4=18446744073709551615\nread fail=5\n",
                     "\n|Frequency|18446744073709551615\n", 5},
        SamplingCase{"BusynessBeyond64Bits",
                     "engines 0 0 1\nread\nread 0x2+=18446744073709551615 0x3+=1\nread fail=5\n",
                     "\n|Frequency|1250\n", 5},
        SamplingCase{"CountBeyondTheBuffer",
                     "engines 0 0 1\nread\nread nr=1000 0x2+=1 0x3+=2\nread fail=5\n",
                     "\n|Frequency|1250|Render|50\n", 5}),
    [](const auto& row) { return row.param.name; });

// The loop reads, reports, then sleeps, once per line.
TEST(SamplingLoopTest, ReadsOnceAndSleepsOncePerLine)
{
    REQUIRE_SANDBOX();
    const auto result = sandbox::runOnSimulatedPmu("engines 0 0 1\nread\nread\nread fail=5\n");
    std::vector<std::string> loop;
    for (const std::string& line : pmu_log::lines(result.pmuLog))
        if (line.starts_with("read") || line.starts_with("sleep"))
            loop.push_back(line);
    EXPECT_EQ(loop, (std::vector<std::string>{"read 64", "sleep 1", "read 64", "sleep 1",
                                              "read fail 5"}));
}

// Systemd and status bars may start the monitor with SIGPIPE ignored: the first line that
// finds its reader gone ends the run all the same, at once and silently.
TEST(SamplingLoopTest, EndsWhenTheReaderHasGoneEvenWithSigpipeIgnored)
{
    REQUIRE_SANDBOX();
    auto options = sandbox::simulatedPmuOptions("engines 0 0 1\nread\n");
    options.stdoutReaderGone = true;
    options.ignoreSigpipe = true;
    const auto result = sandbox::run(options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, EPIPE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pmu_log::matching(pmu_log::lines(result.pmuLog), "read"),
              std::vector<std::string>{"read 64"});
}

struct BrokenStreamCase {
    std::string name;
    std::string scenario;
    bool brokenStdout;       // or else standard error is the broken one
    std::string otherStream; // every byte of the stream that still works
    int exitStatus;
};

class BrokenStreamTest : public ::testing::TestWithParam<BrokenStreamCase> {};

// A stream that refuses writes, for another reason than its reader gone, ends nothing: the
// loop runs on to the failing read, and the exit status is that read's error.
TEST_P(BrokenStreamTest, EndsWithTheReadsOwnError)
{
    REQUIRE_SANDBOX();
    auto options = sandbox::simulatedPmuOptions(GetParam().scenario);
    options.stdoutUnwritable = GetParam().brokenStdout;
    options.stderrUnwritable = !GetParam().brokenStdout;
    const auto result = sandbox::run(options);
    EXPECT_EQ(GetParam().brokenStdout ? result.err : result.out, GetParam().otherStream);
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStreamTest,
    ::testing::Values(
        // The lines go nowhere; the message of the third read's failure still comes.
        BrokenStreamCase{"StandardOutput", "engines 0 0 1\nread\nread\nread fail=5\n", true,
                         "Error reading events\n", 5},
        // The exit status is the read's own error even when writing the message fails.
        BrokenStreamCase{"StandardError", "engines 0 0 1\nread\nread fail=19\n", false, "\n",
                         ENODEV}),
    [](const auto& row) { return row.param.name; });

// A mistyped scenario must not quietly test something else.
TEST(SimulatedPmuTest, RefusesMalformedNumbersAsViolations)
{
    REQUIRE_SANDBOX();
    for (const std::string scenario :
         {"engines 0 0 1x\nread fail=5\n", "engines O 0 1\nread fail=5\n",
          "engines 0 0 1\nread 0x2+=1O\nread fail=5\n",
          "engines 0 0 1\nread time=12x\nread fail=5\n", "engines 0 0 1\nread 0xg=1\nread fail=5\n",
          "engines 0 0\nread fail=5\n"}) {
        SCOPED_TRACE(scenario);
        const auto result = sandbox::runOnSimulatedPmu(scenario);
        const auto violations = pmu_log::matching(pmu_log::lines(result.pmuLog), "violation");
        ASSERT_EQ(violations.size(), 1U);
        EXPECT_TRUE(violations[0].starts_with("violation scenario: malformed number"))
            << violations[0];
    }
}

} // namespace

// perf_open and the id request against the simulated xe PMU, which this binary links so that
// it answers the perf calls. The simulated PMU refuses (EINVAL) any attribute block that is
// not 144 bytes, all zero but type, size, config and read_format 13, and any pid, cpu, flags
// or group descriptor other than the program's; an absent event gets ENOENT. The events the
// monitor does not open yet (each GT's frequencies and C6 residency) are tried here on
// scenarios of their own.
#include "scratch_directory.h"
#include "simulation.h"
#include "system_calls.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <map>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int simulatedType = SIMULATED_PMU_TYPE;

// Leaves the stack below the caller full of ones, where perf_open will build its block.
__attribute__((noinline)) void dirtyTheStack()
{
    volatile unsigned char junk[4096];
    for (volatile unsigned char& byte : junk)
        byte = 0xff;
}

TEST(PerfOpenTest, OpensWithExactlyTheFourFieldsSet)
{
    dirtyTheStack();
    const int fd = perf_open(simulatedType, 2, -1);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::uint64_t id = 0;
    EXPECT_EQ(counterId(fd, id), 0);
    EXPECT_NE(id, 0U);

    const int member = perf_open(simulatedType, 3, fd);
    EXPECT_GE(member, 0) << std::strerror(errno);
    closeDescriptor(member);
    closeDescriptor(fd);
}

TEST(PerfOpenTest, AbsentEventFailsSilently)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(perf_open(simulatedType, 0x1002, -1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(perf_open(simulatedType + 1, 2, -1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The simulated PMU is only worth trusting if it refuses what the kernel would not take.
TEST(SimulatedPmuTest, RefusesBlocksTheProgramMustNotSend)
{
    const auto open = [](std::size_t offset, std::uint64_t value) {
        std::array<unsigned char, 144> block{};
        const std::uint32_t type = simulatedType;
        const std::uint32_t size = 144;
        const std::uint64_t config = 2;
        const std::uint64_t readFormat = 13;
        std::memcpy(block.data() + offsetof(perf_event_attr, type), &type, sizeof type);
        std::memcpy(block.data() + offsetof(perf_event_attr, size), &size, sizeof size);
        std::memcpy(block.data() + offsetof(perf_event_attr, config), &config, sizeof config);
        std::memcpy(block.data() + offsetof(perf_event_attr, read_format), &readFormat,
                    sizeof readFormat);
        std::memcpy(block.data() + offset, &value,
                    offset == offsetof(perf_event_attr, size) ? 4 : 8);
        return syscall(SYS_perf_event_open, block.data(), -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(offsetof(perf_event_attr, size), 128), -1);
    EXPECT_EQ(open(offsetof(perf_event_attr, read_format), 15), -1);
    EXPECT_EQ(open(offsetof(perf_event_attr, sample_period), 1), -1);
    EXPECT_EQ(open(136, 1), -1); // past the struct these headers know
    const std::string complaints = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(complaints.find("attribute size 128"), std::string::npos) << complaints;
    EXPECT_NE(complaints.find("attribute byte 136 is not zero"), std::string::npos) << complaints;
}

// The GT field of a config word.
constexpr std::uint64_t onGt(std::uint64_t gt)
{
    return gt << 60;
}

constexpr std::uint64_t c6 = 1;
constexpr std::uint64_t actualFrequency = 4;
constexpr std::uint64_t requestedFrequency = 5;
constexpr std::uint64_t classOne = std::uint64_t(1) << 20;
constexpr std::uint64_t instanceOne = std::uint64_t(1) << 12;

// Starts the simulation over on the scenario at path, as the library does when it loads;
// without one it stays inert.
void restartSimulation(const char* path, const std::string& countersDirectory)
{
    simulated_pmu::Simulation& sim = simulated_pmu::simulation();
    FILE* log = sim.log;
    sim = simulated_pmu::Simulation{};
    sim.log = log;
    if (path == nullptr)
        return;
    sim.countersDirectory = countersDirectory;
    sim.active = true;
    simulated_pmu::loadScenario(path);
}

// Plays a scenario of the test's own, publishing the open counters in its scratch
// directory, until it goes; then the binary's own scenario plays again for the other tests.
struct OwnScenario {
    ScratchDirectory scratch{{"scenario", std::to_string(getpid())}};

    explicit OwnScenario(const std::string& text)
    {
        std::ofstream(scratch.file("scenario")) << text;
        restartSimulation(scratch.file("scenario").c_str(), scratch.path);
    }
    OwnScenario(const OwnScenario&) = delete;
    OwnScenario& operator=(const OwnScenario&) = delete;
    ~OwnScenario() { restartSimulation(std::getenv("SIMULATED_PMU_SCENARIO"), ""); }

    std::string published() const
    {
        std::ostringstream text;
        text << std::ifstream(scratch.file(std::to_string(getpid()))).rdbuf();
        return text.str();
    }
};

// The open's errno, 0 when it opened.
int openError(std::uint64_t config)
{
    errno = 0;
    const int fd = perf_open(simulatedType, config, -1);
    if (fd < 0)
        return errno;
    closeDescriptor(fd);
    return 0;
}

struct OpenCase {
    std::string name;
    std::string scenario;
    std::vector<std::pair<std::uint64_t, int>> opens; // a config and its errno, 0 for none
};

class GtEventOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(GtEventOpenTest, OpensAsTheDriverDoes)
{
    const OwnScenario scenario(GetParam().scenario);
    ASSERT_EQ(scenario.scratch.why, "");
    for (const auto& [config, error] : GetParam().opens)
        EXPECT_EQ(openError(config), error) << std::hex << "config 0x" << config;
}

INSTANTIATE_TEST_SUITE_P(
    Events, GtEventOpenTest,
    ::testing::Values(OpenCase{"FrequenciesOnEveryGt",
                               "engines 1 2 1\n",
                               {{actualFrequency, 0},
                                {requestedFrequency, 0},
                                {onGt(1) | actualFrequency, 0},
                                {onGt(1) | requestedFrequency, 0},
                                {onGt(2) | actualFrequency, ENOENT},
                                {onGt(2) | requestedFrequency, ENOENT}}},
                      // Linux 6.15: no frequency on any GT, but C6 residency on each.
                      OpenCase{"NoFrequencyOnAnyGt",
                               "no-frequency\nengines 1 2 1\n",
                               {{actualFrequency, ENOENT},
                                {requestedFrequency, ENOENT},
                                {onGt(1) | actualFrequency, ENOENT},
                                {onGt(1) | requestedFrequency, ENOENT},
                                {c6, 0},
                                {onGt(1) | c6, 0}}},
                      OpenCase{"GtEventsTakeNoEngine",
                               "engines 0 1 2\nengines 1 2 1\n",
                               {{classOne | c6, ENOENT},
                                {instanceOne | c6, ENOENT},
                                {onGt(1) | classOne | c6, ENOENT},
                                {classOne | actualFrequency, ENOENT},
                                {instanceOne | requestedFrequency, ENOENT},
                                {c6, 0}}},
                      OpenCase{"NothingOfAMissingGt",
                               "no-gt 1\nengines 0 0 1\nengines 1 2 1\n",
                               {{onGt(1) | c6, ENOENT},
                                {onGt(1) | actualFrequency, ENOENT},
                                {onGt(1) | requestedFrequency, ENOENT},
                                {c6, 0},
                                {actualFrequency, 0}}}),
    [](const auto& row) { return row.param.name; });

// Each counter's value after a group read, by the id the read carries.
std::map<std::uint64_t, std::uint64_t> readValues(int leader)
{
    std::array<std::uint64_t, 2 + 2 * 8> record{};
    std::map<std::uint64_t, std::uint64_t> values;
    if (readGroup(leader, record) < 0)
        return values;
    for (std::uint64_t i = 0; i < record[0] && i < 8; ++i)
        values[record[3 + 2 * i]] = record[2 + 2 * i];
    return values;
}

struct ReadCase {
    std::string name;
    std::string scenario;
    std::vector<std::uint64_t> group;              // the leader first
    std::vector<std::uint64_t> beside;             // opened alone, and never read
    std::vector<std::vector<std::uint64_t>> reads; // the group's values, read by read
};

class GtEventReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GtEventReadTest, CountsAsTheDriverDoes)
{
    const OwnScenario scenario(GetParam().scenario);
    ASSERT_EQ(scenario.scratch.why, "");
    std::vector<int> fds;
    std::vector<std::uint64_t> ids;
    for (const std::uint64_t config : GetParam().group) {
        const int fd = perf_open(simulatedType, config, fds.empty() ? -1 : fds.front());
        std::uint64_t id = 0;
        ASSERT_GE(fd, 0) << std::hex << "config 0x" << config;
        fds.push_back(fd);
        ASSERT_EQ(counterId(fd, id), 0);
        ids.push_back(id);
    }
    for (const std::uint64_t config : GetParam().beside) {
        fds.push_back(perf_open(simulatedType, config, -1));
        ASSERT_GE(fds.back(), 0) << std::hex << "config 0x" << config;
    }
    for (const auto& expected : GetParam().reads) {
        const auto values = readValues(fds.front());
        std::vector<std::uint64_t> read;
        for (const std::uint64_t id : ids)
            read.push_back(values.contains(id) ? values.at(id) : ~std::uint64_t(0));
        EXPECT_EQ(read, expected);
    }
    for (const int fd : fds)
        closeDescriptor(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Events, GtEventReadTest,
    ::testing::Values(
        ReadCase{"DefaultFrequencies",
                 "engines 1 2 1\n",
                 {actualFrequency, requestedFrequency, onGt(1) | actualFrequency,
                  onGt(1) | requestedFrequency},
                 {},
                 {{1250, 1250, 1250, 1250}, {2500, 2500, 2500, 2500}}},
        // The requested frequency follows the actual one until a read sets it.
        ReadCase{"FrequenciesPerGt",
                 "engines 1 2 1\nread freq=1000 freq@1=500 requested@1=450\n"
                 "read freq=900 freq@1=600 requested=1100\n",
                 {actualFrequency, requestedFrequency, onGt(1) | actualFrequency,
                  onGt(1) | requestedFrequency},
                 {},
                 {{1000, 1000, 500, 450}, {1900, 2100, 1100, 900}}},
        // An engine counter of GT 0 outside the group keeps GT 0 awake; GT 1 may rest.
        ReadCase{"C6StillBesideAnEngineOfItsGt",
                 "engines 0 0 1\nengines 1 2 1\nread 0x1+=100 0x1000000000000001+=70\n",
                 {c6, onGt(1) | c6},
                 {0x2},
                 {{0, 70}, {0, 140}}},
        ReadCase{"C6StillBesideAFrequencyOfItsGt",
                 "engines 1 2 1\nread 0x1+=100 0x1000000000000001+=70\n",
                 {onGt(1) | c6, c6, onGt(1) | requestedFrequency},
                 {},
                 {{0, 100, 1250}, {0, 200, 2500}}}),
    [](const auto& row) { return row.param.name; });

// What a simulated device learns of the counters: each holds a runtime-PM reference, the
// frequency ones each their GT's forcewake too, and C6 residency none.
TEST(SimulatedPmuTest, PublishesEachGtsFrequencyCountersAsForcewake)
{
    const OwnScenario scenario("engines 1 2 1\n");
    ASSERT_EQ(scenario.scratch.why, "");
    const int leader = perf_open(simulatedType, onGt(1) | c6, -1);
    ASSERT_GE(leader, 0);
    std::vector<int> fds{leader};
    for (const std::uint64_t config : {onGt(1) | actualFrequency, onGt(1) | requestedFrequency,
                                       std::uint64_t(c6), std::uint64_t(requestedFrequency)})
        fds.push_back(perf_open(simulatedType, config, leader));
    EXPECT_EQ(scenario.published(), "open 5\nfrequency 0 1\nfrequency 1 2\n");
    for (const int fd : fds)
        closeDescriptor(fd);
    EXPECT_EQ(scenario.published(), "open 0\n");
}

} // namespace

// The once-a-second path allocates nothing: the heap allocations of a whole run do not grow
// with the number of samples, nor the adapter's or the status-bar companion's with the number
// of lines. Counted, not timed, so the figure is the same on any machine.
#include "pmu_events.h"
#include "pmu_log.h"
#include "sandbox.h"
#include "scratch_directory.h"
#include "test_engines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using test_engines::active;
using test_engines::compute0;
using test_engines::gt1Video0;
using test_engines::total;

// The heap allocations of a whole run of the program over a GPU with two render engines and
// a video engine on the media GT, all at work, and a compute engine that vizozuri-engines
// counts: READS reads, then one that fails. No program is the monitor.
std::optional<unsigned long> allocationsOfARunWith(const std::optional<std::string>& program,
                                                   int reads)
{
    auto options = sandbox::simulatedPmuOptions(
        "engines 0 0 2\nengines 0 4 1\nengines 1 2 1\nread freq@1=600 requested=1300 0x2+=37 "
        "0x3+=100 " +
        active(gt1Video0) + "+=15 " + total(gt1Video0) + "+=100 " + active(compute0) + "+=95 " +
        total(compute0) + "+=100\nrepeat " + std::to_string(reads - 1) + "\nread fail=5\n");
    options.program = program;
    options.countAllocations = true;
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.exitStatus, 5) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), reads) << "a line a read";
    EXPECT_EQ(pmu_log::matching(pmu_log::lines(result.pmuLog), "read fail").size(), 1U);
    EXPECT_EQ(pmu_log::matching(pmu_log::lines(result.pmuLog), "violation"),
              std::vector<std::string>{});
    return result.allocations;
}

TEST(SteadyStateTest, SamplesAllocateNothing)
{
    REQUIRE_SANDBOX();
    const auto fewer = allocationsOfARunWith(std::nullopt, 50);
    const auto more = allocationsOfARunWith(std::nullopt, 100);
    ASSERT_TRUE(fewer && more) << "the allocation counter wrote no count";
    EXPECT_GT(*fewer, 0U) << "setup allocates, so a count of 0 means nothing was counted";
    EXPECT_EQ(*more, *fewer);
}

// vizozuri-engines' lines, every class and both GTs' frequencies, allocate nothing either.
TEST(SteadyStateTest, EnginesLinesAllocateNothing)
{
    REQUIRE_SANDBOX();
    const auto fewer = allocationsOfARunWith(ENGINES_BINARY, 50);
    const auto more = allocationsOfARunWith(ENGINES_BINARY, 100);
    ASSERT_TRUE(fewer && more) << "the allocation counter wrote no count";
    EXPECT_GT(*fewer, 0U) << "setup allocates, so a count of 0 means nothing was counted";
    EXPECT_EQ(*more, *fewer);
}

// The adapter's heap allocations over a run of lines as the monitor writes them: an empty
// one first, then figures that change from line to line. Each line is a record of its own,
// so that each read brings one, as the monitor's writes a second apart do.
std::optional<unsigned long> adapterAllocationsWith(int lines)
{
    const std::string prom = "vizozuri_0000_03_00.0.prom";
    const ScratchDirectory scratch({"allocations", "err", prom, prom + ".tmp", prom + ".lock"});
    if (scratch.path.empty()) {
        ADD_FAILURE() << scratch.why;
        return std::nullopt;
    }
    std::string environmentText[] = {"LD_PRELOAD=" COUNT_ALLOCATIONS_LIBRARY,
                                     "ALLOCATION_COUNT_FILE=" + scratch.file("allocations")};
    char* const environment[] = {environmentText[0].data(), environmentText[1].data(), nullptr};
    std::string argumentText[] = {TEXTFILE_BINARY, "0000:03:00.0", scratch.path};
    char* const arguments[] = {argumentText[0].data(), argumentText[1].data(),
                               argumentText[2].data(), nullptr};
    const std::string errPath = scratch.file("err");
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return std::nullopt;
    }
    const pid_t adapter = fork();
    if (adapter == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0 && dup2(ends[1], STDIN_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0)
            execve(arguments[0], arguments, environment);
        _exit(127);
    }
    close(ends[1]);
    for (int i = 0; i < lines && adapter > 0; ++i) {
        const std::string line = i == 0 ? "\n"
                                        : "|Frequency|" + std::to_string(300 + i * 7 % 1000) +
                                              "|Render|" + std::to_string(i % 151) + "|Video|" +
                                              std::to_string(i * 3 % 101) + "\n";
        if (send(ends[0], line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size())) {
            ADD_FAILURE() << "line " << i << " could not be sent: " << std::strerror(errno);
            break;
        }
    }
    close(ends[0]); // the end of input ends the adapter
    int status = -1;
    if (adapter < 0 || waitpid(adapter, &status, 0) != adapter) {
        ADD_FAILURE() << "the adapter could not be run or waited for: " << std::strerror(errno);
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::ifstream err(errPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}), "") << "every line is exported";
    std::ifstream counted(scratch.file("allocations"));
    unsigned long allocations = 0;
    if (!(counted >> allocations))
        return std::nullopt;
    return allocations;
}

TEST(SteadyStateTest, AdapterLinesAllocateNothing)
{
    const auto fewer = adapterAllocationsWith(200);
    const auto more = adapterAllocationsWith(400);
    ASSERT_TRUE(fewer && more) << "the allocation counter wrote no count";
    EXPECT_GT(*fewer, 0U) << "setup allocates, so a count of 0 means nothing was counted";
    EXPECT_EQ(*more, *fewer);
}

// The companion's heap allocations over a run of lines from a stand-in monitor, its GPU's
// hwmon directory (a fixture PCI device in a private mount namespace) read at each line. Only
// the companion counts: the stand-in runs cat without the counter.
std::optional<unsigned long> companionAllocationsWith(int lines)
{
    const std::string hwmon = "device/hwmon/hwmon3";
    const std::vector<std::pair<std::string, std::string>> sensors{
        {"name", "xe"},           {"energy1_input", "1000"}, {"energy1_label", "card"},
        {"temp2_input", "61000"}, {"temp2_label", "pkg"},    {"temp3_input", "48000"},
        {"temp3_label", "vram"},  {"fan1_input", "1200"}};
    const ScratchDirectory scratch(
        {hwmon + "/name", hwmon + "/energy1_input", hwmon + "/energy1_label",
         hwmon + "/temp2_input", hwmon + "/temp2_label", hwmon + "/temp3_input",
         hwmon + "/temp3_label", hwmon + "/fan1_input", hwmon, "device/hwmon", "device",
         "vizozuri-engines", "lines", "out", "err", "allocations"});
    if (scratch.path.empty()) {
        ADD_FAILURE() << scratch.why;
        return std::nullopt;
    }
    std::filesystem::create_directories(scratch.file(hwmon));
    for (const auto& [name, text] : sensors)
        std::ofstream(scratch.file(hwmon + "/" + name)) << text << "\n";
    {
        std::ofstream linesFile(scratch.file("lines"));
        linesFile << "\n";
        for (int i = 1; i < lines; ++i)
            linesFile << "render_busy_percent=" << i % 151 << " video_busy_percent=" << i * 3 % 101
                      << " compute_busy_percent=" << i * 7 % 101
                      << " gt0_actual_mhz=" << 300 + i * 7 % 1000 << "\n";
    }
    std::ofstream(scratch.file("vizozuri-engines"))
        << "#!/bin/sh\nexec env -u LD_PRELOAD cat " << scratch.file("lines") << "\n";
    std::filesystem::permissions(scratch.file("vizozuri-engines"),
                                 std::filesystem::perms::owner_all);

    std::vector<std::string> argumentText{WITH_PMU_FIXTURE,
                                          "--pci-device",
                                          "0000:03:00.0",
                                          scratch.file("device"),
                                          "--",
                                          "env",
                                          "LD_PRELOAD=" COUNT_ALLOCATIONS_LIBRARY,
                                          "ALLOCATION_COUNT_FILE=" + scratch.file("allocations"),
                                          "PATH=" + scratch.path + ":/usr/bin:/bin",
                                          STATUSBAR_BINARY,
                                          "waybar",
                                          "0000:03:00.0"};
    std::vector<char*> arguments;
    for (std::string& argument : argumentText)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    const std::string outPath = scratch.file("out");
    const std::string errPath = scratch.file("err");
    const pid_t companion = fork();
    if (companion == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0 && err >= 0 && dup2(out, STDOUT_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0)
            execv(arguments[0], arguments.data());
        _exit(127);
    }
    int status = -1;
    if (companion < 0 || waitpid(companion, &status, 0) != companion) {
        ADD_FAILURE() << "the companion could not be run or waited for: " << std::strerror(errno);
        return std::nullopt;
    }
    std::ifstream err(errPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << std::string(std::istreambuf_iterator<char>(err), {});
    std::ifstream out(outPath);
    int updates = 0;
    int withSensors = 0;
    for (std::string update; std::getline(out, update); ++updates)
        withSensors += update.find("Fan 1: 1200 RPM") != std::string::npos ? 1 : 0;
    EXPECT_EQ(updates, lines);
    EXPECT_EQ(withSensors, lines) << "the hwmon files were read at every line";
    std::ifstream counted(scratch.file("allocations"));
    unsigned long allocations = 0;
    if (!(counted >> allocations))
        return std::nullopt;
    return allocations;
}

TEST(SteadyStateTest, CompanionLinesAllocateNothing)
{
    REQUIRE_SANDBOX();
    const auto fewer = companionAllocationsWith(200);
    const auto more = companionAllocationsWith(400);
    ASSERT_TRUE(fewer && more) << "the allocation counter wrote no count";
    EXPECT_GT(*fewer, 0U) << "setup allocates, so a count of 0 means nothing was counted";
    EXPECT_EQ(*more, *fewer);
    std::cout << "companion allocations: " << *fewer << " for 200 lines, " << *more << " for 400\n";
}

} // namespace

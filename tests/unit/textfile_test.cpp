/*
 * Checks the adapter's text output against expected strings, and checks on real kernel state how a
 * process gives up its capabilities. The whole-file tests parse a line, hand the fields to
 * formatMetrics and compare the complete text, which pins headers, sample order and the spelling
 * of numbers. The capability test forks: the child arranges its own sets, may have capset refused,
 * calls dropHeldCapabilities and reports through a pipe, and the parent compares that report with
 * the case's text. A child is needed because a seccomp filter, once installed, stays for the life
 * of the process.
 */
#include "metrics.h"
#include "textfile_system_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Spelled out again instead of shared with metrics.cpp, whose copies are local to it, so a change
// of wording there fails here until both are changed.
const std::string frequencyHeader =
    "# HELP vizozuri_gpu_frequency_hertz Frequency of the GPU's primary GT, as the xe driver "
    "reads it.\n# TYPE vizozuri_gpu_frequency_hertz gauge\n";
const std::string busyHeader =
    "# HELP vizozuri_gpu_engine_busy_ratio Share of the last second in which the GPU's engines "
    "of a class were busy; can exceed 1 in rare counter states.\n"
    "# TYPE vizozuri_gpu_engine_busy_ratio gauge\n";
const std::string frequency = "vizozuri_gpu_frequency_hertz{pci_address=\"0000:03:00.0\"} ";
const std::string render =
    "vizozuri_gpu_engine_busy_ratio{pci_address=\"0000:03:00.0\",engine_class=\"render\"} ";
const std::string video =
    "vizozuri_gpu_engine_busy_ratio{pci_address=\"0000:03:00.0\",engine_class=\"video\"} ";

// One row: the name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct LineCase {
    std::string name;
    std::string line;
    std::string file;
};

class TextfileTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(TextfileTest, TurnsAReportLineIntoTheWholeFile)
{
    // The empty line must parse as well, to fields without figures; the Empty case relies on that.
    const auto fields = parseReportLine(GetParam().line);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(formatMetrics("0000:03:00.0", *fields), GetParam().file);
    // As the loop makes it: in the storage that held the last line's file.
    std::string file = frequencyHeader + frequency + "1\n";
    // The old sample must be gone afterwards. With the Empty case the result has to be "", so
    // appending without clearing first would show here.
    formatMetrics(file, "0000:03:00.0", *fields);
    EXPECT_EQ(file, GetParam().file);
}

// Worked figures: 1250 MHz becomes 1250000000 by adding six zeros, and 37 percent becomes 0.37.
// The largest 64-bit figure no longer fits 64 bits once in hertz, so that row passes only if the
// conversion is done on the digits and not by multiplying.
INSTANTIATE_TEST_SUITE_P(
    Lines, TextfileTest,
    ::testing::Values(
        LineCase{"AllThree", "|Frequency|1250|Render|37|Video|15",
                 frequencyHeader + frequency + "1250000000\n" + busyHeader + render + "0.37\n" +
                     video + "0.15\n"},
        // The first line, and any line whose figures cannot be computed: no samples at all.
        LineCase{"Empty", "", ""},
        LineCase{"FrequencyOnly", "|Frequency|300", frequencyHeader + frequency + "300000000\n"},
        LineCase{"BusynessWithoutFrequency", "|Render|0|Video|100",
                 busyHeader + render + "0\n" + video + "1\n"},
        LineCase{"VideoOnly", "|Video|150", busyHeader + video + "1.5\n"},
        LineCase{"IdleGpu", "|Frequency|0", frequencyHeader + frequency + "0\n"},
        LineCase{"LargestFigures", "|Frequency|18446744073709551615|Render|18446744073709551615",
                 frequencyHeader + frequency + "18446744073709551615000000\n" + busyHeader +
                     render + "184467440737095516.15\n"}),
    [](const auto& row) { return row.param.name; });

TEST(TextfileTest, PercentIsWrittenAsAnExactRatio)
{
    // Chosen for the zeros: 10 drops its last one (0.1), 5 and 2005 keep the one after the point
    // (0.05, 20.05), and 100 has no point at all.
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "0"},    {1, "0.01"}, {5, "0.05"},  {10, "0.1"},     {37, "0.37"},
        {90, "0.9"}, {100, "1"},  {150, "1.5"}, {1234, "12.34"}, {2005, "20.05"}};
    for (const auto& [percent, ratio] : cases) {
        // Text already present must survive, since appendRatio adds to a file under construction.
        std::string text = "x ";
        appendRatio(text, percent);
        EXPECT_EQ(text, "x " + ratio) << percent;
    }
}

TEST(TextfileTest, LargestFileFitsTheStorageMadeOnce)
{
    // Every optional figure is set, so no sample is skipped, and each has the most digits a 64-bit
    // value can have. A new family, a new class or longer HELP text that outgrows longestFile
    // fails here.
    const std::uint64_t largest = UINT64_MAX;
    EXPECT_LE(formatMetrics("0000:03:00.0", ReportFields{largest, largest, largest}).size(),
              longestFile);
    EnginesFields engines;
    engines.busyPercent.fill(largest);
    engines.actualMhz.fill(largest);
    engines.requestedMhz.fill(largest);
    EXPECT_LE(formatMetrics("0000:03:00.0", engines).size(), longestFile);
}

// vizozuri-engines' line: the monitor's two families, every class among the busyness, and
// each GT's two frequencies.
TEST(TextfileTest, TurnsAnEnginesLineIntoTheWholeFile)
{
    // GT 0 has both frequencies, GT 1 only an actual one of 0. That zero is a figure and gets a
    // sample, while GT 1's absent request gets none.
    const auto fields = parseEnginesLine("render_busy_percent=0 compute_busy_percent=95 "
                                         "gt0_actual_mhz=2400 gt0_requested_mhz=2450 "
                                         "gt1_actual_mhz=0");
    ASSERT_TRUE(fields);
    const std::string series = "{pci_address=\"0000:03:00.0\",gt=\"";
    // GT 0's 2400 MHz appears twice on purpose: once in the family shared with the monitor, and
    // once labelled gt="0".
    EXPECT_EQ(formatMetrics("0000:03:00.0", *fields),
              frequencyHeader + frequency + "2400000000\n" + busyHeader + render + "0\n" +
                  "vizozuri_gpu_engine_busy_ratio{pci_address=\"0000:03:00.0\","
                  "engine_class=\"compute\"} 0.95\n"
                  "# HELP vizozuri_gpu_gt_frequency_hertz Frequency of each of the GPU's GTs, "
                  "as the xe driver reads it.\n# TYPE vizozuri_gpu_gt_frequency_hertz gauge\n"
                  "vizozuri_gpu_gt_frequency_hertz" +
                  series + "0\"} 2400000000\nvizozuri_gpu_gt_frequency_hertz" + series +
                  "1\"} 0\n"
                  "# HELP vizozuri_gpu_gt_requested_frequency_hertz Frequency each of the GPU's "
                  "GTs asked for.\n# TYPE vizozuri_gpu_gt_requested_frequency_hertz gauge\n"
                  "vizozuri_gpu_gt_requested_frequency_hertz" +
                  series + "0\"} 2450000000\n");
    // Without figures there must be no HELP or TYPE lines either.
    EXPECT_EQ(formatMetrics("0000:03:00.0", EnginesFields{}), "");
}

TEST(TextfileTest, FileIsNamedAfterTheAddress)
{
    EXPECT_EQ(textfileName("0000:03:00.0"), "vizozuri_0000_03_00.0.prom");
    // Letters keep their case and the dot stays; only the colons change.
    EXPECT_EQ(textfileName("ABCD:ef:01.f"), "vizozuri_ABCD_ef_01.f.prom");
}

TEST(TextfileTest, LinesInMessagesStayOnOneLine)
{
    EXPECT_EQ(quotedLine("|Frequency|x"), "\"|Frequency|x\"");
    // The newline comes out as \x0a and the d after it is plain text: an escape has exactly two
    // hex digits.
    EXPECT_EQ(quotedLine("a\"b\\c\nd\x7f\xe2"), "\"a\\\"b\\\\c\\x0ad\\x7f\\xe2\"");
}

// The effective, permitted, inheritable, bounding and ambient sets of the calling process,
// as its status shows them.
std::string capabilitySets()
{
    std::ifstream status("/proc/self/status");
    std::array<std::string, 5> sets;
    // The position here decides the place in the returned text. The drop test takes the fourth
    // word as the bounding set, and the expected outcomes list the sets in this order.
    const std::array<std::string, 5> keys{"CapEff:", "CapPrm:", "CapInh:", "CapBnd:", "CapAmb:"};
    std::string key;
    std::string value;
    while (status >> key >> value)
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (key == keys[i])
                sets[i] = value;
    return sets[0] + " " + sets[1] + " " + sets[2] + " " + sets[3] + " " + sets[4];
}

// Version 3 splits each set over two 32-bit words, so a capability needs CAP_TO_INDEX for its word
// and CAP_TO_MASK for its bit. Pid 0 means the caller.
std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> heldCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> held{};
    syscall(SYS_capget, &header, held.data());
    return held;
}

// Replaces all three sets at once: whatever the argument leaves out is given up. Returns 0, or -1
// with errno set.
int setCapabilities(const std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>& sets)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(syscall(SYS_capset, &header, sets.data()));
}

// What the adapter's systemd unit does to it: capset refused with EPERM, all else allowed.
int refuseCapset()
{
    // Loads the system call's number and compares it with capset. On a match the jump skips
    // nothing and reaches the EPERM return; otherwise it skips one instruction and reaches the
    // allowing one.
    std::array<sock_filter, 4> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_capset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // The kernel takes a filter from a process without CAP_SYS_ADMIN only after this, and the
    // child has given that capability up by now.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter));
}

// The two switches are independent, and only both together make the drop fail. The outcome reads:
// result, errno's name or "-", then the five sets in capabilitySets' order.
struct DropCase {
    std::string name;
    bool holding;        // CAP_PERFMON in every set, the ambient one too, as podman hands it
    bool filtered;       // capset refused
    std::string outcome; // of dropHeldCapabilities, with the sets it left; BND for the bounding set
};

class DropHeldCapabilitiesTest : public ::testing::TestWithParam<DropCase> {};

// In a child, whose capabilities the case sets up from the test's own.
TEST_P(DropHeldCapabilitiesTest, LeavesNoneButTheBoundingSet)
{
    // The child can only keep what its parent is permitted, so without CAP_PERFMON the holding
    // cases cannot be set up.
    if ((heldCapabilities()[CAP_TO_INDEX(CAP_PERFMON)].permitted & CAP_TO_MASK(CAP_PERFMON)) == 0)
        GTEST_SKIP() << "needs CAP_PERFMON to hand it to the child";
    std::istringstream own(capabilitySets());
    std::string bounding;
    // Each read overwrites the last, which leaves the fourth word, the bounding set. It differs
    // between machines, so it is read at run time.
    for (int set = 0; set < 4; ++set)
        own >> bounding;
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
        auto& word = sets[CAP_TO_INDEX(CAP_PERFMON)];
        if (GetParam().holding)
            word.effective = word.permitted = word.inheritable = CAP_TO_MASK(CAP_PERFMON);
        // The order matters: an ambient capability can be raised only once it is permitted and
        // inheritable, and the filter comes last because it would refuse setCapabilities too.
        if (setCapabilities(sets) < 0 ||
            (GetParam().holding &&
             prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_PERFMON, 0, 0) < 0) ||
            (GetParam().filtered && refuseCapset() < 0))
            _exit(1);
        const int result = dropHeldCapabilities();
        std::ostringstream outcome;
        // errno is read before capabilitySets opens a file, which could change it.
        outcome << result << " " << (result < 0 ? strerrorname_np(errno) : "-") << " "
                << capabilitySets();
        const std::string text = outcome.str();
        const bool told =
            write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit keeps the child from running the test program's exit handlers and flushing output
        // buffers copied from the parent.
        _exit(told ? 0 : 1);
    }
    // With the parent's write end still open, read would wait forever for a child that exits
    // without writing.
    close(ends[1]);
    std::array<char, 256> text{};
    const ssize_t got = read(ends[0], text.data(), text.size());
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checked before the text, so a failed set-up shows as the child's status and not as a
    // mismatch.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected = GetParam().outcome;
    // Each outcome must contain BND, or replace throws std::out_of_range.
    expected.replace(expected.find("BND"), 3, bounding);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(got)), expected);
}

// CAP_PERFMON is number 38: bit 6 of the second word, hence 0000004000000000. In the first row the
// ambient set empties too, because the kernel lowers it along with the permitted and inheritable
// ones.
INSTANTIATE_TEST_SUITE_P(
    Holdings, DropHeldCapabilitiesTest,
    ::testing::Values(
        DropCase{"HeldInEverySet", true, false,
                 "0 - 0000000000000000 0000000000000000 0000000000000000 BND 0000000000000000"},
        // The systemd unit's case: nothing held, and capset would be refused.
        DropCase{"NoneWhereCapsetIsRefused", false, true,
                 "0 - 0000000000000000 0000000000000000 0000000000000000 BND 0000000000000000"},
        // Held where it cannot be given up: a failure, the sets as they were.
        DropCase{"HeldWhereCapsetIsRefused", true, true,
                 "-1 EPERM 0000004000000000 0000004000000000 0000004000000000 BND "
                 "0000004000000000"}),
    [](const auto& row) { return row.param.name; });

} // namespace

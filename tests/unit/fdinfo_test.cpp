/*
 * Tests how GPU use by program is worked out from the fdinfo files of DRM descriptors. The parser
 * tests turn one file's text into a client's ticks, capacities and resident memory. UsageTest
 * feeds series of such readings to takeFdinfo, which compares each read with the one before and
 * yields percentages for the GPU and a ranked list of programs. The ProcTree tests build a small
 * copy of /proc to check which files are found and when reading them calls for a new scan. The
 * texts come from shared builders, so a case states just the figures that matter.
 */
#include "fdinfo.h"
#include "fdinfo_files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The address that counts as this GPU; xeFdinfo uses it unless told otherwise, and the other
// addresses in the tests stand for GPUs to be left out.
constexpr std::string_view gpu = "0000:03:00.0";

// The example of xe_drm_client.c's documentation, as show_meminfo and show_run_ticks write
// it on a discrete GPU: memory regions system, gtt, vram0 and stolen, then every class.
const std::string documentedFdinfo = "pos:\t0\n"
                                     "flags:\t0100002\n"
                                     "mnt_id:\t26\n"
                                     "ino:\t685\n"
                                     "drm-driver:\txe\n"
                                     "drm-client-id:\t3\n"
                                     "drm-pdev:\t0000:03:00.0\n"
                                     "drm-total-system:\t0\n"
                                     "drm-shared-system:\t0\n"
                                     "drm-active-system:\t0\n"
                                     "drm-resident-system:\t0\n"
                                     "drm-purgeable-system:\t0\n"
                                     "drm-total-gtt:\t192 KiB\n"
                                     "drm-shared-gtt:\t0\n"
                                     "drm-active-gtt:\t0\n"
                                     "drm-resident-gtt:\t192 KiB\n"
                                     "drm-total-vram0:\t23992 KiB\n"
                                     "drm-shared-vram0:\t16 MiB\n"
                                     "drm-active-vram0:\t0\n"
                                     "drm-resident-vram0:\t23992 KiB\n"
                                     "drm-total-stolen:\t0\n"
                                     "drm-shared-stolen:\t0\n"
                                     "drm-active-stolen:\t0\n"
                                     "drm-resident-stolen:\t0\n"
                                     "drm-cycles-rcs:\t28257900\n"
                                     "drm-total-cycles-rcs:\t7655183225\n"
                                     "drm-cycles-bcs:\t0\n"
                                     "drm-total-cycles-bcs:\t7655183225\n"
                                     "drm-cycles-vcs:\t0\n"
                                     "drm-total-cycles-vcs:\t7655183225\n"
                                     "drm-engine-capacity-vcs:\t2\n"
                                     "drm-cycles-vecs:\t0\n"
                                     "drm-total-cycles-vecs:\t7655183225\n"
                                     "drm-engine-capacity-vecs:\t2\n"
                                     "drm-cycles-ccs:\t0\n"
                                     "drm-total-cycles-ccs:\t7655183225\n"
                                     "drm-engine-capacity-ccs:\t4\n";

using Cycles = std::array<std::uint64_t, engineClassCount>;

// An xe client's fdinfo in the kernel's layout: busy cycles per class by uAPI number, the
// GPU's timestamp, vram0's resident size as print_size writes it; the capacities of a card
// with 1 render, 1 copy, 2 video, 2 video enhance and 4 compute engines.
std::string xeFdinfo(std::uint64_t clientId, const Cycles& cycles, std::uint64_t timestamp,
                     const std::string& vram = "0", std::string_view pdev = gpu)
{
    // Lines that the parser has no use for, such as pos and mnt_id, are kept so that it has to
    // pass over them.
    std::string text = "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1077\ndrm-driver:\txe\n";
    text += "drm-client-id:\t" + std::to_string(clientId) + "\n";
    text += "drm-pdev:\t" + std::string(pdev) + "\n";
    for (const char* region : {"system", "gtt", "vram0", "stolen"}) {
        // The size given goes to vram0 alone, as its total and resident figures; shared and active
        // stay 0. A parser that added total to resident would give twice the memory expected.
        const std::string size = std::string(region) == "vram0" ? vram : "0";
        for (const char* stat : {"total", "shared", "active", "resident"})
            text += std::string("drm-") + stat + "-" + region + ":\t" +
                    (std::string(stat) == "shared" || std::string(stat) == "active" ? "0" : size) +
                    "\n";
        if (std::string(region) == "system")
            text += "drm-purgeable-system:\t0\n";
    }
    // In the order of fdinfoClassNames: rcs, bcs, vcs, vecs, ccs. The percentages expected in the
    // usage cases rest on these: a million ticks in a million is 100 % for render, 50 % for video
    // and 25 % for compute.
    const std::array<int, engineClassCount> capacity{1, 1, 2, 2, 4};
    for (std::size_t k = 0; k < engineClassCount; ++k) {
        const std::string name(fdinfoClassNames[k]);
        text += "drm-cycles-" + name + ":\t" + std::to_string(cycles[k]) + "\n";
        text += "drm-total-cycles-" + name + ":\t" + std::to_string(timestamp) + "\n";
        // A capacity of 1 is not written, so the parser has to take 1 where the line is absent.
        if (capacity[k] > 1)
            text += "drm-engine-capacity-" + name + ":\t" + std::to_string(capacity[k]) + "\n";
    }
    return text;
}

// As Linux 6.8 to 6.10 wrote it: memory alone.
std::string xeFdinfoWithoutCycles(std::uint64_t clientId)
{
    // No cycles and no capacity lines, but 4 MiB resident, so memory can be told while busyness
    // cannot.
    return "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1077\ndrm-driver:\txe\n"
           "drm-client-id:\t" +
           std::to_string(clientId) +
           "\ndrm-pdev:\t0000:03:00.0\n"
           "drm-total-vram0:\t4 MiB\ndrm-shared-vram0:\t0\ndrm-active-vram0:\t0\n"
           "drm-resident-vram0:\t4 MiB\n";
}

// i915's, from i915_drm_client.c: engines by name in ns, memory as drm_print_memory_stats.
const std::string i915Fdinfo = "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1077\n"
                               "drm-driver:\ti915\ndrm-client-id:\t7\n"
                               "drm-pdev:\t0000:03:00.0\n"
                               "drm-total-system0:\t4 MiB\ndrm-resident-system0:\t4 MiB\n"
                               "drm-engine-render:\t9288864723 ns\n"
                               "drm-engine-copy:\t0 ns\n";

// One whole file checked figure by figure: who the client is, then the ticks and capacity of each
// class, then memory. rcs and bcs have no capacity line and come out as 1.
TEST(FdinfoParseTest, ReadsTheDocumentedExample)
{
    const ClientFdinfo fdinfo = parseFdinfo(documentedFdinfo);
    EXPECT_EQ(fdinfo.driver.view(), "xe");
    EXPECT_EQ(fdinfo.pdev.view(), "0000:03:00.0");
    EXPECT_EQ(fdinfo.clientId, 3U);
    const std::array<std::uint64_t, engineClassCount> cycles{28257900, 0, 0, 0, 0};
    const std::array<std::uint64_t, engineClassCount> capacities{1, 1, 2, 2, 4};
    for (std::size_t k = 0; k < engineClassCount; ++k) {
        SCOPED_TRACE(fdinfoClassNames[k]);
        EXPECT_EQ(fdinfo.classes[k].cycles, cycles[k]);
        EXPECT_EQ(fdinfo.classes[k].totalCycles, 7655183225U);
        EXPECT_EQ(fdinfo.classes[k].capacity, capacities[k]);
    }
    // Resident alone: 192 KiB of gtt and 23992 KiB of vram0, not drm-total or drm-shared.
    EXPECT_EQ(fdinfo.residentBytes, (192U + 23992U) * 1024U);
    EXPECT_TRUE(isClientOf(fdinfo, gpu));
}

// A drm-resident line's value and the bytes it makes.
TEST(FdinfoParseTest, ConvertsEveryUnitExactly)
{
    // Stands for a value the parser must refuse: the sum of resident bytes is then absent, not 0.
    const std::optional<std::uint64_t> unread;
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"0", 0},
        {"1023", 1023},
        {"4 KiB", 4096},
        {"23992 KiB", 23992 * 1024},
        {"16 MiB", 16 * 1048576},
        // 2^44 - 1 MiB is the most that fits 64 bits; 2^44 MiB is 2^64 bytes.
        {"17592186044415 MiB", 17592186044415U * 1048576U},
        {"17592186044416 MiB", unread},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", unread},
        {"4 GiB", unread},
        {"4KiB", unread},
        {"-4", unread},
        {"", unread}};
    // Each value goes into a file with one resident line, so the sum is that line's bytes or
    // nothing. A number without a unit is bytes; KiB and MiB are taken after a space, while GiB
    // and the unspaced 4KiB are refused.
    for (const auto& [value, bytes] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(
            parseFdinfo("drm-driver:\txe\ndrm-resident-vram0:\t" + value + "\n").residentBytes,
            bytes);
    }
}

// Three regions add up: 8192 + 4096 + 1048576 bytes. drm-memory-vram0 counts as resident, being
// the older name of that figure, and drm-total-vram1 adds nothing. The text names no driver, so
// the sum does not depend on one.
TEST(FdinfoParseTest, SumsResidentOverRegionsAndTakesTheOlderName)
{
    EXPECT_EQ(parseFdinfo("drm-resident-system:\t8192\ndrm-resident-gtt:\t4 KiB\n"
                          "drm-memory-vram0:\t1 MiB\ndrm-total-vram1:\t2 MiB\n")
                  .residentBytes,
              8192U + 4096U + 1048576U);
}

// The last line has no newline, so its 2825 may be the first digits of a longer number such as
// 28257900. Taken as it stands it would look like a counter that had fallen, and the next whole
// read like a huge increase. The client id before it ended in a newline and is kept.
TEST(FdinfoParseTest, PassesOverALineCutShort)
{
    // The read ended inside the render class's ticks: none rather than a wrong figure.
    const ClientFdinfo fdinfo =
        parseFdinfo("drm-driver:\txe\ndrm-client-id:\t3\ndrm-cycles-rcs:\t2825");
    EXPECT_EQ(fdinfo.clientId, 3U);
    EXPECT_FALSE(fdinfo.classes[0].cycles);
}

TEST(FdinfoParseTest, OlderKernelsAndOtherDriversGiveNoTicks)
{
    // i915 counts nanoseconds under drm-engine- names, which must not be mistaken for cycles. Both
    // texts hold 4 MiB resident, and without capacity lines each class keeps the capacity 1.
    for (const std::string& text : {xeFdinfoWithoutCycles(3), i915Fdinfo}) {
        const ClientFdinfo fdinfo = parseFdinfo(text);
        EXPECT_EQ(fdinfo.residentBytes, 4U * 1048576U);
        for (const ClassTicks& ticks : fdinfo.classes) {
            EXPECT_FALSE(ticks.cycles);
            EXPECT_FALSE(ticks.totalCycles);
            EXPECT_EQ(ticks.capacity, 1U);
        }
    }
}

// A client counts when the driver is xe, the address is this GPU's and there is a client id. Ticks
// are not asked for: the last row has none and still counts, as it must for kernels that report
// memory alone.
TEST(FdinfoParseTest, OnlyAnXeClientOfTheGpuCounts)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {xeFdinfo(3, {}, 0), true},
        {xeFdinfo(3, {}, 0, "0", "0000:04:00.0"), false},
        {i915Fdinfo, false},
        {"drm-driver:\txe\ndrm-pdev:\t0000:03:00.0\n", false}, // no client id to count it by
        {"drm-driver:\txe\ndrm-client-id:\t3\ndrm-pdev:\t0000:03:00.0\n", true}};
    for (const auto& [text, counts] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isClientOf(parseFdinfo(text), gpu), counts);
    }
}

// One descriptor in one read: the process, and its fdinfo's text (nothing: unreadable).
struct Descriptor {
    std::int32_t pid;
    std::string comm;
    // Absent when the file could not be read, which differs from an empty text: the reading is
    // still passed on, with the process but without fdinfo.
    std::optional<std::string> text;
};

// Marks a figure that is absent, so that it cannot be confused with 0, an engine class that is
// idle. Real figures are not negative, so -1 is free for this.
constexpr std::int64_t none = -1;
using Percents = std::array<std::int64_t, engineClassCount>;

struct ProgramRow {
    std::int32_t pid;
    std::string comm;
    Percents busy;
    std::int64_t residentBytes;
};

// A run of reads and what must come of it. busyAfterEachRead has one entry fewer than reads, since
// a percentage needs two reads; programs describes the state after the last one alone.
struct UsageCase {
    std::string name;
    std::vector<std::vector<Descriptor>> reads;
    std::vector<Percents> busyAfterEachRead; // the GPU's, from the second read on
    std::vector<ProgramRow> programs;        // after the last read, ranked
};

// Turns absent figures into none, so that whole rows can be compared at once and printed when they
// differ.
Percents percentsOf(const std::array<std::optional<std::uint64_t>, engineClassCount>& figures)
{
    Percents result{};
    for (std::size_t k = 0; k < engineClassCount; ++k)
        result[k] = figures[k] ? static_cast<std::int64_t>(*figures[k]) : none;
    return result;
}

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// Plays a case's reads in order through takeFdinfo. The GPU's percentages are collected after
// every read but the first, the programs are taken afresh each time, and both are compared at the
// end.
TEST_P(UsageTest, GivesTheGpusAndEachProgramsShare)
{
    // Swapped between reads as the companion does, so stale storage would show.
    std::array<GpuClients, 2> clients;
    // The index of the store to be filled next; the other one holds the read before. At the first
    // read that other store is still empty.
    std::size_t current = 0;
    GpuUsage usage;
    std::vector<Percents> busy;
    std::vector<ProgramRow> programs;
    // By reference, since the first read is recognised further down by its address.
    for (const auto& read : GetParam().reads) {
        std::vector<DescriptorReading> readings;
        for (const Descriptor& descriptor : read) {
            DescriptorReading reading{descriptor.pid, shortText<ProcessName>(descriptor.comm),
                                      std::nullopt};
            // Without text the reading keeps its empty fdinfo, as for a process that ended between
            // finding the file and reading it.
            if (descriptor.text)
                reading.fdinfo = parseFdinfo(*descriptor.text);
            readings.push_back(reading);
        }
        // Fills the current store from the readings and compares it with the other one. usage is
        // the same object for every read, so figures left over from an earlier read would show in
        // the results.
        takeFdinfo(clients[current], readings, gpu, clients[1 - current], usage);
        // What was just filled becomes the earlier read for the next round, and the older store is
        // written over.
        current = 1 - current;
        if (&read != &GetParam().reads.front())
            busy.push_back(percentsOf(usage.busyPercent));
        // Cleared on every round so that the last read's list remains.
        programs.clear();
        for (const ProgramUsage& program : usage.ranked())
            programs.push_back(
                {program.pid, std::string(program.comm.view()), percentsOf(program.busyPercent),
                 program.residentBytes ? static_cast<std::int64_t>(*program.residentBytes) : none});
    }
    EXPECT_EQ(busy, GetParam().busyAfterEachRead);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(programs.size(), GetParam().programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(i);
        const ProgramRow& expected = GetParam().programs[i];
        EXPECT_EQ(programs[i].pid, expected.pid);
        EXPECT_EQ(programs[i].comm, expected.comm);
        EXPECT_EQ(programs[i].busy, expected.busy);
        EXPECT_EQ(programs[i].residentBytes, expected.residentBytes);
    }
}

// Timestamps a million ticks apart; render ticks in ten-thousands are percents.
constexpr std::uint64_t t0 = 7655183225;
// A million ticks after t0, so for a class of one engine 370000 busy ticks are 37 %. With a
// capacity of 2 or 4 the same ticks are divided by that as well.
constexpr std::uint64_t t1 = t0 + 1000000;
constexpr std::uint64_t t2 = t1 + 1000000;
// Expected memory is written in bytes, while the texts carry it in MiB.
constexpr std::uint64_t mib = 1048576;

// A descriptor of an xe client on this GPU. The cases that need another GPU, another driver or an
// older kernel build their text directly.
Descriptor xe(std::int32_t pid, const std::string& comm, std::uint64_t client, const Cycles& cycles,
              std::uint64_t timestamp, const std::string& vram = "0")
{
    return {pid, comm, xeFdinfo(client, cycles, timestamp, vram)};
}

// A share is the increase in busy ticks times 100, divided by the increase of the timestamp times
// the capacity. 550000 - 500000 would not do as a check of client 4: its video ticks rise from
// 5000000 to 5500000, which over 1000000 ticks and 2 engines is 25 %. In HugeIncrease, 2^63 times
// 100 is a multiple of 2^64 and would wrap to 0 in 64 bits. In Ranking, render sums to 50 + 50,
// and the two render programs are told apart by 2 MiB against 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Reads, UsageTest,
    ::testing::Values(
        UsageCase{"OneClient",
                  {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0, "8 MiB")},
                   {xe(100, "blender", 3, {370000, 0, 0, 0, 0}, t1, "8 MiB")}},
                  {{37, 0, 0, 0, 0}},
                  {{100, "blender", {37, 0, 0, 0, 0}, 8 * mib}}},
        // Video has 2 engines and compute 4: all of one engine's time is half or a quarter.
        UsageCase{"CapacityTwoAndFour",
                  {{xe(100, "ffmpeg", 3, {0, 0, 0, 0, 0}, t0)},
                   {xe(100, "ffmpeg", 3, {0, 0, 1000000, 2000000, 1000000}, t1)}},
                  {{0, 0, 50, 100, 25}},
                  {{100, "ffmpeg", {0, 0, 50, 100, 25}, 0}}},
        UsageCase{"ClampedAtAHundred",
                  {{xe(100, "ffmpeg", 3, {0, 0, 0, 0, 0}, t0)},
                   {xe(100, "ffmpeg", 3, {1500000, 0, 0, 0, 0}, t1)}},
                  {{100, 0, 0, 0, 0}},
                  {{100, "ffmpeg", {100, 0, 0, 0, 0}, 0}}},
        // Two programs' shares past all of the class's time: the GPU shows 100.
        UsageCase{
            "SumClampedAtAHundred",
            {{xe(100, "game", 3, {0, 0, 0, 0, 0}, t0), xe(200, "encoder", 4, {0, 0, 0, 0, 0}, t0)},
             {xe(100, "game", 3, {700000, 0, 0, 0, 0}, t1),
              xe(200, "encoder", 4, {600000, 0, 0, 0, 0}, t1)}},
            {{100, 0, 0, 0, 0}},
            {{100, "game", {70, 0, 0, 0, 0}, 0}, {200, "encoder", {60, 0, 0, 0, 0}, 0}}},
        // An increase of 2^63 ticks in one: nothing of it may wrap around to a small share.
        UsageCase{"HugeIncrease",
                  {{xe(100, "game", 3, {0, 0, 0, 0, 0}, t0)},
                   {xe(100, "game", 3, {9223372036854775808U, 0, 0, 0, 0}, t0 + 1)}},
                  {{100, 0, 0, 0, 0}},
                  {{100, "game", {100, 0, 0, 0, 0}, 0}}},
        // Two descriptors of one client (a dup, or card and render node opened into one
        // file) count once, its memory too.
        UsageCase{"SharedClientTwoDescriptors",
                  {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0, "8 MiB"),
                    xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0, "8 MiB")},
                   {xe(100, "blender", 3, {370000, 0, 0, 0, 0}, t1, "8 MiB"),
                    xe(100, "blender", 3, {370000, 0, 0, 0, 0}, t1, "8 MiB")}},
                  {{37, 0, 0, 0, 0}},
                  {{100, "blender", {37, 0, 0, 0, 0}, 8 * mib}}},
        // A descriptor inherited across fork: counted once, for the lower pid.
        UsageCase{"SharedClientTwoProcesses",
                  {{xe(205, "worker", 3, {0, 0, 0, 0, 0}, t0, "8 MiB"),
                    xe(200, "server", 3, {0, 0, 0, 0, 0}, t0, "8 MiB")},
                   {xe(205, "worker", 3, {0, 0, 0, 0, 400000}, t1, "8 MiB"),
                    xe(200, "server", 3, {0, 0, 0, 0, 400000}, t1, "8 MiB")}},
                  {{0, 0, 0, 0, 10}},
                  {{200, "server", {0, 0, 0, 0, 10}, 8 * mib}}},
        // Two clients of one program add up, and so do two programs.
        UsageCase{"SumsOverClientsAndPrograms",
                  {{xe(100, "game", 3, {0, 0, 0, 0, 0}, t0, "1 MiB"),
                    xe(100, "game", 4, {0, 0, 0, 0, 0}, t0, "2 MiB"),
                    xe(300, "compositor", 9, {0, 0, 0, 0, 0}, t0, "64 MiB")},
                   {xe(100, "game", 3, {300000, 0, 0, 0, 0}, t1, "1 MiB"),
                    xe(100, "game", 4, {150000, 0, 0, 0, 0}, t1, "2 MiB"),
                    xe(300, "compositor", 9, {100000, 0, 0, 0, 0}, t1, "64 MiB")}},
                  {{55, 0, 0, 0, 0}},
                  {{100, "game", {45, 0, 0, 0, 0}, 3 * mib},
                   {300, "compositor", {10, 0, 0, 0, 0}, 64 * mib}}},
        // Ticks that went back stay at the larger value: 0 for that read, and the next
        // counts from it (from the lower one it would be 110 %, shown as 100).
        UsageCase{"CounterWentBack",
                  {{xe(100, "blender", 3, {1000000, 0, 0, 0, 0}, t0)},
                   {xe(100, "blender", 3, {500000, 0, 0, 0, 0}, t1)},
                   {xe(100, "blender", 3, {1600000, 0, 0, 0, 0}, t2)}},
                  {{0, 0, 0, 0, 0}, {60, 0, 0, 0, 0}},
                  {{100, "blender", {60, 0, 0, 0, 0}, 0}}},
        // The GT started again: no figure for that read, then from the new timestamp.
        UsageCase{"TimestampWentBack",
                  {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t1)},
                   {xe(100, "blender", 3, {100000, 0, 0, 0, 0}, 5000)},
                   {xe(100, "blender", 3, {300000, 0, 0, 0, 0}, 1005000)}},
                  {{none, none, none, none, none}, {20, 0, 0, 0, 0}},
                  {{100, "blender", {20, 0, 0, 0, 0}, 0}}},
        // The process holding client 4 ended before the second read.
        UsageCase{
            "ProcessEndedBetweenReads",
            {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0),
              xe(200, "ffmpeg", 4, {0, 0, 0, 0, 0}, t0)},
             {xe(100, "blender", 3, {200000, 0, 0, 0, 0}, t1), {200, "ffmpeg", std::nullopt}}},
            {{20, 0, 0, 0, 0}},
            {{100, "blender", {20, 0, 0, 0, 0}, 0}}},
        // Client 4 appears already busy: nothing until its second read.
        UsageCase{
            "NewClientWaitsForItsSecondRead",
            {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0)},
             {xe(100, "blender", 3, {200000, 0, 0, 0, 0}, t1),
              xe(200, "ffmpeg", 4, {0, 0, 5000000, 0, 0}, t1, "8 MiB")},
             {xe(100, "blender", 3, {400000, 0, 0, 0, 0}, t2),
              xe(200, "ffmpeg", 4, {0, 0, 5500000, 0, 0}, t2, "8 MiB")}},
            {{20, 0, 0, 0, 0}, {20, 0, 25, 0, 0}},
            {{200, "ffmpeg", {0, 0, 25, 0, 0}, 8 * mib}, {100, "blender", {20, 0, 0, 0, 0}, 0}}},
        UsageCase{"NewClientIsNotListedYet",
                  {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0)},
                   {xe(100, "blender", 3, {200000, 0, 0, 0, 0}, t1),
                    xe(200, "ffmpeg", 4, {0, 0, 5000000, 0, 0}, t1, "8 MiB")}},
                  {{20, 0, 0, 0, 0}},
                  {{100, "blender", {20, 0, 0, 0, 0}, 0}}},
        UsageCase{"AnotherGpusAndI915DescriptorsDoNotCount",
                  {{xe(100, "blender", 3, {0, 0, 0, 0, 0}, t0),
                    {200, "other", xeFdinfo(5, {0, 0, 0, 0, 0}, t0, "0", "0000:00:02.0")},
                    {300, "glxgears", i915Fdinfo}},
                   {xe(100, "blender", 3, {100000, 0, 0, 0, 0}, t1),
                    {200, "other", xeFdinfo(5, {900000, 0, 0, 0, 0}, t1, "0", "0000:00:02.0")},
                    {300, "glxgears", i915Fdinfo}}},
                  {{10, 0, 0, 0, 0}},
                  {{100, "blender", {10, 0, 0, 0, 0}, 0}}},
        // Before Linux 6.11: no busyness at all, not 0; the memory still shows.
        UsageCase{"NoCycleKeys",
                  {{{100, "blender", xeFdinfoWithoutCycles(3)}},
                   {{100, "blender", xeFdinfoWithoutCycles(3)}}},
                  {{none, none, none, none, none}},
                  {{100, "blender", {none, none, none, none, none}, 4 * mib}}},
        // By the busiest class, whichever it is; then by memory; then by pid.
        UsageCase{"Ranking",
                  {{xe(100, "idle-small", 1, {0, 0, 0, 0, 0}, t0, "1 MiB"),
                    xe(101, "render", 2, {0, 0, 0, 0, 0}, t0, "1 MiB"),
                    xe(102, "compute", 3, {0, 0, 0, 0, 0}, t0, "0"),
                    xe(103, "idle-large", 4, {0, 0, 0, 0, 0}, t0, "100 MiB"),
                    xe(104, "render-twin", 5, {0, 0, 0, 0, 0}, t0, "1 MiB"),
                    xe(99, "idle-small-too", 6, {0, 0, 0, 0, 0}, t0, "1 MiB")},
                   {xe(100, "idle-small", 1, {0, 0, 0, 0, 0}, t1, "1 MiB"),
                    xe(101, "render", 2, {500000, 0, 0, 0, 0}, t1, "1 MiB"),
                    xe(102, "compute", 3, {0, 0, 0, 0, 3200000}, t1, "0"),
                    xe(103, "idle-large", 4, {0, 0, 0, 0, 0}, t1, "100 MiB"),
                    xe(104, "render-twin", 5, {500000, 0, 0, 0, 0}, t1, "2 MiB"),
                    xe(99, "idle-small-too", 6, {0, 0, 0, 0, 0}, t1, "1 MiB")}},
                  {{100, 0, 0, 0, 80}},
                  {{102, "compute", {0, 0, 0, 0, 80}, 0},
                   {104, "render-twin", {50, 0, 0, 0, 0}, 2 * mib},
                   {101, "render", {50, 0, 0, 0, 0}, 1 * mib},
                   {103, "idle-large", {0, 0, 0, 0, 0}, 100 * mib},
                   {99, "idle-small-too", {0, 0, 0, 0, 0}, 1 * mib},
                   {100, "idle-small", {0, 0, 0, 0, 0}, 1 * mib}}}),
    [](const auto& row) { return row.param.name; });

// A directory laid out like /proc, removed at the end.
class ProcTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so it needs a string it may write to; afterwards
        // pattern holds the name of the new directory.
        std::string pattern = (std::filesystem::temp_directory_path() / "procXXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists. A failure above ends SetUp and the test body does
        // not run, so nothing is written below an empty root.
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void write(const std::filesystem::path& path, const std::string& text)
    {
        // Creates whatever parents are missing and accepts those already there, so a test may add
        // the parts of a process in any order.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Gives the process a name but no fd directory; descriptor adds that. The newline is written
    // as the kernel does, and the names expected in the tests are without it.
    void process(int pid, const std::string& comm)
    {
        write(root / std::to_string(pid) / "comm", comm + "\n");
    }
    // Descriptor fd of pid, a link to target with the fdinfo given.
    void descriptor(int pid, int fd, const std::string& target, const std::string& fdinfo)
    {
        const std::filesystem::path process = root / std::to_string(pid);
        std::filesystem::create_directories(process / "fd");
        // The link's target need not exist, so the tests need neither a GPU nor its device nodes.
        // What can be learnt of the target is its name.
        std::filesystem::create_symlink(target, process / "fd" / std::to_string(fd));
        // Under the same number as the link: the two directories are tied together by the
        // descriptor's number alone.
        write(process / "fdinfo" / std::to_string(fd), fdinfo);
    }
    std::string fdinfoPath(int pid, int fd) const
    {
        return (root / std::to_string(pid) / "fdinfo" / std::to_string(fd)).string();
    }

    std::filesystem::path root;
};

// What an ordinary file's fdinfo looks like: no drm- lines, so there is no client in it.
const std::string plainFdinfo = "pos:\t0\nflags:\t02\nmnt_id:\t26\nino:\t1077\n";

// The tree holds three descriptors to be found among others that each fail for a different reason.
// Process 100 has two descriptors with client id 3, and both are listed: finding files does not
// merge clients, which takeFdinfo does later.
TEST_F(ProcTree, FindsTheGpusDescriptorsByPid)
{
    process(100, "blender");
    descriptor(100, 0, "/dev/null", plainFdinfo);
    descriptor(100, 4, "/dev/dri/card1", xeFdinfo(3, {}, t0));
    descriptor(100, 12, "/dev/dri/renderD128", xeFdinfo(3, {}, t0));
    process(42, "ffmpeg");
    descriptor(42, 7, "/dev/dri/renderD128", xeFdinfo(8, {}, t0));
    // Another GPU's, i915's and a file that is no DRM node, whatever its fdinfo says.
    process(300, "mixed");
    descriptor(300, 5, "/dev/dri/renderD129", xeFdinfo(5, {}, t0, "0", "0000:04:00.0"));
    descriptor(300, 6, "/dev/dri/renderD130", i915Fdinfo);
    // Its text claims an xe client on this GPU, but the target lies outside /dev/dri, so the
    // node's path has to decide and not its last part.
    descriptor(300, 9, "/tmp/dri/renderD128", xeFdinfo(6, {}, t0));
    descriptor(300, 10, "socket:[93317]", plainFdinfo);
    // A process whose descriptors cannot be listed (another user's), and no process at all.
    process(400, "sshd");
    // An entry with a comm file but a name that is no number, so it must not be taken for a
    // process.
    write(root / "self" / "comm", "self\n");
    write(root / "meminfo", "MemTotal: 1 kB\n");

    const std::vector<ClientFile> files = findClientFiles(root.string(), gpu);
    std::vector<std::tuple<std::string, std::int32_t, std::string>> found;
    for (const ClientFile& file : files)
        found.emplace_back(file.fdinfoPath, file.pid, file.comm.view());
    // Ordered by pid and then by descriptor, both as numbers. Sorted as text, 100 would come
    // before 42 and 12 before 4.
    const std::vector<std::tuple<std::string, std::int32_t, std::string>> expected{
        {fdinfoPath(42, 7), 42, "ffmpeg"},
        {fdinfoPath(100, 4), 100, "blender"},
        {fdinfoPath(100, 12), 100, "blender"}};
    EXPECT_EQ(found, expected);
}

// Where the GPU's own nodes are known, another node's fdinfo is not read at all: reading it
// would wake that GPU. The other node's file here even claims this GPU, as a sign of a read.
TEST_F(ProcTree, ReadsOnlyTheGpusOwnNodesWhereKnown)
{
    process(300, "game");
    descriptor(300, 5, "/dev/dri/renderD129", xeFdinfo(5, {}, t0));
    descriptor(300, 6, "/dev/dri/renderD128", xeFdinfo(6, {}, t0));
    // The nodes are given by bare name, without /dev/dri. This GPU has two, and the process here
    // has just one of them open.
    const std::vector<std::string> gpuNodes{"card1", "renderD128"};
    // Descriptor 5 leads to renderD129, which is not among the nodes, so it is dropped by its
    // link. Its fdinfo would have let it through, which is what the last check shows.
    const std::vector<ClientFile> own = findClientFiles(root.string(), gpu, gpuNodes);
    ASSERT_EQ(own.size(), 1U);
    EXPECT_EQ(own[0].fdinfoPath, fdinfoPath(300, 6));
    EXPECT_EQ(findClientFiles(root.string(), gpu).size(), 2U)
        << "without the nodes, every DRM node's fdinfo is read";
}

// The files are found once and then read twice, the second time after one process has gone. A true
// result means that the list still fits; false means that it should be built again.
TEST_F(ProcTree, ReadsEveryKnownFileAndAsksForAScanWhenOneEnds)
{
    process(100, "blender");
    descriptor(100, 4, "/dev/dri/renderD128", xeFdinfo(3, {370000, 0, 0, 0, 0}, t1));
    process(200, "ffmpeg");
    descriptor(200, 5, "/dev/dri/renderD128", xeFdinfo(4, {0, 0, 9, 0, 0}, t1));
    const std::vector<ClientFile> files = findClientFiles(root.string(), gpu);
    ASSERT_EQ(files.size(), 2U);

    FdinfoReads reads;
    EXPECT_TRUE(readClientFiles(files, gpu, reads));
    // Fatal, as the entries are used by index below. They come in the order of files: by pid,
    // blender and then ffmpeg.
    ASSERT_EQ(reads.view().size(), 2U);
    EXPECT_EQ(reads.view()[0].pid, 100);
    EXPECT_EQ(reads.view()[0].comm.view(), "blender");
    // Checked before the value is used, since a reading may have no fdinfo.
    ASSERT_TRUE(reads.view()[0].fdinfo);
    EXPECT_EQ(reads.view()[0].fdinfo->classes[0].cycles, 370000U);
    ASSERT_TRUE(reads.view()[1].fdinfo);
    EXPECT_EQ(reads.view()[1].fdinfo->clientId, 4U);

    // ffmpeg ended: its reading is none, and the files are to be found again.
    std::filesystem::remove_all(root / "200");
    // The same reads object is filled again. Its second entry held ffmpeg's figures a moment ago
    // and must not keep them.
    EXPECT_FALSE(readClientFiles(files, gpu, reads));
    // The entry of the ended process stays in its place, so the readings still match files one to
    // one, and blender's is read although another file failed.
    ASSERT_EQ(reads.view().size(), 2U);
    EXPECT_TRUE(reads.view()[0].fdinfo);
    EXPECT_FALSE(reads.view()[1].fdinfo);
}

// A process may close a descriptor and get the same number back for some other file. The fdinfo
// can then still be read but is no longer a client of this GPU.
TEST_F(ProcTree, ADescriptorNumberTakenByAnotherFileAsksForAScan)
{
    process(100, "blender");
    descriptor(100, 4, "/dev/dri/renderD128", xeFdinfo(3, {}, t1));
    const std::vector<ClientFile> files = findClientFiles(root.string(), gpu);
    ASSERT_EQ(files.size(), 1U);
    // Just the fdinfo changes; the link under fd still names renderD128. The change therefore has
    // to be noticed from the text, not from the link or from a failed read.
    write(fdinfoPath(100, 4), plainFdinfo);
    FdinfoReads reads;
    EXPECT_FALSE(readClientFiles(files, gpu, reads));
}

} // namespace

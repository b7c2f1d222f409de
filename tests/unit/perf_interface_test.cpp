// perf_open and the id request against the simulated xe PMU, which this binary links so that
// it answers the perf calls. The simulated PMU refuses (EINVAL) any attribute block that is
// not 144 bytes, all zero but type, size, config and read_format 13, and any pid, cpu, flags
// or group descriptor other than the program's; an absent event gets ENOENT.
#include "system_calls.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int simulatedType = 17;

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

} // namespace

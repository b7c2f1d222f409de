// writeAll over write(2) as the kernel may answer it: fewer bytes than asked, a call that a
// signal interrupted, an error, and no byte at all. The test binary's own write stands in for
// the kernel's on one descriptor that nothing opens; every other write goes through.
#include "system_calls.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int scriptedFd = 1000;
// What each write to it answers, in turn: a byte count, or an error number negated.
std::deque<long> answers;
std::string written;

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) // NOLINT: stands in for libc's
{
    if (fd != scriptedFd || answers.empty())
        return syscall(SYS_write, fd, data, size);
    const long answer = answers.front();
    answers.pop_front();
    if (answer < 0) {
        errno = static_cast<int>(-answer);
        return -1;
    }
    const auto count = std::min(static_cast<size_t>(answer), size);
    written.append(static_cast<const char*>(data), count);
    return static_cast<ssize_t>(count);
}

namespace {

struct WriteCase {
    std::string name;
    std::deque<long> answers;
    int result;
    int error; // errno after a failure
    std::string written;
};

class WriteAllTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteAllTest, WritesAllOrFails)
{
    answers = GetParam().answers;
    written.clear();
    errno = 0;
    EXPECT_EQ(writeAll(scriptedFd, "|Frequency|1250\n"), GetParam().result);
    if (GetParam().result < 0) {
        EXPECT_EQ(errno, GetParam().error);
    }
    EXPECT_EQ(written, GetParam().written);
    EXPECT_TRUE(answers.empty()) << "writes left unmade: " << answers.size();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WriteAllTest,
    ::testing::Values(WriteCase{"Whole", {16}, 0, 0, "|Frequency|1250\n"},
                      WriteCase{"Short", {3, 5, 100}, 0, 0, "|Frequency|1250\n"},
                      WriteCase{"Interrupted", {-EINTR, 100}, 0, 0, "|Frequency|1250\n"},
                      WriteCase{"ReaderGone", {4, -EPIPE}, -1, EPIPE, "|Fre"},
                      // No byte written and no error: the rest would never be written.
                      WriteCase{"NoByte", {4, 0}, -1, ENOSPC, "|Fre"}),
    [](const auto& row) { return row.param.name; });

} // namespace

// Thin wrappers over the system calls; everything above them is plain computation.
#include "system_calls.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t attributeSize = 144;
constexpr std::uint64_t readFormat =
    PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_ID | PERF_FORMAT_GROUP;

template <typename Field>
void putField(std::array<unsigned char, attributeSize>& block, std::size_t offset, Field value)
{
    std::memcpy(block.data() + offset, &value, sizeof value);
}

} // namespace

int perf_open(int pmuType, std::uint64_t config, int groupFd)
{
    // The kernel reads every byte that `size` announces and refuses (E2BIG) any nonzero byte
    // past the struct it knows. Headers may describe a smaller struct than the 144 bytes we
    // announce, so the block is a zeroed buffer of its own with the four fields placed by offset.
    static_assert(sizeof(perf_event_attr) <= attributeSize);
    alignas(perf_event_attr) std::array<unsigned char, attributeSize> block{};
    putField(block, offsetof(perf_event_attr, type), static_cast<std::uint32_t>(pmuType));
    putField(block, offsetof(perf_event_attr, size), attributeSize);
    putField(block, offsetof(perf_event_attr, config), config);
    putField(block, offsetof(perf_event_attr, read_format), readFormat);
    const pid_t anyTask = -1;
    const int cpu = 0;
    return static_cast<int>(
        syscall(SYS_perf_event_open, block.data(), anyTask, cpu, groupFd, PERF_FLAG_FD_CLOEXEC));
}

int counterId(int fd, std::uint64_t& id)
{
    id = 0;
    return ioctl(fd, PERF_EVENT_IOC_ID, &id);
}

long readGroup(int leaderFd, std::span<std::uint64_t> buffer)
{
    return ::read(leaderFd, buffer.data(), buffer.size_bytes());
}

int fileType(const char* path)
{
    struct stat status {};
    if (::stat(path, &status) < 0)
        return -1;
    return static_cast<int>(status.st_mode & S_IFMT);
}

int openForReading(const char* path)
{
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

long readSome(int fd, std::span<char> buffer)
{
    return ::read(fd, buffer.data(), buffer.size());
}

void closeDescriptor(int fd)
{
    ::close(fd);
}

int stopDumping()
{
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    return static_cast<int>(syscall(SYS_capset, &header, none.data()));
}

void sleepOneSecond()
{
    ::sleep(1);
}

int writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return -1;
        // No byte and no error: the rest would never be written. Say so as a full device,
        // as coreutils' full_write does.
        if (written == 0) {
            errno = ENOSPC;
            return -1;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void writeError(std::string_view message)
{
    // A diagnostic that cannot be written has nowhere else to go.
    static_cast<void>(writeAll(STDERR_FILENO, message));
}

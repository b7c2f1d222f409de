// Thin wrappers over the companion's system calls.
#include "statusbar_system_calls.h"

#include "system_calls.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The handler may only use what is async-signal-safe: the monitor's id waits for it here,
// set before the handler is installed.
volatile sig_atomic_t monitorPid = 0;
// 0 means that no signal has come, as no signal has that number. A later signal replaces an
// earlier one.
volatile sig_atomic_t lastSignal = 0;

// kill may change errno, and the handler can run between a failed call and the check of its errno,
// so the value is put back. The test for a positive id matters: kill with 0 would signal the
// companion's whole process group.
extern "C" void passOnSignal(int signal)
{
    const int savedErrno = errno;
    lastSignal = signal;
    if (monitorPid > 0)
        ::kill(monitorPid, signal);
    errno = savedErrno;
}

// These must stay the signals that catchEndingSignals installs the handler for: startMonitor
// blocks this set while the monitor's id is unknown.
sigset_t passedSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void closeBoth(const std::array<int, 2>& ends)
{
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace

// A directory that cannot be opened gives an empty list, the same as one without entries.
std::vector<std::string> namesIn(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* const stream = ::opendir(directory.c_str());
    if (stream == nullptr)
        return names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// A single read: the result is the number of bytes, 0 for an empty file, or -1. No terminating
// zero is added, and what does not fit is left unread.
long readFileStart(const char* path, std::span<char> buffer)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    return got;
}

void numbersIn(const std::string& directory, std::vector<std::int32_t>& numbers)
{
    // clear keeps the capacity, so a list used again allocates only when it has to grow.
    numbers.clear();
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // getdents64 into a buffer of our own: opendir would allocate one for each directory.
    alignas(dirent64) std::array<char, 8192> buffer{};
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        // 0 is the end of the directory and a negative result an error; both end the loop and keep
        // the numbers found so far.
        if (got <= 0)
            break;
        // Records differ in length, so each one's d_reclen leads to the next. The kernel puts only
        // whole records into the buffer.
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
            offset += entry->d_reclen;
            const std::string_view name = entry->d_name;
            std::int32_t number = 0;
            const auto [end, error] =
                std::from_chars(name.data(), name.data() + name.size(), number);
            // The whole name must be a number: "123" is taken, while "12a" leaves a rest, "self"
            // does not parse and a value beyond 32 bits gives an error. from_chars would accept a
            // minus sign, so that is ruled out apart.
            if (error == std::errc() && end == name.data() + name.size() && name.front() != '-')
                numbers.push_back(number);
        }
    }
    ::close(fd);
}

// The target comes without a terminating zero, so only the length returned bounds it. A length
// equal to the buffer's may mean that the target was cut.
long readLink(const char* path, std::span<char> buffer)
{
    return ::readlink(path, buffer.data(), buffer.size());
}

// Opens a counter only to learn whether the kernel allows it, and closes it at once: 0 when it
// does, otherwise the errno of the refusal.
int wholeSystemCountRefusal()
{
    constexpr int softwarePmu = 1;        // PERF_TYPE_SOFTWARE
    constexpr std::uint64_t cpuClock = 0; // PERF_COUNT_SW_CPU_CLOCK
    const int fd = perf_open(softwarePmu, cpuClock, -1);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

bool fileExists(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0;
}

bool catchEndingSignals()
{
    struct sigaction passOn {};
    passOn.sa_handler = passOnSignal;
    // Reads go on; the wait for output returns, so that the loop sees the signal.
    passOn.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &passOn, nullptr) == 0 &&
           ::sigaction(SIGHUP, &passOn, nullptr) == 0;
}

int endingSignal()
{
    return lastSignal;
}

// Gives 0 both when the time runs out and when a signal interrupts the wait, so the caller has to
// ask endingSignal to tell them apart; -1 is a real failure. A negative timeout waits without
// limit.
int waitForInput(Waited& waited, std::int64_t timeoutMs)
{
    // poll leaves out a negative descriptor.
    std::array<pollfd, 2> inputs{{{waited.monitorFd, POLLIN, 0}, {waited.requestsFd, POLLIN, 0}}};
    const int ready =
        ::poll(inputs.data(), inputs.size(), timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs));
    // Any event counts, not POLLIN alone: when the monitor closes its output, poll reports a
    // hang-up, and the reader has to be woken to find the end.
    waited.monitorReady = ready > 0 && inputs[0].revents != 0;
    waited.requestsReady = ready > 0 && inputs[1].revents != 0;
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return ready;
}

std::int64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Returns only once the program has been executed or has failed to be. On failure the result is an
// empty MonitorProcess, errno says why, and no descriptor or child is left behind.
MonitorProcess startMonitor(const char* program, const char* argument)
{
    std::array<int, 2> output{};
    if (::pipe2(output.data(), O_CLOEXEC) < 0)
        return {};
    // The child writes here why it could not execute the program; a successful exec closes
    // it unwritten.
    std::array<int, 2> failure{};
    if (::pipe2(failure.data(), O_CLOEXEC) < 0) {
        const int pipeError = errno;
        closeBoth(output);
        errno = pipeError;
        return {};
    }
    // Held back until the monitor's id is known, so that neither signal is lost or sent to
    // no one; the child gets the mask as it was.
    const sigset_t signals = passedSignals();
    sigset_t previousMask;
    ::sigprocmask(SIG_BLOCK, &signals, &previousMask);
    const pid_t child = ::fork();
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        // dup2 clears close-on-exec on the copy alone.
        if (::dup2(output[1], STDOUT_FILENO) >= 0) {
            std::array<char*, 3> arguments{const_cast<char*>(program), const_cast<char*>(argument),
                                           nullptr};
            ::execvp(program, arguments.data());
        }
        const int execError = errno;
        // _exit follows rather than exit, so that the child does not run the parent's exit
        // handlers or flush its copied output buffers.
        [[maybe_unused]] const ssize_t told = ::write(failure[1], &execError, sizeof execError);
        ::_exit(127);
    }
    // Kept before the closes, which may change errno. The parent's own write end of failure has to
    // be closed before the read below, which would otherwise wait for ever after a successful
    // exec.
    const int forkError = errno;
    ::close(output[1]);
    ::close(failure[1]);
    if (child < 0) {
        ::close(output[0]);
        ::close(failure[0]);
        ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        errno = forkError;
        return {};
    }
    int execError = 0;
    ssize_t got = -1;
    do
        got = ::read(failure[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(failure[0]);
    // A full int means that exec failed; after a successful exec the read gives 0 bytes. The
    // failed child is still waited for, so that it does not stay a zombie.
    if (got == sizeof execError) {
        ::close(output[0]);
        waitForMonitor(child);
        ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        errno = execError;
        return {};
    }
    // Set before the mask is restored: a signal held back since the fork is delivered at that
    // moment, and the handler then has an id to pass it to.
    monitorPid = child;
    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    return {child, output[0]};
}

long readOutput(int fd, std::span<char> buffer)
{
    ssize_t got = -1;
    do
        got = ::read(fd, buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    return got;
}

// Gives the status as a shell would: an exit with 3 gives 3, an end by SIGTERM (15) gives 128 + 15
// = 143. -1 means that waitpid itself failed.
int waitForMonitor(int pid)
{
    int status = 0;
    pid_t ended = -1;
    do
        ended = ::waitpid(pid, &status, 0);
    while (ended < 0 && errno == EINTR);
    if (ended < 0)
        return -1;
    // Once waited for, the id may be given to another process, so the handler must no longer
    // signal it.
    monitorPid = 0;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The output is closed before the wait: a monitor blocked on writing to a full pipe would
// otherwise have no reader and might never end. The descriptor must not be used afterwards.
int stopMonitor(const MonitorProcess& monitor)
{
    ::kill(monitor.pid, SIGTERM);
    ::close(monitor.outputFd);
    return waitForMonitor(monitor.pid);
}

// The isolation filter, installed in a child process, against the calls that reach another
// process of the same user, beside the calls of the same name that every program makes.
// Each case runs without the filter too, so a refusal is the filter's and not the kernel's.
#include "isolate_system_calls.h"
#include "isolation.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs attempt in a child, under the filter when asked; returns 0 when it succeeded, the
// error number it failed with, or -1 when the child could not report.
int inChild(bool filtered, const std::function<int()>& attempt)
{
    const pid_t child = fork();
    if (child == 0) {
        if (filtered && installFilter(isolationFilter()) < 0)
            _exit(255);
        _exit(attempt() < 0 ? errno : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// A pipe's read end, whose readiness the owner calls signal.
int readEnd()
{
    int ends[2];
    return pipe(ends) == 0 ? ends[0] : -1;
}

// A socket, which takes its owner through ioctl as well.
int socketEnd()
{
    int ends[2];
    return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 ? ends[0] : -1;
}

// A software counter of user-space time on pid's task, or on CPU 0 bound to no task for pid
// -1, as the monitor opens its counters.
int counterOn(pid_t pid)
{
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const int cpu = pid == -1 ? 0 : -1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, cpu, -1, 0));
}

struct Call {
    const char* name;
    std::function<int()> attempt;
    bool refused; // under the filter
};

TEST(IsolationFilterTest, RefusesOnlyWhatReachesAnotherProcess)
{
    const pid_t parent = getpid();
    const f_owner_ex otherOwner{F_OWNER_PID, parent};
    rlimit limit{};
    int waiting = 0;
    const std::vector<Call> calls{
        {"fcntl F_SETOWN", [&] { return fcntl(readEnd(), F_SETOWN, parent); }, true},
        {"fcntl F_SETOWN_EX", [&] { return fcntl(readEnd(), F_SETOWN_EX, &otherOwner); }, true},
        {"fcntl F_SETSIG", [] { return fcntl(readEnd(), F_SETSIG, SIGSTOP); }, true},
        {"ioctl SIOCSPGRP", [&] { return ioctl(socketEnd(), SIOCSPGRP, &parent); }, true},
        {"ioctl FIOSETOWN", [&] { return ioctl(socketEnd(), FIOSETOWN, &parent); }, true},
        // Read, not set: the test's own process is the other one here.
        {"prlimit64 on another process",
         [&] { return prlimit(parent, RLIMIT_CPU, nullptr, &limit); }, true},
        {"perf_event_open on another task", [&] { return counterOn(parent); }, true},
        {"perf_event_open on the caller itself", [] { return counterOn(0); }, true},
        {"perf_event_open bound to no task", [] { return counterOn(-1); }, false},
        {"fcntl F_GETFL", [] { return fcntl(readEnd(), F_GETFL); }, false},
        {"fcntl F_SETFL", [] { return fcntl(readEnd(), F_SETFL, O_NONBLOCK); }, false},
        {"ioctl FIONREAD", [&] { return ioctl(readEnd(), FIONREAD, &waiting); }, false},
        {"getrlimit", [&] { return getrlimit(RLIMIT_NOFILE, &limit); }, false},
        {"setrlimit",
         [] {
             const rlimit core{0, 0};
             return setrlimit(RLIMIT_CORE, &core);
         },
         false},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_EQ(inChild(false, call.attempt), 0);
        EXPECT_EQ(inChild(true, call.attempt), call.refused ? EPERM : 0);
    }
}

// A process that stops when its owner's descriptor becomes ready: what one instance did
// to another's adapter, with SIGSTOP as the descriptor's signal.
TEST(IsolationFilterTest, KeepsAProcessFromStoppingAnotherThroughADescriptor)
{
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "under the filter" : "without it");
        const pid_t victim = fork();
        ASSERT_GE(victim, 0);
        if (victim == 0) {
            for (;;)
                pause();
        }
        const int attack = inChild(filtered, [victim] {
            int ends[2];
            if (pipe(ends) < 0 || fcntl(ends[0], F_SETOWN, victim) < 0 ||
                fcntl(ends[0], F_SETSIG, SIGSTOP) < 0 || fcntl(ends[0], F_SETFL, O_ASYNC) < 0)
                return -1;
            return static_cast<int>(write(ends[1], "x", 1));
        });
        if (filtered) {
            EXPECT_EQ(attack, EPERM);
        } else {
            EXPECT_EQ(attack, 0);
            int status = 0;
            ASSERT_EQ(waitpid(victim, &status, WUNTRACED), victim);
            EXPECT_TRUE(WIFSTOPPED(status));
        }
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
    }
}

} // namespace

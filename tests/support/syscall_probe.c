/* syscall_probe CALL [PATH]: makes one system call inside a container and prints "ok" or
 * the error's name, so that a test sees which of a profile's rules answered. Linked
 * statically, it runs in an image that holds no library.
 *   unshare-user   a new user namespace
 *   perf-open      a CPU-wide counter of the kernel's software PMU (CPU clock) on CPU 0
 *   fifo PATH      a FIFO at PATH
 *   symlink PATH   a symbolic link at PATH */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long perf_open(void)
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_CLOCK;
    return syscall(SYS_perf_event_open, &attr, -1, 0, -1, 0);
}

int main(int argc, char** argv)
{
    long result = -1;
    if (argc == 2 && strcmp(argv[1], "unshare-user") == 0)
        result = unshare(CLONE_NEWUSER);
    else if (argc == 2 && strcmp(argv[1], "perf-open") == 0)
        result = perf_open();
    else if (argc == 3 && strcmp(argv[1], "fifo") == 0)
        result = mknod(argv[2], S_IFIFO | 0600, 0);
    else if (argc == 3 && strcmp(argv[1], "symlink") == 0)
        result = symlink("/etc/passwd", argv[2]);
    else {
        fputs("usage: syscall_probe unshare-user | perf-open | fifo PATH | symlink PATH\n", stderr);
        return 2;
    }
    puts(result < 0 ? strerrorname_np(errno) : "ok");
    return 0;
}

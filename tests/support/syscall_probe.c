/* syscall_probe CALL [PATH]: makes one system call inside a container and prints "ok" or
 * the error's name, so that a test sees which of a profile's rules answered. Linked
 * statically, it runs in an image that holds no library.
 *   unshare-user       a new user namespace
 *   perf-open          a CPU-wide counter of the kernel's software PMU (CPU clock) on CPU 0
 *   perf-open-self     a counter of its own process, user space alone, on any CPU
 *   process-vm-readv   a read of its own memory through process_vm_readv
 *   kcmp               a comparison of its own memory with itself through kcmp
 *   ptrace             a word of its own memory through ptrace (ESRCH when let through: it
 *                      does not trace itself)
 *   io-uring-setup     an io_uring (of one entry)
 *   io-uring-enter     io_uring_enter on no ring (EBADF when let through)
 *   io-uring-register  io_uring_register on no ring (EINVAL or EBADF when let through)
 *   fifo PATH          a FIFO at PATH
 *   symlink PATH       a symbolic link at PATH
 * syscall_probe ADDRESS: started by vizozuri-textfile in the monitor's place, with the sets
 * the adapter left it, it makes the call that $SYSCALL_PROBE names and says on standard
 * error, which it shares with the adapter, "probe CALL: RESULT, sets EFF PRM INH BND AMB";
 * its standard output, the adapter's input, ends unwritten. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/io_uring.h>
#include <linux/kcmp.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static long perf_open(pid_t pid, int cpu)
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_CLOCK;
    /* A process may count itself in user space at any perf_event_paranoid below 3. */
    attr.exclude_kernel = pid != -1;
    attr.exclude_hv = pid != -1;
    return syscall(SYS_perf_event_open, &attr, pid, cpu, -1, 0);
}

static long read_own_memory(void)
{
    char source[8] = "probe", target[8];
    struct iovec local = {target, sizeof target}, remote = {source, sizeof source};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
}

static long io_uring_setup_one(void)
{
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    return syscall(SYS_io_uring_setup, 1, &params);
}

static long result_word;

/* The one call named, or -2 when there is no such call. */
static long call(const char* name, const char* path)
{
    if (path == NULL && strcmp(name, "unshare-user") == 0)
        return unshare(CLONE_NEWUSER);
    if (path == NULL && strcmp(name, "perf-open") == 0)
        return perf_open(-1, 0);
    if (path == NULL && strcmp(name, "perf-open-self") == 0)
        return perf_open(0, -1);
    if (path == NULL && strcmp(name, "process-vm-readv") == 0)
        return read_own_memory();
    if (path == NULL && strcmp(name, "kcmp") == 0)
        return syscall(SYS_kcmp, getpid(), getpid(), KCMP_VM, 0, 0);
    if (path == NULL && strcmp(name, "ptrace") == 0)
        return syscall(SYS_ptrace, PTRACE_PEEKDATA, getpid(), &result_word, &result_word);
    if (path == NULL && strcmp(name, "io-uring-setup") == 0)
        return io_uring_setup_one();
    if (path == NULL && strcmp(name, "io-uring-enter") == 0)
        return syscall(SYS_io_uring_enter, -1, 0, 0, 0, NULL, 0);
    if (path == NULL && strcmp(name, "io-uring-register") == 0)
        return syscall(SYS_io_uring_register, -1, IORING_UNREGISTER_BUFFERS, NULL, 0);
    if (path != NULL && strcmp(name, "fifo") == 0)
        return mknod(path, S_IFIFO | 0600, 0);
    if (path != NULL && strcmp(name, "symlink") == 0)
        return symlink("/etc/passwd", path);
    return -2;
}

/* The capability lines of its own status, in one line, as lib.sh's capability_sets prints
 * them. */
static void print_sets(FILE* out)
{
    static const char* const keys[] = {"CapEff:", "CapPrm:", "CapInh:", "CapBnd:", "CapAmb:"};
    char line[256], sets[5][32] = {{0}};
    FILE* status = fopen("/proc/self/status", "r");
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        for (int i = 0; i < 5; ++i)
            if (strncmp(line, keys[i], strlen(keys[i])) == 0)
                sscanf(line + strlen(keys[i]), "%31s", sets[i]);
    if (status != NULL)
        fclose(status);
    fprintf(out, ", sets %s %s %s %s %s\n", sets[0], sets[1], sets[2], sets[3], sets[4]);
}

int main(int argc, char** argv)
{
    const char* named = getenv("SYSCALL_PROBE");
    /* In the monitor's place, the one argument is the GPU's address. */
    const int asMonitor = argc == 2 && named != NULL && strchr(argv[1], ':') != NULL;
    const char* name = asMonitor ? named : argc >= 2 ? argv[1] : "";
    const long result = asMonitor ? call(name, NULL) : call(name, argc == 3 ? argv[2] : NULL);
    if (result == -2 || (!asMonitor && argc > 3)) {
        fputs("usage: syscall_probe unshare-user | perf-open | perf-open-self | process-vm-readv | "
              "kcmp | ptrace\n"
              "                     | io-uring-setup | io-uring-enter | io-uring-register\n"
              "                     | fifo PATH | symlink PATH\n"
              "       SYSCALL_PROBE=CALL syscall_probe ADDRESS\n",
              stderr);
        return 2;
    }
    const char* outcome = result < 0 ? strerrorname_np(errno) : "ok";
    if (!asMonitor) {
        puts(outcome);
        return 0;
    }
    fprintf(stderr, "probe %s: %s", name, outcome);
    print_sets(stderr);
    return 0;
}

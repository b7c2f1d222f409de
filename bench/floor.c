/* The floor for one Render engine: about the least a C program can do each second for the
 * same line. It opens the same three-counter group, then reads, formats, writes and sleeps
 * until a read fails. Usage: floor PMU_TYPE */
#include <errno.h>
#include <linux/perf_event.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Passing -1 as group starts a new group, and a leader's descriptor joins that one. The counter is
   bound to no task and to CPU 0; a failure comes back as -1. */
static int open_counter(int type, uint64_t config, int group)
{
    /* The attributes travel in a zeroed block whose full size is announced, so any bytes past the
       header's own struct read as zero, which asks the kernel for nothing. */
    unsigned char block[144] = {0};
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = (uint32_t)type;
    attr.size = sizeof block;
    attr.config = config;
    attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_ID | PERF_FORMAT_GROUP;
    memcpy(block, &attr, sizeof attr);
    return (int)syscall(SYS_perf_event_open, block, -1, 0, group, PERF_FLAG_FD_CLOEXEC);
}

int main(int argc, char** argv)
{
    const int type = argc > 1 ? atoi(argv[1]) : 0;
    const uint64_t configs[3] = {4, 2, 3}; /* frequency, active ticks, total ticks */
    uint64_t ids[3];
    int leader = -1;
    for (int k = 0; k < 3; ++k) {
        const int fd = open_counter(type, configs[k], leader);
        if (fd < 0 || ioctl(fd, PERF_EVENT_IOC_ID, &ids[k]) < 0)
            return 1;
        if (leader < 0)
            leader = fd;
    }
    /* Eight words hold the count of counters, the time enabled in nanoseconds, and three pairs of
       value and id: 2 + 3 * 2. */
    uint64_t record[8];
    uint64_t previous[3] = {0, 0, 0};
    uint64_t previousTime = 0;
    for (;;) {
        if (read(leader, record, sizeof record) < 0)
            return errno;
        uint64_t current[3] = {0, 0, 0};
        /* Values are matched by id, not by position. For i = 1 the value is record[4] and its id
           record[5]. */
        for (uint64_t i = 0; i < record[0] && i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                if (record[3 + 2 * i] == ids[k])
                    current[k] = record[2 + 2 * i];
        /* The longest line is 11 + 20 + 8 + 20 characters and a newline, 60 in all, so it fits. */
        char line[96];
        int length = 0;
        /* The first round has nothing to compare with and prints a bare newline. Later, a growth
           of 2400 in 2000000000 ns prints 1200; the time must have moved on, or this would divide
           by zero. */
        if (previousTime != 0 && record[1] > previousTime && current[0] >= previous[0])
            length += snprintf(line + length, sizeof line - (size_t)length, "|Frequency|%llu",
                               (unsigned long long)((current[0] - previous[0]) * 1000000000ULL /
                                                    (record[1] - previousTime)));
        /* Active ticks up by 50 while total ticks grow by 200 print 25. Total ticks that stand
           still leave the field out, as they would be the divisor. */
        if (previousTime != 0 && current[1] >= previous[1] && current[2] > previous[2])
            length += snprintf(line + length, sizeof line - (size_t)length, "|Render|%llu",
                               (unsigned long long)((double)(current[1] - previous[1]) /
                                                    (double)(current[2] - previous[2]) * 100.0));
        line[length++] = '\n';
        if (write(STDOUT_FILENO, line, (size_t)length) < 0)
            return errno;
        memcpy(previous, current, sizeof previous);
        previousTime = record[1];
        sleep(1);
    }
}

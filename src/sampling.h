// The sampling loop: once a second, one group read, one line written, one sleep, until the
// read fails, the GPU goes away or the reader of the lines does. Each program gives it the
// line it makes of two samples.
#pragma once

#include "counter_group.h"
#include "device.h"
#include "group_read.h"
#include "system_calls.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>
#include <utility>
#include <vector>

struct SamplingEnd {
    enum Reason { ReadFailed, DeviceGone, ReaderGone };
    Reason reason;
    int error; // the error number that becomes the exit status
};

// Never returns otherwise. formatLine(current, previous, group) gives the line for the
// interval between two reads, as a value with view().
template <typename FormatLine>
SamplingEnd sampleUntilEnd(const CounterGroup& group, const std::filesystem::path& directory,
                           FormatLine formatLine)
{
    std::vector<std::uint64_t> readBuffer = makeReadBuffer(group);
    Sample current = makeSample(group);
    Sample previous = makeSample(group);
    for (;;) {
        if (readGroup(group.leaderFd, readBuffer) < 0)
            return {SamplingEnd::ReadFailed, errno};
        decodeGroupRecord(readBuffer, group.idToConfig, current);
        // Reads of a group whose PMU was unregistered still succeed; only the record's shape
        // or stillness and the PMU directory's absence tell.
        if (pmuMayBeGone(readBuffer, group, current, previous) &&
            checkDirectory(directory) == DirectoryCheck::Missing)
            return {SamplingEnd::DeviceGone, ENODEV};
        // SIGPIPE may have been ignored by whoever started us; the run ends all the same.
        if (writeAll(STDOUT_FILENO, formatLine(current, previous, group).view()) < 0 &&
            errno == EPIPE)
            return {SamplingEnd::ReaderGone, EPIPE};
        std::swap(previous, current);
        sleepOneSecond();
    }
}

// The exit status carries the read's error number; an unset one must not read as success.
inline int readFailureStatus(int error)
{
    return error > 0 && error < 256 ? error : EIO;
}

// ViZozuri: once a second, the frequency and the Render and Video busyness of one xe GPU.
//
// Usage: ViZozuri <pci_address>
// main runs the stages in order; the first that fails ends the run with its message and
// exit status, and a run that gets its counters open samples until a group read fails, the
// GPU goes away or the reader of its output does.
#include "counter_group.h"
#include "device.h"
#include "engine_discovery.h"
#include "group_read.h"
#include "report.h"
#include "system_calls.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int setupFailed = 1;
constexpr int noCounterOpened = -1;

struct SamplingEnd {
    enum Reason { ReadFailed, DeviceGone, ReaderGone };
    Reason reason;
    int error; // the error number that becomes the exit status
};

// Samples once a second until a read fails, the GPU goes away or the reader of the lines
// does; it never returns otherwise. Each second: one read, one write, one sleep.
SamplingEnd sampleUntilEnd(const CounterGroup& group, const std::filesystem::path& directory)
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
        if (writeAll(STDOUT_FILENO, formatReport(current, previous, group).view()) < 0 &&
            errno == EPIPE)
            return {SamplingEnd::ReaderGone, EPIPE};
        std::swap(previous, current);
        sleepOneSecond();
    }
}

// The exit status carries the read's error number; an unset one must not read as success.
int readFailureStatus(int error)
{
    return error > 0 && error < 256 ? error : EIO;
}

} // namespace

int main(int argc, char** argv)
{
    // Every instance of the service runs as the same user. Exec made the process dumpable
    // again, so this is the program's own to undo, first. Where a filter refuses it, the run
    // goes on: the figures do not depend on it, and the launcher's filter keeps other
    // instances' counters off this process all the same.
    static_cast<void>(stopDumping());
    if (argc < 2) {
        const std::string programName = argc > 0 ? argv[0] : "ViZozuri";
        writeError("Usage: " + programName + " <pci_address>\n");
        return setupFailed;
    }
    const std::string_view pciAddress = argv[1];
    if (!isPciAddress(pciAddress)) {
        writeError("Invalid PCI address format: " + std::string(pciAddress) + "\n");
        return setupFailed;
    }

    const auto directory = deviceDirectory(pciAddress);
    switch (checkDirectory(directory)) {
    case DirectoryCheck::Usable:
        break;
    case DirectoryCheck::Missing:
        writeError("Device directory " + quoted(directory) + " does not exist\n");
        return setupFailed;
    case DirectoryCheck::Inaccessible:
        writeError("Could not open " + quoted(directory) + "\n");
        return setupFailed;
    }
    const auto typeFile = directory / "type";
    const TypeRead typeRead = readType(typeFile);
    switch (typeRead.outcome) {
    case TypeRead::Found:
        break;
    case TypeRead::NotOpened:
        writeError("Could not open " + quoted(typeFile) + "\n");
        return setupFailed;
    case TypeRead::NoInteger:
        writeError("Error reading type from " + quoted(typeFile) + "\n");
        return setupFailed;
    }
    // A negative type in the file ends the run silently.
    const int pmuType = typeRead.type;
    if (pmuType < 0)
        return setupFailed;

    const std::vector<EngineInfo> engines = discoverEngines(pmuType);
    const CounterGroup group = openCounterGroup(pmuType, engines);
    if (group.leaderFd < 0) {
        writeError("Failed opening any event\n");
        return noCounterOpened;
    }
    // Open counters count on without the capability that opening them may have taken, so
    // none is kept for the rest of the run. Where a filter refuses the call, the run
    // samples all the same.
    static_cast<void>(dropCapabilities());

    const SamplingEnd end = sampleUntilEnd(group, directory);
    // A reader that has gone is told nothing, as if SIGPIPE had ended the run.
    if (end.reason == SamplingEnd::ReaderGone)
        return EPIPE;
    writeError("Error reading events\n");
    return readFailureStatus(end.error);
}

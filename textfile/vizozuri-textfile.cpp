// vizozuri-textfile: keeps the monitor's figures in a file for node_exporter's textfile
// collector.
//
// Usage: ViZozuri ADDRESS | vizozuri-textfile ADDRESS DIRECTORY
//        vizozuri-textfile --monitor MONITOR DIRECTORY ADDRESS
// Each report line on standard input replaces DIRECTORY/vizozuri_<address>.prom at once; a
// line of vizozuri-engines is read as well, for every engine class and each GT's frequencies.
// When the input ends, when no line has come for a while, or when a signal ends the run, the
// file is removed, so that Prometheus marks the figures stale instead of serving the last
// ones for ever. With --monitor, the adapter runs MONITOR ADDRESS itself and reads its
// lines, for a container that has no shell to join the two: the exit status is then the
// monitor's, unless the adapter itself failed. The address comes last there, so that a
// container's command can name it after the image's entry point.
#include "device.h"
#include "metrics.h"
#include "system_calls.h"
#include "textfile_system_calls.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr int failed = 1;
constexpr int usageError = 2;
constexpr std::size_t longestEcho = 80;
// The monitor writes a line a second; five missed lines mean its figures have stopped (it
// ended, or it is restarting, while whoever feeds the input keeps it open).
constexpr int silenceMilliseconds = 5000;
constexpr int cannotRunMonitor = 127;
// The file is a few hundred bytes. Neither the adapter nor the monitor it starts writes more
// than this, so a compromised one cannot fill the directory that node_exporter reads.
constexpr unsigned long largestFileBytes = 64UL * 1024;
constexpr std::string_view usage =
    "Usage: vizozuri-textfile <pci_address> <directory>\n"
    "       vizozuri-textfile --monitor <monitor> <directory> <pci_address>\n";

// The names in the directory that this adapter alone uses, its lock held.
struct Textfile {
    std::string_view pciAddress;
    std::string directory;
    int directoryFd = -1;
    std::string name;
    std::string temporary; // not ending in .prom, so the collector skips it
    std::string lock;
};

std::string systemError()
{
    return std::strerror(errno);
}

// Why the export of standard input stopped, for main to say: a line it skipped (the export
// goes on when asked again), the input's end, or a failure with its error number.
struct ExportStop {
    enum Reason { LineSkipped, InputEnded, ReadFailed, WriteFailed };
    Reason reason = InputEnded;
    int error = 0;
    std::string skipped; // the skipped line's start, at most longestEcho bytes
    bool cut = false;    // the line went on beyond it
};

// The storage of the export, made once and kept from stop to stop: a line a second for as
// long as the monitor runs allocates nothing.
struct Export {
    std::array<char, 4096> chunk{};
    std::string_view input; // what of chunk is not yet in a line
    LineAssembly assembly;
    std::string file;
};

enum class LineOutcome { Exported, NotReportLine, NotWritten };

// The text is made in file, whose storage goes from line to line.
LineOutcome exportLine(const Textfile& textfile, const LineAssembly& assembly, std::string& file)
{
    // The monitor's line, or vizozuri-engines': the two share no field name, and an empty
    // line, either's first, is both's.
    const auto fields = parseReportLine(assembly.line);
    const auto engines = fields ? std::nullopt : parseEnginesLine(assembly.line);
    if ((!fields && !engines) || assembly.overlong)
        return LineOutcome::NotReportLine;
    if (fields)
        formatMetrics(file, textfile.pciAddress, *fields);
    else
        formatMetrics(file, textfile.pciAddress, *engines);
    if (replaceFile(textfile.directoryFd, textfile.name, textfile.temporary, file) < 0)
        return LineOutcome::NotWritten;
    return LineOutcome::Exported;
}

// Exports every line of standard input until it ends, a line is skipped or a step fails.
ExportStop exportLines(const Textfile& textfile, Export& run)
{
    for (;;) {
        while (assembleLine(run.assembly, run.input)) {
            const LineOutcome outcome = exportLine(textfile, run.assembly, run.file);
            if (outcome == LineOutcome::NotWritten)
                return {ExportStop::WriteFailed, errno, "", false};
            if (outcome == LineOutcome::NotReportLine) {
                const std::string_view line = run.assembly.line;
                ExportStop skipped{ExportStop::LineSkipped, 0,
                                   std::string(line.substr(0, longestEcho)), false};
                skipped.cut = line.size() > skipped.skipped.size();
                startNextLine(run.assembly);
                return skipped;
            }
            startNextLine(run.assembly);
        }
        const int ready = waitForInput(silenceMilliseconds);
        if (ready == 0) {
            removeName(textfile.directoryFd, textfile.name);
            continue;
        }
        const long got = ready < 0 ? -1 : readInput(run.chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {ExportStop::ReadFailed, errno, "", false};
        if (got == 0)
            return {};
        run.input = std::string_view(run.chunk.data(), static_cast<std::size_t>(got));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A container engine may hand the adapter capabilities (podman puts CAP_PERFMON in a
    // user's ambient set): the adapter needs none, and the monitor it starts gets its own
    // through its file capability, so they go before anything else is done.
    if (dropHeldCapabilities() < 0) {
        writeError("vizozuri-textfile: cannot give up its capabilities: " + systemError() + "\n");
        return failed;
    }
    const bool withMonitor = argc > 1 && std::string_view(argv[1]) == "--monitor";
    if (argc != (withMonitor ? 5 : 3) || *argv[withMonitor ? 3 : 2] == '\0' ||
        (withMonitor && *argv[2] != '/')) {
        writeError(usage);
        return usageError;
    }
    const char* monitor = withMonitor ? argv[2] : nullptr;
    const char* directory = argv[withMonitor ? 3 : 2];
    const std::string_view pciAddress = argv[withMonitor ? 4 : 1];
    if (!isPciAddress(pciAddress)) {
        writeError("vizozuri-textfile: invalid PCI address " + quotedLine(pciAddress) + "\n" +
                   std::string(usage));
        return usageError;
    }
    Textfile textfile{pciAddress, directory, -1, textfileName(pciAddress), "", ""};
    textfile.temporary = textfile.name + ".tmp";
    textfile.lock = textfile.name + ".lock";

    if (limitFileSize(largestFileBytes) < 0) {
        writeError("vizozuri-textfile: cannot limit the size of files: " + systemError() + "\n");
        return failed;
    }
    // A directory that cannot take the file is told before the first line, not after it.
    textfile.directoryFd = openDirectory(textfile.directory);
    if (textfile.directoryFd < 0 || takeLock(textfile.directoryFd, textfile.lock) < 0) {
        if (errno == EWOULDBLOCK) {
            writeError("vizozuri-textfile: " + std::string(pciAddress) +
                       " is already exported in " + quotedLine(textfile.directory) +
                       " by another vizozuri-textfile\n");
            return failed;
        }
        writeError("vizozuri-textfile: cannot write in " + quotedLine(textfile.directory) + ": " +
                   systemError() + "\n");
        return failed;
    }
    // Holding the lock, any temporary file is one that a killed adapter left.
    removeName(textfile.directoryFd, textfile.temporary);
    const std::array<std::string, 3> ours{textfile.temporary, textfile.name, textfile.lock};
    if (removeNamesOnSignals(textfile.directoryFd, ours) < 0) {
        writeError("vizozuri-textfile: cannot handle signals for " +
                   quotedLine(textfile.directory + "/" + textfile.name) + ": " + systemError() +
                   "\n");
        removeName(textfile.directoryFd, textfile.lock);
        return failed;
    }
    int monitorProcess = -1;
    if (withMonitor && (monitorProcess = startWriter(monitor, argv[4])) < 0) {
        writeError("vizozuri-textfile: cannot run " + quotedLine(monitor) + ": " + systemError() +
                   "\n");
        for (const std::string& name : ours)
            removeName(textfile.directoryFd, name);
        return cannotRunMonitor;
    }
    Export run;
    run.assembly.line.reserve(longestLine);
    run.file.reserve(longestFile);
    int status = 0;
    for (ExportStop stop = exportLines(textfile, run); stop.reason != ExportStop::InputEnded;
         stop = exportLines(textfile, run)) {
        if (stop.reason == ExportStop::LineSkipped) {
            writeError("vizozuri-textfile: skipped a line that is not a report line: " +
                       quotedLine(stop.skipped) + (stop.cut ? "...\n" : "\n"));
            continue;
        }
        if (stop.reason == ExportStop::ReadFailed)
            writeError("vizozuri-textfile: could not read standard input: " +
                       std::string(std::strerror(stop.error)) + "\n");
        else
            writeError("vizozuri-textfile: could not write " +
                       quotedLine(textfile.directory + "/" + textfile.name) + ": " +
                       std::strerror(stop.error) + "\n");
        status = failed;
        break;
    }
    // The figures go with the monitor: a file left behind would serve frozen values.
    for (const std::string& name : ours)
        removeName(textfile.directoryFd, name);
    if (monitorProcess < 0 || status != 0)
        return status;
    const int monitorStatus = waitForChild(monitorProcess);
    return monitorStatus < 0 ? failed : monitorStatus;
}

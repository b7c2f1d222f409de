// vizozuri-textfile: keeps the monitor's figures in a file for node_exporter's textfile
// collector.
//
// Usage: ViZozuri ADDRESS | vizozuri-textfile ADDRESS DIRECTORY
// Each report line on standard input replaces DIRECTORY/vizozuri_<address>.prom at once.
// When the input ends, or a signal ends the run, the file is removed, so that Prometheus
// marks the figures stale instead of serving the last ones for ever.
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
// Far beyond the longest report line; anything longer is not one.
constexpr std::size_t longestLine = 4096;
constexpr std::size_t longestEcho = 80;
constexpr std::string_view usage = "Usage: vizozuri-textfile <pci_address> <directory>\n";

struct Textfile {
    std::string_view pciAddress;
    std::string path;
    std::string temporary; // beside it, and not ending in .prom, so the collector skips it
};

std::string systemError()
{
    return std::strerror(errno);
}

// Returns false only when the file could not be written.
bool exportLine(const Textfile& textfile, std::string_view line, bool overlong)
{
    const auto fields = parseReportLine(line);
    if (!fields || overlong) {
        const std::string_view shown = line.substr(0, longestEcho);
        writeError("vizozuri-textfile: skipped a line that is not a report line: " +
                   quotedLine(shown) + (line.size() > shown.size() ? "...\n" : "\n"));
        return true;
    }
    if (replaceFile(textfile.path, textfile.temporary,
                    formatMetrics(textfile.pciAddress, *fields)) < 0) {
        writeError("vizozuri-textfile: could not write " + quotedLine(textfile.path) + ": " +
                   systemError() + "\n");
        return false;
    }
    return true;
}

// Exports every line of standard input until it ends; returns the exit status.
int exportLines(const Textfile& textfile)
{
    std::array<char, 4096> chunk{};
    std::string line;
    bool overlong = false;
    for (;;) {
        const long got = readInput(chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            writeError("vizozuri-textfile: could not read standard input: " + systemError() + "\n");
            return failed;
        }
        if (got == 0)
            return 0;
        for (const char c : std::span(chunk).first(static_cast<std::size_t>(got))) {
            if (c != '\n') {
                if (line.size() < longestLine)
                    line += c;
                else
                    overlong = true;
                continue;
            }
            if (!exportLine(textfile, line, overlong))
                return failed;
            line.clear();
            overlong = false;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || *argv[2] == '\0') {
        writeError(usage);
        return usageError;
    }
    const std::string_view pciAddress = argv[1];
    if (!isPciAddress(pciAddress)) {
        writeError("vizozuri-textfile: invalid PCI address " + quotedLine(pciAddress) + "\n" +
                   std::string(usage));
        return usageError;
    }
    const std::string directory = argv[2];
    Textfile textfile{pciAddress, directory + "/" + textfileName(pciAddress), ""};
    textfile.temporary = textfile.path + ".tmp";

    // A directory that cannot take the file is told before the first line, not after it.
    if (probeWritable(textfile.temporary) < 0) {
        writeError("vizozuri-textfile: cannot write in " + quotedLine(directory) + ": " +
                   systemError() + "\n");
        return failed;
    }
    if (removeFilesOnSignals(textfile.path, textfile.temporary) < 0) {
        writeError("vizozuri-textfile: cannot handle signals for " + quotedLine(textfile.path) +
                   ": " + systemError() + "\n");
        return failed;
    }
    const int status = exportLines(textfile);
    // The figures go with the monitor: a file left behind would serve frozen values.
    removeFile(textfile.path);
    return status;
}

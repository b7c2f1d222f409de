// vizozuri-statusbar: runs ViZozuri for a status bar and turns each report line into what
// the bar shows, such as "GPU 1250 MHz, R 37%, V 15%, 45 W, 61 °C".
//
// Usage: vizozuri-statusbar label|waybar <pci_address>
//   label    one plain line a second (i3blocks, polybar)
//   waybar   one JSON object a second, with a tooltip and a class (return-type json)
// Power and temperatures come from the xe driver's hwmon files beside each line, for a GPU
// that has them (a discrete one). The exit status is the monitor's: it ends by itself (the
// GPU has gone), at its next line once the bar has gone, or by SIGTERM or SIGHUP, which are
// passed on to it.
#include "bar.h"
#include "metrics.h"
#include "sensors.h"
#include "statusbar_system_calls.h"
#include "system_calls.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr int usageError = 2;
constexpr int cannotRunMonitor = 127;
constexpr const char* monitorName = "ViZozuri";

// Turns every line of the monitor's output into an update of the bar, until the output ends
// or the bar has gone. Each line: the sensors read, one pure step, one write.
void translateLines(int monitorOutput, BarFormat format, const SensorFiles& sensors)
{
    // Made once: a line a second for as long as the bar runs allocates nothing.
    std::array<char, 4096> chunk{};
    LineAssembly assembly;
    assembly.line.reserve(longestLine);
    SensorReadings readings = makeSensorReadings(sensors);
    BarText bar = makeBarText(sensors.fans.size());
    CompanionState state;
    for (;;) {
        const long got = readOutput(monitorOutput, chunk);
        if (got <= 0)
            return;
        std::string_view input(chunk.data(), static_cast<std::size_t>(got));
        while (assembleLine(assembly, input)) {
            readSensors(sensors, readings);
            const auto line = assembly.overlong ? std::nullopt : parseReportLine(assembly.line);
            const LineOutcome outcome = takeLine(state, line, readings);
            state = outcome.next;
            formatBar(bar, format, outcome.figures);
            // The bar may start us with SIGPIPE ignored: a failed write says it has gone,
            // which is no error of ours to report.
            if (writeAll(STDOUT_FILENO, bar.update) < 0)
                return;
            startNextLine(assembly);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto format = argc == 3 ? parseBarFormat(argv[1]) : std::nullopt;
    if (!format) {
        writeError("usage: vizozuri-statusbar label|waybar <pci_address>\n");
        return usageError;
    }
    const char* pciAddress = argv[2];

    const SensorFiles sensors = findSensors(pciAddress);
    const MonitorProcess monitor = startMonitor(monitorName, pciAddress);
    if (monitor.pid < 0) {
        writeError(std::string("vizozuri-statusbar: cannot run ") + monitorName + ": " +
                   std::strerror(errno) + "\n");
        return cannotRunMonitor;
    }
    translateLines(monitor.outputFd, *format, sensors);
    // Once the pipe is closed, the monitor ends at its next line, if it has not already.
    closeDescriptor(monitor.outputFd);
    const int status = waitForMonitor(monitor.pid);
    if (status < 0) {
        writeError(std::string("vizozuri-statusbar: cannot wait for ") + monitorName + ": " +
                   std::strerror(errno) + "\n");
        return 1;
    }
    return status;
}

// vizozuri-textfile-link: puts the figures of vizozuri-textfile@.service in node_exporter's
// textfile directory without giving the adapter any right there. Run as root before the
// adapter starts and after it stops; the adapter keeps its file in a directory of its own.
//
// Usage: vizozuri-textfile-link [--remove] ADDRESS TEXTFILE_DIRECTORY FIGURES_DIRECTORY
// Makes TEXTFILE_DIRECTORY/vizozuri_<address>.prom a symbolic link to the file of the same
// name in FIGURES_DIRECTORY, keeping such a link that is already there, and beside it
// vizozuri_<address>.service.prom, a file of its own whose one series,
// vizozuri_gpu_service_info{pci_address="<address>"}, says that the GPU's instance is there
// whether or not its figures are: the series by which an alert names a GPU without figures.
// With --remove, removes those two and nothing else; a failure to make them leaves neither.
//
// The textfile directory's own directory may belong to a user with fewer rights (Debian's
// /var/lib/prometheus is the prometheus user's), who can swap it for a link at any moment:
// it is opened once, without following a link, and the name is made, read and removed
// relative to it alone.
#include "device.h"
#include "metrics.h"
#include "system_calls.h"
#include "textfile_system_calls.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int failed = 1;
constexpr int usageError = 2;
constexpr std::string_view usage =
    "Usage: vizozuri-textfile-link [--remove] <pci_address> <textfile_directory> "
    "<figures_directory>\n";

std::string systemError()
{
    return std::strerror(errno);
}

std::string serviceFileName(std::string_view pciAddress)
{
    std::string name = textfileName(pciAddress);
    return name.insert(name.size() - std::string_view(".prom").size(), ".service");
}

// The same HELP in every instance's file: node_exporter refuses a family whose files differ.
std::string serviceFileText(std::string_view pciAddress)
{
    return "# HELP vizozuri_gpu_service_info An instance of vizozuri-prometheus@.service is "
           "there for the GPU; its figures belong in the file named for its address.\n"
           "# TYPE vizozuri_gpu_service_info gauge\n"
           "vizozuri_gpu_service_info{pci_address=\"" +
           std::string(pciAddress) + "\"} 1\n";
}

// Ours: a regular file with exactly our text; whatever else has the name is left alone.
bool isOurServiceFile(int directoryFd, const std::string& name, const std::string& text)
{
    return readSmallFile(directoryFd, name, text.size()) == text;
}

} // namespace

int main(int argc, char** argv)
{
    const bool remove = argc > 1 && std::string_view(argv[1]) == "--remove";
    if (argc != (remove ? 5 : 4)) {
        writeError(usage);
        return usageError;
    }
    const std::string_view pciAddress = argv[remove ? 2 : 1];
    const std::string textfiles = argv[remove ? 3 : 2];
    const std::string figures = argv[remove ? 4 : 3];
    if (!isPciAddress(pciAddress)) {
        writeError("vizozuri-textfile-link: invalid PCI address " + quotedLine(pciAddress) + "\n");
        return usageError;
    }
    if (textfiles.empty() || figures.rfind('/', 0) != 0) {
        writeError(usage);
        return usageError;
    }
    const std::string name = textfileName(pciAddress);
    const std::string target = figures + "/" + name;
    const std::string shownName = quotedLine(textfiles + "/" + name);
    const std::string serviceName = serviceFileName(pciAddress);
    const std::string serviceText = serviceFileText(pciAddress);
    const std::string shownServiceName = quotedLine(textfiles + "/" + serviceName);

    const int directoryFd = openDirectory(textfiles);
    if (directoryFd < 0) {
        writeError("vizozuri-textfile-link: cannot open " + quotedLine(textfiles) + ": " +
                   systemError() + "\n");
        return failed;
    }
    // Each name removed only when it is ours; says why when it could not be.
    const auto removeLink = [&] {
        if (readLink(directoryFd, name) == target && removeName(directoryFd, name) < 0 &&
            errno != ENOENT) {
            writeError("vizozuri-textfile-link: could not remove " + shownName + ": " +
                       systemError() + "\n");
            return false;
        }
        return true;
    };
    const auto removeServiceFile = [&] {
        if (isOurServiceFile(directoryFd, serviceName, serviceText) &&
            removeName(directoryFd, serviceName) < 0 && errno != ENOENT) {
            writeError("vizozuri-textfile-link: could not remove " + shownServiceName + ": " +
                       systemError() + "\n");
            return false;
        }
        return true;
    };
    if (remove) {
        const bool serviceFileRemoved = removeServiceFile();
        return removeLink() && serviceFileRemoved ? 0 : failed;
    }

    if (makeLink(directoryFd, name, target) < 0) {
        if (errno != EEXIST) {
            writeError("vizozuri-textfile-link: could not make " + shownName + ": " +
                       systemError() + "\n");
            return failed;
        }
        // Left by a run that ended without its stop, when it is our link.
        if (readLink(directoryFd, name) != target) {
            writeError("vizozuri-textfile-link: " + shownName + " is there and is not a link to " +
                       quotedLine(target) + "; not touching it\n");
            return failed;
        }
    }
    if (makeFile(directoryFd, serviceName, serviceText) == 0)
        return 0;
    if (errno == EEXIST) {
        if (isOurServiceFile(directoryFd, serviceName, serviceText))
            return 0;
        writeError("vizozuri-textfile-link: " + shownServiceName +
                   " is there and is not ours; not touching it\n");
    } else {
        writeError("vizozuri-textfile-link: could not make " + shownServiceName + ": " +
                   systemError() + "\n");
    }
    removeLink();
    return failed;
}

// vizozuri-textfile-link: puts the figures of vizozuri-textfile@.service in node_exporter's
// textfile directory without giving the adapter any right there. Run as root before the
// adapter starts and after it stops; the adapter keeps its file in a directory of its own.
//
// Usage: vizozuri-textfile-link [--remove] ADDRESS TEXTFILE_DIRECTORY FIGURES_DIRECTORY
// Makes TEXTFILE_DIRECTORY/vizozuri_<address>.prom a symbolic link to the file of the same
// name in FIGURES_DIRECTORY, keeping such a link that is already there; with --remove,
// removes that link and nothing else.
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

    const int directoryFd = openDirectory(textfiles);
    if (directoryFd < 0) {
        writeError("vizozuri-textfile-link: cannot open " + quotedLine(textfiles) + ": " +
                   systemError() + "\n");
        return failed;
    }
    if (remove) {
        // Whatever else has the name now is not ours to remove.
        if (readLink(directoryFd, name) == target && removeName(directoryFd, name) < 0 &&
            errno != ENOENT) {
            writeError("vizozuri-textfile-link: could not remove " + shownName + ": " +
                       systemError() + "\n");
            return failed;
        }
        return 0;
    }
    if (makeLink(directoryFd, name, target) == 0)
        return 0;
    if (errno == EEXIST) {
        if (readLink(directoryFd, name) == target)
            return 0; // left by a run that ended without its stop
        writeError("vizozuri-textfile-link: " + shownName + " is there and is not a link to " +
                   quotedLine(target) + "; not touching it\n");
        return failed;
    }
    writeError("vizozuri-textfile-link: could not make " + shownName + ": " + systemError() + "\n");
    return failed;
}

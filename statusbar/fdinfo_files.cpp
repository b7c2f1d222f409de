// Finding and reading the fdinfo of the GPU's clients, over the companion's system calls.
#include "fdinfo_files.h"

#include "statusbar_system_calls.h"

#include <algorithm>
#include <charconv>

namespace {

// A device node's path, such as /dev/dri/renderD128, and more than any other link.
using LinkTarget = std::array<char, 64>;

// Nothing comes back only when the read fails. Zero bytes parse to a record without a client id,
// which isClientOf then turns down. The record copies its texts, so the next call may reuse
// buffer.
std::optional<ClientFdinfo> readFdinfo(const char* path, std::span<char> buffer)
{
    const long got = readFileStart(path, buffer);
    if (got < 0)
        return std::nullopt;
    return parseFdinfo({buffer.data(), static_cast<std::size_t>(got)});
}

// The first line of the process's comm; path is the process's directory.
ProcessName readComm(std::string& path)
{
    const std::size_t processLength = path.size();
    path += "/comm";
    std::array<char, 32> buffer{};
    const long got = readFileStart(path.c_str(), buffer);
    // Cut back before the result is checked, so the caller gets the process's directory again even
    // when the read fails.
    path.resize(processLength);
    if (got <= 0)
        return {};
    const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    return shortText<ProcessName>(text.substr(0, text.find('\n')));
}

// Ascending order makes a scan that reaches mostDescriptors keep the lowest pids, and the lowest
// descriptors within a process.
void sortedNumbersIn(const std::string& directory, std::vector<std::int32_t>& numbers)
{
    numbersIn(directory, numbers);
    std::sort(numbers.begin(), numbers.end());
}

void appendNumber(std::string& text, std::int32_t number)
{
    // The longest value, -2147483648, takes 11 characters, so to_chars cannot run out of room and
    // its error needs no check.
    std::array<char, 12> digits{};
    char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

} // namespace

bool isDrmNode(std::string_view linkTarget)
{
    return linkTarget.starts_with("/dev/dri/renderD") || linkTarget.starts_with("/dev/dri/card");
}

// Whether a link target is one of the GPU's own nodes; any DRM node where they are not known.
bool isGpuNode(std::string_view linkTarget, std::span<const std::string> gpuNodes)
{
    constexpr std::string_view nodeDirectory = "/dev/dri/";
    if (!isDrmNode(linkTarget))
        return false;
    if (gpuNodes.empty())
        return true;
    // gpuNodes holds bare names: /dev/dri/renderD128 is looked up as renderD128. isDrmNode has
    // already established the prefix that is cut off here.
    const std::string_view node = linkTarget.substr(nodeDirectory.size());
    return std::find(gpuNodes.begin(), gpuNodes.end(), node) != gpuNodes.end();
}

ClientScan makeClientScan()
{
    ClientScan scan;
    scan.pids.reserve(4096);
    scan.fds.reserve(1024);
    scan.path.reserve(64);
    scan.files.reserve(mostDescriptors);
    return scan;
}

void findClientFiles(const std::string& procRoot, std::string_view pciAddress,
                     std::span<const std::string> gpuNodes, ClientScan& scan)
{
    // Only the count restarts. Entries of files past it are left from earlier scans and mean
    // nothing until they are filled again.
    scan.count = 0;
    std::array<char, 4096> buffer{};
    // One path, grown and cut back, for every file looked at.
    std::string& path = scan.path;
    path = procRoot;
    sortedNumbersIn(path, scan.pids);
    path += '/';
    // The two lengths mark where path is cut back: with /proc and pid 1234, rootLength is 6
    // (/proc/) and processLength is 10 (/proc/1234), from which /fd/5 and /fdinfo/5 are built in
    // turn.
    const std::size_t rootLength = path.size();
    for (const std::int32_t pid : scan.pids) {
        path.resize(rootLength);
        appendNumber(path, pid);
        const std::size_t processLength = path.size();
        path += "/fd";
        sortedNumbersIn(path, scan.fds);
        // Read at most once per process, and only after one of its descriptors proves to be a
        // client of the GPU.
        std::optional<ProcessName> comm;
        for (const std::int32_t fd : scan.fds) {
            path.resize(processLength);
            path += "/fd/";
            appendNumber(path, fd);
            LinkTarget target{};
            const long length = readLink(path.c_str(), target);
            if (length < 0 ||
                !isGpuNode({target.data(), static_cast<std::size_t>(length)}, gpuNodes))
                continue;
            path.resize(processLength);
            path += "/fdinfo/";
            appendNumber(path, fd);
            const auto fdinfo = readFdinfo(path.c_str(), buffer);
            // The node's name is not enough: with gpuNodes empty, another GPU's node gets this
            // far, and only the driver and PCI address in the fdinfo rule it out.
            if (!fdinfo || !isClientOf(*fdinfo, pciAddress))
                continue;
            // Tested after the match, so only real clients use up the places. Reaching the limit
            // ends the whole scan, later processes included.
            if (scan.count == mostDescriptors)
                return;
            if (!comm) {
                // readComm expects the process's directory and leaves path there, so the fdinfo
                // path has to be built again before it is stored below.
                path.resize(processLength);
                comm = readComm(path);
                path.resize(processLength);
                path += "/fdinfo/";
                appendNumber(path, fd);
            }
            // A slot of an earlier scan keeps its path's storage.
            if (scan.count == scan.files.size())
                scan.files.emplace_back();
            ClientFile& file = scan.files[scan.count++];
            file.fdinfoPath.assign(path);
            file.pid = pid;
            file.comm = *comm;
        }
    }
}

std::vector<ClientFile> findClientFiles(const std::string& procRoot, std::string_view pciAddress,
                                        std::span<const std::string> gpuNodes)
{
    ClientScan scan = makeClientScan();
    findClientFiles(procRoot, pciAddress, gpuNodes, scan);
    return {scan.found().begin(), scan.found().end()};
}

// False means that a file read here has gone or is no longer a client of this GPU. Its reading is
// still stored, and gatherClients passes over it. An empty list gives true.
bool readClientFiles(std::span<const ClientFile> files, std::string_view pciAddress,
                     FdinfoReads& reads)
{
    bool allRead = true;
    reads.count = 0;
    for (const ClientFile& file : files) {
        if (reads.count == reads.readings.size())
            break;
        DescriptorReading& reading = reads.readings[reads.count++];
        reading.pid = file.pid;
        reading.comm = file.comm;
        reading.fdinfo = readFdinfo(file.fdinfoPath.c_str(), reads.buffer);
        // A descriptor's number can be reused for another file after a close, so a successful read
        // alone does not show that the client is still there.
        if (!reading.fdinfo || !isClientOf(*reading.fdinfo, pciAddress))
            allRead = false;
    }
    return allRead;
}

// Finding and reading the fdinfo of the GPU's clients, over the companion's system calls.
#include "fdinfo_files.h"

#include "statusbar_system_calls.h"

#include <algorithm>
#include <charconv>

namespace {

// A device node's path, such as /dev/dri/renderD128, and more than any other link.
using LinkTarget = std::array<char, 64>;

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
    path.resize(processLength);
    if (got <= 0)
        return {};
    const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    return shortText<ProcessName>(text.substr(0, text.find('\n')));
}

void sortedNumbersIn(const std::string& directory, std::vector<std::int32_t>& numbers)
{
    numbersIn(directory, numbers);
    std::sort(numbers.begin(), numbers.end());
}

void appendNumber(std::string& text, std::int32_t number)
{
    std::array<char, 12> digits{};
    char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

} // namespace

bool isDrmNode(std::string_view linkTarget)
{
    return linkTarget.starts_with("/dev/dri/renderD") || linkTarget.starts_with("/dev/dri/card");
}

std::vector<ClientFile> findClientFiles(const std::string& procRoot, std::string_view pciAddress)
{
    std::vector<ClientFile> files;
    std::array<char, 4096> buffer{};
    std::vector<std::int32_t> pids;
    std::vector<std::int32_t> fds;
    // One path, grown and cut back, for every file looked at.
    std::string path = procRoot;
    sortedNumbersIn(path, pids);
    path += '/';
    const std::size_t rootLength = path.size();
    for (const std::int32_t pid : pids) {
        path.resize(rootLength);
        appendNumber(path, pid);
        const std::size_t processLength = path.size();
        path += "/fd";
        sortedNumbersIn(path, fds);
        std::optional<ProcessName> comm;
        for (const std::int32_t fd : fds) {
            path.resize(processLength);
            path += "/fd/";
            appendNumber(path, fd);
            LinkTarget target{};
            const long length = readLink(path.c_str(), target);
            if (length < 0 || !isDrmNode({target.data(), static_cast<std::size_t>(length)}))
                continue;
            path.resize(processLength);
            path += "/fdinfo/";
            appendNumber(path, fd);
            const auto fdinfo = readFdinfo(path.c_str(), buffer);
            if (!fdinfo || !isClientOf(*fdinfo, pciAddress))
                continue;
            if (files.size() == mostDescriptors)
                return files;
            if (!comm) {
                path.resize(processLength);
                comm = readComm(path);
                path.resize(processLength);
                path += "/fdinfo/";
                appendNumber(path, fd);
            }
            files.push_back({path, pid, *comm});
        }
    }
    return files;
}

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
        if (!reading.fdinfo || !isClientOf(*reading.fdinfo, pciAddress))
            allRead = false;
    }
    return allRead;
}

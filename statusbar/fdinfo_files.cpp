// Finding and reading the fdinfo of the GPU's clients, over the companion's system calls.
#include "fdinfo_files.h"

#include "statusbar_system_calls.h"

#include <algorithm>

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

ProcessName readComm(const std::string& processDirectory)
{
    std::array<char, 32> buffer{};
    const long got = readFileStart((processDirectory + "/comm").c_str(), buffer);
    if (got <= 0)
        return {};
    const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
    return shortText<ProcessName>(text.substr(0, text.find('\n')));
}

std::vector<std::int32_t> sortedNumbersIn(const std::string& directory)
{
    std::vector<std::int32_t> numbers = numbersIn(directory);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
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
    for (const std::int32_t pid : sortedNumbersIn(procRoot)) {
        const std::string process = procRoot + "/" + std::to_string(pid);
        std::optional<ProcessName> comm;
        for (const std::int32_t fd : sortedNumbersIn(process + "/fd")) {
            LinkTarget target{};
            const std::string number = std::to_string(fd);
            const long length = readLink((process + "/fd/" + number).c_str(), target);
            if (length < 0 || !isDrmNode({target.data(), static_cast<std::size_t>(length)}))
                continue;
            std::string fdinfoPath = process + "/fdinfo/" + number;
            const auto fdinfo = readFdinfo(fdinfoPath.c_str(), buffer);
            if (!fdinfo || !isClientOf(*fdinfo, pciAddress))
                continue;
            if (files.size() == mostDescriptors)
                return files;
            if (!comm)
                comm = readComm(process);
            files.push_back({std::move(fdinfoPath), pid, *comm});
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

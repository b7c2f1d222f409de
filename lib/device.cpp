// Locating the GPU's PMU in sysfs and reading its perf type.
#include "device.h"

#include "system_calls.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <regex>
#include <sys/stat.h>

bool isPciAddress(std::string_view text)
{
    // Domain, bus, device and function; a full match, so nothing may surround the address.
    static const std::regex pciPattern("[0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-9a-fA-F]",
                                       std::regex::ECMAScript);
    return std::regex_match(text.begin(), text.end(), pciPattern);
}

std::filesystem::path deviceDirectory(std::string_view pciAddress)
{
    std::string name = "xe_";
    for (const char c : pciAddress)
        name += c == ':' ? '_' : c;
    return std::filesystem::path("/sys/bus/event_source/devices/") / name;
}

DirectoryCheck classifyDirectory(int fileType, int error)
{
    if (fileType < 0)
        return error == ENOENT || error == ENOTDIR ? DirectoryCheck::Missing
                                                   : DirectoryCheck::Inaccessible;
    return fileType == S_IFDIR ? DirectoryCheck::Usable : DirectoryCheck::Missing;
}

DirectoryCheck checkDirectory(const std::filesystem::path& directory)
{
    const int type = fileType(directory.c_str());
    return classifyDirectory(type, type < 0 ? errno : 0);
}

std::string quoted(const std::filesystem::path& path)
{
    std::string text = "\"";
    for (const char c : path.native()) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    text += '"';
    return text;
}

std::optional<int> parseType(std::string_view text)
{
    // The blanks of the C locale, which a stream's >> skipped before it.
    const auto start = text.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(start);
    // from_chars takes a minus sign but not a plus; a sign after the plus is no number.
    if (text.starts_with('+') && !text.substr(1).starts_with('-'))
        text.remove_prefix(1);
    int type = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), type).ec != std::errc{})
        return std::nullopt;
    return type;
}

TypeRead readType(const std::filesystem::path& typeFile)
{
    const int fd = openForReading(typeFile.c_str());
    if (fd < 0)
        return {TypeRead::NotOpened, 0};
    // sysfs hands over an attribute whole in one read, and it is never longer than a page.
    std::array<char, 4096> text{};
    const long length = readSome(fd, text);
    closeDescriptor(fd);
    const auto type = parseType({text.data(), length > 0 ? static_cast<std::size_t>(length) : 0});
    if (!type)
        return {TypeRead::NoInteger, 0};
    return {TypeRead::Found, *type};
}

PmuFound findPmu(int argc, const char* const* argv, std::string_view programName)
{
    if (argc < 2) {
        PmuFound pmu;
        pmu.failure =
            "Usage: " + std::string(argc > 0 ? argv[0] : programName) + " <pci_address>\n";
        return pmu;
    }
    return findPmu(argv[1]);
}

PmuFound findPmu(std::string_view pciAddress)
{
    PmuFound pmu;
    if (!isPciAddress(pciAddress)) {
        pmu.failure = "Invalid PCI address format: " + std::string(pciAddress) + "\n";
        return pmu;
    }
    pmu.directory = deviceDirectory(pciAddress);
    switch (checkDirectory(pmu.directory)) {
    case DirectoryCheck::Usable:
        break;
    case DirectoryCheck::Missing:
        pmu.failure = "Device directory " + quoted(pmu.directory) + " does not exist\n";
        return pmu;
    case DirectoryCheck::Inaccessible:
        pmu.failure = "Could not open " + quoted(pmu.directory) + "\n";
        return pmu;
    }
    const auto typeFile = pmu.directory / "type";
    const TypeRead typeRead = readType(typeFile);
    switch (typeRead.outcome) {
    case TypeRead::Found:
        break;
    case TypeRead::NotOpened:
        pmu.failure = "Could not open " + quoted(typeFile) + "\n";
        return pmu;
    case TypeRead::NoInteger:
        pmu.failure = "Error reading type from " + quoted(typeFile) + "\n";
        return pmu;
    }
    // A negative type in the file ends the run silently.
    pmu.type = typeRead.type;
    pmu.found = pmu.type >= 0;
    return pmu;
}

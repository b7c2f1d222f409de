// Locating the GPU's PMU in sysfs and reading its perf type.
#include "device.h"

#include "system_calls.h"

#include <fstream>
#include <regex>
#include <system_error>

// Turns a PCI address into the PMU's sysfs directory, classifies what is there and reads the perf
// type from it. deviceDirectory builds its path from whatever text it gets, so isPciAddress has to
// come first. Only readType writes messages; the other functions report through their return
// values.
bool isPciAddress(std::string_view text)
{
    // Domain, bus, device and function; a full match, so nothing may surround the address.
    static const std::regex pciPattern("[0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-9a-fA-F]",
                                       std::regex::ECMAScript);
    return std::regex_match(text.begin(), text.end(), pciPattern);
}

std::filesystem::path deviceDirectory(std::string_view pciAddress)
{
    // Colons turn into underscores and the dot stays: 0000:03:00.0 becomes xe_0000_03_00.0.
    std::string name = "xe_";
    for (const char c : pciAddress)
        name += c == ':' ? '_' : c;
    return std::filesystem::path("/sys/bus/event_source/devices/") / name;
}

DirectoryCheck checkDirectory(const std::filesystem::path& directory)
{
    std::error_code error;
    const auto status = std::filesystem::status(directory, error);
    // Comes before the error test because a missing path may set error too, and would then pass
    // for Inaccessible.
    if (status.type() == std::filesystem::file_type::not_found)
        return DirectoryCheck::Missing;
    if (error)
        return DirectoryCheck::Inaccessible;
    // Something that exists but is not a directory counts as Missing.
    return std::filesystem::is_directory(status) ? DirectoryCheck::Usable : DirectoryCheck::Missing;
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

std::optional<int> parseType(std::istream& in)
{
    int type = 0;
    in >> type;
    // Extraction fails on a missing number and on one beyond int; 12abc still gives 12.
    if (in.fail())
        return std::nullopt;
    return type;
}

int readType(const std::filesystem::path& directory)
{
    const auto typeFile = directory / "type";
    std::ifstream in(typeFile);
    if (!in.is_open()) {
        writeError("Could not open " + quoted(typeFile) + "\n");
        return -1;
    }
    const auto type = parseType(in);
    if (!type) {
        writeError("Error reading type from " + quoted(typeFile) + "\n");
        return -1;
    }
    return *type;
}

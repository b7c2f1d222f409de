// Finding and reading the GPU's hwmon files, over the companion's system calls.
#include "sensors.h"

#include "statusbar_system_calls.h"

#include <algorithm>
#include <array>

namespace {

// Far more than any number or label that sysfs writes.
using FileStart = std::array<char, 64>;

// The text returned points into the caller's buffer, so it is good only while that buffer lives
// and is not read into again. An empty path stands for a file that was not found and gives nothing
// without a system call. A longer file is cut at 64 bytes.
std::optional<std::string_view> fileText(const std::string& path, FileStart& buffer)
{
    if (path.empty())
        return std::nullopt;
    const long got = readFileStart(path.c_str(), buffer);
    if (got < 0)
        return std::nullopt;
    return std::string_view(buffer.data(), static_cast<std::size_t>(got));
}

std::optional<std::int64_t> readNumber(const std::string& path)
{
    FileStart buffer{};
    const auto text = fileText(path, buffer);
    return text ? parseWholeNumber(*text) : std::nullopt;
}

// The first line, as sysfs writes a name or a label.
std::string firstLine(const std::string& path)
{
    FileStart buffer{};
    // A file that cannot be read gives an empty string, so in findSensors it fails the comparison
    // with "xe". Without a newline, find gives npos and the whole text is kept.
    const std::string_view text = fileText(path, buffer).value_or("");
    return std::string(text.substr(0, text.find('\n')));
}

std::string pathIn(const std::string& directory, std::string_view name)
{
    std::string path = directory;
    path += '/';
    path += name;
    return path;
}

// A directory lists its names in no set order; sorting makes findSensors come to the same choice
// at each start. The order is by character, so hwmon10 comes before hwmon2.
std::vector<std::string> sortedNamesIn(const std::string& directory)
{
    std::vector<std::string> names = namesIn(directory);
    std::sort(names.begin(), names.end());
    return names;
}

// The GPU's PCI device directory, where every file the companion reads of it is.
std::string pciDevice(std::string_view pciAddress)
{
    return "/sys/bus/pci/devices/" + std::string(pciAddress);
}

} // namespace

SensorFiles findSensors(std::string_view pciAddress)
{
    const std::string hwmon = pciDevice(pciAddress) + "/hwmon";
    for (const std::string& entry : sortedNamesIn(hwmon)) {
        const std::string directory = pathIn(hwmon, entry);
        // The prefix is checked first, so that no name file is looked for under other entries. The
        // first directory that says xe ends the search, whatever files it holds.
        if (entry.rfind("hwmon", 0) != 0 || firstLine(pathIn(directory, "name")) != "xe")
            continue;
        const std::vector<std::string> names = sortedNamesIn(directory);
        std::vector<LabelledFile> labels;
        for (const std::string& name : names)
            if (name.ends_with("_label"))
                labels.push_back({name, firstLine(pathIn(directory, name))});
        return chooseSensors(directory, labels, names);
    }
    return {};
}

// Makes one entry for each fan index. readSensors writes to these entries by position and adds
// none, so both must be given the same SensorFiles.
SensorReadings makeSensorReadings(const SensorFiles& files)
{
    SensorReadings readings;
    for (const std::string& index : files.fanIndexes)
        readings.fans.push_back({index, std::nullopt});
    return readings;
}

void readSensors(const SensorFiles& files, SensorReadings& readings)
{
    readings.energyMicrojoules = readNumber(files.energy);
    // The clock is read straight after the energy, so that the time belongs to that figure; the
    // reads that follow would shift it by however long they take.
    readings.timeMicroseconds = monotonicMicroseconds();
    readings.packageMillidegrees = readNumber(files.packageTemperature);
    readings.vramMillidegrees = readNumber(files.vramTemperature);
    for (std::size_t i = 0; i < files.fans.size(); ++i)
        readings.fans[i].rpm = readNumber(files.fans[i]);
}

// The three power paths are put together without a check: a missing one shows as nothing when
// readPowerFiles reads it. Only the residency files are looked for here.
PowerFiles findPowerFiles(std::string_view pciAddress)
{
    PowerFiles files;
    const std::string device = pciDevice(pciAddress);
    files.runtimeStatus = device + "/power/runtime_status";
    files.autosuspendDelay = device + "/power/autosuspend_delay_ms";
    files.suspendedTime = device + "/power/runtime_suspended_time";
    // Listing the tile and looking for the file by stat opens nothing of the driver's.
    std::vector<std::pair<std::int64_t, std::string>> found;
    const std::string tile = device + "/tile0";
    for (const std::string& name : namesIn(tile)) {
        const auto number =
            name.starts_with("gt") ? parseWholeNumber(name.substr(2)) : std::nullopt;
        const std::string path = pathIn(pathIn(tile, name), "gtidle/idle_residency_ms");
        if (number && *number >= 0 && fileExists(path.c_str()))
            found.emplace_back(*number, path);
    }
    // Sorted by number, not by name: gt2 comes before gt10, which sorting the names would turn
    // round.
    std::sort(found.begin(), found.end());
    // GTs beyond mostGts are left out, since Residencies has no room for them.
    for (auto& [number, path] : found)
        if (files.residencies.size() < mostGts)
            files.residencies.push_back(std::move(path));
    return files;
}

PowerReadings readPowerFiles(const PowerFiles& files)
{
    PowerReadings readings;
    FileStart buffer{};
    if (const auto status = fileText(files.runtimeStatus, buffer))
        readings.runtimeStatus = parseRuntimeStatus(*status);
    readings.autosuspendDelayMs = readNumber(files.autosuspendDelay);
    readings.suspendedTimeMs = readNumber(files.suspendedTime);
    return readings;
}

void readResidencies(const PowerFiles& files, Residencies& residencies)
{
    // Cleared first, so that a slot without a GT does not keep a figure from an earlier read.
    residencies.fill(std::nullopt);
    for (std::size_t gt = 0; gt < files.residencies.size() && gt < residencies.size(); ++gt)
        residencies[gt] = readNumber(files.residencies[gt]);
}

std::string actualFrequencyFile(std::string_view pciAddress)
{
    return pciDevice(pciAddress) + "/tile0/gt0/freq0/act_freq";
}

std::optional<std::uint64_t> readActualFrequency(const std::string& file)
{
    const auto mhz = readNumber(file);
    // A negative figure is turned away before the cast, which would make a huge frequency of it.
    if (!mhz || *mhz < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*mhz);
}

std::vector<std::string> findGpuNodes(std::string_view pciAddress)
{
    return namesIn(pciDevice(pciAddress) + "/drm");
}

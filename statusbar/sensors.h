// The xe driver's hwmon files of the GPU: found once at start, read beside each line.
#pragma once

#include "bar.h"
#include "rest_states.h"

#include <array>
#include <string>
#include <string_view>

// The files of the first hwmon directory named xe under the GPU's PCI device; none where the
// GPU has no such directory (the driver registers it for discrete GPUs alone).
SensorFiles findSensors(std::string_view pciAddress);

// Readings with room for every fan of the files, made once.
SensorReadings makeSensorReadings(const SensorFiles& files);

// Reads every file found, and the clock, into readings; allocates nothing.
void readSensors(const SensorFiles& files, SensorReadings& readings);

// The PCI device's power files, which wake nothing to read, and each GT's idle residency,
// which does.
struct PowerFiles {
    std::string runtimeStatus;
    std::string autosuspendDelay;
    std::string suspendedTime;
    std::vector<std::string> residencies; // tile0/gtN/gtidle/idle_residency_ms, by N
};

// The files of the GPU, found without opening any file of the driver's own.
PowerFiles findPowerFiles(std::string_view pciAddress);

PowerReadings readPowerFiles(const PowerFiles& files);

using Residencies = std::array<std::optional<std::int64_t>, mostGts>;

// Reads each GT's residency into residencies, in the order of files.residencies.
void readResidencies(const PowerFiles& files, Residencies& residencies);

// GT 0's actual frequency as the driver shows it to every user
// (device/tile0/gt0/freq0/act_freq, mode 0444); reading it resumes the device, so it is read
// only beside a line.
std::string actualFrequencyFile(std::string_view pciAddress);

// The frequency in MHz; nothing where the file cannot be read or holds no figure.
std::optional<std::uint64_t> readActualFrequency(const std::string& file);

// The GPU's DRM device nodes (card1, renderD128), from its PCI device's drm directory:
// listing sysfs wakes nothing.
std::vector<std::string> findGpuNodes(std::string_view pciAddress);

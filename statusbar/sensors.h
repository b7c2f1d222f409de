// The xe driver's hwmon files of the GPU: found once at start, read beside each line.
#pragma once

#include "bar.h"

#include <string_view>

// The files of the first hwmon directory named xe under the GPU's PCI device; none where the
// GPU has no such directory (the driver registers it for discrete GPUs alone).
SensorFiles findSensors(std::string_view pciAddress);

// Readings with room for every fan of the files, made once.
SensorReadings makeSensorReadings(const SensorFiles& files);

// Reads every file found, and the clock, into readings; allocates nothing.
void readSensors(const SensorFiles& files, SensorReadings& readings);

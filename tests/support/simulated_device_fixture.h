// What tests of the simulated device share: the names it lays in a fixture PCI directory, for
// a ScratchDirectory to remove, and the reading of what it leaves.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The names under a scratch directory to remove after a simulated device with one GT has
// played on its PCI directory DEVICE, files before their directories: what the simulator
// lays, then INSIDE (the test's own names within DEVICE), DEVICE itself, and OTHERS.
inline std::vector<std::string> simulatedDeviceNames(const std::string& device,
                                                     const std::vector<std::string>& inside,
                                                     const std::vector<std::string>& others)
{
    std::vector<std::string> names;
    for (const char* laid :
         {"/power/runtime_status", "/power/runtime_suspended_time", "/power/runtime_active_time",
          "/power/autosuspend_delay_ms", "/power/control", "/power", "/tile0/gt0/gtidle/name",
          "/tile0/gt0/gtidle/idle_status", "/tile0/gt0/gtidle/idle_residency_ms",
          "/tile0/gt0/gtidle", "/tile0/gt0", "/tile0"})
        names.push_back(device + laid);
    for (const std::string& name : inside)
        names.push_back(device + "/" + name);
    names.push_back(device);
    names.insert(names.end(), others.begin(), others.end());
    return names;
}

inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The simulator's summary, "key value" lines, as a map.
inline std::map<std::string, std::string> summaryOf(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string key, value; lines >> key >> value;)
        values[key] = value;
    return values;
}

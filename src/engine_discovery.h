// Finding which engines the PMU can count, by probing them one by one.
#pragma once

#include <cstdint>
#include <vector>

struct EngineInfo {
    std::int32_t engineClass;
    std::int32_t instance;
    std::int32_t gt;
    std::uint64_t activeConfig;
    std::uint64_t totalConfig;
};

// Engines by GT, then class, then instance; empty when no probe opens.
std::vector<EngineInfo> discoverEngines(int pmuType);

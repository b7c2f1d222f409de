// Finding which engines the PMU can count, by probing them one by one.
#pragma once

#include "pmu_events.h"

#include <cstdint>
#include <vector>

struct EngineInfo {
    std::int32_t engineClass;
    std::int32_t instance;
    std::int32_t gt;
    std::uint64_t activeConfig;
    std::uint64_t totalConfig;
};

// Which engines a search looks for: classes 0 up to classCount - 1, on GTs from 0 on; a GT
// that answers no probe ends it, or is passed over when gaps are looked past.
struct DiscoveryScope {
    int classCount;
    bool pastGaps;
};
// ViZozuri's: the classes up to video enhance, on GTs numbered without gaps.
constexpr DiscoveryScope monitorScope{Enhance + 1, false};
// Every class, on each GT looked at (mostGts).
constexpr DiscoveryScope everyEngineScope{engineClassCount, true};

// Engines by GT, then class, then instance; empty when no probe opens.
std::vector<EngineInfo> discoverEngines(int pmuType, DiscoveryScope scope);
// ViZozuri's search.
std::vector<EngineInfo> discoverEngines(int pmuType);

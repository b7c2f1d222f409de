// The counter group: the frequency counter and every engine's two tick counters, opened as
// one perf group so that a single read returns them all, and the tables that decode a read.
#pragma once

#include "engine_discovery.h"
#include "pmu_events.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

// A counter that opened and reported its id, in open order.
struct OpenedCounter {
    std::uint64_t config;
    std::uint64_t id;
};

struct CounterPair {
    std::uint32_t activeSlot;
    std::uint32_t totalSlot;
};

// Counters are addressed by slot, the index of their config word in openedConfigs, so a
// snapshot is a plain array and the report indexes it without searching.
struct CounterGroup {
    int leaderFd = -1;
    // Sorted and unique: every config word whose counter opened and reported its id.
    std::vector<std::uint64_t> openedConfigs;
    // From the id a group read carries to its counter's slot; when two counters report one
    // id, the first keeps it. Hashed: a read looks up every id, every second.
    std::unordered_map<std::uint64_t, std::uint32_t> idToConfig;
    // Per engine class, the engines with both counters recorded, in engine-list order.
    std::array<std::vector<CounterPair>, engineClassCount> classPairs;
    // The frequency counter's slot, found once here rather than every second; empty when it
    // did not open (Linux 6.15) or did not report its id.
    std::optional<std::uint32_t> frequencySlot;
};

// Opens the group, the GT-wide counters of leadingConfigs first in their order, then each
// engine's two; leaderFd stays -1 when not one counter opens. Descriptors are never closed:
// they count for the life of the process.
CounterGroup openCounterGroup(int pmuType, std::span<const std::uint64_t> leadingConfigs,
                              const std::vector<EngineInfo>& engines);
// ViZozuri's group: the primary GT's frequency, then the engines.
CounterGroup openCounterGroup(int pmuType, const std::vector<EngineInfo>& engines);

// Builds the lookup tables from the counters that opened and reported their ids.
CounterGroup indexCounterGroup(int leaderFd, const std::vector<OpenedCounter>& opened,
                               const std::vector<EngineInfo>& engines);

std::optional<std::uint32_t> slotOf(const std::vector<std::uint64_t>& openedConfigs,
                                    std::uint64_t config);

// The line of vizozuri-engines: every engine class's busyness and each GT's actual and
// requested frequency, as NAME=FIGURE fields parted by spaces, such as
//   render_busy_percent=37 compute_busy_percent=95 gt0_actual_mhz=1250 gt0_requested_mhz=1300
// A field whose figure the interval does not give is left out, as the monitor does.
#pragma once

#include "counter_group.h"
#include "engine_discovery.h"
#include "group_read.h"
#include "pmu_events.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Each uAPI class's name, by class number, whose field is the name and busyPercentField, and
// the names of a GT's two frequency fields after its gtN: the line's one definition, which
// its readers use too (the adapter labels the classes with the same names).
inline constexpr std::array<std::string_view, engineClassCount> engineClassNames{
    "render", "copy", "video", "video_enhance", "compute"};
inline constexpr std::string_view busyPercentField = "_busy_percent";
inline constexpr std::string_view actualMhzField = "_actual_mhz";
inline constexpr std::string_view requestedMhzField = "_requested_mhz";

// Where a GT's two frequency counters sit in the group's snapshots.
struct GtFrequencySlots {
    std::int32_t gt;
    std::optional<std::uint32_t> actual;
    std::optional<std::uint32_t> requested;
};

// The GTs whose frequencies are counted: GT 0, where a GPU's frequency has always been
// read, and every GT with an engine, in order.
std::vector<std::int32_t> countedGts(const std::vector<EngineInfo>& engines);

// The counters that lead the group: each counted GT's actual, then requested frequency.
std::vector<std::uint64_t> gtFrequencyConfigs(const std::vector<std::int32_t>& gts);

// Found once from the group that opened, so that a line never searches.
std::vector<GtFrequencySlots> gtFrequencySlots(const CounterGroup& group,
                                               const std::vector<std::int32_t>& gts);

struct EnginesLine {
    // Five classes and sixteen frequencies of at most 20 digits, their names, the newline.
    std::array<char, 1024> text{};
    std::size_t length = 0;

    std::string_view view() const { return {text.data(), length}; }
};

// The line for the interval between two reads, newline included; made in a fixed array, so
// it allocates nothing.
EnginesLine formatEnginesLine(const Sample& current, const Sample& previous,
                              const CounterGroup& group,
                              const std::vector<GtFrequencySlots>& frequencies);

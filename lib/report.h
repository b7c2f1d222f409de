// The report line: the frequency figure and the Render and Video busyness of one interval.
#pragma once

#include "counter_group.h"
#include "group_read.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct ReportLine {
    // Three fields of at most 20 digits each, their names and bars, and the newline.
    std::array<char, 96> text{};
    std::size_t length = 0;

    std::string_view view() const { return {text.data(), length}; }
};

// The GPU frequency in MHz: the frequency counter's increase from one read to the next.
// The driver adds the GT's current frequency to the counter at every read, so the increase
// is the frequency itself, however long the interval was.
std::optional<std::uint64_t> frequencyFigure(std::optional<std::uint64_t> current,
                                             std::optional<std::uint64_t> previous,
                                             std::uint64_t previousTime, std::uint64_t timeEnabled);

// A class's active ticks over its total ticks, in whole percent, summed over the engines
// whose two counters both moved forward; not a mean of per-engine figures.
std::optional<std::uint64_t> busyPercent(const CounterSnapshot& current,
                                         const CounterSnapshot& previous,
                                         const std::vector<CounterPair>& pairs);

// The line for the interval between two reads, newline included; it comes back by value
// in a fixed array, so making it allocates nothing.
ReportLine formatReport(const Sample& current, const Sample& previous, const CounterGroup& group);

// Group record layout: nr, time_enabled, then (value, id) for each of the nr counters.
#include "group_read.h"

#include <algorithm>

// Sizes the buffer for a group read, decodes the filled record into counter slots and checks the
// same raw words for signs of a vanished PMU.
std::vector<std::uint64_t> makeReadBuffer(const CounterGroup& group)
{
    return std::vector<std::uint64_t>(2 * (group.idToConfig.size() + 1), 0);
}

std::uint64_t decodeGroupRecord(std::span<const std::uint64_t> record,
                                const std::unordered_map<std::uint64_t, std::uint32_t>& idToConfig,
                                CounterSnapshot& current)
{
    // A reused snapshot must not keep old values for counters absent from this record.
    std::fill(current.begin(), current.end(), std::nullopt);
    if (record.size() < 2)
        return 0;
    const std::uint64_t nr = record[0];
    const std::uint64_t timeEnabled = record[1];
    // Eight words hold (8 - 2) / 2 = 3 pairs, so an nr of 5 is cut to 3.
    const std::uint64_t entries = std::min<std::uint64_t>(nr, (record.size() - 2) / 2);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint64_t value = record[2 + 2 * i];
        const std::uint64_t id = record[3 + 2 * i];
        const auto found = idToConfig.find(id);
        // Nothing resizes current, so it must already cover each slot in idToConfig.
        if (found != idToConfig.end())
            current[found->second] = value;
    }
    return timeEnabled;
}

bool pmuMayBeGone(std::span<const std::uint64_t> record, std::size_t countersWithIds,
                  std::uint64_t previousTime)
{
    // The size test guards both header reads; an equal time counts as stalled.
    return record.size() < 2 || record[0] < countersWithIds || record[1] <= previousTime;
}

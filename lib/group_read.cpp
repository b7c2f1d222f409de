// Group record layout: nr, time_enabled, then (value, id) for each of the nr counters.
#include "group_read.h"

#include <algorithm>

namespace {

// Whether the group has engine counters and not one engine's total ticks grew.
bool noTotalTicksGrew(const CounterGroup& group, const Sample& current, const Sample& previous)
{
    // Without engine counters there is no evidence either way, so the answer stays false and
    // pmuMayBeGone relies on its other checks.
    bool hasTotals = false;
    for (const auto& pairs : group.classPairs) {
        for (const CounterPair& pair : pairs) {
            hasTotals = true;
            // The slots are used unchecked, so both samples must have been sized for this group,
            // as makeSample does.
            const auto& now = current.values[pair.totalSlot];
            const auto& before = previous.values[pair.totalSlot];
            if (now && before && *now > *before)
                return false;
        }
    }
    return hasTotals;
}

} // namespace

Sample makeSample(const CounterGroup& group)
{
    return {CounterSnapshot(group.openedConfigs.size()), 0};
}

std::vector<std::uint64_t> makeReadBuffer(const CounterGroup& group)
{
    // One pair of words for the header and one per id: three ids need 8 words.
    return std::vector<std::uint64_t>(2 * (group.idToConfig.size() + 1), 0);
}

void decodeGroupRecord(std::span<const std::uint64_t> record,
                       const std::unordered_map<std::uint64_t, std::uint32_t>& idToConfig,
                       Sample& sample)
{
    // Samples are reused from read to read, so old values are cleared first; a counter absent from
    // this record then reads as empty, not stale.
    std::fill(sample.values.begin(), sample.values.end(), std::nullopt);
    sample.timeEnabled = 0;
    if (record.size() < 2)
        return;
    const std::uint64_t nr = record[0];
    sample.timeEnabled = record[1];
    // The header's count is capped by the words really there: a record of 8 words claiming 5
    // counters yields (8 - 2) / 2 = 3 entries.
    const std::uint64_t entries = std::min<std::uint64_t>(nr, (record.size() - 2) / 2);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint64_t value = record[2 + 2 * i];
        const std::uint64_t id = record[3 + 2 * i];
        const auto found = idToConfig.find(id);
        if (found != idToConfig.end() && found->second < sample.values.size())
            sample.values[found->second] = value;
    }
}

bool pmuMayBeGone(std::span<const std::uint64_t> record, const CounterGroup& group,
                  const Sample& current, const Sample& previous)
{
    // The size test must come first, since record[0] does not exist in an empty record.
    if (record.size() < 2 || record[0] < group.idToConfig.size() ||
        current.timeEnabled <= previous.timeEnabled)
        return true;
    // Before the first read there is nothing to have grown from.
    return previous.timeEnabled != 0 && noTotalTicksGrew(group, current, previous);
}

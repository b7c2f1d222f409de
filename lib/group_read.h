// Decoding the record that one read of the counter group returns.
#pragma once

#include "counter_group.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One value per counter slot; empty where the read did not carry that counter.
using CounterSnapshot = std::vector<std::optional<std::uint64_t>>;

// One read of the group: its values and the enabled time they share. The loop keeps the
// latest two and swaps them whole, so a value never meets another read's time.
struct Sample {
    CounterSnapshot values;
    std::uint64_t timeEnabled = 0; // 0 before the first read
};

// The value a snapshot holds for a slot; nothing for no slot or one the read did not carry.
// Inline: every line asks it for every counter.
inline std::optional<std::uint64_t> valueAt(const CounterSnapshot& snapshot,
                                            std::optional<std::uint32_t> slot)
{
    if (!slot || *slot >= snapshot.size())
        return std::nullopt;
    return snapshot[*slot];
}

// A sample with room for every counter of the group, holding nothing yet.
Sample makeSample(const CounterGroup& group);

// Zeroed room for exactly one record of the counters with ids: two header words (nr,
// time_enabled), then a value and an id per counter.
std::vector<std::uint64_t> makeReadBuffer(const CounterGroup& group);

// Fills sample from a record: the record's time_enabled, and one value per slot. Entries
// with unknown ids are ignored; a slot met twice keeps the later value; nr never takes the
// decode past the end of the record.
void decodeGroupRecord(std::span<const std::uint64_t> record,
                       const std::unordered_map<std::uint64_t, std::uint32_t>& idToConfig,
                       Sample& sample);

// True when a record could come from a group whose PMU was unregistered (the GPU unbound or
// unplugged), so that the loop should look whether the PMU's directory is still there.
// From Linux 6.16 the perf core detaches the events: the record then carries fewer counters
// than have ids, or a lone frozen counter whose enabled time stands still. On 6.15 the group
// stays whole and its time runs on, but the driver stops updating its counters, so no
// engine's total ticks grow, which a present GPU never shows: they count elapsed time, busy
// or idle. A healthy group shows none of these.
bool pmuMayBeGone(std::span<const std::uint64_t> record, const CounterGroup& group,
                  const Sample& current, const Sample& previous);

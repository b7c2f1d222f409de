// Decoding the record that one read of the counter group returns.
#pragma once

#include "counter_group.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One value per counter slot; empty where the read did not carry that counter.
using CounterSnapshot = std::vector<std::optional<std::uint64_t>>;

// Zeroed room for exactly one record of the counters with ids: two header words (nr,
// time_enabled), then a value and an id per counter.
std::vector<std::uint64_t> makeReadBuffer(const CounterGroup& group);

// Fills current, one slot per config word of the group, from a record and returns the
// record's time_enabled. Entries with unknown ids are ignored; a slot met twice keeps the
// later value; nr never takes the decode past the end of the record.
std::uint64_t decodeGroupRecord(std::span<const std::uint64_t> record,
                                const std::unordered_map<std::uint64_t, std::uint32_t>& idToConfig,
                                CounterSnapshot& current);

// True when a record could come from a group whose PMU was unregistered (the GPU unbound or
// unplugged): the perf core then leaves the leader alone in the group, frozen, and reads
// still succeed. So the record carries fewer counters than have ids, or its enabled time
// did not advance, which a lone frozen counter shows. A healthy group does neither.
bool pmuMayBeGone(std::span<const std::uint64_t> record, std::size_t countersWithIds,
                  std::uint64_t previousTime);

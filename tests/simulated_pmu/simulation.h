// The simulated PMU's state, shared by the reader of the scenario (scenario.cpp) and the
// calls the simulation answers (simulated_pmu.cpp, which documents the scenario's words):
// what the scenario sets up, and what the simulated kernel has made of the calls so far.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace simulated_pmu {

// The config word's four GT bits name GTs 0 to 15.
constexpr int gtCount = 16;

// A frequency of each GT, in MHz; -1 where none is given.
using GtFrequencies = std::array<std::int64_t, gtCount>;

constexpr GtFrequencies onEveryGt(std::int64_t mhz)
{
    GtFrequencies frequencies{};
    frequencies.fill(mhz);
    return frequencies;
}

// A read line of the scenario: what the group reads it answers do.
struct ReadStep {
    std::uint64_t time = 1'000'000'000;
    // Each GT's actual and requested frequency from this read on, unchanged where -1.
    GtFrequencies actualMhz = onEveryGt(-1);
    GtFrequencies requestedMhz = onEveryGt(-1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> increases;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> settings;
    bool shuffle = false;
    std::int64_t reportedCount = -1; // the true count when negative
    bool zeroBytes = false;
    std::int64_t unknownConfig = -1;
    int error = 0;
    bool detach = false;
    bool stop = false;
    bool removeDirectory = false;
    std::uint64_t times = 1; // how many reads in a row it answers
};

// An open counter, by its descriptor.
struct Counter {
    std::uint64_t config;
    std::uint64_t id;
    // cppcheck-suppress unusedStructMember ; read where a group is joined and read
    int leader; // its own descriptor when it leads a group
    std::uint64_t value = 0;
    std::vector<int> members; // a leader's group in open order, itself first
};

// What the scenario sets up, then what the calls have made of it.
struct Simulation {
    bool active = false;
    int type = SIMULATED_PMU_TYPE; // the PMU's perf type unless the scenario says otherwise
    std::set<std::tuple<int, int, int>> engines; // gt, class, instance
    std::set<int> namedGts;                      // those an engines or engine line names
    std::set<int> missingGts;
    bool frequency = true;
    bool engineActivity = true;
    std::string directory = "/sys/bus/event_source/devices/xe_0000_03_00.0";
    std::map<std::uint64_t, int> failOpen;
    std::map<std::uint64_t, int> failId;
    int failEveryId = 0;
    bool realSleep = false;
    // The program holds CAP_PERFMON as a binary given cap_perfmon=ep does, until it sets
    // its capabilities itself.
    bool fileCapability = false;
    std::string workFile; // when set, active ticks grow only on the GTs it names
    std::vector<ReadStep> reads;

    // What the calls have made of it.
    std::size_t nextRead = 0;
    std::uint64_t timesAnswered = 0; // by the read step at nextRead
    std::uint64_t timeEnabled = 0;
    GtFrequencies actualMhz = onEveryGt(1250);
    GtFrequencies requestedMhz = onEveryGt(-1); // the GT's actual frequency where -1
    bool detached = false;
    bool stopped = false;
    std::uint64_t nextId = 90'000;
    std::map<int, Counter> counters;
    FILE* log = nullptr;
    std::string countersDirectory; // where the open counters are published, if anywhere
};

Simulation& simulation();

// Adds a line, formatted as printf does, to the log of the calls answered.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What neither the driver nor the kernel would take, from the program or from the scenario:
// logged, and said on standard error.
void violation(const std::string& what);

// Reads the scenario file into the simulation.
void loadScenario(const char* path);

} // namespace simulated_pmu

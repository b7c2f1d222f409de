// Counter group assembly: open, learn ids, index.
#include "counter_group.h"

#include "system_calls.h"

#include <algorithm>

// A counter that does not open is left out instead of failing the whole group. If none opens, the
// group comes back with leaderFd -1 and no slots.
CounterGroup openCounterGroup(int pmuType, std::span<const std::uint64_t> leadingConfigs,
                              const std::vector<EngineInfo>& engines)
{
    // The leading configs go first, so the first of them that opens becomes the leader; an
    // engine's counter leads only when none of them does.
    std::vector<std::uint64_t> configs(leadingConfigs.begin(), leadingConfigs.end());
    for (const EngineInfo& engine : engines) {
        configs.push_back(engine.activeConfig);
        configs.push_back(engine.totalConfig);
    }

    int leaderFd = -1;
    std::vector<OpenedCounter> opened;
    for (const std::uint64_t config : configs) {
        const int fd = perf_open(pmuType, config, leaderFd);
        if (fd < 0)
            continue;
        // The first counter that opens leads the group, even if its id request fails.
        if (leaderFd < 0)
            leaderFd = fd;
        std::uint64_t id = 0;
        // Without its id a counter's value could not be told apart in a group read, so it is not
        // listed, though it stays open in the group.
        if (counterId(fd, id) < 0)
            continue;
        opened.push_back({config, id});
    }
    return indexCounterGroup(leaderFd, opened, engines);
}

CounterGroup openCounterGroup(int pmuType, const std::vector<EngineInfo>& engines)
{
    const std::uint64_t leading[] = {frequencyConfig};
    return openCounterGroup(pmuType, leading, engines);
}

// Works on plain data and makes no system call, so a group can also be built from made-up counters
// and ids.
CounterGroup indexCounterGroup(int leaderFd, const std::vector<OpenedCounter>& opened,
                               const std::vector<EngineInfo>& engines)
{
    CounterGroup group;
    group.leaderFd = leaderFd;

    auto& configs = group.openedConfigs;
    for (const OpenedCounter& counter : opened)
        configs.push_back(counter.config);
    // A config's slot is its position in this sorted list without duplicates: configs 4, 2, 3, 2
    // become 2, 3, 4, and 4 gets slot 2. slotOf searches by halves and needs the order, and the
    // slots taken below hold only while the list stays unchanged.
    std::sort(configs.begin(), configs.end());
    configs.erase(std::unique(configs.begin(), configs.end()), configs.end());

    // emplace leaves an id that is already there alone: the first counter keeps it.
    for (const OpenedCounter& counter : opened)
        group.idToConfig.emplace(counter.id, *slotOf(configs, counter.config));

    group.frequencySlot = slotOf(configs, frequencyConfig);
    // An engine counts only with both its counters open, since a busy share needs active and total
    // ticks; with one missing it adds no pair. An engine class outside classPairs makes at()
    // throw.
    for (const EngineInfo& engine : engines) {
        const auto active = slotOf(configs, engine.activeConfig);
        const auto total = slotOf(configs, engine.totalConfig);
        if (active && total)
            group.classPairs.at(static_cast<std::size_t>(engine.engineClass))
                .push_back({*active, *total});
    }
    return group;
}

// The configs must be sorted. The search stops at the first one not below the config, so looking
// for 3 in 2, 4 lands on 4, and the comparison turns that into no slot.
std::optional<std::uint32_t> slotOf(const std::vector<std::uint64_t>& openedConfigs,
                                    std::uint64_t config)
{
    const auto found = std::lower_bound(openedConfigs.begin(), openedConfigs.end(), config);
    if (found == openedConfigs.end() || *found != config)
        return std::nullopt;
    return static_cast<std::uint32_t>(found - openedConfigs.begin());
}

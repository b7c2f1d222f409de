// The xe PMU's events and engines, and how a counter's config word names them.
#pragma once

#include <cstddef>
#include <cstdint>

enum PmuEvent : std::int32_t {
    ActiveTicks = 2,
    TotalTicks = 3,
    Frequency = 4,          // the GT's actual frequency (Linux 6.16 on)
    RequestedFrequency = 5, // the frequency the GT asked for (Linux 6.16 on)
};

// The uAPI's engine classes; compute (4) runs SYCL, Level Zero and OpenVINO work.
enum EngineClass : std::int32_t { Render = 0, Copy = 1, Video = 2, Enhance = 3, Compute = 4 };
constexpr int engineClassCount = 5;
// The GTs looked at, ids 0 to 7: more than an xe device has (two on each of two tiles).
constexpr std::size_t mostGts = 8;

// Event id at bit 0, engine instance at bit 12, engine class at bit 20, GT at bit 60.
constexpr std::uint64_t makeConfig(std::int32_t event, std::int32_t engineClass,
                                   std::int32_t instance, std::int32_t gt)
{
    const auto widen = [](std::int32_t value) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    };
    return widen(event) | widen(instance) << 12 | widen(engineClass) << 20 | widen(gt) << 60;
}

// The one frequency counter of the group: GT 0, class 0, instance 0.
constexpr std::uint64_t frequencyConfig = makeConfig(Frequency, 0, 0, 0);

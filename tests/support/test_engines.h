// The engines and config words the tests name, with one meaning everywhere: render0,
// video1 and the like are that class's instance on GT 0; gt1Video0 and the like the same
// instance on GT 1, the media GT of Meteor Lake and later.
#pragma once

#include "engine_discovery.h"
#include "pmu_events.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace test_engines {

constexpr EngineInfo engine(EngineClass engineClass, std::int32_t instance, std::int32_t gt = 0)
{
    return {engineClass, instance, gt, makeConfig(ActiveTicks, engineClass, instance, gt),
            makeConfig(TotalTicks, engineClass, instance, gt)};
}

inline constexpr EngineInfo render0 = engine(Render, 0);
inline constexpr EngineInfo render1 = engine(Render, 1);
inline constexpr EngineInfo copy0 = engine(Copy, 0);
inline constexpr EngineInfo video0 = engine(Video, 0);
inline constexpr EngineInfo video1 = engine(Video, 1);
inline constexpr EngineInfo compute0 = engine(Compute, 0);
inline constexpr EngineInfo gt1Render0 = engine(Render, 0, 1);
inline constexpr EngineInfo gt1Video0 = engine(Video, 0, 1);

// A config word as a scenario file writes it.
inline std::string hex(std::uint64_t config)
{
    std::ostringstream text;
    text << "0x" << std::hex << config;
    return text.str();
}

inline std::string active(const EngineInfo& engine)
{
    return hex(engine.activeConfig);
}

inline std::string total(const EngineInfo& engine)
{
    return hex(engine.totalConfig);
}

} // namespace test_engines

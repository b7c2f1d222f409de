// What a status bar shows for each report line: the companion's knowledge carried from line
// to line, the figures of one line, and the label or waybar's JSON they make. All of it is
// plain computation over plain records.
#pragma once

#include "fdinfo.h"
#include "report_line.h"
#include "rest_states.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Menu writes waybar's JSON for a menu that names the programs only while it is open.
enum class BarFormat { Label, Waybar, Menu };

// "label", "waybar" or "menu"; nothing for any other word.
std::optional<BarFormat> parseBarFormat(std::string_view word);

// A line the menu sends on standard input: "open" (true) or "closed" (false); nothing for
// any other line.
std::optional<bool> parseMenuRequest(std::string_view line);

// A whole number as sysfs writes one: the first line, blanks around it ignored, an optional
// minus sign and digits that fit 64 bits; nothing otherwise.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// One reading of the energy counter, in µJ, and of the clock, in µs.
struct EnergyReading {
    std::int64_t energyMicrojoules = 0;
    std::int64_t timeMicroseconds = 0;
};

// Below this, the energy's increase says more of the driver's timing than of the power.
constexpr std::int64_t shortestPowerInterval = 500000; // µs

// The whole watts between two readings, rounded to the nearest; nothing for the first
// reading, after a counter that went back (the driver was loaded again), or over an interval
// too short to say.
std::optional<std::int64_t> powerBetween(const std::optional<EnergyReading>& previous,
                                         const EnergyReading& current);

// Millidegrees to the nearest whole degree, halves away from zero.
std::int64_t celsius(std::int64_t millidegrees);

// The xe hwmon files the companion reads, found once at start; an empty path where the GPU
// has none.
struct SensorFiles {
    std::string energy;
    std::string packageTemperature;
    std::string vramTemperature;
    std::vector<std::string> fans;       // fanN_input, in name order
    std::vector<std::string> fanIndexes; // the N of each
};

// A label file of the hwmon directory and what it says.
struct LabelledFile {
    std::string name;  // energy1_label
    std::string label; // card
};

// The files of the hwmon directory (its path given) that the companion reads: the energy
// labelled card, else the first labelled pkg; the temperatures labelled pkg and vram; every
// fanN_input. names is every name in the directory, in name order.
SensorFiles chooseSensors(std::string_view directory, std::span<const LabelledFile> labels,
                          std::span<const std::string> names);

// One fan's speed at this line.
struct FanReading {
    std::string_view index;
    std::optional<std::int64_t> rpm;
};

// What the hwmon files said beside one line; a file that has gone or holds no number reads
// as nothing.
struct SensorReadings {
    std::optional<std::int64_t> energyMicrojoules;
    std::int64_t timeMicroseconds = 0;
    std::optional<std::int64_t> packageMillidegrees;
    std::optional<std::int64_t> vramMillidegrees;
    std::vector<FanReading> fans;
};

// What the companion knows between lines.
struct CompanionState {
    std::optional<EnergyReading> lastEnergy;
};

// The figures of one bar update.
struct BarFigures {
    EnginesFields line;
    std::optional<std::int64_t> watts;
    std::optional<std::int64_t> packageCelsius;
    std::optional<std::int64_t> vramCelsius;
    std::span<const FanReading> fans; // views the readings
    // The programs using the GPU that the user may see, busiest first (views their usage).
    std::span<const ProgramUsage> programs{};
    // The figures are the user's own programs' alone: the monitor may not count the GPU.
    bool ownProgramsOnly = false;
};

// How many of the busiest programs the tooltip names.
constexpr std::size_t shownPrograms = 5;

// What the tooltip says when the figures are the user's own programs' alone.
inline constexpr std::string_view ownProgramsNote =
    "Your programs only: grant CAP_PERFMON for the whole GPU "
    "(sudo setcap cap_perfmon=ep /usr/bin/vizozuri-engines)";

struct LineOutcome {
    CompanionState next;
    BarFigures figures;
};

// The state after a line and the figures it shows. A line that is not a report line shows
// no field of its own.
LineOutcome takeLine(const CompanionState& state, const std::optional<EnginesFields>& line,
                     const SensorReadings& readings);

// An engine class at this percentage or more makes waybar's class busy.
constexpr std::uint64_t busyPercent = 90;

// Room for an update with every figure at its longest and a few fans, reserved once so that
// the loop does not allocate.
struct BarText {
    std::string text;
    std::string tooltip;
    std::string update; // what is written, newline included
};
BarText makeBarText(std::size_t fanCount);

// Makes bar.update the line to write for the figures, reusing the storage of bar. Where the
// rest states cannot be known, why (not empty) ends waybar's tooltip.
void formatBar(BarText& bar, BarFormat format, const BarFigures& figures,
               std::string_view why = {});

// Makes bar.update the line for a GPU asleep or idle, which has no figures: nothing of the
// driver is read then.
void formatRest(BarText& bar, BarFormat format, Rest rest);

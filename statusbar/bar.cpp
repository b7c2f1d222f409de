// The companion's arithmetic and its bar updates, pure and unit-tested.
#include "bar.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

constexpr std::string_view neutralText = "GPU";
constexpr std::string_view waitingTooltip = "Waiting for the GPU's figures";
constexpr std::string_view degreesUnit = " \u00b0C";

// Each engine class's field in the label (none for copy and video enhance, which the
// tooltip alone names) and its line in the tooltip, by class number.
struct EngineClassText {
    std::string_view label;
    std::string_view tooltip;
};
constexpr std::array<EngineClassText, engineClassCount> engineClassTexts{
    EngineClassText{"R ", "Render engines busy: "}, EngineClassText{"", "Copy engines busy: "},
    EngineClassText{"V ", "Video engines busy: "},
    EngineClassText{"", "Video enhance engines busy: "},
    EngineClassText{"C ", "Compute engines busy: "}};
// Each class's name in a program's line of the tooltip.
constexpr std::array<std::string_view, engineClassCount> programClassNames{
    "Render ", "Copy ", "Video ", "Video enhance ", "Compute "};

// The digits go through the stack, not a string of their own, so nothing is allocated.
template <typename Number> void appendDecimal(std::string& text, Number value)
{
    std::array<char, 24> digits{};
    char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// Begins a field of the label: after "GPU" a space, after another field a comma.
void startField(BarText& bar)
{
    bar.text += bar.text == neutralText ? " " : ", ";
}

// Begins a line of the tooltip; waybar's JSON carries the line break as \n.
void startTooltipLine(BarText& bar)
{
    if (!bar.tooltip.empty())
        bar.tooltip += "\\n";
}

template <typename Number>
void addField(BarText& bar, std::string_view shortName, Number value, std::string_view unit,
              std::string_view longName)
{
    startField(bar);
    bar.text += shortName;
    appendDecimal(bar.text, value);
    bar.text += unit;
    startTooltipLine(bar);
    bar.tooltip += longName;
    appendDecimal(bar.tooltip, value);
    bar.tooltip += unit;
}

template <typename Number>
void addTooltipLine(BarText& bar, std::string_view name, Number value, std::string_view unit)
{
    startTooltipLine(bar);
    bar.tooltip += name;
    appendDecimal(bar.tooltip, value);
    bar.tooltip += unit;
}

// Memory in whole MiB, rounded to the nearest, or in KiB below one MiB.
void appendMemory(std::string& text, std::uint64_t bytes)
{
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = kib * kib;
    const bool small = bytes < mib;
    const std::uint64_t unit = small ? kib : mib;
    appendDecimal(text, bytes / unit + (bytes % unit >= unit / 2 ? 1 : 0));
    text += small ? " KiB" : " MiB";
}

// A process's name as JSON text: it is the process's own to choose, so a quote or backslash
// is escaped, and a control character or a byte past ASCII (the name may end inside a
// character cut at 15 bytes) is shown as '?', which keeps the update valid JSON and UTF-8.
void appendProcessName(std::string& text, std::string_view name)
{
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            text += '\\';
        text += byte < 0x20 || byte >= 0x7f ? '?' : c;
    }
}

// A program's line: its name, the classes it keeps busy and the memory it holds, as in
// "firefox: Render 12%, Video 3%, 240 MiB".
void addProgramLine(BarText& bar, const ProgramUsage& program)
{
    startTooltipLine(bar);
    appendProcessName(bar.tooltip, program.comm.view());
    bar.tooltip += ':';
    const char* separator = " ";
    for (std::size_t index = 0; index < programClassNames.size(); ++index) {
        const auto& percent = program.busyPercent[index];
        if (!percent || *percent == 0)
            continue;
        bar.tooltip += separator;
        bar.tooltip += programClassNames[index];
        appendDecimal(bar.tooltip, *percent);
        bar.tooltip += '%';
        separator = ", ";
    }
    if (program.residentBytes) {
        bar.tooltip += separator;
        appendMemory(bar.tooltip, *program.residentBytes);
    }
}

bool startsWith(std::string_view text, std::string_view start)
{
    return text.substr(0, start.size()) == start;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

} // namespace

std::optional<BarFormat> parseBarFormat(std::string_view word)
{
    if (word == "label")
        return BarFormat::Label;
    if (word == "waybar")
        return BarFormat::Waybar;
    if (word == "menu")
        return BarFormat::Menu;
    return std::nullopt;
}

std::optional<bool> parseMenuRequest(std::string_view line)
{
    if (line == "open")
        return true;
    if (line == "closed")
        return false;
    return std::nullopt;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text)
{
    text = text.substr(0, text.find('\n'));
    constexpr std::string_view blanks = " \t";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // from_chars takes a minus sign but no plus, and the sign must come with digits.
    if (text.empty() || text == "-" || (text.size() > 1 && text[0] == '-' && text[1] == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> powerBetween(const std::optional<EnergyReading>& previous,
                                         const EnergyReading& current)
{
    if (!previous || current.energyMicrojoules < previous->energyMicrojoules ||
        current.timeMicroseconds - previous->timeMicroseconds < shortestPowerInterval)
        return std::nullopt;
    // µJ over µs is watts. Divided in two steps, so that a counter far along cannot overflow.
    const auto energy = static_cast<std::uint64_t>(current.energyMicrojoules) -
                        static_cast<std::uint64_t>(previous->energyMicrojoules);
    const auto time =
        static_cast<std::uint64_t>(current.timeMicroseconds - previous->timeMicroseconds);
    return static_cast<std::int64_t>(energy / time + (energy % time + time / 2) / time);
}

std::int64_t celsius(std::int64_t millidegrees)
{
    return millidegrees >= 0 ? (millidegrees + 500) / 1000 : (millidegrees - 500) / 1000;
}

SensorFiles chooseSensors(std::string_view directory, std::span<const LabelledFile> labels,
                          std::span<const std::string> names)
{
    SensorFiles files;
    const auto inputOf = [directory](std::string_view labelName) {
        std::string path(directory);
        path += '/';
        path += labelName.substr(0, labelName.size() - std::string_view("_label").size());
        path += "_input";
        return path;
    };
    for (const LabelledFile& file : labels) {
        if (!endsWith(file.name, "_label"))
            continue;
        if (startsWith(file.name, "energy")) {
            // The card's energy includes the VRAM's; the package's is all that DG2 gives.
            if (file.label == "card" || (file.label == "pkg" && files.energy.empty()))
                files.energy = inputOf(file.name);
        } else if (startsWith(file.name, "temp")) {
            if (file.label == "pkg")
                files.packageTemperature = inputOf(file.name);
            else if (file.label == "vram")
                files.vramTemperature = inputOf(file.name);
        }
    }
    constexpr std::string_view fanStart = "fan";
    constexpr std::string_view fanEnd = "_input";
    for (const std::string& name : names) {
        if (name.size() < fanStart.size() + fanEnd.size() || !startsWith(name, fanStart) ||
            !endsWith(name, fanEnd))
            continue;
        files.fans.push_back(std::string(directory) + "/" + name);
        files.fanIndexes.push_back(
            name.substr(fanStart.size(), name.size() - fanStart.size() - fanEnd.size()));
    }
    return files;
}

LineOutcome takeLine(const CompanionState& state, const std::optional<EnginesFields>& line,
                     const SensorReadings& readings)
{
    LineOutcome outcome{state, {}};
    if (line)
        outcome.figures.line = *line;
    if (readings.energyMicrojoules) {
        const EnergyReading current{*readings.energyMicrojoules, readings.timeMicroseconds};
        outcome.figures.watts = powerBetween(state.lastEnergy, current);
        outcome.next.lastEnergy = current;
    }
    if (readings.packageMillidegrees)
        outcome.figures.packageCelsius = celsius(*readings.packageMillidegrees);
    if (readings.vramMillidegrees)
        outcome.figures.vramCelsius = celsius(*readings.vramMillidegrees);
    outcome.figures.fans = readings.fans;
    return outcome;
}

BarText makeBarText(std::size_t fanCount)
{
    // Every field at its longest is under 600 bytes, the programs' lines and the note on
    // them under 1,200 (each name escaped at twice its length); each fan's line under 40.
    const std::size_t room = 2048 + 48 * fanCount;
    BarText bar;
    bar.text.reserve(room);
    bar.tooltip.reserve(room);
    bar.update.reserve(2 * room + 64);
    return bar;
}

void formatBar(BarText& bar, BarFormat format, const BarFigures& figures, std::string_view why)
{
    bar.text = neutralText;
    bar.tooltip.clear();
    bool busy = false;
    const EnginesFields& line = figures.line;
    if (line.actualMhz[0])
        addField(bar, "", *line.actualMhz[0], " MHz", "Frequency: ");
    // Every class in the tooltip, in class order; Render, Video and Compute in the label too.
    for (std::size_t index = 0; index < engineClassTexts.size(); ++index) {
        const auto& percent = line.busyPercent[index];
        if (!percent)
            continue;
        if (engineClassTexts[index].label.empty())
            addTooltipLine(bar, engineClassTexts[index].tooltip, *percent, "%");
        else
            addField(bar, engineClassTexts[index].label, *percent, "%",
                     engineClassTexts[index].tooltip);
        busy = busy || *percent >= busyPercent;
    }
    if (figures.watts)
        addField(bar, "", *figures.watts, " W", "Power: ");
    if (figures.packageCelsius)
        addField(bar, "", *figures.packageCelsius, degreesUnit, "Package temperature: ");
    if (figures.vramCelsius)
        addTooltipLine(bar, "VRAM temperature: ", *figures.vramCelsius, degreesUnit);
    for (const FanReading& fan : figures.fans) {
        if (!fan.rpm)
            continue;
        startTooltipLine(bar);
        bar.tooltip += "Fan ";
        bar.tooltip += fan.index;
        bar.tooltip += ": ";
        appendDecimal(bar.tooltip, *fan.rpm);
        bar.tooltip += " RPM";
    }

    bar.update.clear();
    if (format == BarFormat::Label) {
        bar.update += bar.text;
        bar.update += '\n';
        return;
    }
    std::string_view className = busy ? "busy" : "";
    if (bar.tooltip.empty()) {
        bar.tooltip = waitingTooltip;
        className = "waiting";
    }
    if (figures.ownProgramsOnly) {
        startTooltipLine(bar);
        bar.tooltip += ownProgramsNote;
    }
    for (const ProgramUsage& program :
         figures.programs.first(std::min(figures.programs.size(), shownPrograms)))
        addProgramLine(bar, program);
    if (!why.empty()) {
        startTooltipLine(bar);
        bar.tooltip += why;
    }
    bar.update += R"({"text":")";
    bar.update += bar.text;
    bar.update += R"(","tooltip":")";
    bar.update += bar.tooltip;
    bar.update += R"(","class":")";
    bar.update += className;
    bar.update += "\"}\n";
}

void formatRest(BarText& bar, BarFormat format, Rest rest)
{
    const bool asleep = rest == Rest::Asleep;
    bar.text = asleep ? "GPU asleep" : "GPU idle";
    bar.update.clear();
    if (format == BarFormat::Label) {
        bar.update += bar.text;
        bar.update += '\n';
        return;
    }
    bar.tooltip = asleep ? "The GPU is suspended: nothing of it is read, so that it can sleep"
                         : "Every GT of the GPU rests, and no counter of it is open";
    bar.update += R"({"text":")";
    bar.update += bar.text;
    bar.update += R"(","tooltip":")";
    bar.update += bar.tooltip;
    bar.update += R"(","class":")";
    bar.update += restName(rest);
    bar.update += "\"}\n";
}

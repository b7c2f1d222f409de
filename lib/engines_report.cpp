// The engines line: the monitor's arithmetic, every class and every GT.
#include "engines_report.h"

#include "pmu_events.h"
#include "report.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>

namespace {

// Nothing checks the room left, so the array must hold the longest line: five classes and eight
// GTs with 20-digit figures come to 810 characters, newline included. Recount this when adding a
// field. No terminator is written; length alone marks the end.
void append(EnginesLine& line, std::string_view text)
{
    std::memcpy(line.text.data() + line.length, text.data(), text.size());
    line.length += text.size();
}

// to_chars writes the digits straight into the array and returns the position after the last one,
// whose distance from the start is the new length.
void appendNumber(EnginesLine& line, std::uint64_t number)
{
    char* const end = line.text.data() + line.text.size();
    line.length = static_cast<std::size_t>(
        std::to_chars(line.text.data() + line.length, end, number).ptr - line.text.data());
}

// " NAME=FIGURE", NAME made of its parts, without the space for the line's first field.
void appendField(EnginesLine& line, std::initializer_list<std::string_view> name,
                 std::uint64_t figure)
{
    // The space goes before a field rather than after it, so leaving out any field never leaves a
    // doubled or trailing space, which parseEnginesLine would reject.
    if (line.length > 0)
        append(line, " ");
    for (const std::string_view part : name)
        append(line, part);
    append(line, "=");
    appendNumber(line, figure);
}

// A counter that did not open has an empty slot; valueAt turns that into no value and
// frequencyFigure into no figure, so callers need no check of their own.
std::optional<std::uint64_t> frequencyOf(const Sample& current, const Sample& previous,
                                         std::optional<std::uint32_t> slot)
{
    return frequencyFigure(valueAt(current.values, slot), valueAt(previous.values, slot),
                           previous.timeEnabled, current.timeEnabled);
}

} // namespace

std::vector<std::int32_t> countedGts(const std::vector<EngineInfo>& engines)
{
    // GT 0 goes in before the search, so it is counted even with no engine there, and the find
    // keeps each GT unique: engines on GTs 1, 1 and 0 give {0, 1}.
    std::vector<std::int32_t> gts{0};
    for (const EngineInfo& engine : engines)
        if (std::find(gts.begin(), gts.end(), engine.gt) == gts.end())
            gts.push_back(engine.gt);
    // formatEnginesLine writes GTs in this order, and parseEnginesLine refuses a line whose GTs do
    // not ascend.
    std::sort(gts.begin(), gts.end());
    return gts;
}

std::vector<std::uint64_t> gtFrequencyConfigs(const std::vector<std::int32_t>& gts)
{
    std::vector<std::uint64_t> configs;
    configs.reserve(2 * gts.size());
    for (const std::int32_t gt : gts) {
        configs.push_back(makeConfig(Frequency, 0, 0, gt));
        configs.push_back(makeConfig(RequestedFrequency, 0, 0, gt));
    }
    return configs;
}

// Each GT keeps its entry even if neither counter opened; an empty slot then drops just that one
// field from the line.
std::vector<GtFrequencySlots> gtFrequencySlots(const CounterGroup& group,
                                               const std::vector<std::int32_t>& gts)
{
    std::vector<GtFrequencySlots> slots;
    slots.reserve(gts.size());
    for (const std::int32_t gt : gts)
        slots.push_back({gt, slotOf(group.openedConfigs, makeConfig(Frequency, 0, 0, gt)),
                         slotOf(group.openedConfigs, makeConfig(RequestedFrequency, 0, 0, gt))});
    return slots;
}

EnginesLine formatEnginesLine(const Sample& current, const Sample& previous,
                              const CounterGroup& group,
                              const std::vector<GtFrequencySlots>& frequencies)
{
    EnginesLine line;
    // The class number indexes both the names and the group's pairs, so the two arrays must stay
    // in the same order.
    for (std::size_t index = 0; index < engineClassNames.size(); ++index)
        if (const auto percent =
                busyPercent(current.values, previous.values, group.classPairs[index]))
            appendField(line, {engineClassNames[index], busyPercentField}, *percent);
    for (const GtFrequencySlots& gt : frequencies) {
        // GT ids are single digits, below mostGts.
        const std::string_view id =
            std::string_view("01234567").substr(static_cast<std::size_t>(gt.gt), 1);
        // Actual comes before requested because placeOfField gives it the lower place; swapped,
        // the reader would reject the line.
        if (const auto mhz = frequencyOf(current, previous, gt.actual))
            appendField(line, {"gt", id, actualMhzField}, *mhz);
        if (const auto mhz = frequencyOf(current, previous, gt.requested))
            appendField(line, {"gt", id, requestedMhzField}, *mhz);
    }
    append(line, "\n");
    return line;
}

// Report arithmetic and the line format |Frequency|1250|Render|37|Video|15.
#include "report.h"

#include <charconv>
#include <cstring>

namespace {

// Indexed by class number. Compute has no name here, so a class added to reportedClasses needs one
// as well.
constexpr std::array<std::string_view, engineClassCount> engineNames{"Render", "Copy", "Video",
                                                                     "Enhance"};
// parseReportLine accepts Render only before Video, so this order is part of the format.
constexpr std::array<EngineClass, 2> reportedClasses{Render, Video};

// The copy is unchecked and relies on the array's size: the three fields with 20-digit figures and
// the newline take 87 of its 96 characters.
void append(ReportLine& line, std::string_view text)
{
    std::memcpy(line.text.data() + line.length, text.data(), text.size());
    line.length += text.size();
}

void appendField(ReportLine& line, std::string_view name, std::uint64_t figure)
{
    append(line, "|");
    append(line, name);
    append(line, "|");
    char* const end = line.text.data() + line.text.size();
    line.length = static_cast<std::size_t>(
        std::to_chars(line.text.data() + line.length, end, figure).ptr - line.text.data());
}

} // namespace

std::optional<std::uint64_t> frequencyFigure(std::optional<std::uint64_t> current,
                                             std::optional<std::uint64_t> previous,
                                             std::uint64_t previousTime, std::uint64_t timeEnabled)
{
    // An enabled time that did not advance means the group did not count: a zero-byte read
    // left the last record in place, or the group stopped.
    if (!current || !previous || previousTime == 0 || timeEnabled <= previousTime ||
        *current < *previous)
        return std::nullopt;
    // Readings of 5000 and then 6250 give 1250. Equal readings give 0, which is still a figure and
    // is printed.
    return *current - *previous;
}

std::optional<std::uint64_t> busyPercent(const CounterSnapshot& current,
                                         const CounterSnapshot& previous,
                                         const std::vector<CounterPair>& pairs)
{
    std::uint64_t activeSum = 0;
    std::uint64_t totalSum = 0;
    int pairCount = 0;
    for (const CounterPair& pair : pairs) {
        const auto currentActive = valueAt(current, pair.activeSlot);
        const auto previousActive = valueAt(previous, pair.activeSlot);
        const auto currentTotal = valueAt(current, pair.totalSlot);
        const auto previousTotal = valueAt(previous, pair.totalSlot);
        if (!currentActive || !previousActive || !currentTotal || !previousTotal)
            continue;
        // A counter that went backwards would wrap the unsigned subtraction to a huge delta, so
        // the engine is left out of this interval.
        if (*currentActive < *previousActive || *currentTotal < *previousTotal)
            continue;
        const std::uint64_t totalDelta = *currentTotal - *previousTotal;
        // Skipped before either sum is touched, so active ticks never count without the total
        // ticks they belong to.
        if (totalDelta == 0)
            continue;
        // Summing weights engines by their ticks: 50 of 100 and 30 of 300 give 80 of 400, so 20
        // percent, where a mean of 50 and 10 would say 30.
        activeSum += *currentActive - *previousActive;
        totalSum += totalDelta;
        ++pairCount;
    }
    // With no usable engine the figure is absent, which differs from 0, an idle class.
    if (pairCount == 0 || totalSum == 0)
        return std::nullopt;
    // Dividing as doubles before scaling avoids the overflow that multiplying a large activeSum by
    // 100 in integers could cause.
    const double busy = static_cast<double>(activeSum) / static_cast<double>(totalSum) * 100.0;
    // 2^64 and above has no unsigned 64-bit value; converting it would be undefined.
    if (!(busy < 0x1p64))
        return std::nullopt;
    // The conversion drops the fraction, so 2 of 3 ticks gives 66. Nothing caps the result at 100.
    return static_cast<std::uint64_t>(busy);
}

ReportLine formatReport(const Sample& current, const Sample& previous, const CounterGroup& group)
{
    ReportLine line;
    if (const auto figure = frequencyFigure(valueAt(current.values, group.frequencySlot),
                                            valueAt(previous.values, group.frequencySlot),
                                            previous.timeEnabled, current.timeEnabled))
        appendField(line, "Frequency", *figure);
    for (const EngineClass engineClass : reportedClasses) {
        const auto index = static_cast<std::size_t>(engineClass);
        if (const auto percent =
                busyPercent(current.values, previous.values, group.classPairs[index]))
            appendField(line, engineNames[index], *percent);
    }
    // Written even when no field was, so an interval without figures still yields a line, an empty
    // one.
    append(line, "\n");
    return line;
}

// The report lines' reader, pure and unit-tested.
#include "report_line.h"

#include "engines_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace {

// Plain decimal as the monitor prints it: digits, no sign, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parseFigure(std::string_view digits)
{
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<ReportFields> parseReportLine(std::string_view line)
{
    ReportFields fields;
    const std::array<std::pair<std::string_view, std::optional<std::uint64_t>*>, 3> known{
        {{"Frequency", &fields.frequencyMhz},
         {"Render", &fields.renderPercent},
         {"Video", &fields.videoPercent}}};
    std::size_t next = 0; // fields come in this order, each at most once
    while (!line.empty()) {
        if (line.front() != '|')
            return std::nullopt;
        line.remove_prefix(1);
        const std::size_t nameEnd = line.find('|');
        if (nameEnd == std::string_view::npos)
            return std::nullopt;
        const std::string_view name = line.substr(0, nameEnd);
        line.remove_prefix(nameEnd + 1);
        const std::size_t figureEnd = std::min(line.find('|'), line.size());
        const auto figure = parseFigure(line.substr(0, figureEnd));
        line.remove_prefix(figureEnd);
        while (next < known.size() && known[next].first != name)
            ++next;
        if (next == known.size() || !figure)
            return std::nullopt;
        *known[next++].second = figure;
    }
    return fields;
}

namespace {

// A field's place in the line's order: the classes first, by class number, then GT by GT its
// actual and requested frequency. Nothing for a name the line never holds.
std::optional<std::size_t> placeOfField(std::string_view name)
{
    if (name.ends_with(busyPercentField)) {
        const std::string_view className = name.substr(0, name.size() - busyPercentField.size());
        for (std::size_t index = 0; index < engineClassNames.size(); ++index)
            if (className == engineClassNames[index])
                return index;
        return std::nullopt;
    }
    // gtN followed by one of the two frequency names, N one digit below mostGts.
    if (name.size() < 4 || !name.starts_with("gt") || name[2] < '0' || name[2] > '9')
        return std::nullopt;
    const auto gt = static_cast<std::size_t>(name[2] - '0');
    const std::string_view what = name.substr(3);
    if (gt >= mostGts || (what != actualMhzField && what != requestedMhzField))
        return std::nullopt;
    return engineClassNames.size() + 2 * gt + (what == requestedMhzField ? 1 : 0);
}

// Sets the figure of the field at that place.
void setFigure(EnginesFields& fields, std::size_t place, std::uint64_t figure)
{
    if (place < engineClassNames.size()) {
        fields.busyPercent[place] = figure;
        return;
    }
    const std::size_t gt = (place - engineClassNames.size()) / 2;
    if ((place - engineClassNames.size()) % 2 == 0)
        fields.actualMhz[gt] = figure;
    else
        fields.requestedMhz[gt] = figure;
}

} // namespace

std::optional<EnginesFields> parseEnginesLine(std::string_view line)
{
    EnginesFields fields;
    std::size_t next = 0; // the place the next field may take at the earliest
    while (!line.empty()) {
        const std::size_t fieldEnd = std::min(line.find(' '), line.size());
        const std::string_view field = line.substr(0, fieldEnd);
        line.remove_prefix(fieldEnd);
        // One space between fields, none at either end.
        if (!line.empty()) {
            line.remove_prefix(1);
            if (line.empty())
                return std::nullopt;
        }
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const auto place = placeOfField(field.substr(0, equals));
        const auto figure = parseFigure(field.substr(equals + 1));
        if (!place || !figure || *place < next)
            return std::nullopt;
        setFigure(fields, *place, *figure);
        next = *place + 1;
    }
    return fields;
}

bool assembleLine(LineAssembly& assembly, std::string_view& input)
{
    const std::size_t newline = input.find('\n');
    const std::string_view bytes = input.substr(0, newline);
    const std::size_t room = longestLine - assembly.line.size();
    assembly.line.append(bytes.substr(0, room));
    assembly.overlong = assembly.overlong || bytes.size() > room;
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    return newline != std::string_view::npos;
}

void startNextLine(LineAssembly& assembly)
{
    assembly.line.clear();
    assembly.overlong = false;
}

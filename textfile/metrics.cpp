// The line parse and the textfile format, pure and unit-tested.
#include "metrics.h"

#include <algorithm>
#include <array>
#include <charconv>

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

// The digits go through the stack, not a string of their own, so nothing is allocated.
void appendDecimal(std::string& text, std::uint64_t value)
{
    std::array<char, 20> digits{};
    char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// The fixed text in as few pieces as it can be, one append each.
constexpr std::string_view frequencyFamily =
    "# HELP vizozuri_gpu_frequency_hertz Frequency of the GPU's primary GT, as the xe driver "
    "reads it.\n"
    "# TYPE vizozuri_gpu_frequency_hertz gauge\n";
constexpr std::string_view busyFamily =
    "# HELP vizozuri_gpu_engine_busy_ratio Share of the last second in which the GPU's engines "
    "of a class were busy; can exceed 1 in rare counter states.\n"
    "# TYPE vizozuri_gpu_engine_busy_ratio gauge\n";
constexpr std::string_view frequencySeries = "vizozuri_gpu_frequency_hertz{pci_address=\"";
constexpr std::string_view busySeries = "vizozuri_gpu_engine_busy_ratio{pci_address=\"";
constexpr std::string_view gtFrequencyFamily =
    "# HELP vizozuri_gpu_gt_frequency_hertz Frequency of each of the GPU's GTs, as the xe "
    "driver reads it.\n"
    "# TYPE vizozuri_gpu_gt_frequency_hertz gauge\n";
constexpr std::string_view gtRequestedFamily =
    "# HELP vizozuri_gpu_gt_requested_frequency_hertz Frequency each of the GPU's GTs asked "
    "for.\n"
    "# TYPE vizozuri_gpu_gt_requested_frequency_hertz gauge\n";
constexpr std::string_view gtFrequencySeries = "vizozuri_gpu_gt_frequency_hertz{pci_address=\"";
constexpr std::string_view gtRequestedSeries =
    "vizozuri_gpu_gt_requested_frequency_hertz{pci_address=\"";
// A frequency's sample: MHz to Hz by appending digits, exact for every 64-bit figure.
void appendHertz(std::string& file, std::uint64_t mhz)
{
    appendDecimal(file, mhz);
    file.append(mhz == 0 ? "\n" : "000000\n");
}

// One family of a GT figure: its HELP and TYPE, then a sample for each GT that has one.
void appendGtFamily(std::string& file, std::string_view family, std::string_view series,
                    std::string_view pciAddress,
                    const std::array<std::optional<std::uint64_t>, mostGts>& mhz)
{
    if (std::none_of(mhz.begin(), mhz.end(), [](const auto& figure) { return figure.has_value(); }))
        return;
    file.append(family);
    for (std::size_t gt = 0; gt < mhz.size(); ++gt) {
        if (!mhz[gt])
            continue;
        file.append(series).append(pciAddress).append("\",gt=\"");
        appendDecimal(file, gt);
        file.append("\"} ");
        appendHertz(file, *mhz[gt]);
    }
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

void appendRatio(std::string& text, std::uint64_t percent)
{
    appendDecimal(text, percent / 100);
    const std::uint64_t hundredths = percent % 100;
    if (hundredths == 0)
        return;
    text += '.';
    text += static_cast<char>('0' + hundredths / 10);
    if (hundredths % 10 != 0)
        text += static_cast<char>('0' + hundredths % 10);
}

void formatMetrics(std::string& file, std::string_view pciAddress, const ReportFields& fields)
{
    file.clear();
    if (fields.frequencyMhz) {
        file.append(frequencyFamily).append(frequencySeries).append(pciAddress).append("\"} ");
        appendHertz(file, *fields.frequencyMhz);
    }
    if (fields.renderPercent || fields.videoPercent)
        file.append(busyFamily);
    const std::array<std::pair<std::string_view, std::optional<std::uint64_t>>, 2> classes{
        {{"\",engine_class=\"render\"} ", fields.renderPercent},
         {"\",engine_class=\"video\"} ", fields.videoPercent}}};
    for (const auto& [labelsEnd, percent] : classes) {
        if (!percent)
            continue;
        file.append(busySeries).append(pciAddress).append(labelsEnd);
        appendRatio(file, *percent);
        file += '\n';
    }
}

std::string formatMetrics(std::string_view pciAddress, const ReportFields& fields)
{
    std::string file;
    formatMetrics(file, pciAddress, fields);
    return file;
}

void formatMetrics(std::string& file, std::string_view pciAddress, const EnginesFields& fields)
{
    file.clear();
    if (fields.actualMhz[0]) {
        file.append(frequencyFamily).append(frequencySeries).append(pciAddress).append("\"} ");
        appendHertz(file, *fields.actualMhz[0]);
    }
    const auto& busy = fields.busyPercent;
    if (std::any_of(busy.begin(), busy.end(),
                    [](const auto& percent) { return percent.has_value(); }))
        file.append(busyFamily);
    for (std::size_t index = 0; index < busy.size(); ++index) {
        if (!busy[index])
            continue;
        file.append(busySeries).append(pciAddress).append("\",engine_class=\"");
        file.append(engineClassNames[index]).append("\"} ");
        appendRatio(file, *busy[index]);
        file += '\n';
    }
    appendGtFamily(file, gtFrequencyFamily, gtFrequencySeries, pciAddress, fields.actualMhz);
    appendGtFamily(file, gtRequestedFamily, gtRequestedSeries, pciAddress, fields.requestedMhz);
}

std::string formatMetrics(std::string_view pciAddress, const EnginesFields& fields)
{
    std::string file;
    formatMetrics(file, pciAddress, fields);
    return file;
}

std::string textfileName(std::string_view pciAddress)
{
    std::string name = "vizozuri_" + std::string(pciAddress) + ".prom";
    for (char& c : name)
        if (c == ':')
            c = '_';
    return name;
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

std::string quotedLine(std::string_view text)
{
    constexpr std::string_view hexDigits = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            quoted += "\\x";
            quoted += hexDigits[byte >> 4];
            quoted += hexDigits[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

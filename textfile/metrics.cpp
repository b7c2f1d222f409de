// The textfile format, pure and unit-tested.
#include "metrics.h"

#include "engines_report.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

// The digits go through the stack, not a string of their own, so nothing is allocated.
void appendDecimal(std::string& text, std::uint64_t value)
{
    // The largest 64-bit value has exactly 20 digits, so to_chars cannot run out of room and its
    // error code needs no look.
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
// Ends inside the open quote of the address label; whoever appends the address must also close the
// quote and the brace.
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
    // Zero gets no extra digits, or it would read 0000000.
    file.append(mhz == 0 ? "\n" : "000000\n");
}

// One family of a GT figure: its HELP and TYPE, then a sample for each GT that has one.
void appendGtFamily(std::string& file, std::string_view family, std::string_view series,
                    std::string_view pciAddress,
                    const std::array<std::optional<std::uint64_t>, mostGts>& mhz)
{
    // Without this check a line with no such figure would still leave HELP and TYPE lines in the
    // file.
    if (std::none_of(mhz.begin(), mhz.end(), [](const auto& figure) { return figure.has_value(); }))
        return;
    file.append(family);
    for (std::size_t gt = 0; gt < mhz.size(); ++gt) {
        // A gap does not renumber the rest: with a figure for GT 1 alone, the one sample is
        // labelled gt="1".
        if (!mhz[gt])
            continue;
        file.append(series).append(pciAddress).append("\",gt=\"");
        appendDecimal(file, gt);
        file.append("\"} ");
        appendHertz(file, *mhz[gt]);
    }
}

} // namespace

// Integer arithmetic throughout, so no rounding creeps in. 2005 gives 20 and a remainder of 5,
// then tenths 0 and hundredths 5: 20.05.
void appendRatio(std::string& text, std::uint64_t percent)
{
    appendDecimal(text, percent / 100);
    const std::uint64_t hundredths = percent % 100;
    if (hundredths == 0)
        return;
    text += '.';
    // The tenths digit is written even when it is 0, since 5 percent must read 0.05; only a zero
    // in the hundredths is dropped, as in 0.1.
    text += static_cast<char>('0' + hundredths / 10);
    if (hundredths % 10 != 0)
        text += static_cast<char>('0' + hundredths % 10);
}

// Writes family by family, each header directly before its samples, as the Prometheus text format
// wants a family's lines in one group.
void formatMetrics(std::string& file, std::string_view pciAddress, const ReportFields& fields)
{
    // Clearing keeps the string's capacity, so a caller that reserved longestFile goes on without
    // new allocations.
    file.clear();
    // Tests whether the figure is there, not its value: an idle GPU's 0 still gets a sample.
    if (fields.frequencyMhz) {
        file.append(frequencyFamily).append(frequencySeries).append(pciAddress).append("\"} ");
        appendHertz(file, *fields.frequencyMhz);
    }
    // One header serves both classes, so either figure is enough to need it.
    if (fields.renderPercent || fields.videoPercent)
        file.append(busyFamily);
    // Each text closes the address's quote and carries the rest of the labels, which lets a
    // sample's fixed part go in with three appends.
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
    // GT 0 stands for the primary GT here and appears again, labelled, in the GT family below. If
    // only other GTs have a figure, this family is left out.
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
        // Names and figures are matched by index alone, so engineClassNames and busyPercent must
        // keep the same order.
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
    // Only colons are replaced below; the dot before the function number stays, as in
    // vizozuri_0000_03_00.0.prom.
    std::string name = "vizozuri_" + std::string(pciAddress) + ".prom";
    for (char& c : name)
        if (c == ':')
            c = '_';
    return name;
}

std::string quotedLine(std::string_view text)
{
    constexpr std::string_view hexDigits = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xe2 would be negative: it would count as below
        // 0x20, and its shifted value would be no index into hexDigits.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps the result unambiguous: a newline becomes \x0a, while those
        // four characters in the input become \\x0a.
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            quoted += "\\x";
            // High half first, always two digits: 0x0a gives 0 and a.
            quoted += hexDigits[byte >> 4];
            quoted += hexDigits[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

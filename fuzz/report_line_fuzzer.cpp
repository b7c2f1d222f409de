// Any line fed to vizozuri-textfile: a line it accepts is exactly a report line the monitor
// could write, and its file carries exactly its figures.
#include "fuzz_check.h"
#include "metrics.h"
#include "report_line.h"

#include <cstdint>
#include <string>

namespace {

// Absent fields add nothing, and numbers are written without leading zeros. A parse that took
// "|Render|007" would thus be caught, as this gives back "|Render|7".
std::string reportLine(const ReportFields& fields)
{
    std::string line;
    if (fields.frequencyMhz)
        line += "|Frequency|" + std::to_string(*fields.frequencyMhz);
    if (fields.renderPercent)
        line += "|Render|" + std::to_string(*fields.renderPercent);
    if (fields.videoPercent)
        line += "|Video|" + std::to_string(*fields.videoPercent);
    return line;
}

// The percentage a ratio was written from: 0.37 gives 37, 1.5 gives 150.
std::uint64_t percentOf(const std::string& ratio)
{
    // For "1.5" the dot is at 1 and "5" follows it; padded to "50", that makes 1 * 100 + 50 = 150.
    // Without a dot, as in "2", the whole text is the integer part.
    const std::size_t dot = ratio.find('.');
    std::string hundredths = dot == std::string::npos ? "" : ratio.substr(dot + 1);
    // A ratio has at most two decimals and no trailing zero, so "0.370" and "0.50" both fail.
    FUZZ_CHECK(hundredths.size() <= 2 && (hundredths.empty() || hundredths.back() != '0'));
    hundredths.resize(2, '0');
    return std::stoull(ratio.substr(0, dot)) * 100 + std::stoull(hundredths);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto fields = parseReportLine(line);
    if (!fields)
        return 0;
    // Rebuilding the line must give the same bytes, so nothing the parse skipped or normalised can
    // go unnoticed.
    FUZZ_CHECK(reportLine(*fields) == line);

    const std::string file = formatMetrics("0000:03:00.0", *fields);
    // The value of the sample whose name and labels are given, if the file has one.
    const auto sample = [&file](const std::string& series) -> std::optional<std::string> {
        // The space ends the series name, and the key counts only at the start of the file or
        // right after a newline, so a mention inside another line is not taken for a sample.
        const std::string key = series + " ";
        std::size_t start = 0;
        if (!file.starts_with(key)) {
            const std::size_t at = file.find("\n" + key);
            if (at == std::string::npos)
                return std::nullopt;
            start = at + 1;
        }
        const std::size_t value = start + key.size();
        // The value runs to the end of its line; without a newline the length is cut to what is
        // left of the file.
        return file.substr(value, file.find('\n', value) - value);
    };
    // The brace stays open so that the engine class can be added as a second label.
    const std::string address = "{pci_address=\"0000:03:00.0\"";
    const auto hertz = sample("vizozuri_gpu_frequency_hertz" + address + "}");
    FUZZ_CHECK(hertz.has_value() == fields->frequencyMhz.has_value());
    // Megahertz become hertz by appending six zeros, so 1200 gives 1200000000 and no
    // multiplication can overflow. Zero is a case of its own, as it would otherwise read 0000000.
    if (hertz)
        FUZZ_CHECK(
            *hertz ==
            (*fields->frequencyMhz == 0 ? "0" : std::to_string(*fields->frequencyMhz) + "000000"));
    const auto render =
        sample("vizozuri_gpu_engine_busy_ratio" + address + ",engine_class=\"render\"}");
    FUZZ_CHECK(render.has_value() == fields->renderPercent.has_value());
    if (render)
        FUZZ_CHECK(percentOf(*render) == *fields->renderPercent);
    const auto video =
        sample("vizozuri_gpu_engine_busy_ratio" + address + ",engine_class=\"video\"}");
    FUZZ_CHECK(video.has_value() == fields->videoPercent.has_value());
    if (video)
        FUZZ_CHECK(percentOf(*video) == *fields->videoPercent);
    // An empty file is accepted; otherwise the last line must be complete.
    FUZZ_CHECK(file.empty() || file.back() == '\n');
    return 0;
}

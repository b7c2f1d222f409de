// Report lines of the monitor turned into a textfile for node_exporter's textfile collector:
// the figures in Prometheus's base units, labelled with the GPU's PCI address.
#pragma once

#include "engines_report.h"
#include "pmu_events.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The figures of one report line; a field the line left out has no value.
struct ReportFields {
    std::optional<std::uint64_t> frequencyMhz;
    std::optional<std::uint64_t> renderPercent;
    std::optional<std::uint64_t> videoPercent;
};

// A line as the monitor writes it, without its newline: the fields |Frequency|N, |Render|N
// and |Video|N, each at most once and in that order, N in plain decimal; or nothing at all.
std::optional<ReportFields> parseReportLine(std::string_view line);

// The figures of one line of vizozuri-engines: each engine class's busyness, by the uAPI's
// class number, and each GT's actual and requested frequency, by GT id; nothing where the
// line left the field out. Fixed arrays, so that reading a line allocates nothing.
struct EnginesFields {
    std::array<std::optional<std::uint64_t>, engineClassCount> busyPercent;
    std::array<std::optional<std::uint64_t>, mostGts> actualMhz;
    std::array<std::optional<std::uint64_t>, mostGts> requestedMhz;
};

// A line as vizozuri-engines writes it, without its newline: NAME=N fields parted by single
// spaces, the classes in class order and then each GT's two frequencies in GT order, each at
// most once, N in plain decimal; or nothing at all.
std::optional<EnginesFields> parseEnginesLine(std::string_view line);

// Room enough for the whole file with every figure at its largest, so that storage reserved
// this long once is never outgrown.
constexpr std::size_t longestFile = 4096;

// Makes file the whole file for one line, reusing its storage: HELP, TYPE and a sample for
// each figure the line holds, and nothing at all for a line with no figures.
void formatMetrics(std::string& file, std::string_view pciAddress, const ReportFields& fields);

// The same file as a string of its own.
std::string formatMetrics(std::string_view pciAddress, const ReportFields& fields);

// The file for a line of vizozuri-engines: the monitor's two families, the primary GT's
// frequency and the busyness of every engine class the line holds, then each GT's actual and
// requested frequency, labelled gt.
void formatMetrics(std::string& file, std::string_view pciAddress, const EnginesFields& fields);
std::string formatMetrics(std::string_view pciAddress, const EnginesFields& fields);

// Appends a whole percentage as an exact decimal ratio: 37 gives 0.37, 150 gives 1.5, 100
// gives 1.
void appendRatio(std::string& text, std::uint64_t percent);

// vizozuri_0000_03_00.0.prom for 0000:03:00.0.
std::string textfileName(std::string_view pciAddress);

// Far beyond the longest report line; anything longer is not one.
constexpr std::size_t longestLine = 4096;

// The line that the reads of standard input have brought so far.
struct LineAssembly {
    std::string line;      // at most longestLine bytes, without the newline
    bool overlong = false; // bytes beyond longestLine were dropped
};

// Moves the bytes of input up to its first newline into the assembly and removes them (and
// the newline) from input; true when the newline came, so that the line is whole.
bool assembleLine(LineAssembly& assembly, std::string_view& input);

// Empties the assembly for the next line, keeping its storage for it.
void startNextLine(LineAssembly& assembly);

// The text in double quotes, with a backslash before each backslash and double quote, and
// bytes that are not printable ASCII written as \xHH, so any line fits one line of a log.
std::string quotedLine(std::string_view text);

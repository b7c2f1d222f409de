// Report lines of the monitor, as lib's report_line.h reads them, turned into a textfile for
// node_exporter's textfile collector: the figures in Prometheus's base units, labelled with
// the GPU's PCI address.
#pragma once

#include "report_line.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The text in double quotes, with a backslash before each backslash and double quote, and
// bytes that are not printable ASCII written as \xHH, so any line fits one line of a log.
std::string quotedLine(std::string_view text);

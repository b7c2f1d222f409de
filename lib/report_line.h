// The reader of the report lines that ViZozuri (report.h) and vizozuri-engines
// (engines_report.h) write: the adapter and the status-bar companion both read them from the
// monitor's standard output, line by line.
#pragma once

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

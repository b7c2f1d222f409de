/*
 * Checks the parsers of two line formats and the assembly of lines from raw reads. A parser
 * returns an optional that is empty for a refused line, while an accepted line holds an optional
 * per figure, so a missing figure differs from a broken line. LineAssembly carries an unfinished
 * line from one read to the next, and its caller takes a finished line before starting another.
 */
#include "case_table.h"
#include "report_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The report lines shared in tests/cases: each good one gives its three figures, each broken
// one nothing.
TEST(ReportLineTableTest, ReadsTheGoodLinesAndRefusesTheBroken)
{
    int good = 0;
    int broken = 0;
    for (const std::string& text : caseLines(REPORT_LINE_CASES)) {
        std::string_view rest = text;
        // nextWord takes the word off the front of rest. After the verdict, and for a good line
        // the three figures, what remains is the report line itself.
        const std::string_view verdict = nextWord(rest);
        if (verdict == "broken") {
            EXPECT_EQ(parseReportLine(rest), std::nullopt) << '"' << rest << '"';
            ++broken;
            continue;
        }
        ASSERT_EQ(verdict, "good") << text;
        std::array<std::optional<std::uint64_t>, 3> figures;
        for (auto& figure : figures) {
            const std::string_view word = nextWord(rest);
            // A dash leaves the expected figure empty: the line has to parse and yet lack that
            // field.
            if (word == "-")
                continue;
            std::uint64_t value = 0;
            const auto [end, error] =
                std::from_chars(word.data(), word.data() + word.size(), value);
            ASSERT_TRUE(error == std::errc{} && end == word.data() + word.size()) << text;
            figure = value;
        }
        const auto fields = parseReportLine(rest);
        EXPECT_TRUE(fields.has_value()) << '"' << rest << '"';
        if (fields) {
            EXPECT_EQ(fields->frequencyMhz, figures[0]) << rest;
            EXPECT_EQ(fields->renderPercent, figures[1]) << rest;
            EXPECT_EQ(fields->videoPercent, figures[2]) << rest;
        }
        ++good;
    }
    // An empty table would pass the loop without a single check, so both kinds must have turned
    // up.
    EXPECT_GT(good, 0);
    EXPECT_GT(broken, 0);
}

// What a line of the table cannot hold plainly.
TEST(ReportLineTableTest, RefusesACarriageReturnOrNul)
{
    EXPECT_EQ(parseReportLine("|Video|5\r"), std::nullopt);
    // The length is given because a view made from the literal alone would end before the NUL:
    // eight characters and the NUL make 9.
    EXPECT_EQ(parseReportLine(std::string_view("|Video|5\0", 9)), std::nullopt);
}

TEST(EnginesLineParseTest, ReadsEveryClassAndEachGtsFrequencies)
{
    const auto fields = parseEnginesLine(
        "render_busy_percent=0 copy_busy_percent=3 video_busy_percent=15 "
        "video_enhance_busy_percent=1 compute_busy_percent=95 gt0_actual_mhz=1250 "
        "gt0_requested_mhz=1300 gt1_actual_mhz=800 gt7_requested_mhz=18446744073709551615");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->busyPercent,
              (std::array<std::optional<std::uint64_t>, engineClassCount>{0, 3, 15, 1, 95}));
    EXPECT_EQ(fields->actualMhz[0], 1250U);
    EXPECT_EQ(fields->requestedMhz[0], 1300U);
    EXPECT_EQ(fields->actualMhz[1], 800U);
    EXPECT_EQ(fields->requestedMhz[1], std::nullopt);
    // Two limits at once: the largest 64-bit value, and GT 7, as gt8 is refused below.
    EXPECT_EQ(fields->requestedMhz[7], 18446744073709551615U);
}

TEST(EnginesLineParseTest, EmptyLineHoldsNoFigure)
{
    const auto fields = parseEnginesLine("");
    // An empty line is accepted, unlike the malformed ones below, which give no fields at all.
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->busyPercent[Compute], std::nullopt);
    EXPECT_EQ(fields->actualMhz[0], std::nullopt);
}

class MalformedEnginesLineTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedEnginesLineTest, IsRefused)
{
    EXPECT_EQ(parseEnginesLine(GetParam()).has_value(), false);
}

// Classes keep a fixed order, GTs go by rising number, and actual comes before requested. A
// repeat, a stray space, a leading zero, a sign or an unknown name refuses the whole line, even
// where another field in it is good.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedEnginesLineTest,
    ::testing::Values("render_busy_percent=37 ", " render_busy_percent=37",
                      "render_busy_percent=37  video_busy_percent=1",
                      "video_busy_percent=1 render_busy_percent=2",
                      "render_busy_percent=1 render_busy_percent=2",
                      "gt0_requested_mhz=1 gt0_actual_mhz=1", "gt1_actual_mhz=5 gt0_actual_mhz=5",
                      "compute_busy_percent=5 gt8_actual_mhz=1", "gt0_actual_mhz=01",
                      "gt0_actual_mhz=", "gt0_voltage=1", "gt_actual_mhz=1", "gt10_actual_mhz=1",
                      "render_busy_percent", "render_busy_percent=-1", "Render=37",
                      "|Frequency|1250|Render|37", "compute_busy_percent=95\r"));

// A line whole, with whether bytes beyond the limit were dropped from it.
struct AssembledLine {
    std::string text;
    bool overlong;
    bool operator==(const AssembledLine&) const = default;
};

struct AssemblyCase {
    std::string name;
    std::vector<std::string> reads;
    std::vector<AssembledLine> lines;
    std::string leftOver; // the line still waiting for its newline when the reads end
};

class LineAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(LineAssemblyTest, MakesWholeLinesOfTheReads)
{
    LineAssembly assembly;
    std::vector<AssembledLine> lines;
    for (const std::string& read : GetParam().reads) {
        std::string_view input = read;
        // One read can finish several lines, so the loop runs until assembleLine reports none. By
        // then the input is used up, and the unfinished rest waits in assembly for the next read.
        while (assembleLine(assembly, input)) {
            // The line and its flag must be taken before startNextLine makes room for the next.
            lines.push_back({assembly.line, assembly.overlong});
            startNextLine(assembly);
        }
        EXPECT_TRUE(input.empty());
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(assembly.line, GetParam().leftOver);
}

const std::string longest(longestLine, 'x');

// The newline does not count towards the limit, so longest plus a newline is whole. In OneByteOver
// the y is dropped and sets overlong, though it comes in a later read, and the next line starts
// with the flag down.
INSTANTIATE_TEST_SUITE_P(
    Reads, LineAssemblyTest,
    ::testing::Values(
        AssemblyCase{"OneLine", {"|Render|37\n"}, {{"|Render|37", false}}, ""},
        AssemblyCase{"SplitAcrossReads",
                     {"|Frequency|12", "50|Ren", "der|37\n"},
                     {{"|Frequency|1250|Render|37", false}},
                     ""},
        AssemblyCase{"SeveralInOneRead",
                     {"\n|Video|15\n|Render|1\n|Fre"},
                     {{"", false}, {"|Video|15", false}, {"|Render|1", false}},
                     "|Fre"},
        AssemblyCase{"ExactlyTheLimit", {longest + "\n"}, {{longest, false}}, ""},
        AssemblyCase{"OneByteOver",
                     {longest, "y\n|Video|2\n"},
                     {{longest, true}, {"|Video|2", false}},
                     ""},
        AssemblyCase{"LastLineWithoutNewline",
                     {"|Render|37\n|Video|15"},
                     {{"|Render|37", false}},
                     "|Video|15"},
        AssemblyCase{"CarriageReturnIsKept", {"|Video|5\r\n"}, {{"|Video|5\r", false}}, ""}),
    [](const auto& row) { return row.param.name; });

} // namespace

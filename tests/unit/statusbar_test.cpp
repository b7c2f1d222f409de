/*
 * Checks the path from raw sensor text to the line a status bar shows, with literal inputs in
 * place of files and hardware. Small parsers turn text into numbers, formats and menu requests,
 * and takeLine turns successive energy readings into watts. formatBar and formatRest then write
 * figures or a rest state into a BarText, whose update string is compared whole, closing newline
 * included. takeLine keeps its memory in the CompanionState it returns, so each call must be given
 * the state from the one before. Tests share nothing but constants and can run in any order.
 */
#include "bar.h"

#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Recorded (µJ, µs) pairs and the watts each gives, -1 for none.
struct PowerCase {
    // Becomes part of gtest's test name through the lambda at the end of the list, so it must be
    // unique within that list and hold only letters, digits and underscores.
    std::string name;
    std::vector<EnergyReading> readings;
    // One entry for each reading, the first included: with nothing to subtract from, that one is
    // -1.
    std::vector<std::int64_t> watts;
};

class PowerTest : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerTest, GivesTheWattsOfEachReadingInTurn)
{
    CompanionState state;
    std::vector<std::int64_t> watts;
    for (const EnergyReading& reading : GetParam().readings) {
        SensorReadings readings;
        readings.energyMicrojoules = reading.energyMicrojoules;
        readings.timeMicroseconds = reading.timeMicroseconds;
        // The engines' fields stay empty because the watts expected here come from the energy and
        // time readings alone.
        const LineOutcome outcome = takeLine(state, EnginesFields{}, readings);
        watts.push_back(outcome.figures.watts.value_or(-1));
        // The returned state carries this reading to the next call. Without this line every
        // reading would count as a first one and give no watts.
        state = outcome.next;
    }
    EXPECT_EQ(watts, GetParam().watts);
}

// Microjoules over microseconds are watts, so 45500000 in 1000000 is 45.5, written as 46, and the
// following 45499999 gives 45. In HalfASecondIsEnough the third reading comes 400000 µs after the
// second and gives none, yet it still becomes the base: the fourth is 19000000 over 600000, or
// 31.7, hence 32. AccumulatorFarAlong starts at 2 to the 62nd, to show that a large count does not
// spoil a small difference.
INSTANTIATE_TEST_SUITE_P(
    Readings, PowerTest,
    ::testing::Values(
        PowerCase{"SteadyNoneForTheFirst",
                  {{0, 0}, {45000000, 1000000}, {90000000, 2000000}},
                  {-1, 45, 45}},
        PowerCase{"ToTheNearestWatt",
                  {{0, 0}, {45500000, 1000000}, {90999999, 2000000}},
                  {-1, 46, 45}},
        PowerCase{"Idle", {{7, 0}, {7, 1000000}}, {-1, 0}},
        // Half a second is enough, less is not, and the next reading counts from the last.
        PowerCase{"HalfASecondIsEnough",
                  {{0, 0}, {22500000, 500000}, {26000000, 900000}, {45000000, 1500000}},
                  {-1, 45, -1, 32}},
        // The driver loaded again: none, then from the new count.
        PowerCase{"CounterWentBack",
                  {{90000000, 2000000}, {1000, 3000000}, {45001000, 4000000}},
                  {-1, -1, 45}},
        PowerCase{"AccumulatorFarAlong",
                  {{4611686018427387904, 0}, {4611686018472387904, 1000000}},
                  {-1, 45}}),
    [](const auto& row) { return row.param.name; });

// A plain TEST may share the name PowerTest with the parameterized suite, because gtest registers
// the latter under its prefix, as Readings/PowerTest.
TEST(PowerTest, AnUnreadableCounterKeepsTheLastReading)
{
    // The time is left at its default. The 45 W expected at the end are 90000000 µJ over 2000000
    // µs, so that default has to count as 0.
    SensorReadings first;
    first.energyMicrojoules = 0;
    const LineOutcome afterFirst = takeLine({}, EnginesFields{}, first);
    SensorReadings missing;
    missing.timeMicroseconds = 1000000;
    // A reading with a time but no energy must not replace the stored pair. If its time alone were
    // kept, the next 90000000 µJ would be spread over one second and give 90 W in place of 45.
    const LineOutcome afterMissing = takeLine(afterFirst.next, EnginesFields{}, missing);
    EXPECT_FALSE(afterMissing.figures.watts);
    SensorReadings next;
    next.energyMicrojoules = 90000000;
    next.timeMicroseconds = 2000000;
    EXPECT_EQ(takeLine(afterMissing.next, EnginesFields{}, next).figures.watts, 45);
}

TEST(CelsiusTest, RoundsToTheNearestDegreeNegativeToo)
{
    // Halves go away from zero on both sides: 61500 gives 62 and -1500 gives -2. Adding 500 and
    // dividing would fail below zero, as C++ division truncates toward zero: -1500 would give -1,
    // and -1499 would give 0.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {61000, 61}, {61499, 61}, {61500, 62}, {0, 0}, {-1499, -1}, {-1500, -2}};
    for (const auto& [millidegrees, degrees] : cases) {
        SCOPED_TRACE(millidegrees);
        EXPECT_EQ(celsius(millidegrees), degrees);
    }
}

TEST(WholeNumberTest, ReadsWhatSysfsWrites)
{
    // Only the first line counts, and spaces around the number are dropped, so text after the
    // newline does no harm. The last value is the largest an int64 holds.
    EXPECT_EQ(parseWholeNumber("61000\n"), 61000);
    EXPECT_EQ(parseWholeNumber("-1500\n"), -1500);
    EXPECT_EQ(parseWholeNumber(" 1200 \nignored"), 1200);
    EXPECT_EQ(parseWholeNumber("9223372036854775807"), INT64_MAX);
}

TEST(WholeNumberFromGarbageTest, GivesNothing)
{
    // A number has to fill the whole line: a lone or doubled sign, a plus, a trailing letter, an
    // inner space and a decimal point each give nothing. 9223372036854775808 is one past the
    // largest int64 and is refused, not clamped. In the last text the first line is empty, and the
    // 12 on the second is not looked for.
    for (const char* text :
         {"", "\n", "-", "--1", "+1", "12a", "1 2", "1.5", "9223372036854775808", "\n12"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseWholeNumber(text));
    }
}

TEST(BarFormatTest, NamesTheThreeFormatsAlone)
{
    EXPECT_EQ(parseBarFormat("label"), BarFormat::Label);
    EXPECT_EQ(parseBarFormat("waybar"), BarFormat::Waybar);
    EXPECT_EQ(parseBarFormat("menu"), BarFormat::Menu);
    EXPECT_FALSE(parseBarFormat("json"));
    EXPECT_FALSE(parseBarFormat(""));
}

TEST(BarFormatTest, TakesTheMenusTwoRequestsAlone)
{
    EXPECT_EQ(parseMenuRequest("open"), true);
    EXPECT_EQ(parseMenuRequest("closed"), false);
    // The match is exact: another case, a trailing space, and a shorter or longer word are no
    // request.
    for (const std::string_view line : {"", "Open", "open ", "close", "opened"})
        EXPECT_FALSE(parseMenuRequest(line)) << line;
}

// A line's figures: GT 0's frequency and the classes by number; nothing where not given.
EnginesFields lineOf(std::optional<std::uint64_t> mhz,
                     std::array<std::optional<std::uint64_t>, engineClassCount> busy)
{
    EnginesFields fields;
    fields.actualMhz[0] = mhz;
    fields.busyPercent = busy;
    return fields;
}
// Stands for a class without a figure, which differs from a figure of 0. The class lists below go
// by position: render, copy, video, video enhance, compute.
constexpr std::optional<std::uint64_t> none;

// Figures are written in the order engine fields, watts, package temperature, VRAM temperature and
// fans, with programs and the own-programs flag after them where a test sets these.
struct UpdateCase {
    std::string name;
    BarFigures figures;
    std::string label;
    std::string waybar;
};

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {};

// Constants of the whole run, so figures that name them stay valid however long gtest keeps the
// cases.
const std::vector<FanReading> twoFans{{"1", 1200}, {"2", 1180}};
const std::vector<FanReading> secondFanGone{{"1", 1200}, {"2", std::nullopt}};

TEST_P(UpdateTest, WritesTheLabelAndWaybarsJson)
{
    // One BarText serves all three formats in turn, so each formatBar call has to replace the
    // update and not add to it. The 2 matches the most fans a case has.
    BarText bar = makeBarText(2);
    formatBar(bar, BarFormat::Label, GetParam().figures);
    EXPECT_EQ(bar.update, GetParam().label);
    formatBar(bar, BarFormat::Waybar, GetParam().figures);
    EXPECT_EQ(bar.update, GetParam().waybar);
    // A menu reads waybar's JSON.
    formatBar(bar, BarFormat::Menu, GetParam().figures);
    EXPECT_EQ(bar.update, GetParam().waybar);
}

// The label holds frequency, render, video and compute, watts and package temperature; copy, video
// enhance, VRAM and fans show in the tooltip alone. One class at 90 % or more makes the update
// busy, 89 % does not, and a lone temperature is enough to end waiting. In the raw strings a
// backslash and n are JSON's own escape, while the separate "\n" after them is the real newline
// that ends the update.
INSTANTIATE_TEST_SUITE_P(
    Figures, UpdateTest,
    ::testing::Values(
        UpdateCase{"Waiting",
                   {},
                   "GPU\n",
                   R"({"text":"GPU","tooltip":"Waiting for the GPU's figures","class":"waiting"})"
                   "\n"},
        UpdateCase{"LineAlone",
                   {lineOf(1250, {37, none, 15, none, none}), {}, {}, {}, {}},
                   "GPU 1250 MHz, R 37%, V 15%\n",
                   R"({"text":"GPU 1250 MHz, R 37%, V 15%","tooltip":"Frequency: 1250 MHz\n)"
                   R"(Render engines busy: 37%\nVideo engines busy: 15%","class":""})"
                   "\n"},
        UpdateCase{"EverySensor",
                   {lineOf(1250, {37, none, 15, none, none}), 45, 61, 48, twoFans},
                   "GPU 1250 MHz, R 37%, V 15%, 45 W, 61 \u00b0C\n",
                   R"({"text":"GPU 1250 MHz, R 37%, V 15%, 45 W, 61 °C","tooltip":"Frequency: )"
                   R"(1250 MHz\nRender engines busy: 37%\nVideo engines busy: 15%\nPower: 45 W\n)"
                   R"(Package temperature: 61 °C\nVRAM temperature: 48 °C\nFan 1: 1200 RPM\n)"
                   R"(Fan 2: 1180 RPM","class":""})"
                   "\n"},
        // Before the monitor's first figures, the sensors alone; a fan that could not be
        // read is left out.
        UpdateCase{"SensorsBeforeFigures",
                   {{}, {}, -3, {}, secondFanGone},
                   "GPU -3 \u00b0C\n",
                   R"({"text":"GPU -3 °C","tooltip":"Package temperature: -3 °C\n)"
                   R"(Fan 1: 1200 RPM","class":""})"
                   "\n"},
        UpdateCase{"BusyAtNinety",
                   {lineOf(none, {90, none, none, none, none}), {}, {}, {}, {}},
                   "GPU R 90%\n",
                   R"({"text":"GPU R 90%","tooltip":"Render engines busy: 90%","class":"busy"})"
                   "\n"},
        UpdateCase{"NotBusyBelow",
                   {lineOf(none, {12, none, 89, none, none}), {}, {}, {}, {}},
                   "GPU R 12%, V 89%\n",
                   R"({"text":"GPU R 12%, V 89%","tooltip":"Render engines busy: 12%\n)"
                   R"(Video engines busy: 89%","class":""})"
                   "\n"},
        UpdateCase{"BusyPastAHundred",
                   {lineOf(none, {none, none, 18446744073709551615U, none, none}), {}, {}, {}, {}},
                   "GPU V 18446744073709551615%\n",
                   R"({"text":"GPU V 18446744073709551615%","tooltip":"Video engines busy: )"
                   R"(18446744073709551615%","class":"busy"})"
                   "\n"},
        // A card busy with compute: C in the label, every class in the tooltip.
        UpdateCase{"EveryClass",
                   {lineOf(2400, {0, 3, 15, 1, 95}), {}, {}, {}, {}},
                   "GPU 2400 MHz, R 0%, V 15%, C 95%\n",
                   R"({"text":"GPU 2400 MHz, R 0%, V 15%, C 95%","tooltip":"Frequency: 2400 MHz\n)"
                   R"(Render engines busy: 0%\nCopy engines busy: 3%\nVideo engines busy: 15%\n)"
                   R"(Video enhance engines busy: 1%\nCompute engines busy: 95%","class":"busy"})"
                   "\n"},
        UpdateCase{"ComputeAlone",
                   {lineOf(none, {none, none, none, none, 40}), {}, {}, {}, {}},
                   "GPU C 40%\n",
                   R"({"text":"GPU C 40%","tooltip":"Compute engines busy: 40%","class":""})"
                   "\n"}),
    [](const auto& row) { return row.param.name; });

// A program as the fdinfo stage ranks it.
ProgramUsage programOf(std::string_view comm,
                       std::array<std::optional<std::uint64_t>, engineClassCount> busy,
                       std::optional<std::uint64_t> residentBytes)
{
    ProgramUsage program;
    program.comm = shortText<ProcessName>(comm);
    // An empty list given for busy leaves each class without a figure.
    program.busyPercent = busy;
    program.residentBytes = residentBytes;
    return program;
}

struct ProgramCase {
    std::string name;
    ProgramUsage program;
    std::string tooltipLine;
};

class ProgramLineTest : public ::testing::TestWithParam<ProgramCase> {};

// Each program's line follows the figures; the label does not change.
TEST_P(ProgramLineTest, NamesTheProgramItsBusyClassesAndItsMemory)
{
    BarText bar = makeBarText(0);
    BarFigures figures{lineOf(none, {40, none, none, none, none}), {}, {}, {}, {}};
    // figures.programs accepts this array as well as a vector elsewhere, as a view does, so the
    // programs sit in a named local that outlives both formatBar calls.
    const std::array<ProgramUsage, 1> programs{GetParam().program};
    figures.programs = programs;
    formatBar(bar, BarFormat::Label, figures);
    EXPECT_EQ(bar.update, "GPU R 40%\n");
    formatBar(bar, BarFormat::Waybar, figures);
    EXPECT_EQ(bar.update, R"({"text":"GPU R 40%","tooltip":"Render engines busy: 40%\n)" +
                              GetParam().tooltipLine +
                              R"(","class":""})"
                              "\n");
}

constexpr std::uint64_t mib = 1024 * 1024;

// A program's line leaves out classes at 0 as well as unknown ones, whereas the GPU's own figures
// do show 0 %. Memory rounds to the nearest unit: one and a half MiB gives 2 MiB, and 1535 bytes,
// just under 1.5 KiB, give 1 KiB. Known memory of 0 is written, unknown memory is not. In the last
// name the quote and backslash are escaped, while the newline and the lone byte 0xC3, which is no
// complete UTF-8 character, each become a question mark.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramLineTest,
    ::testing::Values(
        ProgramCase{"BusyClassesAndMemory", programOf("firefox", {12, 0, 3, none, none}, 240 * mib),
                    "firefox: Render 12%, Video 3%, 240 MiB"},
        ProgramCase{"EveryClass", programOf("blender", {1, 2, 3, 4, 5}, std::nullopt),
                    "blender: Render 1%, Copy 2%, Video 3%, Video enhance 4%, Compute 5%"},
        ProgramCase{"IdleWithMemory", programOf("Xwayland", {0, 0, 0, 0, 0}, 8 * mib),
                    "Xwayland: 8 MiB"},
        ProgramCase{"NothingKnown", programOf("mpv", {}, std::nullopt), "mpv:"},
        ProgramCase{"MemoryRoundsToTheNearestMiB", programOf("a", {}, 3 * mib / 2), "a: 2 MiB"},
        ProgramCase{"MemoryBelowAMiBInKiB", programOf("a", {}, 1535), "a: 1 KiB"},
        ProgramCase{"NoMemoryAtAll", programOf("a", {}, 0), "a: 0 KiB"},
        // The name is the process's own: it cannot break the JSON or its UTF-8.
        ProgramCase{"NameOfItsOwnChoosing", programOf("a\"b\\c\n\xc3", {}, std::nullopt),
                    R"(a\"b\\c??:)"}),
    [](const auto& row) { return row.param.name; });

// The busiest few alone, in the order given, after a note where the figures are the user's
// own programs' alone.
TEST(UpdateTest, NamesTheBusiestProgramsAfterWhoseFiguresTheyAre)
{
    BarText bar = makeBarText(0);
    BarFigures figures{lineOf(none, {40, none, none, none, none}), {}, {}, {}, {}};
    // Six programs go in and five come out, p6 being the one dropped.
    std::vector<ProgramUsage> programs;
    for (const char* comm : {"p1", "p2", "p3", "p4", "p5", "p6"})
        programs.push_back(programOf(comm, {}, std::nullopt));
    // Set only after the loop, since a growing vector moves its elements and a view taken earlier
    // would point at storage already freed.
    figures.programs = programs;
    figures.ownProgramsOnly = true;
    formatBar(bar, BarFormat::Waybar, figures);
    EXPECT_EQ(bar.update, R"({"text":"GPU R 40%","tooltip":"Render engines busy: 40%\n)" +
                              std::string(ownProgramsNote) +
                              R"(\np1:\np2:\np3:\np4:\np5:","class":""})"
                              "\n");
    // Before the first figures too: the note says whose figures are awaited.
    formatBar(bar, BarFormat::Waybar, {{}, {}, {}, {}, {}, {}, true});
    // The empty figures still count as waiting, and the flag adds its note without changing the
    // class.
    EXPECT_EQ(bar.update, R"({"text":"GPU","tooltip":"Waiting for the GPU's figures\n)" +
                              std::string(ownProgramsNote) +
                              R"(","class":"waiting"})"
                              "\n");
}

TEST(UpdateTest, ReusesItsStorage)
{
    BarText bar = makeBarText(2);
    // A string keeps its buffer while its capacity suffices, so an unchanged data() pointer after
    // the longest update shows that makeBarText reserved enough for it.
    const std::vector<const char*> storage{bar.text.data(), bar.tooltip.data(), bar.update.data()};
    const auto biggest = std::optional<std::uint64_t>(UINT64_MAX);
    // Quotes make the worst name, since JSON writes each as two characters. The programs fill all
    // the shown places, with each percentage at its full 20 digits.
    const std::vector<ProgramUsage> programs(
        shownPrograms, programOf("\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"",
                                 {biggest, biggest, biggest, biggest, biggest}, UINT64_MAX));
    // INT64_MIN is the widest signed figure, 19 digits and a sign. A new field in BarFigures
    // belongs here too, at its widest, or its share of the storage goes untested.
    const BarFigures longest{
        lineOf(UINT64_MAX, {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}),
        INT64_MIN,
        INT64_MIN,
        INT64_MIN,
        twoFans,
        programs,
        true};
    formatBar(bar, BarFormat::Waybar, longest, unknownReasonText(UnknownReason::NoGtidle));
    // Short updates after the longest one check that shrinking, and the switch to a rest state,
    // keep the same buffers as well.
    formatBar(bar, BarFormat::Waybar, {});
    formatRest(bar, BarFormat::Waybar, Rest::Asleep);
    // Comparing vectors of const char* compares the addresses, not the characters, which is what
    // this test needs.
    EXPECT_EQ((std::vector<const char*>{bar.text.data(), bar.tooltip.data(), bar.update.data()}),
              storage)
        << "an update outgrew the storage made for it";
}

// Where the rest states cannot be known, waybar's tooltip ends with why; the label does not.
TEST(UpdateTest, EndsTheTooltipWithWhyTheRestIsUnknown)
{
    BarText bar = makeBarText(0);
    const BarFigures figures{lineOf(none, {90, none, none, none, none}), {}, {}, {}, {}};
    formatBar(bar, BarFormat::Label, figures, "No gtidle");
    EXPECT_EQ(bar.update, "GPU R 90%\n");
    // The reason goes last in the tooltip and leaves the class to the figures: 90 % is still busy,
    // and no figures at all are still waiting.
    formatBar(bar, BarFormat::Waybar, figures, "No gtidle");
    EXPECT_EQ(
        bar.update,
        R"({"text":"GPU R 90%","tooltip":"Render engines busy: 90%\nNo gtidle","class":"busy"})"
        "\n");
    formatBar(bar, BarFormat::Waybar, {}, "No gtidle");
    EXPECT_EQ(bar.update, R"({"text":"GPU","tooltip":"Waiting for the GPU's figures\nNo gtidle",)"
                          R"("class":"waiting"})"
                          "\n");
}

TEST(RestUpdateTest, SaysAsleepOrIdleWithTheirClass)
{
    BarText bar = makeBarText(0);
    const std::vector<std::tuple<Rest, std::string, std::string>> cases{
        {Rest::Asleep, "GPU asleep\n",
         R"({"text":"GPU asleep","tooltip":"The GPU is suspended: nothing of it is read, so that )"
         R"(it can sleep","class":"asleep"})"
         "\n"},
        {Rest::Idle, "GPU idle\n",
         R"({"text":"GPU idle","tooltip":"Every GT of the GPU rests, and no counter of it is )"
         R"(open","class":"idle"})"
         "\n"}};
    // The same BarText goes from asleep to idle and from label to JSON, so text left over from the
    // previous state would show up as a mismatch.
    for (const auto& [rest, label, waybar] : cases) {
        formatRest(bar, BarFormat::Label, rest);
        EXPECT_EQ(bar.update, label);
        formatRest(bar, BarFormat::Waybar, rest);
        EXPECT_EQ(bar.update, waybar);
    }
}

TEST(SensorChoiceTest, TakesTheCardsEnergyElseThePackagesAndEachFan)
{
    const std::vector<std::string> names{"energy1_input", "energy1_label", "energy2_input",
                                         "energy2_label", "fan1_input",    "fan2_input",
                                         "fan2_min",      "name",          "temp2_input",
                                         "temp2_label",   "temp3_input",   "temp3_label"};
    // A label file names the sensor, and its input is the file with the same stem: energy1_label
    // saying card leads to energy1_input, which wins over the pkg energy. Fans are found by file
    // name instead, and fan2_min is passed over because only the input files are readings.
    const std::vector<LabelledFile> battlemage{{"energy1_label", "card"},
                                               {"energy2_label", "pkg"},
                                               {"temp2_label", "pkg"},
                                               {"temp3_label", "vram"}};
    const SensorFiles files = chooseSensors("/h", battlemage, names);
    EXPECT_EQ(files.energy, "/h/energy1_input");
    EXPECT_EQ(files.packageTemperature, "/h/temp2_input");
    EXPECT_EQ(files.vramTemperature, "/h/temp3_input");
    EXPECT_EQ(files.fans, (std::vector<std::string>{"/h/fan1_input", "/h/fan2_input"}));
    // The indexes run parallel to the fan paths, so both lists must keep the same order and
    // length.
    EXPECT_EQ(files.fanIndexes, (std::vector<std::string>{"1", "2"}));

    // DG2: the package's energy alone, and no fans.
    const std::vector<LabelledFile> dg2{{"energy2_label", "pkg"}, {"power1_label", "card"}};
    // The names list holds no energy file, yet energy2_input is chosen: the path follows from the
    // label alone. The card label on power1 is not taken for energy, so the package's counter is
    // used.
    const SensorFiles packageOnly = chooseSensors("/h", dg2, std::vector<std::string>{"name"});
    EXPECT_EQ(packageOnly.energy, "/h/energy2_input");
    EXPECT_EQ(packageOnly.packageTemperature, "");
    EXPECT_TRUE(packageOnly.fans.empty());
}

} // namespace

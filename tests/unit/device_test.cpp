/*
 * Tests the steps from a PCI address to the type number of its PMU: the address is checked, made
 * into a sysfs directory, that directory is judged, and the type file in it is read. The decisions
 * on plain values (isPciAddress, parseType, classifyDirectory) run from tables without touching
 * the disk. FileSystemTest then runs readType and checkDirectory on real files, links and
 * directories in a scratch directory, where the same outcomes have to come out of actual system
 * calls.
 */
#include "case_table.h"
#include "device.h"
#include "scratch_directory.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

// The cases shared with the extension's and the completions' tests, one a line.
TEST(AddressPatternTest, AcceptsTheTablesValidAddressesAlone)
{
    int valid = 0;
    int invalid = 0;
    for (const std::string& line : caseLines(PCI_ADDRESS_CASES)) {
        std::string_view text = line;
        // nextWord takes the verdict off the front of text, which leaves the address to be judged.
        // Both are views into line, so line has to outlive them.
        const std::string_view verdict = nextWord(text);
        ASSERT_TRUE(verdict == "valid" || verdict == "invalid") << line;
        EXPECT_EQ(isPciAddress(text), verdict == "valid") << '"' << text << '"';
        ++(verdict == "valid" ? valid : invalid);
    }
    // A table that lost its valid or its invalid rows would otherwise pass without testing that
    // side.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

// What a line of the table cannot hold.
TEST(AddressPatternTest, RefusesANewlineOrNulAfterTheAddress)
{
    EXPECT_FALSE(isPciAddress("0000:03:00.0\n"));
    // The address is 12 characters long; the explicit length of 13 keeps the NUL in the string,
    // where a plain literal would stop before it.
    EXPECT_FALSE(isPciAddress(std::string("0000:03:00.0\0", 13)));
}

TEST(DeviceDirectoryTest, NamesThePmuAfterTheAddress)
{
    // Colons become underscores while the dot and the case of the hex digits stay. An empty
    // address is not refused here, it just leaves the bare prefix.
    EXPECT_EQ(deviceDirectory("0000:03:00.0").native(),
              "/sys/bus/event_source/devices/xe_0000_03_00.0");
    EXPECT_EQ(deviceDirectory("0000:0A:1f.7").native(),
              "/sys/bus/event_source/devices/xe_0000_0A_1f.7");
    EXPECT_EQ(deviceDirectory("").native(), "/sys/bus/event_source/devices/xe_");
}

TEST(QuotedPathTest, EscapesOnlyQuotesAndBackslashes)
{
    EXPECT_EQ(quoted("/sys/a b/type"), "\"/sys/a b/type\"");
    EXPECT_EQ(quoted("/tmp/say \"hi\"\\now"), "\"/tmp/say \\\"hi\\\"\\\\now\"");
    EXPECT_EQ(quoted(""), "\"\"");
}

struct ParseCase {
    std::string name;
    std::string text;
    // Nothing where the text has no integer that fits an int.
    std::optional<int> expected;
};

class ParseTypeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTypeTest, ReadsTheLeadingInteger)
{
    EXPECT_EQ(parseType(GetParam().text), GetParam().expected);
}

// Blanks, one sign and then digits are read, and whatever follows the digits is ignored, so "4 2"
// gives 4. A number outside int gives nothing instead of being cut to fit. The smallest int is
// written as -2147483647 - 1 because 2147483648 alone is no int literal. The names become parts of
// test names, so they hold letters and digits alone.
INSTANTIATE_TEST_SUITE_P(
    TypeTexts, ParseTypeTest,
    ::testing::Values(ParseCase{"NumberAndNewline", "42\n", 42},
                      ParseCase{"EveryLeadingBlank", " \t\n\v\f\r42\n", 42},
                      ParseCase{"TrailingGarbage", "42abc", 42},
                      ParseCase{"StopsAtTheFirstNonDigit", "4 2", 4},
                      ParseCase{"Negative", "-5\n", -5}, ParseCase{"PlusSign", "+7", 7},
                      ParseCase{"LeadingZeros", "007", 7}, ParseCase{"Zero", "0\n", 0},
                      ParseCase{"LargestInt", "2147483647", 2147483647},
                      ParseCase{"SmallestInt", "-2147483648", -2147483647 - 1},
                      ParseCase{"Empty", "", std::nullopt},
                      ParseCase{"BlanksOnly", " \n", std::nullopt},
                      ParseCase{"NotANumber", "abc\n", std::nullopt},
                      ParseCase{"NulFirst", std::string(1, '\0') + "5", std::nullopt},
                      ParseCase{"LoneSign", "-\n", std::nullopt},
                      ParseCase{"BlankAfterSign", "- 5", std::nullopt},
                      ParseCase{"TwoSigns", "+-5", std::nullopt},
                      ParseCase{"BeyondInt", "2147483648\n", std::nullopt},
                      ParseCase{"BelowInt", "-2147483649\n", std::nullopt},
                      ParseCase{"BeyondAnyWord", "99999999999999999999999", std::nullopt}),
    [](const auto& row) { return row.param.name; });

struct ClassifyCase {
    std::string name;
    // The file type bits of a stat that worked, or -1 when it failed; error then holds its errno.
    int fileType;
    int error;
    DirectoryCheck expected;
};

class ClassifyDirectoryTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyDirectoryTest, OnlyADirectoryIsUsable)
{
    EXPECT_EQ(classifyDirectory(GetParam().fileType, GetParam().error), GetParam().expected);
}

// ENOENT and ENOTDIR prove that no directory is there, so they count as Missing like a file of
// another type. The other errors leave open what is there, hence Inaccessible.
INSTANTIATE_TEST_SUITE_P(
    StatAnswers, ClassifyDirectoryTest,
    ::testing::Values(ClassifyCase{"Directory", S_IFDIR, 0, DirectoryCheck::Usable},
                      ClassifyCase{"RegularFile", S_IFREG, 0, DirectoryCheck::Missing},
                      ClassifyCase{"Socket", S_IFSOCK, 0, DirectoryCheck::Missing},
                      ClassifyCase{"NothingThere", -1, ENOENT, DirectoryCheck::Missing},
                      ClassifyCase{"FileOnThePath", -1, ENOTDIR, DirectoryCheck::Missing},
                      ClassifyCase{"NoSearchPermission", -1, EACCES, DirectoryCheck::Inaccessible},
                      ClassifyCase{"LinkLoop", -1, ELOOP, DirectoryCheck::Inaccessible},
                      ClassifyCase{"Overflow", -1, EOVERFLOW, DirectoryCheck::Inaccessible}),
    [](const auto& row) { return row.param.name; });

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running; with an empty directory its paths
        // would be relative and land in the working directory.
        ASSERT_FALSE(scratch.path.empty()) << scratch.why;
        directory = scratch.path;
    }

    // What the tests may make in it.
    const ScratchDirectory scratch{"type", "file", "link", "dangling", "pmu"};
    std::filesystem::path directory;
};

// Opening and reading are told apart: a file that opens but cannot be read has no integer.
TEST_F(FileSystemTest, ReadTypeSaysWhichStepFailed)
{
    const auto typeFile = directory / "type";
    EXPECT_EQ(readType(typeFile).outcome, TypeRead::NotOpened);

    std::filesystem::create_directory(typeFile);
    EXPECT_EQ(readType(typeFile).outcome, TypeRead::NoInteger) << "a directory opens, not reads";
    // The directory has to go before a file can be created under the same name.
    std::filesystem::remove(typeFile);

    std::ofstream(typeFile, std::ios::binary) << "xe\n";
    EXPECT_EQ(readType(typeFile).outcome, TypeRead::NoInteger);

    // The stream truncates what was there, and being a temporary it is flushed and closed at the
    // end of the statement, before readType opens the file.
    std::ofstream(typeFile, std::ios::binary) << "-12\n";
    const TypeRead read = readType(typeFile);
    EXPECT_EQ(read.outcome, TypeRead::Found);
    EXPECT_EQ(read.type, -12);
}

TEST_F(FileSystemTest, CheckDirectoryFollowsLinks)
{
    std::filesystem::create_directory(directory / "pmu");
    std::ofstream(directory / "file") << "x";
    std::filesystem::create_directory_symlink(directory / "pmu", directory / "link");
    std::filesystem::create_symlink(directory / "gone", directory / "dangling");
    // A link is judged by what it leads to: "link" is as good as "pmu", and "dangling" as absent
    // as "nothing".
    EXPECT_EQ(checkDirectory(directory / "pmu"), DirectoryCheck::Usable);
    EXPECT_EQ(checkDirectory(directory / "link"), DirectoryCheck::Usable);
    EXPECT_EQ(checkDirectory(directory / "file"), DirectoryCheck::Missing);
    EXPECT_EQ(checkDirectory(directory / "dangling"), DirectoryCheck::Missing);
    EXPECT_EQ(checkDirectory(directory / "nothing"), DirectoryCheck::Missing);
    EXPECT_EQ(checkDirectory(directory / "file" / "below"), DirectoryCheck::Missing);
}

} // namespace

#include "device.h"
#include "scratch_directory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

struct AddressCase {
    std::string name;
    std::string input;
    bool accepted;
};

class AddressPatternTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressPatternTest, MatchesOnlyWholeAddresses)
{
    EXPECT_EQ(isPciAddress(GetParam().input), GetParam().accepted) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressPatternTest,
    ::testing::Values(AddressCase{"Plain", "0000:03:00.0", true},
                      AddressCase{"MixedCase", "0000:0a:1F.7", true},
                      AddressCase{"UpperDomainHexFunction", "ABCD:ef:01.f", true},
                      AddressCase{"Empty", "", false}, AddressCase{"NoDomain", "03:00.0", false},
                      AddressCase{"NoFunction", "0000:03:00", false},
                      AddressCase{"TwoFunctionDigits", "0000:03:00.10", false},
                      AddressCase{"OneBusDigit", "0000:3:00.0", false},
                      AddressCase{"Dashes", "0000-03-00.0", false},
                      AddressCase{"LeadingBlank", " 0000:03:00.0", false},
                      AddressCase{"TrailingBlank", "0000:03:00.0 ", false},
                      AddressCase{"TrailingNewline", "0000:03:00.0\n", false},
                      AddressCase{"AnyCharacterForTheDot", "0000:03:00x0", false},
                      AddressCase{"FullwidthDigit", "0000:03:00.\xef\xbc\x90", false},
                      AddressCase{"FunctionNotHex", "0000:03:00.g", false},
                      AddressCase{"PathInjection", "0000:03:00.0/../../x", false},
                      AddressCase{"EmbeddedNul", std::string("0000:03:00.0\0", 13), false}),
    [](const auto& row) { return row.param.name; });

TEST(DeviceDirectoryTest, NamesThePmuAfterTheAddress)
{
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

class TypeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty()) << scratch.why;
        directory = scratch.path;
    }

    void writeType(const std::string& contents)
    {
        std::ofstream(directory / "type", std::ios::binary) << contents;
    }

    // What the tests may make in it.
    const ScratchDirectory scratch{"type", "file", "link", "dangling", "pmu"};
    std::filesystem::path directory;
};

struct TypeCase {
    std::string name;
    std::string contents;
    int expected;
    bool complains;
};

class TypeContentsTest : public TypeFileTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeContentsTest, ReadsTheLeadingInteger)
{
    writeType(GetParam().contents);
    ::testing::internal::CaptureStderr();
    const int type = readType(directory);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(type, GetParam().expected);
    const std::string complaint = "Error reading type from " + quoted(directory / "type") + "\n";
    EXPECT_EQ(err, GetParam().complains ? complaint : "");
}

INSTANTIATE_TEST_SUITE_P(TypeFiles, TypeContentsTest,
                         ::testing::Values(TypeCase{"NumberAndNewline", "42\n", 42, false},
                                           TypeCase{"LeadingBlanks", "  \t 42\n", 42, false},
                                           TypeCase{"TrailingGarbage", "42abc", 42, false},
                                           TypeCase{"Negative", "-5\n", -5, false},
                                           TypeCase{"Zero", "0\n", 0, false},
                                           TypeCase{"Empty", "", -1, true},
                                           TypeCase{"NotANumber", "abc\n", -1, true},
                                           TypeCase{"BeyondInt", "2147483648\n", -1, true},
                                           TypeCase{"BelowInt", "-2147483649\n", -1, true}),
                         [](const auto& row) { return row.param.name; });

TEST_F(TypeFileTest, MissingFileCannotBeOpened)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(readType(directory), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Could not open " + quoted(directory / "type") + "\n");
}

TEST_F(TypeFileTest, CheckDirectoryFollowsLinks)
{
    std::filesystem::create_directory(directory / "pmu");
    std::ofstream(directory / "file") << "x";
    std::filesystem::create_directory_symlink(directory / "pmu", directory / "link");
    std::filesystem::create_symlink(directory / "gone", directory / "dangling");
    EXPECT_EQ(checkDirectory(directory / "pmu"), DirectoryCheck::Usable);
    EXPECT_EQ(checkDirectory(directory / "link"), DirectoryCheck::Usable);
    EXPECT_EQ(checkDirectory(directory / "file"), DirectoryCheck::Missing);
    EXPECT_EQ(checkDirectory(directory / "dangling"), DirectoryCheck::Missing);
    EXPECT_EQ(checkDirectory(directory / "nothing"), DirectoryCheck::Missing);
    EXPECT_EQ(checkDirectory(directory / "file" / "below"), DirectoryCheck::Missing);
}

} // namespace

// The setup failures as a user sees them: every byte of both streams and the exit status.
#include "sandbox.h"
#include "scratch_directory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using sandbox::Entry;

// Runs the program in a sandbox with made-up PMU entries and compares what it prints and its exit
// status when the address, the PMU directory or the type file is unusable. Table rows feed one
// parameterized test, while the usage, link and trace tests build their own options. Each run gets
// a fresh Options, goes through sandbox::run and is judged from the Result, so no test depends on
// another. The path constants hold their own quotes because the messages print paths quoted.
const std::string pmuPath = "\"/sys/bus/event_source/devices/xe_0000_03_00.0\"";
const std::string typePath = "\"/sys/bus/event_source/devices/xe_0000_03_00.0/type\"";

// One row of the table. The name becomes part of the gtest name, so it must be unique and hold no
// spaces or punctuation.
struct SetupCase {
    std::string name;
    std::vector<std::string> args;
    // Names are relative to the devices directory; an empty list leaves the PMU directory absent.
    std::vector<Entry> fixture;
    // All of standard error, final newline included. Empty means the run must fail silently.
    std::string err;
};

class SetupFailureTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupFailureTest, SaysWhyAndExitsWithOne)
{
    REQUIRE_SANDBOX();
    sandbox::Options options;
    options.args = GetParam().args;
    options.fixture = GetParam().fixture;
    const auto result = sandbox::run(options);
    // EXPECT rather than ASSERT, so one failing row shows every mismatch at once.
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 1);
}

// Rows go from address format to directory, then to opening and reading the type file. An accepted
// address has its colons turned into underscores: 0000:03:00.0 gives xe_0000_03_00.0. A dangling
// link counts as absent, but a link to itself gets the "Could not open" message. 99999999999 is
// beyond 32 bits and is reported like a word, while -1 ends the run without a message.
INSTANTIATE_TEST_SUITE_P(
    BadSetups, SetupFailureTest,
    ::testing::Values(
        SetupCase{"EmptyAddress", {""}, {}, "Invalid PCI address format: \n"},
        SetupCase{"NoDomain", {"03:00.0"}, {}, "Invalid PCI address format: 03:00.0\n"},
        SetupCase{"TrailingBlank",
                  {"0000:03:00.0 "},
                  {},
                  "Invalid PCI address format: 0000:03:00.0 \n"},
        SetupCase{"PathLike", {"../../../tmp"}, {}, "Invalid PCI address format: ../../../tmp\n"},
        SetupCase{"NoPmu",
                  {"0000:03:00.0"},
                  {},
                  "Device directory " + pmuPath + " does not exist\n"},
        SetupCase{"OtherGpusPmuOnly",
                  {"0000:03:00.0"},
                  {{Entry::Directory, "xe_0000_04_00.0", ""}},
                  "Device directory " + pmuPath + " does not exist\n"},
        SetupCase{"RegularFile",
                  {"0000:03:00.0"},
                  {{Entry::File, "xe_0000_03_00.0", "4\n"}},
                  "Device directory " + pmuPath + " does not exist\n"},
        SetupCase{"DanglingLink",
                  {"0000:03:00.0"},
                  {{Entry::Symlink, "xe_0000_03_00.0", "gone"}},
                  "Device directory " + pmuPath + " does not exist\n"},
        SetupCase{"LinkLoop",
                  {"0000:03:00.0"},
                  {{Entry::Symlink, "xe_0000_03_00.0", "xe_0000_03_00.0"}},
                  "Could not open " + pmuPath + "\n"},
        SetupCase{"NoTypeFile",
                  {"0000:03:00.0"},
                  {{Entry::Directory, "xe_0000_03_00.0", ""}},
                  "Could not open " + typePath + "\n"},
        SetupCase{"TypeIsADirectory",
                  {"0000:03:00.0"},
                  {{Entry::Directory, "xe_0000_03_00.0", ""},
                   {Entry::Directory, "xe_0000_03_00.0/type", ""}},
                  "Error reading type from " + typePath + "\n"},
        SetupCase{"EmptyType",
                  {"0000:03:00.0"},
                  sandbox::pmuFixture(""),
                  "Error reading type from " + typePath + "\n"},
        SetupCase{"WordType",
                  {"0000:03:00.0"},
                  sandbox::pmuFixture("xe\n"),
                  "Error reading type from " + typePath + "\n"},
        SetupCase{"HugeType",
                  {"0000:03:00.0"},
                  sandbox::pmuFixture("99999999999\n"),
                  "Error reading type from " + typePath + "\n"},
        SetupCase{"NegativeType", {"0000:03:00.0"}, sandbox::pmuFixture("-1\n"), ""},
        SetupCase{
            "UppercaseAddressIsKeptInThePath",
            {"0000:0A:00.0"},
            {},
            "Device directory \"/sys/bus/event_source/devices/xe_0000_0A_00.0\" does not exist\n"}),
    [](const auto& row) { return row.param.name; });

TEST(UsageTest, NamesTheProgramAsInvoked)
{
    REQUIRE_SANDBOX();
    sandbox::Options options;
    options.args = {};
    // The space shows that the name is printed back whole and unquoted.
    options.argv0 = "./odd dir/vizozuri";
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.err, "Usage: ./odd dir/vizozuri <pci_address>\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 1);
}

// Linux (since 5.18) hands a program started with no argument vector an empty name.
TEST(UsageTest, EmptyArgumentVectorStillGetsUsage)
{
    REQUIRE_SANDBOX();
    sandbox::Options options;
    options.args = {};
    options.emptyArgv = true;
    const auto result = sandbox::run(options);
    // Two spaces: the empty name stands between them.
    EXPECT_EQ(result.err, "Usage:  <pci_address>\n");
    EXPECT_EQ(result.exitStatus, 1);
}

// The missing-directory message proves that the first argument was taken as the address and that
// --help has no special meaning.
TEST(UsageTest, ExtraArgumentsAreIgnored)
{
    REQUIRE_SANDBOX();
    sandbox::Options options;
    options.args = {"0000:03:00.0", "--help", "junk"};
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.err, "Device directory " + pmuPath + " does not exist\n");
    EXPECT_EQ(result.exitStatus, 1);
}

// A link to a directory is a usable PMU directory: the run gets as far as its type file.
TEST(DirectoryCheckTest, LinkToDirectoryPasses)
{
    REQUIRE_SANDBOX();
    sandbox::Options options;
    // Type -3 ends the run silently with status 1, so the empty standard error shows that the link
    // was followed; a rejected link would print a message.
    options.fixture = {{Entry::Directory, "real_pmu", ""},
                       {Entry::File, "real_pmu/type", "-3\n"},
                       {Entry::Symlink, "xe_0000_03_00.0", "real_pmu"}};
    const auto result = sandbox::run(options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 1);
}

} // namespace

// Only an address that passed the check may reach a path under /sys.
TEST(AddressCheckTest, NothingUnderSysIsTouchedBeforeTheAddressPasses)
{
    REQUIRE_SANDBOX();
    REQUIRE_TOOL("/usr/bin/strace");
    const ScratchDirectory scratch({"trace"});
    ASSERT_FALSE(scratch.path.empty()) << scratch.why;
    const std::string trace = scratch.file("trace");
    // The second value would climb out of its directory if it were pasted into a path.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"../xe_0000_03_00.0"}}) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        sandbox::Options options;
        options.args = args;
        // A usable PMU is present, so status 1 cannot come from a missing device.
        options.fixture = sandbox::pmuFixture(sandbox::simulatedPmuType);
        // Only calls that take a file name are logged. With -o the log stays out of standard
        // error, and each run overwrites the previous one.
        options.wrapper = {"strace", "-f", "-e", "trace=%file", "-o", trace};
        const auto result = sandbox::run(options);
        EXPECT_EQ(result.exitStatus, 1);
        std::ifstream in(trace);
        std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Without this, a missing or empty trace would pass the search below.
        EXPECT_FALSE(calls.empty());
        EXPECT_EQ(calls.find("/sys/"), std::string::npos) << calls;
    }
}

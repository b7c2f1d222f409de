// Runs the built ViZozuri as a user runs it, but in a private mount namespace whose
// /sys/bus/event_source/devices is a tmpfs holding a fixture, so that no test touches the
// machine's real PMUs. Optionally runs it on the simulated xe PMU in place of the kernel's,
// through the project's one recipe for that, tools/run-simulated.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace sandbox {

inline constexpr const char* pmuBase = "/sys/bus/event_source/devices";

// One entry of the fixture, relative to the PMU base directory; a PciDevice's path is a PCI
// address, and /sys/bus/pci/devices/ADDRESS becomes the directory its contents name.
struct Entry {
    enum Kind { File, Directory, Symlink, PciDevice };
    Kind kind;
    std::string path;
    std::string contents; // a file's bytes, a link's target, or a PCI device's directory
};

// A PMU directory for 0000:03:00.0 whose type file holds typeText.
std::vector<Entry> pmuFixture(const std::string& typeText);

// The perf type the simulated PMU answers to unless its scenario says otherwise, as a type
// file says it (the number in tests/simulated_pmu/type, given by CMake).
inline const std::string simulatedPmuType = std::to_string(SIMULATED_PMU_TYPE) + "\n";

struct Options {
    std::optional<std::string> program; // the program run; ViZozuri when none
    std::vector<std::string> args{"0000:03:00.0"};
    std::vector<Entry> fixture;
    // Scenario text for the simulated PMU; without one the real kernel answers.
    std::optional<std::string> scenario;
    // Commands put before the program, such as strace with its options. On the simulated PMU
    // they run on it too, as the program does.
    std::vector<std::string> wrapper;
    // The wrapper is a script that starts the program itself: on the simulated PMU, its "$@"
    // is the program's run there (tools/run-simulated, the program, the libraries it
    // preloads, the scenario file, the arguments), and all else it starts runs on the
    // machine's PMU.
    bool wrapperStartsSimulatedRun = false;
    // What the program is told its name is, and starting it with no argument vector at all;
    // neither on the simulated PMU.
    std::optional<std::string> argv0;
    bool emptyArgv = false;
    bool pinToCpu0 = false;
    bool stderrUnwritable = false; // a descriptor open for reading only, so writes fail
    bool stdoutUnwritable = false;
    bool stdoutReaderGone = false;
    bool ignoreSigpipe = false; // as systemd and status bars start their children
    // Preloads a counter of the heap allocations beside the simulated PMU.
    bool countAllocations = false;
    // Runs the program as this user, in the group of the same number and no other, with no
    // capability; only root may ask for it.
    std::optional<uid_t> user;
    // Sends SIGTERM after this long; a run still alive at the timeout gets SIGKILL.
    std::optional<std::chrono::milliseconds> terminateAfter;
    std::chrono::milliseconds timeout{20000};
};

struct Result {
    std::string out;
    std::string err;
    int exitStatus = -1; // -1 when a signal ended the run
    int signal = 0;      // the signal that ended it, or 0
    bool timedOut = false;
    std::string pmuLog;                       // the simulated PMU's record of the calls it answered
    std::optional<unsigned long> allocations; // counted when asked, written at exit
};

// Why the sandbox cannot run here, or nothing when it can.
std::optional<std::string> unavailableReason();

// Runs the program as the options say. A run the sandbox cannot make, up to the program's
// exec, fails the test, and its err says why.
Result run(const Options& options);

// The options of a run for 0000:03:00.0 against the simulated PMU playing the scenario.
Options simulatedPmuOptions(const std::string& scenario,
                            const std::string& type = simulatedPmuType);

// A run with those options.
Result runOnSimulatedPmu(const std::string& scenario, const std::string& type = simulatedPmuType);

// Whether a test that needs what is missing fails (under CI) or skips.
bool mustNotSkip();

} // namespace sandbox

// Skips the test with the reason given, or fails it under CI, where nothing may skip.
#define SKIP_OR_FAIL(why)                                                                          \
    do {                                                                                           \
        if (sandbox::mustNotSkip())                                                                \
            FAIL() << (why);                                                                       \
        GTEST_SKIP() << (why);                                                                     \
    } while (false)

// A test that runs the program needs the sandbox.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (const auto why = sandbox::unavailableReason())                                         \
            SKIP_OR_FAIL("needs a private mount namespace: " + *why);                              \
    } while (false)

// A test that runs a tool needs it installed.
#define REQUIRE_TOOL(path)                                                                         \
    do {                                                                                           \
        if (access(path, X_OK) != 0)                                                               \
            SKIP_OR_FAIL(std::string(path) + " is not installed");                                 \
    } while (false)

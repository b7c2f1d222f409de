#include "sandbox.h"
#include "scratch_directory.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace sandbox {
namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary);
    out << contents;
    return static_cast<bool>(out);
}

// The mount namespace this process is in, as /proc names it.
std::string mountNamespace()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/ns/mnt", error).string();
}

// In the child: a private mount namespace, and a user namespace for a non-root user.
std::optional<std::string> enterPrivateNamespace()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return systemError("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return systemError("unshare(CLONE_NEWUSER | CLONE_NEWNS) as a non-root user");
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("could not map the user into its namespace");
    }
    return std::nullopt;
}

// The argument or environment vector exec takes, pointing into strings.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child, once in its own namespace: the tmpfs over the PMU base directory and the
// fixture in it, laid by the project's one recipe for that, tools/with-pmu-fixture.
std::optional<std::string> layFixture(const std::string& namespaceBefore,
                                      const std::vector<Entry>& fixture)
{
    std::vector<std::string> args{"bash", WITH_PMU_FIXTURE, "--private-from", namespaceBefore};
    for (const Entry& entry : fixture) {
        switch (entry.kind) {
        case Entry::Directory:
            args.insert(args.end(), {"--dir", entry.path});
            break;
        case Entry::Symlink:
            args.insert(args.end(), {"--link", entry.path, entry.contents});
            break;
        case Entry::File:
            args.insert(args.end(), {"--file", entry.path, entry.contents});
            break;
        case Entry::PciDevice:
            args.insert(args.end(), {"--pci-device", entry.path, entry.contents});
            break;
        }
    }
    const std::vector<char*> argv = pointersTo(args);
    const pid_t recipe = fork();
    if (recipe < 0)
        return systemError("fork");
    if (recipe == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(recipe, &status, 0) != recipe)
        return systemError("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string(WITH_PMU_FIXTURE) + " could not lay the fixture (status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return std::nullopt;
}

// In the child: its own namespaces with the fixture laid over the PMU base directory.
std::optional<std::string> enterSandbox(const std::vector<Entry>& fixture)
{
    const std::string namespaceBefore = mountNamespace();
    if (auto why = enterPrivateNamespace())
        return why;
    return layFixture(namespaceBefore, fixture);
}

// Closes what is open of the descriptors given.
void closeAll(std::initializer_list<int> descriptors)
{
    for (const int fd : descriptors)
        if (fd >= 0)
            close(fd);
}

// A run the sandbox could not make: the test fails, saying why.
Result sandboxFailure(const std::string& why)
{
    ADD_FAILURE() << "sandbox: " << why;
    Result failed;
    failed.err = "sandbox: " + why;
    return failed;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reports a failure before exec through the pipe, then leaves the child.
[[noreturn]] void failInChild(int reportFd, const std::string& why)
{
    [[maybe_unused]] const auto written = write(reportFd, why.data(), why.size());
    _exit(127);
}

// A pipe's read end and the text read from it so far.
struct Stream {
    int fd;
    std::string* text;
};

// When to signal a run's process group as it goes on: SIGTERM once after terminateAfter,
// SIGKILL at the timeout.
struct Watch {
    pid_t group = 0; // without one, nothing is signalled and nothing times out
    std::optional<std::chrono::milliseconds> terminateAfter;
    std::chrono::milliseconds timeout{};
};

// Reads every stream to its end and closes it, all at once, so that a writer blocked on one
// full pipe cannot stall the others; returns whether the watch's timeout came first.
bool drain(const std::vector<Stream>& streams, const Watch& watch = {})
{
    std::vector<pollfd> polled;
    polled.reserve(streams.size());
    for (const Stream& stream : streams)
        polled.push_back({stream.fd, POLLIN, 0});
    const auto start = Clock::now();
    bool terminated = false;
    bool timedOut = false;
    char chunk[4096];
    for (std::size_t open = polled.size(); open > 0;) {
        const auto elapsed = Clock::now() - start;
        if (watch.group > 0 && watch.terminateAfter && !terminated &&
            elapsed >= *watch.terminateAfter) {
            kill(-watch.group, SIGTERM);
            terminated = true;
        }
        if (watch.group > 0 && !timedOut && elapsed >= watch.timeout) {
            kill(-watch.group, SIGKILL);
            timedOut = true;
        }
        if (poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            const ssize_t got = read(polled[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                streams[i].text->append(chunk, static_cast<std::size_t>(got));
            } else {
                close(polled[i].fd);
                polled[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& stream : polled) // still open only when poll itself failed
        if (stream.fd >= 0)
            close(stream.fd);
    return timedOut;
}

// The program's environment: this process's, and where the simulated PMU writes its log and
// the allocation counter its count.
std::vector<std::string> environmentFor(const Options& options, const std::string& scratch)
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    if (options.scenario)
        environment.push_back("SIMULATED_PMU_LOG=" + scratch + "/log");
    if (options.countAllocations)
        environment.push_back("ALLOCATION_COUNT_FILE=" + scratch + "/allocations");
    return environment;
}

// The libraries a run on the simulated PMU preloads, colon separated, in their order.
std::string simulatedPmuLibraries(const Options& options)
{
    std::string libraries = SIMULATED_PMU_LIBRARY;
#ifdef SANITIZER_RUNTIME
    libraries = SANITIZER_RUNTIME ":" + libraries;
#endif
    if (options.countAllocations)
        libraries += ":" COUNT_ALLOCATIONS_LIBRARY;
    return libraries;
}

// What the child execs.
struct Invocation {
    std::string file; // the real path, which an argv0 of its own does not give
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

// The command that runs the program on the simulated PMU, as the project's one recipe for
// that, tools/run-simulated, takes it: the program (or the wrapper that runs it) first.
std::vector<std::string> simulatedRun(const Options& options, const std::string& scratch,
                                      const std::vector<std::string>& command)
{
    std::vector<std::string> recipe{RUN_SIMULATED, command.front(), simulatedPmuLibraries(options),
                                    scratch + "/scenario"};
    recipe.insert(recipe.end(), command.begin() + 1, command.end());
    return recipe;
}

Invocation invocationFor(const Options& options, const std::string& scratch)
{
    Invocation invocation;
    std::vector<std::string> program{options.program.value_or(VIZOZURI_BINARY)};
    program.insert(program.end(), options.args.begin(), options.args.end());
    if (options.scenario && options.wrapperStartsSimulatedRun)
        program = simulatedRun(options, scratch, program);
    invocation.arguments = options.wrapper;
    invocation.arguments.insert(invocation.arguments.end(), program.begin(), program.end());
    if (options.scenario && !options.wrapperStartsSimulatedRun)
        invocation.arguments = simulatedRun(options, scratch, invocation.arguments);
    invocation.file = invocation.arguments.front();
    if (options.argv0)
        invocation.arguments[options.wrapper.size()] = *options.argv0;
    if (options.emptyArgv)
        invocation.arguments.clear();
    invocation.environment = environmentFor(options, scratch);
    return invocation;
}

// Why the options ask for a run the sandbox does not make, or nothing.
std::optional<std::string> refusal(const Options& options)
{
    // tools/run-simulated starts the program by its path, under its own name.
    if (options.scenario && (options.argv0 || options.emptyArgv))
        return std::string("a program named otherwise runs on the machine's PMU alone");
    // The counter is preloaded beside the simulated PMU, by the same recipe.
    if (options.countAllocations && !options.scenario)
        return std::string("allocations are counted on the simulated PMU alone");
    return std::nullopt;
}

// The run's pipes, read end first: the program's two output streams, and the child's
// report of why it could not start the program, which exec closes unwritten.
struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};
};

void closePipes(const Pipes& pipes)
{
    closeAll(
        {pipes.out[0], pipes.out[1], pipes.err[0], pipes.err[1], pipes.report[0], pipes.report[1]});
}

std::optional<std::string> openPipes(Pipes& pipes)
{
    if (pipe2(pipes.out, O_CLOEXEC) != 0 || pipe2(pipes.err, O_CLOEXEC) != 0 ||
        pipe2(pipes.report, O_CLOEXEC) != 0) {
        const std::string why = systemError("pipe");
        closePipes(pipes);
        return why;
    }
    return std::nullopt;
}

// In the child: the conditions the options ask the program to start under.
std::optional<std::string> imposeConditions(const Options& options, int devNull)
{
    if (options.pinToCpu0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(0, &cpus);
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            return systemError("pinning to CPU 0");
    }
    if (options.stdoutReaderGone) {
        int orphan[2];
        if (pipe(orphan) != 0)
            return systemError("pipe");
        dup2(orphan[1], STDOUT_FILENO);
        close(orphan[0]);
        close(orphan[1]);
    }
    // Closing it would let the next open reuse descriptor 2 and make writes succeed.
    if (options.stderrUnwritable)
        dup2(devNull, STDERR_FILENO);
    if (options.stdoutUnwritable)
        dup2(devNull, STDOUT_FILENO);
    if (options.ignoreSigpipe)
        signal(SIGPIPE, SIG_IGN); // an ignored signal stays ignored across exec
    // Last, while it may still do the rest. Leaving root's user ids clears every capability.
    if (options.user) {
        const auto id = static_cast<gid_t>(*options.user);
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 ||
            setresuid(*options.user, *options.user, *options.user) != 0)
            return systemError("becoming user " + std::to_string(*options.user));
    }
    return std::nullopt;
}

// In the child: everything the program starts with, up to the exec.
std::optional<std::string> prepareChild(const Options& options, const Pipes& pipes)
{
    setpgid(0, 0); // its own group, which the watch signals whole
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0)
        return systemError("open /dev/null");
    dup2(devNull, STDIN_FILENO);
    dup2(pipes.out[1], STDOUT_FILENO);
    dup2(pipes.err[1], STDERR_FILENO);
    if (auto why = enterSandbox(options.fixture))
        return why;
    return imposeConditions(options, devNull);
}

[[noreturn]] void becomeTheProgram(const Options& options, const Pipes& pipes,
                                   const std::string& file, char* const* argv, char* const* envp)
{
    if (const auto why = prepareChild(options, pipes))
        failInChild(pipes.report[1], *why);
    execvpe(file.c_str(), argv, envp);
    failInChild(pipes.report[1], systemError("exec " + file));
}

// The run as the program ended it, with what it left in the scratch directory.
void recordEnding(Result& result, int status, const ScratchDirectory& scratch,
                  const Options& options)
{
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.pmuLog = readWholeFile(scratch.file("log"));
    if (options.countAllocations) {
        std::ifstream counted(scratch.file("allocations"));
        unsigned long allocations = 0;
        if (counted >> allocations)
            result.allocations = allocations;
    }
}

} // namespace

std::vector<Entry> pmuFixture(const std::string& typeText)
{
    return {{Entry::Directory, "xe_0000_03_00.0", ""},
            {Entry::File, "xe_0000_03_00.0/type", typeText}};
}

bool mustNotSkip()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> unavailableReason()
{
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return systemError("pipe");
        const pid_t child = fork();
        if (child < 0) {
            const std::string why = systemError("fork");
            closeAll({report[0], report[1]});
            return why;
        }
        if (child == 0) {
            close(report[0]);
            if (const auto why = enterSandbox({}))
                failInChild(report[1], *why);
            _exit(0);
        }
        close(report[1]);
        std::string why;
        drain({{report[0], &why}});
        int status = 0;
        waitpid(child, &status, 0);
        if (!why.empty())
            return why;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::string("the namespace probe did not finish");
        return std::nullopt;
    }();
    return reason;
}

Result run(const Options& options)
{
    if (const auto why = refusal(options))
        return sandboxFailure(*why);
    // Gone again, with what the run put there, on every path out of here.
    const ScratchDirectory scratch({"scenario", "log", "allocations"});
    if (scratch.path.empty())
        return sandboxFailure(scratch.why);
    if (options.scenario && !writeFile(scratch.file("scenario"), *options.scenario))
        return sandboxFailure("could not write the scenario to " + scratch.file("scenario"));
    Invocation invocation = invocationFor(options, scratch.path);
    // Where the simulated PMU of a program run as another user writes its log.
    if (options.user && chown(scratch.path.c_str(), *options.user, *options.user) != 0)
        return sandboxFailure(systemError("chown " + scratch.path));
    const std::vector<char*> argv = pointersTo(invocation.arguments);
    const std::vector<char*> envp = pointersTo(invocation.environment);
    Pipes pipes;
    if (const auto why = openPipes(pipes))
        return sandboxFailure(*why);
    const pid_t child = fork();
    if (child < 0) {
        const std::string why = systemError("fork");
        closePipes(pipes);
        return sandboxFailure(why);
    }
    if (child == 0)
        becomeTheProgram(options, pipes, invocation.file, argv.data(), envp.data());
    setpgid(child, child); // the child does too: the group is there before either goes on
    closeAll({pipes.out[1], pipes.err[1], pipes.report[1]});

    // It ends at the exec, or with why the child could not get there; the run's clock starts
    // after it.
    std::string notStarted;
    drain({{pipes.report[0], &notStarted}});
    Result result;
    result.timedOut = drain({{pipes.out[0], &result.out}, {pipes.err[0], &result.err}},
                            {child, options.terminateAfter, options.timeout});
    int status = 0;
    waitpid(child, &status, 0);
    // What the child wrote before it gave up, such as the fixture recipe's complaint, goes too.
    if (!notStarted.empty())
        return sandboxFailure(notStarted + (result.err.empty() ? "" : "\n" + result.err));
    recordEnding(result, status, scratch, options);
    return result;
}

Options simulatedPmuOptions(const std::string& scenario, const std::string& type)
{
    Options options;
    options.fixture = pmuFixture(type);
    options.scenario = scenario;
    return options;
}

Result runOnSimulatedPmu(const std::string& scenario, const std::string& type)
{
    return run(simulatedPmuOptions(scenario, type));
}

} // namespace sandbox

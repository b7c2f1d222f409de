#include "sandbox.h"
#include "scratch_directory.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
        }
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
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

std::vector<std::string> environmentFor(const Options& options, const std::string& scratch)
{
    std::vector<std::string> environment;
    std::string preload;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text = *variable;
        if (text.starts_with("LD_PRELOAD="))
            preload = text.substr(std::strlen("LD_PRELOAD="));
        else
            environment.emplace_back(text);
    }
    if (options.scenario) {
        writeFile(scratch + "/scenario", *options.scenario);
#ifdef SANITIZER_RUNTIME
        if (preload.empty())
            preload = SANITIZER_RUNTIME;
#endif
        preload = preload.empty() ? SIMULATED_PMU_LIBRARY : preload + ":" + SIMULATED_PMU_LIBRARY;
        environment.push_back("SIMULATED_PMU_SCENARIO=" + scratch + "/scenario");
        environment.push_back("SIMULATED_PMU_LOG=" + scratch + "/log");
    }
    if (options.countAllocations) {
        preload =
            preload.empty() ? COUNT_ALLOCATIONS_LIBRARY : preload + ":" + COUNT_ALLOCATIONS_LIBRARY;
        environment.push_back("ALLOCATION_COUNT_FILE=" + scratch + "/allocations");
    }
    if (!preload.empty())
        environment.push_back("LD_PRELOAD=" + preload);
    return environment;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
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
            close(report[0]);
            close(report[1]);
            return why;
        }
        if (child == 0) {
            close(report[0]);
            const std::string namespaceBefore = mountNamespace();
            if (const auto why = enterPrivateNamespace())
                failInChild(report[1], *why);
            if (const auto why = layFixture(namespaceBefore, {}))
                failInChild(report[1], *why);
            _exit(0);
        }
        close(report[1]);
        std::string why;
        char chunk[256];
        for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) > 0;)
            why.append(chunk, static_cast<std::size_t>(got));
        close(report[0]);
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
    // Gone again, with what the run put there, on every path out of here.
    const ScratchDirectory scratchDirectory({"scenario", "log", "allocations"});
    if (scratchDirectory.path.empty())
        return sandboxFailure(scratchDirectory.why);
    const std::string& scratch = scratchDirectory.path;
    std::vector<std::string> environment = environmentFor(options, scratch);
    std::vector<std::string> command = options.wrapper;
    command.push_back(VIZOZURI_BINARY);
    command.insert(command.end(), options.args.begin(), options.args.end());
    std::string program = command.front();
    if (options.argv0)
        command[options.wrapper.size()] = *options.argv0;
    std::vector<char*> argv = pointersTo(command);
    if (options.emptyArgv)
        argv = {nullptr};
    std::vector<char*> envp = pointersTo(environment);

    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        const std::string why = systemError("pipe");
        closeAll({out[0], out[1], err[0], err[1], report[0], report[1]});
        return sandboxFailure(why);
    }
    const pid_t child = fork();
    if (child < 0) {
        const std::string why = systemError("fork");
        closeAll({out[0], out[1], err[0], err[1], report[0], report[1]});
        return sandboxFailure(why);
    }
    if (child == 0) {
        setpgid(0, 0);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0)
            failInChild(report[1], systemError("open /dev/null"));
        dup2(devNull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const std::string namespaceBefore = mountNamespace();
        if (const auto why = enterPrivateNamespace())
            failInChild(report[1], *why);
        if (const auto why = layFixture(namespaceBefore, options.fixture))
            failInChild(report[1], *why);
        if (options.pinToCpu0) {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(0, &cpus);
            if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
                failInChild(report[1], systemError("pinning to CPU 0"));
        }
        if (options.stdoutReaderGone) {
            int orphan[2];
            if (pipe(orphan) != 0)
                failInChild(report[1], systemError("pipe"));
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
        // An argv0 of its own needs the real path to find the binary.
        const char* file = program.c_str();
        execvpe(file, argv.data(), envp.data());
        failInChild(report[1], systemError("exec " + program));
    }
    setpgid(child, child);
    close(out[1]);
    close(err[1]);
    close(report[1]);

    Result result;
    std::string why;
    char chunk[4096];
    for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) > 0;)
        why.append(chunk, static_cast<std::size_t>(got));
    close(report[0]);

    const auto start = Clock::now();
    bool terminated = false;
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto elapsed = Clock::now() - start;
        if (options.terminateAfter && !terminated && elapsed >= *options.terminateAfter) {
            kill(-child, SIGTERM);
            terminated = true;
        }
        if (!result.timedOut && elapsed >= options.timeout) {
            kill(-child, SIGKILL);
            result.timedOut = true;
        }
        if (poll(streams, 2, 50) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            const ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!why.empty()) {
        result.err = "sandbox: " + why;
        return result;
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.pmuLog = readWholeFile(scratch + "/log");
    if (options.countAllocations) {
        std::ifstream counted(scratch + "/allocations");
        unsigned long allocations = 0;
        if (counted >> allocations)
            result.allocations = allocations;
    }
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

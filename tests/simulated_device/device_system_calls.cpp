/*
 * Wraps the POSIX calls by which a simulator keeps its fixture files and learns who touches them.
 * Whole-file writes share one loop that reports failure as false. Opens and reads arrive as
 * inotify events on one descriptor, which watchOpensAndReads makes and touchedFiles then drains. A
 * signal handler sets a process-wide flag that callers poll, so catchStopSignals has to run before
 * stopRequested can become true.
 */
#include "device_system_calls.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace simulated_device {
namespace {

// The handler may interrupt the program at any point, and volatile sig_atomic_t is a type C++ lets
// it write then.
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int)
{
    stopSignal = 1;
}

bool writeWhole(const std::string& path, const std::string& text, int flags)
{
    const int fd = open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too, or the loop could spin without progress.
        if (written <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    return close(fd) == 0;
}

// A process that is gone, or a zombie whose descriptors are closed already.
bool processLive(const std::string& pid)
{
    std::string stat;
    if (!readFile("/proc/" + pid + "/stat", stat))
        return false;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the state is
    // sought after the last one: in "42 (a) b) S 1" it is S.
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

} // namespace

std::int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool makeDirectories(const std::string& path)
{
    // Searching from slash + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", where find
    // gives npos and substr takes the whole path.
    std::size_t slash = 0;
    do {
        slash = path.find('/', slash + 1);
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    } while (slash != std::string::npos);
    return true;
}

bool exists(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

std::vector<std::string> subdirectories(const std::string& path)
{
    std::vector<std::string> found;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return found;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (name != "." && name != ".." && stat((path + "/" + name).c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode))
            found.push_back(path + "/" + name);
    }
    closedir(directory);
    return found;
}

bool replaceFile(const std::string& directory, const std::string& name, const std::string& text)
{
    const std::string spare = directory + "/." + name + ".new";
    // The rename swaps the finished file in at one step, and a failed write leaves the old value
    // standing.
    return writeWhole(spare, text, O_CREAT | O_TRUNC) &&
           rename(spare.c_str(), (directory + "/" + name).c_str()) == 0;
}

bool writeFile(const std::string& path, const std::string& text)
{
    return writeWhole(path, text, O_CREAT | O_TRUNC);
}

bool appendFile(const std::string& path, const std::string& text)
{
    return writeWhole(path, text, O_CREAT | O_APPEND);
}

bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream whole;
    // An empty file sets failbit on whole, which is not checked: text becomes empty and the call
    // still succeeds.
    whole << in.rdbuf();
    text = whole.str();
    return true;
}

int watchOpensAndReads(const std::vector<std::string>& directories)
{
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher < 0)
        return -1;
    for (const std::string& directory : directories) {
        if (inotify_add_watch(watcher, directory.c_str(), IN_OPEN | IN_ACCESS) < 0) {
            close(watcher);
            return -1;
        }
    }
    return watcher;
}

std::vector<std::string> touchedFiles(int watcher, int timeoutMs)
{
    std::vector<std::string> names;
    pollfd waiting{watcher, POLLIN, 0};
    // A timeout and an interrupted poll both give an empty list, so a caught stop signal ends the
    // wait early.
    if (poll(&waiting, 1, timeoutMs) <= 0)
        return names;
    alignas(inotify_event) std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = read(watcher, buffer.data(), buffer.size());
        // The descriptor is non-blocking, so read fails once the queue is empty, and that ends the
        // drain.
        if (got <= 0)
            return names;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            const std::string name = event->len > 0 ? event->name : "";
            if (!name.empty() && name[0] != '.' && (event->mask & IN_ISDIR) == 0)
                names.push_back(name);
            // Events vary in size: len counts the name with its padding, and is 0 when there is
            // none.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::vector<std::string> publishedByLiveProcesses(const std::string& directory)
{
    std::vector<std::string> published;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return published;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        std::string text;
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            processLive(name) && readFile(directory + "/" + name, text))
            published.push_back(text);
    }
    closedir(listing);
    return published;
}

bool catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

bool stopRequested()
{
    return stopSignal != 0;
}

} // namespace simulated_device

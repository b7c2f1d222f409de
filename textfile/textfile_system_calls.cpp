// The system calls of the adapter and of its link step (see the header).
#include "textfile_system_calls.h"

#include "system_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t signalNameCount = 3;

// The handler may only use what is async-signal-safe, so the names wait for it in fixed
// storage, set once before the handler is installed.
int signalDirectoryFd = -1;
std::array<std::array<char, NAME_MAX + 1>, signalNameCount> signalNames{};

extern "C" void removeNamesAndExit(int signal)
{
    for (const auto& name : signalNames)
        if (name[0] != '\0')
            ::unlinkat(signalDirectoryFd, name.data(), 0);
    ::_exit(128 + signal);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Keeps errno of the failure that made the caller give up, whatever the cleanup does.
int failWith(int error)
{
    errno = error;
    return -1;
}

} // namespace

int openDirectory(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int takeLock(int directoryFd, const std::string& name)
{
    // A holder that ends removes the name; whoever opened the old file before that must
    // find the name gone and take it anew, or two adapters would each hold a lock. Mode
    // 0600: another user who could open the file could lock it and keep the adapter out.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::openat(directoryFd, name.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        struct stat opened {};
        if (::fstat(fd, &opened) < 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
            const int error = S_ISREG(opened.st_mode) ? EMLINK : EINVAL;
            ::close(fd);
            return failWith(error);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int error = errno;
            ::close(fd);
            return failWith(error);
        }
        struct stat named {};
        if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(opened, named))
            return fd;
        ::close(fd);
    }
    return failWith(EAGAIN);
}

int waitForInput(int milliseconds)
{
    struct pollfd input {
        STDIN_FILENO, POLLIN, 0
    };
    return ::poll(&input, 1, milliseconds);
}

long readInput(std::span<char> buffer)
{
    return ::read(STDIN_FILENO, buffer.data(), buffer.size());
}

int replaceFile(int directoryFd, const std::string& name, const std::string& temporary,
                std::string_view text)
{
    // Readable by all: node_exporter reads the file as a user of its own.
    const int fd = ::openat(directoryFd, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const bool written = writeAll(fd, text) == 0;
    const int writeFailure = errno;
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (written && closed &&
        ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) == 0)
        return 0;
    const int error = !written ? writeFailure : !closed ? closeError : errno;
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    return failWith(error);
}

int removeName(int directoryFd, const std::string& name)
{
    return ::unlinkat(directoryFd, name.c_str(), 0);
}

int makeLink(int directoryFd, const std::string& name, const std::string& target)
{
    return ::symlinkat(target.c_str(), directoryFd, name.c_str());
}

std::optional<std::string> readLink(int directoryFd, const std::string& name)
{
    std::array<char, PATH_MAX> text{};
    const ssize_t length = ::readlinkat(directoryFd, name.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) == text.size())
        return std::nullopt;
    return std::string(text.data(), static_cast<std::size_t>(length));
}

int makeFile(int directoryFd, const std::string& name, std::string_view text)
{
    const int fd = ::openat(directoryFd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The mode given to open is narrowed by the umask; node_exporter reads as a user of its own.
    const bool filled = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) == 0;
    const int fillError = errno;
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (filled && closed)
        return 0;
    ::unlinkat(directoryFd, name.c_str(), 0);
    return failWith(!filled ? fillError : closeError);
}

std::optional<std::string> readSmallFile(int directoryFd, const std::string& name,
                                         std::size_t limit)
{
    // Looked at before it is opened, so that opening has no effect of its own (a FIFO's
    // writer woken, a device's open); then the file opened must be the one looked at.
    struct stat named {};
    if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) < 0 ||
        !S_ISREG(named.st_mode) || static_cast<std::size_t>(named.st_size) > limit)
        return std::nullopt;
    const int fd =
        ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat opened {};
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    bool ended = false;
    if (::fstat(fd, &opened) == 0 && sameFile(named, opened) && S_ISREG(opened.st_mode)) {
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (!ended || got > limit)
        return std::nullopt;
    text.resize(got);
    return text;
}

int removeNamesOnSignals(int directoryFd, std::span<const std::string> names)
{
    if (names.size() > signalNames.size())
        return failWith(EINVAL);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() >= signalNames[i].size())
            return failWith(ENAMETOOLONG);
        std::memcpy(signalNames[i].data(), names[i].c_str(), names[i].size() + 1);
    }
    signalDirectoryFd = directoryFd;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, nullptr) < 0)
        return -1;
    // Every signal whose default action ends the process, but SIGKILL (which cannot be
    // caught) and SIGPIPE; the handler blocks every signal while it runs.
    const std::array<int, 21> terminating{SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
                                          SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM,
                                          SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                          SIGIO,   SIGPWR,    SIGSYS};
    struct sigaction action {};
    action.sa_handler = removeNamesAndExit;
    sigfillset(&action.sa_mask);
    // EINVAL: a signal that cannot be caught here (valgrind keeps one for itself).
    const auto catchSignal = [&action](int signal) {
        return ::sigaction(signal, &action, nullptr) == 0 || errno == EINVAL;
    };
    for (const int signal : terminating)
        if (!catchSignal(signal))
            return -1;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        if (!catchSignal(signal))
            return -1;
    return 0;
}

int dropHeldCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> held{};
    if (syscall(SYS_capget, &header, held.data()) < 0)
        return -1;
    // The ambient set is part of the permitted and inheritable ones; capget does not show it.
    const bool any = std::any_of(held.begin(), held.end(), [](const auto& word) {
        return word.effective != 0 || word.permitted != 0 || word.inheritable != 0;
    });
    if (!any)
        return 0;
    const std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    return static_cast<int>(syscall(SYS_capset, &header, none.data()));
}

int limitFileSize(unsigned long bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) < 0)
        return -1;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, bytes);
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, bytes);
    return setrlimit(RLIMIT_FSIZE, &limit);
}

int startWriter(const char* program, const char* argument)
{
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) < 0)
        return -1;
    // The child writes here why it could not execute the program; a successful exec closes
    // it unwritten.
    std::array<int, 2> failure{};
    if (pipe2(failure.data(), O_CLOEXEC) < 0) {
        const int pipeError = errno;
        close(ends[0]);
        close(ends[1]);
        errno = pipeError;
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // dup2 clears close-on-exec on the copy alone.
        if (dup2(ends[1], STDOUT_FILENO) >= 0) {
            char* const arguments[] = {const_cast<char*>(program), const_cast<char*>(argument),
                                       nullptr};
            execv(program, arguments);
        }
        const int execError = errno;
        [[maybe_unused]] const ssize_t told = write(failure[1], &execError, sizeof execError);
        _exit(127);
    }
    const int forkError = errno;
    close(ends[1]);
    close(failure[1]);
    if (child < 0) {
        close(ends[0]);
        close(failure[0]);
        errno = forkError;
        return -1;
    }
    int execError = 0;
    ssize_t got = -1;
    do
        got = read(failure[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    close(failure[0]);
    if (got == sizeof execError) {
        close(ends[0]);
        waitForChild(child);
        errno = execError;
        return -1;
    }
    const int moved = dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    return moved < 0 ? -1 : child;
}

int waitForChild(int child)
{
    int status = 0;
    pid_t ended = -1;
    do
        ended = waitpid(child, &status, 0);
    while (ended < 0 && errno == EINTR);
    if (ended < 0)
        return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Thin wrappers over the system calls of the adapter.
#include "textfile_system_calls.h"

#include "system_calls.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace {

// The handler may only use what is async-signal-safe, so the paths wait for it in fixed
// storage, set once before the handler is installed.
std::array<char, PATH_MAX> signalPath{};
std::array<char, PATH_MAX> signalTemporary{};

extern "C" void removeFilesAndExit(int signal)
{
    ::unlink(signalTemporary.data());
    ::unlink(signalPath.data());
    ::_exit(128 + signal);
}

bool copyPath(std::array<char, PATH_MAX>& to, const std::string& from)
{
    if (from.size() >= to.size())
        return false;
    std::memcpy(to.data(), from.c_str(), from.size() + 1);
    return true;
}

// Readable by all: node_exporter reads the file as a user of its own.
int createTemporary(const std::string& temporary)
{
    return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

} // namespace

long readInput(std::span<char> buffer)
{
    return ::read(STDIN_FILENO, buffer.data(), buffer.size());
}

int replaceFile(const std::string& path, const std::string& temporary, std::string_view text)
{
    const int fd = createTemporary(temporary);
    if (fd < 0)
        return -1;
    if (writeAll(fd, text) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (::close(fd) < 0)
        return -1;
    return ::rename(temporary.c_str(), path.c_str());
}

int probeWritable(const std::string& temporary)
{
    const int fd = createTemporary(temporary);
    if (fd < 0)
        return -1;
    ::close(fd);
    return ::unlink(temporary.c_str());
}

int removeFile(const std::string& path)
{
    return ::unlink(path.c_str());
}

int removeFilesOnSignals(const std::string& path, const std::string& temporary)
{
    if (!copyPath(signalPath, path) || !copyPath(signalTemporary, temporary)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = removeFilesAndExit;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(signal, &action, nullptr) < 0)
            return -1;
    return 0;
}

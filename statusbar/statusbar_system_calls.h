// The companion's own contact with the kernel, thin: each call reports failure as -1 (or
// nothing) with errno as the kernel set it, and prints nothing. It reuses the monitor's
// wrappers for reading files and writing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The names in a directory, but . and ..; none when it cannot be read.
std::vector<std::string> namesIn(const std::string& directory);

// Reads the start of a file into buffer, opening and closing it; the byte count or -1.
long readFileStart(const char* path, std::span<char> buffer);

// Makes numbers the names in a directory that are whole decimal numbers (the processes of
// /proc, the descriptors of /proc/PID/fd), in the directory's order, reusing its storage;
// none when the directory cannot be read.
void numbersIn(const std::string& directory, std::vector<std::int32_t>& numbers);

// The target of a symbolic link, into buffer and not terminated: its length, or -1.
long readLink(const char* path, std::span<char> buffer);

// Whether a file is there, without opening it: a stat wakes no device.
bool fileExists(const char* path);

// Whether this process may count the whole system, as the monitor's counters do: a CPU-wide
// counter of the kernel's own clock is opened and closed at once (it touches no device).
// 0 when it opened, else errno: EACCES or EPERM without CAP_PERFMON where
// perf_event_paranoid forbids it.
int wholeSystemCountRefusal();

// A clock that no one sets, in µs.
std::int64_t monotonicMicroseconds();

// A running monitor: its process and the read end of the pipe its output goes to.
struct MonitorProcess {
    int pid = -1;
    int outputFd = -1;
};

// From now on SIGTERM and SIGHUP are noted, and passed on to the monitor while one runs.
// False with errno when they could not be caught.
bool catchEndingSignals();

// The last SIGTERM or SIGHUP caught; 0 for none.
int endingSignal();

// Starts program (looked up on PATH) with the one argument, its standard output a pipe;
// SIGTERM and SIGHUP sent to this process are passed on to it until it is waited for. Fails with -1
// and errno when the pipe or process could not be made or the program could not be
// executed (the child, reaped, ended with 127).
MonitorProcess startMonitor(const char* program, const char* argument);

// Waits up to timeoutMs (below 0: for as long as it takes) for the monitor's output or the
// menu's requests to be readable (or ended), a descriptor below 0 not watched: the number
// ready, each marked in its ready flag; 0 when the time is up or a signal came, -1 on failure.
struct Waited {
    int monitorFd = -1;
    int requestsFd = -1;
    bool monitorReady = false;
    bool requestsReady = false;
};
int waitForInput(Waited& waited, std::int64_t timeoutMs);

// One read of the monitor's output or the menu's requests; 0 at its end. A signal that
// interrupts it is retried.
long readOutput(int fd, std::span<char> buffer);

// Waits for the monitor to end: its exit status, or 128 plus the signal that ended it, as a
// shell reports it; -1 when it cannot be waited for.
int waitForMonitor(int pid);

// Ends a running monitor: SIGTERM to its process, its pipe closed, and waits for it; its
// status as waitForMonitor gives it.
int stopMonitor(const MonitorProcess& monitor);

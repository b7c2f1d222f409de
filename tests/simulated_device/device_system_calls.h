// The simulated device's system calls, thin: the clock, the fixture's files, inotify on the
// directories of the xe files, the simulated PMU's published counters, and the signals
// that end a run. Failures come back as return values; main says what they mean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simulated_device {

std::int64_t monotonicMs();

bool makeDirectories(const std::string& path);
bool exists(const std::string& path);
// The subdirectories of path, by full path (none when it cannot be read).
std::vector<std::string> subdirectories(const std::string& path);

// Replaces directory/name whole with text, through a hidden file beside it, so that a
// reader never sees half a value and the hidden name tells the simulator's own writes apart.
bool replaceFile(const std::string& directory, const std::string& name, const std::string& text);
bool writeFile(const std::string& path, const std::string& text);
bool appendFile(const std::string& path, const std::string& text);
bool readFile(const std::string& path, std::string& text);

// An inotify descriptor watching directories for opens and reads of their files, or -1.
int watchOpensAndReads(const std::vector<std::string>& directories);
// Waits up to timeoutMs for events, then returns the names of the files opened or read,
// one per event, leaving out nameless events and hidden names.
std::vector<std::string> touchedFiles(int watcher, int timeoutMs);

// The text each live process has published in directory (a file named by its process id);
// the files of processes gone are left out, as their descriptors closed when they went.
std::vector<std::string> publishedByLiveProcesses(const std::string& directory);

// SIGTERM and SIGINT set the flag that stopRequested reads.
bool catchStopSignals();
bool stopRequested();

} // namespace simulated_device

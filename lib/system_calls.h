// The program's whole contact with the kernel. Each wrapper passes one call through and
// reports failure as -1 with errno left as the kernel set it (writeAll sets ENOSPC for a
// write that wrote nothing); none prints anything.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Opens one counter on CPU 0, bound to no task; groupFd -1 makes it a group leader.
int perf_open(int pmuType, std::uint64_t config, int groupFd);

// Asks the kernel for the id that group reads carry beside the counter's value.
int counterId(int fd, std::uint64_t& id);

// Reads the whole group record through its leader; returns the byte count or -1.
long readGroup(int leaderFd, std::span<std::uint64_t> buffer);

// The file type bits of stat's st_mode (S_IFDIR, S_IFREG, ...) for what path names,
// symbolic links followed; -1 when stat fails.
int fileType(const char* path);

// Opens a file for reading; the descriptor or -1.
int openForReading(const char* path);

// One read of at most buffer.size() bytes; the byte count, 0 at the end, or -1.
long readSome(int fd, std::span<char> buffer);

void closeDescriptor(int fd);

// Makes the process not dumpable: no core file, and a process of the same user may no
// longer trace it, read its memory or put a counter with a signal on it.
int stopDumping();

// Gives up every capability of the process, in all its sets.
int dropCapabilities();

void sleepOneSecond();

// Writes all of text, retrying short writes; -1 with errno when a write fails, and with
// ENOSPC when one writes no byte.
[[nodiscard]] int writeAll(int fd, std::string_view text);

void writeError(std::string_view message);

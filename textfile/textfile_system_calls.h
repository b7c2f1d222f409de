// The system calls of the adapter and of its link step, beside the ones they share with the
// monitor (lib/system_calls.h). Each reports failure as -1 with errno saying why: the
// kernel's, or one that the call sets where it refuses something itself, as its comment
// says; none prints. Most are one call; a few are the short sequences that must stay
// together (a lock taken and checked, a file written and renamed, a child started). Every
// name is looked up in the directory the program opened once, never through a path, and no
// call follows a symbolic link there.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The directory, opened once; a symbolic link in its place is refused (ELOOP).
int openDirectory(const std::string& path);

// Takes the lock that one adapter per address holds: the file name in the directory, locked
// exclusively. Fails with EWOULDBLOCK while another process holds it, and with ELOOP (a
// symbolic link), EMLINK (a file with other links) or EINVAL (not a plain file) at the name,
// and with EAGAIN when the name keeps being replaced under it.
int takeLock(int directoryFd, const std::string& name);

// Whether standard input has bytes (or its end) within the time: 1, 0 when it had none.
int waitForInput(int milliseconds);

// Reads what standard input has, up to the buffer's size; 0 at its end.
long readInput(std::span<char> buffer);

// Replaces the file name with text: written to temporary, a name made for the purpose
// exclusively, and renamed over it, so a reader sees the old file or the new one, never part
// of one. The temporary name is gone again whether or not this succeeds.
int replaceFile(int directoryFd, const std::string& name, const std::string& temporary,
                std::string_view text);

int removeName(int directoryFd, const std::string& name);

// Makes name a symbolic link that says target; fails with EEXIST when the name is taken.
int makeLink(int directoryFd, const std::string& name, const std::string& target);

// What the symbolic link at name says; nothing when the name is absent or not a link.
std::optional<std::string> readLink(int directoryFd, const std::string& name);

// Makes name a regular file holding text, readable by all whatever the umask; fails with
// EEXIST when the name is taken, whatever it is. A file it made and could not fill is
// removed again.
int makeFile(int directoryFd, const std::string& name, std::string_view text);

// The text of the regular file at name, when it holds at most limit bytes; nothing when the
// name is absent, not a regular file (a link, a FIFO or a device is never opened) or larger.
std::optional<std::string> readSmallFile(int directoryFd, const std::string& name,
                                         std::size_t limit);

// Until the process ends, every terminating signal that can be caught removes the names
// (in this order) and exits with 128 plus the signal number; SIGPIPE is ignored, so that a
// reader of standard error that has gone ends nothing. Fails with EINVAL for more than three
// names and ENAMETOOLONG for a name longer than a directory entry's.
int removeNamesOnSignals(int directoryFd, std::span<const std::string> names);

// Gives up every capability this process holds: its effective, permitted and inheritable
// sets emptied, and with them its ambient set. The bounding set stays, as lowering it takes
// CAP_SETPCAP. Asks first and changes nothing when none is held, so that a process whose
// filter refuses capset, holding none, goes on.
int dropHeldCapabilities();

// Lowers this process's file size limit, soft and hard, to bytes unless it is lower already;
// the processes it starts inherit it. Raising it again takes CAP_SYS_RESOURCE.
int limitFileSize(unsigned long bytes);

// Starts program with the one argument given, its standard output a pipe that becomes this
// process's standard input; its standard error is this process's. Returns the child's id, or
// -1 with errno when the pipe or the process could not be made or the program could not be
// executed (the child, reaped, ended with 127).
int startWriter(const char* program, const char* argument);

// Waits for the child to end: its exit status, or 128 plus the signal that ended it, as a
// shell reports it; -1 when it cannot be waited for.
int waitForChild(int child);

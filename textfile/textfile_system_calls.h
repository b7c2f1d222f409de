// The adapter's whole contact with the kernel, thin: each call reports failure as -1 with
// errno as the kernel set it, and prints nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

// Reads what standard input has, up to the buffer's size; 0 at its end.
long readInput(std::span<char> buffer);

// Replaces the file at path with text: written to temporary (in the same directory, so the
// rename is atomic) and renamed over it. A reader sees the old file or the new one, never
// part of one.
int replaceFile(const std::string& path, const std::string& temporary, std::string_view text);

// Whether a file can be made in the directory: temporary is created and removed again.
int probeWritable(const std::string& temporary);

int removeFile(const std::string& path);

// On SIGTERM, SIGINT or SIGHUP: remove both files and exit with 128 plus the signal number.
int removeFilesOnSignals(const std::string& path, const std::string& temporary);

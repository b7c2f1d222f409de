// The launcher's whole contact with the kernel; each call reports failure as -1 with errno
// as the kernel set it, and prints nothing.
#pragma once

#include <linux/filter.h>
#include <span>

// Sets no-new-privileges, which an unprivileged process needs for a filter, and installs
// the filter for this process and every program it executes.
int installFilter(std::span<const sock_filter> program);

// Replaces this process with the program at path (no search of PATH); returns only on failure.
int execute(const char* path, char* const* arguments);

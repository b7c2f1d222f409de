// The system-call filter that keeps a program of one service instance from reaching the
// processes of another. Instances share their user, and a unit's own filter matches system
// calls by name alone; these rules look at the arguments, for the calls that every program
// needs but that can also reach another process of the same user.
#pragma once

#include <linux/filter.h>
#include <vector>

// A classic BPF program for seccomp. It refuses, with EPERM:
//  - fcntl's F_SETOWN, F_SETOWN_EX and F_SETSIG, which would have the kernel signal
//    another process when a descriptor becomes ready;
//  - ioctl's FIOSETOWN and SIOCSPGRP, the same for sockets;
//  - prlimit64 for any process but the caller (pid 0): a CPU limit set on another process
//    ends it;
//  - perf_event_open bound to a task (pid other than -1): such a counter reads the task's
//    registers and stack, and its sigtrap kills it;
//  - every call of another architecture, or of the x32 ABI, whose numbers mean other calls.
// Everything else it allows, leaving the rest to the unit's filter.
std::vector<sock_filter> isolationFilter();

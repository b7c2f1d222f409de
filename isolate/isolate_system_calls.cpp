/*
 * Puts a seccomp filter on the process and then replaces the process with another program. The
 * filter must go in first, since a successful execv never returns.
 */
#include "isolate_system_calls.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

int installFilter(std::span<const sock_filter> program)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return -1;
    const sock_fprog filter{static_cast<unsigned short>(program.size()),
                            const_cast<sock_filter*>(program.data())};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0);
}

int execute(const char* path, char* const* arguments)
{
    return execv(path, arguments);
}

// vizozuri-isolate: runs a program of one service instance so that it cannot reach the
// processes of another instance, which run as the same user: no signal through a
// descriptor's owner, no resource limit set on another process, no counter on another
// process. The unit's own filter
// refuses kill and its kind by name; these calls it cannot refuse by name, as every program
// uses them.
//
// Usage: vizozuri-isolate PROGRAM [ARGUMENT]...
// PROGRAM is a path, run with the filter in place and the arguments given; like env, it
// exits 127 when PROGRAM is not there and 126 when it cannot be run.
#include "isolate_system_calls.h"
#include "isolation.h"
#include "system_calls.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr int cannotRun = 126;
constexpr int notFound = 127;
constexpr int usageError = 2;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] != '/') {
        writeError("Usage: vizozuri-isolate /PATH/TO/PROGRAM [ARGUMENT]...\n");
        return usageError;
    }
    if (installFilter(isolationFilter()) < 0) {
        writeError(std::string("vizozuri-isolate: cannot install the system-call filter: ") +
                   std::strerror(errno) + "\n");
        return cannotRun;
    }
    execute(argv[1], argv + 1);
    const int error = errno;
    writeError(std::string("vizozuri-isolate: cannot run ") + argv[1] + ": " +
               std::strerror(error) + "\n");
    return error == ENOENT ? notFound : cannotRun;
}

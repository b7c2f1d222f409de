// Reading the simulated PMU's call log: one line per call it answered, such as
// "open 0x2 none ok", "id 0x2 ok", "close 0x2", "read 64", "sleep 1", "open-at-exit 0x4".
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace pmu_log {

inline std::vector<std::string> lines(const std::string& log)
{
    std::vector<std::string> result;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The calls of engine discovery: everything before the frequency counter's open, which
// always comes first in the group and is never probed.
inline std::vector<std::string> discovery(const std::vector<std::string>& log)
{
    std::vector<std::string> calls;
    for (const std::string& line : log) {
        if (line.starts_with("open 0x4 "))
            break;
        calls.push_back(line);
    }
    return calls;
}

// The opens and id requests of the group assembly.
inline std::vector<std::string> assembly(const std::vector<std::string>& log)
{
    std::vector<std::string> calls;
    bool started = false;
    for (const std::string& line : log) {
        started = started || line.starts_with("open 0x4 ");
        if (started && (line.starts_with("open ") || line.starts_with("id ")))
            calls.push_back(line);
    }
    return calls;
}

inline std::vector<std::string> matching(const std::vector<std::string>& log,
                                         const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : log)
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

} // namespace pmu_log

// The tables of cases under tests/cases, shared with the tests in other languages: one case a
// line, its verdict the first word, blank lines and # comments left out.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// The table's cases, in order; none when it cannot be read.
inline std::vector<std::string> caseLines(const char* path)
{
    std::vector<std::string> lines;
    std::ifstream table(path);
    for (std::string line; std::getline(table, line);)
        if (!line.empty() && !line.starts_with('#'))
            lines.push_back(line);
    return lines;
}

// The next word of a case; rest goes on past it and the one space after it.
inline std::string_view nextWord(std::string_view& rest)
{
    const std::string_view word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
    return word;
}

// Reads a scenario file into the simulation, each line and word as simulated_pmu.cpp
// documents them. A malformed number, an unknown line or read word, or a repeat before any
// read is a violation, so that a mistyped scenario cannot quietly test something else.
#include "simulation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace simulated_pmu {
namespace {

// A whole decimal number, or a hexadecimal one after 0x; anything else ("12x", a letter O
// for a zero, an empty word) is a violation, so a mistyped scenario cannot test something
// else. A leading minus wraps modulo 2^64, which lets a step move a counter back.
std::uint64_t number(const std::string& text)
{
    const bool negative = text.starts_with("-");
    const std::string digits = negative ? text.substr(1) : text;
    const bool hexadecimal = digits.starts_with("0x") || digits.starts_with("0X");
    const std::string body = hexadecimal ? digits.substr(2) : digits;
    const auto isDigit = [hexadecimal](char c) {
        return hexadecimal ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    if (body.empty() || !std::all_of(body.begin(), body.end(), isDigit)) {
        violation("scenario: malformed number \"" + text + "\"");
        return 0;
    }
    errno = 0;
    const std::uint64_t value = std::strtoull(body.c_str(), nullptr, hexadecimal ? 16 : 10);
    if (errno == ERANGE) {
        violation("scenario: number out of range \"" + text + "\"");
        return 0;
    }
    return negative ? 0 - value : value;
}

// freq=MHZ, freq@GT=MHZ, requested=MHZ or requested@GT=MHZ, GT 0 without a GT: sets that
// frequency in step and says true; any other key says false.
bool parseFrequency(ReadStep& step, const std::string& key, const std::string& value)
{
    const auto at = key.find('@');
    const std::string name = key.substr(0, at);
    if (name != "freq" && name != "requested")
        return false;
    const std::uint64_t gt = at == std::string::npos ? 0 : number(key.substr(at + 1));
    if (gt >= gtCount) {
        violation("scenario: no GT " + key.substr(at + 1) + " in the config word");
        return true;
    }
    GtFrequencies& mhz = name == "freq" ? step.actualMhz : step.requestedMhz;
    mhz[gt] = static_cast<std::int64_t>(number(value));
    return true;
}

ReadStep parseRead(std::istringstream& words)
{
    ReadStep step;
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
        if (word == "shuffle")
            step.shuffle = true;
        else if (word == "zero-bytes")
            step.zeroBytes = true;
        else if (word == "detach")
            step.detach = true;
        else if (word == "stop")
            step.stop = true;
        else if (word == "remove-directory")
            step.removeDirectory = true;
        else if (word == "unplug")
            step.detach = step.removeDirectory = true;
        else if (key == "time")
            step.time = number(value);
        else if (parseFrequency(step, key, value))
            continue;
        else if (key == "unknown")
            step.unknownConfig = static_cast<std::int64_t>(number(value));
        else if (key == "nr")
            step.reportedCount = static_cast<std::int64_t>(number(value));
        else if (key == "fail")
            step.error = static_cast<int>(number(value));
        else if (key.ends_with("+"))
            step.increases.emplace_back(number(key.substr(0, key.size() - 1)), number(value));
        else if (equals != std::string::npos)
            step.settings.emplace_back(number(key), number(value));
        else
            violation("scenario: unknown read word " + word);
    }
    return step;
}

} // namespace

void loadScenario(const char* path)
{
    Simulation& sim = simulation();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (const auto comment = line.find('#'); comment != std::string::npos)
            line.resize(comment);
        std::istringstream words(line);
        std::string command;
        if (!(words >> command))
            continue;
        std::string a, b, c;
        if (command == "read") {
            sim.reads.push_back(parseRead(words));
            continue;
        }
        words >> a >> b >> c;
        if (command == "type") {
            sim.type = static_cast<int>(number(a));
        } else if (command == "engines") {
            const auto gt = static_cast<int>(number(a));
            sim.namedGts.insert(gt);
            for (int instance = 0; instance < static_cast<int>(number(c)); ++instance)
                sim.engines.emplace(gt, number(b), instance);
        } else if (command == "engine") {
            const auto gt = static_cast<int>(number(a));
            sim.namedGts.insert(gt);
            sim.engines.emplace(gt, number(b), number(c));
        } else if (command == "no-gt") {
            sim.missingGts.insert(static_cast<int>(number(a)));
        } else if (command == "no-frequency") {
            sim.frequency = false;
        } else if (command == "no-engine-activity") {
            sim.engineActivity = false;
        } else if (command == "directory") {
            sim.directory = a;
        } else if (command == "fail-open") {
            sim.failOpen[number(a)] = static_cast<int>(number(b));
        } else if (command == "fail-id") {
            if (a == "all")
                sim.failEveryId = static_cast<int>(number(b));
            else
                sim.failId[number(a)] = static_cast<int>(number(b));
        } else if (command == "work-file" && !a.empty()) {
            sim.workFile = a;
        } else if (command == "file-capability") {
            sim.fileCapability = true;
        } else if (command == "real-sleep") {
            sim.realSleep = true;
        } else if (command == "repeat" && !sim.reads.empty()) {
            sim.reads.back().times += number(a);
        } else {
            violation("scenario: unknown line " + line);
        }
    }
}

} // namespace simulated_pmu

// Locating the GPU's PMU: the address check, the sysfs directory and the PMU's perf type.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// True only when the whole text is a PCI address such as 0000:03:00.0.
bool isPciAddress(std::string_view text);

// The PMU directory for an address; the caller has checked the address.
std::filesystem::path deviceDirectory(std::string_view pciAddress);

enum class DirectoryCheck { Usable, Missing, Inaccessible };

// What a look at the PMU directory found, from fileType's answer (system_calls.h) and, when
// that is -1, its errno. Nothing there (ENOENT, ENOTDIR) or something other than a
// directory is missing; any other failure (no search permission, a link loop) is inaccessible.
DirectoryCheck classifyDirectory(int fileType, int error);

// Follows symbolic links: a link to a directory is usable, a dangling one is missing.
DirectoryCheck checkDirectory(const std::filesystem::path& directory);

// The path in double quotes, with a backslash before each backslash and double quote.
std::string quoted(const std::filesystem::path& path);

// The leading int of a text: blanks skipped, an optional sign, digits up to the first
// character that cannot continue the number; nothing when there is none or it is too large.
std::optional<int> parseType(std::string_view text);

// What reading a PMU's type file gave: its type, or why there is none.
struct TypeRead {
    enum Outcome { Found, NotOpened, NoInteger };
    Outcome outcome;
    int type; // when found
};

// The leading integer of the type file; a file that opens but cannot be read has none.
TypeRead readType(const std::filesystem::path& typeFile);

// The GPU's PMU, found from its address, or why the run cannot go on.
struct PmuFound {
    bool found = false;
    int type = -1;
    std::filesystem::path directory;
    std::string failure; // the message to print; none for a negative type, which ends quietly
};

// The setup's steps in order: the address, the PMU directory, its type file.
PmuFound findPmu(std::string_view pciAddress);
// The same for a program's arguments: without an address, the usage, naming the program as
// it was called (or as programName when it was given no name at all).
PmuFound findPmu(int argc, const char* const* argv, std::string_view programName);

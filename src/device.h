// Locating the GPU's PMU: the address check, the sysfs directory and the PMU's perf type.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

// True only when the whole text is a PCI address such as 0000:03:00.0.
bool isPciAddress(std::string_view text);

// The PMU directory for an address; the caller has checked the address.
std::filesystem::path deviceDirectory(std::string_view pciAddress);

enum class DirectoryCheck { Usable, Missing, Inaccessible };

// Follows symbolic links: a link to a directory is usable, a dangling one is missing.
DirectoryCheck checkDirectory(const std::filesystem::path& directory);

// The path in double quotes, with a backslash before each backslash and double quote.
std::string quoted(const std::filesystem::path& path);

// The leading int of a stream: blanks skipped, an optional sign, digits up to the first
// character that cannot continue the number; nothing when there is none or it is too large.
std::optional<int> parseType(std::istream& in);

// The leading integer of the directory's "type" file, or -1 after writing why it has none.
int readType(const std::filesystem::path& directory);

// Any type file: the parse never fails to stop, and agrees with strtol on what it reads.
#include "device.h"
#include "fuzz_check.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto type = parseType(text);

    // strtol stops at a NUL where the parse reads on, but a NUL ends a number for both.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long expected = std::strtol(start, &end, 10);
    const bool converted = end != start && errno == 0 && expected >= INT_MIN && expected <= INT_MAX;
    FUZZ_CHECK(type.has_value() == converted);
    if (type)
        FUZZ_CHECK(*type == expected);
    return 0;
}

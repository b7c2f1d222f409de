// Any argument: the address check, and for what passes it the PMU directory and its quoted
// form; for any text, quoting can be undone.
#include "device.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>

namespace {

std::string unquote(const std::string& text)
{
    std::string plain;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        plain += text[i];
    }
    return plain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string quotedText = quoted(std::filesystem::path(text));
    FUZZ_CHECK(quotedText.front() == '"' && quotedText.back() == '"');
    FUZZ_CHECK(unquote(quotedText) == text);

    if (!isPciAddress(text))
        return 0;
    FUZZ_CHECK(text.size() == 12);
    std::string name = text;
    for (char& c : name)
        if (c == ':')
            c = '_';
    const auto directory = deviceDirectory(text);
    FUZZ_CHECK(directory.native() == "/sys/bus/event_source/devices/xe_" + name);
    FUZZ_CHECK(directory.parent_path() == "/sys/bus/event_source/devices");
    FUZZ_CHECK(quoted(directory) == "\"" + directory.native() + "\"");
    return 0;
}

// The fdinfo of DRM clients read and turned into the GPU's busyness and its programs' shares,
// pure and unit-tested.
#include "fdinfo.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr std::string_view drmPrefix = "drm-";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Digits alone that fit 64 bits.
std::optional<std::uint64_t> parseCount(std::string_view text)
{
    std::uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// A size as drm_fdinfo_print_size writes it: bytes, or a number and " KiB" or " MiB".
std::optional<std::uint64_t> parseBytes(std::string_view text)
{
    const std::size_t space = text.find(' ');
    const auto count = parseCount(text.substr(0, space));
    if (!count)
        return std::nullopt;
    if (space == std::string_view::npos)
        return count;
    const std::string_view unit = trimmed(text.substr(space));
    const int shift = unit == "KiB" ? 10 : unit == "MiB" ? 20 : -1;
    if (shift < 0 || *count > (UINT64_MAX >> shift))
        return std::nullopt;
    return *count << shift;
}

// The engine class that a key's end names, by uAPI class number.
std::optional<std::size_t> classNamed(std::string_view name)
{
    for (std::size_t index = 0; index < fdinfoClassNames.size(); ++index)
        if (fdinfoClassNames[index] == name)
            return index;
    return std::nullopt;
}

void addResident(ClientFdinfo& fdinfo, std::string_view value)
{
    const auto bytes = parseBytes(value);
    if (!bytes)
        return;
    const std::uint64_t sum = fdinfo.residentBytes.value_or(0);
    fdinfo.residentBytes = *bytes > UINT64_MAX - sum ? UINT64_MAX : sum + *bytes;
}

// A key past "drm-": a few whole keys, else a figure's name and, after the last '-', its
// class or region (cycles-rcs, total-cycles-rcs, engine-capacity-vcs, resident-vram0).
void takeKey(ClientFdinfo& fdinfo, std::string_view key, std::string_view value)
{
    if (key == "driver") {
        fdinfo.driver = shortText<DriverName>(value);
        return;
    }
    if (key == "pdev") {
        fdinfo.pdev = shortText<PciAddressText>(value);
        return;
    }
    if (key == "client-id") {
        fdinfo.clientId = parseCount(value);
        return;
    }
    const std::size_t dash = key.rfind('-');
    if (dash == std::string_view::npos)
        return;
    const std::string_view figure = key.substr(0, dash);
    // drm-memory-<region> is the older name of drm-resident-<region>; a driver writes one.
    if (figure == "resident" || figure == "memory") {
        addResident(fdinfo, value);
        return;
    }
    if (figure != "cycles" && figure != "total-cycles" && figure != "engine-capacity")
        return;
    const auto index = classNamed(key.substr(dash + 1));
    if (!index)
        return;
    ClassTicks& ticks = fdinfo.classes[*index];
    if (figure == "cycles") {
        ticks.cycles = parseCount(value);
    } else if (figure == "total-cycles") {
        ticks.totalCycles = parseCount(value);
    } else if (const auto engines = parseCount(value); engines && *engines > 0) {
        // Zero is not allowed; the absent key's 1 stays.
        ticks.capacity = *engines;
    }
}

// Shares are summed over clients as whole parts per billion, so that 30 % and 15 % make
// 45 %, which fractions in doubles would make 44.99...; a figure is still cut, not rounded.
constexpr std::uint64_t partsPerWhole = 1000000000;
constexpr std::uint64_t partsPerPercent = partsPerWhole / 100;
__extension__ using Wide = unsigned __int128;

// The share of a class's engines that a client kept busy between two reads; nothing where a
// counter is missing or no GPU time passed. A timestamp that went back (the GT started
// again) gives nothing either, and the next read counts from it.
std::optional<std::uint64_t> busyParts(const ClassTicks& previous, const ClassTicks& current)
{
    if (!previous.cycles || !previous.totalCycles || !current.cycles || !current.totalCycles ||
        *current.totalCycles <= *previous.totalCycles || *current.cycles < *previous.cycles)
        return std::nullopt;
    const Wide busy = static_cast<Wide>(*current.cycles - *previous.cycles) * partsPerWhole;
    const Wide total =
        static_cast<Wide>(*current.totalCycles - *previous.totalCycles) * current.capacity;
    // Past a whole engine class it shows as 100 % anyway; the bound keeps sums in range.
    return static_cast<std::uint64_t>(std::min<Wide>(busy / total, partsPerWhole));
}

// Parts as the monitor gives a figure: whole percent, cut, at most 100.
std::uint64_t wholePercent(std::uint64_t parts)
{
    return std::min<std::uint64_t>(parts / partsPerPercent, 100);
}

template <typename Clients> auto* findClient(Clients& clients, std::uint64_t clientId)
{
    for (std::size_t i = 0; i < clients.count; ++i)
        if (clients.clients[i].clientId == clientId)
            return &clients.clients[i];
    return static_cast<decltype(&clients.clients[0])>(nullptr);
}

// The current readings as clients, each once, for the lowest pid that holds it.
void gatherClients(std::span<const DescriptorReading> readings, std::string_view pciAddress,
                   GpuClients& clients)
{
    for (const DescriptorReading& reading : readings) {
        if (!reading.fdinfo || !isClientOf(*reading.fdinfo, pciAddress))
            continue;
        const ClientFdinfo& fdinfo = *reading.fdinfo;
        ClientCounters* const known = findClient(clients, *fdinfo.clientId);
        if (known != nullptr) {
            if (reading.pid < known->pid) {
                known->pid = reading.pid;
                known->comm = reading.comm;
            }
            continue;
        }
        if (clients.count == clients.clients.size())
            continue;
        clients.clients[clients.count++] = {*fdinfo.clientId, reading.pid, reading.comm,
                                            fdinfo.classes, fdinfo.residentBytes};
    }
}

void addParts(std::optional<std::uint64_t>& sum, std::uint64_t parts)
{
    sum = sum.value_or(0) + parts;
}

// Parts summed in place turned into percents.
void toPercents(std::array<std::optional<std::uint64_t>, engineClassCount>& figures)
{
    for (auto& figure : figures)
        if (figure)
            figure = wholePercent(*figure);
}

std::uint64_t busiest(const ProgramUsage& program)
{
    std::uint64_t most = 0;
    for (const auto& percent : program.busyPercent)
        most = std::max(most, percent.value_or(0));
    return most;
}

bool ranksBefore(const ProgramUsage& a, const ProgramUsage& b)
{
    const std::uint64_t busiestA = busiest(a);
    const std::uint64_t busiestB = busiest(b);
    if (busiestA != busiestB)
        return busiestA > busiestB;
    const std::uint64_t memoryA = a.residentBytes.value_or(0);
    const std::uint64_t memoryB = b.residentBytes.value_or(0);
    if (memoryA != memoryB)
        return memoryA > memoryB;
    return a.pid < b.pid;
}

} // namespace

ClientFdinfo parseFdinfo(std::string_view text)
{
    ClientFdinfo fdinfo;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !line.starts_with(drmPrefix))
            continue;
        takeKey(fdinfo, line.substr(drmPrefix.size(), colon - drmPrefix.size()),
                trimmed(line.substr(colon + 1)));
    }
    return fdinfo;
}

bool isClientOf(const ClientFdinfo& fdinfo, std::string_view pciAddress)
{
    return fdinfo.driver.view() == "xe" && fdinfo.pdev.view() == pciAddress &&
           fdinfo.clientId.has_value();
}

void takeFdinfo(const GpuClients& previous, std::span<const DescriptorReading> readings,
                std::string_view pciAddress, GpuClients& next, GpuUsage& usage)
{
    next.count = 0;
    usage.busyPercent = {};
    usage.programCount = 0;
    gatherClients(readings, pciAddress, next);

    // Each figure holds summed parts until it is turned into percent at the end.
    for (std::size_t i = 0; i < next.count; ++i) {
        ClientCounters& client = next.clients[i];
        const ClientCounters* const before = findClient(previous, client.clientId);
        if (before == nullptr)
            continue;
        std::size_t index = 0;
        while (index < usage.programCount && usage.programs[index].pid != client.pid)
            ++index;
        ProgramUsage& program = usage.programs[index];
        if (index == usage.programCount) {
            program = {client.pid, client.comm, {}, std::nullopt};
            ++usage.programCount;
        }
        for (std::size_t k = 0; k < engineClassCount; ++k) {
            ClassTicks& ticks = client.classes[k];
            const ClassTicks& last = before->classes[k];
            // drm-cycles that went back stays at the larger value read before.
            if (ticks.cycles && last.cycles && *ticks.cycles < *last.cycles)
                ticks.cycles = last.cycles;
            if (const auto parts = busyParts(last, ticks)) {
                addParts(usage.busyPercent[k], *parts);
                addParts(program.busyPercent[k], *parts);
            }
        }
        if (client.residentBytes)
            program.residentBytes = program.residentBytes.value_or(0) + *client.residentBytes;
    }

    toPercents(usage.busyPercent);
    for (std::size_t index = 0; index < usage.programCount; ++index)
        toPercents(usage.programs[index].busyPercent);
    std::sort(usage.programs.begin(), usage.programs.begin() + usage.programCount, ranksBefore);
}

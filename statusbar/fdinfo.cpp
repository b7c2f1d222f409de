// The fdinfo of DRM clients read and turned into the GPU's busyness and its programs' shares,
// pure and unit-tested.
#include "fdinfo.h"

#include <algorithm>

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
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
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

// The class of a key "<prefix><class>", when the key has the prefix.
std::optional<std::size_t> classOfKey(std::string_view key, std::string_view prefix)
{
    if (!key.starts_with(prefix))
        return std::nullopt;
    return classNamed(key.substr(prefix.size()));
}

void takeKey(ClientFdinfo& fdinfo, std::string_view key, std::string_view value)
{
    if (key == "driver") {
        fdinfo.driver = shortText<DriverName>(value);
    } else if (key == "pdev") {
        fdinfo.pdev = shortText<PciAddressText>(value);
    } else if (key == "client-id") {
        fdinfo.clientId = parseCount(value);
    } else if (const auto cycles = classOfKey(key, "cycles-")) {
        fdinfo.classes[*cycles].cycles = parseCount(value);
    } else if (const auto total = classOfKey(key, "total-cycles-")) {
        fdinfo.classes[*total].totalCycles = parseCount(value);
    } else if (const auto capacity = classOfKey(key, "engine-capacity-")) {
        // Zero is not allowed; the absent key's 1 stays.
        if (const auto engines = parseCount(value); engines && *engines > 0)
            fdinfo.classes[*capacity].capacity = *engines;
    } else if (key.starts_with("resident-") || key.starts_with("memory-")) {
        // drm-memory-<region> is the older name of drm-resident-<region>; a driver writes one.
        const auto bytes = parseBytes(value);
        if (!bytes)
            return;
        const std::uint64_t sum = fdinfo.residentBytes.value_or(0);
        fdinfo.residentBytes = *bytes > UINT64_MAX - sum ? UINT64_MAX : sum + *bytes;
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

using ClassShares = std::array<std::optional<std::uint64_t>, engineClassCount>;

void addShare(std::optional<std::uint64_t>& sum, std::uint64_t parts)
{
    sum = sum.value_or(0) + parts;
}

std::array<std::optional<std::uint64_t>, engineClassCount> percents(const ClassShares& shares)
{
    std::array<std::optional<std::uint64_t>, engineClassCount> result{};
    for (std::size_t k = 0; k < shares.size(); ++k)
        if (shares[k])
            result[k] = wholePercent(*shares[k]);
    return result;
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

FdinfoOutcome takeFdinfo(const GpuClients& previous, std::span<const DescriptorReading> readings,
                         std::string_view pciAddress)
{
    FdinfoOutcome outcome;
    GpuClients& next = outcome.next;
    GpuUsage& usage = outcome.usage;
    gatherClients(readings, pciAddress, next);

    ClassShares gpuShares{};
    std::array<ClassShares, mostClients> programShares{};
    for (std::size_t i = 0; i < next.count; ++i) {
        ClientCounters& client = next.clients[i];
        const ClientCounters* const before = findClient(previous, client.clientId);
        if (before == nullptr)
            continue;
        std::size_t program = 0;
        while (program < usage.programCount && usage.programs[program].pid != client.pid)
            ++program;
        if (program == usage.programCount) {
            usage.programs[program].pid = client.pid;
            usage.programs[program].comm = client.comm;
            ++usage.programCount;
        }
        for (std::size_t k = 0; k < engineClassCount; ++k) {
            ClassTicks& ticks = client.classes[k];
            const ClassTicks& last = before->classes[k];
            // drm-cycles that went back stays at the larger value read before.
            if (ticks.cycles && last.cycles && *ticks.cycles < *last.cycles)
                ticks.cycles = last.cycles;
            if (const auto share = busyParts(last, ticks)) {
                addShare(gpuShares[k], *share);
                addShare(programShares[program][k], *share);
            }
        }
        if (client.residentBytes) {
            auto& memory = usage.programs[program].residentBytes;
            memory = memory.value_or(0) + *client.residentBytes;
        }
    }

    usage.busyPercent = percents(gpuShares);
    for (std::size_t program = 0; program < usage.programCount; ++program)
        usage.programs[program].busyPercent = percents(programShares[program]);
    std::sort(usage.programs.begin(), usage.programs.begin() + usage.programCount, ranksBefore);
    return outcome;
}

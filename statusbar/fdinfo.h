// Which programs use the GPU, and how busy it is, from what an ordinary user may read: the
// DRM fdinfo of the user's own processes (/proc/PID/fdinfo/FD of a descriptor of
// /dev/dri/renderD* or /dev/dri/card*). All of it is plain computation over plain records, in
// fixed storage.
//
// What it rests on, from the kernel:
// - drm_show_fdinfo (drm_file.c) writes "drm-driver:\txe", "drm-client-id:\tN" and, for a PCI
//   device, "drm-pdev:\t%04x:%02x:%02x.%d", one "key:\tvalue" a line.
// - xe's show_run_ticks (xe_drm_client.c, since Linux 6.11) writes for every engine class
//   the GPU has "drm-cycles-<class>" (the client's busy ticks), "drm-total-cycles-<class>"
//   (the GPU's timestamp, read once for all classes) and, only when the class has more than
//   one engine, "drm-engine-capacity-<class>"; its class names are rcs, bcs, vcs, vecs, ccs.
//   The documentation (drm-usage-stats.rst) has a parser take a capacity of 1 when the key is
//   absent, and stay with the larger value when drm-cycles goes back.
// - show_meminfo writes per memory region drm-total-, drm-shared-, drm-active-,
//   drm-resident- (and drm-purgeable- for system memory) through drm_fdinfo_print_size,
//   which divides by 1024 only while the figure is a whole multiple of it, up to MiB: the
//   units are exact.
#pragma once

#include "pmu_events.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// xe's name of each engine class in fdinfo, by uAPI class number (engineClassNames' order).
inline constexpr std::array<std::string_view, engineClassCount> fdinfoClassNames{
    "rcs", "bcs", "vcs", "vecs", "ccs"};

// A short text held in the record itself, so that a snapshot outlives the buffer it was read
// into, which the next descriptor's read reuses. A longer text is kept as none: the texts
// compared (a driver's name, a PCI address, a process's name) are all far shorter.
template <std::size_t Capacity> struct ShortText {
    static constexpr std::size_t capacity = Capacity;
    std::array<char, Capacity> text{};
    std::size_t length = 0;

    std::string_view view() const { return {text.data(), length}; }
};

// A driver's name as struct drm_driver has it (xe, i915, amdgpu, virtio_gpu, ...).
using DriverName = ShortText<32>;
// 0000:03:00.0, and room for a longer domain.
using PciAddressText = ShortText<16>;
// A process's comm: at most 15 characters (TASK_COMM_LEN).
using ProcessName = ShortText<16>;

// text as a ShortText, or none when it does not fit.
template <typename Text> Text shortText(std::string_view text)
{
    Text result;
    if (text.size() > Text::capacity)
        return result;
    for (std::size_t i = 0; i < text.size(); ++i)
        result.text[i] = text[i];
    result.length = text.size();
    return result;
}

// One engine class of one client.
struct ClassTicks {
    std::optional<std::uint64_t> cycles;
    std::optional<std::uint64_t> totalCycles;
    std::uint64_t capacity = 1;
};

// What one fdinfo file says.
struct ClientFdinfo {
    DriverName driver;
    PciAddressText pdev;
    std::optional<std::uint64_t> clientId;
    std::array<ClassTicks, engineClassCount> classes{};
    // The sum of drm-resident-<region> over the regions, in bytes: the memory the client's
    // buffers hold now, wherever they are. Each buffer sits in one region at a time, so the
    // sum counts none twice; drm-total would count buffers that hold no memory yet.
    std::optional<std::uint64_t> residentBytes;
};

// Reads the text of one fdinfo file. Keys it does not know are passed over, and so is a
// last line without its newline, which a read cut short leaves; so is a figure that does not
// fit 64 bits. Allocates nothing.
ClientFdinfo parseFdinfo(std::string_view text);

// Whether the file is of an xe client of the GPU at pciAddress.
bool isClientOf(const ClientFdinfo& fdinfo, std::string_view pciAddress);

// How many descriptors and clients are followed; past that, the first found are kept and the
// rest left out (a desktop has a few dozen at most).
constexpr std::size_t mostDescriptors = 64;
constexpr std::size_t mostClients = mostDescriptors;

// One descriptor's fdinfo as read this second, with the process that holds it; nothing
// where the file could not be read (the process ended, or closed the descriptor).
struct DescriptorReading {
    std::int32_t pid = 0;
    ProcessName comm;
    std::optional<ClientFdinfo> fdinfo;
};

// What is kept of a client from one read to the next: its counters as the documentation has
// them kept (never lower than before), and the process it is counted for.
struct ClientCounters {
    std::uint64_t clientId = 0;
    std::int32_t pid = 0;
    ProcessName comm;
    std::array<ClassTicks, engineClassCount> classes{};
    std::optional<std::uint64_t> residentBytes;
};

struct GpuClients {
    std::size_t count = 0;
    std::array<ClientCounters, mostClients> clients{};
};

// One program's share: its clients' busyness per engine class, in whole percent of the
// class's engines, and the memory they hold.
struct ProgramUsage {
    std::int32_t pid = 0;
    ProcessName comm;
    std::array<std::optional<std::uint64_t>, engineClassCount> busyPercent{};
    std::optional<std::uint64_t> residentBytes;
};

// The GPU as the user's programs use it: each class's busyness summed over all their
// clients, and the programs, busiest first.
struct GpuUsage {
    std::array<std::optional<std::uint64_t>, engineClassCount> busyPercent{};
    std::size_t programCount = 0;
    std::array<ProgramUsage, mostClients> programs{};

    std::span<const ProgramUsage> ranked() const { return {programs.data(), programCount}; }
};

// Takes one read: next becomes the clients after it and usage the figures between the last
// read (previous) and this one, their storage reused, so that nothing is allocated or
// cleared beyond what is used; previous and next are two records that the caller swaps
// between reads. Only files of xe clients of the GPU at pciAddress count; a client id is
// counted once, for the lowest pid among the processes that share it. A class's busyness is
// the client's increase of drm-cycles over that of drm-total-cycles, over the capacity,
// summed over clients, 0 to 100 and cut to the whole percent as the monitor cuts it. A client
// counts from its second read on; one not read this time counts no more; a class without
// both cycle keys gives no figure. Programs are ranked by their busiest class, then by
// memory, then by pid.
void takeFdinfo(const GpuClients& previous, std::span<const DescriptorReading> readings,
                std::string_view pciAddress, GpuClients& next, GpuUsage& usage);

// The fdinfo files of the GPU's clients among the processes the user may look into: found
// seldom, read each second into fixed buffers.
//
// What it rests on, from the kernel: /proc/PID/fd and /proc/PID/fdinfo/FD open only for a
// process the reader could trace for reading (fs/proc/fd.c: ptrace_may_access with
// PTRACE_MODE_READ_FSCREDS), that is the user's own processes, not another user's or a
// set-user-ID one; those are passed over. xe's fdinfo resumes a suspended device and takes
// forcewake to read the GPU's timestamp (show_run_ticks), so it is read only while the device
// is awake anyway, as the GTs' idle residencies are.
#pragma once

#include "fdinfo.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How long a set of files found is read before the processes are looked through again, for
// programs that started using the GPU since; a file that can no longer be read, or is no
// longer the GPU's, asks for it at once.
constexpr std::int64_t fdinfoRescanMs = 10000;

// One descriptor of the GPU: its fdinfo file and the process that holds it.
struct ClientFile {
    std::string fdinfoPath;
    std::int32_t pid = 0;
    ProcessName comm;
};

// Whether a descriptor's link target is a DRM device node.
bool isDrmNode(std::string_view linkTarget);

// What a scan keeps for the next: its lists and path grow to the largest scan's and are
// reused, so that scanning again allocates nothing once they have.
struct ClientScan {
    std::vector<std::int32_t> pids;
    std::vector<std::int32_t> fds;
    std::string path;
    std::vector<ClientFile> files; // the first count are this scan's
    std::size_t count = 0;

    std::span<const ClientFile> found() const { return {files.data(), count}; }
};

// Storage for a desktop's processes and descriptors, made once.
ClientScan makeClientScan();

// The descriptors under procRoot ("/proc") whose link target is a DRM device node and whose
// fdinfo says an xe client of the GPU at pciAddress, by pid, at most mostDescriptors. Where
// gpuNodes names the GPU's own nodes (renderD128, card1: its PCI device's drm directory),
// only descriptors of those are read: reading another GPU's fdinfo would wake that GPU.
void findClientFiles(const std::string& procRoot, std::string_view pciAddress,
                     std::span<const std::string> gpuNodes, ClientScan& scan);

// The same, in lists of its own.
std::vector<ClientFile> findClientFiles(const std::string& procRoot, std::string_view pciAddress,
                                        std::span<const std::string> gpuNodes = {});

// One read of every file, in storage made once.
struct FdinfoReads {
    // An xe fdinfo is under 1 KiB (four memory regions, five classes); room for more
    // regions, a client's name and the file's locks.
    std::array<char, 4096> buffer{};
    std::size_t count = 0;
    std::array<DescriptorReading, mostDescriptors> readings{};

    std::span<const DescriptorReading> view() const { return {readings.data(), count}; }
};

// Reads each file's fdinfo into reads, allocating nothing. False when one could not be read
// or is no longer an xe client of the GPU: the files are to be found again.
bool readClientFiles(std::span<const ClientFile> files, std::string_view pciAddress,
                     FdinfoReads& reads);

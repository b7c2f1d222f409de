// The companion's fdinfo stage over a directory laid out like /proc, for bench/fdinfo to count
// instructions, system calls and allocations:
//   fdinfo_bench DIRECTORY make    lays out 300 processes, each with a terminal, a socket
//                                  and a file open; 5 of them hold the GPU at 0000:03:00.0
//                                  in 7 descriptors of 5 clients (one client shared by two
//                                  descriptors, one by two processes), one another GPU's
//   fdinfo_bench DIRECTORY scan N  looks through the directory N times
//   fdinfo_bench DIRECTORY read N  looks through it once, then reads the files found and
//                                  takes their figures N times, as the companion each second
#include "fdinfo.h"
#include "fdinfo_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view gpu = "0000:03:00.0";
constexpr int processCount = 300;
constexpr int firstPid = 1000;

void write(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// As xe writes it on a discrete GPU with 1 render, 1 copy, 2 video, 2 video enhance and 4
// compute engines: five memory regions' sizes, then every class's ticks.
std::string xeFdinfo(int clientId, std::string_view pdev)
{
    std::string text = "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1077\ndrm-driver:\txe\n";
    text +=
        "drm-client-id:\t" + std::to_string(clientId) + "\ndrm-pdev:\t" + std::string(pdev) + "\n";
    for (const char* region : {"system", "gtt", "vram0", "stolen"}) {
        const std::string size = std::string(region) == "vram0" ? "23992 KiB" : "0";
        text += std::string("drm-total-") + region + ":\t" + size + "\n";
        text += std::string("drm-shared-") + region + ":\t0\n";
        text += std::string("drm-active-") + region + ":\t0\n";
        text += std::string("drm-resident-") + region + ":\t" + size + "\n";
        if (std::string(region) == "system")
            text += "drm-purgeable-system:\t0\n";
    }
    const int capacity[] = {1, 1, 2, 2, 4};
    for (std::size_t k = 0; k < fdinfoClassNames.size(); ++k) {
        const std::string name(fdinfoClassNames[k]);
        text += "drm-cycles-" + name + ":\t" + std::to_string(28257900 * (k + 1)) + "\n";
        text += "drm-total-cycles-" + name + ":\t7655183225\n";
        if (capacity[k] > 1)
            text += "drm-engine-capacity-" + name + ":\t" + std::to_string(capacity[k]) + "\n";
    }
    return text;
}

void descriptor(const std::filesystem::path& process, int fd, const std::string& target,
                const std::string& fdinfo)
{
    std::filesystem::create_symlink(target, process / "fd" / std::to_string(fd));
    write(process / "fdinfo" / std::to_string(fd), fdinfo);
}

void make(const std::filesystem::path& root)
{
    const std::string plain = "pos:\t0\nflags:\t02\nmnt_id:\t26\nino:\t1077\n";
    for (int pid = firstPid; pid < firstPid + processCount; ++pid) {
        const std::filesystem::path process = root / std::to_string(pid);
        std::filesystem::create_directories(process / "fd");
        std::filesystem::create_directories(process / "fdinfo");
        write(process / "comm", "process" + std::to_string(pid) + "\n");
        write(process / "status", "Name:\tprocess\n");
        for (int fd = 0; fd < 3; ++fd)
            descriptor(process, fd, "/dev/pts/0", plain);
        descriptor(process, 3, "socket:[" + std::to_string(pid * 7) + "]", plain);
        descriptor(process, 4, "/home/user/.cache/file" + std::to_string(pid), plain);
    }
    // The GPU's clients: a compositor with two, a browser and its GPU process sharing one, an
    // editor with one client in two descriptors, an encoder; and the compositor holds an
    // integrated GPU's node too.
    const auto gpuDescriptor = [&root](int pid, int fd, const std::string& node, int client,
                                       std::string_view pdev = gpu) {
        descriptor(root / std::to_string(pid), fd, node, xeFdinfo(client, pdev));
    };
    gpuDescriptor(1020, 20, "/dev/dri/card1", 11);
    gpuDescriptor(1020, 21, "/dev/dri/renderD128", 12);
    gpuDescriptor(1020, 22, "/dev/dri/card0", 2, "0000:00:02.0");
    gpuDescriptor(1100, 33, "/dev/dri/renderD128", 20);
    gpuDescriptor(1101, 33, "/dev/dri/renderD128", 20);
    gpuDescriptor(1200, 15, "/dev/dri/renderD128", 31);
    gpuDescriptor(1200, 16, "/dev/dri/renderD128", 31);
    gpuDescriptor(1250, 5, "/dev/dri/renderD128", 40);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: fdinfo_bench DIRECTORY make|scan N|read N\n", stderr);
        return 2;
    }
    const std::string root = argv[1];
    const std::string_view mode = argv[2];
    if (mode == "make") {
        make(root);
        return 0;
    }
    const long count = argc > 3 ? std::atol(argv[3]) : 1;
    std::uint64_t seen = 0;
    if (mode == "scan") {
        // As the companion scans: into storage kept from one scan to the next, and reading
        // only the GPU's own nodes.
        const std::vector<std::string> gpuNodes{"card1", "renderD128"};
        ClientScan scan = makeClientScan();
        for (long i = 0; i < count; ++i) {
            findClientFiles(root, gpu, gpuNodes, scan);
            seen += scan.count;
        }
    } else {
        const std::vector<ClientFile> files = findClientFiles(root, gpu);
        FdinfoReads reads;
        std::array<GpuClients, 2> clients;
        std::size_t current = 0;
        GpuUsage usage;
        for (long i = 0; i < count; ++i) {
            readClientFiles(files, gpu, reads);
            takeFdinfo(clients[current], reads.view(), gpu, clients[1 - current], usage);
            current = 1 - current;
            seen += usage.programCount;
        }
    }
    std::printf("%llu\n", static_cast<unsigned long long>(seen));
    return 0;
}

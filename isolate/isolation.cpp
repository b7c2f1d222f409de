#include "isolation.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace {

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_S390X;
#else
#error "the isolation filter does not know this architecture's seccomp name"
#endif

// The kernel reads these arguments as 32-bit ints, so their low word is all that counts.
constexpr std::uint32_t lowWord(int argument)
{
    const auto offset = offsetof(seccomp_data, args) + static_cast<std::size_t>(argument) * 8;
    return static_cast<std::uint32_t>(offset + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;

sock_filter load(std::uint32_t offset)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter give(std::uint32_t verdict)
{
    return BPF_STMT(BPF_RET | BPF_K, verdict);
}

// Jumps `skip` instructions ahead when the loaded word equals value, else goes on.
sock_filter skipIfEqual(std::uint32_t value, std::uint8_t skip)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, skip, 0);
}

// Goes on into the `length` instructions that follow when the call is `call`, else past them.
void whenCallIs(std::vector<sock_filter>& program, long call, std::uint8_t length)
{
    program.push_back(load(offsetof(seccomp_data, nr)));
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, length));
}

// The verdict for one call: refused when the argument's low word is one of values.
void refuseWhenArgumentIs(std::vector<sock_filter>& program, long call, int argument,
                          std::initializer_list<std::uint32_t> values)
{
    const auto count = static_cast<std::uint8_t>(values.size());
    whenCallIs(program, call, static_cast<std::uint8_t>(count + 3));
    program.push_back(load(lowWord(argument)));
    std::uint8_t left = count;
    for (const std::uint32_t value : values)
        program.push_back(skipIfEqual(value, left--));
    program.push_back(give(allow));
    program.push_back(give(refuse));
}

// The verdict for one call: allowed only when the argument's low word is value.
void allowOnlyWhenArgumentIs(std::vector<sock_filter>& program, long call, int argument,
                             std::uint32_t value)
{
    whenCallIs(program, call, 4);
    program.push_back(load(lowWord(argument)));
    program.push_back(skipIfEqual(value, 1));
    program.push_back(give(refuse));
    program.push_back(give(allow));
}

} // namespace

std::vector<sock_filter> isolationFilter()
{
    std::vector<sock_filter> program;
    program.push_back(load(offsetof(seccomp_data, arch)));
    program.push_back(skipIfEqual(nativeArchitecture, 1));
    program.push_back(give(refuse));
#if defined(__x86_64__)
    // x32 calls arrive as x86-64 ones with this bit set in their number.
    constexpr std::uint32_t x32Bit = 0x40000000;
    program.push_back(load(offsetof(seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, x32Bit, 0, 1));
    program.push_back(give(refuse));
#endif

    const std::initializer_list<std::uint32_t> ownerCommands = {F_SETOWN, F_SETOWN_EX, F_SETSIG};
    refuseWhenArgumentIs(program, SYS_fcntl, 1, ownerCommands);
#ifdef SYS_fcntl64
    refuseWhenArgumentIs(program, SYS_fcntl64, 1, ownerCommands);
#endif
    refuseWhenArgumentIs(program, SYS_ioctl, 1, {FIOSETOWN, SIOCSPGRP});
    // prlimit64 on the caller itself (pid 0) is how getrlimit and setrlimit work.
    allowOnlyWhenArgumentIs(program, SYS_prlimit64, 0, 0);
    // Counters bound to no task (pid -1) are all the monitor opens. One on another task
    // samples its registers and stack, and with sigtrap set kills it; CAP_PERFMON lets that
    // past the kernel's own check.
    allowOnlyWhenArgumentIs(program, SYS_perf_event_open, 1, static_cast<std::uint32_t>(-1));
    // Every other call is the unit's filter's to judge.
    program.push_back(give(allow));
    return program;
}

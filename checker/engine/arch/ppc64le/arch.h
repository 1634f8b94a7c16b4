// ppc64el: the program only ever runs emulated here (qemu-user, box64, binfmt_misc).
#pragma once

#include <asm/ptrace.h>

namespace host_arch {

constexpr const char* kName = "ppc64el";
constexpr const char* kDebianArch = "ppc64el";
constexpr bool kExecutesProgram = false;

// The host's own numbers, for the calls of the launcher's processes (arch/powerpc/kernel/syscalls/syscall.tbl).
constexpr long kPtraceCall = 26;
constexpr long kExecveCall = 11;
constexpr long kExecveatCall = 362;
constexpr long kKcmpCall = 354;

// The calls by which an emulator hands the program's own on to the kernel: its writes on
// descriptor 1, its terminal query and the status of descriptor 1.
constexpr long kWriteCall = 4;
constexpr long kWritevCall = 146;
constexpr long kPwrite64Call = 180;
constexpr long kIoctlCall = 54;
constexpr long kFstatCall = 108;
constexpr long kNewfstatatCall = 291;
constexpr long kStatxCall = 383;
// The terminal query's requests in the host's own ioctl numbering (powerpc's termios is its own, 44
// bytes where x86-64's is 36, and it has no TCGETS2: 0).
constexpr unsigned long kTcgetsRequest = 0x402c7413;
constexpr unsigned long kTcgets2Request = 0;

struct RegisterSet {};            // the program never stops traced here
using CallRegisterSet = pt_regs;  // of a launcher's process at a system-call stop

}  // namespace host_arch

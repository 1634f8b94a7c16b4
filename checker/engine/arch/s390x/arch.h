// s390x: the program only ever runs emulated here (qemu-user, binfmt_misc). The host is big-endian, the program's file
// little-endian: every field of it is read in its own byte order, never the host's.
#pragma once

#include <asm/ptrace.h>

namespace host_arch {

constexpr const char* kName = "s390x";
constexpr const char* kDebianArch = "s390x";
constexpr bool kExecutesProgram = false;

// The host's own numbers, for the calls of the launcher's processes (arch/s390/kernel/syscalls/syscall.tbl).
constexpr long kPtraceCall = 26;
constexpr long kExecveCall = 11;
constexpr long kExecveatCall = 354;
constexpr long kKcmpCall = 343;

// The calls by which an emulator hands the program's own on to the kernel: its writes on
// descriptor 1, its terminal query and the status of descriptor 1.
constexpr long kWriteCall = 4;
constexpr long kWritevCall = 146;
constexpr long kPwrite64Call = 181;
constexpr long kIoctlCall = 54;
constexpr long kFstatCall = 108;
constexpr long kNewfstatatCall = 293;
constexpr long kStatxCall = 379;
// The terminal query's requests in the host's own ioctl numbering.
constexpr unsigned long kTcgetsRequest = 0x5401;
constexpr unsigned long kTcgets2Request = 0x802c542a;

struct RegisterSet {};              // the program never stops traced here
using CallRegisterSet = s390_regs;  // of a launcher's process at a system-call stop

}  // namespace host_arch

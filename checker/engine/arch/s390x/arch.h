// s390x: the program only ever runs emulated here (qemu-user, binfmt_misc). The host is big-endian, the program's file
// little-endian: every field of it is read in its own byte order, never the host's.
#pragma once

namespace host_arch {

constexpr const char* kName = "s390x";
constexpr const char* kDebianArch = "s390x";
constexpr bool kExecutesProgram = false;

// The host's own numbers, for the calls of the launcher's processes (arch/s390/kernel/syscalls/syscall.tbl).
constexpr long kPtraceCall = 26;
constexpr long kExecveCall = 11;
constexpr long kExecveatCall = 354;
constexpr long kKcmpCall = 343;

struct RegisterSet {};  // the program never stops traced here

}  // namespace host_arch

// ppc64el: the program only ever runs emulated here (qemu-user, box64, binfmt_misc).
#pragma once

namespace host_arch {

constexpr const char* kName = "ppc64el";
constexpr const char* kDebianArch = "ppc64el";
constexpr bool kExecutesProgram = false;

// The host's own numbers, for the calls of the launcher's processes (arch/powerpc/kernel/syscalls/syscall.tbl).
constexpr long kPtraceCall = 26;
constexpr long kExecveCall = 11;
constexpr long kExecveatCall = 362;
constexpr long kKcmpCall = 354;

struct RegisterSet {};  // the program never stops traced here

}  // namespace host_arch

// x86-64: the program's own architecture, so this host executes it and its calls can be traced
// and changed with ptrace.
#pragma once

#include <sys/user.h>

namespace host_arch {

constexpr const char* kName = "x86-64";
constexpr const char* kDebianArch = "amd64";
constexpr bool kExecutesProgram = true;

// The host's own numbers, for the calls of the launcher's processes (arch/x86_64/unistd_64.h).
constexpr long kPtraceCall = 101;
constexpr long kExecveCall = 59;
constexpr long kExecveatCall = 322;
constexpr long kKcmpCall = 312;

using RegisterSet = user_regs_struct;

}  // namespace host_arch

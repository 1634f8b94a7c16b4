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

// The calls by which an emulator hands the program's own on to the kernel: its writes on
// descriptor 1, its terminal query and the status of descriptor 1.
constexpr long kWriteCall = 1;
constexpr long kWritevCall = 20;
constexpr long kPwrite64Call = 18;
constexpr long kIoctlCall = 16;
constexpr long kFstatCall = 5;
constexpr long kNewfstatatCall = 262;
constexpr long kStatxCall = 332;
// The terminal query's requests in the host's own ioctl numbering.
constexpr unsigned long kTcgetsRequest = 0x5401;
constexpr unsigned long kTcgets2Request = 0x802c542a;

using RegisterSet = user_regs_struct;
using CallRegisterSet = user_regs_struct;

}  // namespace host_arch

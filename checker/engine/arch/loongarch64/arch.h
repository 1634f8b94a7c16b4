// loong64: the program only ever runs emulated here (qemu-user, box64, binfmt_misc).
#pragma once

#include <asm/ptrace.h>

namespace host_arch {

constexpr const char* kName = "loong64";
constexpr const char* kDebianArch = "loong64";
constexpr bool kExecutesProgram = false;

// The host's own numbers, for the calls of the launcher's processes (the generic table,
// include/uapi/asm-generic/unistd.h).
constexpr long kPtraceCall = 117;
constexpr long kExecveCall = 221;
constexpr long kExecveatCall = 281;
constexpr long kKcmpCall = 272;

// The calls by which an emulator hands the program's own on to the kernel: its writes on
// descriptor 1, its terminal query and the status of descriptor 1.
constexpr long kWriteCall = 64;
constexpr long kWritevCall = 66;
constexpr long kPwrite64Call = 68;
constexpr long kIoctlCall = 29;
constexpr long kFstatCall = 80;
constexpr long kNewfstatatCall = 79;
constexpr long kStatxCall = 291;
// The terminal query's requests in the host's own ioctl numbering.
constexpr unsigned long kTcgetsRequest = 0x5401;
constexpr unsigned long kTcgets2Request = 0x802c542a;

struct RegisterSet {};  // the program never stops traced here
using CallRegisterSet = user_pt_regs;  // of a launcher's process at a system-call stop

}  // namespace host_arch

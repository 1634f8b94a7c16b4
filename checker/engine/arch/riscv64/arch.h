// riscv64: the program only ever runs emulated here (qemu-user, box64, binfmt_misc).
#pragma once

namespace host_arch {

constexpr const char* kName = "riscv64";
constexpr const char* kDebianArch = "riscv64";
constexpr bool kExecutesProgram = false;

// The host's own numbers, for the calls of the launcher's processes (the generic table,
// include/uapi/asm-generic/unistd.h).
constexpr long kPtraceCall = 117;
constexpr long kExecveCall = 221;
constexpr long kExecveatCall = 281;
constexpr long kKcmpCall = 272;

struct RegisterSet {};  // the program never stops traced here

}  // namespace host_arch

// riscv64: the program only ever runs emulated here (qemu-user, box64, binfmt_misc).
#pragma once

#include <asm/ptrace.h>

#include "generic_calls.h"  // the host's own numbers: the generic table

namespace host_arch {

constexpr const char* kName = "riscv64";
constexpr const char* kDebianArch = "riscv64";
constexpr bool kExecutesProgram = false;

struct RegisterSet {};                     // the program never stops traced here
using CallRegisterSet = user_regs_struct;  // of a launcher's process at a system-call stop

}  // namespace host_arch

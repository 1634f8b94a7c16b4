// Everything that depends on the architecture of the host the checker runs on. Each host has a
// folder under arch/ with the same names inside: arch.h (its name, its Debian architecture,
// whether it executes the program, its own system-call numbers and register set) and, where it
// executes the program, registers.cpp. The build takes the folder of the host it builds for.
//
// The program is x86-64 wherever the checker runs. An x86-64 host executes it, so its registers
// can be read and changed with ptrace. Any other host only ever meets it inside an emulator
// (qemu-user, box64, or one of those as the kernel's binfmt_misc handler): what such a host
// traces are the emulator's own calls, in the host's numbering, never the program's.
#pragma once

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch.h"

namespace host_arch {

// Written out in arch.h so that each host's numbers stand in one place; the host's own headers
// vouch for them wherever the checker is built.
static_assert(kPtraceCall == SYS_ptrace);
static_assert(kExecveCall == SYS_execve);
static_assert(kExecveatCall == SYS_execveat);
static_assert(kKcmpCall == SYS_kcmp);
static_assert(kWriteCall == SYS_write);
static_assert(kWritevCall == SYS_writev);
static_assert(kPwrite64Call == SYS_pwrite64);
static_assert(kIoctlCall == SYS_ioctl);
static_assert(kFstatCall == SYS_fstat);
static_assert(kNewfstatatCall == SYS_newfstatat);
static_assert(kStatxCall == SYS_statx);
// The terminal requests were read from each host's <asm/ioctls.h> and <asm/termbits.h>, which
// cannot be included beside the C library's <termios.h> (on powerpc its termios is bigger).

// Why the program's own run is never traced on this host; empty where the host executes it.
constexpr std::string_view kNeverExecuted =
    kExecutesProgram ? "" : "emulated, not executed: this host is not x86-64, so the program only ever runs emulated";

// The program's registers at a ptrace stop: its stack and instruction pointers. Only where the
// host executes the program; elsewhere every use is a logic error, since no traced stop of the
// program exists.
class ProgramRegisters {
 public:
  bool read(pid_t pid);  // false when the tracee was killed meanwhile (the deadline)
  void write(pid_t pid) const;
  std::uint64_t stack_pointer() const;
  void set_stack_pointer(std::uint64_t value);
  std::uint64_t instruction_pointer() const;
  void set_instruction_pointer(std::uint64_t value);

 private:
  RegisterSet regs_{};
};

// Every register the kernel keeps for the program at a stop, as bytes: the general ones and the
// floating-point and vector state. Nothing when the tracee is gone or a set cannot be read. Only
// where the host executes the program, as ProgramRegisters.
std::optional<std::string> every_program_register(pid_t pid);

// What a call's stop holds, read from the host's own registers: the call as
// PTRACE_GET_SYSCALL_INFO tells it, its number and arguments at the entry, its result at the exit.
struct CallAccount {
  std::uint32_t arch = 0;  // AUDIT_ARCH_*
  std::uint64_t instruction_pointer = 0;
  std::uint64_t stack_pointer = 0;
  std::uint64_t number = 0;
  std::array<std::uint64_t, 6> args{};
  std::int64_t result = 0;
};
inline __ptrace_syscall_info call_info_of(const CallAccount& account, bool at_entry) {
  constexpr std::int64_t kLastError = 4095;
  __ptrace_syscall_info info{};
  info.arch = account.arch;
  info.instruction_pointer = account.instruction_pointer;
  info.stack_pointer = account.stack_pointer;
  if (at_entry) {
    info.op = PTRACE_SYSCALL_INFO_ENTRY;
    info.entry.nr = account.number;
    std::copy(account.args.begin(), account.args.end(), std::begin(info.entry.args));
  } else {
    info.op = PTRACE_SYSCALL_INFO_EXIT;
    info.exit.rval = account.result;
    info.exit.is_error = account.result < 0 && account.result >= -kLastError ? 1 : 0;
  }
  return info;
}

// The registers of a traced process of this host at a system-call stop, as a fault changes the
// call: the program's own where the host executes it, an emulator's anywhere. Each host says in
// its call_registers.cpp which registers carry the arguments and the result, and how a call is
// skipped.
class CallRegisters {
 public:
  bool read(pid_t pid);  // false when the tracee was killed meanwhile (the deadline)
  void write(pid_t pid) const;
  void set_argument(int index, std::uint64_t value);  // 0 to 2, at the call's entry
  void skip_call();                                   // at the call's entry: the kernel does not run it
  void set_result(long value);                        // at its exit: what the caller sees it return
  // At the exit: the argument registers that do not carry the result, as they were at the entry,
  // since the caller's code after a system call may rely on them.
  void keep_arguments(const CallRegisters& before);
  // The stop's call as PTRACE_GET_SYSCALL_INFO would tell it (its number and arguments at the
  // entry, its result at the exit), for a kernel that lacks that request (gVisor's); nothing on a
  // host whose registers at the stop do not hold all of it.
  std::optional<__ptrace_syscall_info> as_call_info(bool at_entry) const;

 private:
  CallRegisterSet regs_{};
  bool skipped_ = false;
};

// Of `features` (in glibc's names: "AVX2", "AVX512VL", "BMI2"), those this machine's CPU does not
// offer as usable (the processor and the kernel's saved state both), in the order given; a name
// the checker does not know counts as missing. Only where the host executes the program.
std::vector<std::string> missing_cpu_features(const std::vector<std::string>& features);

}  // namespace host_arch

// A traced call's registers on s390x: the first argument in orig_gpr2, the next in r3 and r4,
// the result in r2. At a call's entry r2 holds its number, and the kernel runs the number
// written there (an unknown one, such as -1, not at all).
#include <stdexcept>
#include <string>

#include "host_arch.h"
#include "register_set.h"

namespace host_arch {

bool CallRegisters::read(pid_t pid) { return read_register_set(pid, regs_); }

void CallRegisters::write(pid_t pid) const { write_register_set(pid, regs_); }

void CallRegisters::set_argument(int index, std::uint64_t value) {
  switch (index) {
    case 0: regs_.orig_gpr2 = value; break;
    case 1: regs_.gprs[3] = value; break;
    case 2: regs_.gprs[4] = value; break;
    default: throw std::out_of_range("system call argument " + std::to_string(index));
  }
}

void CallRegisters::skip_call() {
  regs_.gprs[2] = static_cast<unsigned long>(-1);
  skipped_ = true;
}

void CallRegisters::set_result(long value) { regs_.gprs[2] = static_cast<unsigned long>(value); }

void CallRegisters::keep_arguments(const CallRegisters& before) {
  regs_.orig_gpr2 = before.regs_.orig_gpr2;
  regs_.gprs[3] = before.regs_.gprs[3];
  regs_.gprs[4] = before.regs_.gprs[4];
}

// Not told here: gVisor, the one kernel known to lack PTRACE_GET_SYSCALL_INFO, runs on x86-64
// and arm64 alone.
std::optional<__ptrace_syscall_info> CallRegisters::as_call_info(bool /*at_entry*/) const { return std::nullopt; }

}  // namespace host_arch

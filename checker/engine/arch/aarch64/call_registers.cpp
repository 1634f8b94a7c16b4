// A traced call's registers on arm64: the arguments in x0 to x2, the result in x0 (so x0 is not
// kept), the number the kernel runs in a register set of its own, NT_ARM_SYSTEM_CALL.
#include <linux/audit.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

#include "host_arch.h"
#include "register_set.h"

namespace host_arch {

bool CallRegisters::read(pid_t pid) { return read_register_set(pid, regs_); }

void CallRegisters::write(pid_t pid) const {
  write_register_set(pid, regs_);
  if (skipped_) write_register_set(pid, -1, NT_ARM_SYSTEM_CALL);  // no call has number -1
}

void CallRegisters::set_argument(int index, std::uint64_t value) {
  if (index < 0 || index > 2) throw std::out_of_range("system call argument " + std::to_string(index));
  regs_.regs[index] = value;
}

void CallRegisters::skip_call() { skipped_ = true; }
void CallRegisters::set_result(long value) { regs_.regs[0] = static_cast<std::uint64_t>(value); }

void CallRegisters::keep_arguments(const CallRegisters& before) {
  regs_.regs[1] = before.regs_.regs[1];
  regs_.regs[2] = before.regs_.regs[2];
}

// At the entry the number is still in x8 and the arguments in x0 to x5 (the kernel keeps the
// first in orig_x0 too, which this set does not hold); the result in x0.
std::optional<__ptrace_syscall_info> CallRegisters::as_call_info(bool at_entry) const {
  __ptrace_syscall_info info{};
  info.arch = AUDIT_ARCH_AARCH64;
  info.instruction_pointer = regs_.pc;
  info.stack_pointer = regs_.sp;
  if (at_entry) {
    info.op = PTRACE_SYSCALL_INFO_ENTRY;
    info.entry.nr = regs_.regs[8];
    std::copy(regs_.regs, regs_.regs + 6, std::begin(info.entry.args));
  } else {
    info.op = PTRACE_SYSCALL_INFO_EXIT;
    info.exit.rval = static_cast<std::int64_t>(regs_.regs[0]);
    info.exit.is_error = info.exit.rval < 0 && info.exit.rval >= -4095 ? 1 : 0;
  }
  return info;
}

}  // namespace host_arch

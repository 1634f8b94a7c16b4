// A traced call's registers on arm64: the arguments in x0 to x2, the result in x0 (so x0 is not
// kept), the number the kernel runs in a register set of its own, NT_ARM_SYSTEM_CALL.
#include <linux/audit.h>

#include <cstdint>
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
  return call_info_of({AUDIT_ARCH_AARCH64,
                       regs_.pc,
                       regs_.sp,
                       regs_.regs[8],
                       {regs_.regs[0], regs_.regs[1], regs_.regs[2], regs_.regs[3], regs_.regs[4], regs_.regs[5]},
                       static_cast<std::int64_t>(regs_.regs[0])},
                      at_entry);
}

}  // namespace host_arch

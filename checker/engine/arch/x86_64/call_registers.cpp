// A traced call's registers on x86-64: the arguments in rdi, rsi and rdx, the result in rax, the
// number the kernel runs in orig_rax.
#include <linux/audit.h>
#include <sys/ptrace.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host_arch.h"

namespace host_arch {

bool CallRegisters::read(pid_t pid) {
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs_) == 0) return true;
  if (errno == ESRCH) return false;  // killed meanwhile: nothing to write back
  throw std::system_error(errno, std::generic_category(), "PTRACE_GETREGS");
}

void CallRegisters::write(pid_t pid) const {
  if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs_) == -1 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "PTRACE_SETREGS");
}

void CallRegisters::set_argument(int index, std::uint64_t value) {  // NOLINT(bugprone-easily-swappable-parameters)
  switch (index) {
    case 0: regs_.rdi = value; break;
    case 1: regs_.rsi = value; break;
    case 2: regs_.rdx = value; break;
    default: throw std::out_of_range("system call argument " + std::to_string(index));
  }
}

void CallRegisters::skip_call() {
  regs_.orig_rax = static_cast<unsigned long long>(-1);  // no call has number -1
  skipped_ = true;
}

void CallRegisters::set_result(long value) { regs_.rax = static_cast<unsigned long long>(value); }

void CallRegisters::keep_arguments(const CallRegisters& before) {
  regs_.rdi = before.regs_.rdi;
  regs_.rsi = before.regs_.rsi;
  regs_.rdx = before.regs_.rdx;
}

// The number in orig_rax, the six arguments in rdi, rsi, rdx, r10, r8 and r9, the result in rax.
std::optional<__ptrace_syscall_info> CallRegisters::as_call_info(bool at_entry) const {
  return call_info_of({AUDIT_ARCH_X86_64,
                       regs_.rip,
                       regs_.rsp,
                       regs_.orig_rax,
                       {regs_.rdi, regs_.rsi, regs_.rdx, regs_.r10, regs_.r8, regs_.r9},
                       static_cast<std::int64_t>(regs_.rax)},
                      at_entry);
}

}  // namespace host_arch

// A traced call's registers on riscv64: the arguments in a0 to a2, the result in a0, the number
// in a7. At the entry the kernel has already moved the first argument to orig_a0, which this
// register set does not hold: the first argument is not changed here (no forwarded call needs it).
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host_arch.h"

namespace host_arch {

bool CallRegisters::read(pid_t pid) {
  iovec vector{&regs_, sizeof regs_};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &vector) == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "PTRACE_GETREGSET");
}

void CallRegisters::write(pid_t pid) const {
  CallRegisterSet regs = regs_;
  iovec vector{&regs, sizeof regs};
  if (ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &vector) == -1 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "PTRACE_SETREGSET");
}

void CallRegisters::set_argument(int index, std::uint64_t value) {
  switch (index) {
    case 1: regs_.a1 = value; break;
    case 2: regs_.a2 = value; break;
    default: throw std::out_of_range("system call argument " + std::to_string(index) + " cannot be changed here");
  }
}

void CallRegisters::skip_call() {
  regs_.a7 = static_cast<unsigned long>(-1);  // no call has number -1
  skipped_ = true;
}

void CallRegisters::set_result(long value) { regs_.a0 = static_cast<unsigned long>(value); }

void CallRegisters::keep_arguments(const CallRegisters& before) {
  regs_.a1 = before.regs_.a1;
  regs_.a2 = before.regs_.a2;
}

}  // namespace host_arch

// The program's registers, read and changed where this host executes it.
#include <sys/ptrace.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "host_arch.h"

namespace host_arch {

bool ProgramRegisters::read(pid_t pid) {
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs_) == 0) return true;
  // ESRCH: killed meanwhile; writing back registers never read would hand the kernel zeroed
  // segment selectors, so the caller leaves it alone.
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "PTRACE_GETREGS");
}

void ProgramRegisters::write(pid_t pid) const {
  if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs_) == -1 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "PTRACE_SETREGS");
}

std::uint64_t ProgramRegisters::stack_pointer() const { return regs_.rsp; }
void ProgramRegisters::set_stack_pointer(std::uint64_t value) { regs_.rsp = value; }
std::uint64_t ProgramRegisters::instruction_pointer() const { return regs_.rip; }
void ProgramRegisters::set_instruction_pointer(std::uint64_t value) { regs_.rip = value; }

}  // namespace host_arch

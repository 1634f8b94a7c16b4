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

namespace {
// The System V calling convention for system calls: rdi, rsi, rdx.
template <typename Regs>
auto& argument_register(Regs& regs, int index) {
  switch (index) {
    case 0: return regs.rdi;
    case 1: return regs.rsi;
    case 2: return regs.rdx;
    default: throw std::out_of_range("system call argument " + std::to_string(index));
  }
}
}  // namespace

std::uint64_t ProgramRegisters::argument(int index) const { return argument_register(regs_, index); }
void ProgramRegisters::set_argument(int index, std::uint64_t value) { argument_register(regs_, index) = value; }
void ProgramRegisters::skip_call() { regs_.orig_rax = static_cast<unsigned long long>(-1); }  // no call has number -1
void ProgramRegisters::set_result(long value) { regs_.rax = static_cast<unsigned long long>(value); }

}  // namespace host_arch

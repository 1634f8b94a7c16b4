// The program's registers, read and changed where this host executes it.
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include <array>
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

std::optional<std::string> every_program_register(pid_t pid) {
  user_regs_struct general{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &general) != 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(&general), sizeof general);
  // The XSAVE area holds the x87, SSE, AVX and AVX-512 registers alike, in the kernel's fixed
  // layout with the unused parts zeroed; it grows with the processor's features, and AMX's tiles
  // need 11 KiB.
  std::array<char, 16384> extended{};
  iovec vector{extended.data(), extended.size()};
  if (ptrace(PTRACE_GETREGSET, pid, NT_X86_XSTATE, &vector) == 0) return bytes.append(extended.data(), vector.iov_len);
  // A kernel or processor without XSAVE: the x87 and SSE registers alone are all there are.
  user_fpregs_struct legacy{};
  if (ptrace(PTRACE_GETFPREGS, pid, nullptr, &legacy) != 0) return std::nullopt;
  return bytes.append(reinterpret_cast<const char*>(&legacy), sizeof legacy);
}

}  // namespace host_arch

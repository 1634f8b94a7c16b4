// A traced process's register set read and written whole with PTRACE_GETREGSET and
// PTRACE_SETREGSET (NT_PRSTATUS, the general registers, unless another is named): how the hosts
// other than x86-64 reach the registers of a system call.
#pragma once

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include <cerrno>
#include <system_error>

namespace host_arch {

// False when the tracee was killed meanwhile (the deadline): nothing is to be written back then.
template <typename Set>
bool read_register_set(pid_t pid, Set& set) {
  iovec vector{&set, sizeof set};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &vector) == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "PTRACE_GETREGSET");
}

template <typename Set>
void write_register_set(pid_t pid, Set set, int which = NT_PRSTATUS) {  // a copy: the call takes no const
  iovec vector{&set, sizeof set};
  if (ptrace(PTRACE_SETREGSET, pid, which, &vector) == -1 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "PTRACE_SETREGSET");
}

}  // namespace host_arch

// A traced call's registers on arm64: the arguments in x0 to x2, the result in x0 (so x0 is not
// kept), the number the kernel runs in a register set of its own, NT_ARM_SYSTEM_CALL.
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host_arch.h"

namespace host_arch {

namespace {
void set_register_set(pid_t pid, int which, void* data, std::size_t size, const char* what) {
  iovec vector{data, size};
  if (ptrace(PTRACE_SETREGSET, pid, which, &vector) == -1 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

bool CallRegisters::read(pid_t pid) {
  iovec vector{&regs_, sizeof regs_};
  if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &vector) == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "PTRACE_GETREGSET");
}

void CallRegisters::write(pid_t pid) const {
  CallRegisterSet regs = regs_;
  set_register_set(pid, NT_PRSTATUS, &regs, sizeof regs, "PTRACE_SETREGSET");
  if (skipped_) {
    int none = -1;  // no call has number -1
    set_register_set(pid, NT_ARM_SYSTEM_CALL, &none, sizeof none, "PTRACE_SETREGSET NT_ARM_SYSTEM_CALL");
  }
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

}  // namespace host_arch

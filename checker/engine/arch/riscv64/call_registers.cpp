// A traced call's registers on riscv64: the arguments in a0 to a2, the result in a0, the number
// in a7. At the entry the kernel has already moved the first argument to orig_a0, which this
// register set does not hold: the first argument is not changed here (no forwarded call needs it).
#include <stdexcept>
#include <string>

#include "host_arch.h"
#include "register_set.h"

namespace host_arch {

bool CallRegisters::read(pid_t pid) { return read_register_set(pid, regs_); }

void CallRegisters::write(pid_t pid) const { write_register_set(pid, regs_); }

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

// The first argument is in orig_a0 alone at the entry, which this register set does not hold.
std::optional<__ptrace_syscall_info> CallRegisters::as_call_info(bool /*at_entry*/) const { return std::nullopt; }

}  // namespace host_arch

// A traced call's registers on loong64: the arguments in a0 to a2 (r4 to r6), the first one also
// in orig_a0, from which the kernel takes it once past the entry; the result in a0, the number
// in a7 (r11), which the kernel reads again after the entry stop.
#include <stdexcept>
#include <string>

#include "host_arch.h"
#include "register_set.h"

namespace host_arch {

namespace {
constexpr int kA0 = 4;
constexpr int kA7 = 11;
}  // namespace

bool CallRegisters::read(pid_t pid) { return read_register_set(pid, regs_); }

void CallRegisters::write(pid_t pid) const { write_register_set(pid, regs_); }

void CallRegisters::set_argument(int index, std::uint64_t value) {
  if (index < 0 || index > 2) throw std::out_of_range("system call argument " + std::to_string(index));
  if (index == 0) regs_.orig_a0 = value;
  regs_.regs[kA0 + index] = value;
}

void CallRegisters::skip_call() {
  regs_.regs[kA7] = static_cast<unsigned long>(-1);  // no call has number -1
  skipped_ = true;
}

void CallRegisters::set_result(long value) { regs_.regs[kA0] = static_cast<unsigned long>(value); }

void CallRegisters::keep_arguments(const CallRegisters& before) {
  regs_.orig_a0 = before.regs_.orig_a0;
  regs_.regs[kA0 + 1] = before.regs_.regs[kA0 + 1];
  regs_.regs[kA0 + 2] = before.regs_.regs[kA0 + 2];
}

// Not told here: gVisor, the one kernel known to lack PTRACE_GET_SYSCALL_INFO, runs on x86-64
// and arm64 alone.
std::optional<__ptrace_syscall_info> CallRegisters::as_call_info(bool /*at_entry*/) const { return std::nullopt; }

}  // namespace host_arch

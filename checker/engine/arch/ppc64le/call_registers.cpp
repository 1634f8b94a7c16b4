// A traced call's registers on ppc64el: the arguments in r3 to r5, the number in r0, the result
// in r3. A call made with `sc` reports an error as a positive number with the summary-overflow
// bit of condition register field 0 set; one made with `scv` (which glibc uses where the
// processor has it) as a negative number, as elsewhere. The trap number tells them apart.
#include <stdexcept>
#include <string>

#include "host_arch.h"
#include "register_set.h"

namespace host_arch {

namespace {
constexpr unsigned long kSummaryOverflow = 0x10000000;  // CR0[SO], in the ccr word
constexpr unsigned long kScvTrap = 0x3000;
constexpr long kLastError = 4095;
}  // namespace

bool CallRegisters::read(pid_t pid) { return read_register_set(pid, regs_); }

void CallRegisters::write(pid_t pid) const { write_register_set(pid, regs_); }

void CallRegisters::set_argument(int index, std::uint64_t value) {
  if (index < 0 || index > 2) throw std::out_of_range("system call argument " + std::to_string(index));
  regs_.gpr[3 + index] = value;
}

void CallRegisters::skip_call() {
  regs_.gpr[0] = static_cast<unsigned long>(-1);  // no call has number -1
  skipped_ = true;
}

void CallRegisters::set_result(long value) {
  const bool error = value < 0 && value >= -kLastError;
  if ((regs_.trap & ~0xfUL) == kScvTrap || !error) {
    regs_.gpr[3] = static_cast<unsigned long>(value);
    if ((regs_.trap & ~0xfUL) != kScvTrap) regs_.ccr &= ~kSummaryOverflow;
    return;
  }
  regs_.gpr[3] = static_cast<unsigned long>(-value);
  regs_.ccr |= kSummaryOverflow;
}

void CallRegisters::keep_arguments(const CallRegisters& before) {
  regs_.gpr[4] = before.regs_.gpr[4];
  regs_.gpr[5] = before.regs_.gpr[5];
}

// Not told here: gVisor, the one kernel known to lack PTRACE_GET_SYSCALL_INFO, runs on x86-64
// and arm64 alone.
std::optional<__ptrace_syscall_info> CallRegisters::as_call_info(bool /*at_entry*/) const { return std::nullopt; }

}  // namespace host_arch
